#ifndef VSL_IPC_PROTO_H
#define VSL_IPC_PROTO_H

#include "vsl-address.h"
#include "vsl-buffer.h"

#include <cstddef>
#include <cstdint>

// Frames on the control socket: a 12-byte zero-padded name, a big-endian
// 32-bit request id and a big-endian 32-bit payload length, then the
// payload. Unlike peer commands there is no magic and no checksum.

constexpr size_t VSL_IPC_PROTO_NAME_SIZE = 12;
constexpr size_t VSL_IPC_PROTO_HEADER_SIZE = 20;
// Offsets of the header fields within a frame.
constexpr size_t VSL_IPC_PROTO_REQUEST_ID_OFFSET = 12;
constexpr size_t VSL_IPC_PROTO_LENGTH_OFFSET = 16;
// Commands carry numbers, a key's label or the recipients named on the
// sendmail tool's command line (some 1600 of them fit), so the server
// refuses a longer payload as soon as it sees the frame's header, without
// reading (or keeping) the rest.
constexpr uint32_t VSL_IPC_PROTO_MAX_COMMAND_PAYLOAD_SIZE = 65536;
// A response payload starts with its 32-bit status.
constexpr size_t VSL_IPC_PROTO_STATUS_SIZE = 4;

// The first word of every "response" payload.
enum vsl_ipc_proto_status {
        VSL_IPC_PROTO_STATUS_SUCCESS = 0,
        VSL_IPC_PROTO_STATUS_GENERIC_ERROR = 1,
        VSL_IPC_PROTO_STATUS_INVALID_COMMAND = 2,
        VSL_IPC_PROTO_STATUS_FD_ERROR = 3,
        VSL_IPC_PROTO_STATUS_INVALID_EMAIL = 4,
        VSL_IPC_PROTO_STATUS_UNKNOWN_FROM_ADDRESS = 5,
        VSL_IPC_PROTO_STATUS_UNSUPPORTED = 6,
};

// "email-to" is "email" with recipients of its own, those that a mail
// program names on the sendmail tool's command line. Its payload: one
// byte of flags, a var_int count, then each address as a var_str of its
// "BM-" text. A daemon that predates it answers "Unknown command", so a
// new tool never has recipients dropped by an old daemon.
constexpr char VSL_IPC_PROTO_EMAIL_TO[] = "email-to";

enum vsl_ipc_proto_email_flags {
        // The To, Cc and Bcc addresses of the email are recipients too
        // (the sendmail tool's -t). Without it only the payload's are.
        VSL_IPC_PROTO_EMAIL_HEADER_RECIPIENTS = 1,
};

// Appends a whole "email-to" frame with the flags and the recipients.
void vsl_ipc_proto_add_email_to(vsl_buffer *buffer, uint32_t request_id,
                                uint8_t flags, const vsl_address *recipients,
                                size_t n_recipients);

// Decodes an "email-to" payload: sets *flags and appends the recipients
// to `recipients`, a buffer of vsl_address. False when it is malformed
// (unknown flags, a count or text that does not decode, an invalid
// address, or bytes after the last one); `recipients` may then hold some.
bool vsl_ipc_proto_get_email_to(const uint8_t *payload, uint32_t length,
                                uint8_t *flags, vsl_buffer *recipients);

// Appends a frame header with room for the length. Remember buffer->length
// from before the call as the frame start, append the payload, then call
// vsl_ipc_proto_end_command. A name of 12 or more characters is written in
// full without padding.
void vsl_ipc_proto_begin_command(vsl_buffer *buffer, const char *name,
                                 uint32_t request_id);
// Fills in the payload length of the frame that starts at command_start.
void vsl_ipc_proto_end_command(vsl_buffer *buffer, size_t command_start);

#endif
