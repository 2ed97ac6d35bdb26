/*
 * Encrypts messages to secp256k1 public keys and decrypts them, using an ephemeral ECDH exchange,
 * AES-256-CBC and HMAC-SHA256, and builds the keys this needs. A message is laid out as IV, curve
 * type, the two length-prefixed coordinates of the ephemeral public key, ciphertext and MAC.
 * Encryption runs as begin, update and end, in that order on one context, because the derived
 * keys, the cipher state and the MAC's start offset stay in the context between calls. Decryption
 * is a single call that keeps its keys on the stack. Key and point functions share scratch numbers
 * and a scratch point, so one context must not be used by two threads at once.
 */
#include "vsl-ecc.h"

#include "vsl-proto.h"
#include "vsl-util.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/ecdh.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

// The constant goes into each message as its curve type while the library's number selects the
// group, so the two must agree.
static_assert(NID_secp256k1 == VSL_ECC_CURVE_TYPE);

namespace
{

constexpr size_t key_size = 32;
// Offset of the first coordinate's length field: the IV and the two-byte curve type come before
// it.
constexpr size_t header_size = VSL_ECC_IV_SIZE + 2;
// The cipher and HMAC interfaces count in int; feed them in pieces below
// that.
constexpr size_t max_chunk = 1 << 30;

// The ECDH secret is the X coordinate, zero-filled to 32 bytes; the
// cipher key and the MAC key are the two halves of its SHA-512 digest.
void *kdf_sha512(const void *in, size_t inlen, void *out, size_t *outlen)
{
        // On entry *outlen is the room in out. Returning null makes ECDH_compute_key fail, which
        // its callers notice by comparing the returned length.
        if (*outlen < VSL_PROTO_SHA512_SIZE)
                return nullptr;

        vsl_proto_sha512(in, inlen, static_cast<uint8_t *>(out));
        *outlen = VSL_PROTO_SHA512_SIZE;

        return out;
}

// Setting the key restarts the shared HMAC context, so nothing carries over from an earlier MAC
// and both encryption and decryption can use it.
void compute_mac(vsl_ecc *ecc, const uint8_t *mac_key, const uint8_t *data,
                 size_t length, uint8_t *mac)
{
        HMAC_CTX *ctx = ecc->hmac_ctx;
        unsigned int mac_length;

        // No digest: the one the context was created with, not fetched
        // again.
        vsl_assert(HMAC_Init_ex(ctx, mac_key, key_size, nullptr, nullptr));
        while (length > 0) {
                size_t piece = length < max_chunk ? length : max_chunk;
                vsl_assert(HMAC_Update(ctx, data, piece));
                data += piece;
                length -= piece;
        }
        vsl_assert(HMAC_Final(ctx, mac, &mac_length));
        vsl_assert(mac_length == VSL_ECC_MAC_SIZE);
}

// High byte first, whatever the host's byte order: 32 is written as 00 20. The value must fit in
// 16 bits, as higher bits are dropped.
void append_uint16(vsl_buffer *buffer, unsigned value)
{
        uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value)};
        vsl_buffer_append(buffer, bytes, sizeof bytes);
}

unsigned read_uint16(const uint8_t *p)
{
        return (static_cast<unsigned>(p[0]) << 8) | p[1];
}

// BN_num_bytes leaves out leading zero bytes, so the field varies in length: a coordinate whose
// top byte is zero is written as 00 1F and 31 bytes. The room is reserved first because BN_bn2bin
// writes straight into the buffer, and the data pointer is read after that, since growing may move
// it.
void append_coordinate(vsl_buffer *buffer, const BIGNUM *bn)
{
        int length = BN_num_bytes(bn);

        append_uint16(buffer, length);
        vsl_buffer_ensure_size(buffer, buffer->length + length);
        BN_bn2bin(bn, buffer->data + buffer->length);
        buffer->length += length;
}

// RAND_bytes can return -1 as well as 0 on failure, so the result is compared with 1 and not just
// tested for non-zero.
bool random_bytes(uint8_t *data, size_t length)
{
        return RAND_bytes(data, static_cast<int>(length)) == 1;
}

// Runs a cipher over `length` bytes, appending its output to `out`.
bool cipher_update(EVP_CIPHER_CTX *ctx, const uint8_t *data, size_t length,
                   vsl_buffer *out)
{
        while (length > 0) {
                size_t piece = length < max_chunk ? length : max_chunk;
                int out_length;

                // CBC works in 16-byte blocks and holds back what does not fill one, so a call can
                // release bytes kept from the previous one. The extra block of room covers that.
                // Encrypting 20 bytes from a fresh start yields 16 now and keeps 4.
                vsl_buffer_ensure_size(out, out->length + piece +
                                                EVP_MAX_BLOCK_LENGTH);
                if (!EVP_CipherUpdate(ctx, out->data + out->length, &out_length,
                                      data, static_cast<int>(piece)))
                        return false;
                out->length += out_length;
                data += piece;
                length -= piece;
        }
        return true;
}

