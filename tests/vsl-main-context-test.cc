#include "vsl-main-context.h"

#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{

struct counter {
        int calls = 0;
        vsl_main_context_source *source = nullptr;
        bool remove_self = false;
};

void count_idle_cb(vsl_main_context_source *source, void *user_data)
{
        auto *c = static_cast<counter *>(user_data);
        c->calls++;
        if (c->remove_self) {
                vsl_main_context_remove_source(source);
                c->source = nullptr;
        }
}

} // namespace

TEST(VslMainContext, IdleFromAnotherThreadWakesBlockedPoll)
{
        vsl_main_context *mc = vsl_main_context_new();
        counter c;
        c.remove_self = true;

        std::thread worker([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                c.source = vsl_main_context_add_idle(mc, count_idle_cb, &c);
        });
        // No timers, no idles: only the wake-up byte can end this poll().
        vsl_main_context_poll(mc);
        if (c.calls == 0)
                vsl_main_context_poll(mc);
        worker.join();
        EXPECT_EQ(c.calls, 1);
        EXPECT_EQ(c.source, nullptr);
        vsl_main_context_free(mc);
}
