/*
 * Drives the crypto worker and the handlers beneath it through key creation, pubkeys, msgs, chans
 * and broadcasts, and compares results and log text with fixed vectors. Each test in the fixture
 * gets a fresh worker and a test clock; a request goes in with a callback and a pointer to a small
 * result struct, and the main loop must run until that callback has counted a call. Builders make
 * objects by hand in wire order, signing before encrypting and leaving the nonce for last. Cases
 * that need exact control of time or damaged bytes call the handlers directly with the fixture's
 * own curve context.
 */
#include "vsl-crypto.h"
#include "vsl-keyring.h"

#include "vsl-broadcast-vectors.h"
#include "vsl-log.h"
#include "vsl-main-context.h"
#include "vsl-pow.h"
#include "vsl-proto.h"
#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/sha.h>

namespace
{

using bytes = std::vector<uint8_t>;

using key_ptr = vsl_key_ptr;

// Known keys of the network's published examples.
const char *const sample_addresses[] = {
    nullptr,
    nullptr,
    "BM-onkVu1KKL2UaUss5Upg9vXmqd3esTmV79",
    "BM-2D8MV1Jc2WVMPv1x6u9ze3oZU8Jbc63RY8",
    "BM-2cTxU7btjgxEDMA38KVK8B5M6dZYNgaeF5",
};
// The 32 bytes that must stand right after the object header of a version 4 pubkey made from the
// sample keys. They are compared as bytes, so the case of the hex digits does not matter.
const char sample_v4_tag[] =
    "e8333f00c3f31be2f8e2e69e09865b06da1ead908ce2e625abd8ccc8f09cbb4f";
// The address that belongs to the VSL_TEST_CHAN keys. Tests take it where they need a valid
// version 4 address that is not the sample one.
const char chan_address[] = "BM-2cWy7cvHoq3f1rYMerRJp8PT653jjSuEdY";
// A third party's key pair, used for Carol: her keys must fail to open what is meant for Bob, and
// her signature must not pass for Alice's.
const char other_private_signing_key[] =
    "0c28fca386c7a227600b2fe50b7cae11ec86d3bf1fbe471be89827e19d72aa1d";
const char other_private_encryption_key[] =
    "dda35a1488fb97b6eb3fe6e9ef2a25814e396fb5dc295fe994b96789b21a0398";

// SHA-512(SHA-512("hello")) and two signatures of it by the sample signing
// key: one over its SHA-1 digest, one over its SHA-256 digest.
const char hello_double_sha512[] =
    "0592a10584ffabf96539f3d780d776828c67da1ab5b169e9e8aed838aaecc9ed36d49f"
    "f1423c55f019e050c66c6324f53588be88894fef4dcffdb74b98e2b200";
// 72 bytes of DER. Both integers have their top bit set, so each takes a leading zero byte and is
// 33 bytes long: 2 + 2 * (2 + 33) = 72.
const char hello_sha1_signature[] =
    "30460221008ad234687d1bdc259932e28ea6ee091b88b0900d8134902aa8c2fd7f016b"
    "96ed022100dafb94e28322c2fa88878f9dcbf0c2d33270466ab3bbffaec3dca0a2d1ef"
    "9354";
// 70 bytes of DER, as both integers fit in 32 bytes: 2 + 2 * (2 + 32) = 70. The two lengths show
// why no code here may assume a fixed signature size.
const char hello_sha256_signature[] =
    "304402202302475351db6b822de15d922e29397541f10d8a19780ba2ca4a920b1035f0"
    "7502205e5bba40d5f07a24c23a89ba5f01a3828371dfbb685dd5375fa1c29095fd232b";

// The wall clock at the start of every fixture test. Being fixed, it lets expiry times be compared
// exactly, such as start_time + 28 * 86400 for a pubkey.
constexpr int64_t start_time = 1767225600;
// The upper bound for one wait. A callback that never comes then fails its test after 20 seconds
// instead of hanging the run; a wait that succeeds ends as soon as its predicate holds.
constexpr int run_timeout_ms = 20000;

// Copies the bytes, so the result outlives the blob. That is what allows calls on a temporary, as
// in blob_bytes(pubkey_blob(key).get()), where the blob is released at the end of the statement.
bytes blob_bytes(const vsl_blob *blob)
{
        return bytes(blob->data, blob->data + blob->size);
}

// The form in which objects carry a public key. The curve code writes the uncompressed point with
// its leading 04 byte; the wire leaves that byte out, so 64 of the 65 bytes are returned.
bytes wire_key(vsl_ecc *ecc, const EC_KEY *key)
{
        uint8_t full[VSL_ECC_PUBLIC_KEY_SIZE];
        vsl_ecc_get_pub_key(ecc, key, full);
        return bytes(full + 1, full + sizeof full);
}

// Copies out of the buffer without taking it over: the caller must still destroy it.
void append(bytes &b, const vsl_buffer &buf)
{
        b.insert(b.end(), buf.data, buf.data + buf.length);
}

// The checker accepts a signature over either digest, while the daemon itself has to sign over
// SHA-1. Tests therefore need to choose the digest when they forge a peer's signature.
enum class digest_kind { sha1, sha256 };

// var_int(length) and the DER signature of the data's digest.
bytes sign(const EC_KEY *key, const bytes &data, digest_kind kind)
{
        // Sized for the longer digest. With SHA-1 only the first 20 bytes are filled, and
        // digest_length keeps the rest, which is not initialised, out of the signature.
        uint8_t digest[SHA256_DIGEST_LENGTH];
        int digest_length;
        if (kind == digest_kind::sha1) {
                SHA1(data.data(), data.size(), digest);
                digest_length = SHA_DIGEST_LENGTH;
        } else {
                SHA256(data.data(), data.size(), digest);
                digest_length = SHA256_DIGEST_LENGTH;
        }
        // ECDSA_size gives the largest DER length the key can need, not the actual one. The real
        // length comes back in der_length and varies from one signature to the next, so only that
        // many bytes are copied below.
        std::vector<uint8_t> der(ECDSA_size(key));
        unsigned int der_length = 0;
        EXPECT_EQ(ECDSA_sign(0, digest, digest_length, der.data(), &der_length,
                             const_cast<EC_KEY *>(key)),
                  1);
        // The length goes in front because a signature is stored this way at the end of pubkeys,
        // msgs and broadcasts. Callers can append the result to the signed data as it is.
        bytes b;
        vsl_test_append_var_int(b, der_length);
        b.insert(b.end(), der.begin(), der.begin() + der_length);
        return b;
}

// Whether the DER signature verifies over the SHA-1 digest alone, the way
// the daemon must sign for older clients.
bool signed_over_sha1(const uint8_t *public_key, const uint8_t *data,
                      size_t length, const uint8_t *der, size_t der_length)
{
        vsl_ecc_ptr ecc(vsl_ecc_new());
        // The wire form lacks the 04 prefix that the curve code expects, so it is put back: the
        // initialiser sets the first byte and the copy fills the other 64.
        uint8_t full[VSL_ECC_PUBLIC_KEY_SIZE] = {0x04};
        memcpy(full + 1, public_key, VSL_PROTO_PUBLIC_KEY_SIZE);
        EC_KEY *key = vsl_ecc_create_key_with_public(ecc.get(), nullptr, full);
        EXPECT_NE(key, nullptr);
        uint8_t digest[SHA_DIGEST_LENGTH];
        // Hashing with SHA-1 here, rather than calling vsl_crypto_check_signature, is the point of
        // the helper. That function also accepts SHA-256 and would not notice if the daemon began
        // to sign in a way older clients refuse.
        SHA1(data, length, digest);
        // ECDSA_verify returns 1 for a match, 0 for a mismatch and -1 for an error such as broken
        // DER, so comparing with 1 keeps an error from counting as true. A null key is ruled out
        // first.
        bool ok = key && ECDSA_verify(0, digest, sizeof digest, der,
                                      static_cast<int>(der_length), key) == 1;
        EC_KEY_free(key);
        return ok;
}

// Writes a nonce whose proof of work meets the demand for the whole
// object (which also meets it for any shorter length).
void solve_pow(bytes &object, int per_byte, int extra_bytes, int remaining_time)
{
        uint8_t initial_hash[VSL_PROTO_SHA512_SIZE];
        // The proof of work covers everything after the 8-byte nonce. Any later change to those
        // bytes voids it, which is why builders call this last and why altered copies have to be
        // solved again.
        vsl_proto_sha512(object.data() + 8, object.size() - 8, initial_hash);
        uint64_t target = vsl_pow_calculate_target(object.size(), per_byte,
                                                   extra_bytes, remaining_time);
        uint64_t nonce = 0;
        // A failed assertion leaves this function only, not the test that called it. The search is
        // bounded by 2^40, far beyond what the small demands used here need.
        ASSERT_TRUE(vsl_pow_search(VSL_POW_PATH_SCALAR, initial_hash, target, 0,
                                   1, UINT64_C(1) << 40, &nonce));
        // The nonce lies outside the hashed range, so writing it does not disturb the work just
        // found. The check after it starts from the finished object and so also proves that the
        // nonce went to the right place.
        vsl_proto_put_64(object.data(), nonce);
        ASSERT_TRUE(vsl_pow_check(object.data(), object.size(), per_byte,
                                  extra_bytes, remaining_time));
}

// Receives the outcome of one key request. Counting calls separates three outcomes that a pointer
// alone would mix up: no answer yet, an answer with a null key (a refusal), and a callback made
// twice. The worker keeps the struct's address as user data, so it has to live until the request
// is answered, cancelled or dropped.
struct key_result {
        int calls = 0;
        key_ptr key;

        static void cb(vsl_key *key, void *user_data)
        {
                auto *r = static_cast<key_result *>(user_data);
                r->calls++;
                // Takes a reference of its own, so the key can be examined after the callback has
                // returned. A null key leaves the member empty while the call still counts.
                if (key)
                        r->key.reset(vsl_key_ref(key));
        }
};

// The same pattern for requests that answer with a blob: calls of 1 with an empty blob means that
// the worker finished without a result.
struct blob_result {
        int calls = 0;
        vsl_blob_ptr blob;

        static void cb(vsl_blob *blob, void *user_data)
        {
                auto *r = static_cast<blob_result *>(user_data);
                r->calls++;
                if (blob)
                        r->blob.reset(vsl_blob_ref(blob));
        }
};

// For msg decryption, which reports the opening key along with the plaintext. The blob is
// referenced, but the key is not.
struct decrypt_result {
        int calls = 0;
        vsl_key *key = nullptr; // compared by identity only
        vsl_blob_ptr blob;

        static void cb(vsl_key *key, vsl_blob *blob, void *user_data)
        {
                auto *r = static_cast<decrypt_result *>(user_data);
                r->calls++;
                // No reference is taken, so this pointer must not be followed. Tests compare it
                // with keys that they hold themselves, which is enough to tell which one opened
                // the msg.
                r->key = key;
                if (blob)
                        r->blob.reset(vsl_blob_ref(blob));
        }
};

struct ackdata_result {
        int calls = 0;
        bytes ackdata;

        static void cb(const uint8_t *ackdata, void *user_data)
        {
                auto *r = static_cast<ackdata_result *>(user_data);
                r->calls++;
                // Copied during the callback, so nothing depends on how long the pointer stays
                // valid. There is no null check: unlike key and blob requests, this one is
                // expected to deliver its bytes.
                r->ackdata.assign(ackdata, ackdata + VSL_CRYPTO_ACKDATA_SIZE);
        }
};

// Shared state for the worker tests. A test may run its own main loop, move the clock or free the
// worker early, but in the last case it must leave a null pointer in crypto for TearDown.
class VslCrypto : public testing::Test
{
      protected:
        void SetUp() override
        {
                // The clock is set and installed before the worker exists, so the worker cannot
                // see real time, which would upset the exact expiry checks.
                clock.wall = start_time;
                clock.install(vsl_main_context_get_default());
                crypto = vsl_crypto_new();
        }

