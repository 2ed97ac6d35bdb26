#include "vsl-encoded-words.h"

#include "vsl-base64.h"
#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{

std::string decode(const std::string &in)
{
        // An exact-size heap copy, so reads past the end are caught by the
        // sanitizer build.
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        vsl_buffer_set_size(&buf, in.size());
        vsl_buffer_append(&buf, in.data(), in.size());
        vsl_encoded_words_decode(&buf);
        std::string out(reinterpret_cast<char *>(buf.data), buf.length);
        vsl_buffer_destroy(&buf);
        return out;
}

std::string encode(const std::string &text)
{
        return vsl_test_write_string([&](FILE *out) {
                vsl_encoded_words_encode(
                    reinterpret_cast<const uint8_t *>(text.data()), text.size(),
                    out);
        });
}

// The encoded words of a folded header value, one per line.
std::vector<std::string> words_of(const std::string &encoded)
{
        std::vector<std::string> words;
        size_t start = 0;
        for (size_t fold;
             (fold = encoded.find("\n ", start)) != std::string::npos;
             start = fold + 2)
                words.push_back(encoded.substr(start, fold - start));
        words.push_back(encoded.substr(start));
        return words;
}

} // namespace

TEST(VslEncodedWords, Decodes)
{
        struct {
                const char *in;
                const char *expected;
        } cases[] = {
            {"=?utf-8?q?Caf=C3=A9?=", "Caf\xc3\xa9"},
            {"=?UTF-8?B?SGVsbG8=?=", "Hello"},
            {"=?US-ASCII?Q?a_b?=", "a b"},
            {"Re: =?utf-8?q?Caf=C3=A9?= ok", "Re: Caf\xc3\xa9 ok"},
            // Adjacent words join; plain words between keep spaces.
            {"=?utf-8?q?a?= =?utf-8?b?Yg==?=", "ab"},
            {"=?utf-8?q?a?= x =?utf-8?q?b?=", "a x b"},
            {"=?utf-8?q?a?=  =?utf-8?q?b?=", "a  b"},
            {"=?utf-8?q?a?=b", "ab"},
            {"=?utf-8?q?\?=", ""},
            {"x =?utf-8?q?\?= y", "x  y"},
            {"=?utf-8?b?!!!?=", ""},
            // Other charsets become UTF-8, growing where they must.
            {"=?iso-8859-1?q?caf=E9?=", "caf\xc3\xa9"},
            {"=?ISO-8859-15?Q?=A4?=", "\xe2\x82\xac"},
            {"=?windows-1252?b?gICAgICA?=",
             "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"
             "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"},
            {"=?koi8-r?b?8NLJ18XU?=",
             "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
            {"=?iso-8859-1?q?a?= =?utf-8?q?b?=", "ab"},
            // A language tag after the charset is ignored.
            {"=?utf-8*en?q?a?=", "a"},
            // Left alone.
            {"x=?utf-8?q?a?=", "x=?utf-8?q?a?="},
            {"=?x-no-such-charset?q?a?=", "=?x-no-such-charset?q?a?="},
            {"=??q?a?=", "=??q?a?="},
            // Not valid in its charset: an odd byte of UTF-16.
            {"=?utf-16be?b?AGEA?=", "=?utf-16be?b?AGEA?="},
            {"=?utf-8?x?a?=", "=?utf-8?x?a?="},
            {"=?utf-8?b?YQ?=", "=?utf-8?b?YQ?="},
            {"=?utf-8?q?a b?=", "=?utf-8?q?a b?="},
            {"=?utf-8?q?a?b?=", "=?utf-8?q?a?b?="},
            {"=?utf-8?q?a", "=?utf-8?q?a"},
            {"=?utf-8?q?=4?=", "=?utf-8?q?=4?="},
            {"=?", "=?"},
            {"=", "="},
            {"", ""},
            {"plain text", "plain text"},
            // A failed word after a decoded one keeps the space.
            {"=?utf-8?q?a?= =?utf-8?b?YQ?=", "a =?utf-8?b?YQ?="},
            // The rest of a failed candidate is ordinary text, in which a
            // later word can still start after a space.
            {"=?utf-8?q?x =?utf-8?q?y?=", "=?utf-8?q?x y"},
            {"=?=?utf-8?q?y?=", "=?=?utf-8?q?y?="},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.in);
                EXPECT_EQ(decode(c.in), c.expected);
        }
}

TEST(VslEncodedWords, LongRunOfWordsDecodesCompletely)
{
        // Many adjacent words, each far longer than the first scratch
        // allocation and than one decoding piece.
        std::string plain, encoded;
        for (int word = 0; word < 20; word++) {
                std::string text;
                for (int i = 0; i < 300 + word * 7; i++)
                        text.push_back(
                            static_cast<char>('a' + (i + word) % 26));
                std::vector<char> b64((text.size() + 2) / 3 * 4);
                size_t n = vsl_base64_encode(
                    reinterpret_cast<const uint8_t *>(text.data()), text.size(),
                    b64.data());
                if (word > 0)
                        encoded += ' ';
                encoded += "=?utf-8?b?" + std::string(b64.data(), n) + "?=";
                plain += text;
        }
        EXPECT_EQ(decode(encoded), plain);
}

TEST(VslEncodedWords, EncodedTextDecodesBack)
{
        std::string two_byte;
        for (int i = 0; i < 40; i++)
                two_byte += "\xc3\xa9";
        struct {
                std::string text;
                // The bytes of text in each word, in order.
                std::vector<size_t> word_lengths;
        } cases[] = {
            {"a", {1}},
            {"Hello", {5}},
            {"caf\xc3\xa9 =?x?= \"q\"", {15}},
            {std::string(39, 's'), {39}},
            {std::string(40, 's'), {39, 1}},
            // A two-byte character is never split: 38, 38 and 4 bytes.
            {two_byte, {38, 38, 4}},
            // Continuation bytes without a lead (not UTF-8) still make
            // progress: words of 2 bytes until 39 are left.
            {"a" + std::string(60, '\x80'),
             {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 39}},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                std::string encoded = encode(c.text);
                std::vector<std::string> words = words_of(encoded);
                ASSERT_EQ(words.size(), c.word_lengths.size()) << encoded;
                std::string joined;
                for (size_t i = 0; i < words.size(); i++) {
                        EXPECT_EQ(words[i].rfind("=?UTF-8?B?", 0), 0u);
                        std::string part = decode(words[i]);
                        EXPECT_EQ(part.size(), c.word_lengths[i]) << words[i];
                        joined += part;
                }
                EXPECT_EQ(joined, c.text);
                // Unfolded as a reader unfolds a header, the words are
                // adjacent and decode as one.
                std::string unfolded;
                for (char ch : encoded)
                        if (ch != '\n')
                                unfolded += ch;
                EXPECT_EQ(decode(unfolded), c.text);
        }
}
