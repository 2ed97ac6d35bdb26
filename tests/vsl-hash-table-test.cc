/*
 * Checks a hash table that stores pointers to the caller's records and finds the 32-byte hash
 * inside a record by its offset. The tests cover lookup, replacement and removal, then growth and
 * shrinking, and finally the spread of similar hashes over the buckets. They read the table's
 * size, entry count and bucket chains directly, so they depend on its layout as well as on its
 * functions.
 */
#include "vsl-hash-table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <set>
#include <vector>

namespace
{

struct record {
        int id;
        uint8_t hash[32];
};

// Builds a hash from a leading 32-bit word and a filler byte for the rest. The fill comes first
// because it covers the whole array and would otherwise wipe out the word.
record make_record(int id, uint32_t first_word, uint8_t tail = 0)
{
        record r;
        r.id = id;
        memset(r.hash, tail, sizeof r.hash);
        memcpy(r.hash, &first_word, sizeof first_word);
        return r;
}

} // namespace

TEST(VslHashTable, StoresAndFindsByFullHash)
{
        // The table is told where the hash lies within a record, so it can work with a plain
        // pointer to the record.
        vsl_hash_table *table = vsl_hash_table_new(offsetof(record, hash));
        EXPECT_EQ(table->size, 8u);
        EXPECT_EQ(table->n_entries, 0u);

        // Hashes differing only in the last byte.
        record a = make_record(1, 5, 0);
        record b = make_record(2, 5, 0);
        b.hash[31] = 1;
        EXPECT_EQ(vsl_hash_table_set(table, &a), nullptr);
        EXPECT_EQ(vsl_hash_table_set(table, &b), nullptr);
        EXPECT_EQ(table->n_entries, 2u);

        EXPECT_EQ(vsl_hash_table_get(table, a.hash), &a);
        EXPECT_EQ(vsl_hash_table_get(table, b.hash), &b);
        // Shares the first word with both stored records and differs in the tail, so a lookup that
        // compared less than the full hash would find one of them.
        record missing = make_record(3, 5, 7);
        EXPECT_EQ(vsl_hash_table_get(table, missing.hash), nullptr);

        EXPECT_TRUE(vsl_hash_table_remove(table, &a));
        // Removing a record twice is harmless: the second call returns false and leaves the count
        // alone.
        EXPECT_FALSE(vsl_hash_table_remove(table, &a));
        EXPECT_EQ(vsl_hash_table_get(table, a.hash), nullptr);
        EXPECT_EQ(vsl_hash_table_get(table, b.hash), &b);
        EXPECT_EQ(table->n_entries, 1u);

        vsl_hash_table_free(table);
}

TEST(VslHashTable, SameHashReplacesAndRemoveIsByIdentity)
{
        vsl_hash_table *table = vsl_hash_table_new(offsetof(record, hash));
        record first = make_record(1, 0x1234, 9);
        record second = make_record(2, 0x1234, 9);

        EXPECT_EQ(vsl_hash_table_set(table, &first), nullptr);
        // Setting an equal hash swaps the pointer and hands back the one it displaced, so the
        // count stays at 1.
        EXPECT_EQ(vsl_hash_table_set(table, &second), &first);
        EXPECT_EQ(table->n_entries, 1u);
        EXPECT_EQ(table->size, 8u);

        // The first record has the same hash but is no longer the stored pointer, so removing it
        // must fail and leave the second in place.
        EXPECT_FALSE(vsl_hash_table_remove(table, &first));
        EXPECT_EQ(vsl_hash_table_get(table, first.hash), &second);
        EXPECT_TRUE(vsl_hash_table_remove(table, &second));
        EXPECT_EQ(table->n_entries, 0u);

        vsl_hash_table_free(table);
}

TEST(VslHashTable, GrowsAtThreeQuartersShrinksWhenSparse)
{
        vsl_hash_table *table = vsl_hash_table_new(offsetof(record, hash));
        // The table keeps pointers into this vector. It is filled completely before the first set,
        // because a later push_back could move the records.
        std::vector<record> records;
        for (int i = 0; i < 200; i++)
                records.push_back(make_record(i, i * 2654435761u, i));

        for (int i = 0; i < 200; i++) {
                vsl_hash_table_set(table, &records[i]);
                // Six entries are exactly three quarters of 8 buckets and still fit. The seventh,
                // at i == 6, doubles the table to 16.
                if (i == 5) {
                        EXPECT_EQ(table->size, 8u);
                } else if (i == 6) {
                        EXPECT_EQ(table->size, 16u);
                }
                EXPECT_LE(table->n_entries * 4, table->size * 3);
        }
        EXPECT_EQ(table->n_entries, 200u);
        // 256 buckets take at most 192 entries under the three-quarters rule, so 200 entries need
        // 512.
        EXPECT_EQ(table->size, 512u);

        for (const auto &r : records)
                EXPECT_EQ(vsl_hash_table_get(table, r.hash), &r);

        // A set of ids shows that the walk reaches each record, since a skipped one would leave
        // fewer than 200.
        std::set<int> ids;
        vsl_hash_table_for_each(table, [&](void *data) {
                ids.insert(static_cast<record *>(data)->id);
        });
        EXPECT_EQ(ids.size(), 200u);

        // Emptied again, it halves whenever fewer than an eighth of its
        // buckets are used, down to its first 8, and keeps what is left.
        for (int i = 199; i >= 1; i--) {
                vsl_hash_table_remove(table, &records[i]);
                EXPECT_TRUE(table->size == 8 ||
                            table->n_entries * 8 >= table->size)
                    << i;
        }
        // The loop stops at 1, so record 0 must have survived each rehash on the way down.
        EXPECT_EQ(table->size, 8u);
        EXPECT_EQ(vsl_hash_table_get(table, records[0].hash), &records[0]);
        EXPECT_EQ(vsl_hash_table_get(table, records[1].hash), nullptr);

        vsl_hash_table_free(table);
        vsl_hash_table_free(nullptr);
}

TEST(VslHashTable, SpreadsHashesThatShareTheirFirstBytes)
{
        // Announced hashes are chosen by peers: a shared prefix must not
        // put them all into one bucket.
        constexpr int n = 4096;
        std::vector<record> records(n);
        vsl_hash_table *table = vsl_hash_table_new(offsetof(record, hash));
        for (int i = 0; i < n; i++) {
                memset(records[i].hash, 0xab, sizeof records[i].hash);
                // The counter goes into the last four bytes, so the first 28 are the same in all
                // 4096 hashes.
                memcpy(records[i].hash + 28, &i, sizeof i);
                EXPECT_EQ(vsl_hash_table_set(table, &records[i]), nullptr);
        }

        // Measures the longest chain by walking the buckets directly. With at most three entries
        // for four buckets, chains stay short if the hashes spread; hashing the shared prefix
        // alone would give one chain of 4096.
        size_t longest = 0;
        for (size_t b = 0; b < table->size; b++) {
                size_t length = 0;
                for (auto *e = table->entries[b]; e; e = e->next)
                        length++;
                longest = std::max(longest, length);
        }
        EXPECT_LT(longest, 16u);
        for (int i = 0; i < n; i++)
                EXPECT_EQ(vsl_hash_table_get(table, records[i].hash),
                          &records[i]);
        vsl_hash_table_free(table);
}
