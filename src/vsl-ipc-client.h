#ifndef VSL_IPC_CLIENT_H
#define VSL_IPC_CLIENT_H

#include "vsl-address.h"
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
        // A tool's command line that it cannot take.
        VSL_IPC_CLIENT_ERROR_INVALID_ARGUMENTS = 4,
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

// Whether a failed vsl_ipc_client_run_command, whose answer went to
// response, was the daemon's refusal with a message that starts with
// `refusal`.
bool vsl_ipc_client_is_refusal(const vsl_error *error,
                               const vsl_buffer *response, const char *refusal);

// A daemon older than the tool `program` refused what it does not know:
// prints the message and that the daemon cannot `what` and must be
// restarted, rather than leave the user to decode the refusal. Frees the
// error and returns 1.
int vsl_ipc_client_report_old_daemon(vsl_error *error, const char *program,
                                     const char *what);

// Reports a failed vsl_ipc_client_run_command whose answer went to
// response: as vsl_ipc_client_report_old_daemon when the daemon did not
// know the command, otherwise as vsl_ipc_client_report_failure.
int vsl_ipc_client_report_command_failure(vsl_error *error,
                                          const vsl_buffer *response,
                                          const char *program,
                                          const char *what);

// Sets VSL_IPC_CLIENT_ERROR_INVALID_ARGUMENTS with the formatted message;
// returns false, for a tool's argument reader to return.
[[gnu::format(printf, 2, 3)]] bool
vsl_ipc_client_refuse_arguments(vsl_error **error, const char *format, ...);

// Sets the error of a tool's getopt that answered opt: ':' when the option
// optopt lacks its argument, anything else for an unknown option.
void vsl_ipc_client_set_option_error(int opt, vsl_error **error);

// Reads an address that a tool is given: its "BM-" text, alone or as the
// mail address "<address>@bitmessage" (the domain in any case) that mail
// programs show. When it is neither, false with
// VSL_IPC_CLIENT_ERROR_INVALID_ARGUMENTS, the message naming it.
bool vsl_ipc_client_parse_address(const char *argument, vsl_address *address,
                                  vsl_error **error);

// Reads the arguments from argv[first] on as addresses, appending them to
// `addresses` (vsl_address) in order. Fails at the first that is not one,
// as vsl_ipc_client_parse_address does.
bool vsl_ipc_client_parse_address_arguments(int argc, char **argv, int first,
                                            vsl_buffer *addresses,
                                            vsl_error **error);

// Writes the length bytes at text to standard output, each control
// character as '?': labels and passphrases may reach a terminal.
void vsl_ipc_client_print_text(const char *text, uint64_t length);

// Prints the detail of a successful "sub-list" or "chan-list" answer, one
// "<address> <text>" line per entry ("<address>" alone when the text is
// empty). False, having printed nothing, when it does not decode.
bool vsl_ipc_client_print_list(const vsl_buffer *detail);

// What the tool `program` does for one command frame: runs it and reports
// a failure as vsl_ipc_client_report_command_failure does, `what` being
// what the command does. The detail of a success is appended to response.
bool vsl_ipc_client_run_tool_command(const vsl_buffer *command,
                                     vsl_buffer *response, const char *program,
                                     const char *what);

// A listing: runs the command `name` (an empty payload) and prints the
// entries of its answer as vsl_ipc_client_print_list does. Returns the
// tool's exit status. The answer's memory is cleared: it may hold
// passphrases.
int vsl_ipc_client_list(const char *name, const char *program,
                        const char *what);

// Appends the command frame for one address to command.
using vsl_ipc_client_address_command_func = void (*)(vsl_buffer *command,
                                                     const vsl_address *address,
                                                     const void *user_data);

// The vsl_ipc_client_address_command_func of the commands whose payload is
// the address alone ("sub-remove", "chan-leave"); user_data is the name.
void vsl_ipc_client_add_address_command(vsl_buffer *command,
                                        const vsl_address *address,
                                        const void *name);

// Runs one command per address, in order, each reported as by
// vsl_ipc_client_run_tool_command; a refused one does not stop the rest.
// Returns the tool's exit status: 0 when every one succeeded.
int vsl_ipc_client_run_address_commands(
    const vsl_address *addresses, size_t n_addresses,
    vsl_ipc_client_address_command_func func, const void *user_data,
    const char *program, const char *what);

#endif
