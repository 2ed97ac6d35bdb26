/*
 * Checks an event loop's sources (minute timers, millisecond timeouts, idles, descriptor watches,
 * quit and hang-up callbacks) and its cached clocks, mostly one iteration at a time. A test
 * creates a context, registers callbacks whose user_data points at a small record on the test's
 * stack, runs vsl_main_context_poll() and then inspects the record. Tests of long intervals use a
 * fixture with a hand-driven clock, while those about blocking, signals and descriptors run
 * against the real system. Sources hold raw pointers to the records, so they have to be removed,
 * by the test or by their own callback, before the context is freed.
 */
#include "vsl-main-context.h"

#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

void remove_self_cb(vsl_main_context_source *source, void *)
{
        vsl_main_context_remove_source(source);
}

// One iteration that does not block: a pending idle source makes the
// timeout 0.
void spin(vsl_main_context *mc)
{
        // The idle removes itself when it runs, so repeated calls leave no extra sources behind
        // and the next plain poll is free to block again.
        vsl_main_context_add_idle(mc, remove_self_cb, nullptr);
        vsl_main_context_poll(mc);
}

// The user_data of count_cb(). The test fills in `source` after registering, and the callback
// resets it to null when it removes the source, so a null pointer afterwards shows that the
// removal took place.
struct counter {
        int calls = 0;
        vsl_main_context_source *source = nullptr;
        bool remove_self = false;
        std::vector<int> *order = nullptr;
        int id = 0;
};

void count_cb(vsl_main_context_source *source, void *user_data)
{
        auto *c = static_cast<counter *>(user_data);
        c->calls++;
        // The order is recorded before a possible removal. Several counters can share one vector,
        // which then shows the sequence of calls across sources by id.
        if (c->order)
                c->order->push_back(c->id);
        // After the removal `source` must not be used again, so what follows touches just the
        // counter, which belongs to the test.
        if (c->remove_self) {
                vsl_main_context_remove_source(source);
                c->source = nullptr;
        }
}

struct poll_record {
        int calls = 0;
        // -1 means no call yet. It has to differ from 0, because a callback can be delivered with
        // no flags set.
        int last_flags = -1;
};

void record_poll_cb(vsl_main_context_source *, int,
                    vsl_main_context_poll_flags flags, void *user_data)
{
        auto *r = static_cast<poll_record *>(user_data);
        r->calls++;
        r->last_flags = flags;
}

// Gives each test a fresh context running on a clock that moves only when told to, so minutes pass
// without waiting. The clock is installed before a test adds its sources, so their due times are
// computed from it. TearDown() frees the context while the clock member still exists.
class VslMainContextTimer : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                mc = vsl_main_context_new();
                clock.install(mc);
        }
        void TearDown() override { vsl_main_context_free(mc); }

        // Moving the clock runs nothing by itself; the iteration that follows notices the new
        // time. However large the step, there is just one iteration, which is how the tests
        // imitate a stall.
        void advance_seconds_and_spin(int64_t seconds)
        {
                clock.advance_seconds(seconds);
                spin(mc);
        }

        vsl_main_context *mc = nullptr;
        vsl_test_clock clock;
};

} // namespace

// The interval is in minutes. With calls in brackets, the elapsed seconds go 59 (0), 60 (1), 240
// (2), 270 (2), 300 (3): the jump over three minute marks gives one call instead of three.
TEST_F(VslMainContextTimer, FiresEachMinuteAndOnceAfterAStall)
{
        counter c;
        c.source = vsl_main_context_add_timer(mc, 1, count_cb, &c);

        advance_seconds_and_spin(59);
        EXPECT_EQ(c.calls, 0);
        advance_seconds_and_spin(1);
        EXPECT_EQ(c.calls, 1);

        // A suspended process: three minutes pass in one go.
        advance_seconds_and_spin(180);
        EXPECT_EQ(c.calls, 2);
        // A second iteration at the same time shows that the missed minutes are not queued up to
        // be delivered one by one.
        spin(mc);
        EXPECT_EQ(c.calls, 2);

        // The part of a minute already elapsed carries over.
        advance_seconds_and_spin(30);
        EXPECT_EQ(c.calls, 2);
        advance_seconds_and_spin(30);
        EXPECT_EQ(c.calls, 3);

        vsl_main_context_remove_source(c.source);
}

