#include "vsl-slice.h"

void vsl_slice_allocator_init(vsl_slice_allocator *allocator, size_t size,
                              size_t alignment)
{
        // A free record holds the magazine link in its first word, so it
        // needs the room and the alignment of a pointer.
        allocator->element_size = size < sizeof(void *) ? sizeof(void *) : size;
        allocator->element_alignment =
            alignment < alignof(void *) ? alignof(void *) : alignment;
        allocator->magazine = nullptr;
        vsl_slab_init(&allocator->slab);
}

void *vsl_slice_alloc(vsl_slice_allocator *allocator)
{
        vsl_slice *slice = allocator->magazine;

        if (slice) {
                allocator->magazine = slice->next;
                return slice;
        }

        return vsl_slab_allocate(&allocator->slab, allocator->element_size,
                                 allocator->element_alignment);
}

void vsl_slice_free(vsl_slice_allocator *allocator, void *pointer)
{
        auto *slice = static_cast<vsl_slice *>(pointer);
        slice->next = allocator->magazine;
        allocator->magazine = slice;
}

void vsl_slice_allocator_destroy(vsl_slice_allocator *allocator)
{
        vsl_slab_destroy(&allocator->slab);
        allocator->magazine = nullptr;
}
