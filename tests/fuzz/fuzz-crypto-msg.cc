// Msg objects from the network through the decryption that the crypto
// worker runs on them: never a crash, a leak or a read outside the input.
// The first byte chooses what the rest is: 0 the ECIES payload of a msg
// object, 1 a plaintext that is encrypted for the key, anything else the
// whole object. The first two get enough proof of work for the key's small
// demand so that decryption is really attempted.
#include "vsl-crypto.h"

#include "vsl-buffer.h"
#include "vsl-ecc.h"
#include "vsl-key.h"
#include "vsl-pow.h"
#include "vsl-proto.h"

namespace
{

const uint8_t private_signing_key[VSL_ECC_PRIVATE_KEY_SIZE] = {
    0x93, 0xd0, 0xb6, 0x13, 0x71, 0xa5, 0x4b, 0x53, 0xdf, 0x14, 0x3b,
    0x95, 0x40, 0x35, 0xd6, 0x12, 0xf8, 0xef, 0xa8, 0xa3, 0xed, 0x1c,
    0xf8, 0x42, 0xc2, 0x18, 0x6b, 0xfd, 0x8f, 0x87, 0x66, 0x65,
};
const uint8_t private_encryption_key[VSL_ECC_PRIVATE_KEY_SIZE] = {
    0x4b, 0x0b, 0x73, 0xa5, 0x4e, 0x19, 0xb0, 0x59, 0xdc, 0x27, 0x4a,
    0xb6, 0x9d, 0xf0, 0x95, 0xfe, 0x69, 0x9f, 0x43, 0xb1, 0x73, 0x97,
    0xbc, 0xa2, 0x6f, 0xdf, 0x40, 0xf4, 0xd7, 0x40, 0x0a, 0x3a,
};
constexpr int64_t expires = 1767225600;
// Keeps the nonce search, about one trial per byte, short.
constexpr size_t max_input = 4096;

vsl_key *make_key(vsl_ecc *ecc)
{
        vsl_key_params params{};
        params.flags =
            VSL_KEY_PARAM_PRIVATE_KEYS | VSL_KEY_PARAM_POW_DIFFICULTY;
        params.private_signing_key = private_signing_key;
        params.private_encryption_key = private_encryption_key;
        params.pow_per_byte = 1;
        params.pow_extra_bytes = 1;
        return vsl_key_new(ecc, &params);
}

// Fills in a nonce that meets the key's demand at the expiry time.
void solve_pow(vsl_buffer *object)
{
        uint8_t initial_hash[VSL_PROTO_SHA512_SIZE];
        vsl_proto_sha512(object->data + 8, object->length - 8, initial_hash);

        uint64_t target = vsl_pow_calculate_target(object->length, 1, 1, 0);
        uint64_t nonce = 0;
        if (!vsl_pow_search(VSL_POW_PATH_SCALAR, initial_hash, target, 0, 1,
                            UINT64_C(1) << 32, &nonce))
                return;
        vsl_proto_put_64(object->data, nonce);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        static vsl_ecc *ecc = vsl_ecc_new();
        static vsl_key *key = make_key(ecc);

        if (size == 0 || size > max_input)
                return 0;

        vsl_buffer object;
        vsl_buffer_init(&object);

        if (data[0] <= 1) {
                vsl_proto_add_64(&object, 0);
                vsl_proto_add_64(&object, static_cast<uint64_t>(expires));
                vsl_proto_add_32(&object, VSL_PROTO_INV_TYPE_MSG);
                vsl_proto_add_var_int(&object, 1);
                vsl_proto_add_var_int(&object, 1);
                if (data[0] == 0)
                        vsl_buffer_append(&object, data + 1, size - 1);
                else
                        vsl_ecc_encrypt_with_point(
                            ecc, EC_KEY_get0_public_key(key->encryption_key),
                            data + 1, size - 1, &object);
                solve_pow(&object);
        } else {
                vsl_proto_object_header header;
                // The keyring hands over only objects whose header parses.
                if (vsl_proto_get_object_header(data + 1, size - 1, &header) <
                    0) {
                        vsl_buffer_destroy(&object);
                        return 0;
                }
                vsl_buffer_append(&object, data + 1, size - 1);
        }

        vsl_key *chosen = nullptr;
        vsl_blob *result = vsl_crypto_handle_decrypt_msg(
            ecc, object.data, object.length, &key, 1, expires, &chosen);
        vsl_blob_unref(result);
        if (chosen)
                vsl_key_unref(chosen);

        vsl_buffer_destroy(&object);
        return 0;
}
