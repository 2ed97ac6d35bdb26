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

#endif
