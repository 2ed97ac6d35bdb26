/*
 * Builds and parses the frames of the control protocol: a zero-padded name, a request id, a
 * payload length, then the payload. Writers append to a vsl_buffer: vsl_ipc_proto_begin_command
 * writes the header with length 0, the payload follows, and vsl_ipc_proto_end_command fills in the
 * real length, so the two must be paired around the payload. Readers go the other way:
 * vsl_ipc_proto_get_frame finds one frame in received bytes, and a getter for the command or
 * answer decodes its payload. Entry writers and readers handle only a piece of an answer's detail,
 * without a frame. Each writer and its getter must agree on field order, since the payload carries
 * no field names.
 */
#include "vsl-ipc-proto.h"

#include "vsl-proto.h"
#include "vsl-util.h"

#include <cstring>

namespace
{

// Writes the length before the bytes, so the text needs no terminator and an empty one becomes
// just the length 0.
void add_text(vsl_buffer *buffer, const char *text, size_t length)
{
        vsl_proto_add_var_int(buffer, length);
        vsl_buffer_append(buffer, text, length);
}

// Addresses travel as their text, the form that decode_address reads back, not as the bytes of the
// struct.
void add_address(vsl_buffer *buffer, const vsl_address *address)
{
        char text[VSL_ADDRESS_MAX_LENGTH];
        vsl_address_encode(address, text);
        vsl_proto_add_var_str(buffer, text);
}

// Turns received text into an address. The text comes with a length and no promised terminator, so
// it is copied and terminated before vsl_address_decode sees it.
bool decode_address(const vsl_proto_var_str *text, vsl_address *address)
{
        // Equality is refused too, because the copy needs one more byte for the terminator: the
        // longest text accepted has VSL_ADDRESS_MAX_LENGTH - 1 bytes.
        if (text->length >= VSL_ADDRESS_MAX_LENGTH)
                return false;
        char copy[VSL_ADDRESS_MAX_LENGTH];
        memcpy(copy, text->data, text->length);
        // For example, seven bytes made of five characters, a zero and one more character give a
        // strlen of 5, which differs from 7, so the text is refused.
        copy[text->length] = '\0';
        // A zero byte would cut the text short for the decoder.
        return strlen(copy) == text->length &&
               vsl_address_decode(address, copy);
}

// Reads the var_str of an address's "BM-" text at *p, moving *p and *left
// past it. False when it is cut short or no valid address.
bool get_address(const uint8_t **p, uint32_t *left, vsl_address *address)
{
        // When the text can be read but is no valid address, *p and *left have already moved past
        // it, so a caller has to give up on the payload rather than try again from there.
        vsl_proto_var_str text;
        return vsl_proto_get_var_str(p, left, &text) &&
               decode_address(&text, address);
}

} // namespace

// Leaves the frame open: its length field says 0 until vsl_ipc_proto_end_command is called with
// the buffer length from before this call. The name must not exceed VSL_IPC_PROTO_NAME_SIZE, as a
// longer one is written whole and would push the fields after it out of place.
void vsl_ipc_proto_begin_command(vsl_buffer *buffer, const char *name,
                                 uint32_t request_id)
{
        size_t name_length = strlen(name);
        vsl_buffer_append(buffer, name, name_length);

        // Pads to the fixed width, so that the request id has the same offset in every frame: a
        // name of 5 bytes gets VSL_IPC_PROTO_NAME_SIZE - 5 zeroes.
        while (name_length++ < VSL_IPC_PROTO_NAME_SIZE)
                vsl_buffer_append_c(buffer, '\0');

        // Makes room for two 32-bit fields and then writes them in place, the request id first and
        // the provisional payload length four bytes after it.
        size_t start = buffer->length;
        vsl_buffer_set_length(buffer, start + 8);
        vsl_proto_put_32(buffer->data + start, request_id);
        vsl_proto_put_32(buffer->data + start + 4, 0);
}

