/*
 * Bump allocation: each request advances one offset within the newest slab, and one that does not
 * fit starts another slab.
 */
#include "vsl-slab.h"

#include "vsl-util.h"

namespace
{

size_t align_up(size_t value, size_t alignment)
{
        // 13 at alignment 8 gives 20 / 8 * 8 = 16.
        return (value + alignment - 1) / alignment * alignment;
}

} // namespace

void vsl_slab_init(vsl_slab_allocator *allocator)
{
        allocator->slabs = nullptr;
        // Counting the missing slab as full makes the first non-empty request fail the fit test
        // and fetch one.
        allocator->slab_used = VSL_SLAB_SIZE;
}

void *vsl_slab_allocate(vsl_slab_allocator *allocator, size_t size,
                        size_t alignment)
{
        size_t offset = align_up(allocator->slab_used, alignment);

        if (offset + size <= VSL_SLAB_SIZE) {
                allocator->slab_used = offset + size;
                return static_cast<char *>(allocator->slabs) + offset;
        }

        // The tail of the previous slab is abandoned.
        void *slab = vsl_alloc(VSL_SLAB_SIZE);
        *static_cast<void **>(slab) = allocator->slabs;
        allocator->slabs = slab;

        offset = align_up(sizeof(void *), alignment);
        // The link comes first: with 8-byte pointers and alignment 8, a record can take 2040 bytes
        // at most.
        vsl_assert(offset + size <= VSL_SLAB_SIZE);
        allocator->slab_used = offset + size;

        return static_cast<char *>(slab) + offset;
}

void vsl_slab_destroy(vsl_slab_allocator *allocator)
{
        void *slab = allocator->slabs;

        while (slab) {
                void *prev = *static_cast<void **>(slab);
                vsl_free(slab);
                slab = prev;
        }

        vsl_slab_init(allocator);
}
