#ifndef VSL_CRYPTO_H
#define VSL_CRYPTO_H

// The crypto worker: background threads that run every slow public-key
// operation of the daemon (key generation and chan keys, building and
// checking pubkey objects, signing and encrypting messages and broadcasts,
// trying keys on received messages and broadcasts, random acknowledgement
// data), so that the main loop never waits for them. Key creations run on
// a thread of their own, one at a time in submission order, so that a long
// search for leading zero bytes holds up no other request; all other
// requests are processed one at a time in submission order on the other
// thread. Each result reaches its callback on
// the main thread through an idle source of the default main context.

#include "vsl-address.h"
#include "vsl-blob.h"
#include "vsl-ecc.h"
#include "vsl-key.h"
#include "vsl-util.h"

#include <cstddef>
#include <cstdint>

constexpr size_t VSL_CRYPTO_ACKDATA_SIZE = 32;

enum vsl_crypto_cookie_type {
        VSL_CRYPTO_COOKIE_CREATE_KEY = 0,
        VSL_CRYPTO_COOKIE_CREATE_PUBKEY_BLOB = 1,
        VSL_CRYPTO_COOKIE_CHECK_PUBKEY = 2,
        VSL_CRYPTO_COOKIE_CREATE_MSG_BLOB = 3,
        VSL_CRYPTO_COOKIE_CREATE_PUBLIC_KEY = 4,
        VSL_CRYPTO_COOKIE_DECRYPT_MSG = 5,
        VSL_CRYPTO_COOKIE_GENERATE_ACKDATA = 6,
        VSL_CRYPTO_COOKIE_CREATE_CHAN_KEY = 7,
        VSL_CRYPTO_COOKIE_DECRYPT_BROADCAST = 8,
        VSL_CRYPTO_COOKIE_CREATE_BROADCAST_BLOB = 9,
};

struct vsl_crypto;
// A pending request: the caller's handle for cancelling it, valid until its
// callback has run or it has been cancelled.
struct vsl_crypto_cookie;

// Callbacks run on the main thread. Keys and blobs are lent for the call:
// a callee that keeps one takes its own reference.

// Create key, check pubkey and create public key; null when no key could be
// made (the pubkey did not check, a public key is not a point of the
// curve).
typedef void (*vsl_crypto_create_key_func)(vsl_key *key, void *user_data);
typedef void (*vsl_crypto_create_pubkey_blob_func)(vsl_blob *blob,
                                                   void *user_data);
typedef void (*vsl_crypto_create_msg_blob_func)(vsl_blob *blob,
                                                void *user_data);
// The key that decrypted the object and the plaintext, or null for both
// when no key decrypted it or what it decrypted to did not check.
typedef void (*vsl_crypto_decrypt_msg_func)(vsl_key *key, vsl_blob *blob,
                                            void *user_data);
// VSL_CRYPTO_ACKDATA_SIZE random bytes.
typedef void (*vsl_crypto_generate_ackdata_func)(const uint8_t *ackdata,
                                                 void *user_data);
// The index of the key that decrypted and verified a broadcast, a new
// public key of the broadcaster built from the plaintext's keys and the
// plaintext (what vsl_proto_get_decrypted_broadcast reads); -1 and nulls
// when no key did.
typedef void (*vsl_crypto_decrypt_broadcast_func)(int index, vsl_key *sender,
                                                  vsl_blob *plaintext,
                                                  void *user_data);

// What the keyring knows of a subscription, for trying it on a broadcast:
// the address and its broadcast key (vsl_address_get_broadcast_key).
struct vsl_crypto_broadcast_key {
        vsl_address address;
        uint8_t private_key[VSL_ADDRESS_BROADCAST_KEY_SIZE];
};

// Creates the worker and starts its thread; also makes sure that the
// default main context exists. Main thread. Never null.
vsl_crypto *vsl_crypto_new();

// Stops and joins the threads (a key search being run stops within a few
// dozen attempts, any other request being processed is finished first).
// Requests still queued or waiting for delivery are dropped with
// their results and their callbacks never run; their cookies are invalid
// afterwards. Callers normally cancel their requests before. Null does
// nothing.
void vsl_crypto_free(vsl_crypto *crypto);
using vsl_crypto_ptr = vsl_unique_ptr<vsl_crypto, vsl_crypto_free>;

