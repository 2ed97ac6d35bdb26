/*
 * Parses the input as one decrypted message and checks the pointers and lengths the parser
 * returns. First each part is tested for lying inside the input, then the parts are tested against
 * each other for order.
 */
#include "vsl-proto.h"

#include "fuzz-util.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Every part of a parsed plaintext lies inside it, in order, the signed
// data ends where the ack does and the signature ends the plaintext.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        if (size > UINT32_MAX)
                return 0;

        const uint8_t *end = data + size;
        vsl_proto_decrypted_msg msg;
        if (!vsl_proto_get_decrypted_msg(data, size, &msg))
                return 0;

        if (!vsl_fuzz_inside(data, end, msg.sender_signing_key, 64) ||
            !vsl_fuzz_inside(data, end, msg.sender_encryption_key, 64) ||
            !vsl_fuzz_inside(data, end, msg.destination_ripe, 20) ||
            !vsl_fuzz_inside(data, end, msg.message, msg.message_length) ||
            !vsl_fuzz_inside(data, end, msg.ack, msg.ack_length) ||
            !vsl_fuzz_inside(data, end, msg.sig, msg.sig_length))
                abort();

        // The first three tests allow gaps between parts, while the last two demand exact ends.
        // signed_data_length counts from the start of the plaintext, not from the message.
        if (msg.destination_ripe < msg.sender_encryption_key + 64 ||
            msg.message < msg.destination_ripe + 20 ||
            msg.ack < msg.message + msg.message_length ||
            msg.ack + msg.ack_length != data + msg.signed_data_length ||
            msg.sig + msg.sig_length != end)
                abort();

        // For sender versions up to 2 both proof of work values must come out as 1000.
        if (msg.sender_address_version <= 2 &&
            (msg.pow_per_byte != 1000 || msg.pow_extra_bytes != 1000))
                abort();

        return 0;
}