        void TearDown() override
        {
                // The reverse of SetUp: the worker goes first, so nothing of it can ask for the
                // time after the test clock is gone. Tests that freed the worker themselves left
                // null here, so vsl_crypto_free is also called with null.
                vsl_crypto_free(crypto);
                clock.uninstall(vsl_main_context_get_default());
        }

        // Results are delivered from the main loop, so a callback can only arrive while something
        // like this runs it. Between two calls a test can rely on its result structs not changing.
        bool run_until(std::function<bool()> predicate)
        {
                return vsl_test_run_until(nullptr, predicate, run_timeout_ms);
        }

        // Builds a private key with everything fixed that a test may compare. The defaults of 1000
        // and 1000 are the network's minimum difficulty; tests that have to solve proof of work
        // for a recipient pass 1 and 1 instead.
        key_ptr make_key(const char *private_signing, const char *private_enc,
                         int version, int per_byte = 1000,
                         int extra_bytes = 1000, const char *label = "")
        {
                bytes signing = vsl_test_from_hex(private_signing);
                bytes encryption = vsl_test_from_hex(private_enc);
                vsl_key_params p{};
                // The flags say which fields count. The stream is not flagged and takes its
                // default, which the tests see as 1. In the same way parameters with no flags at
                // all give a version 4 key, although their version field holds 0.
                p.flags = VSL_KEY_PARAM_PRIVATE_KEYS | VSL_KEY_PARAM_VERSION |
                          VSL_KEY_PARAM_POW_DIFFICULTY | VSL_KEY_PARAM_LABEL |
                          VSL_KEY_PARAM_LAST_PUBKEY_SEND_TIME;
                p.version = version;
                // These pointers borrow from the two local vectors, which therefore have to stay
                // alive until vsl_key_new has returned.
                p.private_signing_key = signing.data();
                p.private_encryption_key = encryption.data();
                p.pow_per_byte = per_byte;
                p.pow_extra_bytes = extra_bytes;
                p.label = label;
                p.last_pubkey_send_time = start_time;
                return key_ptr(vsl_key_new(ecc.get(), &p));
        }

        // A copy of `key` changed by `change`, as the keyring would make it.
        template <typename Change>
        key_ptr changed(const vsl_key *key, Change change)
        {
                // The change is made to a private copy, so the original can go on serving as the
                // reference case in the same table.
                key_ptr copy(vsl_key_copy(key));
                change(copy.get());
                return copy;
        }

        vsl_blob_ptr pubkey_blob(vsl_key *key)
        {
                blob_result r;
                vsl_crypto_create_pubkey_blob(crypto, key, blob_result::cb, &r);
                // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a
                // function that returns a value. After a timeout the caller gets an empty pointer
                // and has to check it.
                EXPECT_TRUE(run_until([&] { return r.calls > 0; }));
                EXPECT_EQ(r.calls, 1);
                // The blob is a member of a local, not a local itself, so a plain return would try
                // to copy the owning pointer. The move hands the reference to the caller.
                return std::move(r.blob);
        }

        // Runs an object through the worker as if it had come from the network, checked against
        // the wanted address. Returns the key built from the object, or null when it was refused;
        // in both cases there must be exactly one callback.
        key_ptr check_pubkey(const vsl_address *address, const bytes &object)
        {
                vsl_blob_ptr blob(vsl_blob_new(object.data(), object.size()));
                key_result r;
                vsl_crypto_check_pubkey(crypto, address, blob.get(),
                                        key_result::cb, &r);
                EXPECT_TRUE(run_until([&] { return r.calls > 0; }));
                EXPECT_EQ(r.calls, 1);
                return std::move(r.key);
        }

        // A version 3 pubkey of `key` signed over the chosen digest, with
        // the header's stream given separately.
        bytes build_v3_pubkey(const vsl_key *key, uint64_t stream,
                              digest_kind kind)
        {
                // The header is laid down first, with its stream taken from the argument and not
                // from the key. This lets a test sign a pubkey whose stream contradicts the
                // address.
                bytes object =
                    vsl_test_object_header(start_time + 100000, 1, 3, stream);
                // The behaviours as a fixed four-byte big-endian number, 00000001, not as a
                // var_int. The two keys follow at a fixed offset because of it.
                vsl_test_append_be(object, 1, 4);
                bytes signing = wire_key(ecc.get(), key->signing_key);
                bytes encryption = wire_key(ecc.get(), key->encryption_key);
                object.insert(object.end(), signing.begin(), signing.end());
                object.insert(object.end(), encryption.begin(),
                              encryption.end());
                vsl_test_append_var_int(object, key->pow_per_byte);
                vsl_test_append_var_int(object, key->pow_extra_bytes);
                // Signs everything from byte 8 up to here: the nonce is left out, since it is
                // found after signing, and the signature cannot cover itself. The argument is
                // copied before the insertion below changes the object.
                bytes signature =
                    sign(key->signing_key,
                         bytes(object.begin() + 8, object.end()), kind);
                object.insert(object.end(), signature.begin(), signature.end());
                return object;
        }

        // The parts of a msg plaintext that tests vary on their own. They are not read from the
        // sender's key, so a plaintext can claim a stream or version that the key does not have.
        struct plaintext_fields {
                uint64_t sender_version;
                uint64_t sender_stream;
                bytes ack;
        };

        // The unsigned part of a msg plaintext from `sender` to `recipient`.
        bytes msg_content(const vsl_key *sender, const vsl_key *recipient,
                          const std::string &message,
                          const plaintext_fields &fields)
        {
                // The order of the appends is the wire format: version, stream, behaviours, keys,
                // difficulties, recipient's ripe, encoding, message, acknowledgement. The result
                // ends where the signature begins; the worker or the test adds that.
                bytes b;
                vsl_test_append_var_int(b, fields.sender_version);
                vsl_test_append_var_int(b, fields.sender_stream);
                vsl_test_append_be(b, 1, 4);
                bytes signing = wire_key(ecc.get(), sender->signing_key);
                bytes encryption = wire_key(ecc.get(), sender->encryption_key);
                b.insert(b.end(), signing.begin(), signing.end());
                b.insert(b.end(), encryption.begin(), encryption.end());
                // Senders below version 3 carry no difficulties, so the two numbers must be absent
                // and not zero. Otherwise a reader would take them for the start of the ripe.
                if (fields.sender_version >= 3) {
                        vsl_test_append_var_int(b, sender->pow_per_byte);
                        vsl_test_append_var_int(b, sender->pow_extra_bytes);
                }
                // Names the recipient inside the signed part, which ties the sender's signature to
                // this one recipient.
                b.insert(b.end(), recipient->address.ripe,
                         recipient->address.ripe + VSL_ADDRESS_RIPE_SIZE);
                vsl_test_append_var_int(b, 2);
                vsl_test_append_var_int(b, message.size());
                b.insert(b.end(), message.begin(), message.end());
                // The acknowledgement comes last, so its length can be found from the end: with 20
                // bytes of it, the length byte is at size - 21. One test damages exactly that
                // byte.
                vsl_test_append_var_int(b, fields.ack.size());
                b.insert(b.end(), fields.ack.begin(), fields.ack.end());
                return b;
        }

        // The msg object the worker builds from `content` at start_time;
        // null (with a failure) when none comes.
        vsl_blob_ptr create_msg(vsl_key *from, vsl_key *to,
                                const bytes &content)
        {
                vsl_blob_ptr content_blob(
                    vsl_blob_new(content.data(), content.size()));
                blob_result built;
                // start_time is handed over explicitly as the time of sending; the expiry of the
                // finished object is counted from it and does not follow the test clock.
                vsl_crypto_create_msg_blob(crypto, start_time, from, to,
                                           content_blob.get(), blob_result::cb,
                                           &built);
                EXPECT_TRUE(run_until([&] { return built.calls > 0; }));
                return std::move(built.blob);
        }

        plaintext_fields default_fields(const vsl_key *sender)
        {
                // Version and stream agree with the key, and the acknowledgement is 60 filler
                // bytes. That is below 253, so its length takes a single byte.
                return {sender->address.version, sender->address.stream,
                        bytes(60, 0xac)};
        }

        // A msg object carrying `plaintext` encrypted for `recipient`, with
        // enough proof of work for a recipient demanding 1 trial per byte
        // and 1 extra byte at its expiry time.
        bytes msg_object(const vsl_key *recipient, const bytes &plaintext,
                         int64_t expires)
        {
                // Type 2, version 1, with the recipient's stream in the header. The nonce is still
                // zero here and is replaced at the end.
                bytes object = vsl_test_object_header(
                    expires, 2, 1, recipient->address.stream);
                vsl_buffer payload;
                vsl_buffer_init(&payload);
                // Encrypting takes the public point alone, as a real sender has nothing else of
                // the recipient. The plaintext is not looked at, which is how malformed or wrongly
                // signed plaintexts can be delivered in a proper envelope.
                vsl_ecc_encrypt_with_point(
                    ecc.get(),
                    EC_KEY_get0_public_key(recipient->encryption_key),
                    plaintext.data(), plaintext.size(), &payload);
                append(object, payload);
                vsl_buffer_destroy(&payload);
                // Solved for a remaining time of 0, which asks for the least work. The object is
                // therefore accepted when the handler is told that it is now the expiry time; at
                // an earlier moment more work would be demanded.
                solve_pow(object, 1, 1, 0);
                return object;
        }

        // The signed part of a msg: the header after the nonce, then the
        // content.
        bytes msg_signed_data(int64_t expires, uint64_t stream,
                              const bytes &content)
        {
                // Built with the same call as in msg_object, so for equal arguments both headers
                // agree byte for byte. If they differed in expiry or stream, the signatures made
                // over this data would not verify.
                bytes header = vsl_test_object_header(expires, 2, 1, stream);
                bytes data(header.begin() + 8, header.end());
                data.insert(data.end(), content.begin(), content.end());
                return data;
        }

