/*
 * Checks elliptic curve keys and the encrypted payload format against fixed values, round trips
 * and damaged input. Encryption is a begin call, updates as often as needed and an end call, all
 * appending to one buffer; decryption takes the whole payload at once. The vsl_ecc context holds
 * working state between these calls, among it the derived keys in ecdh_keybuffer, which two tests
 * read right after the begin call. The last part is a small line protocol: exchange_request
 * answers one text request, so that an independent implementation can be compared through files.
 */
#include "vsl-ecc.h"

#include "vsl-address.h"
#include "vsl-base58.h"
#include "vsl-key.h"
#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/hmac.h>

namespace
{

// Joins the parts in order, so that a test can spell out a payload field by field.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
        std::vector<uint8_t> all;
        for (const auto &part : parts)
                all.insert(all.end(), part.begin(), part.end());
        return all;
}

// A payload whose every intermediate value is known.
const char known_recipient_public_key[] =
    "0409d4e5c0ab3d25fe048c64c9da1a242c7f19417e9517cd266950d72c75571358"
    "5c6178e97fe092fc897c9a1f1720d5770ae8eaad2fa8fcbd08e9324a5dde1857";
// Fixing this key and the IV makes the otherwise random payload repeatable.
const char known_ephemeral_private_key[] =
    "5be6facd941b76e9d3ead03029fbdb6b6e0809293f7fb197d0c51f84e96b8ba4";
// X and Y are the public point of the private key above. Neither has a zero byte on top, so both
// take their full 32 bytes in the payload.
const char known_ephemeral_x[] =
    "0293213dcf1388b61c2ae5cf80fee6ffffc049a2f9fe7365fe3867813ca81292";
const char known_ephemeral_y[] =
    "df94686c6afb565ac6149b153d61b3b287ee2c7f997c14238796c12b43a3865a";
const char known_iv[] = "bddb7c2829b08038753084a2f3991681";
// The 64 bytes derived by the begin call; the second half is the MAC key.
const char known_keys[] =
    "170543828267867105263d4828efff82d9d59cbf08743b696bcc5d69fa1897b4"
    "f83f1e9cc5d6b8448d39dc6a9d5f5b7f460e4a78e9286ee8d91ce1660a53eacd";
const char known_plaintext[] = "The quick brown fox jumps over the lazy dog.";
// The 44 bytes of plaintext and 4 of padding make three blocks, 48 bytes.
const char known_ciphertext[] =
    "64203d5b24688e2547bba345fa139a5a1d962220d4d48a0cf3b1572c0d95b616"
    "43a6f9a0d75af7eacc1bd957147bf723";
const char known_mac[] =
    "f2526d61b4851fb23409863826fd206165edc021368c7946571cead69046e619";

using ec_key_ptr = vsl_unique_ptr<EC_KEY, EC_KEY_free>;
using ec_point_ptr = vsl_unique_ptr<EC_POINT, EC_POINT_free>;

// gtest builds a new object for each test, so no cipher state passes from one test to the next.
class VslEcc : public testing::Test
{
      protected:
        void SetUp() override
        {
                // Comes first, because TearDown destroys the buffer even if the ASSERT below ends
                // SetUp early.
                vsl_buffer_init(&out);
                std::vector<uint8_t> priv =
                    vsl_test_from_hex(VSL_TEST_SAMPLE_ENCRYPTION_HEX);
                key.reset(vsl_ecc_create_key(ecc.get(), priv.data()));
                ASSERT_TRUE(key);
        }
        void TearDown() override { vsl_buffer_destroy(&out); }

        // Returns a copy, which stays valid when the buffer is emptied and filled again.
        std::vector<uint8_t> bytes() const
        {
                return std::vector<uint8_t>(out.data, out.data + out.length);
        }

        // Decrypts a copy held in a heap block of exactly its size, so
        // that any read past the end shows under the address sanitizer.
        bool decrypt(const std::vector<uint8_t> &payload,
                     std::vector<uint8_t> *plaintext, const EC_KEY *with)
        {
                std::unique_ptr<uint8_t[]> copy(new uint8_t[payload.size()]);
                // data() of an empty vector may be null, which memcpy does not allow even for
                // length 0.
                if (!payload.empty())
                        memcpy(copy.get(), payload.data(), payload.size());
                vsl_buffer buf;
                vsl_buffer_init(&buf);
                bool ok = vsl_ecc_decrypt(ecc.get(), with, copy.get(),
                                          payload.size(), &buf);
                // Taken over on failure as well, so tests can see how much was written before a
                // payload was refused.
                plaintext->assign(buf.data, buf.data + buf.length);
                vsl_buffer_destroy(&buf);
                return ok;
        }
        // Uses the key pair from SetUp, to whose public point the decrypted payloads were made.
        bool decrypt(const std::vector<uint8_t> &payload,
                     std::vector<uint8_t> *plaintext)
        {
                return decrypt(payload, plaintext, key.get());
        }

