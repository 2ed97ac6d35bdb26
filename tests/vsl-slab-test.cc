/*
 * Pins down how the slab allocator lays out records. A slab starts with a pointer to the slab
 * opened before it, records follow at the next offset that suits their alignment, and a record
 * that does not fit the tail opens a new slab. The tests compare addresses with allocator.slabs,
 * the newest slab, so slab_base has to be read after the allocation that is examined.
 */
#include "vsl-slab.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace
{

// The link word of the slab a record came from.
uintptr_t slab_base(const vsl_slab_allocator &allocator)
{
        return reinterpret_cast<uintptr_t>(allocator.slabs);
}

} // namespace

TEST(VslSlab, CarvesRecordsAfterLinkWord)
{
        vsl_slab_allocator allocator;
        vsl_slab_init(&allocator);
        EXPECT_EQ(allocator.slabs, nullptr);
        // With no slab yet, the used count already equals the slab size, which leaves no tail for
        // a first record.
        EXPECT_EQ(allocator.slab_used, VSL_SLAB_SIZE);

        auto a =
            reinterpret_cast<uintptr_t>(vsl_slab_allocate(&allocator, 10, 8));
        EXPECT_EQ(a - slab_base(allocator), sizeof(void *));
        auto b =
            reinterpret_cast<uintptr_t>(vsl_slab_allocate(&allocator, 4, 4));
        // The 10-byte record ends at a + 10; alignment 4 rounds that up to a + 12.
        EXPECT_EQ(b, a + 12);
        auto c =
            reinterpret_cast<uintptr_t>(vsl_slab_allocate(&allocator, 8, 8));
        // The record b ends at a + 12 + 4 = a + 16, already a multiple of 8, so no padding is
        // added.
        EXPECT_EQ(c, a + 16);
        EXPECT_EQ(allocator.slab_used, sizeof(void *) + 24);

        vsl_slab_destroy(&allocator);
        EXPECT_EQ(allocator.slabs, nullptr);
}

TEST(VslSlab, AlignmentSixteenStartsSixteenIn)
{
        vsl_slab_allocator allocator;
        vsl_slab_init(&allocator);

        for (int slab = 0; slab < 3; slab++) {
                SCOPED_TRACE(slab);
                void *first = vsl_slab_allocate(&allocator, 1024, 16);
                // Alignment 16 skips the rest of the first 16 bytes behind the link word. The
                // record ends at 16 + 1024 = 1040, and the test relies on a second one not fitting
                // behind it, so that each round looks at a fresh slab.
                EXPECT_EQ(reinterpret_cast<uintptr_t>(first) -
                              slab_base(allocator),
                          16u);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 16, 0u);
        }

        vsl_slab_destroy(&allocator);
}

TEST(VslSlab, TooLargeForTailOpensNewSlab)
{
        vsl_slab_allocator allocator;
        vsl_slab_init(&allocator);

        vsl_slab_allocate(&allocator, 2000, 8);
        void *first_slab = allocator.slabs;

        // Exactly filling the slab stays in it.
        size_t rest = VSL_SLAB_SIZE - allocator.slab_used;
        void *filler = vsl_slab_allocate(&allocator, rest, 1);
        EXPECT_EQ(allocator.slabs, first_slab);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(filler) + rest,
                  reinterpret_cast<uintptr_t>(first_slab) + VSL_SLAB_SIZE);

        // The slab is full to the last byte, so even one byte at alignment 1 needs a new one.
        vsl_slab_allocate(&allocator, 1, 1);
        void *second_slab = allocator.slabs;
        EXPECT_NE(second_slab, first_slab);
        EXPECT_EQ(*static_cast<void **>(second_slab), first_slab);

        // The second slab has room for 100 bytes left, but not for 2000:
        // a third slab is opened, the older tails are abandoned.
        vsl_slab_allocate(&allocator, 1900, 8);
        vsl_slab_allocate(&allocator, 200, 8);
        EXPECT_NE(allocator.slabs, second_slab);
        EXPECT_EQ(*static_cast<void **>(allocator.slabs), second_slab);

        vsl_slab_destroy(&allocator);
}
