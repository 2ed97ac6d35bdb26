/*
 * Tests the conversion of addresses between text and struct, and the derivation of ripes, tags and
 * broadcast keys, mostly against fixed known values. Expected structs are built field by field
 * with make_address(), without the decoder, so a decoding fault cannot hide in the expectation.
 * Text goes through encode(), which also checks termination, and text_with_checksum() makes input
 * whose checksum is right, so that only its length is on trial. Each test sets up its own
 * addresses and none depends on another having run.
 */
#include "vsl-address.h"

#include "vsl-base58.h"
#include "vsl-proto.h"
#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Builds an address from its parts. ripe_hex must give exactly VSL_ADDRESS_RIPE_SIZE bytes, that
// is 40 hex digits, because EXPECT_EQ only records a mismatch and the copy below still runs.
vsl_address make_address(int version, int stream, const char *ripe_hex)
{
        vsl_address address;
        std::vector<uint8_t> ripe = vsl_test_from_hex(ripe_hex);
        EXPECT_EQ(ripe.size(), VSL_ADDRESS_RIPE_SIZE);
        address.version = version;
        address.stream = stream;
        memcpy(address.ripe, ripe.data(), VSL_ADDRESS_RIPE_SIZE);
        return address;
}

std::string encode(const vsl_address &address)
{
        char text[VSL_ADDRESS_MAX_LENGTH];
        // Filled with a nonzero character so that the terminator found below must have been
        // written by the encoder and not been there by chance.
        memset(text, 'x', sizeof text);
        vsl_address_encode(&address, text);
        EXPECT_NE(memchr(text, '\0', sizeof text), nullptr);
        return text;
}

// Base58 text of arbitrary address bytes followed by their checksum.
std::string text_with_checksum(std::vector<uint8_t> bytes)
{
        uint8_t digest[VSL_PROTO_SHA512_SIZE];
        vsl_proto_double_sha512(bytes.data(), bytes.size(), digest);
        // The checksum is the first four bytes of the double SHA-512 over the bytes before it, so
        // the digest has to be taken before they grow.
        bytes.insert(bytes.end(), digest, digest + 4);
        // The encoded length is not known in advance: the string starts at the upper bound and is
        // then cut to the length the encoder returns.
        std::string text(vsl_base58_max_encoded_length(bytes.size()), '\0');
        text.resize(vsl_base58_encode(bytes.data(), bytes.size(), text.data()));
        return "BM-" + text;
}

// The keys of a sample identity: 64-byte wire forms.
const char sample_public_signing_key[] =
    "4a367f049ec16cb6b6118eb734a9962d10b8db59c890cd08f210c43ff08bdf09d16f5"
    "02ca26cd0713f38988a1237f1fc8fa07b15653c996dc4013af6d15505ce";
const char sample_public_encryption_key[] =
    "4597d59177fc1d89555d38915f581b5ff2286b39d022ca0283d2bdd5c36be5d3ce7b9"
    "b97792327851a562752e4b79475d1f51f5a71352482b241227f45ed36a9";
// The ripe that the two keys above hash to, as RipeFromNetworkKeys checks. Changing either key
// means changing this and the rows of known_addresses that use it.
const char sample_ripe[] = "003cd097eb7f35c87b5dc8b4538c22cb55312a9f";

struct known_address {
        const char *text;
        int version;
        int stream;
        const char *ripe;
};