        // Declared before key, so the context is created first and destroyed last.
        vsl_ecc_ptr ecc{vsl_ecc_new()};
        ec_key_ptr key;
        vsl_buffer out;
};

} // namespace

// Derives each public key in three ways that must agree: straight to bytes, through a key object,
// and as a curve point. The bytes are 04, then X and Y with 32 each, 65 in all.
TEST_F(VslEcc, PublicKeysOfPrivateKeys)
{
        struct {
                const char *private_key;
                const char *public_key;
        } cases[] = {
            {VSL_TEST_SAMPLE_SIGNING_HEX, VSL_TEST_SAMPLE_PUBLIC_SIGNING_HEX},
            {VSL_TEST_SAMPLE_ENCRYPTION_HEX,
             VSL_TEST_SAMPLE_PUBLIC_ENCRYPTION_HEX},
            {known_ephemeral_private_key,
             "040293213dcf1388b61c2ae5cf80fee6ffffc049a2f9fe7365fe3867813c"
             "a81292df94686c6afb565ac6149b153d61b3b287ee2c7f997c14238796c1"
             "2b43a3865a"},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.public_key);
                std::vector<uint8_t> priv = vsl_test_from_hex(c.private_key);
                std::vector<uint8_t> expected = vsl_test_from_hex(c.public_key);
                std::vector<uint8_t> pub(VSL_ECC_PUBLIC_KEY_SIZE);

                vsl_ecc_make_pub_key_bin(ecc.get(), priv.data(), pub.data());
                EXPECT_EQ(pub, expected);

                ec_key_ptr k(vsl_ecc_create_key(ecc.get(), priv.data()));
                ASSERT_TRUE(k);
                // Cleared so that a call that writes nothing cannot pass with the earlier result.
                pub.assign(pub.size(), 0);
                vsl_ecc_get_pub_key(ecc.get(), k.get(), pub.data());
                EXPECT_EQ(pub, expected);
                EXPECT_NE(EC_KEY_get0_private_key(k.get()), nullptr);

                ec_point_ptr point(
                    vsl_ecc_make_pub_key_point(ecc.get(), priv.data()));
                // EC_POINT_cmp returns 0 for equal points, 1 for different ones and -1 on an
                // error.
                EXPECT_EQ(EC_POINT_cmp(ecc->group, point.get(),
                                       EC_KEY_get0_public_key(k.get()),
                                       ecc->bn_ctx),
                          0);
        }
}

// The private number is from the signing key and the point from the encryption key. The mismatch
// shows that the point is stored and not computed again: got would otherwise be the signing public
// key.
TEST_F(VslEcc, KeyWithPublicPointTakesItAsGiven)
{
        std::vector<uint8_t> priv =
            vsl_test_from_hex(VSL_TEST_SAMPLE_SIGNING_HEX);
        std::vector<uint8_t> pub =
            vsl_test_from_hex(VSL_TEST_SAMPLE_PUBLIC_ENCRYPTION_HEX);
        std::vector<uint8_t> got(VSL_ECC_PUBLIC_KEY_SIZE);

        ec_key_ptr public_only(
            vsl_ecc_create_key_with_public(ecc.get(), nullptr, pub.data()));
        ASSERT_TRUE(public_only);
        EXPECT_EQ(EC_KEY_get0_private_key(public_only.get()), nullptr);
        vsl_ecc_get_pub_key(ecc.get(), public_only.get(), got.data());
        EXPECT_EQ(got, pub);

        // The private number is not compared with the point.
        ec_key_ptr both(
            vsl_ecc_create_key_with_public(ecc.get(), priv.data(), pub.data()));
        ASSERT_TRUE(both);
        EXPECT_NE(EC_KEY_get0_private_key(both.get()), nullptr);
        vsl_ecc_get_pub_key(ecc.get(), both.get(), got.data());
        EXPECT_EQ(got, pub);
}

