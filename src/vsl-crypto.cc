#include "vsl-crypto.h"

#include "vsl-list.h"
#include "vsl-log.h"
#include "vsl-main-context.h"
#include "vsl-pow.h"
#include "vsl-proto.h"
#include "vsl-slice.h"
#include "vsl-util.h"
#include "vsl-worker.h"

#include <array>
#include <cinttypes>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace
{

// Lifetimes the daemon gives the objects it builds.
constexpr int64_t pubkey_lifetime = 28 * 24 * 60 * 60;
constexpr int64_t msg_lifetime = 7 * 24 * 60 * 60;
// The only behaviour bit the daemon announces: it sends acknowledgements.
constexpr uint32_t behaviours = 1;
// A key search looks whether it has been cancelled this often. One attempt
// is a point multiplication (a quarter of a millisecond on a desktop, a few
// times that on a small board), so taking the mutex this rarely costs
// nothing measurable and a cancelled search stops within a tenth of a
// second.
constexpr int search_check_interval = 64;

// One thread of the worker with its own queue. Key searches have one to
// themselves: a search for leading zero bytes may run for minutes, and
// everything else (pubkeys, messages, decryption, acknowledgement data)
// must not wait behind it. A single search thread keeps key creation to
// one processor, beside the proof-of-work threads that take them all.
struct worker_thread {
        vsl_crypto *crypto;
        // Wakes this thread; waits on crypto->worker.mutex.
        std::condition_variable cond;
        pthread_t thread;
        // Cookies waiting for this thread, oldest first; guarded by
        // crypto->worker.mutex.
        vsl_list queue;
        // Only this thread uses it once the thread runs.
        vsl_ecc *ecc;
};

enum worker_index {
        requests_worker,
        search_worker,
        n_workers,
};

} // namespace

struct vsl_crypto {
        // Its mutex guards the queues and the cookie allocator too.
        vsl_worker worker;
        // Shared by the main thread and the workers; guarded by
        // worker.mutex.
        vsl_slice_allocator cookie_allocator;
        worker_thread workers[n_workers];
};

struct vsl_crypto_cookie {
        // Queued in the queue of its thread (see operations).
        vsl_worker_request request;
        vsl_crypto_cookie_type type;
        union {
                vsl_crypto_create_key_func create_key;
                vsl_crypto_create_pubkey_blob_func create_pubkey_blob;
                vsl_crypto_create_msg_blob_func create_msg_blob;
                vsl_crypto_decrypt_msg_func decrypt_msg;
                vsl_crypto_generate_ackdata_func generate_ackdata;
                vsl_crypto_decrypt_broadcast_func decrypt_broadcast;
        } func;
        void *user_data;
        vsl_crypto *crypto;

        struct create_key_data {
                vsl_key_params params; // label points at the copy below
                char *label;
                int leading_zeroes;
                vsl_key *key;
        };
        struct create_pubkey_blob_data {
                vsl_key *key;
                vsl_blob *blob;
        };
        struct check_pubkey_data {
                vsl_address address;
                vsl_blob *blob;
                vsl_key *key;
        };
        struct create_msg_blob_data {
                vsl_key *from_key;
                vsl_key *to_key;
                vsl_blob *content;
                int64_t timestamp;
                vsl_blob *result;
        };
        struct create_public_key_data {
                vsl_key_params params; // key pointers point at the copies
                char *label;
                uint8_t public_signing_key[VSL_ECC_PUBLIC_KEY_SIZE];
                uint8_t public_encryption_key[VSL_ECC_PUBLIC_KEY_SIZE];
                vsl_key *key;
        };
        struct decrypt_msg_data {
                vsl_blob *blob;
                vsl_key **keys;
                int n_keys;
                vsl_key *chosen_key;
                vsl_blob *result;
        };
        struct generate_ackdata_data {
                uint8_t ackdata[VSL_CRYPTO_ACKDATA_SIZE];
        };
        struct create_chan_key_data {
                uint8_t *passphrase;
                size_t length;
                vsl_key *key;
        };
        struct decrypt_broadcast_data {
                vsl_blob *blob;
                vsl_crypto_broadcast_key *keys;
                int n_keys;
                int index;
                vsl_key *sender;
                vsl_blob *result;
        };
        struct create_broadcast_blob_data {
                vsl_key *from_key;
                vsl_blob *plaintext;
                int64_t timestamp;
                vsl_blob *result;
        };

        union {
                create_key_data create_key;
                create_pubkey_blob_data create_pubkey_blob;
                check_pubkey_data check_pubkey;
                create_msg_blob_data create_msg_blob;
                create_public_key_data create_public_key;
                decrypt_msg_data decrypt_msg;
                generate_ackdata_data generate_ackdata;
                create_chan_key_data create_chan_key;
                decrypt_broadcast_data decrypt_broadcast;
                create_broadcast_blob_data create_broadcast_blob;
        } data;
};

namespace
{

// ---------------------------------------------------------------------
// Hashes and signatures.

// Both digests that a signature may have been made over.
struct signed_data_digests {
        uint8_t sha1[SHA_DIGEST_LENGTH];
        uint8_t sha256[SHA256_DIGEST_LENGTH];
};

// Feeds the signed data piece by piece. The low-level interfaces: the
// one-shot helpers of newer libcrypto look the algorithm up on every call
// under a lock that all threads share.
class digester
{
      public:
        digester()
        {
                SHA1_Init(&sha1);
                SHA256_Init(&sha256);
        }

        void update(const void *data, size_t length)
        {
                SHA1_Update(&sha1, data, length);
                SHA256_Update(&sha256, data, length);
        }

        void finish(signed_data_digests *digests)
        {
                SHA1_Final(digests->sha1, &sha1);
                SHA256_Final(digests->sha256, &sha256);
        }

      private:
        SHA_CTX sha1;
        SHA256_CTX sha256;
};

// Only SHA-1 is ever signed with.
class sha1_digester
{
      public:
        sha1_digester() { SHA1_Init(&ctx); }
        void update(const void *data, size_t length)
        {
                SHA1_Update(&ctx, data, length);
        }
        void finish(uint8_t digest[SHA_DIGEST_LENGTH])
        {
                SHA1_Final(digest, &ctx);
        }

