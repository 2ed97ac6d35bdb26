/*
 * Checks Base58 as a plain number conversion: bytes are one big-endian number, and the text is
 * that number in base 58. The two helpers size their buffers from the bound function or from the
 * room a test grants, and the tests then compare known values, round trips and refusals. Because
 * only the number counts, zero bytes at the front are lost in the text. A refusal is -1, which
 * differs from the 0 returned for an empty value.
 */
#include "vsl-base58.h"

#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <openssl/sha.h>

namespace
{

// Allocates the promised upper bound, then cuts the string to the length the encoder returned.
std::string encode(const std::vector<uint8_t> &bytes)
{
        std::string text(vsl_base58_max_encoded_length(bytes.size()), '\0');
        text.resize(vsl_base58_encode(bytes.data(), bytes.size(), text.data()));
        return text;
}

// Decodes into a buffer of exactly `room` bytes on the heap, so that a
// write past it shows under the address sanitizer. Empty with -1 kept.
ssize_t decode(const std::string &text, size_t room, std::vector<uint8_t> *out)
{
        std::vector<uint8_t> buf(room);
        ssize_t n =
            vsl_base58_decode(text.data(), text.size(), buf.data(), room);
        if (n >= 0)
                out->assign(buf.begin(), buf.begin() + n);
        return n;
}

} // namespace

TEST(VslBase58, KnownValuesBothWays)
{
        // The digits run from '1' for 0 to 'z' for 57. So 0x39 = 57 is the single digit "z", 0x3a
        // = 58 is 1 * 58 + 0, written "21", and 0x0100 = 256 is 4 * 58 + 24, written "5R".
        struct {
                const char *hex;
                const char *text;
        } cases[] = {
            {"", ""},
            {"39", "z"},
            {"3a", "21"},
            {"0100", "5R"},
            {"ffffffff", "7YXq9G"},
            // Leading zero bytes give no digits.
            {"00000001", "2"},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.hex);
                std::vector<uint8_t> bytes = vsl_test_from_hex(c.hex);
                EXPECT_EQ(encode(bytes), c.text);

                std::vector<uint8_t> decoded;
                // Decoding can't restore zero bytes that left no trace in the text, so they are
                // removed from the expected value: 00000001 comes back as the single byte 01.
                while (!bytes.empty() && bytes[0] == 0)
                        bytes.erase(bytes.begin());
                ASSERT_EQ(decode(c.text, 8, &decoded),
                          static_cast<ssize_t>(bytes.size()));
                EXPECT_EQ(decoded, bytes);
        }
}

TEST(VslBase58, PrivateKeysInWalletImportFormat)
{
        struct {
                const char *key;
                const char *wif;
        } cases[] = {
            {"0c28fca386c7a227600b2fe50b7cae11ec86d3bf1fbe471be89827e19d72a"
             "a1d",
             "5HueCGU8rMjxEXxiPuD5BDku4MkFqeZyd4dZ1jvhTVqvbTLvyTJ"},
            {"dda35a1488fb97b6eb3fe6e9ef2a25814e396fb5dc295fe994b96789b21a0"
             "398",
             "5KVu2eFeFX6pZnypjgLpu8cgdHKDhMZxzPfWi3CjdE9jHPpKoTV"},
            {"a2e8b841a531c1c558ee0680c396789c7a2ea3ac4795ae3f000caf9fe367d"
             "144",
             "5K42shDERM5g7Kbi3JT5vsAWpXMqRhWZpX835M2pdSoqQQpJMYm"},
            {"114ec0e2dca24a826a0eed064b0405b0ac148abc3b1d52729697f4d7b873f"
             "dc6",
             "5HwugVWm31gnxtoYcvcK7oywH2ezYTh6Y4tzRxsndAeMi6NHqpA"},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.wif);
                std::vector<uint8_t> bytes = vsl_test_from_hex(c.key);
                // The leading 0x80 is not zero, so the full length survives the round trip: 1 + 32
                // + 4 = 37 bytes.
                bytes.insert(bytes.begin(), 0x80);
                uint8_t digest[SHA256_DIGEST_LENGTH];
                SHA256(bytes.data(), bytes.size(), digest);
                // Second round of the double hash, written over the first. Its first four bytes
                // become the checksum.
                SHA256(digest, sizeof digest, digest);
                bytes.insert(bytes.end(), digest, digest + 4);

                EXPECT_EQ(encode(bytes), c.wif);
                std::vector<uint8_t> decoded;
                // The room is exactly the size of the value, so the decoder may not ask for spare
                // bytes.
                ASSERT_EQ(decode(c.wif, 37, &decoded), 37);
                EXPECT_EQ(decoded, bytes);
        }
}

