/*
 * Walks the input as a stream of back-to-back frames, taking one at a time until the reader
 * reports something other than a complete frame. Each frame is first rebuilt from its name,
 * request id and payload and compared byte for byte; then its name selects a check of the
 * payload's own format. The checks share no state, treat a payload that does not decode as
 * acceptable, and abort on a broken guarantee.
 */
#include "vsl-ipc-proto.h"

#include "fuzz-util.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

// A "keygen" payload that decodes is written again by the writer into a
// payload that decodes to the same fields.
void check_keygen(const vsl_ipc_proto_frame *frame)
{
        vsl_ipc_proto_keygen keygen;
        if (!vsl_ipc_proto_get_keygen(frame->payload, frame->payload_length,
                                      &keygen))
                return;

        vsl_buffer again;
        vsl_buffer_init(&again);
        vsl_ipc_proto_add_keygen(&again, frame->request_id, &keygen);
        vsl_ipc_proto_frame again_frame;
        vsl_ipc_proto_keygen again_keygen;
        // With UINT32_MAX as the limit the reader cannot refuse the rewritten frame for its
        // length, so any result but a complete frame is a disagreement between writer and reader.
        if (vsl_ipc_proto_get_frame(again.data, again.length, UINT32_MAX,
                                    &again_frame) != VSL_IPC_PROTO_READ_FRAME ||
            !vsl_ipc_proto_get_keygen(again_frame.payload,
                                      again_frame.payload_length,
                                      &again_keygen) ||
            again_keygen.version != keygen.version ||
            again_keygen.stream != keygen.stream ||
            again_keygen.pow_per_byte != keygen.pow_per_byte ||
            again_keygen.pow_extra_bytes != keygen.pow_extra_bytes ||
            again_keygen.zeroes != keygen.zeroes ||
            again_keygen.label.length != keygen.label.length ||
            memcmp(again_keygen.label.data, keygen.label.data,
                   keygen.label.length) != 0)
                abort();
        vsl_buffer_destroy(&again);
}

// Lengths are compared first, so memcmp never runs past the shorter text.
bool same_text(const vsl_proto_var_str &a, const vsl_proto_var_str &b)
{
        return a.length == b.length && memcmp(a.data, b.data, a.length) == 0;
}

// The payload of the one frame in `again`, which must read back whole.
void again_payload(const vsl_buffer *again, const uint8_t **payload,
                   uint32_t *length)
{
        // The size test rules out stray bytes after the frame. The returned payload belongs to the
        // buffer, so callers must finish with it before they destroy or change that buffer.
        vsl_ipc_proto_frame frame;
        if (vsl_ipc_proto_get_frame(again->data, again->length, UINT32_MAX,
                                    &frame) != VSL_IPC_PROTO_READ_FRAME ||
            frame.size != again->length)
                abort();
        *payload = frame.payload;
        *length = frame.payload_length;
}

// The subscription and chan payloads that decode are written again to
// payloads that decode to the same fields. Only the texts' var_int forms
// may differ, so the bytes are not compared.
void check_subscription_or_chan(const vsl_ipc_proto_frame *frame)
{
        vsl_address address, again_address;
        vsl_proto_var_str text, again_text;
        const uint8_t *payload;
        uint32_t length;
        vsl_buffer again;
        vsl_buffer_init(&again);

        // The frame's name decides which reader applies, because the payload does not say what it
        // is. Request id 0 serves for all rewritten frames here, since only payload fields are
        // compared.
        if (!strcmp(frame->name, VSL_IPC_PROTO_SUB_ADD)) {
                if (vsl_ipc_proto_get_sub_add(frame->payload,
                                              frame->payload_length, &address,
                                              &text)) {
                        vsl_ipc_proto_add_sub_add(&again, 0, &address,
                                                  text.data, text.length);
                        again_payload(&again, &payload, &length);
                        if (!vsl_ipc_proto_get_sub_add(
                                payload, length, &again_address, &again_text) ||
                            !vsl_address_equal(&address, &again_address) ||
                            !same_text(text, again_text))
                                abort();
                }
        } else if (!strcmp(frame->name, VSL_IPC_PROTO_CHAN_JOIN)) {
                bool has_expected, again_has_expected;
                if (vsl_ipc_proto_get_chan_join(frame->payload,
                                                frame->payload_length, &text,
                                                &address, &has_expected)) {
                        // The expected address is optional: its absence is passed to the writer as
                        // a null pointer, and the address comparison below is skipped because
                        // there is then no address to compare.
                        vsl_ipc_proto_add_chan_join(
                            &again, 0, text.data, text.length,
                            has_expected ? &address : nullptr);
                        again_payload(&again, &payload, &length);
                        if (!vsl_ipc_proto_get_chan_join(
                                payload, length, &again_text, &again_address,
                                &again_has_expected) ||
                            again_has_expected != has_expected ||
                            (has_expected &&
                             !vsl_address_equal(&address, &again_address)) ||
                            !same_text(text, again_text))
                                abort();
                }
        } else if (vsl_ipc_proto_get_address_command(
                       frame->payload, frame->payload_length, &address)) {
                // Reached for the remove and leave commands, whose payload is read as just an
                // address. The original name is passed on because one writer serves both.
                vsl_ipc_proto_add_address_command(&again, frame->name, 0,
                                                  &address);
                again_payload(&again, &payload, &length);
                if (!vsl_ipc_proto_get_address_command(payload, length,
                                                       &again_address) ||
                    !vsl_address_equal(&address, &again_address))
                        abort();
        }
        vsl_buffer_destroy(&again);
}