// command_start is an offset rather than a pointer, so it still holds if the buffer's data moves
// while growing, and it lets several frames follow one another in one buffer. Everything from the
// end of that header to the end of the buffer counts as payload, so a frame must be ended before
// the next one begins.
void vsl_ipc_proto_end_command(vsl_buffer *buffer, size_t command_start)
{
        vsl_assert(buffer->length >= command_start + VSL_IPC_PROTO_HEADER_SIZE);

        size_t payload_length =
            buffer->length - command_start - VSL_IPC_PROTO_HEADER_SIZE;
        // The length field has 32 bits; a larger payload would be cut to a wrong length.
        vsl_assert(payload_length <= UINT32_MAX);

        vsl_proto_put_32(buffer->data + command_start +
                             VSL_IPC_PROTO_LENGTH_OFFSET,
                         payload_length);
}

// Looks only at the frame at the start of data. INCOMPLETE means that more bytes are needed, and
// the same call can then be repeated with a longer input; frame is not touched in that case.
vsl_ipc_proto_read_result vsl_ipc_proto_get_frame(const uint8_t *data,
                                                  size_t length,
                                                  uint32_t max_payload_length,
                                                  vsl_ipc_proto_frame *frame)
{
        if (length < VSL_IPC_PROTO_HEADER_SIZE)
                return VSL_IPC_PROTO_READ_INCOMPLETE;

        uint32_t request_id =
            vsl_proto_get_32(data + VSL_IPC_PROTO_REQUEST_ID_OFFSET);
        uint32_t payload_length =
            vsl_proto_get_32(data + VSL_IPC_PROTO_LENGTH_OFFSET);

        // Tested before completeness, so an oversized frame is reported as soon as its header is
        // there instead of being waited for. With a maximum of 1000, a header announcing 5000
        // gives TOO_LONG even when no payload byte has arrived. Only the request id and the
        // payload length are set then, enough to answer the request; the name has not been
        // checked.
        if (payload_length > max_payload_length) {
                frame->request_id = request_id;
                frame->payload_length = payload_length;
                return VSL_IPC_PROTO_READ_TOO_LONG;
        }

        // Compared as a remainder so that the sum cannot overflow.
        if (length - VSL_IPC_PROTO_HEADER_SIZE < payload_length)
                return VSL_IPC_PROTO_READ_INCOMPLETE;

        // Reached only once the whole payload is present, so a bad name in a partial frame is
        // first reported as INCOMPLETE.
        if (!vsl_proto_check_command_string(data))
                return VSL_IPC_PROTO_READ_INVALID_NAME;

        // name and payload point into data, so the frame is usable only while those bytes stay
        // where they are.
        frame->name = reinterpret_cast<const char *>(data);
        frame->request_id = request_id;
        frame->payload = data + VSL_IPC_PROTO_HEADER_SIZE;
        frame->payload_length = payload_length;
        // The bytes to skip to reach the next frame: the header plus, say, 10 for a payload of 10.
        frame->size = VSL_IPC_PROTO_HEADER_SIZE + payload_length;
        return VSL_IPC_PROTO_READ_FRAME;
}

void vsl_ipc_proto_add_keygen(vsl_buffer *buffer, uint32_t request_id,
                              const vsl_ipc_proto_keygen *keygen)
{
        size_t start = buffer->length;
        vsl_ipc_proto_begin_command(buffer, VSL_IPC_PROTO_KEYGEN, request_id);
        vsl_proto_add_var_int(buffer, keygen->version);
        vsl_proto_add_var_int(buffer, keygen->stream);
        vsl_proto_add_var_int(buffer, keygen->pow_per_byte);
        vsl_proto_add_var_int(buffer, keygen->pow_extra_bytes);
        vsl_proto_add_8(buffer, keygen->zeroes);
        vsl_proto_add_var_int(buffer, keygen->label.length);
        vsl_buffer_append(buffer, keygen->label.data, keygen->label.length);
        vsl_ipc_proto_end_command(buffer, start);
}