// Timers with equal intervals share their due time. `early` starts at minute 0 and `late` at
// minute 7, yet both fire at minute 10, so the first wait of `late` is 3 minutes instead of 10.
TEST_F(VslMainContextTimer, LateTimerFiresWithItsBucket)
{
        counter early, late;
        early.source = vsl_main_context_add_timer(mc, 10, count_cb, &early);
        counter other;
        other.source = vsl_main_context_add_timer(mc, 4, count_cb, &other);

        for (int i = 0; i < 7; i++)
                advance_seconds_and_spin(60);
        // At minute 7 the four-minute timer has fired once, at minute 4; its next turn would be
        // minute 8.
        EXPECT_EQ(other.calls, 1);

        late.source = vsl_main_context_add_timer(mc, 10, count_cb, &late);
        // This reaches minute 9, one short of the shared due time; the next step reaches minute
        // 10.
        advance_seconds_and_spin(120);
        EXPECT_EQ(early.calls, 0);
        EXPECT_EQ(late.calls, 0);
        advance_seconds_and_spin(60);
        EXPECT_EQ(early.calls, 1);
        EXPECT_EQ(late.calls, 1);

        // From now on both run on the full interval.
        advance_seconds_and_spin(9 * 60);
        EXPECT_EQ(late.calls, 1);
        advance_seconds_and_spin(60);
        EXPECT_EQ(late.calls, 2);
        EXPECT_EQ(early.calls, 2);

        for (counter *c : {&early, &late, &other})
                vsl_main_context_remove_source(c->source);
}

namespace
{

// One half of a pair of sources that remove each other. `self` is null once the source has been
// removed, and the partner reads it to decide whether there is still something to remove.
struct remover {
        int calls = 0;
        vsl_main_context_source *self = nullptr;
        remover *partner = nullptr;
};

void remove_partner_cb(vsl_main_context_source *, void *user_data)
{
        auto *r = static_cast<remover *>(user_data);
        r->calls++;
        // The survivor runs again in later passes, when its partner is already gone. Without the
        // null check it would remove the same source twice.
        if (r->partner && r->partner->self) {
                vsl_main_context_remove_source(r->partner->self);
                r->partner->self = nullptr;
        }
}

// Two sources due at the same time, each removing the other when it runs:
// whichever runs first, the other must not run in that pass.
struct removing_pair {
        remover a, b;

        // add(cb, user_data) makes one source of the kind under test.
        template <typename Add> explicit removing_pair(Add add)
        {
                // Both links are set before either source is registered. They point into this
                // object, as does the user_data, so the pair has to stay at its address while its
                // sources exist.
                a.partner = &b;
                b.partner = &a;
                a.self = add(remove_partner_cb, &a);
                b.self = add(remove_partner_cb, &b);
        }
        int calls() const { return a.calls + b.calls; }
        // The one still there.
        vsl_main_context_source *left() const
        {
                // This is meaningful after a pass in which one half ran: if b ran, a.self is null
                // and b.self is returned. Before that both are present and it would return just
                // a's.
                return a.self ? a.self : b.self;
        }
};

} // namespace

