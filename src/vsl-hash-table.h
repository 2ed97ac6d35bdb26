#ifndef VSL_HASH_TABLE_H
#define VSL_HASH_TABLE_H

#include "vsl-util.h"

#include <cstddef>
#include <cstdint>

constexpr size_t VSL_HASH_TABLE_HASH_SIZE = 32;

struct vsl_hash_table_entry {
        vsl_hash_table_entry *next;
        void *data;
};

// Records found by a 32-byte hash embedded at hash_offset inside each of
// them. The table does not own the records. It doubles its buckets at
// three quarters full and halves them below an eighth. Main thread only.
struct vsl_hash_table {
        size_t hash_offset;
        size_t size;
        size_t n_entries;
        vsl_hash_table_entry **entries;
};

vsl_hash_table *vsl_hash_table_new(size_t hash_offset);
// The record whose hash equals `hash`, or null.
void *vsl_hash_table_get(vsl_hash_table *table, const uint8_t *hash);
// Stores value; returns the record it replaced (same hash) or null.
void *vsl_hash_table_set(vsl_hash_table *table, void *value);
// Removes value itself (pointer identity); false if it is not stored.
bool vsl_hash_table_remove(vsl_hash_table *table, void *value);
void vsl_hash_table_free(vsl_hash_table *table);
using vsl_hash_table_ptr = vsl_unique_ptr<vsl_hash_table, vsl_hash_table_free>;

// Iteration: calls func for every record; func must not change the table.
template <typename F>
void vsl_hash_table_for_each(vsl_hash_table *table, F func)
{
        for (size_t i = 0; i < table->size; i++)
                for (auto *e = table->entries[i]; e; e = e->next)
                        func(e->data);
}

#endif
