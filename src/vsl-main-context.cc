/*
 * Runs an event loop around poll(): callers register sources for descriptors, intervals, idle work
 * and signals, and vsl_main_context_poll performs one round. A round rebuilds the pollfd array if
 * it is stale, waits until the nearest deadline, drops the cached clock readings and then
 * dispatches descriptors, minute timers, timeouts and idle sources in that order. Signal handlers
 * and worker threads reach the loop by writing a byte to a pipe whose read end is itself a poll
 * source. Callbacks may remove sources while a list is being walked, so removal is then deferred
 * until the walk ends. idle_mutex guards the source allocator and the idle list.
 */
#include "vsl-main-context.h"

#include "vsl-pointer-array.h"
#include "vsl-util.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>

#include <poll.h>
#include <time.h>
#include <unistd.h>

namespace
{

// Written by the main thread only, but read by the log from any thread.
std::atomic<vsl_main_context *> vsl_main_context_default;

// Buckets of all contexts; only touched on main threads, but a test may run
// contexts on several threads, so it has its own lock.
vsl_slice_allocator vsl_main_context_bucket_allocator =
    VSL_SLICE_ALLOCATOR_STATIC_INIT(vsl_main_context_bucket);
std::mutex bucket_allocator_mutex;

// Write end of the wake-up pipe of the context that installed the signal
// handlers last (the daemon has only the default context). The handler may
// not allocate or lock, so it reads only this. A context being freed sets
// it to -1 rather than handing it back to an older context, whose pipe may
// be gone by then: a stale number could name some other file.
std::atomic<int> signal_pipe{-1};
// An atomic built on a hidden lock could deadlock if the signal interrupted a thread that held
// that lock.
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int64_t MICROSECONDS_PER_MINUTE = 60 * 1000000LL;
// Bytes written to the wake-up pipe; async_pipe_cb takes one per call and picks the sources to run
// by its value.
constexpr char ASYNC_QUIT = 'Q';
constexpr char ASYNC_HANGUP = 'H';
constexpr char ASYNC_WAKEUP = 'W';

// A null context stands for the default one, which is created here if it does not exist yet.
vsl_main_context *resolve(vsl_main_context *mc)
{
        return mc ? mc : vsl_main_context_get_default();
}

// Takes a zeroed record from the allocator; the caller holds idle_mutex.
vsl_main_context_source *alloc_source_locked(vsl_main_context *mc,
                                             vsl_main_context_source_type type,
                                             void *user_data)
{
        auto *source = static_cast<vsl_main_context_source *>(
            vsl_slice_alloc(&mc->source_allocator));
        // Zeroing leaves `removed` false and link.next null; free_source takes a null link.next to
        // mean that the source is on no list.
        memset(source, 0, sizeof *source);
        source->type = type;
        source->user_data = user_data;
        source->mc = mc;
        return source;
}

// Locks because workers allocate idle sources from the same allocator. The mutex is not recursive,
// so code that already holds it has to call alloc_source_locked instead.
vsl_main_context_source *new_source(vsl_main_context *mc,
                                    vsl_main_context_source_type type,
                                    void *user_data)
{
        std::lock_guard<std::mutex> lock(mc->idle_mutex);
        return alloc_source_locked(mc, type, user_data);
}

// Unlinks (if linked) and frees with the allocator's lock held.
void free_source(vsl_main_context_source *source)
{
        // The context is read first, as the source is gone by the end. The caller must not hold
        // idle_mutex, which is why the idle code unlinks and frees its sources by hand.
        vsl_main_context *mc = source->mc;
        std::lock_guard<std::mutex> lock(mc->idle_mutex);
        if (source->link.next)
                vsl_list_remove(&source->link);
        vsl_slice_free(&mc->source_allocator, source);
}

// Retries a write that a signal interrupted; on another error the byte is dropped. It also runs
// inside the signal handler, so it may use only async-signal-safe calls such as write().
void send_async_byte(int fd, char byte)
{
        while (write(fd, &byte, 1) == -1 && errno == EINTR)
                ;
}

// Runs in signal context: it only turns the signal into a byte, and the callbacks run later from
// the loop, where they may allocate and lock. SIGHUP sends 'H'; SIGINT and SIGTERM send 'Q'.
void vsl_main_context_quit_signal_cb(int signum)
{
        // write() may change errno, which the interrupted code may be about to read.
        int saved_errno = errno;
        int fd = signal_pipe.load();
        if (fd != -1)
                send_async_byte(fd,
                                signum == SIGHUP ? ASYNC_HANGUP : ASYNC_QUIT);
        errno = saved_errno;
}

// Frees the sources of `list` that were removed while it was being walked.
void free_removed_sources(vsl_list *list)
{
        // free_source unlinks and frees the current entry, so the walk must fetch the next link
        // beforehand.
        vsl_main_context_source *source, *tmp;
        vsl_list_for_each_safe(source, tmp, list, link)
        {
                if (source->removed)
                        free_source(source);
        }
}

// Calls the quit or hangup sources of `list`, whose walks `depth` counts.
void emit_signal_sources(vsl_list *list, int *depth)
{
        vsl_main_context_source *source;

        // Removal during the walk only marks the source, so the next link
        // stays valid whoever is removed. Both callback types have the
        // same signature.
        (*depth)++;
        vsl_list_for_each(source, list, link)
        {
                if (!source->removed)
                        source->quit_callback(source, source->user_data);
        }
        (*depth)--;

        // Walks nest when a callback runs the loop again. The inner walk must free nothing,
        // because the outer one may still stand on a marked source.
        if (*depth == 0)
                free_removed_sources(list);
}

// Takes one byte per call. If more are waiting, the descriptor stays readable and the next poll
// reports it again, so quick successive signals are handled one per round.
void async_pipe_cb(vsl_main_context_source *, int fd,
                   vsl_main_context_poll_flags, void *user_data)
{
        auto *mc = static_cast<vsl_main_context *>(user_data);
        char byte;
        ssize_t got = read(fd, &byte, 1);

        if (got == -1) {
                // With EAGAIN or EINTR nothing was taken from the pipe, so a waiting byte is
                // reported again by the next poll.
                if (errno != EAGAIN && errno != EINTR)
                        vsl_warning("Read from quit pipe failed: %s",
                                    strerror(errno));
                return;
        }
        if (got == 0)
                return;

        // Cleared before this round's idle walk, since descriptors are dispatched first. A worker
        // that found the flag still set had already linked its source, so the walk sees it; one
        // that comes later sends a new byte.
        if (byte == ASYNC_WAKEUP)
                mc->wakeup_pending.store(false);
        else if (byte == ASYNC_QUIT)
                emit_signal_sources(&mc->quit_sources, &mc->quit_walk_depth);
        else if (byte == ASYNC_HANGUP)
                emit_signal_sources(&mc->hangup_sources,
                                    &mc->hangup_walk_depth);
}

short get_poll_events(vsl_main_context_poll_flags flags)
{
        // Errors and hang-ups need no bit here: poll() reports POLLERR and POLLHUP whether or not
        // they are requested.
        short events = 0;
        if (flags & VSL_MAIN_CONTEXT_POLL_IN)
                events |= POLLIN;
        if (flags & VSL_MAIN_CONTEXT_POLL_OUT)
                events |= POLLOUT;
        return events;
}

// Builds two parallel arrays: entry i of poll_array was made from the source at entry i of
// poll_array_sources. handle_poll_result relies on the equal indexes, so both must be filled in
// the same walk.
void ensure_poll_array(vsl_main_context *mc)
{
        if (!mc->poll_array_dirty)
                return;

        vsl_buffer_set_length(&mc->poll_array, 0);
        vsl_buffer_set_length(&mc->poll_array_sources, 0);

        vsl_main_context_source *source;
        vsl_list_for_each(source, &mc->poll_sources, link)
        {
                pollfd pfd;
                pfd.fd = source->poll.fd;
                pfd.events = get_poll_events(source->poll.current_flags);
                pfd.revents = 0;
                vsl_buffer_append(&mc->poll_array, &pfd, sizeof pfd);
                vsl_pointer_array_append(&mc->poll_array_sources, source);
        }

        mc->poll_array_dirty = false;
}

// Milliseconds until the earliest minute timer is due, or -1 without one.
int64_t get_timer_timeout(vsl_main_context *mc)
{
        if (vsl_list_empty(&mc->buckets))
                return -1;

        // Works per bucket, not per source, since the sources of one bucket fall due together. A 5
        // minute bucket with 2 minutes passed has 3 left; 30 seconds after last_timer_time the
        // result is 180000 - 30000 = 150000 milliseconds.
        int64_t min_minutes = INT64_MAX;
        vsl_main_context_bucket *bucket;
        vsl_list_for_each(bucket, &mc->buckets, link)
        {
                int64_t left = bucket->minutes - bucket->minutes_passed;
                if (left < min_minutes)
                        min_minutes = left;
        }

        int64_t elapsed =
            static_cast<int64_t>(vsl_main_context_get_monotonic_clock(mc)) -
            mc->last_timer_time;
        // Catches overdue buckets before the subtraction below, which could otherwise go negative;
        // poll() takes a negative timeout as no limit.
        if (elapsed / MICROSECONDS_PER_MINUTE >= min_minutes)
                return 0;

        // The division rounds the elapsed time down and so the wait up, which keeps poll from
        // waking just short of the minute.
        return min_minutes * 60000 - elapsed / 1000;
}

// Milliseconds until the earliest timeout is due, rounded up so that the
// poll does not wake just before it; -1 without one.
int64_t get_timeout_source_timeout(vsl_main_context *mc)
{
        uint64_t now = vsl_main_context_get_monotonic_clock(mc);
        int64_t timeout = -1;

        vsl_main_context_source *source;
        vsl_list_for_each(source, &mc->timeout_sources, link)
        {
                // Sources marked by a walk that is still running stay on the list but must no
                // longer shorten the wait.
                if (source->removed)
                        continue;
                // Must come before the subtraction: the times are unsigned, and an overdue source
                // would wrap round to a huge wait.
                if (source->timeout.due <= now)
                        return 0;
                // With 1500 microseconds left this gives (1500 + 999) / 1000 = 2 milliseconds, not
                // 1.
                auto left = static_cast<int64_t>(
                    (source->timeout.due - now + 999) / 1000);
                if (timeout == -1 || left < timeout)
                        timeout = left;
        }

        return timeout;
}

// Returns the timeout for poll(): 0 while an idle source is linked, -1 to wait without limit, else
// the nearer of the two deadlines. An idle source therefore keeps the loop spinning until it is
// removed.
int get_timeout(vsl_main_context *mc)
{
        {
                // Workers link idle sources concurrently.
                std::lock_guard<std::mutex> lock(mc->idle_mutex);
                if (!vsl_list_empty(&mc->idle_sources))
                        return 0;
        }

        // -1 means no deadline, so a plain minimum would be wrong. With 60000 and -1 the result
        // stays 60000; with -1 and 250 it becomes 250; two times -1 stay -1.
        int64_t timeout = get_timer_timeout(mc);
        int64_t timeout_sources = get_timeout_source_timeout(mc);
        if (timeout == -1 ||
            (timeout_sources != -1 && timeout_sources < timeout))
                timeout = timeout_sources;

        // Long intervals (weeks) in milliseconds do not fit in an int.
        return timeout > INT_MAX ? INT_MAX : static_cast<int>(timeout);
}

void handle_poll_result(vsl_main_context *mc)
{
        // Callbacks may add poll sources (which only dirties the array) and
        // remove them; removed ones are parked until the pass ends, so each
        // entry's own source can be asked whether it is still wanted. A
        // descriptor closed and reused for a new source within the pass is
        // thus not handed the stale result either.
        size_t n_entries = mc->poll_array.length / sizeof(pollfd);
        // While this is above zero, vsl_main_context_remove_source parks poll sources instead of
        // freeing them, so the pointers in poll_array_sources can still be read.
        mc->poll_dispatch_depth++;

        for (size_t i = 0; i < n_entries; i++) {
                const pollfd *pfd =
                    reinterpret_cast<const pollfd *>(mc->poll_array.data) + i;
                if (pfd->revents == 0)
                        continue;

                // Each entry goes to the source it was built from, even when
                // two sources share a descriptor number.
                auto *source = vsl_pointer_array_get<vsl_main_context_source>(
                    &mc->poll_array_sources, i);
                if (source->removed)
                        continue;
                // Both arrays come from the same walk and a source keeps its descriptor for life,
                // so a mismatch means that they are out of step.
                if (source->poll.fd != pfd->fd)
                        vsl_fatal("Poll result found for unknown fd");

                int flags = 0;
                if (pfd->revents & POLLIN)
                        flags |= VSL_MAIN_CONTEXT_POLL_IN;
                if (pfd->revents & POLLOUT)
                        flags |= VSL_MAIN_CONTEXT_POLL_OUT;
                // A hang-up is passed to a reading source as readable, so that its read() can take
                // what is left and then find the end of the file. A source that does not read
                // would not notice, so it gets the error flag.
                if (pfd->revents & POLLHUP) {
                        if (source->poll.current_flags &
                            VSL_MAIN_CONTEXT_POLL_IN)
                                flags |= VSL_MAIN_CONTEXT_POLL_IN;
                        else
                                flags |= VSL_MAIN_CONTEXT_POLL_ERROR;
                }
                if (pfd->revents & POLLERR)
                        flags |= VSL_MAIN_CONTEXT_POLL_ERROR;

                source->poll_callback(
                    source, pfd->fd,
                    static_cast<vsl_main_context_poll_flags>(flags),
                    source->user_data);
        }

        mc->poll_dispatch_depth--;
        // Only the outermost pass frees the parked sources, because an outer one may still have
        // entries that point to them.
        if (mc->poll_dispatch_depth == 0) {
                vsl_main_context_source *source, *tmp;
                vsl_list_for_each_safe(source, tmp, &mc->removed_poll_sources,
                                       link)
                {
                        free_source(source);
                }
        }
}

void check_timer_sources(vsl_main_context *mc)
{
        if (vsl_list_empty(&mc->buckets))
                return;

        int64_t elapsed =
            static_cast<int64_t>(vsl_main_context_get_monotonic_clock(mc)) -
            mc->last_timer_time;
        int64_t elapsed_minutes = elapsed / MICROSECONDS_PER_MINUTE;
        // Moves on by whole minutes only, so the remainder counts towards the next one. After 150
        // seconds this adds 120, and the other 30 stay in the next `elapsed`.
        mc->last_timer_time += elapsed_minutes * MICROSECONDS_PER_MINUTE;

        if (elapsed < MICROSECONDS_PER_MINUTE)
                return;

        // Due sources are moved to this list before any callback runs. A timer added by a callback
        // goes to its bucket instead and is not called in this pass.
        vsl_list due;
        vsl_list_init(&due);

        vsl_main_context_bucket *bucket;
        vsl_list_for_each(bucket, &mc->buckets, link)
        {
                // A 5 minute bucket with 3 minutes passed goes to 4 after one more minute and is
                // due after two. However far it is overdue, it fires once and starts again from 0.
                if (bucket->minutes_passed + elapsed_minutes <
                    bucket->minutes) {
                        bucket->minutes_passed +=
                            static_cast<int>(elapsed_minutes);
                } else {
                        if (!vsl_list_empty(&bucket->sources)) {
                                vsl_list_insert_list(&due, &bucket->sources);
                                // The old head still points at the sources that were just moved,
                                // so it must be made an empty list again before anything is
                                // inserted.
                                vsl_list_init(&bucket->sources);
                        }
                        bucket->minutes_passed = 0;
                }
        }

        vsl_main_context_source *source, *tmp;
        // All are marked before the first callback, since a callback may remove any other due
        // source; a busy one is only marked as removed, which keeps the links of this list valid.
        vsl_list_for_each(source, &due, link) source->timer.busy = true;

        vsl_list_for_each(source, &due, link)
        {
                if (!source->removed)
                        source->timer_callback(source, source->user_data);
        }

        // Only now that no callback is running are the removed sources freed and the others put
        // back into their buckets to wait for the next interval.
        vsl_list_for_each_safe(source, tmp, &due, link)
        {
                if (source->removed) {
                        free_source(source);
                } else {
                        vsl_list_remove(&source->link);
                        vsl_list_insert(&source->timer.bucket->sources,
                                        &source->link);
                        source->timer.busy = false;
                }
        }
}

void check_timeout_sources(vsl_main_context *mc)
{
        // One reading serves the whole pass, so sources are judged against the same moment even if
        // callbacks take long.
        uint64_t now = vsl_main_context_get_monotonic_clock(mc);

        // Sources added by a callback go to the front and wait for the next
        // pass; removed ones are only marked until the walk ends, so the
        // next link stays valid whoever is removed.
        mc->timeout_walk_depth++;
        vsl_main_context_source *source;
        vsl_list_for_each(source, &mc->timeout_sources, link)
        {
                if (source->removed || source->timeout.due > now)
                        continue;
                // A loop that stalled for several intervals calls once and
                // counts the next interval from now.
                source->timeout.due += source->timeout.interval;
                // With an interval of 100 ms, a due time of 1000 ms and now at 1350 ms, the step
                // to 1100 is still past, so the next call is set for 1450.
                if (source->timeout.due <= now)
                        source->timeout.due = now + source->timeout.interval;
                // The next due time is already set, so a loop run from inside the callback does
                // not call this source again at once.
                source->timer_callback(source, source->user_data);
        }
        mc->timeout_walk_depth--;

        if (mc->timeout_walk_depth == 0)
                free_removed_sources(&mc->timeout_sources);
}

void emit_idle_sources(vsl_main_context *mc)
{
        // The lock is given up around each callback, because callbacks add and remove idle
        // sources, which takes this same mutex, and workers should not wait for them.
        std::unique_lock<std::mutex> lock(mc->idle_mutex);

        // A callback may remove any idle source, including the one the walk
        // goes to next (a cancelled worker task). While the walk lasts a
        // removed source is only marked, so the remembered link stays valid.
        mc->idle_walk_depth++;
        vsl_list *link = mc->idle_sources.next;
        while (link != &mc->idle_sources) {
                auto *source =
                    vsl_container_of(link, vsl_main_context_source, link);
                // Read under the lock. Sources linked meanwhile go to the front, behind the walk,
                // and so wait for the next round.
                vsl_list *next = link->next;
                if (!source->removed) {
                        lock.unlock();
                        source->idle_callback(source, source->user_data);
                        lock.lock();
                }
                link = next;
        }
        mc->idle_walk_depth--;

        if (mc->idle_walk_depth == 0) {
                vsl_main_context_source *source, *tmp;
                vsl_list_for_each_safe(source, tmp, &mc->idle_sources, link)
                {
                        // Freed by hand, since free_source would lock the mutex that is held here.
                        if (source->removed) {
                                vsl_list_remove(&source->link);
                                vsl_slice_free(&mc->source_allocator, source);
                        }
                }
        }
}

// Finds or creates the one bucket for this interval. Buckets stay until the context is freed, even
// when empty, so the bucket pointer kept in each timer source remains valid.
vsl_main_context_bucket *get_bucket(vsl_main_context *mc, int minutes)
{
        vsl_main_context_bucket *bucket;
        vsl_list_for_each(bucket, &mc->buckets, link)
        {
                if (bucket->minutes == minutes)
                        return bucket;
        }

        {
                // This allocator is shared by all contexts, so a context's own idle_mutex would
                // not protect it.
                std::lock_guard<std::mutex> lock(bucket_allocator_mutex);
                bucket = static_cast<vsl_main_context_bucket *>(
                    vsl_slice_alloc(&vsl_main_context_bucket_allocator));
        }
        vsl_list_init(&bucket->sources);
        bucket->minutes = minutes;
        bucket->minutes_passed = 0;
        vsl_list_insert(&mc->buckets, &bucket->link);
        return bucket;
}

// Microseconds: 2 seconds and 5000 nanoseconds give 2000005.
uint64_t read_system_monotonic()
{
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000u +
               static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

} // namespace

// The calling thread becomes the context's main thread, and the process's SIGINT, SIGTERM and
// SIGHUP handlers are replaced until vsl_main_context_free puts the old ones back.
vsl_main_context *vsl_main_context_new()
{
        auto *mc = new vsl_main_context();

        vsl_slice_allocator_init(&mc->source_allocator,
                                 sizeof(vsl_main_context_source), 8);

        // The valid flags and `clock` must be set before the clock is first read, further down.
        mc->monotonic_time_valid = false;
        mc->wall_time_valid = false;
        mc->clock = nullptr;
        mc->poll_array_dirty = true;
        vsl_buffer_init(&mc->poll_array);
        vsl_buffer_init(&mc->poll_array_sources);
        mc->poll_dispatch_depth = 0;
        mc->quit_walk_depth = 0;
        mc->hangup_walk_depth = 0;
        mc->timeout_walk_depth = 0;
        mc->idle_walk_depth = 0;
        vsl_list_init(&mc->removed_poll_sources);
        vsl_list_init(&mc->quit_sources);
        vsl_list_init(&mc->hangup_sources);
        vsl_list_init(&mc->timeout_sources);
        vsl_list_init(&mc->idle_sources);
        vsl_list_init(&mc->poll_sources);
        vsl_list_init(&mc->buckets);
        mc->wakeup_pending = false;

        // Minute timers count from this moment.
        mc->last_timer_time =
            static_cast<int64_t>(vsl_main_context_get_monotonic_clock(mc));

        mc->async_pipe[0] = mc->async_pipe[1] = -1;
        mc->async_pipe_source = nullptr;
        // The pipe is created before the handlers go in so that a signal in
        // between already finds it.
        if (pipe(mc->async_pipe) == -1) {
                // The context still works without a pipe, but signals do not reach its sources and
                // workers cannot wake it: the handler and vsl_main_context_add_idle both skip a
                // descriptor of -1.
                vsl_warning("Failed to create pipe: %s", strerror(errno));
                mc->async_pipe[0] = mc->async_pipe[1] = -1;
        } else {
                mc->async_pipe_source = vsl_main_context_add_poll(
                    mc, mc->async_pipe[0], VSL_MAIN_CONTEXT_POLL_IN,
                    async_pipe_cb, mc);
        }
        // Set before the handlers are installed; from here on signals go to this context, even if
        // an older one exists.
        signal_pipe = mc->async_pipe[1];

        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = vsl_main_context_quit_signal_cb;
        sigemptyset(&sa.sa_mask);
        // The previous handlers are kept so that they can be restored when the context is freed.
        sigaction(SIGINT, &sa, &mc->old_int_handler);
        sigaction(SIGTERM, &sa, &mc->old_term_handler);
        sigaction(SIGHUP, &sa, &mc->old_hup_handler);

        mc->main_thread = pthread_self();
        return mc;
}

// The first call creates the context, which installs signal handlers and makes the caller the main
// thread, so it belongs on the thread that will run the loop.
vsl_main_context *vsl_main_context_get_default()
{
        if (vsl_main_context_default.load() == nullptr)
                vsl_main_context_default = vsl_main_context_new();
        return vsl_main_context_default;
}

// Unlike vsl_main_context_get_default this creates nothing, and returns null when there is no
// default context.
vsl_main_context *vsl_main_context_peek_default()
{
        return vsl_main_context_default.load();
}

// The caller must have removed its own sources beforehand, which the assertions check, and no
// round of this context may be running.
void vsl_main_context_free(vsl_main_context *mc)
{
        vsl_return_if_fail(mc != NULL);

        // The handlers go first and the pipe is closed later, so that a signal arriving in between
        // does not write to a closed descriptor.
        sigaction(SIGINT, &mc->old_int_handler, nullptr);
        sigaction(SIGTERM, &mc->old_term_handler, nullptr);
        sigaction(SIGHUP, &mc->old_hup_handler, nullptr);
        // Cleared only if it still names this context's pipe; a context created later has put its
        // own there and must keep it.
        int expected = mc->async_pipe[1];
        signal_pipe.compare_exchange_strong(expected, -1);

        if (mc->async_pipe_source) {
                // The pipe's own source is on poll_sources too, so it has to go before the check
                // that the list is empty.
                vsl_main_context_remove_source(mc->async_pipe_source);
                vsl_close(mc->async_pipe[0]);
                vsl_close(mc->async_pipe[1]);
        }

        vsl_assert(vsl_list_empty(&mc->quit_sources));
        vsl_assert(vsl_list_empty(&mc->hangup_sources));
        vsl_assert(vsl_list_empty(&mc->timeout_sources));
        vsl_assert(vsl_list_empty(&mc->idle_sources));
        vsl_assert(vsl_list_empty(&mc->poll_sources));

        vsl_main_context_bucket *bucket, *tmp;
        vsl_list_for_each_safe(bucket, tmp, &mc->buckets, link)
        {
                vsl_assert(vsl_list_empty(&bucket->sources));
                std::lock_guard<std::mutex> lock(bucket_allocator_mutex);
                vsl_slice_free(&vsl_main_context_bucket_allocator, bucket);
        }

        vsl_buffer_destroy(&mc->poll_array);
        vsl_buffer_destroy(&mc->poll_array_sources);
        vsl_slice_allocator_destroy(&mc->source_allocator);

        // Forgets the default only if it is this context; the next vsl_main_context_get_default
        // then creates a new one.
        vsl_main_context *expected_default = mc;
        vsl_main_context_default.compare_exchange_strong(expected_default,
                                                         nullptr);
        delete mc;
}

// The returned source belongs to the context and is given back with
// vsl_main_context_remove_source; the descriptor stays the caller's to close. The list is changed
// without a lock, so this is for the main thread only.
vsl_main_context_source *vsl_main_context_add_poll(
    vsl_main_context *mc, int fd, vsl_main_context_poll_flags flags,
    vsl_main_context_poll_callback callback, void *user_data)
{
        mc = resolve(mc);
        vsl_main_context_source *source =
            new_source(mc, VSL_MAIN_CONTEXT_POLL_SOURCE, user_data);
        source->poll.fd = fd;
        source->poll.current_flags = flags;
        source->poll_callback = callback;
        vsl_list_insert(&mc->poll_sources, &source->link);
        // The array is rebuilt at the start of the next round, so a source added by a callback is
        // first polled then.
        mc->poll_array_dirty = true;
        return source;
}

void vsl_main_context_modify_poll(vsl_main_context_source *source,
                                  vsl_main_context_poll_flags flags)
{
        vsl_return_if_fail(source->type == VSL_MAIN_CONTEXT_POLL_SOURCE);

        // Setting the same flags again costs nothing; a real change makes the next round rebuild
        // the whole array.
        if (source->poll.current_flags == flags)
                return;
        source->poll.current_flags = flags;
        source->mc->poll_array_dirty = true;
}

vsl_main_context_source *
vsl_main_context_add_timer(vsl_main_context *mc, int minutes,
                           vsl_main_context_timer_callback callback,
                           void *user_data)
{
        // A bucket of 0 minutes would be due at once in every round and keep poll() from ever
        // waiting.
        vsl_return_val_if_fail(minutes > 0, nullptr);
        mc = resolve(mc);
        vsl_main_context_source *source =
            new_source(mc, VSL_MAIN_CONTEXT_TIMER_SOURCE, user_data);
        // The source joins a count that may already be running: in a 5 minute bucket with 4
        // minutes passed, its first call comes after about 1 minute, and later ones 5 minutes
        // apart.
        vsl_main_context_bucket *bucket = get_bucket(mc, minutes);
        source->timer.bucket = bucket;
        source->timer.busy = false;
        source->timer_callback = callback;
        vsl_list_insert(&bucket->sources, &source->link);
        return source;
}

vsl_main_context_source *
vsl_main_context_add_timeout(vsl_main_context *mc, int milliseconds,
                             vsl_main_context_timer_callback callback,
                             void *user_data)
{
        vsl_return_val_if_fail(milliseconds > 0, nullptr);
        mc = resolve(mc);
        vsl_main_context_source *source =
            new_source(mc, VSL_MAIN_CONTEXT_TIMEOUT_SOURCE, user_data);
        // Widened before the multiplication: 3000000 milliseconds are 3000000000 microseconds,
        // more than a 32-bit int can hold.
        source->timeout.interval = static_cast<uint64_t>(milliseconds) * 1000;
        source->timeout.due =
            vsl_main_context_get_monotonic_clock(mc) + source->timeout.interval;
        source->timer_callback = callback;
        vsl_list_insert(&mc->timeout_sources, &source->link);
        return source;
}

// May be called from a worker thread; the callback runs on the thread that runs the loop, once per
// round until the source is removed.
vsl_main_context_source *
vsl_main_context_add_idle(vsl_main_context *mc,
                          vsl_main_context_idle_callback callback,
                          void *user_data)
{
        mc = resolve(mc);
        vsl_main_context_source *source;
        {
                std::lock_guard<std::mutex> lock(mc->idle_mutex);
                // Does not use new_source, which would release the lock too early: the callback
                // has to be set before the main thread can find the source on the list.
                source = alloc_source_locked(mc, VSL_MAIN_CONTEXT_IDLE_SOURCE,
                                             user_data);
                source->idle_callback = callback;
                vsl_list_insert(&mc->idle_sources, &source->link);
        }

        // The source is linked before the flag is looked at, so either our
        // byte or the one already in the pipe wakes an iteration whose idle
        // walk sees the source.
        if (!pthread_equal(pthread_self(), mc->main_thread) &&
            mc->async_pipe[1] != -1 && !mc->wakeup_pending.exchange(true))
                send_async_byte(mc->async_pipe[1], ASYNC_WAKEUP);

        // When a worker calls this, the callback may already have run on the main thread, and may
        // even have removed the source.
        return source;
}

// The callback runs from the loop after SIGINT or SIGTERM, not in the signal handler, so ordinary
// calls are allowed in it.
vsl_main_context_source *
vsl_main_context_add_quit(vsl_main_context *mc,
                          vsl_main_context_quit_callback callback,
                          void *user_data)
{
        mc = resolve(mc);
        vsl_main_context_source *source =
            new_source(mc, VSL_MAIN_CONTEXT_QUIT_SOURCE, user_data);
        source->quit_callback = callback;
        vsl_list_insert(&mc->quit_sources, &source->link);
        return source;
}

// As for quit sources, but for SIGHUP. A source added while hangup callbacks are running goes to
// the front and is not called for that signal.
vsl_main_context_source *
vsl_main_context_add_hangup(vsl_main_context *mc,
                            vsl_main_context_hangup_callback callback,
                            void *user_data)
{
        mc = resolve(mc);
        vsl_main_context_source *source =
            new_source(mc, VSL_MAIN_CONTEXT_HANGUP_SOURCE, user_data);
        source->hangup_callback = callback;
        vsl_list_insert(&mc->hangup_sources, &source->link);
        return source;
}

// Each source may be removed once, also from its own callback. During a walk the record lives on
// until the walk ends, but the caller must treat it as gone at once and will get no further call.
void vsl_main_context_remove_source(vsl_main_context_source *source)
{
        vsl_main_context *mc = source->mc;

        switch (source->type) {
        case VSL_MAIN_CONTEXT_POLL_SOURCE:
                vsl_assert(!source->removed);
                // Needed even when the source is only parked, since the arrays still hold its
                // descriptor and pointer.
                mc->poll_array_dirty = true;
                if (mc->poll_dispatch_depth > 0) {
                        source->removed = true;
                        // Moved off poll_sources at once, so that a rebuild of the arrays during
                        // the pass no longer includes it.
                        vsl_list_remove(&source->link);
                        vsl_list_insert(&mc->removed_poll_sources,
                                        &source->link);
                } else {
                        free_source(source);
                }
                break;
        case VSL_MAIN_CONTEXT_TIMER_SOURCE:
                vsl_assert(!source->removed);
                // Busy means that the source is on the local list of check_timer_sources, which
                // frees it after the callbacks.
                if (source->timer.busy)
                        source->removed = true;
                else
                        free_source(source);
                break;
        case VSL_MAIN_CONTEXT_IDLE_SOURCE: {
                // Workers may be linking sources at this moment. A callback can get here without
                // deadlock because emit_idle_sources releases the mutex while calling it.
                std::lock_guard<std::mutex> lock(mc->idle_mutex);
                vsl_assert(!source->removed);
                if (mc->idle_walk_depth > 0) {
                        source->removed = true;
                } else {
                        vsl_list_remove(&source->link);
                        vsl_slice_free(&mc->source_allocator, source);
                }
                break;
        }
        case VSL_MAIN_CONTEXT_TIMEOUT_SOURCE:
                vsl_assert(!source->removed);
                // The walk in check_timeout_sources may stand on this source or go to it next;
                // quit and hangup sources are kept for their walks in the same way.
                if (mc->timeout_walk_depth > 0)
                        source->removed = true;
                else
                        free_source(source);
                break;
        case VSL_MAIN_CONTEXT_QUIT_SOURCE:
                vsl_assert(!source->removed);
                if (mc->quit_walk_depth > 0)
                        source->removed = true;
                else
                        free_source(source);
                break;
        case VSL_MAIN_CONTEXT_HANGUP_SOURCE:
                vsl_assert(!source->removed);
                if (mc->hangup_walk_depth > 0)
                        source->removed = true;
                else
                        free_source(source);
                break;
        }
}

// Runs one round and returns, so callers repeat it in a loop. It may return without having called
// anything, for instance when a signal interrupts the wait.
void vsl_main_context_poll(vsl_main_context *mc)
{
        mc = resolve(mc);

        ensure_poll_array(mc);
        int timeout = get_timeout(mc);

        int ret = poll(reinterpret_cast<pollfd *>(mc->poll_array.data),
                       mc->poll_array.length / sizeof(pollfd), timeout);
        // Saved at once, before another call can overwrite it.
        int poll_errno = errno;

        // Time has passed in poll(), so the cached readings are stale. The first reader after this
        // takes a new one, which the rest of the round shares.
        mc->monotonic_time_valid = false;
        mc->wall_time_valid = false;

        // After an error the array holds no results to dispatch. On EINTR the handler's byte is
        // already in the pipe, so the next round finds it and returns at once.
        if (ret == -1) {
                if (poll_errno != EINTR)
                        vsl_warning("poll failed: %s", strerror(poll_errno));
                return;
        }

        // Descriptors come first because the wake-up byte must clear wakeup_pending before
        // emit_idle_sources walks the list.
        if (ret > 0)
                handle_poll_result(mc);
        check_timer_sources(mc);
        check_timeout_sources(mc);
        emit_idle_sources(mc);
}

// Microseconds, read from the system at most once per round on the main thread and cached. A clock
// set with vsl_main_context_set_clock is asked on every call instead.
uint64_t vsl_main_context_get_monotonic_clock(vsl_main_context *mc)
{
        mc = resolve(mc);

        if (mc->clock)
                return mc->clock->get_monotonic(mc->clock->user_data);

        if (!mc->monotonic_time_valid.load(std::memory_order_acquire)) {
                // The time is stored before the flag is released, so a thread that sees the flag
                // set also sees this value or a later one.
                mc->monotonic_time.store(
                    static_cast<int64_t>(read_system_monotonic()),
                    std::memory_order_relaxed);
                mc->monotonic_time_valid.store(true, std::memory_order_release);
        }
        return static_cast<uint64_t>(
            mc->monotonic_time.load(std::memory_order_relaxed));
}

// Whole seconds as given by time(), cached in the same way as the monotonic clock.
int64_t vsl_main_context_get_wall_clock(vsl_main_context *mc)
{
        mc = resolve(mc);

        if (mc->clock)
                return mc->clock->get_wall(mc->clock->user_data);

        // A worker thread reading it at the same moment as the main thread
        // may read the system clock too; both store a current time.
        if (!mc->wall_time_valid.load(std::memory_order_acquire)) {
                mc->wall_time.store(static_cast<int64_t>(time(nullptr)),
                                    std::memory_order_relaxed);
                mc->wall_time_valid.store(true, std::memory_order_release);
        }
        return mc->wall_time.load(std::memory_order_relaxed);
}

// Affects the calling thread and threads it starts later, which inherit the mask. When workers
// block these signals, they are delivered to the main thread and interrupt its poll().
void vsl_main_context_block_quit_signals()
{
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        // Returns the error number instead of setting errno, so that value goes to strerror.
        int result = pthread_sigmask(SIG_BLOCK, &set, nullptr);
        if (result != 0)
                vsl_warning("pthread_sigmask failed: %s", strerror(result));
}

// Null goes back to the system clocks. The pointer is kept, not copied, so the clock must stay
// alive while it is set. Due times of existing timeouts are not adjusted, so set it before adding
// any.
void vsl_main_context_set_clock(vsl_main_context *mc,
                                const vsl_main_context_clock *clock)
{
        mc = resolve(mc);
        mc->clock = clock;
        mc->monotonic_time_valid = false;
        mc->wall_time_valid = false;
        // Restarts the minute count on the new clock; otherwise the distance between the two
        // clocks would be taken for elapsed minutes.
        mc->last_timer_time =
            static_cast<int64_t>(vsl_main_context_get_monotonic_clock(mc));
}