TEST_F(VslMainContextTimer, RemovalDuringTheFiringPass)
{
        // Whichever of the pair runs first removes the other, which must
        // then not run; the one that removes itself is freed after the pass.
        removing_pair pair([&](auto cb, void *data) {
                return vsl_main_context_add_timer(mc, 2, cb, data);
        });
        counter self;
        self.remove_self = true;
        self.source = vsl_main_context_add_timer(mc, 2, count_cb, &self);

        advance_seconds_and_spin(120);
        EXPECT_EQ(pair.calls(), 1);
        EXPECT_EQ(self.calls, 1);
        EXPECT_EQ(self.source, nullptr);

        // Two minutes later the survivor fires again, taking the pair's total from 1 to 2, while
        // the source that removed itself stays at one call.
        advance_seconds_and_spin(120);
        EXPECT_EQ(pair.calls(), 2);
        EXPECT_EQ(self.calls, 1);

        vsl_main_context_remove_source(pair.left());
        // Freeing the context checks that every bucket is empty.
}

// Timeouts are given in milliseconds and the test clock's monotonic value counts microseconds, so
// 1500 becomes 1500000. One microsecond earlier, at 1499999, nothing may run.
TEST_F(VslMainContextTimer, TimeoutFiresEachIntervalAndOnceAfterAStall)
{
        counter c;
        c.source = vsl_main_context_add_timeout(mc, 1500, count_cb, &c);
        counter once;
        once.remove_self = true;
        once.source = vsl_main_context_add_timeout(mc, 1500, count_cb, &once);

        clock.monotonic += 1499999;
        spin(mc);
        EXPECT_EQ(c.calls, 0);
        clock.monotonic += 1;
        spin(mc);
        EXPECT_EQ(c.calls, 1);
        EXPECT_EQ(once.calls, 1);
        EXPECT_EQ(once.source, nullptr);

        // Ten intervals in one go: one call, and the next a whole interval
        // later.
        advance_seconds_and_spin(15);
        EXPECT_EQ(c.calls, 2);
        spin(mc);
        EXPECT_EQ(c.calls, 2);
        // The stall restarts the interval from the time of the late call, so a full 1500000
        // microseconds have to pass before the third one.
        clock.monotonic += 1500000;
        spin(mc);
        EXPECT_EQ(c.calls, 3);
        EXPECT_EQ(once.calls, 1);

        vsl_main_context_remove_source(c.source);
}

// The same mutual removal as for timers, but for timeouts: both are due after 20 ms, that is 20000
// microseconds, and the one removed first must be skipped although it was due as well.
TEST_F(VslMainContextTimer, TimeoutRemovedByAnotherInThePassDoesNotRun)
{
        removing_pair pair([&](auto cb, void *data) {
                return vsl_main_context_add_timeout(mc, 20, cb, data);
        });

        clock.monotonic += 20000;
        spin(mc);
        EXPECT_EQ(pair.calls(), 1);

        vsl_main_context_remove_source(pair.left());
        // Freeing the context checks that no timeout is left.
}

// Uses the real clock, since the point is how long poll() sleeps. A single iteration must both
// wait and run the callback. Just the lower bound of 30 ms is checked, because a busy machine may
// wake the thread later.
TEST(VslMainContext, TimeoutWakesBlockedPollOnTime)
{
        vsl_main_context *mc = vsl_main_context_new();
        counter c;
        c.remove_self = true;
        c.source = vsl_main_context_add_timeout(mc, 30, count_cb, &c);

        // Nothing else would end this poll: only the timeout's own wait.
        auto start = std::chrono::steady_clock::now();
        vsl_main_context_poll(mc);
        auto waited = std::chrono::steady_clock::now() - start;

        EXPECT_EQ(c.calls, 1);
        EXPECT_GE(waited, std::chrono::milliseconds(30));
        vsl_main_context_free(mc);
}