        vsl_test_clock clock;
        // For the handlers and helpers that run on the test's own thread. The worker is created
        // without it and does not share it.
        vsl_ecc_ptr ecc{vsl_ecc_new()};
        vsl_crypto *crypto = nullptr;
};

// Runs the search without a demand and with one zero byte. A ripe starts with a given byte about
// once in 256 tries, so the second round normally needs many attempts while staying quick.
TEST_F(VslCrypto, CreateKeyMeetsTheLeadingZeroBytes)
{
        vsl_test_log_capture log;

        for (int leading_zeroes : {0, 1}) {
                SCOPED_TRACE(leading_zeroes);
                vsl_key_params p{};
                // The difficulties differ from the default and from each other, so lost or swapped
                // values would show.
                p.flags = VSL_KEY_PARAM_LABEL | VSL_KEY_PARAM_VERSION |
                          VSL_KEY_PARAM_STREAM | VSL_KEY_PARAM_POW_DIFFICULTY;
                p.label = "Alice";
                p.version = 3;
                p.stream = 1;
                p.pow_per_byte = 2000;
                p.pow_extra_bytes = 3000;

                key_result r;
                vsl_crypto_create_key(crypto, &p, leading_zeroes,
                                      key_result::cb, &r);
                ASSERT_TRUE(run_until([&] { return r.calls > 0; }));
                ASSERT_TRUE(r.key);
                vsl_key *key = r.key.get();

                EXPECT_TRUE(vsl_key_has_private(key));
                EXPECT_STREQ(key->label, "Alice");
                EXPECT_EQ(key->address.version, 3);
                EXPECT_EQ(key->address.stream, 1);
                EXPECT_EQ(key->pow_per_byte, 2000);
                EXPECT_EQ(key->pow_extra_bytes, 3000);
                for (int i = 0; i < leading_zeroes; i++)
                        EXPECT_EQ(key->address.ripe[i], 0);

                // The ripe belongs to the public keys that the key holds.
                bytes signing = wire_key(ecc.get(), key->signing_key);
                bytes encryption = wire_key(ecc.get(), key->encryption_key);
                vsl_address derived;
                // Computes the address anew from the public halves. A search that kept the ripe of
                // one attempt and the keys of another would pass all the checks above and fail
                // here.
                vsl_address_from_network_keys(&derived, 3, 1, signing.data(),
                                              encryption.data());
                EXPECT_TRUE(vsl_address_equal(&derived, &key->address));

                std::string text = log.take();
                EXPECT_EQ(vsl_test_count(text, "] Generating key pair\n"), 1);
                std::smatch m;
                // The groups are the number of attempts, the plural ending and the address. The
                // log is taken afresh in each round, so the match cannot come from the previous
                // key.
                ASSERT_TRUE(std::regex_search(
                    text, m,
                    std::regex("Key pair generated after ([0-9]+) attempt(s?)"
                               "\\. Address is (BM-[1-9A-HJ-NP-Za-km-z]+)\n")));
                int attempts = std::stoi(m[1]);
                if (leading_zeroes == 0) {
                        EXPECT_EQ(attempts, 1);
                }
                // Checks the wording in both directions: "1 attempt" without an s, any other
                // number with one.
                EXPECT_EQ(m[2] == "", attempts == 1);
                EXPECT_EQ(m[3], vsl_test_address_text(&key->address));
        }
}

// Takes one key pair through the three pubkey formats: built by the worker, inspected as raw
// bytes, then read back as a peer would. Version 2 is unsigned, version 3 is signed in the clear,
// and version 4 is encrypted behind a tag.
TEST_F(VslCrypto, OwnPubkeysAreBuiltAndAcceptedForEveryVersion)
{
        vsl_test_log_capture log;

        for (int version : {2, 3, 4}) {
                SCOPED_TRACE(version);
                key_ptr key = make_key(VSL_TEST_SAMPLE_SIGNING_HEX,
                                       VSL_TEST_SAMPLE_ENCRYPTION_HEX, version,
                                       2000, 3000);
                ASSERT_TRUE(key);
                // The table is indexed by address version, with null in places 0 and 1. The check
                // confirms the key before the pubkey is judged by it.
                ASSERT_EQ(vsl_test_address_text(&key->address),
                          sample_addresses[version]);

                vsl_blob_ptr blob = pubkey_blob(key.get());
                ASSERT_TRUE(blob);
                bytes object = blob_bytes(blob.get());

                vsl_proto_object_header header;
                ssize_t header_length = vsl_proto_get_object_header(
                    object.data(), object.size(), &header);
                ASSERT_GT(header_length, 0);
                // The object comes without proof of work; its nonce is still zero and has to be
                // filled in afterwards. The expiry is 28 days of 86400 seconds after the clock's
                // time.
                EXPECT_EQ(header.nonce, 0u);
                EXPECT_EQ(header.expires_time, start_time + 28 * 86400);
                EXPECT_EQ(header.type, 1u);
                EXPECT_EQ(header.version, uint64_t(version));
                EXPECT_EQ(header.stream, 1u);

                // 4 bytes of behaviours and two keys of 64 bytes make 132. The exact size proves
                // that neither difficulties nor a signature were added.
                if (version == 2) {
                        // behaviours and the two keys, nothing more
                        EXPECT_EQ(object.size(), size_t(header_length) + 132);
                } else if (version == 3) {
                        vsl_proto_pubkey pubkey;
                        ASSERT_TRUE(vsl_proto_get_pubkey(
                            false, object.data(), object.size(), &pubkey));
                        EXPECT_TRUE(signed_over_sha1(
                            pubkey.public_signing_key, pubkey.signed_data,
                            pubkey.signed_data_length, pubkey.signature,
                            pubkey.signature_length));
                } else {
                        // The tag is in the clear directly after the header, so a node can tell
                        // which address a pubkey is for without opening it. Whoever knows the
                        // address can then decrypt the rest.
                        EXPECT_EQ(bytes(object.begin() + header_length,
                                        object.begin() + header_length + 32),
                                  vsl_test_from_hex(sample_v4_tag));
                }

                key_ptr checked = check_pubkey(&key->address, object);
                ASSERT_TRUE(checked);
                EXPECT_TRUE(
                    vsl_address_equal(&checked->address, &key->address));
                // The key was built from the network object alone, so it cannot hold private parts
                // even though the sender's key in this test does.
                EXPECT_FALSE(vsl_key_has_private(checked.get()));
                EXPECT_EQ(wire_key(ecc.get(), checked->signing_key),
                          wire_key(ecc.get(), key->signing_key));
                EXPECT_EQ(wire_key(ecc.get(), checked->encryption_key),
                          wire_key(ecc.get(), key->encryption_key));
                // Version 2 carries no difficulty: the network's minimum.
                EXPECT_EQ(checked->pow_per_byte, version == 2 ? 1000 : 2000);
                EXPECT_EQ(checked->pow_extra_bytes, version == 2 ? 1000 : 3000);
        }

        // All three objects were good, so nothing along the way may have complained of an invalid
        // signature or message.
        EXPECT_EQ(log.take().find("invalid"), std::string::npos);
}

// The two refusals happen at different depths. With version 4 the tag already differs and the
// content stays closed; with version 3 the content is readable and correctly signed, but the keys
// hash to another ripe.
TEST_F(VslCrypto, PubkeysOfOtherAddressesAreRefused)
{
        vsl_test_log_capture log;
        vsl_address chan;
        ASSERT_TRUE(vsl_address_decode(&chan, chan_address));

        // A version 4 pubkey for another tag cannot even be opened: no
        // log line.
        key_ptr v4 = make_key(VSL_TEST_SAMPLE_SIGNING_HEX,
                              VSL_TEST_SAMPLE_ENCRYPTION_HEX, 4);
        vsl_blob_ptr blob = pubkey_blob(v4.get());
        EXPECT_FALSE(check_pubkey(&chan, blob_bytes(blob.get())));
        EXPECT_EQ(log.take(), "");

        // A readable pubkey whose keys are not those of the address.
        key_ptr v3 = make_key(VSL_TEST_SAMPLE_SIGNING_HEX,
                              VSL_TEST_SAMPLE_ENCRYPTION_HEX, 3);
        vsl_address wanted = v3->address;
        // Flips the lowest bit of the last of the 20 ripe bytes. Version, stream and nearly all of
        // the ripe still agree, so a comparison that stopped early would let this pass.
        wanted.ripe[19] ^= 1;
        blob = pubkey_blob(v3.get());
        EXPECT_FALSE(check_pubkey(&wanted, blob_bytes(blob.get())));
        EXPECT_NE(log.take().find("The keys in the decrypted pubkey msg do not "
                                  "match the key's tag.\n"),
                  std::string::npos);
}

// Uses fixed signatures instead of ones made here, so an error shared by signing and checking
// cannot hide.
TEST_F(VslCrypto, SignaturesVerifyOverSha1OrSha256Digests)
{
        bytes key = vsl_test_from_hex(VSL_TEST_SAMPLE_PUBLIC_SIGNING_HEX);
        bytes data = vsl_test_from_hex(hello_double_sha512);
        bytes sha1_sig = vsl_test_from_hex(hello_sha1_signature);
        bytes sha256_sig = vsl_test_from_hex(hello_sha256_signature);
        bytes other_data = data;
        other_data[0] ^= 1;
        bytes broken_sig = sha256_sig;
        // The last byte belongs to the second integer of the DER. Changing its low bit leaves the
        // encoding well formed, so the refusal has to come from the verification and not from the
        // parser.
        broken_sig.back() ^= 1;
        // A 64-byte key that is no point of the curve.
        bytes off_curve(65, 0);
        // X is 0 and Y is 1. The prefix is correct, so the key cannot be turned away for its form.
        off_curve[0] = 0x04;
        off_curve[64] = 1;

        struct {
                const char *name;
                // The members are references to the vectors above, which have to outlive the
                // table.
                const bytes &key;
                const bytes &data;
                const bytes &signature;
                bool valid;
        } cases[] = {
            {"sha1", key, data, sha1_sig, true},
            {"sha256", key, data, sha256_sig, true},
            {"other data", key, other_data, sha1_sig, false},
            {"other data sha256", key, other_data, sha256_sig, false},
            {"damaged signature", key, data, broken_sig, false},
            {"key off the curve", off_curve, data, sha1_sig, false},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                // The vectors hold the full 65-byte form; adding 1 skips the 04, because the
                // checker takes the 64 bytes of the wire.
                EXPECT_EQ(vsl_crypto_check_signature(
                              ecc.get(), c.key.data() + 1, c.data.data(),
                              c.data.size(), c.signature.data(),
                              c.signature.size()),
                          c.valid);
        }
        // The pointer is good and the bytes behind it are a valid signature, but the length is
        // zero. The function must go by the length.
        EXPECT_FALSE(vsl_crypto_check_signature(ecc.get(), key.data() + 1,
                                                data.data(), data.size(),
                                                sha1_sig.data(), 0));
}

// Each case damages one thing and names the log line it expects. An empty text means that the
// object fails while being parsed, decrypted or turned into a key, which is silent; signature and
// address mismatches are reported.
TEST_F(VslCrypto, DamagedPubkeysAreRefused)
{
        vsl_test_log_capture log;
        const std::string bad_signature =
            "The signature in the pubkey message is invalid\n";
        const std::string mismatch = "The keys in the decrypted pubkey msg do "
                                     "not match the key's tag.\n";

        key_ptr v3 = make_key(VSL_TEST_SAMPLE_SIGNING_HEX,
                              VSL_TEST_SAMPLE_ENCRYPTION_HEX, 3);
        key_ptr v4 = make_key(VSL_TEST_SAMPLE_SIGNING_HEX,
                              VSL_TEST_SAMPLE_ENCRYPTION_HEX, 4);
        bytes good_v3 = blob_bytes(pubkey_blob(v3.get()).get());
        bytes good_v4 = blob_bytes(pubkey_blob(v4.get()).get());
        // 8 nonce, 8 expiry, 4 type, version, stream; then behaviours
        size_t keys_at = 22 + 4;

        bytes v3_signing_key = good_v3;
        // Byte 31 of the object, inside X of the signing key. The signature covers the key as
        // well, so the failure is reported as a bad signature before the address is compared.
        v3_signing_key[keys_at + 5] ^= 1;
        bytes v3_signature = good_v3;
        v3_signature.back() ^= 1;
        // With the last byte gone the signature's stated length runs past the end. Its counterpart
        // below has one byte after the signature. Both are refused by the parser, so the length
        // must match exactly.
        bytes v3_short(good_v3.begin(), good_v3.end() - 1);
        bytes v3_long = good_v3;
        v3_long.push_back(0);
        bytes v3_off_curve = good_v3;
        std::fill(v3_off_curve.begin() + keys_at,
                  v3_off_curve.begin() + keys_at + 64, 0);
        bytes v4_ciphertext = good_v4;
        // A changed byte in the encrypted part makes decryption fail, so there is no signature to
        // examine and nothing to log.
        v4_ciphertext[good_v4.size() - 40] ^= 1;
        bytes v4_short(good_v4.begin(), good_v4.end() - 1);
        // Correctly signed, but for stream 257, which must not pass for
        // stream 1 by losing its high bits.
        bytes v3_stream_257 = build_v3_pubkey(v3.get(), 257, digest_kind::sha1);

        // A version 2 pubkey whose encryption key is not a point of the
        // curve, checked against the address its bytes hash to.
        bytes v2 = vsl_test_object_header(start_time + 1000, 1, 2, 1);
        // Version 2 carries no signature and the address is computed from these very bytes, so
        // everything else fits. The check that the key is a point of the curve is all that can
        // refuse this object.
        vsl_test_append_be(v2, 1, 4);
        bytes signing = wire_key(ecc.get(), v3->signing_key);
        v2.insert(v2.end(), signing.begin(), signing.end());
        v2.insert(v2.end(), 64, 0x01);
        vsl_address v2_address;
        // The last 64 bytes are the encryption key just appended. The vector must not grow after
        // this, or the table would test an object that the address no longer matches.
        vsl_address_from_network_keys(&v2_address, 2, 1, signing.data(),
                                      v2.data() + v2.size() - 64);

        struct {
                const char *name;
                const bytes &object;
                const vsl_address *address;
                std::string log;
        } cases[] = {
            {"signing key changed", v3_signing_key, &v3->address,
             bad_signature},
            {"signature changed", v3_signature, &v3->address, bad_signature},
            {"one byte short", v3_short, &v3->address, ""},
            {"one byte more", v3_long, &v3->address, ""},
            {"signing key off the curve", v3_off_curve, &v3->address,
             bad_signature},
            {"v4 ciphertext changed", v4_ciphertext, &v4->address, ""},
            {"v4 one byte short", v4_short, &v4->address, ""},
            {"stream beyond 8 bits", v3_stream_257, &v3->address, mismatch},
            {"v2 key off the curve", v2, &v2_address, ""},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                // Calls the handler on this thread, so its log text is complete on return and
                // belongs to this case alone. A key it returned would be ours to release.
                vsl_key *key = vsl_crypto_handle_check_pubkey(
                    ecc.get(), c.address, c.object.data(), c.object.size());
                EXPECT_EQ(key, nullptr);
                if (key)
                        vsl_key_unref(key);
                std::string text = log.take();
                // Silence is compared exactly: an empty expectation does not mean that any text
                // will do.
                if (c.log.empty()) {
                        EXPECT_EQ(text, "");
                } else {
                        EXPECT_NE(text.find(c.log), std::string::npos) << text;
                }
        }
}

// Newer peers sign over SHA-256. The daemon never produces such a pubkey here, so it is built by
// hand; the odd difficulties show that the values come from the object.
TEST_F(VslCrypto, PubkeySignedOverSha256IsAccepted)
{
        key_ptr v3 = make_key(VSL_TEST_SAMPLE_SIGNING_HEX,
                              VSL_TEST_SAMPLE_ENCRYPTION_HEX, 3, 1500, 2500);
        key_ptr checked = check_pubkey(
            &v3->address, build_v3_pubkey(v3.get(), 1, digest_kind::sha256));
        ASSERT_TRUE(checked);
        EXPECT_TRUE(vsl_address_equal(&checked->address, &v3->address));
        EXPECT_EQ(checked->pow_per_byte, 1500);
        EXPECT_EQ(checked->pow_extra_bytes, 2500);
}

TEST_F(VslCrypto, CreatePublicKeyChecksThePoints)
{
        bytes signing = vsl_test_from_hex(VSL_TEST_SAMPLE_PUBLIC_SIGNING_HEX);
        bytes encryption =
            vsl_test_from_hex(VSL_TEST_SAMPLE_PUBLIC_ENCRYPTION_HEX);
        vsl_key_params p{};
        p.flags = VSL_KEY_PARAM_VERSION | VSL_KEY_PARAM_STREAM |
                  VSL_KEY_PARAM_PUBLIC_KEYS | VSL_KEY_PARAM_POW_DIFFICULTY;
        p.version = 3;
        p.stream = 1;
        // These are the 65-byte forms with the leading 04, in contrast to the 64-byte keys on the
        // wire. The parameters keep pointers into the two vectors.
        p.public_signing_key = signing.data();
        p.public_encryption_key = encryption.data();
        p.pow_per_byte = 2000;
        p.pow_extra_bytes = 3000;

        key_result good;
        vsl_crypto_create_public_key(crypto, &p, key_result::cb, &good);
        // The copy is the worker's: the caller's bytes may go at once.
        std::fill(signing.begin(), signing.end(), 0);
        ASSERT_TRUE(run_until([&] { return good.calls > 0; }));
        ASSERT_TRUE(good.key);
        EXPECT_EQ(vsl_test_address_text(&good.key->address),
                  sample_addresses[3]);
        EXPECT_FALSE(vsl_key_has_private(good.key.get()));
        EXPECT_EQ(good.key->pow_per_byte, 2000);
        EXPECT_EQ(good.key->pow_extra_bytes, 3000);

        // The zeroed signing key is no point of the curve.
        signing[0] = 0x04;
        key_result bad;
        vsl_crypto_create_public_key(crypto, &p, key_result::cb, &bad);
        ASSERT_TRUE(run_until([&] { return bad.calls > 0; }));
        EXPECT_EQ(bad.calls, 1);
        EXPECT_FALSE(bad.key);
}

// Keys as a pubkey object or a msg sender carries them: the address comes
// out of the 64-byte forms, and a difficulty no int holds is kept as the
// largest one instead of wrapping to an easy or negative demand.
TEST_F(VslCrypto, NetworkKeysGiveTheAddressAndClampDifficulties)
{
        bytes signing = vsl_test_from_hex(VSL_TEST_SAMPLE_PUBLIC_SIGNING_HEX);
        bytes encryption =
            vsl_test_from_hex(VSL_TEST_SAMPLE_PUBLIC_ENCRYPTION_HEX);
        // 2147483648, the first value an int cannot hold. Cut to 32 bits it would become negative,
        // 2^32 would become 0 and UINT64_MAX would become -1. All three have to end up as INT_MAX,
        // while the neighbouring field keeps its own value.
        const uint64_t beyond_int = uint64_t{INT_MAX} + 1;
        struct {
                uint64_t per_byte, extra_bytes;
                int want_per_byte, want_extra_bytes;
        } cases[] = {
            {2000, 3000, 2000, 3000},
            {INT_MAX, 0, INT_MAX, 0},
            {beyond_int, UINT64_MAX, INT_MAX, INT_MAX},
            {UINT64_C(1) << 32, 1, INT_MAX, 1},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.per_byte);
                vsl_crypto_network_keys keys;
                // Takes the 64-byte forms, hence the steps past the 04. The address is not passed
                // in but has to result from the keys, the version and the stream.
                vsl_crypto_network_keys_init(&keys, 3, 1, signing.data() + 1,
                                             encryption.data() + 1, c.per_byte,
                                             c.extra_bytes);
                key_ptr key(vsl_key_new(ecc.get(), &keys.params));
                ASSERT_TRUE(key);
                EXPECT_EQ(vsl_test_address_text(&key->address),
                          sample_addresses[3]);
                EXPECT_FALSE(vsl_key_has_private(key.get()));
                EXPECT_EQ(key->pow_per_byte, c.want_per_byte);
                EXPECT_EQ(key->pow_extra_bytes, c.want_extra_bytes);
        }
}