// When encrypting, this writes the last block with its padding, a full block of it if the data
// ended on a block boundary. When decrypting, it checks the padding and fails if that is malformed
// or the input was not whole blocks; the length is then left as it was.
bool cipher_final(EVP_CIPHER_CTX *ctx, vsl_buffer *out)
{
        int out_length;

        vsl_buffer_ensure_size(out, out->length + EVP_MAX_BLOCK_LENGTH);
        if (!EVP_CipherFinal_ex(ctx, out->data + out->length, &out_length))
                return false;
        out->length += out_length;
        return true;
}

} // namespace

vsl_ecc *vsl_ecc_new()
{
        vsl_ecc *ecc = vsl_new<vsl_ecc>();

        ecc->bn_ctx = BN_CTX_new();
        if (ecc->bn_ctx == nullptr)
                vsl_fatal("Error creating BN_CTX");

        ecc->bn = BN_new();
        ecc->bn2 = BN_new();
        if (ecc->bn == nullptr || ecc->bn2 == nullptr)
                vsl_fatal("Error creating BN_CTX");

        ecc->group = EC_GROUP_new_by_curve_name(NID_secp256k1);
        if (ecc->group == nullptr)
                vsl_fatal("Error creating EC_GROUP");

        ecc->pub_key_point = EC_POINT_new(ecc->group);
        if (ecc->pub_key_point == nullptr)
                vsl_fatal("Error creating EC_GROUP");

        ecc->hmac_data_start = 0;
        memset(ecc->ecdh_keybuffer, 0, sizeof ecc->ecdh_keybuffer);

        // The decryption context gets its cipher here once, which is why decrypt_with_keys passes
        // only a key and IV. The encryption context stays without a cipher until encrypt_begin
        // sets one.
        ecc->cipher_ctx = EVP_CIPHER_CTX_new();
        ecc->decrypt_ctx = EVP_CIPHER_CTX_new();
        if (ecc->cipher_ctx == nullptr || ecc->decrypt_ctx == nullptr ||
            !EVP_DecryptInit_ex(ecc->decrypt_ctx, EVP_aes_256_cbc(), nullptr,
                                nullptr, nullptr))
                vsl_fatal("Error creating EVP_CIPHER_CTX");

        // A placeholder key; every MAC sets its own.
        const uint8_t no_key[key_size] = {};
        ecc->hmac_ctx = HMAC_CTX_new();
        if (ecc->hmac_ctx == nullptr ||
            !HMAC_Init_ex(ecc->hmac_ctx, no_key, key_size, EVP_sha256(),
                          nullptr))
                vsl_fatal("Error creating HMAC_CTX");

        return ecc;
}

// Accepts null. The key buffer and both scratch numbers are wiped as well as released, because
// they can still hold derived keys or a private key from the last call.
void vsl_ecc_free(vsl_ecc *ecc)
{
        if (ecc == nullptr)
                return;

        HMAC_CTX_free(ecc->hmac_ctx);
        EVP_CIPHER_CTX_free(ecc->decrypt_ctx);
        EVP_CIPHER_CTX_free(ecc->cipher_ctx);
        OPENSSL_cleanse(ecc->ecdh_keybuffer, sizeof ecc->ecdh_keybuffer);
        EC_POINT_free(ecc->pub_key_point);
        EC_GROUP_free(ecc->group);
        BN_clear_free(ecc->bn2);
        BN_clear_free(ecc->bn);
        BN_CTX_free(ecc->bn_ctx);
        vsl_free(ecc);
}

// The caller owns the returned point. The private key is read as a big-endian number into ecc->bn,
// overwriting what was there, and is multiplied by the curve's generator.
EC_POINT *vsl_ecc_make_pub_key_point(vsl_ecc *ecc, const uint8_t *private_key)
{
        EC_POINT *point = EC_POINT_new(ecc->group);

        vsl_assert(point != nullptr);
        vsl_assert(BN_bin2bn(private_key, VSL_ECC_PRIVATE_KEY_SIZE, ecc->bn));
        vsl_assert(EC_POINT_mul(ecc->group, point, ecc->bn, nullptr, nullptr,
                                ecc->bn_ctx));

        return point;
}