// Any result but -1 counts as success, so bytes after the label do not make this fail, unlike in
// vsl_ipc_proto_get_sub_add.
bool vsl_ipc_proto_get_keygen(const uint8_t *payload, uint32_t length,
                              vsl_ipc_proto_keygen *keygen)
{
        return vsl_proto_get_command(
                   payload, length,
                   {vsl_proto_field_var_int(&keygen->version),
                    vsl_proto_field_var_int(&keygen->stream),
                    vsl_proto_field_var_int(&keygen->pow_per_byte),
                    vsl_proto_field_var_int(&keygen->pow_extra_bytes),
                    vsl_proto_field_8(&keygen->zeroes),
                    vsl_proto_field_var_str(&keygen->label)}) != -1;
}

// Appends the detail of an answer, not a frame: the caller begins and ends the response around it.
void vsl_ipc_proto_add_keygen_address(vsl_buffer *buffer,
                                      const vsl_address *address)
{
        char text[VSL_ADDRESS_MAX_LENGTH];
        vsl_address_encode(address, text);

        vsl_proto_add_var_int(buffer, address->version);
        vsl_proto_add_var_int(buffer, address->stream);
        // The ripe goes in raw, without a length, so the reader has to know its fixed size.
        vsl_buffer_append(buffer, address->ripe, VSL_ADDRESS_RIPE_SIZE);
        vsl_proto_add_var_str(buffer, text);
}

// Hands back only the address text. The version and stream are read just to learn how many bytes
// they take, and the ripe is stepped over.
bool vsl_ipc_proto_get_keygen_address(const uint8_t *detail, uint32_t length,
                                      vsl_proto_var_str *text)
{
        uint64_t version, stream;
        ssize_t header =
            vsl_proto_get_command(detail, length,
                                  {vsl_proto_field_var_int(&version),
                                   vsl_proto_field_var_int(&stream)});
        if (header < 0)
                return false;

        const uint8_t *p = detail + header;
        uint32_t remaining = length - static_cast<uint32_t>(header);

        // Checked before the subtraction below, because remaining is unsigned and would wrap to a
        // huge count.
        if (remaining < VSL_ADDRESS_RIPE_SIZE)
                return false;
        p += VSL_ADDRESS_RIPE_SIZE;
        remaining -= VSL_ADDRESS_RIPE_SIZE;

        return vsl_proto_get_var_str(&p, &remaining, text);
}

void vsl_ipc_proto_add_queue(vsl_buffer *buffer, uint32_t request_id)
{
        vsl_ipc_proto_add_empty_command(buffer, VSL_IPC_PROTO_QUEUE,
                                        request_id);
}

// Entries are written back to back with neither a count nor a total size; the end of the detail
// ends the list.
void vsl_ipc_proto_add_queue_entry(vsl_buffer *buffer,
                                   const vsl_ipc_proto_queue_entry *entry)
{
        vsl_proto_add_var_int(buffer, entry->id);
        vsl_proto_add_var_int(buffer, entry->recipient.length);
        vsl_buffer_append(buffer, entry->recipient.data,
                          entry->recipient.length);
        vsl_proto_add_var_int(buffer, entry->subject.length);
        vsl_buffer_append(buffer, entry->subject.data, entry->subject.length);
        vsl_proto_add_var_int(buffer, entry->size);
        vsl_proto_add_var_int(buffer, entry->state);
        vsl_proto_add_var_int(buffer, entry->last_send_time);
        vsl_proto_add_var_int(buffer, entry->next_send_time);
}

// Moves *detail and *length past the entry, so that repeated calls walk the list until *length is
// 0. With 100 bytes left and an entry of 60, the next call starts 60 bytes on with 40 left. On
// failure neither is moved.
bool vsl_ipc_proto_get_queue_entry(const uint8_t **detail, uint32_t *length,
                                   vsl_ipc_proto_queue_entry *entry)
{
        ssize_t used = vsl_proto_get_command(
            *detail, *length,
            {vsl_proto_field_var_int(&entry->id),
             vsl_proto_field_var_str(&entry->recipient),
             vsl_proto_field_var_str(&entry->subject),
             vsl_proto_field_var_int(&entry->size),
             vsl_proto_field_var_int(&entry->state),
             vsl_proto_field_var_int(&entry->last_send_time),
             vsl_proto_field_var_int(&entry->next_send_time)});
        if (used < 0)
                return false;
        *detail += used;
        *length -= static_cast<uint32_t>(used);
        return true;
}