// All submissions are made on the main thread and return a cookie that
// stays valid until the callback has run or vsl_crypto_cancel_task. Keys
// and blobs passed in are referenced, parameters copied.

// A new identity with label, version, stream and difficulty from `params`
// (which must not give private keys, public keys or a ripe) whose ripe
// starts with at least `leading_zeroes` zero bytes. Each such byte makes
// the search 256 times longer on average; cancelling it stops it.
vsl_crypto_cookie *vsl_crypto_create_key(vsl_crypto *crypto,
                                         const vsl_key_params *params,
                                         int leading_zeroes,
                                         vsl_crypto_create_key_func callback,
                                         void *user_data);

// The pubkey object of one of the daemon's own keys (versions 2, 3 and 4),
// with its 8 nonce bytes zeroed for the proof of work to fill in.
vsl_crypto_cookie *
vsl_crypto_create_pubkey_blob(vsl_crypto *crypto, vsl_key *key,
                              vsl_crypto_create_pubkey_blob_func callback,
                              void *user_data);

// Checks a received pubkey object against the address it should belong to
// and yields its public key, or null.
vsl_crypto_cookie *vsl_crypto_check_pubkey(vsl_crypto *crypto,
                                           const vsl_address *address,
                                           vsl_blob *blob,
                                           vsl_crypto_create_key_func callback,
                                           void *user_data);

// Signs `content` (the unsigned part of a msg plaintext, up to and
// including the acknowledgement) with `from_key` and encrypts it for
// `to_key` into a msg object expiring 7 days after `timestamp`, with its
// 8 nonce bytes zeroed.
vsl_crypto_cookie *vsl_crypto_create_msg_blob(
    vsl_crypto *crypto, int64_t timestamp, vsl_key *from_key, vsl_key *to_key,
    vsl_blob *content, vsl_crypto_create_msg_blob_func callback,
    void *user_data);

// A key built from public keys: `params` must give VSL_KEY_PARAM_PUBLIC_KEYS
// and neither private keys nor a ripe.
vsl_crypto_cookie *
vsl_crypto_create_public_key(vsl_crypto *crypto, const vsl_key_params *params,
                             vsl_crypto_create_key_func callback,
                             void *user_data);

// Tries the keys, in order, on a received msg object whose object header
// parses. Keys that are disabled, lack a private part or demand more proof
// of work than the object carries are not tried.
vsl_crypto_cookie *vsl_crypto_decrypt_msg(vsl_crypto *crypto, vsl_blob *blob,
                                          vsl_key *const *keys, int n_keys,
                                          vsl_crypto_decrypt_msg_func callback,
                                          void *user_data);

vsl_crypto_cookie *
vsl_crypto_generate_ackdata(vsl_crypto *crypto,
                            vsl_crypto_generate_ackdata_func callback,
                            void *user_data);

// The key of the chan whose passphrase is the `length` bytes (the caller
// has checked them: no NUL, CR or LF): version 4, stream 1, the network's
// minimum difficulty, the chan flag and the label "[chan] <passphrase>".
// For n = 0, 2, 4 and so on, the signing key is the first 32 bytes of
// SHA-512(passphrase, var_int n) and the encryption key those of
// SHA-512(passphrase, var_int n+1); the first pair whose ripe starts with a
// zero byte is the chan's. It runs on the key creation thread, behind key
// searches; cancelling it stops it as it stops them.
vsl_crypto_cookie *
vsl_crypto_create_chan_key(vsl_crypto *crypto, const uint8_t *passphrase,
                           size_t length, vsl_crypto_create_key_func callback,
                           void *user_data);

// Tries the keys in order on a broadcast object (the caller passes, for
// version 5, only the keys whose tag it carries; others are skipped). The
// first key that decrypts it decides, and it is accepted only when the
// plaintext parses, comes from the key's address (sender version, stream
// and ripe; versions 2 and 3 in version 4 broadcasts, 4 in version 5) and
// is signed by it over the header from the expiry time to the tag (or
// stream) and the plaintext up to the message's end. Each refusal is
// logged in one line. The object's expiry time plays no part.
vsl_crypto_cookie *vsl_crypto_decrypt_broadcast(
    vsl_crypto *crypto, vsl_blob *blob, const vsl_crypto_broadcast_key *keys,
    int n_keys, vsl_crypto_decrypt_broadcast_func callback, void *user_data);