      private:
        SHA_CTX ctx;
};

// Appends var_int(length) and the DER signature of the SHA-1 digest.
void append_signature_from_digest(const EC_KEY *signing_key,
                                  const uint8_t digest[SHA_DIGEST_LENGTH],
                                  vsl_buffer *out)
{
        int max_length = ECDSA_size(signing_key);
        vsl_assert(max_length > 0);

        auto *signature = vsl_new<uint8_t>(max_length);
        unsigned int signature_length = 0;

        // The key is our own: a failure here is a broken key or libcrypto.
        vsl_assert(ECDSA_sign(0, digest, SHA_DIGEST_LENGTH, signature,
                              &signature_length,
                              const_cast<EC_KEY *>(signing_key)) == 1);
        vsl_proto_add_var_int(out, signature_length);
        vsl_buffer_append(out, signature, signature_length);
        vsl_free(signature);
}

bool verify_digest(const uint8_t *digest, int digest_length,
                   const uint8_t *signature, size_t signature_length,
                   EC_KEY *key)
{
        // Only a report of success counts; -1 (an error) is a failure too.
        return ECDSA_verify(0, digest, digest_length, signature,
                            static_cast<int>(signature_length), key) == 1;
}

bool check_signature_for_digests(vsl_ecc *ecc, const uint8_t *public_key,
                                 const signed_data_digests *digests,
                                 const uint8_t *signature,
                                 size_t signature_length)
{
        if (signature_length > INT_MAX)
                return false;

        uint8_t full_key[VSL_ECC_PUBLIC_KEY_SIZE];
        full_key[0] = 0x04;
        memcpy(full_key + 1, public_key, VSL_PROTO_PUBLIC_KEY_SIZE);

        EC_KEY *key = vsl_ecc_create_key_with_public(ecc, nullptr, full_key);
        if (key == nullptr)
                return false;

        // The protocol signs SHA-1 digests, but current clients of the
        // network sign SHA-256 ones and accept both; so do we.
        bool ok = verify_digest(digests->sha1, sizeof digests->sha1, signature,
                                signature_length, key) ||
                  verify_digest(digests->sha256, sizeof digests->sha256,
                                signature, signature_length, key);

        EC_KEY_free(key);
        return ok;
}

void random_bytes(uint8_t *data, size_t length)
{
        vsl_assert(RAND_bytes(data, static_cast<int>(length)) == 1);
}

int count_leading_zeroes(const uint8_t *ripe)
{
        int n = 0;
        while (n < static_cast<int>(VSL_ADDRESS_RIPE_SIZE) && ripe[n] == 0)
                n++;
        return n;
}

// var_int difficulties from the network into the int that keys hold; a
// value beyond the range stays the largest one rather than wrapping to a
// small or negative demand.
int clamp_difficulty(uint64_t value)
{
        return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// Behaviours and both public keys in their wire form: how the body of
// every pubkey version starts.
void append_key_base(const vsl_key *key, vsl_buffer *out)
{
        vsl_proto_add_32(out, behaviours);
        vsl_proto_add_public_key(out, key->signing_key);
        vsl_proto_add_public_key(out, key->encryption_key);
}

void append_difficulty(const vsl_key *key, vsl_buffer *out)
{
        vsl_proto_add_var_int(
            out, static_cast<uint64_t>(
                     key->pow_per_byte < 0 ? 0 : key->pow_per_byte));
        vsl_proto_add_var_int(
            out, static_cast<uint64_t>(
                     key->pow_extra_bytes < 0 ? 0 : key->pow_extra_bytes));
}

vsl_blob *buffer_to_blob(vsl_buffer *buffer)
{
        vsl_blob *blob = vsl_blob_new(buffer->data, buffer->length);
        vsl_buffer_destroy(buffer);
        return blob;
}

// The expiry time comes from the object, so the difference may not fit.
int remaining_time_until(int64_t expires_time, int64_t now)
{
        int64_t remaining;
        if (__builtin_sub_overflow(expires_time, now, &remaining))
                return expires_time < now ? INT_MIN : INT_MAX;
        if (remaining > INT_MAX)
                return INT_MAX;
        if (remaining < INT_MIN)
                return INT_MIN;
        return static_cast<int>(remaining);
}

// ---------------------------------------------------------------------
// The operations.

// A candidate pair of a key search: the two private keys, their public
// halves in full form (signing key first: what the ripe is hashed from)
// and the ripe. The private keys are wiped when it goes.
struct key_pair {
        uint8_t private_signing_key[VSL_ECC_PRIVATE_KEY_SIZE];
        uint8_t private_encryption_key[VSL_ECC_PRIVATE_KEY_SIZE];
        uint8_t public_keys[2 * VSL_ECC_PUBLIC_KEY_SIZE];
        uint8_t ripe[VSL_ADDRESS_RIPE_SIZE];

        ~key_pair()
        {
                OPENSSL_cleanse(private_signing_key,
                                sizeof private_signing_key);
                OPENSSL_cleanse(private_encryption_key,
                                sizeof private_encryption_key);
        }
};

// Lets next(pair, attempt) fill in the private and public keys of attempt
// 1, 2 and so on until a ripe starts with `leading_zeroes` zero bytes, and
// returns true; false when `stopped`, asked every search_check_interval
// attempts, said so first. `attempts` counts the attempts either way.
template <typename Next, typename Stopped>
bool search_key_pair(key_pair *pair, int leading_zeroes, Next next,
                     Stopped stopped, int *attempts)
{
        for (int attempt = 1;; attempt++) {
                *attempts = attempt;
                next(pair, attempt);
                vsl_proto_address_hash(pair->public_keys,
                                       sizeof pair->public_keys, pair->ripe);
                if (count_leading_zeroes(pair->ripe) >= leading_zeroes)
                        return true;
                if (attempt % search_check_interval == 0 && stopped())
                        return false;
        }
}

// The key of a pair found, with the other fields from `base_params`.
vsl_key *key_of_pair(vsl_ecc *ecc, const vsl_key_params *base_params,
                     const key_pair *pair)
{
        vsl_key_params params = *base_params;
        params.flags |= VSL_KEY_PARAM_PRIVATE_KEYS | VSL_KEY_PARAM_PUBLIC_KEYS |
                        VSL_KEY_PARAM_RIPE;
        params.private_signing_key = pair->private_signing_key;
        params.private_encryption_key = pair->private_encryption_key;
        params.public_signing_key = pair->public_keys;
        params.public_encryption_key =
            pair->public_keys + VSL_ECC_PUBLIC_KEY_SIZE;
        params.ripe = pair->ripe;

        vsl_key *key = vsl_key_new(ecc, &params);
        // Our own freshly computed points are on the curve.
        vsl_assert(key != nullptr);
        return key;
}

// Null when `stopped` said so before a pair was found; it is asked every
// search_check_interval attempts.
template <typename Stopped>
vsl_key *handle_create_key(vsl_ecc *ecc, const vsl_key_params *base_params,
                           int leading_zeroes, Stopped stopped)
{
        key_pair pair;
        int attempts;

        vsl_log("Generating key pair");

        random_bytes(pair.private_signing_key, sizeof pair.private_signing_key);
        vsl_ecc_make_pub_key_bin(ecc, pair.private_signing_key,
                                 pair.public_keys);

        // Only the encryption key is redrawn: one point multiplication per
        // attempt.
        auto next = [ecc](key_pair *p, int) {
                random_bytes(p->private_encryption_key,
                             sizeof p->private_encryption_key);
                vsl_ecc_make_pub_key_bin(ecc, p->private_encryption_key,
                                         p->public_keys +
                                             VSL_ECC_PUBLIC_KEY_SIZE);
        };
        if (!search_key_pair(&pair, leading_zeroes, next, stopped, &attempts)) {
                vsl_log("Key pair generation stopped after %i attempts",
                        attempts);
                return nullptr;
        }

        vsl_key *key = key_of_pair(ecc, base_params, &pair);

        char address[VSL_ADDRESS_MAX_LENGTH];
        vsl_address_encode(&key->address, address);
        vsl_log("Key pair generated after %i attempt%s. Address is %s",
                attempts, attempts == 1 ? "" : "s", address);

        return key;
}

// The first 32 bytes of SHA-512(passphrase, var_int n): one private key of
// a chan. `passphrase_hash` has taken in the passphrase; `scratch` holds
// the var_int.
void derive_chan_private_key(const SHA512_CTX *passphrase_hash, uint64_t n,
                             vsl_buffer *scratch,
                             uint8_t private_key[VSL_ECC_PRIVATE_KEY_SIZE])
{
        vsl_buffer_set_length(scratch, 0);
        vsl_proto_add_var_int(scratch, n);

        SHA512_CTX ctx = *passphrase_hash;
        uint8_t digest[SHA512_DIGEST_LENGTH];
        SHA512_Update(&ctx, scratch->data, scratch->length);
        SHA512_Final(digest, &ctx);
        memcpy(private_key, digest, VSL_ECC_PRIVATE_KEY_SIZE);
        OPENSSL_cleanse(digest, sizeof digest);
        OPENSSL_cleanse(&ctx, sizeof ctx);
}

// Chan addresses need only one zero byte in front of their ripe.
constexpr int chan_leading_zeroes = 1;

template <typename Stopped>
vsl_key *create_chan_key(vsl_ecc *ecc, const uint8_t *passphrase, size_t length,
                         Stopped stopped)
{
        key_pair pair;
        int attempts;

        SHA512_CTX passphrase_hash;
        SHA512_Init(&passphrase_hash);
        SHA512_Update(&passphrase_hash, passphrase, length);

        vsl_buffer scratch;
        vsl_buffer_init(&scratch);

        // Attempt a uses n = 2(a - 1) for the signing key and n + 1 for
        // the encryption key.
        auto next = [&](key_pair *p, int attempt) {
                uint64_t n = 2 * static_cast<uint64_t>(attempt - 1);
                derive_chan_private_key(&passphrase_hash, n, &scratch,
                                        p->private_signing_key);
                derive_chan_private_key(&passphrase_hash, n + 1, &scratch,
                                        p->private_encryption_key);
                vsl_ecc_make_pub_key_bin(ecc, p->private_signing_key,
                                         p->public_keys);
                vsl_ecc_make_pub_key_bin(ecc, p->private_encryption_key,
                                         p->public_keys +
                                             VSL_ECC_PUBLIC_KEY_SIZE);
        };
        bool found = search_key_pair(&pair, chan_leading_zeroes, next, stopped,
                                     &attempts);
        OPENSSL_cleanse(&passphrase_hash, sizeof passphrase_hash);
        vsl_buffer_destroy(&scratch);
        if (!found) {
                vsl_log("Chan key derivation stopped after %i attempts",
                        attempts);
                return nullptr;
        }

        std::string label(VSL_KEY_CHAN_LABEL_PREFIX);
        label.append(reinterpret_cast<const char *>(passphrase), length);

        vsl_key_params params = {};
        params.flags = VSL_KEY_PARAM_LABEL | VSL_KEY_PARAM_VERSION |
                       VSL_KEY_PARAM_STREAM | VSL_KEY_PARAM_POW_DIFFICULTY |
                       VSL_KEY_PARAM_CHAN;
        params.label = label.c_str();
        params.version = 4;
        params.stream = 1;
        params.pow_per_byte = VSL_POW_DEFAULT_PER_BYTE;
        params.pow_extra_bytes = VSL_POW_DEFAULT_EXTRA_BYTES;
        params.chan = true;
        vsl_key *key = key_of_pair(ecc, &params, &pair);
        OPENSSL_cleanse(label.data(), label.size());

        char address[VSL_ADDRESS_MAX_LENGTH];
        vsl_address_encode(&key->address, address);
        vsl_log("Chan key derived after %i attempt%s. Address is %s", attempts,
                attempts == 1 ? "" : "s", address);

        return key;
}

vsl_blob *handle_create_pubkey_blob(vsl_ecc *ecc, const vsl_key *key)
{
        vsl_buffer out;
        vsl_buffer_init(&out);

        // The proof of work fills the nonce in later.
        vsl_proto_object_header header = {
            .nonce = 0,
            .expires_time = key->last_pubkey_send_time + pubkey_lifetime,
            .type = VSL_PROTO_INV_TYPE_PUBKEY,
            .version = key->address.version,
            .stream = key->address.stream,
        };
        vsl_proto_add_object_header(&out, &header);

        switch (key->address.version) {
        case 3: {
                append_key_base(key, &out);
                append_difficulty(key, &out);

                uint8_t digest[SHA_DIGEST_LENGTH];
                sha1_digester d;
                d.update(out.data + VSL_PROTO_OBJECT_NONCE_SIZE,
                         out.length - VSL_PROTO_OBJECT_NONCE_SIZE);
                d.finish(digest);
                append_signature_from_digest(key->signing_key, digest, &out);
                break;
        }
        case 4: {
                vsl_buffer body;
                vsl_buffer_init(&body);
                append_key_base(key, &body);
                append_difficulty(key, &body);

                // The signature covers the tag that travels in the clear
                // as well as the body that is encrypted.
                uint8_t digest[SHA_DIGEST_LENGTH];
                sha1_digester d;
                d.update(out.data + VSL_PROTO_OBJECT_NONCE_SIZE,
                         out.length - VSL_PROTO_OBJECT_NONCE_SIZE);
                d.update(key->tag, sizeof key->tag);
                d.update(body.data, body.length);
                d.finish(digest);
                append_signature_from_digest(key->signing_key, digest, &body);

                vsl_buffer_append(&out, key->tag, sizeof key->tag);

                EC_POINT *point =
                    vsl_ecc_make_pub_key_point(ecc, key->tag_private_key);
                vsl_ecc_encrypt_with_point(ecc, point, body.data, body.length,
                                           &out);
                EC_POINT_free(point);
                vsl_buffer_destroy(&body);
                break;
        }
        default:
                // Version 2: the keys alone, unsigned.
                append_key_base(key, &out);
                break;
        }

        return buffer_to_blob(&out);
}

vsl_key *handle_check_unencrypted_pubkey(vsl_ecc *ecc,
                                         const vsl_address *address,
                                         const vsl_proto_pubkey *pubkey)
{
        if (pubkey->header.version >= 3) {
                signed_data_digests digests;
                digester d;
                d.update(pubkey->signed_data, pubkey->signed_data_length);
                d.finish(&digests);
                if (!check_signature_for_digests(
                        ecc, pubkey->public_signing_key, &digests,
                        pubkey->signature, pubkey->signature_length)) {
                        vsl_log("The signature in the pubkey message is "
                                "invalid");
                        return nullptr;
                }
        }

        // A version or stream beyond 8 bits cannot be the wanted address,
        // and must not be truncated into one that compares equal.
        vsl_address derived;
        if (pubkey->header.version > UINT8_MAX ||
            pubkey->header.stream > UINT8_MAX) {
                vsl_log("The keys in the decrypted pubkey msg do not match the "
                        "key's tag.");
                return nullptr;
        }
        vsl_address_from_network_keys(
            &derived, static_cast<int>(pubkey->header.version),
            static_cast<int>(pubkey->header.stream), pubkey->public_signing_key,
            pubkey->public_encryption_key);
        if (!vsl_address_equal(&derived, address)) {
                vsl_log("The keys in the decrypted pubkey msg do not match the "
                        "key's tag.");
                return nullptr;
        }

        vsl_crypto_network_keys keys;
        vsl_crypto_network_keys_init(
            &keys, derived.version, derived.stream, pubkey->public_signing_key,
            pubkey->public_encryption_key, pubkey->pow_per_byte,
            pubkey->pow_extra_bytes);
        keys.params.flags |= VSL_KEY_PARAM_RIPE;
        keys.params.ripe = derived.ripe;

        // Null when a key is not a point of the curve.
        return vsl_key_new(ecc, &keys.params);
}

// The plaintext of the first usable key that decrypts the object, in
// `plaintext`; that key or null.
vsl_key *try_keys(vsl_ecc *ecc, const uint8_t *data, size_t length,
                  size_t header_length, vsl_key *const *keys, int n_keys,
                  int remaining_time, vsl_buffer *plaintext)
{
        uint64_t pow_value = vsl_pow_calculate_value(data, length);
        const uint8_t *body = data + header_length;
        size_t body_length = length - header_length;

        for (int i = 0; i < n_keys; i++) {
                vsl_key *key = keys[i];

                if (!key->enabled || !vsl_key_has_private(key))
                        continue;

                // A key that demands nothing (0 trials per byte, possible
                // in a hand-edited keys file) is held to the network's
                // minimum rather than dividing by zero.
                int per_byte = key->pow_per_byte > 0 ? key->pow_per_byte
                                                     : VSL_POW_DEFAULT_PER_BYTE;
                uint64_t target = vsl_pow_calculate_target(
                    body_length, per_byte, key->pow_extra_bytes,
                    remaining_time);
                if (pow_value > target)
                        continue;

                size_t start_length = plaintext->length;
                if (vsl_ecc_decrypt(ecc, key->encryption_key, body, body_length,
                                    plaintext))
                        return key;
                vsl_buffer_set_length(plaintext, start_length);
        }

        return nullptr;
}

bool check_decrypted_msg(vsl_ecc *ecc, const uint8_t *object,
                         size_t header_length, const uint8_t *plaintext,
                         size_t plaintext_length)
{
        vsl_proto_decrypted_msg msg;

        // A sender version or stream beyond 8 bits cannot form an address.
        if (plaintext_length > UINT32_MAX ||
            !vsl_proto_get_decrypted_msg(
                plaintext, static_cast<uint32_t>(plaintext_length), &msg) ||
            msg.sender_address_version > UINT8_MAX ||
            msg.sender_stream_number > UINT8_MAX) {
                vsl_log("The decrypted message is invalid");
                return false;
        }

        signed_data_digests digests;
        digester d;
        d.update(object + VSL_PROTO_OBJECT_NONCE_SIZE,
                 header_length - VSL_PROTO_OBJECT_NONCE_SIZE);
        d.update(plaintext, msg.signed_data_length);
        d.finish(&digests);

        if (!check_signature_for_digests(ecc, msg.sender_signing_key, &digests,
                                         msg.sig, msg.sig_length)) {
                vsl_log("The signature in the decrypted message is invalid");
                return false;
        }

        return true;
}

// Signs the object header in `out` after its nonce followed by `content`
// with `signing_key` (over SHA-1) and appends the content and the
// signature, encrypted to `point` as one ECIES payload.
void append_signed_payload(vsl_ecc *ecc, const EC_KEY *signing_key,
                           const EC_POINT *point, const vsl_blob *content,
                           vsl_buffer *out)
{
        uint8_t digest[SHA_DIGEST_LENGTH];
        sha1_digester d;
        d.update(out->data + VSL_PROTO_OBJECT_NONCE_SIZE,
                 out->length - VSL_PROTO_OBJECT_NONCE_SIZE);
        d.update(content->data, content->size);
        d.finish(digest);

        vsl_buffer signature;
        vsl_buffer_init(&signature);
        append_signature_from_digest(signing_key, digest, &signature);

        // The signature is encrypted as the continuation of the content.
        vsl_ecc_encrypt_with_point_begin(ecc, point, out);
        vsl_ecc_encrypt_update(ecc, content->data, content->size, out);
        vsl_ecc_encrypt_update(ecc, signature.data, signature.length, out);
        vsl_ecc_encrypt_end(ecc, out);

        vsl_buffer_destroy(&signature);
}

vsl_blob *handle_create_msg_blob(vsl_ecc *ecc, int64_t timestamp,
                                 const vsl_key *from_key, const vsl_key *to_key,
                                 const vsl_blob *content)
{
        vsl_buffer out;
        vsl_buffer_init(&out);

        vsl_proto_object_header header = {
            .nonce = 0,
            .expires_time = timestamp + msg_lifetime,
            .type = VSL_PROTO_INV_TYPE_MSG,
            .version = 1,
            .stream = to_key->address.stream,
        };
        vsl_proto_add_object_header(&out, &header);
        append_signed_payload(ecc, from_key->signing_key,
                              EC_KEY_get0_public_key(to_key->encryption_key),
                              content, &out);

        return buffer_to_blob(&out);
}

// A broadcast of a version 4 address is a version 5 object with a tag.
bool broadcast_has_tag(const vsl_address *address)
{
        return address->version >= 4;
}

// Whether a broadcast of this object version may come from a sender of
// this address version.
bool broadcast_sender_fits(uint64_t broadcast_version, uint64_t sender_version)
{
        if (broadcast_version == 5)
                return sender_version == 4;
        return sender_version == 2 || sender_version == 3;
}

// The plaintext of the first usable key that decrypts the broadcast, in
// `plaintext`; that key's index or -1. A version 5 broadcast is tried only
// with keys whose tag it carries, a version 4 one only with keys of
// addresses of versions 2 and 3: no other could have made it.
int try_broadcast_keys(vsl_ecc *ecc, const vsl_proto_broadcast *broadcast,
                       const vsl_crypto_broadcast_key *keys, int n_keys,
                       vsl_buffer *plaintext)
{
        for (int i = 0; i < n_keys; i++) {
                const vsl_crypto_broadcast_key *key = &keys[i];

                if (broadcast->tag) {
                        uint8_t tag[VSL_ADDRESS_TAG_SIZE];
                        vsl_address_get_broadcast_key(&key->address, nullptr,
                                                      tag);
                        if (!broadcast_has_tag(&key->address) ||
                            memcmp(tag, broadcast->tag, sizeof tag) != 0)
                                continue;
                } else if (broadcast_has_tag(&key->address)) {
                        continue;
                }

                EC_KEY *ec_key = vsl_ecc_create_key(ecc, key->private_key);
                if (ec_key == nullptr)
                        continue;
                size_t start_length = plaintext->length;
                bool ok = vsl_ecc_decrypt(
                    ecc, ec_key, broadcast->encrypted_data,
                    broadcast->encrypted_data_length, plaintext);
                EC_KEY_free(ec_key);
                if (ok)
                        return i;
                vsl_buffer_set_length(plaintext, start_length);
        }

        return -1;
}

// The broadcaster's key when the plaintext that `address`'s key decrypted
// parses, comes from that address and is signed by it; else null, with the
// reason logged.
vsl_key *check_decrypted_broadcast(vsl_ecc *ecc, const uint8_t *object,
                                   const vsl_proto_broadcast *broadcast,
                                   const vsl_address *address,
                                   const uint8_t *plaintext,
                                   size_t plaintext_length)
{
        char from[VSL_ADDRESS_MAX_LENGTH];
        vsl_address_encode(address, from);

        vsl_proto_decrypted_broadcast b;
        if (plaintext_length > UINT32_MAX ||
            !vsl_proto_get_decrypted_broadcast(
                plaintext, static_cast<uint32_t>(plaintext_length), &b)) {
                vsl_log("Broadcast from %s is malformed", from);
                return nullptr;
        }

        if (!broadcast_sender_fits(broadcast->header.version,
                                   b.sender_address_version)) {
                vsl_log("Broadcast from %s is of version %" PRIu64
                        " but names a sender of address version %" PRIu64,
                        from, broadcast->header.version,
                        b.sender_address_version);
                return nullptr;
        }

        // Anyone who knows the address can encrypt to its broadcast key:
        // only the address's own keys may have written it.
        vsl_address sender;
        if (b.sender_stream_number > UINT8_MAX) {
                vsl_log("Broadcast from %s names a sender in stream %" PRIu64,
                        from, b.sender_stream_number);
                return nullptr;
        }
        vsl_address_from_network_keys(
            &sender, static_cast<int>(b.sender_address_version),
            static_cast<int>(b.sender_stream_number), b.sender_signing_key,
            b.sender_encryption_key);
        if (!vsl_address_equal(&sender, address)) {
                char other[VSL_ADDRESS_MAX_LENGTH];
                vsl_address_encode(&sender, other);
                vsl_log("Broadcast from %s carries the keys of another "
                        "address, %s",
                        from, other);
                return nullptr;
        }

        signed_data_digests digests;
        digester d;
        d.update(object + VSL_PROTO_OBJECT_EXPIRES_TIME_OFFSET,
                 broadcast->signed_header_length);
        d.update(plaintext, b.signed_data_length);
        d.finish(&digests);
        if (!check_signature_for_digests(ecc, b.sender_signing_key, &digests,
                                         b.sig, b.sig_length)) {
                vsl_log("Broadcast from %s has an invalid signature", from);
                return nullptr;
        }

        vsl_crypto_network_keys keys;
        vsl_crypto_network_keys_init(
            &keys, sender.version, sender.stream, b.sender_signing_key,
            b.sender_encryption_key, b.pow_per_byte, b.pow_extra_bytes);
        keys.params.flags |= VSL_KEY_PARAM_RIPE;
        keys.params.ripe = sender.ripe;
        vsl_key *key = vsl_key_new(ecc, &keys.params);
        if (key == nullptr) {
                // The signing key checked the signature, so only the
                // encryption key can be off the curve.
                vsl_log("Broadcast from %s carries an invalid encryption "
                        "key",
                        from);
                return nullptr;
        }

        vsl_log("Successfully decrypted a broadcast from %s", from);
        return key;
}

// ---------------------------------------------------------------------
// The operations as requests: what each runs on its thread, what it hands
// its callback, what it releases. One row of `operations` per cookie type.

// Returns the record to the allocator once the operation has released
// what the cookie holds; runs under the mutex, like the allocator.
template <void (*release)(vsl_crypto_cookie *)>
void free_cookie(vsl_worker_request *request)
{
        vsl_crypto_cookie *cookie =
            vsl_worker_cookie_of<vsl_crypto_cookie>(request);
        release(cookie);
        vsl_slice_free(&cookie->crypto->cookie_allocator, cookie);
}

void run_create_key(worker_thread *worker, vsl_crypto_cookie *cookie)
{
        auto &d = cookie->data.create_key;
        // A search may never end on its own (many zero bytes), so
        // cancelling it or freeing the worker ends it here rather than only
        // suppressing its result.
        d.key = handle_create_key(
            worker->ecc, &d.params, d.leading_zeroes,
            [cookie] { return vsl_worker_request_stopped(&cookie->request); });
}

void deliver_create_key(vsl_worker_request *request)
{
        vsl_crypto_cookie *cookie =
            vsl_worker_cookie_of<vsl_crypto_cookie>(request);
        cookie->func.create_key(cookie->data.create_key.key, cookie->user_data);
}

void release_create_key(vsl_crypto_cookie *cookie)
{
        vsl_free(cookie->data.create_key.label);
        vsl_key_unref(cookie->data.create_key.key);
}

void run_create_pubkey_blob(worker_thread *worker, vsl_crypto_cookie *cookie)
{
        auto &d = cookie->data.create_pubkey_blob;
        d.blob = handle_create_pubkey_blob(worker->ecc, d.key);
}

void deliver_create_pubkey_blob(vsl_worker_request *request)
{
        vsl_crypto_cookie *cookie =
            vsl_worker_cookie_of<vsl_crypto_cookie>(request);
        cookie->func.create_pubkey_blob(cookie->data.create_pubkey_blob.blob,
                                        cookie->user_data);
}

void release_create_pubkey_blob(vsl_crypto_cookie *cookie)
{
        vsl_key_unref(cookie->data.create_pubkey_blob.key);
        vsl_blob_unref(cookie->data.create_pubkey_blob.blob);
}

void run_check_pubkey(worker_thread *worker, vsl_crypto_cookie *cookie)
{
        auto &d = cookie->data.check_pubkey;
        d.key = vsl_crypto_handle_check_pubkey(worker->ecc, &d.address,
                                               d.blob->data, d.blob->size);
}

void deliver_check_pubkey(vsl_worker_request *request)
{
        vsl_crypto_cookie *cookie =
            vsl_worker_cookie_of<vsl_crypto_cookie>(request);
        cookie->func.create_key(cookie->data.check_pubkey.key,
                                cookie->user_data);
}

void release_check_pubkey(vsl_crypto_cookie *cookie)
{
        vsl_blob_unref(cookie->data.check_pubkey.blob);
        vsl_key_unref(cookie->data.check_pubkey.key);
}

void run_create_msg_blob(worker_thread *worker, vsl_crypto_cookie *cookie)
{
        auto &d = cookie->data.create_msg_blob;
        d.result = handle_create_msg_blob(worker->ecc, d.timestamp, d.from_key,
                                          d.to_key, d.content);
}

void deliver_create_msg_blob(vsl_worker_request *request)
{
        vsl_crypto_cookie *cookie =
            vsl_worker_cookie_of<vsl_crypto_cookie>(request);
        cookie->func.create_msg_blob(cookie->data.create_msg_blob.result,
                                     cookie->user_data);
}

void release_create_msg_blob(vsl_crypto_cookie *cookie)
{
        auto &d = cookie->data.create_msg_blob;
        vsl_key_unref(d.from_key);
        vsl_key_unref(d.to_key);
        vsl_blob_unref(d.content);
        vsl_blob_unref(d.result);
}

void run_create_public_key(worker_thread *worker, vsl_crypto_cookie *cookie)
{
        auto &d = cookie->data.create_public_key;
        d.key = vsl_key_new(worker->ecc, &d.params);
}

void deliver_create_public_key(vsl_worker_request *request)
{
        vsl_crypto_cookie *cookie =
            vsl_worker_cookie_of<vsl_crypto_cookie>(request);
        cookie->func.create_key(cookie->data.create_public_key.key,
                                cookie->user_data);
}

void release_create_public_key(vsl_crypto_cookie *cookie)
{
        vsl_free(cookie->data.create_public_key.label);
        vsl_key_unref(cookie->data.create_public_key.key);
}

void run_decrypt_msg(worker_thread *worker, vsl_crypto_cookie *cookie)
{
        auto &d = cookie->data.decrypt_msg;
        // The main loop's wall clock, read from this thread: the lifetime
        // left that the keys' demanded difficulty depends on.
        int64_t now = vsl_main_context_get_wall_clock(nullptr);
        d.result = vsl_crypto_handle_decrypt_msg(worker->ecc, d.blob->data,
                                                 d.blob->size, d.keys, d.n_keys,
                                                 now, &d.chosen_key);
}

void deliver_decrypt_msg(vsl_worker_request *request)
{
        vsl_crypto_cookie *cookie =
            vsl_worker_cookie_of<vsl_crypto_cookie>(request);
        cookie->func.decrypt_msg(cookie->data.decrypt_msg.chosen_key,
                                 cookie->data.decrypt_msg.result,
                                 cookie->user_data);
}

void release_decrypt_msg(vsl_crypto_cookie *cookie)
{
        auto &d = cookie->data.decrypt_msg;
        vsl_blob_unref(d.blob);
        for (int i = 0; i < d.n_keys; i++)
                vsl_key_unref(d.keys[i]);
        vsl_free(d.keys);
        vsl_key_unref(d.chosen_key);
        vsl_blob_unref(d.result);
}

void run_generate_ackdata(worker_thread *, vsl_crypto_cookie *cookie)
{
        random_bytes(cookie->data.generate_ackdata.ackdata,
                     sizeof cookie->data.generate_ackdata.ackdata);
}

void deliver_generate_ackdata(vsl_worker_request *request)
{
        vsl_crypto_cookie *cookie =
            vsl_worker_cookie_of<vsl_crypto_cookie>(request);
        cookie->func.generate_ackdata(cookie->data.generate_ackdata.ackdata,
                                      cookie->user_data);
}

void release_nothing(vsl_crypto_cookie *) {}

void run_create_chan_key(worker_thread *worker, vsl_crypto_cookie *cookie)
{
        auto &d = cookie->data.create_chan_key;
        // Stopped like a key search, though a chan's is short.
        d.key = create_chan_key(worker->ecc, d.passphrase, d.length, [cookie] {
                return vsl_worker_request_stopped(&cookie->request);
        });
}

void deliver_create_chan_key(vsl_worker_request *request)
{
        vsl_crypto_cookie *cookie =
            vsl_worker_cookie_of<vsl_crypto_cookie>(request);
        cookie->func.create_key(cookie->data.create_chan_key.key,
                                cookie->user_data);
}

void release_create_chan_key(vsl_crypto_cookie *cookie)
{
        auto &d = cookie->data.create_chan_key;
        OPENSSL_cleanse(d.passphrase, d.length);
        vsl_free(d.passphrase);
        vsl_key_unref(d.key);
}

void run_decrypt_broadcast(worker_thread *worker, vsl_crypto_cookie *cookie)
{
        auto &d = cookie->data.decrypt_broadcast;
        d.result = vsl_crypto_handle_decrypt_broadcast(
            worker->ecc, d.blob->data, d.blob->size, d.keys, d.n_keys, &d.index,
            &d.sender);
}

void deliver_decrypt_broadcast(vsl_worker_request *request)
{
        vsl_crypto_cookie *cookie =
            vsl_worker_cookie_of<vsl_crypto_cookie>(request);
        auto &d = cookie->data.decrypt_broadcast;
        cookie->func.decrypt_broadcast(d.index, d.sender, d.result,
                                       cookie->user_data);
}

void release_decrypt_broadcast(vsl_crypto_cookie *cookie)
{
        auto &d = cookie->data.decrypt_broadcast;
        vsl_blob_unref(d.blob);
        OPENSSL_cleanse(d.keys, d.n_keys * sizeof *d.keys);
        vsl_free(d.keys);
        vsl_key_unref(d.sender);
        vsl_blob_unref(d.result);
}

void run_create_broadcast_blob(worker_thread *worker, vsl_crypto_cookie *cookie)
{
        auto &d = cookie->data.create_broadcast_blob;
        d.result = vsl_crypto_handle_create_broadcast_blob(
            worker->ecc, d.timestamp, d.from_key, d.plaintext);
}

void deliver_create_broadcast_blob(vsl_worker_request *request)
{
        vsl_crypto_cookie *cookie =
            vsl_worker_cookie_of<vsl_crypto_cookie>(request);
        cookie->func.create_msg_blob(cookie->data.create_broadcast_blob.result,
                                     cookie->user_data);
}

void release_create_broadcast_blob(vsl_crypto_cookie *cookie)
{
        auto &d = cookie->data.create_broadcast_blob;
        vsl_key_unref(d.from_key);
        vsl_blob_unref(d.plaintext);
        vsl_blob_unref(d.result);
}

struct crypto_operation {
        vsl_crypto_cookie_type type;
        // The thread whose queue it goes to.
        worker_index worker;
        // On that thread, without the mutex: fills in the results.
        void (*run)(worker_thread *worker, vsl_crypto_cookie *cookie);
        vsl_worker_operation request;
};

// Key creations go to the search thread, everything else to the other.
constexpr std::array<crypto_operation, 10> operations = {{
    {VSL_CRYPTO_COOKIE_CREATE_KEY,
     search_worker,
     run_create_key,
     {deliver_create_key, free_cookie<release_create_key>}},
    {VSL_CRYPTO_COOKIE_CREATE_PUBKEY_BLOB,
     requests_worker,
     run_create_pubkey_blob,
     {deliver_create_pubkey_blob, free_cookie<release_create_pubkey_blob>}},
    {VSL_CRYPTO_COOKIE_CHECK_PUBKEY,
     requests_worker,
     run_check_pubkey,
     {deliver_check_pubkey, free_cookie<release_check_pubkey>}},
    {VSL_CRYPTO_COOKIE_CREATE_MSG_BLOB,
     requests_worker,
     run_create_msg_blob,
     {deliver_create_msg_blob, free_cookie<release_create_msg_blob>}},
    {VSL_CRYPTO_COOKIE_CREATE_PUBLIC_KEY,
     requests_worker,
     run_create_public_key,
     {deliver_create_public_key, free_cookie<release_create_public_key>}},
    {VSL_CRYPTO_COOKIE_DECRYPT_MSG,
     requests_worker,
     run_decrypt_msg,
     {deliver_decrypt_msg, free_cookie<release_decrypt_msg>}},
    {VSL_CRYPTO_COOKIE_GENERATE_ACKDATA,
     requests_worker,
     run_generate_ackdata,
     {deliver_generate_ackdata, free_cookie<release_nothing>}},
    {VSL_CRYPTO_COOKIE_CREATE_CHAN_KEY,
     search_worker,
     run_create_chan_key,
     {deliver_create_chan_key, free_cookie<release_create_chan_key>}},
    {VSL_CRYPTO_COOKIE_DECRYPT_BROADCAST,
     requests_worker,
     run_decrypt_broadcast,
     {deliver_decrypt_broadcast, free_cookie<release_decrypt_broadcast>}},
    {VSL_CRYPTO_COOKIE_CREATE_BROADCAST_BLOB,
     requests_worker,
     run_create_broadcast_blob,
     {deliver_create_broadcast_blob,
      free_cookie<release_create_broadcast_blob>}},
}};

// Indexed by the cookie type.
static_assert(vsl_table_in_order(operations, &crypto_operation::type));

void *thread_func(void *user_data)
{
        auto *worker = static_cast<worker_thread *>(user_data);
        vsl_crypto *crypto = worker->crypto;

        vsl_main_context_block_quit_signals();
        // Fresh entropy for a thread that may have been forked off.
        RAND_poll();

        std::unique_lock lock(crypto->worker.mutex);

        while (!crypto->worker.quit) {
                if (vsl_list_empty(&worker->queue)) {
                        worker->cond.wait(lock);
                        continue;
                }

                // The queue's reference becomes this thread's. Cancelled
                // cookies are taken out of the queue at once, so this one
                // is live.
                vsl_crypto_cookie *cookie = vsl_container_of(
                    worker->queue.next, vsl_crypto_cookie, request.link);
                vsl_worker_dequeue_locked(&cookie->request);

                lock.unlock();
                operations[cookie->type].run(worker, cookie);
                // Rejected input leaves libcrypto's per-thread error queue
                // filled; nobody reads it, so keep it from growing.
                ERR_clear_error();
                lock.lock();

                vsl_worker_post_locked(&cookie->request);
                vsl_worker_request_unref_locked(&cookie->request);
        }

        return nullptr;
}

// Builds a cookie, lets `fill` set its callback and inputs and queues it.
// `fill` runs under the mutex and must not block.
template <typename Fill>
vsl_crypto_cookie *submit(vsl_crypto *crypto, vsl_crypto_cookie_type type,
                          void *user_data, Fill fill)
{
        const crypto_operation &operation = operations[type];
        std::lock_guard lock(crypto->worker.mutex);

        auto *cookie = static_cast<vsl_crypto_cookie *>(
            vsl_slice_alloc(&crypto->cookie_allocator));
        memset(cookie, 0, sizeof *cookie);
        vsl_worker_request_init_locked(&crypto->worker, &cookie->request,
                                       &operation.request);
        cookie->type = type;
        cookie->user_data = user_data;
        cookie->crypto = crypto;
        fill(cookie);

        worker_thread *worker = &crypto->workers[operation.worker];
        vsl_worker_enqueue_locked(&cookie->request, worker->queue.prev);
        worker->cond.notify_one();

        return cookie;
}

constexpr unsigned given_keys =
    VSL_KEY_PARAM_PRIVATE_KEYS | VSL_KEY_PARAM_PUBLIC_KEYS | VSL_KEY_PARAM_RIPE;

// Copies the parameters with their label; drops pointers that the flags do
// not cover so that no borrowed pointer outlives the call.
void copy_params(const vsl_key_params *params, vsl_key_params *copy,
                 char **label)
{
        *copy = *params;
        *label = (params->flags & VSL_KEY_PARAM_LABEL)
                     ? vsl_strdup(params->label ? params->label : "")
                     : nullptr;
        copy->label = *label;
        copy->private_signing_key = nullptr;
        copy->private_encryption_key = nullptr;
        copy->public_signing_key = nullptr;
        copy->public_encryption_key = nullptr;
        copy->ripe = nullptr;
}

} // namespace

vsl_crypto *vsl_crypto_new()
{
        auto *crypto = new vsl_crypto;
        vsl_worker_init(&crypto->worker);
        vsl_slice_allocator_init(&crypto->cookie_allocator,
                                 sizeof(vsl_crypto_cookie),
                                 alignof(vsl_crypto_cookie));
        for (worker_thread &worker : crypto->workers) {
                worker.crypto = crypto;
                vsl_list_init(&worker.queue);
                worker.ecc = vsl_ecc_new();
                worker.thread = vsl_create_thread(thread_func, &worker);
        }

        return crypto;
}

void vsl_crypto_free(vsl_crypto *crypto)
{
        if (crypto == nullptr)
                return;

        {
                std::lock_guard lock(crypto->worker.mutex);
                vsl_worker_quit_locked(&crypto->worker);
                for (worker_thread &worker : crypto->workers)
                        worker.cond.notify_one();
        }
        // A running key search sees quit at its next check.
        for (worker_thread &worker : crypto->workers)
                pthread_join(worker.thread, nullptr);

        // Queued, stopped half-way or waiting for delivery.
        vsl_worker_destroy(&crypto->worker);

        vsl_slice_allocator_destroy(&crypto->cookie_allocator);
        for (worker_thread &worker : crypto->workers)
                vsl_ecc_free(worker.ecc);
        delete crypto;
}

vsl_crypto_cookie *vsl_crypto_create_key(vsl_crypto *crypto,
                                         const vsl_key_params *params,
                                         int leading_zeroes,
                                         vsl_crypto_create_key_func callback,
                                         void *user_data)
{
        vsl_assert((params->flags & given_keys) == 0);
        // More than the ripe holds could never be met.
        vsl_assert(leading_zeroes >= 0 &&
                   leading_zeroes <= static_cast<int>(VSL_ADDRESS_RIPE_SIZE));

        return submit(crypto, VSL_CRYPTO_COOKIE_CREATE_KEY, user_data,
                      [&](vsl_crypto_cookie *cookie) {
                              auto &d = cookie->data.create_key;
                              cookie->func.create_key = callback;
                              copy_params(params, &d.params, &d.label);
                              d.leading_zeroes = leading_zeroes;
                      });
}

vsl_crypto_cookie *
vsl_crypto_create_pubkey_blob(vsl_crypto *crypto, vsl_key *key,
                              vsl_crypto_create_pubkey_blob_func callback,
                              void *user_data)
{
        return submit(crypto, VSL_CRYPTO_COOKIE_CREATE_PUBKEY_BLOB, user_data,
                      [&](vsl_crypto_cookie *cookie) {
                              cookie->func.create_pubkey_blob = callback;
                              cookie->data.create_pubkey_blob.key =
                                  vsl_key_ref(key);
                      });
}

vsl_crypto_cookie *vsl_crypto_check_pubkey(vsl_crypto *crypto,
                                           const vsl_address *address,
                                           vsl_blob *blob,
                                           vsl_crypto_create_key_func callback,
                                           void *user_data)
{
        return submit(crypto, VSL_CRYPTO_COOKIE_CHECK_PUBKEY, user_data,
                      [&](vsl_crypto_cookie *cookie) {
                              auto &d = cookie->data.check_pubkey;
                              cookie->func.create_key = callback;
                              d.address = *address;
                              d.blob = vsl_blob_ref(blob);
                      });
}

vsl_crypto_cookie *vsl_crypto_create_msg_blob(
    vsl_crypto *crypto, int64_t timestamp, vsl_key *from_key, vsl_key *to_key,
    vsl_blob *content, vsl_crypto_create_msg_blob_func callback,
    void *user_data)
{
        return submit(crypto, VSL_CRYPTO_COOKIE_CREATE_MSG_BLOB, user_data,
                      [&](vsl_crypto_cookie *cookie) {
                              auto &d = cookie->data.create_msg_blob;
                              cookie->func.create_msg_blob = callback;
                              d.from_key = vsl_key_ref(from_key);
                              d.to_key = vsl_key_ref(to_key);
                              d.content = vsl_blob_ref(content);
                              d.timestamp = timestamp;
                      });
}

vsl_crypto_cookie *
vsl_crypto_create_public_key(vsl_crypto *crypto, const vsl_key_params *params,
                             vsl_crypto_create_key_func callback,
                             void *user_data)
{
        vsl_assert(params->flags & VSL_KEY_PARAM_PUBLIC_KEYS);
        vsl_assert((params->flags &
                    (VSL_KEY_PARAM_PRIVATE_KEYS | VSL_KEY_PARAM_RIPE)) == 0);

        return submit(
            crypto, VSL_CRYPTO_COOKIE_CREATE_PUBLIC_KEY, user_data,
            [&](vsl_crypto_cookie *cookie) {
                    auto &d = cookie->data.create_public_key;
                    cookie->func.create_key = callback;
                    copy_params(params, &d.params, &d.label);
                    memcpy(d.public_signing_key, params->public_signing_key,
                           VSL_ECC_PUBLIC_KEY_SIZE);
                    memcpy(d.public_encryption_key,
                           params->public_encryption_key,
                           VSL_ECC_PUBLIC_KEY_SIZE);
                    d.params.public_signing_key = d.public_signing_key;
                    d.params.public_encryption_key = d.public_encryption_key;
            });
}

vsl_crypto_cookie *vsl_crypto_decrypt_msg(vsl_crypto *crypto, vsl_blob *blob,
                                          vsl_key *const *keys, int n_keys,
                                          vsl_crypto_decrypt_msg_func callback,
                                          void *user_data)
{
        vsl_assert(n_keys >= 0);

        return submit(crypto, VSL_CRYPTO_COOKIE_DECRYPT_MSG, user_data,
                      [&](vsl_crypto_cookie *cookie) {
                              auto &d = cookie->data.decrypt_msg;
                              cookie->func.decrypt_msg = callback;
                              d.blob = vsl_blob_ref(blob);
                              d.keys = vsl_new<vsl_key *>(n_keys ? n_keys : 1);
                              for (int i = 0; i < n_keys; i++)
                                      d.keys[i] = vsl_key_ref(keys[i]);
                              d.n_keys = n_keys;
                      });
}

vsl_crypto_cookie *
vsl_crypto_generate_ackdata(vsl_crypto *crypto,
                            vsl_crypto_generate_ackdata_func callback,
                            void *user_data)
{
        return submit(crypto, VSL_CRYPTO_COOKIE_GENERATE_ACKDATA, user_data,
                      [&](vsl_crypto_cookie *cookie) {
                              cookie->func.generate_ackdata = callback;
                      });
}

vsl_crypto_cookie *
vsl_crypto_create_chan_key(vsl_crypto *crypto, const uint8_t *passphrase,
                           size_t length, vsl_crypto_create_key_func callback,
                           void *user_data)
{
        return submit(crypto, VSL_CRYPTO_COOKIE_CREATE_CHAN_KEY, user_data,
                      [&](vsl_crypto_cookie *cookie) {
                              auto &d = cookie->data.create_chan_key;
                              cookie->func.create_key = callback;
                              d.passphrase =
                                  vsl_new<uint8_t>(length ? length : 1);
                              memcpy(d.passphrase, passphrase, length);
                              d.length = length;
                      });
}

vsl_crypto_cookie *vsl_crypto_decrypt_broadcast(
    vsl_crypto *crypto, vsl_blob *blob, const vsl_crypto_broadcast_key *keys,
    int n_keys, vsl_crypto_decrypt_broadcast_func callback, void *user_data)
{
        vsl_assert(n_keys >= 0);

        return submit(crypto, VSL_CRYPTO_COOKIE_DECRYPT_BROADCAST, user_data,
                      [&](vsl_crypto_cookie *cookie) {
                              auto &d = cookie->data.decrypt_broadcast;
                              cookie->func.decrypt_broadcast = callback;
                              d.blob = vsl_blob_ref(blob);
                              d.keys = vsl_new<vsl_crypto_broadcast_key>(
                                  n_keys ? n_keys : 1);
                              memcpy(d.keys, keys, n_keys * sizeof *keys);
                              d.n_keys = n_keys;
                              d.index = -1;
                      });
}

vsl_crypto_cookie *
vsl_crypto_create_broadcast_blob(vsl_crypto *crypto, int64_t timestamp,
                                 vsl_key *from_key, vsl_blob *plaintext,
                                 vsl_crypto_create_msg_blob_func callback,
                                 void *user_data)
{
        vsl_assert(vsl_key_has_private(from_key));

        return submit(crypto, VSL_CRYPTO_COOKIE_CREATE_BROADCAST_BLOB,
                      user_data, [&](vsl_crypto_cookie *cookie) {
                              auto &d = cookie->data.create_broadcast_blob;
                              cookie->func.create_msg_blob = callback;
                              d.from_key = vsl_key_ref(from_key);
                              d.plaintext = vsl_blob_ref(plaintext);
                              d.timestamp = timestamp;
                      });
}

void vsl_crypto_cancel_task(vsl_crypto_cookie *cookie)
{
        vsl_return_if_fail(cookie != nullptr);
        // A key search that is running stops at its next check.
        vsl_worker_cancel(&cookie->request);
}

void vsl_crypto_network_keys_init(vsl_crypto_network_keys *keys,
                                  uint64_t version, uint64_t stream,
                                  const uint8_t *signing_key,
                                  const uint8_t *encryption_key,
                                  uint64_t pow_per_byte,
                                  uint64_t pow_extra_bytes)
{
        keys->public_signing_key[0] = 0x04;
        memcpy(keys->public_signing_key + 1, signing_key,
               VSL_PROTO_PUBLIC_KEY_SIZE);
        keys->public_encryption_key[0] = 0x04;
        memcpy(keys->public_encryption_key + 1, encryption_key,
               VSL_PROTO_PUBLIC_KEY_SIZE);

        keys->params = {};
        keys->params.flags = VSL_KEY_PARAM_VERSION | VSL_KEY_PARAM_STREAM |
                             VSL_KEY_PARAM_PUBLIC_KEYS |
                             VSL_KEY_PARAM_POW_DIFFICULTY;
        keys->params.version = version;
        keys->params.stream = stream;
        keys->params.public_signing_key = keys->public_signing_key;
        keys->params.public_encryption_key = keys->public_encryption_key;
        keys->params.pow_per_byte = clamp_difficulty(pow_per_byte);
        keys->params.pow_extra_bytes = clamp_difficulty(pow_extra_bytes);
}

bool vsl_crypto_check_signature(vsl_ecc *ecc, const uint8_t *public_key,
                                const uint8_t *data, size_t length,
                                const uint8_t *signature,
                                size_t signature_length)
{
        signed_data_digests digests;
        digester d;
        d.update(data, length);
        d.finish(&digests);

        bool ok = check_signature_for_digests(ecc, public_key, &digests,
                                              signature, signature_length);
        ERR_clear_error();
        return ok;
}

vsl_key *vsl_crypto_handle_check_pubkey(vsl_ecc *ecc,
                                        const vsl_address *address,
                                        const uint8_t *data, size_t length)
{
        vsl_proto_pubkey pubkey;

        if (length > UINT32_MAX ||
            !vsl_proto_get_pubkey(false, data, static_cast<uint32_t>(length),
                                  &pubkey))
                return nullptr;

        if (pubkey.header.version != 4)
                return handle_check_unencrypted_pubkey(ecc, address, &pubkey);

        // Only the owner of the address knows its tag private key, so a
        // pubkey with a foreign tag is not ours to open: silently refused.
        uint8_t tag[VSL_ADDRESS_TAG_SIZE];
        uint8_t tag_private_key[VSL_ADDRESS_TAG_PRIVATE_KEY_SIZE];
        vsl_address_get_tag(address, tag, tag_private_key);
        if (memcmp(tag, pubkey.tag, sizeof tag) != 0)
                return nullptr;

        EC_KEY *tag_key = vsl_ecc_create_key(ecc, tag_private_key);
        OPENSSL_cleanse(tag_private_key, sizeof tag_private_key);
        if (tag_key == nullptr)
                return nullptr;

        // The decrypted form is the nonce, the header and the tag as
        // received, followed by the plaintext body.
        size_t prefix_length = pubkey.encrypted_data - data;
        vsl_buffer decrypted;
        vsl_buffer_init(&decrypted);
        vsl_buffer_append(&decrypted, data, prefix_length);

        vsl_key *key = nullptr;
        vsl_proto_pubkey decrypted_pubkey;
        if (vsl_ecc_decrypt(ecc, tag_key, pubkey.encrypted_data,
                            pubkey.encrypted_data_length, &decrypted) &&
            decrypted.length <= UINT32_MAX &&
            vsl_proto_get_pubkey(true, decrypted.data,
                                 static_cast<uint32_t>(decrypted.length),
                                 &decrypted_pubkey))
                key = handle_check_unencrypted_pubkey(ecc, address,
                                                      &decrypted_pubkey);

        vsl_buffer_destroy(&decrypted);
        EC_KEY_free(tag_key);

        return key;
}

vsl_blob *vsl_crypto_handle_decrypt_msg(vsl_ecc *ecc, const uint8_t *data,
                                        size_t length, vsl_key *const *keys,
                                        int n_keys, int64_t now,
                                        vsl_key **chosen_key)
{
        vsl_proto_object_header header;

        *chosen_key = nullptr;

        vsl_assert(length <= UINT32_MAX);
        ssize_t header_length = vsl_proto_get_object_header(
            data, static_cast<uint32_t>(length), &header);
        vsl_assert(header_length >= 0);

        int remaining_time = remaining_time_until(header.expires_time, now);

        // The plaintext becomes the blob where it is written.
        vsl_buffer plaintext;
        vsl_blob_dynamic_init(&plaintext);
        size_t blob_start = plaintext.length;

        vsl_key *key = try_keys(ecc, data, length, header_length, keys, n_keys,
                                remaining_time, &plaintext);
        if (key == nullptr) {
                vsl_buffer_destroy(&plaintext);
                return nullptr;
        }

        vsl_log("Successfully decrypted a message using the key “%s”",
                key->label);

        // Whatever later keys might make of the object, the first one that
        // opens it decides.
        if (!check_decrypted_msg(ecc, data, header_length,
                                 plaintext.data + blob_start,
                                 plaintext.length - blob_start)) {
                vsl_buffer_destroy(&plaintext);
                return nullptr;
        }

        *chosen_key = vsl_key_ref(key);
        return vsl_blob_dynamic_end(&plaintext);
}

vsl_key *vsl_crypto_handle_create_chan_key(vsl_ecc *ecc,
                                           const uint8_t *passphrase,
                                           size_t length)
{
        return create_chan_key(ecc, passphrase, length, [] { return false; });
}

vsl_blob *
vsl_crypto_handle_decrypt_broadcast(vsl_ecc *ecc, const uint8_t *data,
                                    size_t length,
                                    const vsl_crypto_broadcast_key *keys,
                                    int n_keys, int *index, vsl_key **sender)
{
        *index = -1;
        *sender = nullptr;

        vsl_proto_broadcast broadcast;
        if (length > UINT32_MAX ||
            !vsl_proto_get_broadcast(data, static_cast<uint32_t>(length),
                                     &broadcast)) {
                vsl_proto_object_header header;
                if (length <= UINT32_MAX &&
                    vsl_proto_get_object_header(
                        data, static_cast<uint32_t>(length), &header) >= 0 &&
                    header.type == VSL_PROTO_INV_TYPE_BROADCAST &&
                    header.version != 4 && header.version != 5)
                        vsl_log("Ignoring a broadcast of unknown version "
                                "%" PRIu64,
                                header.version);
                else
                        vsl_log("Ignoring a malformed broadcast object");
                return nullptr;
        }

        // The plaintext becomes the blob where it is written.
        vsl_buffer plaintext;
        vsl_blob_dynamic_init(&plaintext);
        size_t blob_start = plaintext.length;

        // Whatever later keys might make of the object, the first one that
        // opens it decides.
        int i = try_broadcast_keys(ecc, &broadcast, keys, n_keys, &plaintext);
        vsl_key *key = i < 0 ? nullptr
                             : check_decrypted_broadcast(
                                   ecc, data, &broadcast, &keys[i].address,
                                   plaintext.data + blob_start,
                                   plaintext.length - blob_start);
        if (key == nullptr) {
                vsl_buffer_destroy(&plaintext);
                return nullptr;
        }

        *index = i;
        *sender = key;
        return vsl_blob_dynamic_end(&plaintext);
}

vsl_blob *vsl_crypto_handle_create_broadcast_blob(vsl_ecc *ecc,
                                                  int64_t timestamp,
                                                  const vsl_key *from_key,
                                                  const vsl_blob *plaintext)
{
        const vsl_address *address = &from_key->address;
        bool tagged = broadcast_has_tag(address);
        uint8_t private_key[VSL_ADDRESS_BROADCAST_KEY_SIZE];
        uint8_t tag[VSL_ADDRESS_TAG_SIZE];
        vsl_address_get_broadcast_key(address, private_key, tag);

        vsl_buffer out;
        vsl_buffer_init(&out);

        vsl_proto_object_header header = {
            .nonce = 0,
            .expires_time = timestamp + msg_lifetime,
            .type = VSL_PROTO_INV_TYPE_BROADCAST,
            .version = tagged ? 5u : 4u,
            .stream = address->stream,
        };
        vsl_proto_add_object_header(&out, &header);
        // The signature covers the tag with the header.
        if (tagged)
                vsl_buffer_append(&out, tag, sizeof tag);

        EC_POINT *point = vsl_ecc_make_pub_key_point(ecc, private_key);
        OPENSSL_cleanse(private_key, sizeof private_key);
        append_signed_payload(ecc, from_key->signing_key, point, plaintext,
                              &out);
        EC_POINT_free(point);

        return buffer_to_blob(&out);
}