TEST_F(VslEcc, RefusesPublicKeysOffTheCurve)
{
        std::vector<uint8_t> good =
            vsl_test_from_hex(VSL_TEST_SAMPLE_PUBLIC_ENCRYPTION_HEX);
        // Five encodings that must give no key. Flipping a bit in byte 64, the last of Y, moves
        // the point off the curve; 02 announces the compressed form, which has 33 bytes and no Y;
        // 04 with X = Y = 0 fails the curve equation y^2 = x^3 + 7, as 0 is not 7; and the last
        // one starts with 00 instead of 04.
        std::vector<uint8_t> y_changed = good, hybrid = good, compressed = good,
                             zeros(VSL_ECC_PUBLIC_KEY_SIZE, 0),
                             infinity(VSL_ECC_PUBLIC_KEY_SIZE, 0);
        y_changed[64] ^= 1;
        // The same point in the hybrid form (06 for an even Y): valid to
        // libcrypto, but not the form keys travel in.
        hybrid[0] = good[64] & 1 ? 0x07 : 0x06;
        compressed[0] = 0x02;
        zeros[0] = 0x04;

        for (const auto &pub :
             {y_changed, hybrid, compressed, zeros, infinity}) {
                SCOPED_TRACE(pub[0]);
                EXPECT_EQ(vsl_ecc_create_key_with_public(ecc.get(), nullptr,
                                                         pub.data()),
                          nullptr);
        }
}

// Private numbers run from 1 to the order minus 1. Zero and the order both take the generator to
// the point at infinity, which has no X and Y to write as a public key.
TEST_F(VslEcc, RefusesAPrivateNumberWithoutAPublicPoint)
{
        std::vector<uint8_t> zero(VSL_ECC_PRIVATE_KEY_SIZE, 0);
        // The order of the group: also the point at infinity.
        std::vector<uint8_t> order = vsl_test_from_hex(
            "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd03641"
            "41");

        EXPECT_EQ(vsl_ecc_create_key(ecc.get(), zero.data()), nullptr);
        EXPECT_EQ(vsl_ecc_create_key(ecc.get(), order.data()), nullptr);
}

TEST_F(VslEcc, RandomKeysDiffer)
{
        ec_key_ptr a(vsl_ecc_create_random_key(ecc.get()));
        ec_key_ptr b(vsl_ecc_create_random_key(ecc.get()));

        // ASSERT, because both keys are dereferenced below.
        ASSERT_TRUE(a && b);
        ASSERT_NE(EC_KEY_get0_private_key(a.get()), nullptr);
        EXPECT_NE(BN_cmp(EC_KEY_get0_private_key(a.get()),
                         EC_KEY_get0_private_key(b.get())),
                  0);
        // Checks that the point lies on the curve and is the private number times the generator.
        EXPECT_EQ(EC_KEY_check_key(a.get()), 1);
}

// The begin_fixed call takes the ephemeral key and the IV from the caller, so the payload can be
// compared byte for byte with a known one.
TEST_F(VslEcc, KnownPayload)
{
        std::vector<uint8_t> recipient =
            vsl_test_from_hex(known_recipient_public_key);
        std::vector<uint8_t> ephemeral =
            vsl_test_from_hex(known_ephemeral_private_key);
        std::vector<uint8_t> iv = vsl_test_from_hex(known_iv);
        const uint8_t *plaintext =
            reinterpret_cast<const uint8_t *>(known_plaintext);
        size_t plaintext_length = strlen(known_plaintext);
        // The layout of a payload: IV, curve type 02ca, X length and X, Y length and Y,
        // ciphertext, MAC. Here that is 16 + 2 + 2 + 32 + 2 + 32 + 48 + 32 = 166 bytes.
        std::vector<uint8_t> expected = cat(
            {vsl_test_from_hex(known_iv), vsl_test_from_hex("02ca0020"),
             vsl_test_from_hex(known_ephemeral_x), vsl_test_from_hex("0020"),
             vsl_test_from_hex(known_ephemeral_y),
             vsl_test_from_hex(known_ciphertext),
             vsl_test_from_hex(known_mac)});

        // Encryption needs just the recipient's public point, so the key is made without a private
        // number.
        ec_key_ptr recipient_key(vsl_ecc_create_key_with_public(
            ecc.get(), nullptr, recipient.data()));
        ASSERT_TRUE(recipient_key);
        const EC_POINT *point = EC_KEY_get0_public_key(recipient_key.get());

        // Whatever is in the buffer before stays there, outside the MAC.
        vsl_buffer_append(&out, "head", 4);
        vsl_ecc_encrypt_with_point_begin_fixed(
            ecc.get(), point, ephemeral.data(), iv.data(), &out);
        // Read between begin and the first update, when the buffer holds the keys of this payload.
        EXPECT_EQ(
            std::vector<uint8_t>(ecc->ecdh_keybuffer, ecc->ecdh_keybuffer + 64),
            vsl_test_from_hex(known_keys));
        vsl_ecc_encrypt_update(ecc.get(), plaintext, plaintext_length, &out);
        vsl_ecc_encrypt_end(ecc.get(), &out);
        EXPECT_EQ(bytes(), cat({{'h', 'e', 'a', 'd'}, expected}));

        // Pieces of the plaintext in several updates (one empty, one that
        // crosses a block) make the same payload.
        vsl_buffer_set_length(&out, 0);
        vsl_ecc_encrypt_with_point_begin_fixed(
            ecc.get(), point, ephemeral.data(), iv.data(), &out);
        // The pieces are 5 + 0 + 20 + 19 = 44 bytes. The third runs from 5 to 25 and so crosses
        // the block border at 16; the last one crosses the border at 32.
        vsl_ecc_encrypt_update(ecc.get(), plaintext, 5, &out);
        vsl_ecc_encrypt_update(ecc.get(), plaintext + 5, 0, &out);
        vsl_ecc_encrypt_update(ecc.get(), plaintext + 5, 20, &out);
        vsl_ecc_encrypt_update(ecc.get(), plaintext + 25, plaintext_length - 25,
                               &out);
        vsl_ecc_encrypt_end(ecc.get(), &out);
        EXPECT_EQ(bytes(), expected);
}

