// Broadcasts from the network through the checks that the crypto worker
// runs on them: never a crash, a leak or a read outside the input, and
// nothing accepted that does not parse again. Whoever knows an address can
// encrypt to its broadcast key, so the plaintext is the attacker's. The
// first byte chooses what the rest is: 0 a plaintext sent in a version 5
// broadcast of a version 4 address, 1 one in a version 4 broadcast of a
// version 3 address, anything else the whole object. The two headers are
// those of two broadcasts of the reference client, so that its plaintexts
// (the seeds) verify.
#include "vsl-crypto.h"

#include "vsl-address.h"
#include "vsl-buffer.h"
#include "vsl-ecc.h"
#include "vsl-key.h"
#include "vsl-proto.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Header after the nonce: expiry, type 3, version, stream 1 (and tag).
const uint8_t v5_header[] = {
    0x00, 0x00, 0x00, 0x00, 0x6b, 0x2b, 0x31, 0xb7, 0x00, 0x00, 0x00, 0x03,
    0x05, 0x01, 0xd6, 0x29, 0x81, 0xdb, 0xe0, 0x6f, 0x6b, 0xe7, 0xaa, 0xb6,
    0x31, 0xae, 0x3a, 0xd7, 0x11, 0x00, 0x0c, 0x2c, 0xf5, 0x12, 0xe8, 0xfb,
    0x42, 0x3b, 0x2e, 0x9d, 0x9b, 0xfa, 0xfa, 0xdc, 0x00, 0x14,
};
const uint8_t v4_header[] = {
    0x00, 0x00, 0x00, 0x00, 0x6b, 0x2b, 0x31,
    0xb9, 0x00, 0x00, 0x00, 0x03, 0x04, 0x01,
};
const char *const addresses[] = {
    "BM-2cVHSkrXp35hbpw3wQHeQ3nXouLNvAPUnA",
    "BM-2DAaEPgzEJKUxadW3hujN8dDaMHgtxCoDw",
};
constexpr size_t max_input = 8192;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        static vsl_ecc *ecc = vsl_ecc_new();
        static vsl_crypto_broadcast_key *keys = [] {
                static vsl_crypto_broadcast_key k[2];
                for (int i = 0; i < 2; i++) {
                        if (!vsl_address_decode(&k[i].address, addresses[i]))
                                abort();
                        vsl_address_get_broadcast_key(
                            &k[i].address, k[i].private_key, nullptr);
                }
                return k;
        }();

        if (size == 0 || size > max_input)
                return 0;

        vsl_buffer object;
        vsl_buffer_init(&object);

        if (data[0] <= 1) {
                const vsl_crypto_broadcast_key &to = keys[data[0]];
                vsl_proto_add_64(&object, 0);
                if (data[0] == 0)
                        vsl_buffer_append(&object, v5_header, sizeof v5_header);
                else
                        vsl_buffer_append(&object, v4_header, sizeof v4_header);
                EC_POINT *point =
                    vsl_ecc_make_pub_key_point(ecc, to.private_key);
                vsl_ecc_encrypt_with_point(ecc, point, data + 1, size - 1,
                                           &object);
                EC_POINT_free(point);
        } else {
                vsl_buffer_append(&object, data + 1, size - 1);
        }

        int index;
        vsl_key *sender = nullptr;
        vsl_blob *plaintext = vsl_crypto_handle_decrypt_broadcast(
            ecc, object.data, object.length, keys, 2, &index, &sender);
        if (plaintext) {
                vsl_proto_decrypted_broadcast b;
                if (index < 0 || index > 1 || sender == nullptr ||
                    !vsl_address_equal(&sender->address,
                                       &keys[index].address) ||
                    !vsl_proto_get_decrypted_broadcast(plaintext->data,
                                                       plaintext->size, &b))
                        abort();
        } else if (index != -1 || sender != nullptr) {
                abort();
        }
        vsl_blob_unref(plaintext);
        if (sender)
                vsl_key_unref(sender);

        vsl_buffer_destroy(&object);
        return 0;
}