// Ties two constants together: content of VSL_KEYRING_MAX_CONTENT_SIZE must still fit into an
// object of VSL_KEYRING_MAX_OBJECT_SIZE once all other fields, the encryption and the signature
// are added. A change to the format or to either constant shows up here.
TEST_F(VslCrypto, LongestContentMakesAnObjectOtherNodesStillRelay)
{
        // The largest fields a sender can have: difficulties at their 32
        // bits, and an acknowledgement as long as one can be.
        key_ptr alice = make_key(VSL_TEST_SAMPLE_SIGNING_HEX,
                                 VSL_TEST_SAMPLE_ENCRYPTION_HEX, 4, INT_MAX,
                                 INT_MAX, "Alice");
        key_ptr bob = make_key(VSL_TEST_CHAN_SIGNING_HEX,
                               VSL_TEST_CHAN_ENCRYPTION_HEX, 4);
        plaintext_fields fields = default_fields(alice.get());
        // 86 bytes, against 60 in the default fields. It is below 253, so the length still takes
        // one byte.
        fields.ack.assign(86, 0xac);
        bytes content =
            msg_content(alice.get(), bob.get(),
                        std::string(VSL_KEYRING_MAX_CONTENT_SIZE, 'x'), fields);

        vsl_blob_ptr built = create_msg(alice.get(), bob.get(), content);
        ASSERT_TRUE(built);
        // Checked from both sides. The upper bound keeps the object within what is relayed; the
        // lower one keeps the content limit from being set needlessly low.
        EXPECT_LE(built->size, VSL_KEYRING_MAX_OBJECT_SIZE);
        // Not wasteful either: only the streams (one byte each here, nine
        // at most), padding and the signature's length leave room.
        EXPECT_GT(built->size, VSL_KEYRING_MAX_OBJECT_SIZE - 48);
}

