#ifndef VSL_SLICE_H
#define VSL_SLICE_H

#include "vsl-slab.h"

#include <cstddef>

struct vsl_slice {
        vsl_slice *next;
};

// Fixed-size records recycled through a free list (the magazine). Memory
// goes back to the system only when the allocator is destroyed. Not
// thread-safe: a shared allocator is used under its owner's mutex.
struct vsl_slice_allocator {
        size_t element_size;
        size_t element_alignment;
        vsl_slice *magazine;
        vsl_slab_allocator slab;
};

#define VSL_SLICE_ALLOCATOR_STATIC_INIT(type)                                  \
        {                                                                      \
                sizeof(type) < sizeof(void *) ? sizeof(void *) : sizeof(type), \
                        alignof(type) < alignof(void *) ? alignof(void *)      \
                                                        : alignof(type),       \
                        nullptr, VSL_SLAB_STATIC_INIT                          \
        }

void vsl_slice_allocator_init(vsl_slice_allocator *allocator, size_t size,
                              size_t alignment);
// Contents of the returned record are undefined.
void *vsl_slice_alloc(vsl_slice_allocator *allocator);
void vsl_slice_free(vsl_slice_allocator *allocator, void *pointer);
void vsl_slice_allocator_destroy(vsl_slice_allocator *allocator);

#endif
