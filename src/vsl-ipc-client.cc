/*
 * Sends commands to the daemon over a Unix stream socket and turns its answers into output and
 * exit statuses for command-line tools. A command takes one connection: connect and check who owns
 * the other end, send the bytes and any descriptors, shut down the writing side, then read frames
 * until the daemon closes. Failures travel upwards as a vsl_error, while the text of a refusal
 * also lands in the response buffer, where the reporting functions look for it. The functions
 * further down build on this: they parse addresses from arguments, run commands, print the failure
 * and free the error.
 */
#include "vsl-ipc-client.h"

#include "vsl-file-error.h"
#include "vsl-ipc-proto.h"
#include "vsl-ipc-sockaddr.h"
#include "vsl-util.h"

#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <getopt.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

const vsl_error_domain vsl_ipc_client_error = {0};

namespace
{

// Free room guaranteed before each read; a read may take more when the buffer has grown beyond it.
constexpr size_t read_chunk = 512;

// What one vsl_ipc_client_get_response call carries from read to read.
struct response_state {
        // Bytes received but not yet handled. Between reads it holds at most the beginning of one
        // incomplete frame, at offset 0.
        vsl_buffer buf;
        // The caller's buffer. The detail of the response is appended, so whatever it held before
        // stays in front.
        vsl_buffer *response_buf;
        // Owned here until the end of the read loop, when it is handed to the caller. It may be
        // set while reading goes on, as after a failed command.
        vsl_error *error;
        uint32_t request_id;
        // Set for a failed command as well as a successful one, so that a second response to the
        // same request is noticed in both cases.
        bool had_response;
};

// A newer error replaces an older one.
[[gnu::format(printf, 4, 5)]] void replace_error(response_state *state,
                                                 const vsl_error_domain *domain,
                                                 int code, const char *format,
                                                 ...)
{
        // Clearing comes first because vsl_set_error_va_list keeps an error that is already stored
        // and only warns about the new one.
        vsl_error_clear(&state->error);
        va_list ap;
        va_start(ap, format);
        vsl_set_error_va_list(&state->error, domain, code, format, ap);
        va_end(ap);
}

// Accepts a peer that runs as root or as the caller's own real user, and refuses any other. With
// the caller at uid 1000, peers 0 and 1000 pass and 1001 gives an EPERM error. It runs before
// anything is sent, so a refused peer sees neither command nor descriptors.
bool check_peer(int sock, vsl_error **error)
{
        struct ucred cred;
        socklen_t length = sizeof cred;

        if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &length) == -1) {
                vsl_file_error_set(error, errno,
                                   "Error getting credentials of IPC socket: "
                                   "%s",
                                   strerror(errno));
                return false;
        }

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
        // Offset of the first unhandled byte. Frames are stepped over with it and the buffer is
        // compacted once at the end, rather than after every frame.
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

                // Advanced before the checks below, so that the `continue` for a skipped frame
                // moves on to the next one instead of reading the same frame again.
                pos += frame.size;

                // Frames with another name or for another request are passed over without an
                // error.
                if (strcmp(frame.name, VSL_IPC_PROTO_RESPONSE) != 0 ||
                    frame.request_id != state->request_id)
                        continue;

                uint32_t status;
                const uint8_t *detail;
                uint32_t detail_length;
                // One response per request: a second one is as invalid as one that cannot be
                // parsed. The detail of the first is in response_buf by then, so callers must go
                // by the return value and not by the buffer.
                if (state->had_response ||
                    !vsl_ipc_proto_get_response(&frame, &status, &detail,
                                                &detail_length)) {
                        replace_error(state, &vsl_ipc_client_error,
                                      VSL_IPC_CLIENT_ERROR_INVALID_RESPONSE,
                                      "Invalid response command received "
                                      "from IPC connection");
                        return false;
                }

                // A failed status does not end the reading. The error is recorded, and the detail
                // is still appended below, because vsl_ipc_client_is_refusal compares the raw text
                // in the response buffer. The detail is printed by its length, not up to a
                // terminating zero.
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

        // Moves the incomplete rest to the front, where the next read continues it. With 700 bytes
        // buffered and one frame of 600 handled, pos is 600 and the last 100 bytes move to offset
        // 0. The two ranges can overlap, hence memmove.
        memmove(state->buf.data, state->buf.data + pos,
                state->buf.length - pos);
        state->buf.length -= pos;

        return true;
}

} // namespace