TEST(VslMainContext, IdleFromAnotherThreadWakesBlockedPoll)
{
        vsl_main_context *mc = vsl_main_context_new();
        counter c;
        c.remove_self = true;
        vsl_main_context_source *added = nullptr;

        // The callback may run before add_idle() has returned to the worker,
        // so the worker keeps the source apart from what the callback
        // touches.
        std::thread worker([&] {
                // The pause gives the main thread time to block in poll() before the source is
                // added.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                added = vsl_main_context_add_idle(mc, count_cb, &c);
        });
        // No timers, no idles: only the wake-up byte can end this poll().
        // The first iteration may consume the byte before the walk; the
        // source is then run by the same iteration.
        vsl_main_context_poll(mc);
        // Joining before `added` is read makes the worker's write visible here and rules out a
        // data race on it.
        worker.join();
        EXPECT_NE(added, nullptr);
        EXPECT_EQ(c.calls, 1);
        // It removed itself: later iterations leave it alone.
        EXPECT_FALSE(vsl_test_run_until(
            mc, [&] { return c.calls > 1; }, 20));
        vsl_main_context_free(mc);
}

// An idle source stays registered after its callback and keeps poll() from blocking, so three
// iterations give exactly three calls.
TEST(VslMainContext, IdleRunsEveryIterationUntilRemoved)
{
        vsl_main_context *mc = vsl_main_context_new();
        counter c;
        c.source = vsl_main_context_add_idle(mc, count_cb, &c);
        for (int i = 0; i < 3; i++)
                vsl_main_context_poll(mc);
        EXPECT_EQ(c.calls, 3);
        vsl_main_context_remove_source(c.source);
        vsl_main_context_free(mc);
}

namespace
{

// `victim` is the address of another record's `self` and not a copy of the pointer, so clearing it
// through here also tells the victim's owner that the source is gone.
struct idle_canceller {
        int calls = 0;
        vsl_main_context_source *self = nullptr;
        vsl_main_context_source **victim = nullptr;
};

void cancel_next_cb(vsl_main_context_source *source, void *user_data)
{
        auto *c = static_cast<idle_canceller *>(user_data);
        c->calls++;
        if (c->victim && *c->victim) {
                vsl_main_context_remove_source(*c->victim);
                *c->victim = nullptr;
        }
        vsl_main_context_remove_source(source);
        c->self = nullptr;
}

} // namespace

TEST(VslMainContext, IdleCallbackMayRemoveTheNextIdleSource)
{
        vsl_main_context *mc = vsl_main_context_new();
        // The walk goes from the most recently added: `first` runs first
        // and removes `second`, the source the walk has remembered.
        idle_canceller second, first;
        second.self = vsl_main_context_add_idle(mc, cancel_next_cb, &second);
        // `second` has to be registered first, so that it is older in the list and its pointer is
        // already set when `first` runs.
        first.victim = &second.self;
        first.self = vsl_main_context_add_idle(mc, cancel_next_cb, &first);

        vsl_main_context_poll(mc);
        EXPECT_EQ(first.calls, 1);
        EXPECT_EQ(second.calls, 0);
        EXPECT_EQ(second.self, nullptr);
        // Both sources are gone after one iteration: `second` was removed by `first`, which then
        // removed itself.
        EXPECT_TRUE(vsl_list_empty(&mc->idle_sources));
        vsl_main_context_free(mc);
}

// Each case keeps one end of a pipe and closes the other. A writer whose reader is gone must see
// an error, while a reader whose writer is gone must see input, so that its normal read finds the
// end of the stream.
TEST(VslMainContext, HangUpIsErrorForWritersAndInForReaders)
{
        struct {
                vsl_main_context_poll_flags watch;
                int expected;
        } cases[] = {
            {VSL_MAIN_CONTEXT_POLL_OUT, VSL_MAIN_CONTEXT_POLL_ERROR},
            {VSL_MAIN_CONTEXT_POLL_IN, VSL_MAIN_CONTEXT_POLL_IN},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.watch);
                vsl_main_context *mc = vsl_main_context_new();
                int fds[2];
                // A pipe end reports only hang-up (or error), never
                // readiness, once the other end is gone.
                ASSERT_EQ(pipe(fds), 0);
                int mine =
                    c.watch == VSL_MAIN_CONTEXT_POLL_OUT ? fds[1] : fds[0];
                vsl_close(c.watch == VSL_MAIN_CONTEXT_POLL_OUT ? fds[0]
                                                               : fds[1]);
                poll_record r;
                vsl_main_context_source *s = vsl_main_context_add_poll(
                    mc, mine, c.watch, record_poll_cb, &r);
                EXPECT_TRUE(vsl_test_run_until(
                    mc, [&] { return r.calls > 0; }, 2000));
                // Comparing under the mask accepts further flags next to the expected one.
                EXPECT_EQ(r.last_flags & c.expected, c.expected);
                if (c.watch == VSL_MAIN_CONTEXT_POLL_IN) {
                        char byte;
                        // A return of 0 is end of file: the reported input is the hang-up itself,
                        // not data.
                        EXPECT_EQ(read(mine, &byte, 1), 0);
                }
                vsl_main_context_remove_source(s);
                vsl_close(mine);
                vsl_main_context_free(mc);
        }
}

