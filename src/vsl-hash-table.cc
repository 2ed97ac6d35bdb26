/*
 * Maps 32-byte hashes to records through chained buckets, reading each hash from inside its
 * record. Lookup, insertion and removal turn the hash into a keyed bucket index and walk that
 * bucket's list; insertion may first double the bucket array, and removal may halve it afterwards.
 * The list entries come from one slice allocator shared by all tables. A record's hash must not
 * change while it is stored, because removal and resizing compute its bucket from it again.
 */
#include "vsl-hash-table.h"

#include "vsl-slice.h"
#include "vsl-util.h"

#include <cerrno>
#include <cstring>

#include <sys/random.h>

namespace
{

// Sizes start here and only double or halve, so they stay powers of two, which the mask in
// get_index needs.
constexpr size_t MIN_SIZE = 8;

vsl_slice_allocator entry_allocator =
    VSL_SLICE_ALLOCATOR_STATIC_INIT(vsl_hash_table_entry);

const uint8_t *get_hash(const vsl_hash_table *table, const void *record)
{
        return static_cast<const uint8_t *>(record) + table->hash_offset;
}

// The hashes announced in inv commands are whatever a peer chooses, so
// taking the first word as the bucket index would let one peer pile every
// announcement into one bucket. The index is a SipHash-1-3 of the whole
// hash under a key drawn once per process, which a peer cannot predict.
struct sip_key {
        uint64_t k0, k1;
};

const sip_key &get_sip_key()
{
        static const sip_key key = [] {
                sip_key k;
                uint8_t *p = reinterpret_cast<uint8_t *>(&k);
                size_t got = 0;
                // getrandom may return fewer bytes than asked or be interrupted by a signal, so
                // the loop asks for the rest until the whole key is filled.
                while (got < sizeof k) {
                        ssize_t n = getrandom(p + got, sizeof k - got, 0);
                        if (n > 0)
                                got += n;
                        else if (n == -1 && errno != EINTR)
                                vsl_fatal("Failed to get random data: %s",
                                          strerror(errno));
                }
                return k;
        }();
        return key;
}

inline uint64_t rotl(uint64_t x, int b)
{
        // b must lie between 1 and 63, as a shift by 64 would be undefined; the rounds use 13 to
        // 32.
        return (x << b) | (x >> (64 - b));
}

inline void sip_round(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3)
{
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
}

uint64_t sip_hash_32(const uint8_t *data)
{
        const sip_key &key = get_sip_key();
        uint64_t v0 = key.k0 ^ 0x736f6d6570736575ULL;
        uint64_t v1 = key.k1 ^ 0x646f72616e646f6dULL;
        uint64_t v2 = key.k0 ^ 0x6c7967656e657261ULL;
        uint64_t v3 = key.k1 ^ 0x7465646279746573ULL;

        for (int i = 0; i < 4; i++) {
                uint64_t m;
                // memcpy reads each 8-byte word without requiring the hash to be aligned inside
                // its record. The words are in host byte order, which is enough for an index used
                // only within this process.
                memcpy(&m, data + i * 8, sizeof m);
                v3 ^= m;
                sip_round(v0, v1, v2, v3);
                v0 ^= m;
        }

        // The final block holds only the length, 32, in its top byte.
        uint64_t b = static_cast<uint64_t>(VSL_HASH_TABLE_HASH_SIZE) << 56;
        v3 ^= b;
        sip_round(v0, v1, v2, v3);
        v0 ^= b;

        v2 ^= 0xff;
        for (int i = 0; i < 3; i++)
                sip_round(v0, v1, v2, v3);

        return v0 ^ v1 ^ v2 ^ v3;
}

size_t get_index(const vsl_hash_table *table, const uint8_t *hash)
{
        // With a power-of-two size the mask keeps the low bits: size 8 gives mask 7 and an index
        // from 0 to 7.
        return sip_hash_32(hash) & (table->size - 1);
}

void resize(vsl_hash_table *table, size_t new_size)
{
        auto **entries = static_cast<vsl_hash_table_entry **>(
            vsl_alloc(new_size * sizeof(vsl_hash_table_entry *)));
        memset(entries, 0, new_size * sizeof(vsl_hash_table_entry *));

        size_t old_size = table->size;
        // get_index masks with table->size, so the new size must be in place before any entry is
        // rehashed, while old_size still bounds the walk over the old array.
        table->size = new_size;

        for (size_t i = 0; i < old_size; i++) {
                vsl_hash_table_entry *e = table->entries[i];
                while (e) {
                        // Relinking overwrites e->next, so the old successor is saved first.
                        // Entries are moved, not copied, and their order within a bucket can
                        // change.
                        vsl_hash_table_entry *next = e->next;
                        size_t index =
                            get_index(table, get_hash(table, e->data));
                        e->next = entries[index];
                        entries[index] = e;
                        e = next;
                }
        }

        vsl_free(table->entries);
        table->entries = entries;
}

// A table that held a flood of records gives its buckets back once they
// are gone: it halves when an eighth of them is used, far enough below the
// growth at three quarters that a count moving around one size does not
// resize each time.
void shrink_if_sparse(vsl_hash_table *table)
{
        // At 64 buckets this acts below 8 entries and leaves 32 buckets, which grow again only
        // when an insertion finds 24 entries.
        if (table->size > MIN_SIZE && table->n_entries < table->size / 8)
                resize(table, table->size / 2);
}

} // namespace

