/*
 * Checks that a reference count reports true just for the unref that drops the last reference,
 * first in one thread and then with four threads changing one counter at once.
 */
#include "vsl-ref-count.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(VslRefCount, LastUnrefReportsTrue)
{
        vsl_ref_count rc;
        vsl_ref_count_init(&rc);
        vsl_ref_count_ref(&rc);
        vsl_ref_count_ref(&rc);
        // Init itself counts as one reference, so after two refs the third unref is the last.
        EXPECT_FALSE(vsl_ref_count_unref(&rc));
        EXPECT_FALSE(vsl_ref_count_unref(&rc));
        EXPECT_TRUE(vsl_ref_count_unref(&rc));
}

TEST(VslRefCount, ConcurrentChangesAreNotLost)
{
        constexpr int n_threads = 4;
        constexpr int n_refs = 10000;
        vsl_ref_count rc;
        vsl_ref_count_init(&rc);
        std::atomic<int> last_count{0};

        std::vector<std::thread> threads;
        for (int t = 0; t < n_threads; t++)
                threads.emplace_back([&] {
                        for (int i = 0; i < n_refs; i++)
                                vsl_ref_count_ref(&rc);
                        for (int i = 0; i < n_refs; i++)
                                if (vsl_ref_count_unref(&rc))
                                        last_count++;
                });
        for (auto &t : threads)
                t.join();

        // Each thread adds its 10000 references before dropping them and the initial one is held
        // throughout, so the count ends at 1 + 40000 - 40000 = 1 and no thread sees the last drop.
        EXPECT_EQ(last_count.load(), 0);
        EXPECT_EQ(rc.count.load(), 1);
        EXPECT_TRUE(vsl_ref_count_unref(&rc));
}