// Follows one msg from Alice to Bob: built by the worker, given its work, decrypted by the worker
// and verified. Then the same object is offered to keys that must not open it, so each refusal can
// only be due to the key.
TEST_F(VslCrypto, MsgIsBuiltForTheRecipientAndDecryptedByIt)
{
        vsl_test_log_capture log;
        key_ptr alice =
            make_key(VSL_TEST_SAMPLE_SIGNING_HEX,
                     VSL_TEST_SAMPLE_ENCRYPTION_HEX, 4, 1000, 1000, "Alice");
        // Bob demands 1 trial per byte and 1 extra byte, to keep the search short. His demand is
        // part of the decryption: an object with too little work for him is not opened.
        key_ptr bob = make_key(VSL_TEST_CHAN_SIGNING_HEX,
                               VSL_TEST_CHAN_ENCRYPTION_HEX, 4, 1, 1, "Bob");
        key_ptr carol =
            make_key(other_private_signing_key, other_private_encryption_key, 4,
                     1, 1, "Carol");
        bytes content = msg_content(alice.get(), bob.get(), "Subject: hi\n\nyo",
                                    default_fields(alice.get()));
        vsl_blob_ptr built = create_msg(alice.get(), bob.get(), content);
        ASSERT_TRUE(built);
        bytes object = blob_bytes(built.get());

        vsl_proto_object_header header;
        // 8 bytes of nonce, 8 of expiry, 4 of type, and one byte each for version and stream make
        // 22.
        ASSERT_EQ(
            vsl_proto_get_object_header(object.data(), object.size(), &header),
            22);
        EXPECT_EQ(header.nonce, 0u);
        int64_t expires = start_time + 7 * 86400;
        EXPECT_EQ(header.expires_time, expires);
        EXPECT_EQ(header.type, 2u);
        EXPECT_EQ(header.version, 1u);
        EXPECT_EQ(header.stream, 1u);

        // Decrypted when it is about to expire, so that little work is
        // needed for Bob's demand.
        solve_pow(object, 1, 1, 0);
        // The worker takes the remaining time from the clock. Set to the expiry, it gives the 0
        // seconds for which the nonce was just solved; at start_time the same nonce would be
        // measured against seven days.
        clock.wall = expires;
        vsl_blob_ptr received(vsl_blob_new(object.data(), object.size()));
        // Carol comes first, so the worker has to go on after a key that fails.
        vsl_key *keys[] = {carol.get(), bob.get()};
        decrypt_result r;
        vsl_crypto_decrypt_msg(crypto, received.get(), keys, 2,
                               decrypt_result::cb, &r);
        ASSERT_TRUE(run_until([&] { return r.calls > 0; }));
        EXPECT_EQ(r.key, bob.get());
        ASSERT_TRUE(r.blob);

        // The plaintext is the content followed by Alice's signature over
        // the header and the content.
        bytes plaintext = blob_bytes(r.blob.get());
        ASSERT_GT(plaintext.size(), content.size());
        // The worker only appends to the content. The keyring's bytes must come back unchanged at
        // the front of the plaintext.
        EXPECT_EQ(bytes(plaintext.begin(), plaintext.begin() + content.size()),
                  content);
        vsl_proto_decrypted_msg msg;
        ASSERT_TRUE(vsl_proto_get_decrypted_msg(plaintext.data(),
                                                plaintext.size(), &msg));
        EXPECT_EQ(msg.signed_data_length, content.size());
        // Rebuilt from the expiry and stream that the worker chose. The nonce is not part of it,
        // which is why solving the work after signing did no harm to the signature.
        bytes signed_data = msg_signed_data(expires, 1, content);
        EXPECT_TRUE(signed_over_sha1(msg.sender_signing_key, signed_data.data(),
                                     signed_data.size(), msg.sig,
                                     msg.sig_length));
        EXPECT_NE(log.take().find("] Successfully decrypted a message using "
                                  "the key “Bob”\n"),
                  std::string::npos);

        // The keys that must not open it, tried on this thread.
        key_ptr bob_disabled =
            changed(bob.get(), [](vsl_key *k) { k->enabled = false; });
        key_ptr bob_public = vsl_test_public_key(ecc.get(), bob.get());
        key_ptr bob_demanding =
            changed(bob.get(), [](vsl_key *k) { k->pow_per_byte = 1000000; });
        // A key that demands nothing is held to the network's minimum,
        // which this object does not meet.
        key_ptr bob_zero =
            changed(bob.get(), [](vsl_key *k) { k->pow_per_byte = 0; });
        struct {
                const char *name;
                vsl_key *key;
                bool opens;
        } cases[] = {
            {"recipient", bob.get(), true},
            {"another key", carol.get(), false},
            {"disabled", bob_disabled.get(), false},
            {"no private part", bob_public.get(), false},
            {"more work demanded", bob_demanding.get(), false},
            {"zero trials per byte", bob_zero.get(), false},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                // A marker that no key can equal. It shows that a refusal stores null in chosen
                // and does not merely leave it untouched.
                vsl_key *chosen = reinterpret_cast<vsl_key *>(1);
                // A null result is normal here: five of the six cases expect it, and
                // vsl_blob_unref below is called with it all the same. On success both the blob
                // and the chosen key carry a reference that is released here.
                vsl_blob *result = vsl_crypto_handle_decrypt_msg(
                    ecc.get(), object.data(), object.size(), &c.key, 1, expires,
                    &chosen);
                EXPECT_EQ(result != nullptr, c.opens);
                EXPECT_EQ(chosen, c.opens ? c.key : nullptr);
                vsl_blob_unref(result);
                if (chosen)
                        vsl_key_unref(chosen);
                std::string text = log.take();
                EXPECT_EQ(text.find("Successfully decrypted") !=
                              std::string::npos,
                          c.opens);
        }
}

// Everything here decrypts for Bob; what differs is the plaintext inside. The success line is
// therefore logged in every case, and the complaint about the message or its signature comes after
// it.
TEST_F(VslCrypto, DecryptedMsgMustParseAndBeSigned)
{
        vsl_test_log_capture log;
        key_ptr alice = make_key(VSL_TEST_SAMPLE_SIGNING_HEX,
                                 VSL_TEST_SAMPLE_ENCRYPTION_HEX, 4);
        key_ptr bob = make_key(VSL_TEST_CHAN_SIGNING_HEX,
                               VSL_TEST_CHAN_ENCRYPTION_HEX, 4, 1, 1, "Bob");
        // A second key object with the same private keys. It would open the msg just as well, so
        // the table can show that only the first match is tried.
        key_ptr bob_again(vsl_key_copy(bob.get()));
        key_ptr carol = make_key(other_private_signing_key,
                                 other_private_encryption_key, 4);
        int64_t expires = start_time + 3600;
        const std::string invalid = "The decrypted message is invalid\n";
        const std::string bad_signature =
            "The signature in the decrypted message is invalid\n";

        auto signed_plaintext = [&](const bytes &content, const vsl_key *signer,
                                    digest_kind kind) {
                // Signs the header and the content together, but appends the signature to the
                // content alone: the header travels outside the encryption and is not repeated in
                // the plaintext.
                bytes signature =
                    sign(signer->signing_key,
                         msg_signed_data(expires, 1, content), kind);
                bytes plaintext = content;
                plaintext.insert(plaintext.end(), signature.begin(),
                                 signature.end());
                return plaintext;
        };

        bytes content = msg_content(alice.get(), bob.get(), "hello",
                                    default_fields(alice.get()));
        bytes sha256_signed =
            signed_plaintext(content, alice.get(), digest_kind::sha256);
        bytes sha1_signed =
            signed_plaintext(content, alice.get(), digest_kind::sha1);
        bytes signed_by_carol =
            signed_plaintext(content, carol.get(), digest_kind::sha1);
        bytes one_byte_more = sha1_signed;
        one_byte_more.push_back(0);
        // The content ends in one length byte and 60 bytes of acknowledgement. Taking off 65 bytes
        // removes those 61 and four letters of "hello", so the message claims 5 bytes where 1 is
        // left.
        bytes cut_in_message(content.begin(), content.end() - 65);

        plaintext_fields long_ack = default_fields(alice.get());
        // 20 real bytes, whose length byte is then changed to 60. The field claims 40 bytes more
        // than there are.
        long_ack.ack.resize(20);
        bytes ack_past_end =
            msg_content(alice.get(), bob.get(), "hello", long_ack);
        // The ack length claims 60 bytes where 20 follow (and a signature
        // would have to come after them).
        ack_past_end[ack_past_end.size() - 21] = 60;

        plaintext_fields stream_256 = default_fields(alice.get());
        // Cut to 8 bits, 256 becomes 0. The plaintext is otherwise correct and properly signed by
        // Alice, so the refusal comes from the range of the stream.
        stream_256.sender_stream = 256;
        bytes bad_stream = signed_plaintext(
            msg_content(alice.get(), bob.get(), "hello", stream_256),
            alice.get(), digest_kind::sha1);

        struct {
                const char *name;
                bytes object;
                std::string log;
                bool accepted;
        } cases[] = {
            {"signed over SHA-1", msg_object(bob.get(), sha1_signed, expires),
             "", true},
            {"signed over SHA-256",
             msg_object(bob.get(), sha256_signed, expires), "", true},
            {"signed by another key",
             msg_object(bob.get(), signed_by_carol, expires), bad_signature,
             false},
            {"no signature", msg_object(bob.get(), content, expires), invalid,
             false},
            {"one byte after the signature",
             msg_object(bob.get(), one_byte_more, expires), invalid, false},
            {"cut in the message",
             msg_object(bob.get(), cut_in_message, expires), invalid, false},
            {"ack past the end", msg_object(bob.get(), ack_past_end, expires),
             invalid, false},
            {"sender stream beyond 8 bits",
             msg_object(bob.get(), bad_stream, expires), invalid, false},
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                // The first key that opens the object decides, even when
                // the next would open it too.
                vsl_key *keys[] = {bob.get(), bob_again.get()};
                vsl_key *chosen = nullptr;
                // When the first key opens an object whose content is bad, the handler gives up
                // and does not try bob_again. A result or a chosen key in such a case would mean
                // that it had gone on.
                vsl_blob *result = vsl_crypto_handle_decrypt_msg(
                    ecc.get(), c.object.data(), c.object.size(), keys, 2,
                    expires, &chosen);
                EXPECT_EQ(result != nullptr, c.accepted);
                EXPECT_EQ(chosen, c.accepted ? bob.get() : nullptr);
                vsl_blob_unref(result);
                if (chosen)
                        vsl_key_unref(chosen);

                std::string text = log.take();
                EXPECT_NE(text.find("Successfully decrypted a message using "
                                    "the key “Bob”\n"),
                          std::string::npos);
                if (!c.log.empty()) {
                        EXPECT_NE(text.find(c.log), std::string::npos) << text;
                }
        }
}

// Damages the structure around the ciphertext: the IV, the curve number, the two coordinates of
// the sender's point with their lengths, and the MAC. None may be opened, none may read past the
// end, and none is logged.
TEST_F(VslCrypto, BrokenEncryptedPayloadsAreNotOpened)
{
        vsl_test_log_capture log;
        key_ptr bob = make_key(VSL_TEST_CHAN_SIGNING_HEX,
                               VSL_TEST_CHAN_ENCRYPTION_HEX, 4, 1, 1, "Bob");
        int64_t expires = start_time + 3600;
        bytes good = msg_object(bob.get(), bytes(100, 'x'), expires);
        size_t body = 22;
        // IV (16), curve (2), then the length of X (2)
        size_t x_length_at = body + 18;

        // Damaging the payload voids its proof of work, and the object would then be refused for
        // that before its payload was ever parsed. Solving it again lets the damaged field be
        // reached. The object comes by value, so good stays as it is.
        auto resolved = [](bytes object) {
                solve_pow(object, 1, 1, 0);
                return object;
        };
        bytes x_past_end = good;
        // The length of X becomes 65535, far more than the object holds.
        x_past_end[x_length_at] = 0xff;
        x_past_end[x_length_at + 1] = 0xff;
        // X has its minimal length, which is not always 32 bytes.
        size_t y_length_at = x_length_at + 2 +
                             ((good[x_length_at] << 8) | good[x_length_at + 1]);
        bytes y_past_end = good;
        // The high byte alone is enough: the length becomes at least 65280.
        y_past_end[y_length_at] = 0xff;
        bytes wrong_curve = good;
        // The low byte of the curve number, right after the 16 bytes of IV and the high byte.
        wrong_curve[body + 17] ^= 1;

        struct {
                const char *name;
                bytes object;
        } cases[] = {
            {"X length past the end", resolved(x_past_end)},
            {"Y length past the end", resolved(y_past_end)},
            {"other curve", resolved(wrong_curve)},
            {"MAC cut short", resolved(bytes(good.begin(), good.end() - 10))},
            {"only the IV", resolved(bytes(good.begin(), good.begin() + 38))},
            {"empty body", resolved(bytes(good.begin(), good.begin() + 22))},
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                vsl_key *keys[] = {bob.get()};
                vsl_key *chosen = nullptr;
                vsl_blob *result = vsl_crypto_handle_decrypt_msg(
                    ecc.get(), c.object.data(), c.object.size(), keys, 1,
                    expires, &chosen);
                EXPECT_EQ(result, nullptr);
                EXPECT_EQ(chosen, nullptr);
                vsl_blob_unref(result);
                EXPECT_EQ(log.take(), "");
        }
}

