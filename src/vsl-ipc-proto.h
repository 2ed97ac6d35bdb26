#ifndef VSL_IPC_PROTO_H
#define VSL_IPC_PROTO_H

#include "vsl-address.h"
#include "vsl-buffer.h"
#include "vsl-proto.h"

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

// The names in use. "email" carries no payload: the daemon reads the
// email from the descriptor that travels with the frame.
constexpr char VSL_IPC_PROTO_EMAIL[] = "email";
constexpr char VSL_IPC_PROTO_KEYGEN[] = "keygen";
constexpr char VSL_IPC_PROTO_RESPONSE[] = "response";

// "email-to" is "email" with recipients of its own, those that a mail
// program names on the sendmail tool's command line. Its payload: one
// byte of flags, a var_int count, then each address as a var_str of its
// "BM-" text. A daemon that predates it answers "Unknown command", so a
// new tool never has recipients dropped by an old daemon.
constexpr char VSL_IPC_PROTO_EMAIL_TO[] = "email-to";

// "queue" asks for the list of outgoing messages; its payload is empty
// (and ignored). The detail of its successful response is one entry per
// message, back to back, in the daemon's order; an empty detail is an
// empty queue.
constexpr char VSL_IPC_PROTO_QUEUE[] = "queue";

// Subscriptions and chans. Each payload below is read whole: bytes after
// its last field make it invalid, so a newer tool's additions are refused
// by an older daemon rather than dropped. An address travels as a var_str
// of its "BM-" text.
// "sub-add": the address, then a var_str label (may be empty).
constexpr char VSL_IPC_PROTO_SUB_ADD[] = "sub-add";
// "sub-remove" and "chan-leave": the address alone.
constexpr char VSL_IPC_PROTO_SUB_REMOVE[] = "sub-remove";
constexpr char VSL_IPC_PROTO_CHAN_LEAVE[] = "chan-leave";
// "chan-join": a var_str passphrase, then the address the chan is expected
// to have, or an empty var_str for none. Answered like "keygen", with the
// chan's address (vsl_ipc_proto_add_keygen_address).
constexpr char VSL_IPC_PROTO_CHAN_JOIN[] = "chan-join";
// "sub-list" and "chan-list" have an empty payload (ignored). The detail
// of the answer is one vsl_ipc_proto_list_entry per subscription (with
// its label) or chan (with its passphrase), back to back; an empty detail
// is an empty list.
constexpr char VSL_IPC_PROTO_SUB_LIST[] = "sub-list";
constexpr char VSL_IPC_PROTO_CHAN_LIST[] = "chan-list";

enum vsl_ipc_proto_email_flags {
        // The To, Cc and Bcc addresses of the email are recipients too
        // (the sendmail tool's -t). Without it only the payload's are.
        VSL_IPC_PROTO_EMAIL_HEADER_RECIPIENTS = 1,
        // The command line named broadcast@bitmessage: the email is also
        // sent as a broadcast of its From address. A daemon that predates
        // the flag refuses the command rather than drop the broadcast.
        VSL_IPC_PROTO_EMAIL_BROADCAST = 2,
};

// Frames

// Appends a frame header with room for the length. Remember buffer->length
// from before the call as the frame start, append the payload, then call
// vsl_ipc_proto_end_command. A name of 12 or more characters is written in
// full without padding.
void vsl_ipc_proto_begin_command(vsl_buffer *buffer, const char *name,
                                 uint32_t request_id);
// Fills in the payload length of the frame that starts at command_start.
void vsl_ipc_proto_end_command(vsl_buffer *buffer, size_t command_start);

// A frame as it lies at the front of received bytes; it points into
// them and owns nothing.
struct vsl_ipc_proto_frame {
        const char *name; // zero-terminated within its 12 bytes
        uint32_t request_id;
        const uint8_t *payload;
        uint32_t payload_length;
        size_t size; // header and payload: the next frame starts there
};

enum vsl_ipc_proto_read_result {
        // A whole frame with a valid name.
        VSL_IPC_PROTO_READ_FRAME,
        // Less than a header, or less than the payload it announces: the
        // rest is still to come, however the transport split it.
        VSL_IPC_PROTO_READ_INCOMPLETE,
        // The header announces a payload over the reader's limit. Known as
        // soon as the header is there, so the payload need not be kept.
        VSL_IPC_PROTO_READ_TOO_LONG,
        // A whole frame whose name is not zero-padded text: nothing after
        // it on the stream can be trusted.
        VSL_IPC_PROTO_READ_INVALID_NAME,
};

// Reads the frame at the start of the length bytes at data, refusing a
// payload longer than max_payload_length. Sets all of *frame for
// VSL_IPC_PROTO_READ_FRAME; for VSL_IPC_PROTO_READ_TOO_LONG only its
// request_id and payload_length; otherwise nothing.
vsl_ipc_proto_read_result vsl_ipc_proto_get_frame(const uint8_t *data,
                                                  size_t length,
                                                  uint32_t max_payload_length,
                                                  vsl_ipc_proto_frame *frame);

// Commands

// Appends a whole "email" frame.
void vsl_ipc_proto_add_email(vsl_buffer *buffer, uint32_t request_id);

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

// The payload of "keygen", a var_int each for the four numbers, one byte
// of zeroes and a var_str label. Bytes after the label are ignored.
struct vsl_ipc_proto_keygen {
        uint64_t version; // 0 asks for the daemon's default
        uint64_t stream;
        // Proof-of-work difficulty that senders must spend for the key; 0
        // asks for the daemon's defaults.
        uint64_t pow_per_byte;
        uint64_t pow_extra_bytes;
        uint8_t zeroes; // leading zero bytes that the key's ripe must have
        vsl_proto_var_str label; // any bytes; the daemon checks them
};