void vsl_ecc_make_pub_key_bin(vsl_ecc *ecc, const uint8_t *private_key,
                              uint8_t *public_key)
{
        EC_POINT *point = vsl_ecc_make_pub_key_point(ecc, private_key);
        size_t length = EC_POINT_point2oct(
            ecc->group, point, POINT_CONVERSION_UNCOMPRESSED, public_key,
            VSL_ECC_PUBLIC_KEY_SIZE, ecc->bn_ctx);

        // The point at infinity encodes to a single byte, so this check also fails for a private
        // key that has no public point.
        vsl_assert(length == VSL_ECC_PUBLIC_KEY_SIZE);
        EC_POINT_free(point);
}

// Copies the key's stored point out in uncompressed form. The point still belongs to the key and
// is not freed here; a key without a public part fails the assertion.
void vsl_ecc_get_pub_key(vsl_ecc *ecc, const EC_KEY *key, uint8_t *public_key)
{
        const EC_POINT *point = EC_KEY_get0_public_key(key);

        vsl_assert(point != nullptr);
        size_t length = EC_POINT_point2oct(
            ecc->group, point, POINT_CONVERSION_UNCOMPRESSED, public_key,
            VSL_ECC_PUBLIC_KEY_SIZE, ecc->bn_ctx);
        vsl_assert(length == VSL_ECC_PUBLIC_KEY_SIZE);
}

// Derives the public half from the private one, and returns null for a key such as all zeros,
// whose product is the point at infinity. The caller frees the result.
EC_KEY *vsl_ecc_create_key(vsl_ecc *ecc, const uint8_t *private_key)
{
        vsl_return_val_if_fail(private_key != nullptr, nullptr);

        EC_KEY *key = EC_KEY_new();

        vsl_assert(key != nullptr);
        vsl_assert(EC_KEY_set_group(key, ecc->group));
        vsl_assert(BN_bin2bn(private_key, VSL_ECC_PRIVATE_KEY_SIZE, ecc->bn));

        // A number that is a multiple of the group order has no public
        // point; such a key can only come from a damaged file.
        vsl_assert(EC_POINT_mul(ecc->group, ecc->pub_key_point, ecc->bn,
                                nullptr, nullptr, ecc->bn_ctx));
        if (EC_POINT_is_at_infinity(ecc->group, ecc->pub_key_point)) {
                EC_KEY_free(key);
                return nullptr;
        }

        // Both setters store copies, so the scratch number and point are free for reuse once this
        // returns.
        vsl_assert(EC_KEY_set_private_key(key, ecc->bn));
        vsl_assert(EC_KEY_set_public_key(key, ecc->pub_key_point));

        return key;
}

EC_KEY *vsl_ecc_create_key_with_public(vsl_ecc *ecc, const uint8_t *private_key,
                                       const uint8_t *public_key)
{
        // Only the uncompressed form: the hybrid form would also parse
        // from 65 bytes but is not what the network sends.
        if (public_key[0] != 0x04)
                return nullptr;
        // The bytes may come from another party, so a bad point gives null here, whereas the
        // library calls further down are asserted.
        if (!EC_POINT_oct2point(ecc->group, ecc->pub_key_point, public_key,
                                VSL_ECC_PUBLIC_KEY_SIZE, ecc->bn_ctx) ||
            EC_POINT_is_on_curve(ecc->group, ecc->pub_key_point, ecc->bn_ctx) !=
                1)
                return nullptr;

        EC_KEY *key = EC_KEY_new();

        vsl_assert(key != nullptr);
        vsl_assert(EC_KEY_set_group(key, ecc->group));
        vsl_assert(EC_KEY_set_public_key(key, ecc->pub_key_point));

        // A null private key gives a public-only key, which vsl_ecc_decrypt cannot use. When one
        // is given it is stored beside the public key without deriving or comparing, so the caller
        // must pass a matching pair.
        if (private_key) {
                vsl_assert(
                    BN_bin2bn(private_key, VSL_ECC_PRIVATE_KEY_SIZE, ecc->bn));
                vsl_assert(EC_KEY_set_private_key(key, ecc->bn));
        }

        return key;
}

EC_KEY *vsl_ecc_create_random_key(vsl_ecc *ecc)
{
        uint8_t private_key[VSL_ECC_PRIVATE_KEY_SIZE];
        EC_KEY *key;

        // Draws again in the rare case that vsl_ecc_create_key finds no public point. Numbers
        // above the group order need no retry unless they are multiples of it.
        do {
                vsl_assert(random_bytes(private_key, sizeof private_key));
                key = vsl_ecc_create_key(ecc, private_key);
        } while (key == nullptr);

        OPENSSL_cleanse(private_key, sizeof private_key);

        return key;
}

