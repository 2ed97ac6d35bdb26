#ifndef VSL_SLICE_H
#define VSL_SLICE_H

#include <cstddef>

// Slabs of this size, aligned to it, hold the records: a record finds its
// slab by rounding its address down.
constexpr size_t VSL_SLICE_SLAB_SIZE = 16384;

struct vsl_slice {
        vsl_slice *next;
};

// The header at the start of each slab; its records follow.
struct vsl_slice_slab {
        // In the allocator's available or full list.
        vsl_slice_slab *prev;
        vsl_slice_slab *next;
        vsl_slice *free; // records given back, the last first
        size_t n_used;   // records handed out
        size_t n_carved; // records cut from the slab so far
};

// Fixed-size records recycled through per-slab free lists. A slab whose
// records are all free goes back to the system, but for one per allocator
// kept for the next records, so memory a flood made the daemon take is
// returned once the records are freed. Not thread-safe: a shared allocator
// is used under its owner's mutex.
struct vsl_slice_allocator {
        size_t element_size;
        size_t element_alignment;
        // Slabs with a free or uncut record, the one to use first at the
        // head.
        vsl_slice_slab *available;
        // Slabs whose records are all handed out.
        vsl_slice_slab *full;
        size_t n_empty_slabs; // in available, with no record in use
};

#define VSL_SLICE_ALLOCATOR_STATIC_INIT(type)                                  \
        {                                                                      \
                sizeof(type) < sizeof(void *) ? sizeof(void *) : sizeof(type), \
                    alignof(type) < alignof(void *) ? alignof(void *)          \
                                                    : alignof(type),           \
                    nullptr, nullptr, 0                                        \
        }

void vsl_slice_allocator_init(vsl_slice_allocator *allocator, size_t size,
                              size_t alignment);
// Contents of the returned record are undefined. Never null.
void *vsl_slice_alloc(vsl_slice_allocator *allocator);
void vsl_slice_free(vsl_slice_allocator *allocator, void *pointer);
// Unmaps every slab; the records die with them.
void vsl_slice_allocator_destroy(vsl_slice_allocator *allocator);

#endif