// Encrypts to the fixture's point, then decrypts with the matching key and with an unrelated one.
TEST_F(VslEcc, RoundTripsWithTheRightKeyOnly)
{
        const EC_POINT *point = EC_KEY_get0_public_key(key.get());
        ec_key_ptr other(vsl_ecc_create_random_key(ecc.get()));

        // Lengths around the block size: 0 and 16 get a whole block of padding, 15 just one byte,
        // and 1000 spans many blocks.
        for (size_t length : {0, 1, 15, 16, 17, 1000}) {
                SCOPED_TRACE(length);
                std::vector<uint8_t> plaintext(length);
                for (size_t i = 0; i < length; i++)
                        plaintext[i] = static_cast<uint8_t>(i * 7);

                // Encryption appends, so the buffer is emptied between rounds.
                vsl_buffer_set_length(&out, 0);
                vsl_ecc_encrypt_with_point(ecc.get(), point, plaintext.data(),
                                           length, &out);
                std::vector<uint8_t> payload = bytes();
                // Whole blocks with at least one byte of padding.
                size_t ciphertext_length = (length / 16 + 1) * 16;
                // The sums are 16 for the IV, 6 for the curve type and two lengths, up to 64 for X
                // and Y, the ciphertext, and 32 for the MAC. X and Y drop leading zero bytes, so
                // their total varies from run to run; the lower bound allows one byte for each.
                // With 16 bytes of plaintext the ciphertext has 32, and the payload between 88 and
                // 150.
                EXPECT_LE(payload.size(), 16 + 6 + 64 + ciphertext_length + 32);
                EXPECT_GE(payload.size(), 16 + 6 + 2 + ciphertext_length + 32);

                std::vector<uint8_t> got;
                ASSERT_TRUE(decrypt(payload, &got));
                EXPECT_EQ(got, plaintext);
                // The unrelated key leads to another MAC key, so the payload is refused before
                // deciphering, and got, filled a moment ago, comes back empty.
                EXPECT_FALSE(decrypt(payload, &got, other.get()));
                EXPECT_TRUE(got.empty());
        }

        // Fresh ephemeral keys and IVs: the same plaintext twice differs.
        std::vector<uint8_t> first = bytes();
        vsl_buffer_set_length(&out, 0);
        // The same 1000 bytes as in the last round above, so a difference can come only from the
        // random parts.
        std::vector<uint8_t> plaintext(1000);
        for (size_t i = 0; i < plaintext.size(); i++)
                plaintext[i] = static_cast<uint8_t>(i * 7);
        vsl_ecc_encrypt_with_point(ecc.get(), point, plaintext.data(),
                                   plaintext.size(), &out);
        EXPECT_NE(bytes(), first);
        // The first 16 bytes are the IV; comparing them alone shows that it changes too, and not
        // just the ephemeral key.
        EXPECT_NE(memcmp(out.data, first.data(), 16), 0);
}