namespace
{

// Consumes the ephemeral key.
void encrypt_begin(vsl_ecc *ecc, const EC_POINT *public_key_point, EC_KEY *key,
                   const uint8_t *iv, vsl_buffer *data_out)
{
        // Binds the key to OpenSSL's built-in implementation, so the exchange below does not
        // depend on the default method.
        vsl_assert(EC_KEY_set_method(key, EC_KEY_OpenSSL()));
        vsl_assert(ECDH_compute_key(ecc->ecdh_keybuffer,
                                    sizeof ecc->ecdh_keybuffer,
                                    public_key_point, key, kdf_sha512) ==
                   static_cast<int>(sizeof ecc->ecdh_keybuffer));

        // The buffer may already hold other data, which the MAC must not cover. If it holds 100
        // bytes, the IV lands at offset 100 and the MAC is computed from there.
        ecc->hmac_data_start = data_out->length;

        vsl_buffer_append(data_out, iv, VSL_ECC_IV_SIZE);
        append_uint16(data_out, VSL_ECC_CURVE_TYPE);
        // The recipient needs this ephemeral public point to reach the same secret with its own
        // private key.
        vsl_assert(EC_POINT_get_affine_coordinates(
            ecc->group, EC_KEY_get0_public_key(key), ecc->bn, ecc->bn2,
            ecc->bn_ctx));
        append_coordinate(data_out, ecc->bn);
        append_coordinate(data_out, ecc->bn2);

        EC_KEY_free(key);

        // The reset drops any encryption left unfinished. AES-256 takes its key from the first 32
        // bytes of the key buffer; the rest waits there for the MAC in vsl_ecc_encrypt_end.
        vsl_assert(EVP_CIPHER_CTX_reset(ecc->cipher_ctx));
        vsl_assert(EVP_EncryptInit_ex(ecc->cipher_ctx, EVP_aes_256_cbc(),
                                      nullptr, ecc->ecdh_keybuffer, iv));
}

} // namespace

// Key and IV come from the caller, so equal inputs give equal output. The ephemeral key must have
// a public point, or the assertion fails.
void vsl_ecc_encrypt_with_point_begin_fixed(
    vsl_ecc *ecc, const EC_POINT *public_key_point,
    const uint8_t *ephemeral_private_key, const uint8_t *iv,
    vsl_buffer *data_out)
{
        EC_KEY *key = vsl_ecc_create_key(ecc, ephemeral_private_key);

        vsl_assert(key != nullptr);
        encrypt_begin(ecc, public_key_point, key, iv, data_out);
}

// A fresh key and IV for every message make two encryptions of the same text differ.
void vsl_ecc_encrypt_with_point_begin(vsl_ecc *ecc,
                                      const EC_POINT *public_key_point,
                                      vsl_buffer *data_out)
{
        uint8_t iv[VSL_ECC_IV_SIZE];
        EC_KEY *key = vsl_ecc_create_random_key(ecc);

        vsl_assert(random_bytes(iv, sizeof iv));
        encrypt_begin(ecc, public_key_point, key, iv, data_out);
}

// May be called repeatedly with pieces of any size; a partial block waits in the cipher context.
// Pass the same buffer as to begin, because the MAC is computed over its contents at the end.
void vsl_ecc_encrypt_update(vsl_ecc *ecc, const uint8_t *data_in,
                            size_t data_in_length, vsl_buffer *data_out)
{
        vsl_assert(
            cipher_update(ecc->cipher_ctx, data_in, data_in_length, data_out));
}

void vsl_ecc_encrypt_end(vsl_ecc *ecc, vsl_buffer *data_out)
{
        uint8_t mac[VSL_ECC_MAC_SIZE];

        // The final block has to be in place before the MAC, which covers the padding too. For 5
        // bytes of text in an empty buffer, with a 16-byte IV and 32-byte coordinates, the header
        // takes 86 bytes and the ciphertext 16, so the MAC covers 102 bytes and the message ends
        // at 134.
        vsl_assert(cipher_final(ecc->cipher_ctx, data_out));
        vsl_assert(data_out->length >= ecc->hmac_data_start);

        compute_mac(ecc, ecc->ecdh_keybuffer + key_size,
                    data_out->data + ecc->hmac_data_start,
                    data_out->length - ecc->hmac_data_start, mac);
        vsl_buffer_append(data_out, mac, sizeof mac);

        // The keys are gone after this, so another message needs a new begin.
        OPENSSL_cleanse(ecc->ecdh_keybuffer, sizeof ecc->ecdh_keybuffer);
}