void vsl_ipc_proto_add_empty_command(vsl_buffer *buffer, const char *name,
                                     uint32_t request_id)
{
        size_t start = buffer->length;
        vsl_ipc_proto_begin_command(buffer, name, request_id);
        vsl_ipc_proto_end_command(buffer, start);
}

void vsl_ipc_proto_add_address_command(vsl_buffer *buffer, const char *name,
                                       uint32_t request_id,
                                       const vsl_address *address)
{
        size_t start = buffer->length;
        vsl_ipc_proto_begin_command(buffer, name, request_id);
        add_address(buffer, address);
        vsl_ipc_proto_end_command(buffer, start);
}

bool vsl_ipc_proto_get_address_command(const uint8_t *payload, uint32_t length,
                                       vsl_address *address)
{
        // The parameters are the function's own copies, so moving them does not affect the caller.
        // Requiring 0 bytes left refuses a payload with anything after the address.
        return get_address(&payload, &length, address) && length == 0;
}

void vsl_ipc_proto_add_sub_add(vsl_buffer *buffer, uint32_t request_id,
                               const vsl_address *address, const char *label,
                               size_t label_length)
{
        size_t start = buffer->length;
        vsl_ipc_proto_begin_command(buffer, VSL_IPC_PROTO_SUB_ADD, request_id);
        add_address(buffer, address);
        add_text(buffer, label, label_length);
        vsl_ipc_proto_end_command(buffer, start);
}

// The reads depend on their order, as each moves payload on for the next. address may already be
// filled in when the label turns out to be bad, so the outputs count only on true.
bool vsl_ipc_proto_get_sub_add(const uint8_t *payload, uint32_t length,
                               vsl_address *address, vsl_proto_var_str *label)
{
        return get_address(&payload, &length, address) &&
               vsl_proto_get_var_str(&payload, &length, label) && length == 0;
}

void vsl_ipc_proto_add_chan_join(vsl_buffer *buffer, uint32_t request_id,
                                 const char *passphrase, size_t length,
                                 const vsl_address *expected)
{
        size_t start = buffer->length;
        vsl_ipc_proto_begin_command(buffer, VSL_IPC_PROTO_CHAN_JOIN,
                                    request_id);
        add_text(buffer, passphrase, length);
        // Without an expected address an empty text takes its place, so the payload holds two
        // strings in either case.
        if (expected)
                add_address(buffer, expected);
        else
                vsl_proto_add_var_int(buffer, 0);
        vsl_ipc_proto_end_command(buffer, start);
}

// The read must use exactly length bytes, which refuses leftovers as well as truncated input. An
// empty second text sets *has_expected to false and leaves expected alone; a non-empty one that is
// no address fails the whole command instead of passing for "none expected".
bool vsl_ipc_proto_get_chan_join(const uint8_t *payload, uint32_t length,
                                 vsl_proto_var_str *passphrase,
                                 vsl_address *expected, bool *has_expected)
{
        vsl_proto_var_str text;
        if (vsl_proto_get_command(payload, length,
                                  {vsl_proto_field_var_str(passphrase),
                                   vsl_proto_field_var_str(&text)}) !=
            static_cast<ssize_t>(length))
                return false;

        *has_expected = text.length > 0;
        return !*has_expected || decode_address(&text, expected);
}

void vsl_ipc_proto_add_list_entry(vsl_buffer *buffer,
                                  const vsl_address *address, const char *text,
                                  size_t text_length)
{
        add_address(buffer, address);
        add_text(buffer, text, text_length);
}