// Returns a connected socket that the caller closes, or -1 with the error set. Ignoring SIGPIPE
// applies to the whole process and lasts after the return.
int vsl_ipc_client_connect(vsl_error **error)
{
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
        // Saved at once, since the calls made before the message is complete may change errno.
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
        // Freed only here because the message above still takes the socket path from it.
        vsl_free(addr);

        if (ret == -1) {
                vsl_close(sock);
                return -1;
        }

        if (!check_peer(sock, error)) {
                vsl_close(sock);
                return -1;
        }

        return sock;
}

// Sends the whole command, then closes the writing side, so a socket carries one command only. The
// descriptors stay open here and remain the caller's. They go out with data, so a data_length of 0
// sends none.
bool vsl_ipc_client_send_command(int sock, const uint8_t *data,
                                 size_t data_length, const int *fds,
                                 size_t n_fds, vsl_error **error)
{
        vsl_buffer control;
        vsl_buffer_init(&control);

        if (n_fds > 0) {
                size_t fds_size = n_fds * sizeof(int);
                // CMSG_SPACE includes the padding after the descriptors, while cmsg_len below must
                // leave it out. For one 4-byte descriptor on 64-bit Linux that is 24 bytes of
                // buffer and a cmsg_len of 20.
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

        while (sent < data_length) {
                struct iovec iov;
                iov.iov_base = const_cast<uint8_t *>(data + sent);
                iov.iov_len = data_length - sent;

                struct msghdr msg = {};
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                // The descriptors travel with the first byte only.
                if (sent == 0 && control.length > 0) {
                        msg.msg_control = control.data;
                        msg.msg_controllen = control.length;
                }

                // May take only part of the data; the loop then goes on from `sent`. An
                // interrupted first call has sent nothing, so its retry attaches the descriptors
                // again.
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

        // Tells the daemon that the command is complete, while the reading side stays open for the
        // response.
        if (shutdown(sock, SHUT_WR) == -1) {
                vsl_file_error_set(error, errno,
                                   "Error sending IPC command: %s",
                                   strerror(errno));
                return false;
        }

        return true;
}

// Reads until the daemon closes the connection, not just until the response arrives, so that a
// second response or a cut-off frame is still noticed. On false, response_buf may hold the detail
// of a failed command or of an earlier response.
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

                // Counted before the frames are looked at, since process_frames goes by
                // buf.length.
                state.buf.length += got;

                if (!process_frames(&state)) {
                        stopped = true;
                        break;
                }
        }

        vsl_buffer_destroy(&state.buf);

        // A clean end of the stream without a response is an error of its own. An error recorded
        // earlier says more and is kept.
        if (!stopped && state.error == nullptr && !state.had_response)
                vsl_set_error(&state.error, &vsl_ipc_client_error,
                              VSL_IPC_CLIENT_ERROR_NO_RESPONSE,
                              "No response received from IPC socket");

        if (state.error) {
                vsl_error_propagate(error, state.error);
                return false;
        }

        return true;
}

// One command from connect to close. `data` must carry request id 0, the id awaited below; a
// response with any other id would be skipped and end as "No response received". The socket is
// closed on success and failure alike.
bool vsl_ipc_client_run_command(const uint8_t *data, size_t data_length,
                                const int *fds, size_t n_fds,
                                vsl_buffer *response_buf, vsl_error **error)
{
        int sock = vsl_ipc_client_connect(error);
        if (sock == -1)
                return false;

        bool ok = vsl_ipc_client_send_command(sock, data, data_length, fds,
                                              n_fds, error) &&
                  vsl_ipc_client_get_response(sock, response_buf, error, 0);

        vsl_close(sock);
        return ok;
}

// Takes ownership of the error: it is freed here and must not be used afterwards. The return value
// serves as the exit status.
int vsl_ipc_client_report_failure(vsl_error *error)
{
        fprintf(stderr, "%s\n", error->message);
        vsl_error_free(error);
        return 1;
}