// Coordinates go into the payload without leading zero bytes and with their length in front, and
// decryption has to accept the shorter form.
TEST_F(VslEcc, ShortCoordinatesAreWrittenAndReadMinimal)
{
        // Find an ephemeral key whose X or Y has a zero top byte (about
        // one in 128 does) and check its lengths in the payload.
        const EC_POINT *point = EC_KEY_get0_public_key(key.get());
        std::vector<uint8_t> ephemeral(VSL_ECC_PRIVATE_KEY_SIZE, 0);
        std::vector<uint8_t> iv(VSL_ECC_IV_SIZE, 0x42);
        uint8_t pub[VSL_ECC_PUBLIC_KEY_SIZE];
        int found = 0;

        // Starts at 1, since 0 has no public point. The keys are the small numbers up to 4999, not
        // random ones, so each run finds the same two. With one hit in about 128 keys there would
        // be some 39 in the range.
        for (int i = 1; i < 5000 && found < 2; i++) {
                // The number goes in big-endian: i = 300 gives the bytes 1 and 44.
                ephemeral[30] = static_cast<uint8_t>(i >> 8);
                ephemeral[31] = static_cast<uint8_t>(i);
                vsl_ecc_make_pub_key_bin(ecc.get(), ephemeral.data(), pub);
                // pub holds 04, then X at 1 to 32 and Y at 33 to 64, so these are the top bytes of
                // X and Y.
                bool short_x = pub[1] == 0, short_y = pub[33] == 0;
                if (!short_x && !short_y)
                        continue;
                found++;
                SCOPED_TRACE(i);

                vsl_buffer_set_length(&out, 0);
                vsl_ecc_encrypt_with_point_begin_fixed(
                    ecc.get(), point, ephemeral.data(), iv.data(), &out);
                // The IV doubles as a plaintext of 16 bytes, which padding brings to 32.
                vsl_ecc_encrypt_update(ecc.get(), iv.data(), iv.size(), &out);
                vsl_ecc_encrypt_end(ecc.get(), &out);

                // The X length, big-endian, follows 16 bytes of IV and 2 of curve type. X starts
                // at 20, so the Y length is at 20 + x_length.
                size_t x_length = out.data[18] << 8 | out.data[19];
                size_t y_length =
                    out.data[20 + x_length] << 8 | out.data[21 + x_length];
                EXPECT_EQ(x_length < 32, short_x);
                EXPECT_EQ(y_length < 32, short_y);
                // X ends just before pub + 33, so this compares its last x_length bytes: with a
                // length of 31 it starts at pub + 2 and leaves out the zero byte.
                EXPECT_EQ(memcmp(out.data + 20, pub + 33 - x_length, x_length),
                          0);
                // 22 covers the IV, the curve type and the two lengths; after the coordinates come
                // 32 bytes of ciphertext and 32 of MAC.
                EXPECT_EQ(out.length, 22 + x_length + y_length + 32 + 32);

                std::vector<uint8_t> got;
                ASSERT_TRUE(decrypt(bytes(), &got));
                EXPECT_EQ(got, iv);
        }
        // Makes the test fail if the loop ended without enough keys to check.
        EXPECT_EQ(found, 2);
}

TEST_F(VslEcc, RefusesMalformedPayloads)
{
        std::vector<uint8_t> plaintext(40, 'a');
        vsl_ecc_encrypt_with_point(ecc.get(), EC_KEY_get0_public_key(key.get()),
                                   plaintext.data(), plaintext.size(), &out);
        const std::vector<uint8_t> good = bytes();
        std::vector<uint8_t> got;
        // Shows that the refusals below come from the damage and not from the payload or the key.
        ASSERT_TRUE(decrypt(good, &got));
        // The ephemeral key is random and its X may be shorter than 32 bytes, so the offsets
        // behind it are computed.
        size_t x_length = good[18] << 8 | good[19];
        size_t y_pos = 20 + x_length;

        // Every truncation, down to nothing.
        for (size_t length = 0; length < good.size(); length++) {
                SCOPED_TRACE(length);
                EXPECT_FALSE(decrypt(
                    std::vector<uint8_t>(good.begin(), good.begin() + length),
                    &got));
        }

        // Each row overwrites one byte. 0xff as the top byte of a length claims at least 65280
        // bytes. An X length one short, 31 for 32, moves the place where the Y length is read onto
        // the last byte of X. Offset 21 is the second byte of X, and size - 40 lies 8 bytes before
        // the 32-byte MAC, in the last ciphertext block.
        struct {
                const char *what;
                size_t offset;
                uint8_t value;
        } changes[] = {
            {"curve type", 17, 0xcb},
            {"X length past the end", 18, 0xff},
            {"X length one short", 19, static_cast<uint8_t>(x_length - 1)},
            {"Y length past the end", y_pos, 0xff},
            {"point off the curve", 21, static_cast<uint8_t>(good[21] ^ 1)},
            {"IV", 0, static_cast<uint8_t>(good[0] ^ 1)},
            {"ciphertext", good.size() - 40,
             static_cast<uint8_t>(good[good.size() - 40] ^ 1)},
            {"MAC", good.size() - 1,
             static_cast<uint8_t>(good[good.size() - 1] ^ 1)},
        };
        for (const auto &c : changes) {
                SCOPED_TRACE(c.what);
                std::vector<uint8_t> bad = good;
                bad[c.offset] = c.value;
                EXPECT_FALSE(decrypt(bad, &got));
                // Refused before anything was deciphered.
                EXPECT_TRUE(got.empty());
        }

        // Room for the lengths but not for X, Y and a MAC.
        std::vector<uint8_t> tiny = cat(
            {std::vector<uint8_t>(16, 0), vsl_test_from_hex("02ca00000000")});
        // 16 bytes of IV, the curve type and two zero lengths, 22 bytes in all.
        EXPECT_FALSE(decrypt(tiny, &got));
}

