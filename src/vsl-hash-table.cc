#include "vsl-hash-table.h"

#include "vsl-slice.h"
#include "vsl-util.h"

#include <cstring>

namespace {

vsl_slice_allocator entry_allocator =
        VSL_SLICE_ALLOCATOR_STATIC_INIT(vsl_hash_table_entry);

const uint8_t *get_hash(const vsl_hash_table *table, const void *record)
{
        return static_cast<const uint8_t *>(record) + table->hash_offset;
}

// Object hashes are uniformly distributed, so the first word is enough.
size_t get_index(const vsl_hash_table *table, const uint8_t *hash)
{
        uint32_t word;
        memcpy(&word, hash, sizeof word);
        return word & (table->size - 1);
}

void grow(vsl_hash_table *table)
{
        size_t new_size = table->size * 2;
        auto **entries = static_cast<vsl_hash_table_entry **>(
                vsl_alloc(new_size * sizeof(vsl_hash_table_entry *)));
        memset(entries, 0, new_size * sizeof(vsl_hash_table_entry *));

        size_t old_size = table->size;
        table->size = new_size;

        for (size_t i = 0; i < old_size; i++) {
                vsl_hash_table_entry *e = table->entries[i];
                while (e) {
                        vsl_hash_table_entry *next = e->next;
                        size_t index = get_index(table, get_hash(table, e->data));
                        e->next = entries[index];
                        entries[index] = e;
                        e = next;
                }
        }

        vsl_free(table->entries);
        table->entries = entries;
}

} // namespace

vsl_hash_table *vsl_hash_table_new(size_t hash_offset)
{
        auto *table = vsl_new<vsl_hash_table>();

        table->hash_offset = hash_offset;
        table->size = 8;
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
                        void *old = e->data;
                        e->data = value;
                        return old;
                }
        }

        if (table->n_entries >= table->size * 3 / 4)
                grow(table);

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

        for (auto **p = &table->entries[index]; *p; p = &(*p)->next) {
                if ((*p)->data == value) {
                        vsl_hash_table_entry *e = *p;
                        *p = e->next;
                        vsl_slice_free(&entry_allocator, e);
                        table->n_entries--;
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