// poll() marks a closed descriptor as invalid, which matches neither input, output nor error. The
// callback still runs, with flags 0, so the owner gets a chance to react. The source stays
// registered and has to be removed as usual.
TEST(VslMainContext, ClosedDescriptorIsDeliveredWithNoFlags)
{
        vsl_main_context *mc = vsl_main_context_new();
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        poll_record r;
        vsl_main_context_source *s = vsl_main_context_add_poll(
            mc, fds[0], VSL_MAIN_CONTEXT_POLL_IN, record_poll_cb, &r);
        vsl_close(fds[0]);
        vsl_close(fds[1]);
        // Not run_until: its timer descriptor would take the freed number.
        spin(mc);
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.last_flags, 0);
        vsl_main_context_remove_source(s);
        vsl_main_context_free(mc);
}

namespace
{

// Both counters append to the shared `order`, so the tests can compare the exact sequence of
// calls. The counters point into this object, so it must not move once they are linked.
struct quit_state {
        std::vector<int> order;
        counter first, second;
};

} // namespace

// The handler's work is split over two iterations: the signal ends the blocked poll() without
// running a callback, and the next iteration runs the quit callbacks, newest first, hence {2, 1}.
// The loop makes a new context per signal, so catching signals must work again after an earlier
// context was freed.
TEST(VslMainContext, SignalInterruptsPollThenRunsQuitCallbacks)
{
        for (int signo : {SIGINT, SIGTERM}) {
                SCOPED_TRACE(signo);
                vsl_main_context *mc = vsl_main_context_new();
                quit_state q;
                q.first.order = q.second.order = &q.order;
                q.first.id = 1;
                q.second.id = 2;
                q.first.source =
                    vsl_main_context_add_quit(mc, count_cb, &q.first);
                q.second.source =
                    vsl_main_context_add_quit(mc, count_cb, &q.second);

                pthread_t main_thread = pthread_self();
                std::thread killer([&] {
                        std::this_thread::sleep_for(
                            std::chrono::milliseconds(50));
                        // Aimed at the polling thread, because a signal to the whole process could
                        // be handled by another thread and leave poll() blocked.
                        pthread_kill(main_thread, signo);
                });
                // Blocks without limit until the signal interrupts it.
                vsl_main_context_poll(mc);
                killer.join();
                EXPECT_TRUE(q.order.empty());

                vsl_main_context_poll(mc);
                EXPECT_EQ(q.order, (std::vector<int>{2, 1}));

                vsl_main_context_remove_source(q.first.source);
                vsl_main_context_remove_source(q.second.source);
                vsl_main_context_free(mc);
        }
        // With a null new action sigaction() just reports the current one. Freeing the context
        // must have put the default handling back.
        struct sigaction sa;
        sigaction(SIGINT, nullptr, &sa);
        EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

// Two different lists are at work: SIGHUP reaches the hang-up callback (id 2) and leaves the quit
// callback alone, then SIGTERM does the opposite. The final {2, 1} therefore comes from two
// signals, not from one newest-first walk.
TEST(VslMainContext, HangupRunsOnlyTheHangupCallbacks)
{
        vsl_main_context *mc = vsl_main_context_new();
        quit_state q;
        q.first.order = q.second.order = &q.order;
        q.first.id = 1;
        q.second.id = 2;
        q.first.source = vsl_main_context_add_quit(mc, count_cb, &q.first);
        q.second.source = vsl_main_context_add_hangup(mc, count_cb, &q.second);

        // Caught from the context's creation: it does not end the process.
        raise(SIGHUP);
        EXPECT_TRUE(vsl_test_run_until(
            mc, [&] { return !q.order.empty(); }, 2000));
        EXPECT_EQ(q.order, (std::vector<int>{2}));

        raise(SIGTERM);
        EXPECT_TRUE(vsl_test_run_until(
            mc, [&] { return q.order.size() == 2; }, 2000));
        EXPECT_EQ(q.order, (std::vector<int>{2, 1}));

        vsl_main_context_remove_source(q.first.source);
        vsl_main_context_remove_source(q.second.source);
        vsl_main_context_free(mc);
        struct sigaction sa;
        sigaction(SIGHUP, nullptr, &sa);
        EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

// The context keeps an array for poll() that is rebuilt when marked dirty. Setting the flags a
// source already has must not mark it, while a real change must, or poll() would go on with the
// old flags.
TEST(VslMainContext, ModifyPollRebuildsOnlyOnChange)
{
        vsl_main_context *mc = vsl_main_context_new();
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        poll_record r;
        vsl_main_context_source *s = vsl_main_context_add_poll(
            mc, fds[1], VSL_MAIN_CONTEXT_POLL_IN, record_poll_cb, &r);
        // This iteration builds the array and clears the mark left by adding the source.
        spin(mc);
        EXPECT_FALSE(mc->poll_array_dirty);

        vsl_main_context_modify_poll(s, VSL_MAIN_CONTEXT_POLL_IN);
        EXPECT_FALSE(mc->poll_array_dirty);

        vsl_main_context_modify_poll(s, VSL_MAIN_CONTEXT_POLL_OUT);
        EXPECT_TRUE(mc->poll_array_dirty);
        // An empty pipe is writable at once, so the callback comes as soon as the changed flags
        // are in use.
        EXPECT_TRUE(vsl_test_run_until(
            mc, [&] { return r.calls > 0; }, 2000));
        EXPECT_EQ(r.last_flags, VSL_MAIN_CONTEXT_POLL_OUT);

        // Not a poll source: a warning and nothing else.
        vsl_main_context_source *idle =
            vsl_main_context_add_idle(mc, remove_self_cb, nullptr);
        testing::internal::CaptureStderr();
        vsl_main_context_modify_poll(idle, VSL_MAIN_CONTEXT_POLL_OUT);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "assertion 'source->type == VSL_MAIN_CONTEXT_POLL_SOURCE' "
                  "failed\n");
        EXPECT_EQ(idle->type, VSL_MAIN_CONTEXT_IDLE_SOURCE);
        // The idle source removes itself here, so its type had to be read before this iteration.
        vsl_main_context_poll(mc);

        vsl_main_context_remove_source(s);
        vsl_close(fds[0]);
        vsl_close(fds[1]);
        vsl_main_context_free(mc);
}

namespace
{

// Shared by both callbacks, with index 0 or 1 for the source. In fds[i], element 0 is the watched
// read end and element 1 the write end. The newcomer has its own record, so a result handed to it
// by mistake can be told apart.
struct poll_pair_state {
        vsl_main_context *mc;
        int fds[2][2];
        vsl_main_context_source *sources[2];
        int calls[2] = {0, 0};
        bool reuse_fd = false;
        vsl_main_context_source *newcomer = nullptr;
        poll_record newcomer_record;
};

void remove_other_poll_cb(vsl_main_context_source *source, int,
                          vsl_main_context_poll_flags, void *user_data)
{
        auto *st = static_cast<poll_pair_state *>(user_data);
        // Comparing pointers is enough: a source that is running has not been removed, so its own
        // entry still holds its address.
        int me = source == st->sources[0] ? 0 : 1;
        int other = 1 - me;
        st->calls[me]++;
        if (st->sources[other] == nullptr)
                return;
        vsl_main_context_remove_source(st->sources[other]);
        st->sources[other] = nullptr;
        if (st->reuse_fd) {
                // The removed source's descriptor number comes straight back
                // for a new source; the old result must not reach it.
                int fresh[2];
                ASSERT_EQ(pipe(fresh), 0);
                int reused = st->fds[other][0];
                // dup2() closes the old read end and puts the new pipe under the same number in
                // one step. The new pipe is empty and its write end stays open, so a call for the
                // newcomer in this pass could come just from the removed source's result.
                ASSERT_EQ(dup2(fresh[0], reused), reused);
                vsl_close(fresh[0]);
                vsl_close(st->fds[other][1]);
                // The new write end takes the old one's place, so the test's cleanup loop closes
                // the right descriptors in both cases.
                st->fds[other][1] = fresh[1];
                st->newcomer = vsl_main_context_add_poll(
                    st->mc, reused, VSL_MAIN_CONTEXT_POLL_IN, record_poll_cb,
                    &st->newcomer_record);
        }
}

} // namespace

TEST(VslMainContext, ResultsOfSourcesRemovedInThePassAreSkipped)
{
        for (bool reuse : {false, true}) {
                SCOPED_TRACE(reuse);
                poll_pair_state st;
                st.mc = vsl_main_context_new();
                st.reuse_fd = reuse;
                for (int i = 0; i < 2; i++) {
                        ASSERT_EQ(pipe(st.fds[i]), 0);
                        // The byte is never read, so the descriptor stays readable.
                        ASSERT_EQ(write(st.fds[i][1], "x", 1), 1);
                        st.sources[i] = vsl_main_context_add_poll(
                            st.mc, st.fds[i][0], VSL_MAIN_CONTEXT_POLL_IN,
                            remove_other_poll_cb, &st);
                }
                // Both descriptors are readable before the first poll(), so
                // both have results in the same pass.
                spin(st.mc);
                // Whichever source ran first removed the other, so the sum is 1 without relying on
                // the order of the walk.
                EXPECT_EQ(st.calls[0] + st.calls[1], 1);
                EXPECT_EQ(st.newcomer_record.calls, 0);

                for (int i = 0; i < 2; i++) {
                        if (st.sources[i])
                                vsl_main_context_remove_source(st.sources[i]);
                        vsl_close(st.fds[i][0]);
                        vsl_close(st.fds[i][1]);
                }
                if (st.newcomer)
                        vsl_main_context_remove_source(st.newcomer);
                vsl_main_context_free(st.mc);
        }
}

// A context whose wake-up pipe can't be created must still work for its own thread: it warns,
// leaves the pipe source null and runs idles, which need no wake-up because they keep poll() from
// blocking.
TEST(VslMainContext, RunsWithoutWakeUpPipe)
{
        struct rlimit old_limit;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
        // Capturing opens descriptors of its own, so it has to start before the lowest free number
        // is looked up.
        testing::internal::CaptureStderr();
        // The lowest free descriptor becomes the limit, so pipe() fails.
        int probe = dup(0);
        ASSERT_GE(probe, 0);
        vsl_close(probe);
        struct rlimit low = old_limit;
        // New descriptors must be below the limit. If dup() returned 5, then 0 to 4 are taken and
        // a limit of 5 leaves none. Just the soft limit is lowered, so it can be raised again.
        low.rlim_cur = static_cast<rlim_t>(probe);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        vsl_main_context *mc = vsl_main_context_new();
        // The limit goes back before the captured text is fetched, since reading it needs a
        // descriptor again.
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old_limit), 0);
        std::string warning = testing::internal::GetCapturedStderr();

        EXPECT_EQ(warning, "Failed to create pipe: Too many open files\n");
        EXPECT_EQ(mc->async_pipe_source, nullptr);
        counter c;
        c.remove_self = true;
        c.source = vsl_main_context_add_idle(mc, count_cb, &c);
        vsl_main_context_poll(mc);
        EXPECT_EQ(c.calls, 1);
        vsl_main_context_free(mc);
}