// Steps through the detail as vsl_ipc_proto_get_queue_entry does. The address is returned as text
// and is not checked to be a valid one.
bool vsl_ipc_proto_get_list_entry(const uint8_t **detail, uint32_t *length,
                                  vsl_ipc_proto_list_entry *entry)
{
        ssize_t used =
            vsl_proto_get_command(*detail, *length,
                                  {vsl_proto_field_var_str(&entry->address),
                                   vsl_proto_field_var_str(&entry->text)});
        if (used < 0)
                return false;
        *detail += used;
        *length -= static_cast<uint32_t>(used);
        return true;
}

// The status is the start of the payload. The caller appends the detail, if there is one, and then
// calls vsl_ipc_proto_end_command with the buffer length from before this call.
void vsl_ipc_proto_begin_response(vsl_buffer *buffer, uint32_t request_id,
                                  vsl_ipc_proto_status status)
{
        vsl_ipc_proto_begin_command(buffer, VSL_IPC_PROTO_RESPONSE, request_id);
        vsl_proto_add_32(buffer, status);
}

// Fails, leaving the outputs untouched, when the payload is too short for a status. A payload of
// just the status succeeds with a detail length of 0. The detail points into the frame's payload,
// so it lasts no longer than that.
bool vsl_ipc_proto_get_response(const vsl_ipc_proto_frame *frame,
                                uint32_t *status, const uint8_t **detail,
                                uint32_t *detail_length)
{
        if (frame->payload_length < VSL_IPC_PROTO_STATUS_SIZE)
                return false;

        *status = vsl_proto_get_32(frame->payload);
        *detail = frame->payload + VSL_IPC_PROTO_STATUS_SIZE;
        *detail_length = frame->payload_length - VSL_IPC_PROTO_STATUS_SIZE;
        return true;
}

void vsl_ipc_proto_add_email(vsl_buffer *buffer, uint32_t request_id)
{
        size_t start = buffer->length;
        vsl_ipc_proto_begin_command(buffer, VSL_IPC_PROTO_EMAIL, request_id);
        vsl_ipc_proto_end_command(buffer, start);
}

// The payload is the flags byte, the number of recipients and then each address as text.
void vsl_ipc_proto_add_email_to(vsl_buffer *buffer, uint32_t request_id,
                                uint8_t flags, const vsl_address *recipients,
                                size_t n_recipients)
{
        size_t start = buffer->length;
        vsl_ipc_proto_begin_command(buffer, VSL_IPC_PROTO_EMAIL_TO, request_id);
        vsl_buffer_append_c(buffer, flags);
        vsl_proto_add_var_int(buffer, n_recipients);
        for (size_t i = 0; i < n_recipients; i++)
                add_address(buffer, recipients + i);
        vsl_ipc_proto_end_command(buffer, start);
}

// Appends the recipients to the buffer as consecutive vsl_address structs. Those decoded before a
// failure stay there, so the caller must disregard them on false.
bool vsl_ipc_proto_get_email_to(const uint8_t *payload, uint32_t length,
                                uint8_t *flags, vsl_buffer *recipients)
{
        uint64_t count;
        ssize_t used = vsl_proto_get_command(
            payload, length,
            {vsl_proto_field_8(flags), vsl_proto_field_var_int(&count)});
        // A flag this daemon does not know would change what is sent.
        if (used < 0 || (*flags & ~(VSL_IPC_PROTO_EMAIL_HEADER_RECIPIENTS |
                                    VSL_IPC_PROTO_EMAIL_BROADCAST)))
                return false;

        const uint8_t *p = payload + used;
        uint32_t left = length - static_cast<uint32_t>(used);
        // The count comes from the sender, so nothing is reserved for it up front. A count of 3
        // with two addresses present fails at the third read, and an enormous count likewise stops
        // when the bytes run out.
        for (uint64_t i = 0; i < count; i++) {
                vsl_address address;
                if (!get_address(&p, &left, &address))
                        return false;
                vsl_buffer_append(recipients, &address, sizeof address);
        }
        // A count lower than the addresses present leaves bytes over and is refused. A count of 0
        // with nothing after it succeeds without adding a recipient.
        return left == 0;
}
