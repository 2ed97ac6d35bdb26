// Pubkey objects from the network through the check that the crypto worker
// runs on them: never a crash, a leak or a read outside the input. With a
// first byte of 1 the rest becomes the encrypted body of a version 4 pubkey
// with the right tag for the wanted address, so that the checks behind the
// decryption are reached as well; otherwise the rest is the whole object.
#include "vsl-crypto.h"

#include "vsl-address.h"
#include "vsl-buffer.h"
#include "vsl-ecc.h"
#include "vsl-key.h"
#include "vsl-proto.h"

namespace
{

// A published example key pair in its wire form.
const uint8_t public_signing_key[VSL_PROTO_PUBLIC_KEY_SIZE] = {
    0x4a, 0x36, 0x7f, 0x04, 0x9e, 0xc1, 0x6c, 0xb6, 0xb6, 0x11, 0x8e,
    0xb7, 0x34, 0xa9, 0x96, 0x2d, 0x10, 0xb8, 0xdb, 0x59, 0xc8, 0x90,
    0xcd, 0x08, 0xf2, 0x10, 0xc4, 0x3f, 0xf0, 0x8b, 0xdf, 0x09, 0xd1,
    0x6f, 0x50, 0x2c, 0xa2, 0x6c, 0xd0, 0x71, 0x3f, 0x38, 0x98, 0x8a,
    0x12, 0x37, 0xf1, 0xfc, 0x8f, 0xa0, 0x7b, 0x15, 0x65, 0x3c, 0x99,
    0x6d, 0xc4, 0x01, 0x3a, 0xf6, 0xd1, 0x55, 0x05, 0xce,
};
const uint8_t public_encryption_key[VSL_PROTO_PUBLIC_KEY_SIZE] = {
    0x45, 0x97, 0xd5, 0x91, 0x77, 0xfc, 0x1d, 0x89, 0x55, 0x5d, 0x38,
    0x91, 0x5f, 0x58, 0x1b, 0x5f, 0xf2, 0x28, 0x6b, 0x39, 0xd0, 0x22,
    0xca, 0x02, 0x83, 0xd2, 0xbd, 0xd5, 0xc3, 0x6b, 0xe5, 0xd3, 0xce,
    0x7b, 0x9b, 0x97, 0x79, 0x23, 0x27, 0x85, 0x1a, 0x56, 0x27, 0x52,
    0xe4, 0xb7, 0x94, 0x75, 0xd1, 0xf5, 0x1f, 0x5a, 0x71, 0x35, 0x24,
    0x82, 0xb2, 0x41, 0x22, 0x7f, 0x45, 0xed, 0x36, 0xa9,
};

void check(vsl_ecc *ecc, const vsl_address *address, const uint8_t *data,
           size_t size)
{
        vsl_key *key = vsl_crypto_handle_check_pubkey(ecc, address, data, size);
        if (key)
                vsl_key_unref(key);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        static vsl_ecc *ecc = vsl_ecc_new();
        static vsl_address addresses[3];
        static bool initialised = false;

        if (!initialised) {
                for (int i = 0; i < 3; i++)
                        vsl_address_from_network_keys(&addresses[i], i + 2, 1,
                                                      public_signing_key,
                                                      public_encryption_key);
                initialised = true;
        }

        if (size > 0 && data[0] == 1) {
                const vsl_address *v4 = &addresses[2];
                uint8_t tag[VSL_ADDRESS_TAG_SIZE];
                uint8_t tag_private_key[VSL_ADDRESS_TAG_PRIVATE_KEY_SIZE];
                vsl_address_get_tag(v4, tag, tag_private_key);

                vsl_buffer object;
                vsl_buffer_init(&object);
                vsl_proto_add_64(&object, 0);
                vsl_proto_add_64(&object, 1767225600);
                vsl_proto_add_32(&object, VSL_PROTO_INV_TYPE_PUBKEY);
                vsl_proto_add_var_int(&object, 4);
                vsl_proto_add_var_int(&object, 1);
                vsl_buffer_append(&object, tag, sizeof tag);
                EC_POINT *point =
                    vsl_ecc_make_pub_key_point(ecc, tag_private_key);
                vsl_ecc_encrypt_with_point(ecc, point, data + 1, size - 1,
                                           &object);
                EC_POINT_free(point);

                check(ecc, v4, object.data, object.length);
                vsl_buffer_destroy(&object);
        } else {
                for (const vsl_address &address : addresses)
                        check(ecc, &address, data, size);
        }

        return 0;
}
