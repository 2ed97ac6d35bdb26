/*
 * Checks that emitting a signal runs the listeners in the order they were added, stops at the
 * first that returns false, and returns true only if none did. A recorder embeds its listener;
 * notify_cb gets from the listener back to the recorder, appends to a log shared by all three and
 * may unlink itself. The log then shows who ran, and the list length who is still linked.
 */
#include "vsl-signal.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

struct recorder {
        vsl_listener listener;
        char name;
        bool result;
        bool remove_self;
        std::string *log;
};

bool notify_cb(vsl_listener *listener, void *data)
{
        auto *r = vsl_container_of(listener, recorder, listener);
        *r->log += r->name;
        *r->log += *static_cast<const char *>(data);
        // The unlinking happens during the emit, so the walk must survive losing the entry it is
        // on: when listener 1 removes itself, 2 and 3 still have to run.
        if (r->remove_self)
                vsl_list_remove(&r->listener.link);
        return r->result;
}

} // namespace

TEST(VslSignal, EmitsInOrderAndStopsOnFalse)
{
        struct {
                bool results[3];
                bool remove_self[3];
                const char *log;
                bool emitted;
                int remaining;
        } cases[] = {
            {{true, true, true}, {false, false, false}, "1x2x3x", true, 3},
            {{true, false, true}, {false, false, false}, "1x2x", false, 3},
            {{false, true, true}, {false, false, false}, "1x", false, 3},
            {{true, true, true}, {true, false, false}, "1x2x3x", true, 2},
            {{true, true, true}, {false, true, true}, "1x2x3x", true, 1},
            {{true, false, true}, {false, true, false}, "1x2x", false, 2},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.log);
                std::string log;
                vsl_signal signal;
                vsl_signal_init(&signal);
                recorder r[3];
                for (int i = 0; i < 3; i++) {
                        r[i].listener.notify = notify_cb;
                        // Listener i is named '1' + i, so the second one logs "2x" for the data
                        // 'x'.
                        r[i].name = '1' + i;
                        r[i].result = c.results[i];
                        r[i].remove_self = c.remove_self[i];
                        r[i].log = &log;
                        vsl_signal_add(&signal, &r[i].listener);
                }
                char data = 'x';
                EXPECT_EQ(vsl_signal_emit(&signal, &data), c.emitted);
                EXPECT_EQ(log, c.log);
                // Removal does not depend on the result: in the last case listener 2 unlinks
                // itself and then returns false, which leaves 2.
                EXPECT_EQ(vsl_list_length(&signal.listener_list), c.remaining);
        }
}

TEST(VslSignal, EmptySignalEmitsTrue)
{
        vsl_signal signal;
        vsl_signal_init(&signal);
        EXPECT_TRUE(vsl_signal_emit(&signal, nullptr));
}
