#ifndef VSL_WORKER_H
#define VSL_WORKER_H

// The contract that every worker thread of the daemon keeps with the main
// thread (the store, the crypto worker, the proof-of-work pool), and its
// bookkeeping, written once.
//
// A request is submitted on the main thread; its cookie (a record that
// embeds a vsl_worker_request) is the caller's handle. A worker thread
// carries the request out and posts it; its operation's deliver function
// then runs on the main thread, through an idle source of the default main
// context, and the request is gone afterwards. Cancelling it on the main
// thread at any point before delivery guarantees that deliver never runs:
// - queued: it is taken out of the queue and never run;
// - running: it runs on (an operation that may run long asks
//   vsl_worker_request_stopped and ends early), and its result is released
//   unseen instead of posted;
// - posted: its idle source is removed and its result released.
// (The store keeps its tasks apart from their cookies and still carries
// out a write whose cookie was cancelled; only its report is dropped.)
// Freeing the worker (vsl_worker_destroy, after its threads are joined)
// drops every request not yet delivered or cancelled the same way, queued,
// stopped half-way or posted: nothing is delivered after it, and the
// cookies are invalid.
//
// A worker embeds a vsl_worker and owns its queues, its threads and its
// condition variables; everything here about a request runs under the
// vsl_worker's mutex (the functions ending in _locked expect it held, the
// others take it). Where a worker holds its mutex and adds or removes an
// idle source, the main loop's idle mutex is taken inside it, the one
// order in which both are held.
//
// References to a request: the caller's (dropped by delivery or
// cancelling), the queue's while it is queued, one per worker thread that
// works on it, and one for its pending delivery. The operation's free
// function runs when the last one goes, with the mutex held, on whichever
// thread drops it.

#include "vsl-list.h"
#include "vsl-main-context.h"
#include "vsl-util.h"

#include <mutex>

struct vsl_worker_request;

// What a kind of request does on either end of the contract. One record
// per operation, usually in a constexpr table of the worker.
struct vsl_worker_operation {
        // Main thread, without the mutex: hands the result to the caller's
        // callback. Not called for a cancelled request.
        void (*deliver)(vsl_worker_request *request);
        // With the mutex held, from the last unref: releases the inputs
        // and results of the request and the record itself.
        void (*free)(vsl_worker_request *request);
};

struct vsl_worker {
        // Guards quit and every request's fields below but operation and
        // worker, which are set before the request is queued.
        std::mutex mutex;
        // Set once when the worker is freed; guarded by mutex.
        bool quit;
        // Requests submitted and neither delivered nor cancelled yet,
        // oldest first; guarded by mutex.
        vsl_list pending;
};

struct vsl_worker_request {
        const vsl_worker_operation *operation;
        vsl_worker *worker;
        int ref_count;
        // In a queue of the worker while queued.
        vsl_list link;
        bool queued;
        // In worker->pending until it is delivered or cancelled.
        vsl_list pending_link;
        bool cancelled;
        vsl_main_context_source *idle_source;
};

// The cookie record that embeds `request` as its member `request`.
template <typename Cookie>
Cookie *vsl_worker_cookie_of(vsl_worker_request *request)
{
        return vsl_container_of(request, Cookie, request);
}

// Main thread. Also makes sure that the default main context exists, so
// that no worker thread is the first to ask for it.
void vsl_worker_init(vsl_worker *worker);
// After the worker's threads are joined: drops every pending request as
// vsl_worker_cancel does, taking it out of its queue too.
void vsl_worker_destroy(vsl_worker *worker);

// Sets quit, which vsl_worker_request_stopped reports from then on; the
// worker wakes its threads itself.
void vsl_worker_quit_locked(vsl_worker *worker);

// Makes a pending request with the caller's reference only; not yet
// queued.
void vsl_worker_request_init_locked(vsl_worker *worker,
                                    vsl_worker_request *request,
                                    const vsl_worker_operation *operation);

void vsl_worker_request_ref_locked(vsl_worker_request *request);
// Frees the request through its operation when the last reference goes.
void vsl_worker_request_unref_locked(vsl_worker_request *request);

// Links the request behind `position` (a queue head or a queued request's
// link) with a reference for the queue.
void vsl_worker_enqueue_locked(vsl_worker_request *request, vsl_list *position);
// Takes a queued request out of its queue and hands the queue's reference
// to the caller, who drops it when done with the request.
void vsl_worker_dequeue_locked(vsl_worker_request *request);

// Whether the request was cancelled or the worker is being freed: a long
// operation asks this now and then and ends early when it is true. Any
// thread; takes the mutex.
bool vsl_worker_request_stopped(vsl_worker_request *request);

// A worker thread is done with the request: unless it was cancelled, adds
// the idle source that delivers it, with a reference of its own, and
// returns true. The thread still drops its own reference afterwards. A
// request may be posted while still queued: the proof of work hands a
// solved request to its remaining threads, which stop at once.
bool vsl_worker_post_locked(vsl_worker_request *request);

// Main thread, before delivery: the request is taken out of its queue,
// its pending delivery withdrawn, the caller's reference dropped. The
// cookie must not be used afterwards.
void vsl_worker_cancel(vsl_worker_request *request);
void vsl_worker_cancel_locked(vsl_worker_request *request);

#endif
