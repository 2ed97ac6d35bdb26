#include "vsl-socket.h"

#include "vsl-file-error.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>

bool vsl_socket_set_nonblock(int sock, vsl_error **error)
{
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
