/*
 * Carries one command to the daemon over a Unix stream socket and gathers the answer. The run
 * function connects, which includes checking the peer's credentials, sends the command with any
 * descriptors, closes the writing side and reads until the daemon closes, while process_frames
 * consumes whole frames as they accumulate. response_state ties the read loop and the frame
 * handling together: it holds the unhandled bytes, the latest error and whether the matching
 * response was seen. Errors met while reading stay in that state until the loop is over, and the
 * last one is what the caller gets.
 */
#include "vsl-ipc-client.h"

#include "vsl-file-error.h"
#include "vsl-ipc-proto.h"
#include "vsl-ipc-sockaddr.h"
#include "vsl-util.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

const vsl_error_domain vsl_ipc_client_error = {0};

namespace
{

constexpr size_t read_chunk = 512;

// State of one read of the answer. Between reads, buf holds only the bytes of a frame that is not
// complete yet; response_buf belongs to the caller.
struct response_state {
        vsl_buffer buf;
        vsl_buffer *response_buf;
        vsl_error *error;
        uint32_t request_id;
        bool had_response;
};

// A newer error replaces an older one.
[[gnu::format(printf, 4, 5)]] void replace_error(response_state *state,
                                                 const vsl_error_domain *domain,
                                                 int code, const char *format,
                                                 ...)
{
        vsl_error_clear(&state->error);
        va_list ap;
        va_start(ap, format);
        vsl_set_error_va_list(&state->error, domain, code, format, ap);
        va_end(ap);
}

bool check_peer(int sock, vsl_error **error)
{
        struct ucred cred;
        socklen_t length = sizeof cred;

        // The kernel supplies these credentials, not the peer, so no message has to be exchanged
        // to learn who is at the other end.
        if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &length) == -1) {
                vsl_file_error_set(error, errno,
                                   "Error getting credentials of IPC socket: "
                                   "%s",
                                   strerror(errno));
                return false;
        }

        // With a real uid of 1000, a peer running as 1000 or 0 passes and 1001 is refused. No
        // system call has failed at this point, so EPERM is supplied by hand to choose the error
        // code.
        if (cred.uid != 0 && cred.uid != getuid()) {
                vsl_file_error_set(error, EPERM,
                                   "Refusing IPC socket owned by another user "
                                   "(%u)",
                                   static_cast<unsigned>(cred.uid));
                return false;
        }

        return true;
}

// Handles the complete frames at the front of the buffer. Returns false
// when reading must stop at once.
bool process_frames(response_state *state)
{
        // pos moves past each whole frame. Nothing is shifted in the buffer until the loop ends,
        // so the frame's pointers stay usable while it is handled.
        size_t pos = 0;
        vsl_ipc_proto_frame frame;
        vsl_ipc_proto_read_result result;

        // The daemon's frames are as long as it makes them.
        while ((result = vsl_ipc_proto_get_frame(
                    state->buf.data + pos, state->buf.length - pos, UINT32_MAX,
                    &frame)) != VSL_IPC_PROTO_READ_INCOMPLETE) {
                if (result != VSL_IPC_PROTO_READ_FRAME) {
                        replace_error(state, &vsl_ipc_client_error,
                                      VSL_IPC_CLIENT_ERROR_INVALID_DATA,
                                      "Invalid data received from IPC "
                                      "connection");
                        return false;
                }

                pos += frame.size;

                // Frames with another name or request id are passed over and are not an error.
                if (strcmp(frame.name, VSL_IPC_PROTO_RESPONSE) != 0 ||
                    frame.request_id != state->request_id)
                        continue;

                uint32_t status;
                const uint8_t *detail;
                uint32_t detail_length;
                // had_response is tested first, so a second matching response is refused before
                // any of it is parsed or appended.
                if (state->had_response ||
                    !vsl_ipc_proto_get_response(&frame, &status, &detail,
                                                &detail_length)) {
                        replace_error(state, &vsl_ipc_client_error,
                                      VSL_IPC_CLIENT_ERROR_INVALID_RESPONSE,
                                      "Invalid response command received "
                                      "from IPC connection");
                        return false;
                }

                // A failed command is recorded but does not stop the reading: its detail is still
                // appended below, and a later error, such as a second response, replaces this one.
                // The detail comes with a length, so the precision in the format bounds what is
                // printed.
                if (status != VSL_IPC_PROTO_STATUS_SUCCESS) {
                        replace_error(state, &vsl_ipc_client_error,
                                      VSL_IPC_CLIENT_ERROR_COMMAND_FAILED,
                                      "command failed: %.*s",
                                      static_cast<int>(detail_length),
                                      reinterpret_cast<const char *>(detail));
                }

                vsl_buffer_append(state->response_buf, detail, detail_length);
                state->had_response = true;
        }

        // With 100 bytes buffered and whole frames of 40 and 50, pos ends at 90 and the last 10
        // bytes move to the front to wait for more. The ranges can overlap, hence memmove. The
        // early returns skip this, as the caller then discards the buffer.
        memmove(state->buf.data, state->buf.data + pos,
                state->buf.length - pos);
        state->buf.length -= pos;

        return true;
}

} // namespace

