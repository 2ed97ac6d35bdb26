#ifndef VSL_IPC_CLIENT_H
#define VSL_IPC_CLIENT_H

#include "vsl-buffer.h"
#include "vsl-error.h"

#include <cstddef>
#include <cstdint>

// The tools' side of the control socket: connect, send one command, read
// the daemon's answer. Blocking, single-threaded.

extern const vsl_error_domain vsl_ipc_client_error;

enum vsl_ipc_client_error {
        VSL_IPC_CLIENT_ERROR_INVALID_DATA = 0,
        VSL_IPC_CLIENT_ERROR_INVALID_RESPONSE = 1,
        VSL_IPC_CLIENT_ERROR_COMMAND_FAILED = 2,
        VSL_IPC_CLIENT_ERROR_NO_RESPONSE = 3,
};

// Connects to the daemon's control socket and checks that the process at
// the other end runs as this user or as root, so that nothing is handed to
// a socket someone else put in the way. Ignores SIGPIPE for the whole
// process. Returns the socket, or -1 with a file error set; when the
// connection fails, its message names the socket path and the reason.
int vsl_ipc_client_connect(vsl_error **error);

// Sends the frame bytes, with the n_fds descriptors attached to the first
// piece, then shuts down the writing side. With no data nothing is sent,
// descriptors included. File error on failure.
bool vsl_ipc_client_send_command(int sock, const uint8_t *data,
                                 size_t data_length, const int *fds,
                                 size_t n_fds, vsl_error **error);

// Reads until the daemon closes the connection and appends the detail of
// the "response" frame with request_id (its payload after the status) to
// response_buf. False on any failure, including a status other than
// success, whose detail is then both appended and put in the message.
bool vsl_ipc_client_get_response(int sock, vsl_buffer *response_buf,
                                 vsl_error **error, uint32_t request_id);

// What each tool does: connects, sends the command (request id 0) with its
// descriptors and appends the detail of the answer to response_buf, as the
// three calls above do. The socket is closed in every case.
bool vsl_ipc_client_run_command(const uint8_t *data, size_t data_length,
                                const int *fds, size_t n_fds,
                                vsl_buffer *response_buf, vsl_error **error);

// Prints the message of a tool's failure on standard error, frees the
// error and returns the tool's exit status for it, 1.
int vsl_ipc_client_report_failure(vsl_error *error);

#endif