// Appends a whole "keygen" frame.
void vsl_ipc_proto_add_keygen(vsl_buffer *buffer, uint32_t request_id,
                              const vsl_ipc_proto_keygen *keygen);

// Decodes a "keygen" payload into *keygen, whose label then points into
// the payload. False when it is cut short.
bool vsl_ipc_proto_get_keygen(const uint8_t *payload, uint32_t length,
                              vsl_ipc_proto_keygen *keygen);

// The detail of a successful "keygen" response: the new key's address as
// var_int version, var_int stream, its ripe, and var_str its "BM-" text.
void vsl_ipc_proto_add_keygen_address(vsl_buffer *buffer,
                                      const vsl_address *address);

// Finds the address text in the detail of a successful "keygen" response;
// *text then points into the detail. False when the detail is cut short.
bool vsl_ipc_proto_get_keygen_address(const uint8_t *detail, uint32_t length,
                                      vsl_proto_var_str *text);

// Where an outgoing message stands, as the queue listing tells it.
enum vsl_ipc_proto_queue_state {
        VSL_IPC_PROTO_QUEUE_STATE_AWAITING_PUBKEY = 0,
        VSL_IPC_PROTO_QUEUE_STATE_CALCULATING_POW = 1,
        VSL_IPC_PROTO_QUEUE_STATE_AWAITING_ACKNOWLEDGEMENT = 2,
};

// One entry of a "queue" response: var_int id, var_str recipient, var_str
// subject, then var_ints size, state, last send time and next send time.
struct vsl_ipc_proto_queue_entry {
        uint64_t id;                 // the email's queue id
        vsl_proto_var_str recipient; // "BM-" text
        vsl_proto_var_str subject;   // empty without one
        uint64_t size;               // of the content, subject included
        uint64_t state;              // vsl_ipc_proto_queue_state, or newer
        // Seconds since the epoch; 0 for never, or for a next send that
        // waits for the key or the proof of work rather than a time.
        uint64_t last_send_time;
        uint64_t next_send_time;
};

// Appends a whole "queue" frame.
void vsl_ipc_proto_add_queue(vsl_buffer *buffer, uint32_t request_id);

// Appends one entry to the detail of a "queue" response.
void vsl_ipc_proto_add_queue_entry(vsl_buffer *buffer,
                                   const vsl_ipc_proto_queue_entry *entry);

// Decodes the entry at *detail and moves *detail and *length past it; the
// texts then point into the detail. False when it is cut short.
bool vsl_ipc_proto_get_queue_entry(const uint8_t **detail, uint32_t *length,
                                   vsl_ipc_proto_queue_entry *entry);

// Appends a whole frame with an empty payload: "sub-list", "chan-list".
void vsl_ipc_proto_add_empty_command(vsl_buffer *buffer, const char *name,
                                     uint32_t request_id);

// Appends a whole frame whose payload is one address: "sub-remove",
// "chan-leave".
void vsl_ipc_proto_add_address_command(vsl_buffer *buffer, const char *name,
                                       uint32_t request_id,
                                       const vsl_address *address);

// Decodes a payload that is one address. False when it is malformed (text
// that is not a valid address, or bytes after it).
bool vsl_ipc_proto_get_address_command(const uint8_t *payload, uint32_t length,
                                       vsl_address *address);

// Appends a whole "sub-add" frame; the label is any `label_length` bytes.
void vsl_ipc_proto_add_sub_add(vsl_buffer *buffer, uint32_t request_id,
                               const vsl_address *address, const char *label,
                               size_t label_length);

// Decodes a "sub-add" payload; *label then points into the payload. False
// when it is malformed, as for an address payload.
bool vsl_ipc_proto_get_sub_add(const uint8_t *payload, uint32_t length,
                               vsl_address *address, vsl_proto_var_str *label);

// Appends a whole "chan-join" frame; expected may be null.
void vsl_ipc_proto_add_chan_join(vsl_buffer *buffer, uint32_t request_id,
                                 const char *passphrase, size_t length,
                                 const vsl_address *expected);

// Decodes a "chan-join" payload: *passphrase then points into the payload
// (any bytes; the daemon checks them), and *has_expected says whether
// *expected was set. False when it is malformed, as for an address
// payload.
bool vsl_ipc_proto_get_chan_join(const uint8_t *payload, uint32_t length,
                                 vsl_proto_var_str *passphrase,
                                 vsl_address *expected, bool *has_expected);

// One entry of a "sub-list" or "chan-list" answer: var_str address text,
// var_str label or passphrase.
struct vsl_ipc_proto_list_entry {
        vsl_proto_var_str address; // "BM-" text
        vsl_proto_var_str text;    // the label or the passphrase
};

// Appends one entry to the detail of a list answer.
void vsl_ipc_proto_add_list_entry(vsl_buffer *buffer,
                                  const vsl_address *address, const char *text,
                                  size_t text_length);

// Decodes the entry at *detail and moves *detail and *length past it; the
// texts then point into the detail. False when it is cut short, and then
// neither moves.
bool vsl_ipc_proto_get_list_entry(const uint8_t **detail, uint32_t *length,
                                  vsl_ipc_proto_list_entry *entry);

// Responses

// Appends the header of a "response" frame and its status; append the
// detail, then call vsl_ipc_proto_end_command with buffer->length from
// before this call.
void vsl_ipc_proto_begin_response(vsl_buffer *buffer, uint32_t request_id,
                                  vsl_ipc_proto_status status);

// Splits the payload of a "response" frame into its status (which may be
// one this side does not know) and the detail after it. False when the
// payload is too short to hold a status.
bool vsl_ipc_proto_get_response(const vsl_ipc_proto_frame *frame,
                                uint32_t *status, const uint8_t **detail,
                                uint32_t *detail_length);

#endif