int vsl_ipc_client_connect(vsl_error **error)
{
        // Writing to a socket the daemon has already closed then fails with EPIPE instead of
        // killing the process.
        signal(SIGPIPE, SIG_IGN);

        int sock = socket(AF_UNIX, SOCK_STREAM, 0);
        if (sock == -1) {
                vsl_file_error_set(error, errno, "Failed to create socket: %s",
                                   strerror(errno));
                return -1;
        }

        struct sockaddr *addr;
        socklen_t addr_length;
        vsl_ipc_sockaddr_create(&addr, &addr_length);

        int ret = connect(sock, addr, addr_length);
        // errno is saved at once, because the calls made while building the message may change it.
        int errnum = errno;

        // The bare system text left users guessing: the usual causes are
        // a daemon that is not started, or one that runs as another user
        // or with another XDG_RUNTIME_DIR, and so listens elsewhere.
        if (ret == -1)
                vsl_file_error_set(error, errnum,
                                   "The vossel daemon is not running or not "
                                   "reachable: cannot connect to %s: %s",
                                   vsl_ipc_sockaddr_get_path(addr),
                                   strerror(errnum));
        // The message above takes the path from addr, so the address is freed only after that, on
        // success and failure alike.
        vsl_free(addr);

        if (ret == -1) {
                vsl_close(sock);
                return -1;
        }

        // The check runs before any byte or descriptor is sent. On refusal the socket is closed
        // here, so the caller has nothing to clean up.
        if (!check_peer(sock, error)) {
                vsl_close(sock);
                return -1;
        }

        return sock;
}

bool vsl_ipc_client_send_command(int sock, const uint8_t *data,
                                 size_t data_length, const int *fds,
                                 size_t n_fds, vsl_error **error)
{
        vsl_buffer control;
        vsl_buffer_init(&control);

        if (n_fds > 0) {
                size_t fds_size = n_fds * sizeof(int);
                // CMSG_SPACE counts the padding after the payload and sizes the buffer, while
                // CMSG_LEN below leaves it out and gives the true length. On 64-bit Linux one
                // 4-byte descriptor needs 24 bytes of space but has a length of 20.
                vsl_buffer_set_length(&control, CMSG_SPACE(fds_size));
                memset(control.data, 0, control.length);
                auto *cmsg = reinterpret_cast<struct cmsghdr *>(control.data);
                cmsg->cmsg_level = SOL_SOCKET;
                cmsg->cmsg_type = SCM_RIGHTS;
                cmsg->cmsg_len = CMSG_LEN(fds_size);
                memcpy(CMSG_DATA(cmsg), fds, fds_size);
        }

        size_t sent = 0;
        bool ok = true;

        // A stream socket may accept only part of the data, so each round goes on from sent: if
        // 300 of 1000 bytes went out, the next call offers the other 700.
        while (sent < data_length) {
                struct iovec iov;
                iov.iov_base = const_cast<uint8_t *>(data + sent);
                iov.iov_len = data_length - sent;

                struct msghdr msg = {};
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                // The descriptors travel with the first byte only.
                if (sent == 0 && control.length > 0) {
                        // Attaching them again after a partial send would give the daemon
                        // duplicates. A call interrupted before anything was sent leaves sent at
                        // 0, so its retry still carries them.
                        msg.msg_control = control.data;
                        msg.msg_controllen = control.length;
                }

                ssize_t ret = sendmsg(sock, &msg, MSG_NOSIGNAL);

                if (ret == -1) {
                        if (errno == EINTR)
                                continue;
                        vsl_file_error_set(error, errno,
                                           "Error sending IPC command: %s",
                                           strerror(errno));
                        ok = false;
                        break;
                }

                sent += ret;
        }

        vsl_buffer_destroy(&control);

        if (!ok)
                return false;

        // Closing only the writing side lets the daemon see the end of the command, while the
        // socket stays open for reading its answer.
        if (shutdown(sock, SHUT_WR) == -1) {
                vsl_file_error_set(error, errno,
                                   "Error sending IPC command: %s",
                                   strerror(errno));
                return false;
        }

        return true;
}