// A fitting MAC lets the payload through to deciphering, so that the padding is what fails. That
// takes the MAC key, so the test begins the payload with fixed values and reads the key from the
// context.
TEST_F(VslEcc, RefusesABadPaddingBehindAGoodMac)
{
        const EC_POINT *point = EC_KEY_get0_public_key(key.get());
        std::vector<uint8_t> ephemeral =
            vsl_test_from_hex(known_ephemeral_private_key);
        std::vector<uint8_t> iv = vsl_test_from_hex(known_iv);
        // 32 bytes fill two blocks, so padding adds a third one of 16 bytes with the value 16.
        std::vector<uint8_t> plaintext(32, 'p');

        vsl_ecc_encrypt_with_point_begin_fixed(
            ecc.get(), point, ephemeral.data(), iv.data(), &out);
        // Copied now, because a later payload may overwrite the key buffer of the context.
        std::vector<uint8_t> mac_key(ecc->ecdh_keybuffer + 32,
                                     ecc->ecdh_keybuffer + 64);
        vsl_ecc_encrypt_update(ecc.get(), plaintext.data(), plaintext.size(),
                               &out);
        vsl_ecc_encrypt_end(ecc.get(), &out);
        std::vector<uint8_t> payload = bytes();
        const std::vector<uint8_t> intact = payload;
        size_t mac_pos = payload.size() - 32;

        // A change in the next-to-last block turns the padding block's
        // last byte into something other than 16; then sign it again.
        payload[mac_pos - 17] ^= 0x20;
        unsigned int mac_length;
        // The MAC covers all that precedes it, from the IV to the end of the ciphertext. In CBC
        // mode a flipped bit in one ciphertext block flips the same bit in the next plaintext
        // block. mac_pos - 17 is the last byte of the second block, so the final padding byte 0x10
        // becomes 0x30, or 48, which is more than a block holds.
        HMAC(EVP_sha256(), mac_key.data(), mac_key.size(), payload.data(),
             mac_pos, payload.data() + mac_pos, &mac_length);

        std::vector<uint8_t> got;
        EXPECT_FALSE(decrypt(payload, &got));
        // The blocks before the bad one were deciphered and stay.
        EXPECT_EQ(got.size(), 32u);

        // The context's cipher and MAC start afresh after the failure.
        ASSERT_TRUE(decrypt(intact, &got));
        EXPECT_EQ(got, plaintext);
}