// Each ripe here starts with one or two zero bytes, which the text leaves out, so the decoder has
// to put them back. The three rows with sample_ripe differ only in version and still have
// different texts, as the version is part of the encoded bytes.
const known_address known_addresses[] = {
    {"BM-2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ", 4, 1,
     "00766181a73862d290d52138fab4a1dfb1b10c11"},
    {"BM-2DBXxtaBSV37DsHjN978mRiMbX5rdKNvJ6", 3, 1,
     "00d6cfc4f94aa8bee568985b6650029733726ed3"},
    {"BM-omXeTjutKWmYgQJjmoZjAG3u3NmaLEdZK", 2, 1,
     "0001ab9677dd25c00eeec019fff20a8bbafbf4da"},
    {"BM-GtovgYdgs7qXPkoYaRgrLFuFKz1SFpsw", 3, 1,
     "00007cc9baeeb5d1fa8fb41a6ae328b27be52255"},
    {"BM-onkVu1KKL2UaUss5Upg9vXmqd3esTmV79", 2, 1, sample_ripe},
    {"BM-2D8MV1Jc2WVMPv1x6u9ze3oZU8Jbc63RY8", 3, 1, sample_ripe},
    {"BM-2cTxU7btjgxEDMA38KVK8B5M6dZYNgaeF5", 4, 1, sample_ripe},
    {"BM-2cWy7cvHoq3f1rYMerRJp8PT653jjSuEdY", 4, 1,
     "00ce9a3d342173384ee4750a48f913049e466605"},
};

} // namespace

TEST(VslAddress, KnownAddressesDecodeAndEncode)
{
        for (const auto &k : known_addresses) {
                SCOPED_TRACE(k.text);
                vsl_address expected =
                    make_address(k.version, k.stream, k.ripe);
                vsl_address decoded;
                ASSERT_TRUE(vsl_address_decode(&decoded, k.text));
                EXPECT_TRUE(vsl_address_equal(&decoded, &expected));
                // Encodes the expected struct rather than the decoded one, so that matching faults
                // in decoder and encoder cannot cancel out.
                EXPECT_EQ(encode(expected), k.text);
                // The prefix is optional.
                ASSERT_TRUE(vsl_address_decode(&decoded, k.text + 3));
                EXPECT_TRUE(vsl_address_equal(&decoded, &expected));
        }
}

TEST(VslAddress, RipeFromNetworkKeys)
{
        std::vector<uint8_t> signing =
            vsl_test_from_hex(sample_public_signing_key);
        std::vector<uint8_t> encryption =
            vsl_test_from_hex(sample_public_encryption_key);
        vsl_address address;

        vsl_address_from_network_keys(&address, 3, 1, signing.data(),
                                      encryption.data());
        vsl_address expected = make_address(3, 1, sample_ripe);
        EXPECT_TRUE(vsl_address_equal(&address, &expected));

        // Signing key first: the other order is another identity.
        vsl_address_from_network_keys(&address, 3, 1, encryption.data(),
                                      signing.data());
        EXPECT_FALSE(vsl_address_equal(&address, &expected));
}

TEST(VslAddress, TagAndTagPrivateKey)
{
        vsl_address address = make_address(4, 1, sample_ripe);
        // The adjacent literals join into 64 digits before they are converted, 61 and 3 here, so a
        // break in the middle of a byte does no harm.
        std::vector<uint8_t> tag_private_key = vsl_test_from_hex(
            "9aa9056c213ecb9f3de83644dea431525e146e88a9ccaf07efc0bfcf08e65"
            "3ee");
        std::vector<uint8_t> tag = vsl_test_from_hex(
            "e8333f00c3f31be2f8e2e69e09865b06da1ead908ce2e625abd8ccc8f09cb"
            "b4f");
        std::vector<uint8_t> got_tag(32, 0), got_private_key(32, 0);

        vsl_address_get_tag(&address, got_tag.data(), got_private_key.data());
        EXPECT_EQ(got_tag, tag);
        EXPECT_EQ(got_private_key, tag_private_key);

        // Each half alone, the other pointer null.
        std::vector<uint8_t> only(32, 0);
        vsl_address_get_tag(&address, only.data(), nullptr);
        EXPECT_EQ(only, tag);
        only.assign(32, 0);
        vsl_address_get_tag(&address, nullptr, only.data());
        EXPECT_EQ(only, tag_private_key);

        // The tag covers version and stream too.
        address.stream = 2;
        // The same struct is used again with one field changed, so the tag must be derived from
        // the current fields at each call.
        vsl_address_get_tag(&address, got_tag.data(), nullptr);
        EXPECT_NE(got_tag, tag);
}