vsl_hash_table *vsl_hash_table_new(size_t hash_offset)
{
        auto *table = vsl_new<vsl_hash_table>();

        table->hash_offset = hash_offset;
        table->size = MIN_SIZE;
        table->n_entries = 0;
        table->entries = static_cast<vsl_hash_table_entry **>(
            vsl_alloc(table->size * sizeof(vsl_hash_table_entry *)));
        memset(table->entries, 0, table->size * sizeof(vsl_hash_table_entry *));

        return table;
}

void *vsl_hash_table_get(vsl_hash_table *table, const uint8_t *hash)
{
        for (auto *e = table->entries[get_index(table, hash)]; e; e = e->next) {
                if (!memcmp(get_hash(table, e->data), hash,
                            VSL_HASH_TABLE_HASH_SIZE))
                        return e->data;
        }

        return nullptr;
}

void *vsl_hash_table_set(vsl_hash_table *table, void *value)
{
        const uint8_t *hash = get_hash(table, value);

        for (auto *e = table->entries[get_index(table, hash)]; e; e = e->next) {
                if (!memcmp(get_hash(table, e->data), hash,
                            VSL_HASH_TABLE_HASH_SIZE)) {
                        // The record is swapped inside the existing entry, so the count stays the
                        // same and no resize can happen. What becomes of the old record is up to
                        // the caller.
                        void *old = e->data;
                        e->data = value;
                        return old;
                }
        }

        // With 8 buckets, the seventh record finds 6 stored and the array doubles to 16 first. The
        // index is computed again below because a resize changes the mask.
        if (table->n_entries >= table->size * 3 / 4)
                resize(table, table->size * 2);

        auto *entry = static_cast<vsl_hash_table_entry *>(
            vsl_slice_alloc(&entry_allocator));
        size_t index = get_index(table, hash);
        entry->data = value;
        entry->next = table->entries[index];
        table->entries[index] = entry;
        table->n_entries++;

        return nullptr;
}

bool vsl_hash_table_remove(vsl_hash_table *table, void *value)
{
        size_t index = get_index(table, get_hash(table, value));

        // p points at the link leading to the entry, either the bucket head or the next field
        // before it, so removing the first entry needs no special case.
        for (auto **p = &table->entries[index]; *p; p = &(*p)->next) {
                if ((*p)->data == value) {
                        vsl_hash_table_entry *e = *p;
                        *p = e->next;
                        vsl_slice_free(&entry_allocator, e);
                        table->n_entries--;
                        // Shrinking replaces the array that p may point into, so it comes after
                        // the unlinking, and the walk ends here.
                        shrink_if_sparse(table);
                        return true;
                }
        }

        return false;
}

void vsl_hash_table_free(vsl_hash_table *table)
{
        if (table == nullptr)
                return;

        for (size_t i = 0; i < table->size; i++) {
                vsl_hash_table_entry *e = table->entries[i];
                while (e) {
                        vsl_hash_table_entry *next = e->next;
                        vsl_slice_free(&entry_allocator, e);
                        e = next;
                }
        }

        vsl_free(table->entries);
        vsl_free(table);
}
