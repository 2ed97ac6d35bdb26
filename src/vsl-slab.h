#ifndef VSL_SLAB_H
#define VSL_SLAB_H

#include <cstddef>

constexpr size_t VSL_SLAB_SIZE = 2048;

// Carves records from 2048-byte slabs whose first word links to the
// previous slab. Not thread-safe; records die with the allocator.
struct vsl_slab_allocator {
        void *slabs;
        size_t slab_used;
};

#define VSL_SLAB_STATIC_INIT                                                   \
        {                                                                      \
                nullptr, VSL_SLAB_SIZE                                         \
        }

void vsl_slab_init(vsl_slab_allocator *allocator);
void *vsl_slab_allocate(vsl_slab_allocator *allocator, size_t size,
                        size_t alignment);
void vsl_slab_destroy(vsl_slab_allocator *allocator);

#endif