// The remaining time is the expiry minus now, and both extremes are tried. INT64_MIN + 10000 minus
// INT64_MAX - 5 is 10006 - 2^64: signed overflow, which C++ leaves undefined, and wrapped around
// it would look like a harmless 10006 seconds.
TEST_F(VslCrypto, HostileExpiryTimesDoNotOverflow)
{
        vsl_test_log_capture log;
        key_ptr bob = make_key(VSL_TEST_CHAN_SIGNING_HEX,
                               VSL_TEST_CHAN_ENCRYPTION_HEX, 4, 1, 1, "Bob");
        // The expiry is the sender's to choose: far in the past or future,
        // its distance from now does not fit in 64 bits.
        for (int64_t expires : {INT64_MIN + 10000, INT64_MAX - 10000}) {
                SCOPED_TRACE(expires);
                // The plaintext is ten letters, which is no valid msg. A null result is expected
                // whether or not the work is found sufficient, so the case is about the arithmetic
                // alone.
                bytes object = msg_object(bob.get(), bytes(10, 'x'), expires);
                vsl_key *keys[] = {bob.get()};
                vsl_key *chosen = nullptr;
                vsl_blob *result = vsl_crypto_handle_decrypt_msg(
                    ecc.get(), object.data(), object.size(), keys, 1,
                    expires < 0 ? INT64_MAX - 5 : INT64_MIN + 5, &chosen);
                EXPECT_EQ(result, nullptr);
                EXPECT_EQ(chosen, nullptr);
                vsl_blob_unref(result);
        }
        // Which lines appear is not part of the check; the text is only cleared away.
        log.take();
}

// Mixes two kinds of requests. Nothing is assumed about the order in which callbacks arrive, so
// the test waits for the last key and then for the other four before it looks at anything.
TEST_F(VslCrypto, AckdataIsRandomAndRequestsRunInOrder)
{
        vsl_test_log_capture log;
        vsl_key_params p{};
        key_result keys[3];
        ackdata_result first, second;

        vsl_crypto_create_key(crypto, &p, 0, key_result::cb, &keys[0]);
        vsl_crypto_generate_ackdata(crypto, ackdata_result::cb, &first);
        vsl_crypto_create_key(crypto, &p, 0, key_result::cb, &keys[1]);
        vsl_crypto_generate_ackdata(crypto, ackdata_result::cb, &second);
        vsl_crypto_create_key(crypto, &p, 0, key_result::cb, &keys[2]);
        ASSERT_TRUE(run_until([&] { return keys[2].calls > 0; }));
        ASSERT_TRUE(run_until([&] {
                return keys[0].calls + keys[1].calls + first.calls +
                           second.calls ==
                       4;
        }));

        // Two draws of random bytes are equal, or all zero, so rarely that the comparisons can
        // treat it as impossible.
        ASSERT_EQ(first.ackdata.size(), VSL_CRYPTO_ACKDATA_SIZE);
        EXPECT_NE(first.ackdata, second.ackdata);
        EXPECT_NE(first.ackdata, bytes(VSL_CRYPTO_ACKDATA_SIZE, 0));

        // Results may be delivered in any order, but the worker runs the
        // requests as they were submitted: its log names the keys so.
        std::string text = log.take();
        // The place of each address in the log shows when its key was made. The places must not go
        // backwards, which is how the order of the work is checked without relying on the order of
        // delivery.
        size_t previous = 0;
        for (auto &k : keys) {
                ASSERT_TRUE(k.key);
                // Made with the defaults.
                EXPECT_EQ(k.key->address.version, 4);
                EXPECT_STREQ(k.key->label, "");
                size_t at = text.find(vsl_test_address_text(&k.key->address));
                ASSERT_NE(at, std::string::npos);
                EXPECT_GE(at, previous);
                previous = at;
        }
}

// Cancels requests in three states: probably running, still queued, and finished but not
// delivered. The caller's struct may be gone after a cancel, so a late callback would write to
// dead memory.
TEST_F(VslCrypto, CancelledRequestsNeverCallBack)
{
        vsl_test_log_capture log;
        // Finished results wait as idle sources in the main context. Others may be there already,
        // so the test compares with the number at the start instead of zero.
        int baseline = vsl_test_idle_source_count();
        vsl_key_params p{};

        // Likely running when it is cancelled; its key is released unseen.
        key_result running;
        // One zero byte is demanded so that the search lasts a little. Whether it has begun when
        // the cancel arrives is left open, and the test allows for both.
        vsl_crypto_cancel_task(
            vsl_crypto_create_key(crypto, &p, 1, key_result::cb, &running));
        // Queued behind it: never run at all.
        key_result queued[3];
        for (auto &q : queued)
                vsl_crypto_cancel_task(
                    vsl_crypto_create_key(crypto, &p, 0, key_result::cb, &q));

        // Done and waiting for the main loop.
        ackdata_result delivering;
        vsl_crypto_cookie *cookie = vsl_crypto_generate_ackdata(
            crypto, ackdata_result::cb, &delivering);
        // Waits for the result to be queued without running the main loop, since running it would
        // deliver the callback that is to be cancelled.
        ASSERT_TRUE(vsl_test_wait_for_idle_sources(baseline));
        vsl_crypto_cancel_task(cookie);
        // The count drops at once: cancelling takes the queued source away and does not just mute
        // its callback.
        EXPECT_EQ(vsl_test_idle_source_count(), baseline);

        // A request that is not cancelled. Running the loop until it answers gives any stray
        // callback a chance to show itself, and proves that the worker still works.
        ackdata_result last;
        vsl_crypto_generate_ackdata(crypto, ackdata_result::cb, &last);
        ASSERT_TRUE(run_until([&] { return last.calls > 0; }));

        EXPECT_EQ(running.calls, 0);
        for (auto &q : queued)
                EXPECT_EQ(q.calls, 0);
        EXPECT_EQ(delivering.calls, 0);
        // One line if the first search had begun before its cancel, none otherwise. A second line
        // would mean that a cancelled request from the queue was run.
        EXPECT_LE(vsl_test_count(log.take(), "Generating key pair"), 1);
}

// More zero bytes than any search will find: it runs until it is stopped.
constexpr int endless_search = VSL_ADDRESS_RIPE_SIZE;

// An endless search occupies the thread that makes keys. The test shows that other requests do not
// wait for that thread and that a cancel gives it back.
TEST_F(VslCrypto, KeySearchHoldsUpNothingAndStopsWhenCancelled)
{
        vsl_test_log_capture log;
        vsl_key_params p{};
        key_ptr alice = make_key(VSL_TEST_SAMPLE_SIGNING_HEX,
                                 VSL_TEST_SAMPLE_ENCRYPTION_HEX, 4);
        key_ptr bob = make_key(VSL_TEST_CHAN_SIGNING_HEX,
                               VSL_TEST_CHAN_ENCRYPTION_HEX, 4);
        vsl_blob_ptr content(
            vsl_blob_new(reinterpret_cast<const uint8_t *>("content"), 7));

        key_result endless;
        vsl_crypto_cookie *search = vsl_crypto_create_key(
            crypto, &p, endless_search, key_result::cb, &endless);
        // Waits for the log line, so the search is known to be running. Otherwise the other
        // requests might be answered before it had begun, and the test would prove nothing.
        ASSERT_TRUE(log.wait_for("Generating key pair", run_timeout_ms));

        // Every other kind of request is answered meanwhile.
        ackdata_result ackdata;
        vsl_crypto_generate_ackdata(crypto, ackdata_result::cb, &ackdata);
        blob_result pubkey, msg;
        vsl_crypto_create_pubkey_blob(crypto, alice.get(), blob_result::cb,
                                      &pubkey);
        vsl_crypto_create_msg_blob(crypto, start_time, alice.get(), bob.get(),
                                   content.get(), blob_result::cb, &msg);
        ASSERT_TRUE(run_until([&] { return msg.calls > 0; }));
        ASSERT_TRUE(msg.blob);
        key_result checked;
        vsl_crypto_check_pubkey(crypto, &alice->address, pubkey.blob.get(),
                                key_result::cb, &checked);
        decrypt_result decrypted;
        vsl_key *keys[] = {bob.get()};
        vsl_crypto_decrypt_msg(crypto, msg.blob.get(), keys, 1,
                               decrypt_result::cb, &decrypted);
        // Only the answers are counted. The msg still has a zero nonce, so whether Bob may open it
        // is not asked here; that the request comes back while the search runs is.
        ASSERT_TRUE(run_until([&] {
                return ackdata.calls + checked.calls + decrypted.calls == 3;
        }));
        EXPECT_TRUE(checked.key);

        // Cancelled while it runs, it gives its thread to the next search,
        // which would otherwise wait behind it for ever.
        vsl_crypto_cancel_task(search);
        key_result next;
        // It can only finish if the endless search has left the thread, so its callback is the
        // proof that the cancel was noticed in the middle of the search.
        vsl_crypto_create_key(crypto, &p, 0, key_result::cb, &next);
        ASSERT_TRUE(run_until([&] { return next.calls > 0; }));
        EXPECT_TRUE(next.key);
        EXPECT_EQ(endless.calls, 0);

        std::string text = log.take();
        // One search was stopped and one ran to its end. The missing callback alone would not show
        // that the cancelled search had really ended.
        EXPECT_EQ(vsl_test_count(text, "] Key pair generation stopped after "),
                  1)
            << text;
        EXPECT_EQ(vsl_test_count(text, "] Key pair generated after "), 1);
}

TEST_F(VslCrypto, FreeStopsARunningKeySearch)
{
        vsl_test_log_capture log;
        vsl_key_params p{};
        key_result endless;
        vsl_crypto_create_key(crypto, &p, endless_search, key_result::cb,
                              &endless);
        ASSERT_TRUE(log.wait_for("Generating key pair", run_timeout_ms));

        // On a thread of its own, so that a free that waits for the search
        // fails the test instead of hanging it.
        auto freed = std::make_shared<std::promise<void>>();
        std::future<void> done = freed->get_future();
        // The worker is moved out of the fixture, which leaves null behind. TearDown then has
        // nothing to free a second time, even when the wait below fails.
        std::thread([c = std::exchange(crypto, nullptr), freed] {
                vsl_crypto_free(c);
                freed->set_value();
        }).detach();
        ASSERT_EQ(done.wait_for(std::chrono::milliseconds(run_timeout_ms)),
                  std::future_status::ready)
            << "freeing the worker waits for the key search";

        // The main loop gets 50 ms in which a callback left over from the freed worker would show.
        vsl_test_run_for(nullptr, 50);
        EXPECT_EQ(endless.calls, 0);
        EXPECT_EQ(vsl_test_count(log.take(), "Key pair generation stopped"), 1);
}

// Frees the worker with one result waiting for delivery, one key search under way or about to
// start, and one request just submitted. All three must vanish without a callback.
TEST_F(VslCrypto, FreeDropsPendingRequests)
{
        int baseline = vsl_test_idle_source_count();
        vsl_key_params p{};
        key_ptr own = make_key(VSL_TEST_SAMPLE_SIGNING_HEX,
                               VSL_TEST_SAMPLE_ENCRYPTION_HEX, 4);

        ackdata_result delivering;
        vsl_crypto_generate_ackdata(crypto, ackdata_result::cb, &delivering);
        // Makes sure that the first result is really waiting in the main context, so the free has
        // to remove it there.
        ASSERT_TRUE(vsl_test_wait_for_idle_sources(baseline));

        key_result busy;
        vsl_crypto_create_key(crypto, &p, 1, key_result::cb, &busy);
        blob_result queued;
        vsl_crypto_create_pubkey_blob(crypto, own.get(), blob_result::cb,
                                      &queued);
        vsl_crypto_free(crypto);
        crypto = nullptr;

        // No source of the freed worker may remain: it would run later with a pointer to a worker
        // that no longer exists.
        EXPECT_EQ(vsl_test_idle_source_count(), baseline);
        vsl_test_run_for(nullptr, 50);
        EXPECT_EQ(delivering.calls, 0);
        EXPECT_EQ(busy.calls, 0);
        EXPECT_EQ(queued.calls, 0);
        // The worker's references to the key are gone with the request.
        EXPECT_EQ(own->ref_count.count.load(), 1);
}

} // namespace