// Tells whether the daemon refused the command with a text that begins with `refusal`. It compares
// from the start of the buffer, so `response` must have been empty before the command ran.
bool vsl_ipc_client_is_refusal(const vsl_error *error,
                               const vsl_buffer *response, const char *refusal)
{
        size_t length = strlen(refusal);
        return error->domain == &vsl_ipc_client_error &&
               error->code == VSL_IPC_CLIENT_ERROR_COMMAND_FAILED &&
               response->length >= length &&
               !memcmp(response->data, refusal, length);
}

// Frees the error like vsl_ipc_client_report_failure, and also returns 1.
int vsl_ipc_client_report_old_daemon(vsl_error *error, const char *program,
                                     const char *what)
{
        fprintf(stderr,
                "%s (the running vossel daemon is older than %s and cannot "
                "%s: restart it)\n",
                error->message, program, what);
        vsl_error_free(error);
        return 1;
}

int vsl_ipc_client_report_command_failure(vsl_error *error,
                                          const vsl_buffer *response,
                                          const char *program, const char *what)
{
        // An "Unknown command" refusal is taken as the sign of a daemon older than the tool, so
        // the user is told to restart it. Either branch frees the error.
        if (vsl_ipc_client_is_refusal(error, response, "Unknown command"))
                return vsl_ipc_client_report_old_daemon(error, program, what);
        return vsl_ipc_client_report_failure(error);
}

// Always returns false, so a parser can set the error and fail in one return statement.
bool vsl_ipc_client_refuse_arguments(vsl_error **error, const char *format, ...)
{
        va_list ap;
        va_start(ap, format);
        vsl_set_error_va_list(error, &vsl_ipc_client_error,
                              VSL_IPC_CLIENT_ERROR_INVALID_ARGUMENTS, format,
                              ap);
        va_end(ap);
        return false;
}

// `opt` is what getopt returned. It reports a missing argument as ':' only when the option string
// begins with a colon; every other value is treated here as an unknown option.
void vsl_ipc_client_set_option_error(int opt, vsl_error **error)
{
        if (opt == ':')
                vsl_ipc_client_refuse_arguments(
                    error, "option '%c' needs an argument", optopt);
        else
                // An unknown long option has no letter; it is named by its
                // second dash.
                vsl_ipc_client_refuse_arguments(error, "invalid option '%c'",
                                                optopt ? optopt : '-');
}

bool vsl_ipc_client_parse_address(const char *argument, vsl_address *address,
                                  vsl_error **error)
{
        static constexpr char domain[] = "@bitmessage";
        constexpr size_t domain_length = sizeof domain - 1;

        size_t length = strlen(argument);
        // The suffix is dropped in any ASCII case: "BM-abc@bitmessage" has 17 characters, the
        // suffix 11, so 6 remain. The strict comparison keeps a bare "@bitmessage" from shrinking
        // to an empty address.
        if (length > domain_length &&
            !strcasecmp(argument + length - domain_length, domain))
                length -= domain_length;

        char text[VSL_ADDRESS_MAX_LENGTH];
        // Strictly less, which leaves room for the terminating zero. Longer input skips the
        // decoding and gets the same error, which quotes the argument as typed, suffix included.
        if (length < VSL_ADDRESS_MAX_LENGTH) {
                memcpy(text, argument, length);
                text[length] = '\0';
                if (vsl_address_decode(address, text))
                        return true;
        }
        return vsl_ipc_client_refuse_arguments(error, "invalid address \"%s\"",
                                               argument);
}

// Appends the addresses from argv[first] on as an array of vsl_address, so the count is the added
// length divided by the record size. It stops at the first bad argument, with the earlier
// addresses left in the buffer. No arguments is a success that adds nothing.
bool vsl_ipc_client_parse_address_arguments(int argc, char **argv, int first,
                                            vsl_buffer *addresses,
                                            vsl_error **error)
{
        for (int i = first; i < argc; i++) {
                vsl_address address;
                if (!vsl_ipc_client_parse_address(argv[i], &address, error))
                        return false;
                vsl_buffer_append(addresses, &address, sizeof address);
        }
        return true;
}