// When poll() itself fails, the iteration must run neither descriptor callbacks nor idles, and
// must keep the sources for the next one.
TEST(VslMainContext, FailedPollWarnsAndDispatchesNothing)
{
        vsl_main_context *mc = vsl_main_context_new();
        // poll() refuses more records than the descriptor limit allows.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::vector<vsl_main_context_source *> sources;
        poll_record r;
        // Eight sources on one descriptor give eight records for poll(), above the limit of 4 set
        // below, with few descriptors open.
        for (int i = 0; i < 8; i++)
                sources.push_back(vsl_main_context_add_poll(
                    mc, fds[1], VSL_MAIN_CONTEXT_POLL_OUT, record_poll_cb, &r));
        counter c;
        c.source = vsl_main_context_add_idle(mc, count_cb, &c);

        struct rlimit old_limit;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
        testing::internal::CaptureStderr();
        struct rlimit low = old_limit;
        low.rlim_cur = 4;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        vsl_main_context_poll(mc);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old_limit), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "poll failed: Invalid argument\n");
        EXPECT_EQ(r.calls, 0);
        EXPECT_EQ(c.calls, 0);

        // The next iteration goes on as usual.
        vsl_main_context_poll(mc);
        // With the limit restored, each of the eight sources reports the writable pipe once and
        // the idle runs once, so the failure lost nothing.
        EXPECT_EQ(r.calls, 8);
        EXPECT_EQ(c.calls, 1);

        for (vsl_main_context_source *s : sources)
                vsl_main_context_remove_source(s);
        vsl_main_context_remove_source(c.source);
        vsl_close(fds[0]);
        vsl_close(fds[1]);
        vsl_main_context_free(mc);
}