// ---------------------------------------------------------------------
// Chans and broadcasts.

namespace
{

// Collects the answer to a broadcast request. The index starts at -2, because -1 is what a failed
// decryption reports and has to be told apart from no answer.
struct broadcast_result {
        int calls = 0;
        int index = -2;
        key_ptr sender;
        vsl_blob_ptr plaintext;

        static void cb(int index, vsl_key *sender, vsl_blob *plaintext,
                       void *user_data)
        {
                auto *r = static_cast<broadcast_result *>(user_data);
                r->calls++;
                r->index = index;
                // Sender and plaintext are both null when nothing was opened. Otherwise each gets
                // its own reference, so the test can examine them later.
                if (sender)
                        r->sender.reset(vsl_key_ref(sender));
                if (plaintext)
                        r->plaintext.reset(vsl_blob_ref(plaintext));
        }
};

// What the keyring holds for a subscription to `address`.
vsl_crypto_broadcast_key subscription(const vsl_address &address)
{
        vsl_crypto_broadcast_key key;
        key.address = address;
        // The private key follows from the address alone, so every subscriber can compute it. The
        // tag is not asked for, hence the null.
        vsl_address_get_broadcast_key(&address, key.private_key, nullptr);
        return key;
}

// The overload for addresses in text form, as the tables hold them. A text that does not decode
// fails the test.
vsl_crypto_broadcast_key subscription(const char *address_text)
{
        vsl_address address;
        EXPECT_TRUE(vsl_address_decode(&address, address_text));
        return subscription(address);
}

// A broadcast object of `version` (5 carries the tag of `to`) holding
// `plaintext` encrypted to `to`'s broadcast key, without proof of work:
// decryption does not look at it.
bytes broadcast_object(vsl_ecc *ecc, uint64_t version,
                       const vsl_crypto_broadcast_key &to,
                       const bytes &plaintext)
{
        // Type 3, with stream 1 and an expiry of its own. A test that needs the header a broadcast
        // was signed with has to copy that one over this.
        bytes object = vsl_test_object_header(start_time + 3600, 3, version, 1);
        // Version 5 has the 32-byte tag in the clear between header and payload; version 4 has
        // none, so there a key can only be tried.
        if (version == 5) {
                uint8_t tag[VSL_ADDRESS_TAG_SIZE];
                vsl_address_get_broadcast_key(&to.address, nullptr, tag);
                object.insert(object.end(), tag, tag + sizeof tag);
        }
        // Derives the public point from the broadcast private key, because the sender encrypts to
        // the address and needs no key of any subscriber. The point is the caller's and is freed
        // below.
        EC_POINT *point = vsl_ecc_make_pub_key_point(ecc, to.private_key);
        vsl_buffer payload;
        vsl_buffer_init(&payload);
        vsl_ecc_encrypt_with_point(ecc, point, plaintext.data(),
                                   plaintext.size(), &payload);
        append(object, payload);
        vsl_buffer_destroy(&payload);
        EC_POINT_free(point);
        return object;
}

bytes private_key_bytes(const EC_KEY *key)
{
        bytes b(VSL_ECC_PRIVATE_KEY_SIZE);
        // BN_bn2binpad pads with zeros on the left to the full length. A key that begins with a
        // zero byte would otherwise come out shorter and fail to compare equal.
        EXPECT_EQ(
            BN_bn2binpad(EC_KEY_get0_private_key(key), b.data(), b.size()),
            static_cast<int>(b.size()));
        return b;
}

} // namespace

// The network's well-known public chan and the sample chan. The private
// keys of "general" were computed with Python's hashlib at n = 760 and 761.
TEST_F(VslCrypto, ChanKeysComeFromThePassphrase)
{
        // A null log text leaves the number of attempts unchecked. For "general" it fits the
        // numbers above: each attempt takes two values of n, starting with 0 and 1, so the 381st
        // uses 2 * 380 = 760 and 761.
        const struct {
                const char *passphrase;
                const char *address;
                const char *signing;
                const char *encryption;
                const char *log;
        } cases[] = {
            {"general", "BM-2cW67GEKkHGonXKZLCzouLLxnLym3azS8r",
             "7fdc9a322403691c682abbeca222da2fd64da8534ec82782abed37c00feeda60",
             "8814f17687e05fc3674f0a29b3dc30ee83addf79292f5526b93139bccdc11591",
             "Chan key derived after 381 attempts. Address is "
             "BM-2cW67GEKkHGonXKZLCzouLLxnLym3azS8r"},
            {"bitmessage", "BM-2cWy7cvHoq3f1rYMerRJp8PT653jjSuEdY",
             VSL_TEST_CHAN_SIGNING_HEX, VSL_TEST_CHAN_ENCRYPTION_HEX, nullptr},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.passphrase);
                vsl_test_log_capture log;
                key_result r;
                // The passphrase is passed with its length and without the terminating zero. The
                // same bytes must give the same key everywhere, so one byte too many would lead to
                // another chan.
                vsl_crypto_create_chan_key(
                    crypto, reinterpret_cast<const uint8_t *>(c.passphrase),
                    strlen(c.passphrase), key_result::cb, &r);
                ASSERT_TRUE(run_until([&] { return r.calls > 0; }));
                ASSERT_TRUE(r.key);
                const vsl_key *key = r.key.get();
                EXPECT_EQ(vsl_test_address_text(&key->address), c.address);
                EXPECT_TRUE(key->chan);
                EXPECT_STREQ(key->label,
                             (std::string("[chan] ") + c.passphrase).c_str());
                EXPECT_EQ(key->address.version, 4);
                EXPECT_EQ(key->address.stream, 1);
                EXPECT_EQ(key->pow_per_byte, 1000);
                EXPECT_EQ(key->pow_extra_bytes, 1000);
                EXPECT_TRUE(key->enabled);
                EXPECT_EQ(private_key_bytes(key->signing_key),
                          vsl_test_from_hex(c.signing));
                EXPECT_EQ(private_key_bytes(key->encryption_key),
                          vsl_test_from_hex(c.encryption));
                if (c.log) {
                        EXPECT_TRUE(log.contains(c.log)) << log.text();
                }
                // The passphrase is a secret: never logged.
                EXPECT_EQ(log.text().find(std::string("] ") + c.passphrase),
                          std::string::npos);

                // The handler underneath gives the same key.
                key_ptr direct(vsl_crypto_handle_create_chan_key(
                    ecc.get(), reinterpret_cast<const uint8_t *>(c.passphrase),
                    strlen(c.passphrase)));
                // Derives the key a second time, on this thread, from the same bytes. An equal
                // address shows that the result depends on the passphrase alone and on nothing
                // random.
                EXPECT_TRUE(vsl_address_equal(&direct->address, &key->address));
        }
}

// Deriving a chan key is also a search, so it shares the thread for key creation. This test shows
// what follows: it waits behind a running search, and while it waits it can be cancelled.
TEST_F(VslCrypto, ChanKeyWaitsBehindAKeySearchAndIsCancelledLikeOne)
{
        vsl_test_log_capture log;
        vsl_key_params p{};
        const uint8_t *general = reinterpret_cast<const uint8_t *>("general");

        key_result endless;
        vsl_crypto_cookie *search = vsl_crypto_create_key(
            crypto, &p, VSL_ADDRESS_RIPE_SIZE, key_result::cb, &endless);
        ASSERT_TRUE(log.wait_for("Generating key pair", run_timeout_ms));

        // Queued on the key creation thread, behind the search.
        key_result cancelled, waiting;
        vsl_crypto_cookie *chan = vsl_crypto_create_chan_key(
            crypto, general, 7, key_result::cb, &cancelled);
        vsl_crypto_create_chan_key(crypto, general, 7, key_result::cb,
                                   &waiting);
        // Long enough for a chan key to be derived if it did not have to wait. The result must
        // still be missing afterwards.
        vsl_test_run_for(nullptr, 200);
        EXPECT_EQ(waiting.calls, 0);

        // The order matters. If the search were stopped first, the thread could take up the first
        // chan request before it was cancelled, and the count of one derived key at the end would
        // be left to chance.
        vsl_crypto_cancel_task(chan);
        vsl_crypto_cancel_task(search);
        ASSERT_TRUE(run_until([&] { return waiting.calls > 0; }));
        EXPECT_TRUE(waiting.key);
        EXPECT_EQ(cancelled.calls, 0);
        EXPECT_EQ(endless.calls, 0);
        EXPECT_EQ(vsl_test_count(log.text(), "] Chan key derived after "), 1);
}

TEST_F(VslCrypto, ReferenceClientBroadcastsAreDecryptedAndVerified)
{
        // Compatibility with real traffic: neither object was made with this code, so agreement
        // here cannot come from the same mistake in building and in opening.
        for (const vsl_test_broadcast_vector &v : vsl_test_broadcast_vectors) {
                SCOPED_TRACE(v.name);
                // Long expired: expiry is the network's business, not the
                // decryption's.
                clock.wall = v.expires_time + 30 * 86400;
                bytes object = vsl_test_from_hex(v.object_hex);
                vsl_blob_ptr blob(vsl_blob_new(object.data(), object.size()));
                // Keys of other subscriptions come first: a version 4 one
                // whose tag is not the object's, a version 3 one that
                // does not open it.
                vsl_crypto_broadcast_key keys[] = {
                    subscription(sample_addresses[4]),
                    subscription(sample_addresses[3]),
                    subscription(v.sender_address),
                };
                broadcast_result r;
                std::vector<std::string> lines = vsl_test_capture_log([&] {
                        vsl_crypto_decrypt_broadcast(crypto, blob.get(), keys,
                                                     3, broadcast_result::cb,
                                                     &r);
                        ASSERT_TRUE(run_until([&] { return r.calls > 0; }));
                });
                // Compares all the lines logged, so the keys that do not fit must be passed over
                // without a word.
                EXPECT_EQ(lines, std::vector<std::string>{
                                     std::string("Successfully decrypted a "
                                                 "broadcast from ") +
                                     v.sender_address});
                // The place of the fitting key in the array handed over. This is how a caller
                // finds the subscription that a broadcast belongs to.
                EXPECT_EQ(r.index, 2);
                ASSERT_TRUE(r.sender);
                ASSERT_TRUE(r.plaintext);
                EXPECT_EQ(vsl_test_address_text(&r.sender->address),
                          v.sender_address);
                EXPECT_EQ(wire_key(ecc.get(), r.sender->signing_key),
                          vsl_test_from_hex(v.public_signing_key_hex));
                EXPECT_EQ(wire_key(ecc.get(), r.sender->encryption_key),
                          vsl_test_from_hex(v.public_encryption_key_hex));
                EXPECT_EQ(r.sender->pow_per_byte, 1000);
                EXPECT_FALSE(vsl_key_has_private(r.sender.get()));
                // The expected text is put together from the separately decoded fields, so a
                // single wrong byte in any field or length shows.
                EXPECT_EQ(vsl_test_to_hex(r.plaintext->data, r.plaintext->size),
                          vsl_test_broadcast_plaintext_hex(v));
        }
}