// Replaces control characters, so that text from the daemon cannot break lines or send escape
// sequences to the terminal: ESC (0x1b) becomes '?'. Bytes from 0x80 up pass unchanged, which
// keeps UTF-8 intact.
void vsl_ipc_client_print_text(const char *text, uint64_t length)
{
        for (uint64_t i = 0; i < length; i++) {
                // Where char is signed, 0xc3 would be negative and count as below 0x20, turning
                // every non-ASCII byte into '?'.
                auto c = static_cast<unsigned char>(text[i]);
                putchar(c < 0x20 || c == 0x7f ? '?' : c);
        }
}

bool vsl_ipc_client_print_list(const vsl_buffer *detail)
{
        // Decoded whole before the first line, so that a bad answer
        // prints nothing.
        for (bool print : {false, true}) {
                // Both passes start again from the beginning, because reading an entry moves `p`
                // and reduces `left`. An empty detail is a valid, empty list.
                const uint8_t *p = detail->data;
                auto left = static_cast<uint32_t>(detail->length);
                while (left > 0) {
                        vsl_ipc_proto_list_entry entry;
                        if (!vsl_ipc_proto_get_list_entry(&p, &left, &entry))
                                return false;
                        if (!print)
                                continue;
                        vsl_ipc_client_print_text(entry.address.data,
                                                  entry.address.length);
                        if (entry.text.length > 0) {
                                putchar(' ');
                                vsl_ipc_client_print_text(entry.text.data,
                                                          entry.text.length);
                        }
                        putchar('\n');
                }
        }
        return true;
}

// On failure the message is already printed and the error freed, so the caller only has to set its
// exit status. `response` must come in empty for an old daemon to be recognised.
bool vsl_ipc_client_run_tool_command(const vsl_buffer *command,
                                     vsl_buffer *response, const char *program,
                                     const char *what)
{
        vsl_error *error = nullptr;
        if (vsl_ipc_client_run_command(command->data, command->length, nullptr,
                                       0, response, &error))
                return true;
        vsl_ipc_client_report_command_failure(error, response, program, what);
        return false;
}

int vsl_ipc_client_list(const char *name, const char *program, const char *what)
{
        vsl_buffer command, response;
        vsl_buffer_init(&command);
        vsl_buffer_init(&response);
        // Request id 0, as vsl_ipc_client_run_command expects.
        vsl_ipc_proto_add_empty_command(&command, name, 0);

        int status = 0;
        if (!vsl_ipc_client_run_tool_command(&command, &response, program,
                                             what)) {
                status = 1;
        } else if (!vsl_ipc_client_print_list(&response)) {
                fputs("The IPC response is invalid\n", stderr);
                status = 1;
        }
        // Wipes the whole allocation, not just the used length, before it is freed, so the listed
        // text does not linger in memory. Unlike memset, explicit_bzero is not optimised away.
        explicit_bzero(response.data, response.size);
        vsl_buffer_destroy(&response);
        vsl_buffer_destroy(&command);
        return status;
}

// Takes the command name as an untyped pointer so that it can be passed as `func` to
// vsl_ipc_client_run_address_commands, with the name as user_data.
void vsl_ipc_client_add_address_command(vsl_buffer *command,
                                        const vsl_address *address,
                                        const void *name)
{
        vsl_ipc_proto_add_address_command(
            command, static_cast<const char *>(name), 0, address);
}

// Runs one command per address, each over its own connection. A failure is reported and the
// remaining addresses are still tried: with the second of three failing, the first and third take
// effect and the result is 1. No addresses gives 0.
int vsl_ipc_client_run_address_commands(
    const vsl_address *addresses, size_t n_addresses,
    vsl_ipc_client_address_command_func func, const void *user_data,
    const char *program, const char *what)
{
        int status = 0;
        for (size_t i = 0; i < n_addresses; i++) {
                // Fresh buffers for each address, since commands and responses are appended and an
                // old response in front would hide the refusal text.
                vsl_buffer command, response;
                vsl_buffer_init(&command);
                vsl_buffer_init(&response);
                func(&command, addresses + i, user_data);
                if (!vsl_ipc_client_run_tool_command(&command, &response,
                                                     program, what))
                        status = 1;
                vsl_buffer_destroy(&response);
                vsl_buffer_destroy(&command);
        }
        return status;
}