TEST(VslBase58, DecodingOnlyZeroDigitsGivesNothing)
{
        // Starts with one byte in it, so finding it empty at the end proves that a successful
        // decode replaced the contents.
        std::vector<uint8_t> decoded{1};
        EXPECT_EQ(decode("", 0, &decoded), 0);
        EXPECT_EQ(decode("1111", 0, &decoded), 0);
        EXPECT_TRUE(decoded.empty());
}

TEST(VslBase58, RefusesCharactersOutsideTheAlphabet)
{
        // Each neighbour of the alphabet's letters, the look-alikes it
        // leaves out, and bytes outside ASCII.
        const char *bad[] = {"0",    "O", "I", "l", "-", " ", "21:", "2\xff",
                             "\x80", "/", "{", "@", "[", "`", "2\n"};

        for (const char *text : bad) {
                SCOPED_TRACE(text);
                std::vector<uint8_t> decoded;
                // 16 bytes are ample for these short texts, so the refusal comes from the
                // character and not from the size.
                EXPECT_EQ(decode(text, 16, &decoded), -1);
        }
}

// The limit applies to the bytes of the value, not to the number of digits: "21" is 58 and needs
// one byte, while "5R" is 256 and needs two.
TEST(VslBase58, RefusesValuesLongerThanTheOutput)
{
        std::vector<uint8_t> decoded;

        // "5R" is 0x0100: two bytes.
        EXPECT_EQ(decode("5R", 1, &decoded), -1);
        EXPECT_EQ(decode("5R", 2, &decoded), 2);
        // "z" fits in one byte, and nothing fits in none.
        EXPECT_EQ(decode("z", 0, &decoded), -1);
        // A long text is refused, whatever comes after the point where it
        // stopped fitting.
        EXPECT_EQ(decode(std::string(5000, 'z') + "0", 26, &decoded), -1);
}

TEST(VslBase58, ReadsOnlyTheGivenLength)
{
        const char text[] = "21zzz";
        uint8_t out[4];

        // Only "21" may be read, which is 58 or 0x3a. Reading on through the three z digits would
        // give a three-byte value, which still fits in out, so the returned length would tell.
        ASSERT_EQ(vsl_base58_decode(text, 2, out, sizeof out), 1);
        EXPECT_EQ(out[0], 0x3a);
}

TEST(VslBase58, RoundTripsAndStaysWithinTheBound)
{
        for (size_t length = 1; length <= 64; length++) {
                SCOPED_TRACE(length);
                // All ones give the longest text for a length.
                std::vector<uint8_t> ones(length, 0xff);
                // The first byte is 0 * 37 + 1 = 1, so neither pattern starts with a zero and the
                // decoded length must equal the original one.
                std::vector<uint8_t> mixed(length);
                for (size_t i = 0; i < length; i++)
                        mixed[i] = static_cast<uint8_t>(i * 37 + 1);

                for (const auto &bytes : {ones, mixed}) {
                        std::string text = encode(bytes);
                        EXPECT_LE(text.size(),
                                  vsl_base58_max_encoded_length(length));
                        std::vector<uint8_t> decoded;
                        ASSERT_EQ(decode(text, length, &decoded),
                                  static_cast<ssize_t>(length));
                        EXPECT_EQ(decoded, bytes);
                }
        }
}