void vsl_ecc_encrypt_with_point(vsl_ecc *ecc, const EC_POINT *public_key_point,
                                const uint8_t *data_in, size_t data_in_length,
                                vsl_buffer *data_out)
{
        vsl_ecc_encrypt_with_point_begin(ecc, public_key_point, data_out);
        vsl_ecc_encrypt_update(ecc, data_in, data_in_length, data_out);
        vsl_ecc_encrypt_end(ecc, data_out);
}

namespace
{

// Reads a 2-byte length and that many bytes at *pos, within `length`.
bool read_coordinate(const uint8_t *data, size_t length, size_t *pos,
                     BIGNUM *bn)
{
        // Needs *pos <= length on entry, or the subtraction would wrap; each step keeps that true.
        // Comparing what remains, rather than adding to *pos, also avoids overflow. A field
        // claiming 32 bytes with 31 left is refused, and one of length zero reads as the number 0.
        if (length - *pos < 2)
                return false;
        size_t n = read_uint16(data + *pos);
        *pos += 2;
        if (length - *pos < n)
                return false;
        vsl_assert(BN_bin2bn(data + *pos, static_cast<int>(n), bn));
        *pos += n;
        return true;
}

// In the decryption context of its own, so that an encryption in progress
// on the same context is not disturbed. Setting the key and IV restarts
// it, whatever a failed decryption left behind.
bool decrypt_with_keys(vsl_ecc *ecc, const uint8_t *keys, const uint8_t *iv,
                       const uint8_t *ciphertext, size_t length,
                       vsl_buffer *data_out)
{
        EVP_CIPHER_CTX *ctx = ecc->decrypt_ctx;

        return EVP_DecryptInit_ex(ctx, nullptr, nullptr, keys, iv) &&
               cipher_update(ctx, ciphertext, length, data_out) &&
               cipher_final(ctx, data_out);
}

} // namespace

// Expects data_in to start at the IV, since the MAC is checked from its first byte. Malformed
// input gives false. If the MAC matches but the padding is bad, decrypted bytes may already have
// been appended to data_out, so callers should ignore its new contents on false.
bool vsl_ecc_decrypt(vsl_ecc *ecc, const EC_KEY *key, const uint8_t *data_in,
                     size_t data_in_length, vsl_buffer *data_out)
{
        uint8_t keys[sizeof ecc->ecdh_keybuffer];
        uint8_t mac[VSL_ECC_MAC_SIZE];
        size_t pos = header_size;

        // The first test keeps the subtraction from wrapping. Passing both leaves at least six
        // bytes after the IV, enough for the curve type and the first length field to be read.
        if (data_in_length < VSL_ECC_IV_SIZE ||
            data_in_length - VSL_ECC_IV_SIZE <= 5)
                return false;
        if (read_uint16(data_in + VSL_ECC_IV_SIZE) != VSL_ECC_CURVE_TYPE)
                return false;

        if (!read_coordinate(data_in, data_in_length, &pos, ecc->bn) ||
            !read_coordinate(data_in, data_in_length, &pos, ecc->bn2))
                return false;

        // Setting the coordinates refuses a point off the curve; check
        // again rather than rely on that.
        if (!EC_POINT_set_affine_coordinates(ecc->group, ecc->pub_key_point,
                                             ecc->bn, ecc->bn2, ecc->bn_ctx) ||
            EC_POINT_is_on_curve(ecc->group, ecc->pub_key_point, ecc->bn_ctx) !=
                1)
                return false;

        // The recipient's private key times the sender's ephemeral point is the same point the
        // sender computed, so the same key derivation gives the same two keys.
        if (ECDH_compute_key(keys, sizeof keys, ecc->pub_key_point, key,
                             kdf_sha512) != static_cast<int>(sizeof keys))
                return false;

        bool ok = false;

        // The coordinates were read within bounds, so pos cannot exceed the length here. In a
        // 134-byte message with pos at 86, mac_pos is 102 and the ciphertext is the 16 bytes
        // between them.
        if (data_in_length - pos >= VSL_ECC_MAC_SIZE) {
                size_t mac_pos = data_in_length - VSL_ECC_MAC_SIZE;

                compute_mac(ecc, keys + key_size, data_in, mac_pos, mac);
                // Nothing is decrypted before the MAC has matched.
                ok = CRYPTO_memcmp(mac, data_in + mac_pos, sizeof mac) == 0 &&
                     decrypt_with_keys(ecc, keys, data_in, data_in + pos,
                                       mac_pos - pos, data_out);
        }

        // The result is held in ok so that the keys are wiped whether or not decryption succeeded.
        OPENSSL_cleanse(keys, sizeof keys);

        return ok;
}
