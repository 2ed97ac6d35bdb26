#include "vsl-slice.h"

#include "vsl-util.h"

#include <cstdint>

#include <sys/mman.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VSL_SLICE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VSL_SLICE_ASAN 1
#endif
#if defined(VSL_SLICE_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace
{

// Empty slabs an allocator keeps rather than unmap, so that a record
// allocated and freed at a slab's edge does not map and unmap each time.
constexpr size_t MAX_EMPTY_SLABS = 1;

size_t align_up(size_t value, size_t alignment)
{
        return (value + alignment - 1) / alignment * alignment;
}

size_t records_offset(const vsl_slice_allocator *allocator)
{
        return align_up(sizeof(vsl_slice_slab), allocator->element_alignment);
}

// Records lie one after another, each aligned.
size_t stride(const vsl_slice_allocator *allocator)
{
        return align_up(allocator->element_size, allocator->element_alignment);
}

size_t slab_capacity(const vsl_slice_allocator *allocator)
{
        return (VSL_SLICE_SLAB_SIZE - records_offset(allocator)) /
               stride(allocator);
}

void *map(size_t size)
{
        void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
                vsl_fatal("Memory exhausted");
        return p;
}

// The system places new mappings next to the previous ones, so after the
// first an aligned slab usually comes at once; otherwise twice the size is
// mapped and the unaligned ends cut off.
vsl_slice_slab *map_slab()
{
        void *p = map(VSL_SLICE_SLAB_SIZE);
        auto address = reinterpret_cast<uintptr_t>(p);

        if (address % VSL_SLICE_SLAB_SIZE != 0) {
                munmap(p, VSL_SLICE_SLAB_SIZE);
                p = map(2 * VSL_SLICE_SLAB_SIZE);
                address = reinterpret_cast<uintptr_t>(p);
                uintptr_t start = align_up(address, VSL_SLICE_SLAB_SIZE);
                if (start > address)
                        munmap(p, start - address);
                uintptr_t end = address + 2 * VSL_SLICE_SLAB_SIZE;
                if (end > start + VSL_SLICE_SLAB_SIZE)
                        munmap(reinterpret_cast<void *>(start +
                                                        VSL_SLICE_SLAB_SIZE),
                               end - start - VSL_SLICE_SLAB_SIZE);
                p = reinterpret_cast<void *>(start);
        }

#if defined(VSL_SLICE_ASAN)
        // The leak checker looks for pointers in the heap and in regions it
        // is told of; records in slabs hold such pointers.
        __lsan_register_root_region(p, VSL_SLICE_SLAB_SIZE);
#endif
        return static_cast<vsl_slice_slab *>(p);
}

void unmap_slab(vsl_slice_slab *slab)
{
#if defined(VSL_SLICE_ASAN)
        __lsan_unregister_root_region(slab, VSL_SLICE_SLAB_SIZE);
#endif
        munmap(slab, VSL_SLICE_SLAB_SIZE);
}

void push(vsl_slice_slab **list, vsl_slice_slab *slab)
{
        slab->prev = nullptr;
        slab->next = *list;
        if (*list)
                (*list)->prev = slab;
        *list = slab;
}

void unlink(vsl_slice_slab **list, vsl_slice_slab *slab)
{
        if (slab->prev)
                slab->prev->next = slab->next;
        else
                *list = slab->next;
        if (slab->next)
                slab->next->prev = slab->prev;
}

void unmap_list(vsl_slice_slab *slab)
{
        while (slab) {
                vsl_slice_slab *next = slab->next;
                unmap_slab(slab);
                slab = next;
        }
}

} // namespace

void vsl_slice_allocator_init(vsl_slice_allocator *allocator, size_t size,
                              size_t alignment)
{
        // A free record holds the free-list link in its first word, so it
        // needs the room and the alignment of a pointer.
        allocator->element_size = size < sizeof(void *) ? sizeof(void *) : size;
        allocator->element_alignment =
            alignment < alignof(void *) ? alignof(void *) : alignment;
        allocator->available = nullptr;
        allocator->full = nullptr;
        allocator->n_empty_slabs = 0;
}

void *vsl_slice_alloc(vsl_slice_allocator *allocator)
{
        vsl_slice_slab *slab = allocator->available;

        if (!slab) {
                vsl_assert(slab_capacity(allocator) > 0);
                slab = map_slab();
                slab->free = nullptr;
                slab->n_used = 0;
                slab->n_carved = 0;
                push(&allocator->available, slab);
                allocator->n_empty_slabs++;
        }

        void *record;
        if (slab->free) {
                record = slab->free;
                slab->free = slab->free->next;
        } else {
                record = reinterpret_cast<char *>(slab) +
                         records_offset(allocator) +
                         slab->n_carved * stride(allocator);
                slab->n_carved++;
        }

        if (slab->n_used++ == 0)
                allocator->n_empty_slabs--;
        if (!slab->free && slab->n_carved == slab_capacity(allocator)) {
                unlink(&allocator->available, slab);
                push(&allocator->full, slab);
        }

        return record;
}

void vsl_slice_free(vsl_slice_allocator *allocator, void *pointer)
{
        auto *slab = reinterpret_cast<vsl_slice_slab *>(
            reinterpret_cast<uintptr_t>(pointer) & ~(VSL_SLICE_SLAB_SIZE - 1));
        auto *slice = static_cast<vsl_slice *>(pointer);

        // A full slab becomes the first to take records again, so that
        // the records freed last are handed out first.
        if (!slab->free && slab->n_carved == slab_capacity(allocator)) {
                unlink(&allocator->full, slab);
                push(&allocator->available, slab);
        }
        slice->next = slab->free;
        slab->free = slice;

        if (--slab->n_used > 0)
                return;
        if (allocator->n_empty_slabs < MAX_EMPTY_SLABS) {
                allocator->n_empty_slabs++;
                return;
        }
        unlink(&allocator->available, slab);
        unmap_slab(slab);
}

void vsl_slice_allocator_destroy(vsl_slice_allocator *allocator)
{
        unmap_list(allocator->available);
        unmap_list(allocator->full);
        allocator->available = nullptr;
        allocator->full = nullptr;
        allocator->n_empty_slabs = 0;
}