bool vsl_ipc_client_get_response(int sock, vsl_buffer *response_buf,
                                 vsl_error **error, uint32_t request_id)
{
        response_state state;
        vsl_buffer_init(&state.buf);
        state.response_buf = response_buf;
        state.error = nullptr;
        state.request_id = request_id;
        state.had_response = false;

        bool stopped = false;

        while (true) {
                // At least 512 bytes are free on each round, so read is never asked for zero
                // bytes, which would return 0 and look like the end of the stream.
                vsl_buffer_ensure_size(&state.buf,
                                       state.buf.length + read_chunk);

                ssize_t got = read(sock, state.buf.data + state.buf.length,
                                   state.buf.size - state.buf.length);

                if (got == -1) {
                        if (errno == EINTR)
                                continue;
                        replace_error(&state, &vsl_file_error,
                                      vsl_file_error_from_errno(errno),
                                      "Error reading from IPC socket: %s",
                                      strerror(errno));
                        break;
                }

                // The daemon closing the connection is the normal way out of the loop; a response
                // alone does not end it, so a daemon that keeps the connection open keeps the
                // caller waiting.
                if (got == 0) {
                        // The daemon closed the connection inside a frame.
                        if (state.buf.length > 0)
                                replace_error(&state, &vsl_file_error,
                                              VSL_FILE_ERROR_OTHER,
                                              "Invalid data received from IPC "
                                              "socket: %s",
                                              "the stream ended inside a "
                                              "frame");
                        break;
                }

                state.buf.length += got;

                if (!process_frames(&state)) {
                        stopped = true;
                        break;
                }
        }

        vsl_buffer_destroy(&state.buf);

        // A missing response is reported only when nothing else went wrong, so it does not hide a
        // more specific error.
        if (!stopped && state.error == nullptr && !state.had_response)
                vsl_set_error(&state.error, &vsl_ipc_client_error,
                              VSL_IPC_CLIENT_ERROR_NO_RESPONSE,
                              "No response received from IPC socket");

        // Detail already appended to response_buf stays there even when this returns false.
        if (state.error) {
                vsl_error_propagate(error, state.error);
                return false;
        }

        return true;
}

bool vsl_ipc_client_run_command(const uint8_t *data, size_t data_length,
                                const int *fds, size_t n_fds,
                                vsl_buffer *response_buf, vsl_error **error)
{
        int sock = vsl_ipc_client_connect(error);
        if (sock == -1)
                return false;

        // The reading is skipped when sending failed, so at most one of the two calls reports an
        // error. The last argument is the request id the response must carry, so the command's
        // frame has to be built with id 0.
        bool ok = vsl_ipc_client_send_command(sock, data, data_length, fds,
                                              n_fds, error) &&
                  vsl_ipc_client_get_response(sock, response_buf, error, 0);

        vsl_close(sock);
        return ok;
}

int vsl_ipc_client_report_failure(vsl_error *error)
{
        // The message belongs to the error, so it is printed before the error is freed. error must
        // not be null, and the caller must not use it afterwards.
        fprintf(stderr, "%s\n", error->message);
        vsl_error_free(error);
        return 1;
}
