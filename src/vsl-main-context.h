#ifndef VSL_MAIN_CONTEXT_H
#define VSL_MAIN_CONTEXT_H

#include "vsl-buffer.h"
#include "vsl-list.h"
#include "vsl-slice.h"
#include "vsl-util.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include <pthread.h>
#include <signal.h>

// The single-threaded event loop of the daemon. Every operation taking a
// context accepts null for the process-wide default context, which is
// created on first use. Only vsl_main_context_add_idle may be called from
// a thread other than the one that created the context.

enum vsl_main_context_poll_flags {
        VSL_MAIN_CONTEXT_POLL_IN = 1,
        VSL_MAIN_CONTEXT_POLL_OUT = 2,
        // Error or hang-up: only ever reported, never needs to be asked for.
        VSL_MAIN_CONTEXT_POLL_ERROR = 4,
};

enum vsl_main_context_source_type {
        VSL_MAIN_CONTEXT_POLL_SOURCE = 0,
        VSL_MAIN_CONTEXT_TIMER_SOURCE = 1,
        VSL_MAIN_CONTEXT_IDLE_SOURCE = 2,
        VSL_MAIN_CONTEXT_QUIT_SOURCE = 3,
        VSL_MAIN_CONTEXT_TIMEOUT_SOURCE = 4,
        VSL_MAIN_CONTEXT_HANGUP_SOURCE = 5,
};

struct vsl_main_context;
struct vsl_main_context_source;
struct vsl_main_context_bucket;

typedef void (*vsl_main_context_poll_callback)(
    vsl_main_context_source *source, int fd, vsl_main_context_poll_flags flags,
    void *user_data);
typedef void (*vsl_main_context_timer_callback)(vsl_main_context_source *source,
                                                void *user_data);
typedef void (*vsl_main_context_idle_callback)(vsl_main_context_source *source,
                                               void *user_data);
typedef void (*vsl_main_context_quit_callback)(vsl_main_context_source *source,
                                               void *user_data);
typedef void (*vsl_main_context_hangup_callback)(
    vsl_main_context_source *source, void *user_data);

// A replacement for the system clocks, for tests. The daemon never sets one.
struct vsl_main_context_clock {
        uint64_t (*get_monotonic)(void *user_data);
        int64_t (*get_wall)(void *user_data);
        void *user_data;
};

// One registration, owned by its context. The registering component keeps
// the pointer as its handle and gives it back to
// vsl_main_context_remove_source.
struct vsl_main_context_source {
        vsl_main_context_source_type type;
        // Set when the source was removed while the context was walking
        // the sources of its kind; it is freed when that walk ends and its
        // callback is not called again.
        bool removed;
        union {
                struct {
                        int fd;
                        vsl_main_context_poll_flags current_flags;
                } poll;
                struct {
                        vsl_main_context_bucket *bucket;
                        // Set while its bucket's callbacks are being run.
                        bool busy;
                } timer;
                struct {
                        // Monotonic microseconds of the next call.
                        uint64_t due;
                        uint64_t interval;
                } timeout;
        };
        void *user_data;
        union {
                vsl_main_context_poll_callback poll_callback;
                vsl_main_context_timer_callback timer_callback;
                vsl_main_context_idle_callback idle_callback;
                vsl_main_context_quit_callback quit_callback;
                vsl_main_context_hangup_callback hangup_callback;
        };
        // In the context's list for the kind, or in the bucket for a timer.
        vsl_list link;
        vsl_main_context *mc;
};

// All timers with the same interval.
struct vsl_main_context_bucket {
        vsl_list link;
        vsl_list sources;
        int minutes;
        int minutes_passed;
};

struct vsl_main_context {
        // Guards idle_sources, idle_walk_depth and source_allocator.
        std::mutex idle_mutex;

        vsl_buffer poll_array;         // pollfd records handed to poll()
        vsl_buffer poll_array_sources; // the source of each pollfd record
        bool poll_array_dirty;
        // Nonzero while poll results are being dispatched; poll sources
        // removed meanwhile wait in removed_poll_sources.
        int poll_dispatch_depth;
        vsl_list removed_poll_sources;
        int quit_walk_depth;
        int hangup_walk_depth;
        // Nonzero while due timeouts are being called; removed ones are
        // only marked meanwhile.
        int timeout_walk_depth;

        vsl_list quit_sources;
        vsl_list hangup_sources;
        vsl_list timeout_sources;
        vsl_list idle_sources;
        vsl_list poll_sources;
        int idle_walk_depth; // guarded by idle_mutex

        vsl_main_context_source *async_pipe_source;
        int async_pipe[2];
        // Set while a "W" is in the pipe, so a burst of wake-ups from
        // workers puts one byte in it and never fills it.
        std::atomic<bool> wakeup_pending;
        pthread_t main_thread;

