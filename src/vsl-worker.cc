#include "vsl-worker.h"

#include "vsl-util.h"

namespace
{

// Detaches a posted request from the main loop, with the delivery's
// reference still to drop.
void withdraw_delivery_locked(vsl_worker_request *request)
{
        vsl_main_context_remove_source(request->idle_source);
        request->idle_source = nullptr;
}

void deliver_cb(vsl_main_context_source *source, void *user_data)
{
        auto *request = static_cast<vsl_worker_request *>(user_data);
        vsl_worker *worker = request->worker;

        // Without the mutex: the thread wrote the result before it added
        // this source, and the main loop's idle mutex orders the two;
        // cancelling, the one other writer, happens on this thread only
        // and not from inside the callback. So the mutex is taken once per
        // delivery.
        vsl_assert(!request->cancelled);
        request->operation->deliver(request);

        {
                // The posting thread may have been inside
                // vsl_worker_post_locked, about to record the source in the
                // request: the mutex waits until it has.
                std::lock_guard lock(worker->mutex);
                vsl_assert(request->idle_source == source);
                request->idle_source = nullptr;
                vsl_list_remove(&request->pending_link);
                vsl_worker_request_unref_locked(request); // the delivery's
                vsl_worker_request_unref_locked(request); // the caller's
        }
        vsl_main_context_remove_source(source);
}

} // namespace

void vsl_worker_init(vsl_worker *worker)
{
        // Delivery goes to the default context; it must exist before a
        // worker thread could be the first to ask for it.
        vsl_main_context_get_default();

        worker->quit = false;
        vsl_list_init(&worker->pending);
}

void vsl_worker_destroy(vsl_worker *worker)
{
        std::lock_guard lock(worker->mutex);
        vsl_worker_request *request, *tmp;
        vsl_list_for_each_safe(request, tmp, &worker->pending, pending_link)
            vsl_worker_cancel_locked(request);
}

void vsl_worker_quit_locked(vsl_worker *worker)
{
        worker->quit = true;
}

void vsl_worker_request_init_locked(vsl_worker *worker,
                                    vsl_worker_request *request,
                                    const vsl_worker_operation *operation)
{
        request->operation = operation;
        request->worker = worker;
        request->ref_count = 1;
        vsl_list_init(&request->link);
        request->queued = false;
        vsl_list_insert(worker->pending.prev, &request->pending_link);
        request->cancelled = false;
        request->idle_source = nullptr;
}

void vsl_worker_request_ref_locked(vsl_worker_request *request)
{
        vsl_assert(request->ref_count > 0);
        request->ref_count++;
}

void vsl_worker_request_unref_locked(vsl_worker_request *request)
{
        vsl_assert(request->ref_count > 0);
        if (--request->ref_count == 0)
                request->operation->free(request);
}

void vsl_worker_enqueue_locked(vsl_worker_request *request, vsl_list *position)
{
        vsl_assert(!request->queued && !request->idle_source);
        vsl_list_insert(position, &request->link);
        request->queued = true;
        vsl_worker_request_ref_locked(request);
}

void vsl_worker_dequeue_locked(vsl_worker_request *request)
{
        vsl_assert(request->queued);
        vsl_list_remove(&request->link);
        request->queued = false;
}

bool vsl_worker_request_stopped(vsl_worker_request *request)
{
        std::lock_guard lock(request->worker->mutex);
        return request->cancelled || request->worker->quit;
}

bool vsl_worker_post_locked(vsl_worker_request *request)
{
        if (request->cancelled)
                return false;
        vsl_assert(!request->idle_source);
        vsl_worker_request_ref_locked(request);
        request->idle_source =
            vsl_main_context_add_idle(nullptr, deliver_cb, request);
        return true;
}

void vsl_worker_cancel(vsl_worker_request *request)
{
        vsl_return_if_fail(request != nullptr);
        std::lock_guard lock(request->worker->mutex);
        vsl_worker_cancel_locked(request);
}

void vsl_worker_cancel_locked(vsl_worker_request *request)
{
        vsl_assert(!request->cancelled);
        request->cancelled = true;
        vsl_list_remove(&request->pending_link);
        if (request->queued) {
                vsl_worker_dequeue_locked(request);
                vsl_worker_request_unref_locked(request); // the queue's
        }
        if (request->idle_source) {
                withdraw_delivery_locked(request);
                vsl_worker_request_unref_locked(request); // the delivery's
        }
        // A request that a thread is working on is freed by that thread
        // when it is done, with whatever it produced.
        vsl_worker_request_unref_locked(request); // the caller's
}