// Requests of the cross-check with an independent implementation
// (tests/e2e/test_crypto_interop.py), one a line, hex for bytes and "-"
// for no bytes:
//   decrypt PRIVATE-KEY PAYLOAD     -> ok PLAINTEXT | fail
//   encrypt PUBLIC-KEY PLAINTEXT    -> ok PAYLOAD | fail
//   key PRIVATE-SIGNING PRIVATE-ENCRYPTION VERSION STREAM
//     -> ok ADDRESS RIPE TAG TAG-PRIVATE-KEY PUBLIC-SIGNING PUBLIC-ENCRYPTION
//   decode ADDRESS                  -> ok VERSION STREAM RIPE | fail
//   base58 BYTES                    -> ok TEXT
namespace
{

// "-" keeps an empty field visible: requests are split at white space, where an empty string would
// vanish and shift the fields after it.
std::string field_hex(const uint8_t *data, size_t length)
{
        return length == 0 ? "-" : vsl_test_to_hex(data, length);
}

// The reverse of field_hex, so "-" becomes zero bytes instead of being parsed as hex.
std::vector<uint8_t> field_bytes(const std::string &field)
{
        return field == "-" ? std::vector<uint8_t>()
                            : vsl_test_from_hex(field.c_str());
}

// Returns one line without its newline. The response starts as "fail" and is replaced once a
// command has worked, so an unknown command, a missing second field or a key of the wrong size all
// end as "fail".
std::string exchange_request(vsl_ecc *ecc, const std::string &line)
{
        std::istringstream in(line);
        std::string command, a, b;
        in >> command >> a;
        // The field of "decode" is an address, not bytes.
        std::vector<uint8_t> first =
            command == "decode" ? std::vector<uint8_t>() : field_bytes(a);
        vsl_buffer out;
        std::string response = "fail";

        vsl_buffer_init(&out);
        // The && reads a second field just for a command that has one. The size is checked because
        // vsl_ecc_create_key gets a pointer without a length.
        if (command == "decrypt" && in >> b &&
            first.size() == VSL_ECC_PRIVATE_KEY_SIZE) {
                std::vector<uint8_t> payload = field_bytes(b);
                ec_key_ptr key(vsl_ecc_create_key(ecc, first.data()));
                if (key && vsl_ecc_decrypt(ecc, key.get(), payload.data(),
                                           payload.size(), &out))
                        response = "ok " + field_hex(out.data, out.length);
        } else if (command == "encrypt" && in >> b &&
                   first.size() == VSL_ECC_PUBLIC_KEY_SIZE) {
                std::vector<uint8_t> plaintext = field_bytes(b);
                ec_key_ptr key(
                    vsl_ecc_create_key_with_public(ecc, nullptr, first.data()));
                // Null when the point is refused, for example one off the curve; the response then
                // stays "fail".
                if (key) {
                        vsl_ecc_encrypt_with_point(
                            ecc, EC_KEY_get0_public_key(key.get()),
                            plaintext.data(), plaintext.size(), &out);
                        response = "ok " + field_hex(out.data, out.length);
                }
        } else if (command == "key" && in >> b) {
                std::vector<uint8_t> second = field_bytes(b);
                // The braces zero the fields that are not set here, and flags names those that
                // are. The key pointers refer to first and second, which both outlive the call of
                // vsl_key_new.
                vsl_key_params params{};
                params.flags = VSL_KEY_PARAM_PRIVATE_KEYS |
                               VSL_KEY_PARAM_VERSION | VSL_KEY_PARAM_STREAM;
                params.private_signing_key = first.data();
                params.private_encryption_key = second.data();
                vsl_key *key = nullptr;
                // Version and stream are read last, once both sizes fit; if either number is
                // missing, key stays null.
                if (first.size() == VSL_ECC_PRIVATE_KEY_SIZE &&
                    second.size() == VSL_ECC_PRIVATE_KEY_SIZE &&
                    in >> params.version >> params.stream)
                        key = vsl_key_new(ecc, &params);
                if (key) {
                        // vsl_address_encode gets no size, so the array has to have
                        // VSL_ADDRESS_MAX_LENGTH bytes.
                        char text[VSL_ADDRESS_MAX_LENGTH];
                        uint8_t sign[VSL_ECC_PUBLIC_KEY_SIZE];
                        uint8_t encrypt[VSL_ECC_PUBLIC_KEY_SIZE];
                        vsl_address_encode(&key->address, text);
                        vsl_ecc_get_pub_key(ecc, key->signing_key, sign);
                        vsl_ecc_get_pub_key(ecc, key->encryption_key, encrypt);
                        response = std::string("ok ") + text + " " +
                                   field_hex(key->address.ripe,
                                             VSL_ADDRESS_RIPE_SIZE) +
                                   " " + field_hex(key->tag, sizeof key->tag) +
                                   " " +
                                   field_hex(key->tag_private_key,
                                             sizeof key->tag_private_key) +
                                   " " + field_hex(sign, sizeof sign) + " " +
                                   field_hex(encrypt, sizeof encrypt);
                        // Gives up the reference from vsl_key_new; the response holds its own
                        // copies by now.
                        vsl_key_unref(key);
                }
        } else if (command == "decode") {
                vsl_address address;
                // Takes the text as it came. The "BM-" prefix may be left out, as a check further
                // down does.
                if (vsl_address_decode(&address, a.c_str()))
                        response =
                            "ok " + std::to_string(address.version) + " " +
                            std::to_string(address.stream) + " " +
                            field_hex(address.ripe, VSL_ADDRESS_RIPE_SIZE);
        } else if (command == "base58") {
                // Made as long as the longest possible result, then cut to the length the encoder
                // returns.
                std::string text(vsl_base58_max_encoded_length(first.size()),
                                 '\0');
                text.resize(
                    vsl_base58_encode(first.data(), first.size(), text.data()));
                response = "ok " + text;
        }
        // All branches come through here, so the buffer is released whether or not it was used.
        vsl_buffer_destroy(&out);

        return response;
}

} // namespace

