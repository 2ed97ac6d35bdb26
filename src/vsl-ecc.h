#ifndef VSL_ECC_H
#define VSL_ECC_H

#include "vsl-buffer.h"
#include "vsl-util.h"

#include <cstddef>
#include <cstdint>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

// Full public key: 0x04 || X || Y (32 bytes each). On the wire the 0x04
// is left out.
constexpr size_t VSL_ECC_PUBLIC_KEY_SIZE = 65;
constexpr size_t VSL_ECC_PRIVATE_KEY_SIZE = 32;
constexpr size_t VSL_ECC_IV_SIZE = 16;
constexpr size_t VSL_ECC_MAC_SIZE = 32;
// The curve type written into every payload: secp256k1.
constexpr int VSL_ECC_CURVE_TYPE = 714;

// A working context of one thread: scratch numbers and point, and the
// state of the one encryption that may be in progress on it. Key objects
// made through it are independent of it and may be read by any thread.
struct vsl_ecc {
        BN_CTX *bn_ctx;
        BIGNUM *bn, *bn2;
        EC_GROUP *group;
        EC_POINT *pub_key_point;
        size_t hmac_data_start;
        // Bytes 0..31 the cipher key, 32..63 the MAC key.
        uint8_t ecdh_keybuffer[64];
        EVP_CIPHER_CTX *cipher_ctx;
        // Kept for every MAC and decryption on this thread, each already
        // bound to its algorithm: every incoming object is tried with every
        // own key, and a fresh context fetches the algorithm each time.
        HMAC_CTX *hmac_ctx;
        EVP_CIPHER_CTX *decrypt_ctx;
};

vsl_ecc *vsl_ecc_new();
void vsl_ecc_free(vsl_ecc *ecc);
using vsl_ecc_ptr = vsl_unique_ptr<vsl_ecc, vsl_ecc_free>;

// Returns a new point (freed by the caller with EC_POINT_free): the public
// point of a 32-byte private key.
EC_POINT *vsl_ecc_make_pub_key_point(vsl_ecc *ecc, const uint8_t *private_key);
// Writes the 65-byte public key of a 32-byte private key.
void vsl_ecc_make_pub_key_bin(vsl_ecc *ecc, const uint8_t *private_key,
                              uint8_t *public_key);
// Writes the 65-byte public key of a key object.
void vsl_ecc_get_pub_key(vsl_ecc *ecc, const EC_KEY *key, uint8_t *public_key);

// Key objects are owned by the caller (EC_KEY_free).
// A key with the private number and the public point derived from it.
EC_KEY *vsl_ecc_create_key(vsl_ecc *ecc, const uint8_t *private_key);
// A key with the given 65-byte public point and, when `private_key` is not
// null, that private number (not checked against the point). Null when
// the 65 bytes are not a point of the curve.
EC_KEY *vsl_ecc_create_key_with_public(vsl_ecc *ecc, const uint8_t *private_key,
                                       const uint8_t *public_key);
// A key for 32 bytes from the cryptographic random generator.
EC_KEY *vsl_ecc_create_random_key(vsl_ecc *ecc);

// Streaming ECIES: begin, any number of updates, end, appending one
// encrypted payload (IV, curve, ephemeral point, ciphertext, MAC) to
// `data_out`. The same buffer is passed to every step, and no other
// encryption runs on the context in between.
void vsl_ecc_encrypt_with_point_begin(vsl_ecc *ecc,
                                      const EC_POINT *public_key_point,
                                      vsl_buffer *data_out);
// Begin with a given ephemeral private key and IV instead of random ones;
// only for reproducing known payloads.
void vsl_ecc_encrypt_with_point_begin_fixed(
    vsl_ecc *ecc, const EC_POINT *public_key_point,
    const uint8_t *ephemeral_private_key, const uint8_t *iv,
    vsl_buffer *data_out);
void vsl_ecc_encrypt_update(vsl_ecc *ecc, const uint8_t *data_in,
                            size_t data_in_length, vsl_buffer *data_out);
void vsl_ecc_encrypt_end(vsl_ecc *ecc, vsl_buffer *data_out);
void vsl_ecc_encrypt_with_point(vsl_ecc *ecc, const EC_POINT *public_key_point,
                                const uint8_t *data_in, size_t data_in_length,
                                vsl_buffer *data_out);

// Decrypts one payload with the private number of `key`, appending the
// plaintext to `data_out`. False for any malformed, foreign or forged
// payload; bytes appended before a late padding failure stay in
// `data_out`, so callers trying several keys restore its length.
bool vsl_ecc_decrypt(vsl_ecc *ecc, const EC_KEY *key, const uint8_t *data_in,
                     size_t data_in_length, vsl_buffer *data_out);

#endif