// Signs `plaintext` (the unsigned part of a broadcast plaintext, as
// vsl_proto_add_broadcast_plaintext writes it) with `from_key`, which holds
// its private keys, and encrypts it to the address's broadcast key into a
// broadcast object (version 5 for an address of version 4, else 4)
// expiring 7 days after `timestamp`, with its 8 nonce bytes zeroed.
vsl_crypto_cookie *
vsl_crypto_create_broadcast_blob(vsl_crypto *crypto, int64_t timestamp,
                                 vsl_key *from_key, vsl_blob *plaintext,
                                 vsl_crypto_create_msg_blob_func callback,
                                 void *user_data);

// Withdraws a request: its callback never runs afterwards, and whatever it
// produced is released. A key search that is running stops within a few
// dozen attempts, freeing its thread for the next one; other requests that
// are running are finished unseen. Main thread; not after the callback has
// run.
void vsl_crypto_cancel_task(vsl_crypto_cookie *cookie);

// The public halves and difficulty of a key as the network carries them
// (in a pubkey object or a msg sender's fields), as parameters for a new
// key: the 64-byte keys with their point prefix put back, and var_int
// difficulties beyond an int kept as the largest one rather than wrapped.
// `params` points into the object, so it must not be copied or moved.
struct vsl_crypto_network_keys {
        vsl_key_params params;
        uint8_t public_signing_key[VSL_ECC_PUBLIC_KEY_SIZE];
        uint8_t public_encryption_key[VSL_ECC_PUBLIC_KEY_SIZE];
};

// Sets `keys` to parameters with version, stream, public keys and
// difficulty; the two keys are VSL_PROTO_PUBLIC_KEY_SIZE bytes each.
void vsl_crypto_network_keys_init(vsl_crypto_network_keys *keys,
                                  uint64_t version, uint64_t stream,
                                  const uint8_t *signing_key,
                                  const uint8_t *encryption_key,
                                  uint64_t pow_per_byte,
                                  uint64_t pow_extra_bytes);

// The operations underneath, run on the calling thread with its own `ecc`.
// Exposed for tests and fuzzing; the worker uses nothing else.

// True when `signature` (DER) is a valid ECDSA signature of `data` by the
// 64-byte network public key: over the SHA-1 digest of the data or, failing
// that, over its SHA-256 digest (which newer clients sign). A key that is
// not a point of the curve gives false.
bool vsl_crypto_check_signature(vsl_ecc *ecc, const uint8_t *public_key,
                                const uint8_t *data, size_t length,
                                const uint8_t *signature,
                                size_t signature_length);

// The check of a pubkey object of `length` bytes: a new key (one
// reference) or null.
vsl_key *vsl_crypto_handle_check_pubkey(vsl_ecc *ecc,
                                        const vsl_address *address,
                                        const uint8_t *data, size_t length);

// The decryption of a msg object of `length` bytes at the wall-clock time
// `now`: the plaintext blob with a new reference to the key that decrypted
// it in `chosen_key`, or null (with `chosen_key` null). The object header
// must parse.
vsl_blob *vsl_crypto_handle_decrypt_msg(vsl_ecc *ecc, const uint8_t *data,
                                        size_t length, vsl_key *const *keys,
                                        int n_keys, int64_t now,
                                        vsl_key **chosen_key);

// The chan key of vsl_crypto_create_chan_key: a new key (one reference).
vsl_key *vsl_crypto_handle_create_chan_key(vsl_ecc *ecc,
                                           const uint8_t *passphrase,
                                           size_t length);

// The decryption of vsl_crypto_decrypt_broadcast on a broadcast object of
// `length` bytes: the plaintext blob, with the key's index in `index` and
// a new key of the broadcaster in `sender`; or null, -1 and null.
vsl_blob *
vsl_crypto_handle_decrypt_broadcast(vsl_ecc *ecc, const uint8_t *data,
                                    size_t length,
                                    const vsl_crypto_broadcast_key *keys,
                                    int n_keys, int *index, vsl_key **sender);

// The object of vsl_crypto_create_broadcast_blob.
vsl_blob *vsl_crypto_handle_create_broadcast_blob(vsl_ecc *ecc,
                                                  int64_t timestamp,
                                                  const vsl_key *from_key,
                                                  const vsl_blob *plaintext);

#endif
