/*
 * Puts sockets in non-blocking mode, sorts accept errors, and times the pause after a temporary
 * one. Such a failure arms a timeout, which clears the pause and then calls resume; the failing
 * flag outlives the pause until a success is recorded.
 */
#include "vsl-socket.h"

#include "vsl-file-error.h"
#include "vsl-main-context.h"
#include "vsl-util.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>

bool vsl_socket_set_nonblock(int sock, vsl_error **error)
{
        // F_SETFL replaces the whole set of status flags, so the present ones are read first and
        // kept.
        int flags = fcntl(sock, F_GETFL);

        if (flags == -1 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) == -1) {
                vsl_file_error_set(error, errno,
                                   "Error setting non-blocking mode: %s",
                                   strerror(errno));
                return false;
        }

        return true;
}

bool vsl_socket_accept_error_is_temporary(int err)
{
        switch (err) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
                return true;
        default:
                return false;
        }
}

namespace
{

void pause_timeout_cb(vsl_main_context_source *, void *user_data)
{
        auto *pause = static_cast<vsl_socket_accept_pause *>(user_data);

        // Cleared before resume runs, so that an accept failing again inside it finds no source
        // and can start a new pause.
        vsl_socket_accept_pause_cancel(pause);
        pause->resume(pause->user_data);
}

} // namespace

void vsl_socket_accept_pause_init(vsl_socket_accept_pause *pause,
                                  vsl_socket_resume_callback resume,
                                  void *user_data)
{
        pause->source = nullptr;
        pause->failing = false;
        pause->resume = resume;
        pause->user_data = user_data;
}

bool vsl_socket_accept_pause_failed(vsl_socket_accept_pause *pause,
                                    bool temporary)
{
        if (!temporary)
                return true;

        vsl_assert(pause->source == nullptr);

        // Taken before the flag is set: three temporary failures in a row return true, false,
        // false.
        bool first = !pause->failing;
        pause->failing = true;
        pause->source = vsl_main_context_add_timeout(
            nullptr, VSL_SOCKET_ACCEPT_PAUSE_MS, pause_timeout_cb, pause);
        return first;
}

void vsl_socket_accept_pause_succeeded(vsl_socket_accept_pause *pause)
{
        pause->failing = false;
}

void vsl_socket_accept_pause_cancel(vsl_socket_accept_pause *pause)
{
        // Leaves failing as it is, so a failure right after the pause still counts as a repeat.
        if (pause->source) {
                vsl_main_context_remove_source(pause->source);
                pause->source = nullptr;
        }
}