// With VSL_CRYPTO_EXCHANGE_DIR set, answers the requests in its
// "requests.txt" into "responses.txt"; otherwise checks a few answers
// against known values.
TEST(VslEccInterop, ExchangeDirectory)
{
        vsl_ecc_ptr ecc(vsl_ecc_new());
        const char *dir = getenv("VSL_CRYPTO_EXCHANGE_DIR");

        if (dir != nullptr) {
                std::ifstream requests(std::string(dir) + "/requests.txt");
                std::ofstream responses(std::string(dir) + "/responses.txt");
                std::string line;
                int n = 0;
                ASSERT_TRUE(requests.is_open());
                while (std::getline(requests, line)) {
                        // One line out for each line in, in the same order, so the other side can
                        // match them by position.
                        responses << exchange_request(ecc.get(), line) << "\n";
                        n++;
                }
                // close() flushes, so good() afterwards covers late write errors too.
                responses.close();
                EXPECT_TRUE(responses.good());
                // An empty request file counts as a failure, not as a pass without any work.
                EXPECT_GT(n, 0);
                return;
        }

        // Version 4 and stream 1. The two public keys at the end must be those of the samples,
        // which shows that signing and encryption keys were not swapped.
        EXPECT_EQ(exchange_request(ecc.get(),
                                   std::string("key ") +
                                       VSL_TEST_SAMPLE_SIGNING_HEX + " " +
                                       VSL_TEST_SAMPLE_ENCRYPTION_HEX + " 4 1"),
                  std::string("ok BM-2cTxU7btjgxEDMA38KVK8B5M6dZYNgaeF5 "
                              "003cd097eb7f35c87b5dc8b4538c22cb55312a9f "
                              "e8333f00c3f31be2f8e2e69e09865b06da1ead908ce2e625"
                              "abd8ccc8f09cbb4f "
                              "9aa9056c213ecb9f3de83644dea431525e146e88a9ccaf07"
                              "efc0bfcf08e653ee ") +
                      VSL_TEST_SAMPLE_PUBLIC_SIGNING_HEX + " " +
                      VSL_TEST_SAMPLE_PUBLIC_ENCRYPTION_HEX);
        // The address from the key request above without its prefix; it must give back the same
        // version, stream and ripe.
        EXPECT_EQ(exchange_request(ecc.get(),
                                   "decode 2cTxU7btjgxEDMA38KVK8B5M6dZYNgaeF5"),
                  "ok 4 1 003cd097eb7f35c87b5dc8b4538c22cb55312a9f");
        EXPECT_EQ(exchange_request(ecc.get(), "decode BM-2cTxU7btjgxEDMA38"),
                  "fail");
        // 0100 is 256 = 4 * 58 + 24, and the digits 4 and 24 of the base58 alphabet are "5" and
        // "R".
        EXPECT_EQ(exchange_request(ecc.get(), "base58 0100"), "ok 5R");

        // A payload differs each time, so there is no fixed text to compare; it is decrypted again
        // instead. "-" covers the empty plaintext.
        for (const char *plaintext : {"-", "00", "48656c6c6f"}) {
                SCOPED_TRACE(plaintext);
                std::string encrypted = exchange_request(
                    ecc.get(), std::string("encrypt ") +
                                   VSL_TEST_SAMPLE_PUBLIC_ENCRYPTION_HEX + " " +
                                   plaintext);
                // ASSERT, since substr(3) below takes the payload from behind "ok ".
                ASSERT_EQ(encrypted.substr(0, 3), "ok ");
                EXPECT_EQ(exchange_request(ecc.get(),
                                           std::string("decrypt ") +
                                               VSL_TEST_SAMPLE_ENCRYPTION_HEX +
                                               " " + encrypted.substr(3)),
                          std::string("ok ") + plaintext);
                // The signing key does not belong to the public key used above, so it must not
                // open the payload.
                EXPECT_EQ(exchange_request(ecc.get(),
                                           std::string("decrypt ") +
                                               VSL_TEST_SAMPLE_SIGNING_HEX +
                                               " " + encrypted.substr(3)),
                          "fail");
        }
}
