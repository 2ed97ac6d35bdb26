#ifndef VSL_SOCKET_H
#define VSL_SOCKET_H

#include "vsl-error.h"

// Adds O_NONBLOCK to the descriptor's status flags; file error on failure.
bool vsl_socket_set_nonblock(int sock, vsl_error **error);

#endif