// Time is read once and then reused, so callbacks of one iteration agree on it. The 2 ms sleep
// must not show until an iteration refreshes the cache, when it must appear as at least 2000
// microseconds.
TEST(VslMainContext, ClocksAreCachedForTheIteration)
{
        vsl_main_context *mc = vsl_main_context_new();
        uint64_t mono = vsl_main_context_get_monotonic_clock(mc);
        int64_t wall = vsl_main_context_get_wall_clock(mc);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(vsl_main_context_get_monotonic_clock(mc), mono);
        EXPECT_EQ(vsl_main_context_get_wall_clock(mc), wall);
        // The wall clock is in seconds. The tolerance of 2 covers a second boundary between the
        // two readings.
        EXPECT_LE(std::abs(wall - static_cast<int64_t>(time(nullptr))), 2);
        spin(mc);
        EXPECT_GE(vsl_main_context_get_monotonic_clock(mc), mono + 2000);

        vsl_test_clock clock;
        clock.install(mc);
        EXPECT_EQ(vsl_main_context_get_wall_clock(mc), clock.wall);
        // An installed test clock is not subject to the cache: its changes show at once, without
        // an iteration in between, and uninstalling it brings real time back just as directly.
        clock.advance_days(7);
        EXPECT_EQ(vsl_main_context_get_wall_clock(mc), clock.wall);
        EXPECT_EQ(vsl_main_context_get_monotonic_clock(mc), clock.monotonic);
        clock.uninstall(mc);
        EXPECT_LE(std::abs(vsl_main_context_get_wall_clock(mc) -
                           static_cast<int64_t>(time(nullptr))),
                  2);
        vsl_main_context_free(mc);
}