// The keys that the reference client's broadcasts of a version 3 and a
// version 4 address were encrypted to, computed with Python's hashlib from
// the derivation: one SHA-512 of var_int version, var_int stream and ripe
// for version 3, two for version 4, whose tag is the second half.
TEST(VslAddress, BroadcastKeyAndTag)
{
        const struct {
                const char *text;
                const char *private_key;
                const char *tag;
        } cases[] = {
            {"BM-2DAaEPgzEJKUxadW3hujN8dDaMHgtxCoDw",
             "a312e97852515c36656c60c4e09d48db2f7f873e133cee4b67304280759d36cf",
             "000000000000000000000000000000000000000000000000000000000000000"
             "0"},
            {"BM-2cVHSkrXp35hbpw3wQHeQ3nXouLNvAPUnA",
             "9245d2dc21db1e4077b6c0244df9a4d1ad778c4984316c64fdd4590cc91c4607",
             // The tag in the clear in that address's version 5 broadcast.
             "d62981dbe06f6be7aab631ae3ad711000c2cf512e8fb423b2e9d9bfafadc001"
             "4"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                vsl_address address;
                // ASSERT rather than EXPECT, since a key derived from an address that was never
                // filled in would mean nothing.
                ASSERT_TRUE(vsl_address_decode(&address, c.text));
                // The nonzero fill makes sure that an output the call left untouched cannot pass
                // for zeros it wrote.
                std::vector<uint8_t> key(32, 0xee), tag(32, 0xee);
                vsl_address_get_broadcast_key(&address, key.data(), tag.data());
                EXPECT_EQ(vsl_test_to_hex(key.data(), 32), c.private_key);
                EXPECT_EQ(vsl_test_to_hex(tag.data(), 32), c.tag);

                // Either half alone.
                std::vector<uint8_t> only(32, 0xee);
                vsl_address_get_broadcast_key(&address, only.data(), nullptr);
                EXPECT_EQ(only, key);
                only.assign(32, 0xee);
                vsl_address_get_broadcast_key(&address, nullptr, only.data());
                EXPECT_EQ(only, tag);
        }

        // A version 4 address shares its pubkeys' tag and key.
        vsl_address address = make_address(4, 1, sample_ripe);
        std::vector<uint8_t> key(32), tag(32), tag_key(32), pubkey_tag(32);
        vsl_address_get_broadcast_key(&address, key.data(), tag.data());
        vsl_address_get_tag(&address, pubkey_tag.data(), tag_key.data());
        // Two functions derive these values, and they have to agree for version 4: a change to the
        // derivation in one must be made in the other.
        EXPECT_EQ(key, tag_key);
        EXPECT_EQ(tag, pubkey_tag);
}

TEST(VslAddress, LeadingZerosOfTheRipe)
{
        // The fixed 6 is one byte each for version and stream plus the four of the checksum. The
        // first ripe starts with three zero bytes: version 3 drops two and keeps 18, giving 24,
        // while version 4 drops all three and keeps 17, giving 23. Only leading zeros count, so
        // the ripe starting with 01 keeps all 20 bytes and gives 26 despite the zeros after it.
        struct {
                int version;
                const char *ripe;
                // Address bytes in the text: 6 + the ripe bytes kept.
                size_t text_bytes;
        } cases[] = {
            // Before version 4 at most two zero bytes are dropped.
            {3, "000000ab9677dd25c00eeec019fff20a8bbafbf4", 24},
            {2, "0000000000000000000000000000000000000000", 24},
            {3, "0100000000000000000000000000000000000000", 26},
            // From version 4 every one of them.
            {4, "000000ab9677dd25c00eeec019fff20a8bbafbf4", 23},
            {4, "0000000000000000000000000000000000000000", 6},
            {5, "00000000000000000000000000000000000000ff", 7},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(testing::Message() << c.version << " " << c.ripe);
                vsl_address address = make_address(c.version, 1, c.ripe);
                std::string text = encode(address);
                // Roomy enough for the longest case, 26 bytes, so a wrong length shows up as a
                // number and not as a refusal for lack of space.
                uint8_t bytes[64];
                EXPECT_EQ(vsl_base58_decode(text.data() + 3, text.size() - 3,
                                            bytes, sizeof bytes),
                          static_cast<ssize_t>(c.text_bytes));

                vsl_address decoded;
                // The decoder must pad the shortened ripe on the left back to full size. Encoding
                // the result again must give the same text, so an address has one spelling.
                ASSERT_TRUE(vsl_address_decode(&decoded, text.c_str()));
                EXPECT_TRUE(vsl_address_equal(&decoded, &address));
                EXPECT_EQ(encode(decoded), text);
        }
}

TEST(VslAddress, RefusesBadTextAndLeavesTheAddressAlone)
{
        std::vector<uint8_t> five(5, 1), six(6, 1), twenty_two(22, 1),
            twenty_three(23, 1);
        const std::string bad[] = {
            "BM-2DBXxtaBSV37DsHjN978mRiMbX5rdKNvJ2", // checksum
            "bm-2DBXxtaBSV37DsHjN978mRiMbX5rdKNvJ6", // prefix case
            "BM-2DBXxtaBSV37DsHjN978mRiMbX5rdKNvJ0",
            "BM-2DBXxtaBSV37DsHjN978mRiMbX5rdKNvJO",
            "BM-2DBXxtaBSV37DsHjN978mRiMbX5rdKNvJI",
            "BM-2DBXxtaBSV37DsHjN978mRiMbX5rdKNvJl",
            "BM-2DBXxtaBSV37DsHjN978mRiMbX5rdKNvJ6 ",
            "BM-BM-2DBXxtaBSV37DsHjN978mRiMbX5rdKNvJ6",
            "BM-",
            "",
            // Right checksums, wrong lengths: 1 + 4 and 23 + 4 bytes.
            text_with_checksum(std::vector<uint8_t>(1, 4)),
            text_with_checksum(std::vector<uint8_t>(23, 4)),
            // Ripe bytes left over after the checksum was moved.
            "BM-2DBXxtaBSV37DsHjN978mRiMbX5rdKNvJ",
        };

        for (const std::string &text : bad) {
                SCOPED_TRACE(text);
                // Starts from recognisable values, so that a decoder which stores the version or
                // stream before it has checked everything is caught by the memcmp() below.
                vsl_address address = make_address(9, 9, sample_ripe);
                vsl_address before = address;
                EXPECT_FALSE(vsl_address_decode(&address, text.c_str()));
                EXPECT_EQ(memcmp(&address, &before, sizeof address), 0);
        }

        // The shortest and longest lengths the decoder takes, for
        // contrast: version, stream, no ripe bytes or all of them.
        vsl_address address;
        EXPECT_TRUE(vsl_address_decode(
            &address, text_with_checksum(std::vector<uint8_t>(2, 4)).c_str()));
        EXPECT_TRUE(vsl_address_decode(
            &address, text_with_checksum(std::vector<uint8_t>(22, 4)).c_str()));
        // All 22 bytes are 4, so the first is read as the version, the second as the stream and
        // the other 20 as the ripe.
        vsl_address expected =
            make_address(4, 4, "0404040404040404040404040404040404040404");
        EXPECT_TRUE(vsl_address_equal(&address, &expected));
}

TEST(VslAddress, EqualComparesEveryField)
{
        vsl_address a = make_address(4, 1, sample_ripe);
        vsl_address b = a;

        EXPECT_TRUE(vsl_address_equal(&a, &b));
        b.version = 3;
        EXPECT_FALSE(vsl_address_equal(&a, &b));
        // Starting from a fresh copy each time leaves exactly one field different, so no
        // comparison can be covered by another.
        b = a;
        b.stream = 2;
        EXPECT_FALSE(vsl_address_equal(&a, &b));
        b = a;
        // The last byte and then the first are changed, which catches a comparison that stops
        // short or starts late. Flipping a bit changes the byte whatever its value.
        b.ripe[VSL_ADDRESS_RIPE_SIZE - 1] ^= 1;
        EXPECT_FALSE(vsl_address_equal(&a, &b));
        b = a;
        b.ripe[0] ^= 1;
        EXPECT_FALSE(vsl_address_equal(&a, &b));
}