        struct sigaction old_int_handler;
        struct sigaction old_term_handler;
        struct sigaction old_hup_handler;

        // Worker threads read the wall clock, hence the atomics (which
        // ones: vsl_main_context_get_wall_clock).
        std::atomic<bool> monotonic_time_valid;
        std::atomic<int64_t> monotonic_time;
        std::atomic<bool> wall_time_valid;
        std::atomic<int64_t> wall_time;
        const vsl_main_context_clock *clock;

        vsl_list buckets;
        int64_t last_timer_time;

        vsl_slice_allocator source_allocator; // guarded by idle_mutex
};

vsl_main_context *vsl_main_context_new();
// The default context, created on the first call.
vsl_main_context *vsl_main_context_get_default();
// The default context if it exists, else null; never creates it, so any
// thread may call it.
vsl_main_context *vsl_main_context_peek_default();
// Every source must have been removed before.
void vsl_main_context_free(vsl_main_context *mc);
using vsl_main_context_ptr =
    vsl_unique_ptr<vsl_main_context, vsl_main_context_free>;

// The returned sources are owned by the context; give them back to
// vsl_main_context_remove_source. Main thread only, except add_idle.
vsl_main_context_source *vsl_main_context_add_poll(
    vsl_main_context *mc, int fd, vsl_main_context_poll_flags flags,
    vsl_main_context_poll_callback callback, void *user_data);
void vsl_main_context_modify_poll(vsl_main_context_source *source,
                                  vsl_main_context_poll_flags flags);
// Calls callback every `minutes` whole minutes until removed.
vsl_main_context_source *
vsl_main_context_add_timer(vsl_main_context *mc, int minutes,
                           vsl_main_context_timer_callback callback,
                           void *user_data);
// Calls callback every `milliseconds` (more than 0) of the monotonic clock
// until removed, for waits shorter than the minute timers can tell: a
// handshake deadline, a pause after a failed accept. The first call comes
// one interval after this one; a callback that wants one call removes its
// source.
vsl_main_context_source *
vsl_main_context_add_timeout(vsl_main_context *mc, int milliseconds,
                             vsl_main_context_timer_callback callback,
                             void *user_data);
// Calls callback at every iteration until the source is removed. Safe from
// any thread; wakes the loop when called from another thread.
vsl_main_context_source *
vsl_main_context_add_idle(vsl_main_context *mc,
                          vsl_main_context_idle_callback callback,
                          void *user_data);
// Calls callback when SIGINT or SIGTERM arrives.
vsl_main_context_source *
vsl_main_context_add_quit(vsl_main_context *mc,
                          vsl_main_context_quit_callback callback,
                          void *user_data);
// Calls callback when SIGHUP arrives. The context catches SIGHUP from its
// creation, so the signal never ends the process, whether or not a
// source is registered.
vsl_main_context_source *
vsl_main_context_add_hangup(vsl_main_context *mc,
                            vsl_main_context_hangup_callback callback,
                            void *user_data);
void vsl_main_context_remove_source(vsl_main_context_source *source);

// Runs one iteration: waits for events and dispatches them.
void vsl_main_context_poll(vsl_main_context *mc);

// Microseconds of the monotonic clock and seconds since the Unix epoch,
// each read once per iteration and cached.
//
// The monotonic clock is read on the main thread only. The wall clock is
// also read by worker threads, always through the default context (null):
// - the store thread, to drop expired entries when a task first loads the
//   received-objects list, and for the stamp of each line it logs;
// - the crypto worker, for the time a decrypted msg is checked against,
//   and for the stamp of each line it logs;
// - the proof-of-work threads, for the stamp of the lines they log.
// vsl_log stamps a line on the thread that logs it (through
// vsl_main_context_peek_default, so it never creates the context); the log
// thread itself reads no clock. Hence the cache is atomic; the clock
// pointer is not, so a replacement clock is set while no worker runs.
uint64_t vsl_main_context_get_monotonic_clock(vsl_main_context *mc);
int64_t vsl_main_context_get_wall_clock(vsl_main_context *mc);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, so that they
// reach a thread that lets the context's handler run. Worker threads call it
// first thing; failure only warns "pthread_sigmask failed: %s".
void vsl_main_context_block_quit_signals();

// Replaces the system clocks with `clock` (null restores them) and starts
// the current timer minute at the clock's monotonic time. The clock is read
// afresh at each call instead of being cached. `clock` must outlive its use.
void vsl_main_context_set_clock(vsl_main_context *mc,
                                const vsl_main_context_clock *clock);

#endif