void check_response(const vsl_ipc_proto_frame *frame)
{
        uint32_t status;
        const uint8_t *detail;
        uint32_t detail_length;
        bool ok =
            vsl_ipc_proto_get_response(frame, &status, &detail, &detail_length);
        // Success must depend on length alone: a payload of exactly VSL_IPC_PROTO_STATUS_SIZE
        // bytes is accepted, one byte less is refused.
        if (ok != (frame->payload_length >= VSL_IPC_PROTO_STATUS_SIZE))
                abort();
        if (!ok)
                return;
        // The detail must end exactly where the payload ends, so nothing after the status is
        // dropped and nothing beyond the frame is exposed.
        if (detail + detail_length != frame->payload + frame->payload_length)
                abort();

        vsl_proto_var_str text;
        // A response does not name the command it answers, so every detail is tried as a keygen
        // address and then as a list. Failing to decode is fine; a text pointing outside the
        // detail is not.
        if (vsl_ipc_proto_get_keygen_address(detail, detail_length, &text) &&
            !vsl_fuzz_inside(detail, detail + detail_length, text.data,
                             text.length))
                abort();

        // List entries, read as the tools read them, lie within the detail
        // and each read moves on by what it took.
        const uint8_t *p = detail;
        uint32_t left = detail_length;
        vsl_ipc_proto_list_entry entry;
        // The reader advances p and reduces left together, so their sum must stay at the end of
        // the detail. Since p has already moved past the entry when the test runs, using it as the
        // upper bound also catches a text that reaches into the next entry.
        while (vsl_ipc_proto_get_list_entry(&p, &left, &entry)) {
                if (!vsl_fuzz_inside(detail, p, entry.address.data,
                                     entry.address.length) ||
                    !vsl_fuzz_inside(detail, p, entry.text.data,
                                     entry.text.length) ||
                    p + left != detail + detail_length)
                        abort();
        }
}

} // namespace

// A connection's bytes, read as both ends read them: every frame the
// reader hands out lies within the input and is written again to the same
// bytes, a refused length is over the limit, and the payloads that decode
// survive their writers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        size_t pos = 0;
        vsl_ipc_proto_frame frame;

        while (true) {
                vsl_ipc_proto_read_result result = vsl_ipc_proto_get_frame(
                    data + pos, size - pos,
                    VSL_IPC_PROTO_MAX_COMMAND_PAYLOAD_SIZE, &frame);

                // The length is examined even though the frame was refused, so the reader has to
                // fill in payload_length for this result too. The stream ends here, as there is no
                // accepted frame to step over.
                if (result == VSL_IPC_PROTO_READ_TOO_LONG) {
                        if (frame.payload_length <=
                            VSL_IPC_PROTO_MAX_COMMAND_PAYLOAD_SIZE)
                                abort();
                        break;
                }
                // Input that stops in the middle of a frame, or right after one, ends the walk
                // here.
                if (result != VSL_IPC_PROTO_READ_FRAME)
                        break;

                // The cast makes the sum a size_t addition rather than a 32-bit one. The name must
                // have its terminator inside the field, because the strcmp calls below depend on
                // it.
                if (frame.size !=
                        VSL_IPC_PROTO_HEADER_SIZE +
                            static_cast<size_t>(frame.payload_length) ||
                    frame.size > size - pos ||
                    strnlen(frame.name, VSL_IPC_PROTO_NAME_SIZE) >=
                        VSL_IPC_PROTO_NAME_SIZE)
                        abort();

                vsl_buffer again;
                vsl_buffer_init(&again);
                vsl_ipc_proto_begin_command(&again, frame.name,
                                            frame.request_id);
                vsl_buffer_append(&again, frame.payload, frame.payload_length);
                vsl_ipc_proto_end_command(&again, 0);
                // The writer sees only the name up to its terminator, the id and the payload.
                // Header bytes that these do not determine must therefore be refused by the
                // reader, or the comparison fails.
                if (again.length != frame.size ||
                    memcmp(again.data, data + pos, frame.size) != 0)
                        abort();
                vsl_buffer_destroy(&again);

                // Frames with other names get only the byte comparison above.
                if (!strcmp(frame.name, VSL_IPC_PROTO_KEYGEN))
                        check_keygen(&frame);
                else if (!strcmp(frame.name, VSL_IPC_PROTO_RESPONSE))
                        check_response(&frame);
                else if (!strcmp(frame.name, VSL_IPC_PROTO_SUB_ADD) ||
                         !strcmp(frame.name, VSL_IPC_PROTO_SUB_REMOVE) ||
                         !strcmp(frame.name, VSL_IPC_PROTO_CHAN_JOIN) ||
                         !strcmp(frame.name, VSL_IPC_PROTO_CHAN_LEAVE))
                        check_subscription_or_chan(&frame);

                // The size was checked to include the header and to fit in what is left, so pos
                // moves forward each time and size - pos cannot wrap.
                pos += frame.size;
        }
        return 0;
}