// Each refused in one log line, nothing handed on.
TEST_F(VslCrypto, ForgedAndDamagedBroadcastsAreRefused)
{
        const vsl_test_broadcast_vector &v4 = vsl_test_broadcast_vectors[0];
        const vsl_test_broadcast_vector &v3 = vsl_test_broadcast_vectors[1];
        // The names v4 and v3 depend on the order of the vectors. This stops the test with a clear
        // message if that order ever changes.
        ASSERT_EQ(v4.sender_version, 4);
        ASSERT_EQ(v3.sender_version, 3);
        vsl_crypto_broadcast_key v4_key = subscription(v4.sender_address);
        vsl_crypto_broadcast_key v3_key = subscription(v3.sender_address);
        // Another version 4 address and the sample version 3 one.
        vsl_crypto_broadcast_key other_v4 = subscription(chan_address);
        vsl_crypto_broadcast_key other_v3 = subscription(sample_addresses[3]);
        bytes v4_plaintext =
            vsl_test_from_hex(vsl_test_broadcast_plaintext_hex(v4));
        bytes v3_plaintext =
            vsl_test_from_hex(vsl_test_broadcast_plaintext_hex(v3));
        std::string from_v4 =
            std::string("Broadcast from ") + v4.sender_address;
        std::string from_v3 =
            std::string("Broadcast from ") + v3.sender_address;

        // The real object with the last byte of its message changed, sent
        // again under its own header: nonce, expiry, type, version, stream
        // and tag.
        const size_t header_size = 8 + 8 + 4 + 1 + 1 + 32;
        bytes real_v4 = vsl_test_from_hex(v4.object_hex);
        bytes tampered = v4_plaintext;
        // The length byte and 70 bytes of DER make 71. The byte before them is the last 'x' of the
        // message, and flipping its low bit turns it into 'y'.
        size_t signature_size = 1 + strlen(v4.signature_hex) / 2;
        tampered[tampered.size() - signature_size - 1] ^= 1;
        bytes tampered_object =
            broadcast_object(ecc.get(), 5, v4_key, tampered);
        // The signature covers the real header. With the expiry that broadcast_object puts in, it
        // would fail even for an unchanged message, and the case would prove nothing about the
        // changed byte.
        std::copy(real_v4.begin(), real_v4.begin() + header_size,
                  tampered_object.begin());

        bytes unknown_version = real_v4;
        // Byte 20 is the version: it follows 8 bytes of nonce, 8 of expiry and 4 of type.
        unknown_version[20] = 6;
        // 40 bytes leave 18 of the tag's 32, so the object ends before there is any payload.
        bytes short_tag(real_v4.begin(), real_v4.begin() + 40);

        // The cases go from the inside out: signature, identity of the sender, sender version,
        // form of the plaintext, form of the object. Those with foreign keys carry a header that
        // was never signed as well, yet the log names the address mismatch, so that check comes
        // before the signature.
        const struct {
                const char *name;
                bytes object;
                std::vector<vsl_crypto_broadcast_key> keys;
                std::string log;
        } cases[] = {
            {"message changed after signing",
             tampered_object,
             {v4_key},
             from_v4 + " has an invalid signature"},
            // Anyone who knows an address can encrypt to its key.
            {"another address's keys in a version 4 broadcast",
             broadcast_object(ecc.get(), 4, other_v3, v3_plaintext),
             {other_v3},
             "Broadcast from " + vsl_test_address_text(&other_v3.address) +
                 " carries the keys of another address, " + v3.sender_address},
            {"another address's keys in a version 5 broadcast",
             broadcast_object(ecc.get(), 5, other_v4, v4_plaintext),
             {other_v4},
             std::string("Broadcast from ") + chan_address +
                 " carries the keys of another address, " + v4.sender_address},
            {"version 3 sender in a version 5 broadcast",
             broadcast_object(ecc.get(), 5, v4_key, v3_plaintext),
             {v4_key},
             from_v4 + " is of version 5 but names a sender of address "
                       "version 3"},
            {"version 4 sender in a version 4 broadcast",
             broadcast_object(ecc.get(), 4, v3_key, v4_plaintext),
             {v3_key},
             from_v3 + " is of version 4 but names a sender of address "
                       "version 4"},
            {"plaintext cut in the signature",
             broadcast_object(
                 ecc.get(), 4, v3_key,
                 bytes(v3_plaintext.begin(), v3_plaintext.end() - 1)),
             {v3_key},
             from_v3 + " is malformed"},
            {"unknown version",
             unknown_version,
             {v4_key},
             "Ignoring a broadcast of unknown version 6"},
            {"tag cut short",
             short_tag,
             {v4_key},
             "Ignoring a malformed broadcast object"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                // Starts at a value that is neither -1 nor a valid place in these arrays, so the
                // check for -1 shows that the handler writes the index on failure too.
                int index = 7;
                vsl_key *sender = nullptr;
                vsl_blob *plaintext = nullptr;
                std::vector<std::string> lines = vsl_test_capture_log([&] {
                        plaintext = vsl_crypto_handle_decrypt_broadcast(
                            ecc.get(), c.object.data(), c.object.size(),
                            c.keys.data(), c.keys.size(), &index, &sender);
                });
                EXPECT_EQ(plaintext, nullptr);
                EXPECT_EQ(sender, nullptr);
                EXPECT_EQ(index, -1);
                EXPECT_EQ(lines, std::vector<std::string>{c.log});
                vsl_blob_unref(plaintext);
                if (sender)
                        vsl_key_unref(sender);
        }

        // The untampered plaintext under the same rebuilt header passes,
        // so the header copied above is the one that was signed.
        bytes rebuilt = broadcast_object(ecc.get(), 5, v4_key, v4_plaintext);
        std::copy(real_v4.begin(), real_v4.begin() + header_size,
                  rebuilt.begin());
        // Neither is initialised, because the handler has to set both. The sender comes with a
        // reference, which sender_ptr takes over below.
        int index;
        vsl_key *sender;
        vsl_blob_ptr plaintext;
        vsl_test_capture_log([&] {
                plaintext.reset(vsl_crypto_handle_decrypt_broadcast(
                    ecc.get(), rebuilt.data(), rebuilt.size(), &v4_key, 1,
                    &index, &sender));
        });
        key_ptr sender_ptr(sender);
        EXPECT_TRUE(plaintext);
        EXPECT_EQ(index, 0);
}

// What the daemon sends, opened by the same checks as the reference
// client's: signed over SHA-1 for older clients, encrypted to the address's
// broadcast key, the tag in the clear for version 5.
TEST_F(VslCrypto, OwnBroadcastsAreBuiltAndOpened)
{
        // Each with a subscription of the same version that is not the
        // broadcaster's.
        const struct {
                int version;
                const char *signing;
                const char *encryption;
                const char *other;
        } cases[] = {
            {3, VSL_TEST_SAMPLE_SIGNING_HEX, VSL_TEST_SAMPLE_ENCRYPTION_HEX,
             vsl_test_broadcast_vectors[1].sender_address},
            {4, VSL_TEST_SAMPLE_SIGNING_HEX, VSL_TEST_SAMPLE_ENCRYPTION_HEX,
             chan_address},
            {4, VSL_TEST_CHAN_SIGNING_HEX, VSL_TEST_CHAN_ENCRYPTION_HEX,
             sample_addresses[4]},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.version);
                // The two difficulties differ by one, so a swap or a default value would be
                // noticed in the sender read back at the end.
                key_ptr from =
                    make_key(c.signing, c.encryption, c.version, 1000, 1001);
                bytes signing = wire_key(ecc.get(), from->signing_key);
                bytes encryption = wire_key(ecc.get(), from->encryption_key);
                const char text[] = "Subject:hi\nBody:to all";
                // Fills in the fields as the daemon would before sending. The signature is left
                // empty: the worker adds it, since it also covers a header that does not exist
                // yet. The pointers refer to the local vectors above.
                vsl_proto_decrypted_broadcast fields = {};
                fields.sender_address_version = from->address.version;
                fields.sender_stream_number = from->address.stream;
                fields.sender_behaviors = 1;
                fields.sender_signing_key = signing.data();
                fields.sender_encryption_key = encryption.data();
                fields.pow_per_byte = from->pow_per_byte;
                fields.pow_extra_bytes = from->pow_extra_bytes;
                fields.encoding = 2;
                fields.message = reinterpret_cast<const uint8_t *>(text);
                // Without the terminating zero, which is no part of the message.
                fields.message_length = sizeof text - 1;
                vsl_buffer content;
                vsl_buffer_init(&content);
                vsl_proto_add_broadcast_plaintext(&content, &fields);
                vsl_blob_ptr content_blob(
                    vsl_blob_new(content.data, content.length));
                vsl_buffer_destroy(&content);

                blob_result built;
                vsl_crypto_create_broadcast_blob(crypto, start_time, from.get(),
                                                 content_blob.get(),
                                                 blob_result::cb, &built);
                ASSERT_TRUE(run_until([&] { return built.calls > 0; }));
                ASSERT_TRUE(built.blob);

                vsl_proto_broadcast broadcast;
                ASSERT_TRUE(vsl_proto_get_broadcast(
                    built.blob->data, built.blob->size, &broadcast));
                // As with pubkeys and msgs, the worker leaves the proof of work to a later step.
                // The expiry is seven days after the time passed in.
                EXPECT_EQ(broadcast.header.nonce, 0u);
                EXPECT_EQ(broadcast.header.expires_time,
                          start_time + 7 * 24 * 3600);
                // The address version decides the format: version 4 addresses send version 5
                // broadcasts with a tag, version 3 addresses send version 4 ones without.
                EXPECT_EQ(broadcast.header.version, c.version == 4 ? 5u : 4u);
                EXPECT_EQ(broadcast.header.stream, from->address.stream);
                if (c.version == 4) {
                        EXPECT_EQ(vsl_test_to_hex(broadcast.tag, 32),
                                  vsl_test_to_hex(from->tag, 32));
                }

                // A subscriber's keys, the broadcaster's last.
                vsl_crypto_broadcast_key keys[] = {
                    subscription(sample_addresses[2]),
                    subscription(c.other),
                    subscription(from->address),
                };
                broadcast_result r;
                vsl_crypto_decrypt_broadcast(crypto, built.blob.get(), keys, 3,
                                             broadcast_result::cb, &r);
                ASSERT_TRUE(run_until([&] { return r.calls > 0; }));
                // Fatal, because the lines below use the sender and the plaintext, which are
                // missing when nothing was opened.
                ASSERT_EQ(r.index, 2);
                ASSERT_TRUE(r.plaintext);
                EXPECT_TRUE(
                    vsl_address_equal(&r.sender->address, &from->address));
                EXPECT_EQ(r.sender->pow_extra_bytes, 1001);

                vsl_proto_decrypted_broadcast opened;
                ASSERT_TRUE(vsl_proto_get_decrypted_broadcast(
                    r.plaintext->data, r.plaintext->size, &opened));
                // Everything before the signature has to be the content that was handed in, byte
                // for byte.
                EXPECT_EQ(bytes(r.plaintext->data,
                                r.plaintext->data + opened.signed_data_length),
                          blob_bytes(content_blob.get()));
                // Puts together what was signed: the header from byte 8, for the length the parser
                // gives, then the content. The nonce is left out, so the work can be added later
                // without touching the signature.
                bytes signed_data(built.blob->data + 8,
                                  built.blob->data + 8 +
                                      broadcast.signed_header_length);
                signed_data.insert(signed_data.end(), content_blob->data,
                                   content_blob->data + content_blob->size);
                // Verifies over SHA-1 alone. The decryption above would also have accepted
                // SHA-256, which older clients could not check.
                EXPECT_TRUE(signed_over_sha1(signing.data(), signed_data.data(),
                                             signed_data.size(), opened.sig,
                                             opened.sig_length));
        }
}
