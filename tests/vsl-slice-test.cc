/*
 * Tests an allocator of equal-sized records cut from slabs, where freed records go on a free list
 * and are reused. The list's link is stored in the freed record itself, so small sizes and
 * alignments are raised to those of a pointer. Slabs are kept on a list of full ones or a list of
 * available ones, and the last test follows them between the lists as records are freed.
 */
#include "vsl-slice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

TEST(VslSlice, SmallRecordsAreRaisedToPointerSize)
{
        vsl_slice_allocator allocator;
        vsl_slice_allocator_init(&allocator, 4, 4);
        EXPECT_EQ(allocator.element_size, sizeof(void *));

        auto a = reinterpret_cast<uintptr_t>(vsl_slice_alloc(&allocator));
        auto b = reinterpret_cast<uintptr_t>(vsl_slice_alloc(&allocator));
        // Unraised, the two 4-byte records would lie 4 bytes apart; on a 64-bit platform they are
        // 8 apart.
        EXPECT_EQ(b - a, sizeof(void *));

        vsl_slice_allocator_destroy(&allocator);
}

TEST(VslSlice, FreedRecordsComeBackLastFirst)
{
        vsl_slice_allocator allocator;
        vsl_slice_allocator_init(&allocator, 24, 8);

        void *a = vsl_slice_alloc(&allocator);
        void *b = vsl_slice_alloc(&allocator);
        void *c = vsl_slice_alloc(&allocator);
        vsl_slice_free(&allocator, a);
        vsl_slice_free(&allocator, b);

        // The free list is a stack: b was freed last, so it is handed out first, then a.
        EXPECT_EQ(vsl_slice_alloc(&allocator), b);
        EXPECT_EQ(vsl_slice_alloc(&allocator), a);
        // Both freed records are in use again, so d has to be a new one and must not coincide with
        // a live record.
        void *d = vsl_slice_alloc(&allocator);
        EXPECT_NE(d, a);
        EXPECT_NE(d, b);
        EXPECT_NE(d, c);

        vsl_slice_allocator_destroy(&allocator);
}

TEST(VslSlice, RecordsCanHoldTheFreeListLink)
{
        // Odd sizes with a small alignment still give pointer-aligned
        // records, or the free-list link would be stored misaligned.
        vsl_slice_allocator allocator;
        vsl_slice_allocator_init(&allocator, 12, 4);
        EXPECT_EQ(allocator.element_alignment, alignof(void *));

        void *records[5];
        for (auto &r : records) {
                r = vsl_slice_alloc(&allocator);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % alignof(void *), 0u);
        }
        for (auto *r : records)
                vsl_slice_free(&allocator, r);
        EXPECT_EQ(vsl_slice_alloc(&allocator), records[4]);

        vsl_slice_allocator_destroy(&allocator);
}

namespace
{

struct record {
        double value;
        char tag[20];
};

// Set up by the initializer alone, with no call to vsl_slice_allocator_init; size and alignment
// are taken from the type.
vsl_slice_allocator static_allocator = VSL_SLICE_ALLOCATOR_STATIC_INIT(record);

} // namespace

TEST(VslSlice, StaticAllocatorSpansSlabs)
{
        EXPECT_EQ(static_allocator.element_size, sizeof(record));
        EXPECT_EQ(static_allocator.element_alignment, alignof(record));

        // Enough records for several slabs, all distinct and aligned.
        std::set<void *> seen;
        for (int i = 0; i < 1000; i++) {
                auto *r =
                    static_cast<record *>(vsl_slice_alloc(&static_allocator));
                EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % alignof(record), 0u);
                r->value = i;
                // The second member is false for an address already in the set, so a record handed
                // out twice fails here.
                EXPECT_TRUE(seen.insert(r).second);
        }

        // All 1000 records are still in use; destroying the allocator gives their slabs back
        // regardless, and both lists end up empty.
        vsl_slice_allocator_destroy(&static_allocator);
        EXPECT_EQ(static_allocator.available, nullptr);
        EXPECT_EQ(static_allocator.full, nullptr);
}

TEST(VslSlice, EmptySlabsGoBackButOne)
{
        vsl_slice_allocator allocator;
        vsl_slice_allocator_init(&allocator, 64, 8);
        // Records that fit behind the slab's header. Allocating 3 * per_slab + 1 of them fills
        // three slabs and puts a single record in a fourth.
        size_t per_slab = (VSL_SLICE_SLAB_SIZE - sizeof(vsl_slice_slab)) / 64;

        std::vector<void *> records;
        for (size_t i = 0; i < 3 * per_slab + 1; i++)
                records.push_back(vsl_slice_alloc(&allocator));
        auto count = [](const vsl_slice_slab *slab) {
                int n = 0;
                for (; slab; slab = slab->next)
                        n++;
                return n;
        };
        EXPECT_EQ(count(allocator.full), 3);
        EXPECT_EQ(count(allocator.available), 1);

        // A record kept alive keeps its slab; the others are unmapped but
        // for one kept for the next records.
        void *kept = records[per_slab + 5];
        // The kept record is in the second slab, which therefore stays. The other three slabs
        // become empty, and one of those is retained: 2 available slabs, 1 of them empty.
        for (void *r : records)
                if (r != kept)
                        vsl_slice_free(&allocator, r);
        EXPECT_EQ(allocator.full, nullptr);
        EXPECT_EQ(count(allocator.available), 2);
        EXPECT_EQ(allocator.n_empty_slabs, 1u);

        // The next record comes from a slab still mapped.
        void *again = vsl_slice_alloc(&allocator);
        auto slab_of = [](void *p) {
                // Slabs are aligned to their size, a power of two, so clearing the low bits of a
                // record's address gives the start of its slab.
                return reinterpret_cast<uintptr_t>(p) &
                       ~(VSL_SLICE_SLAB_SIZE - 1);
        };
        bool mapped = false;
        for (auto *s = allocator.available; s; s = s->next)
                mapped |= reinterpret_cast<uintptr_t>(s) == slab_of(again);
        EXPECT_TRUE(mapped);

        vsl_slice_free(&allocator, again);
        vsl_slice_free(&allocator, kept);
        // Now both remaining slabs are empty, and again just one is retained.
        EXPECT_EQ(count(allocator.available), 1);
        vsl_slice_allocator_destroy(&allocator);
}
