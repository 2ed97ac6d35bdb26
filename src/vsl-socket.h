#ifndef VSL_SOCKET_H
#define VSL_SOCKET_H

#include "vsl-error.h"

// Adds O_NONBLOCK to the descriptor's status flags; file error on failure.
bool vsl_socket_set_nonblock(int sock, vsl_error **error);

// Pause after a temporary accept failure before polling the listen socket
// again: long enough for descriptors or memory to free, short enough that
// waiting clients are taken soon after.
constexpr int VSL_SOCKET_ACCEPT_PAUSE_MS = 1000;

// Whether an accept that failed with err says nothing about the listen
// socket itself: the process or the system ran out of descriptors or
// memory for a moment (EMFILE, ENFILE, ENOBUFS, ENOMEM). A listener that
// gets one pauses and tries again instead of closing.
bool vsl_socket_accept_error_is_temporary(int err);

struct vsl_main_context_source;

using vsl_socket_resume_callback = void (*)(void *user_data);

// The rest a listening socket takes after a temporary accept failure. The
// waiting client stays in the backlog and the socket would poll readable
// again at once: without the pause the main loop would spin on the
// failing accept, and giving the socket up would refuse every later
// client. Embedded in the socket's owner, which stops watching the socket
// when an accept fails and watches it again when resume is called.
struct vsl_socket_accept_pause {
        // The default context's timeout while the pause lasts, else null.
        vsl_main_context_source *source;
        // An accept failed since the last one that succeeded: a failure
        // that persists is logged once, not once per pause.
        bool failing;
        vsl_socket_resume_callback resume;
        void *user_data;
};

// Not paused and not failing; resume(user_data) ends each pause.
void vsl_socket_accept_pause_init(vsl_socket_accept_pause *pause,
                                  vsl_socket_resume_callback resume,
                                  void *user_data);

// Records a failed accept, after which the owner has stopped watching the
// socket. A temporary one starts a pause of VSL_SOCKET_ACCEPT_PAUSE_MS
// (the owner must not be paused already); any other gives the socket up
// for good. Returns whether the failure is worth a log line: every one
// but the repeats of a temporary failure.
bool vsl_socket_accept_pause_failed(vsl_socket_accept_pause *pause,
                                    bool temporary);

// Records an accept that succeeded: the next failure is logged again.
void vsl_socket_accept_pause_succeeded(vsl_socket_accept_pause *pause);

// While true the owner does not watch the socket.
inline bool vsl_socket_accept_pause_active(const vsl_socket_accept_pause *pause)
{
        return pause->source != nullptr;
}

// Ends a pause without calling resume, as the owner goes away. Nothing
// when there is none.
void vsl_socket_accept_pause_cancel(vsl_socket_accept_pause *pause);

#endif
