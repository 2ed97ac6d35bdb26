/*
 * Runs a text through the quoted-printable decoder in several piece sizes and expects the same
 * outcome each time. The helper decode() starts a decoding state, hands it the text piece by piece
 * while collecting the output, and then ends the state, in that order. The state is the sole link
 * between those calls, so small pieces show whether an escape that is cut in two is still
 * understood. An error can come from a piece or from the end call, and the helper turns both into
 * false.
 */
#include "vsl-quoted-printable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Decodes the text in pieces of piece_length bytes (0 = one piece); returns
// false when any call failed.
bool decode(const std::string &text, size_t piece_length,
            bool underscore_is_space, std::string *result)
{
        vsl_quoted_printable_data data;
        vsl_quoted_printable_decode_start(&data, underscore_is_space);
        // Empty text gets a length of 1; the loop below then does not run, so just the start and
        // end calls are exercised.
        if (piece_length == 0)
                piece_length = text.size() ? text.size() : 1;

        for (size_t pos = 0; pos < text.size(); pos += piece_length) {
                size_t n = std::min(piece_length, text.size() - pos);
                // The output gets the room of the input piece and no more, since decoded text is
                // expected not to be longer than what was read.
                std::vector<uint8_t> out(n);
                vsl_error *error = nullptr;
                ssize_t got = vsl_quoted_printable_decode(
                    &data, reinterpret_cast<const uint8_t *>(text.data()) + pos,
                    n, out.data(), &error);
                if (got < 0) {
                        EXPECT_EQ(error->domain, &vsl_quoted_printable_error);
                        EXPECT_EQ(error->code,
                                  VSL_QUOTED_PRINTABLE_ERROR_INVALID_ESCAPE);
                        EXPECT_STREQ(error->message,
                                     "The quoted-printable data contains an "
                                     "invalid escape sequence");
                        vsl_error_free(error);
                        return false;
                }
                EXPECT_LE(static_cast<size_t>(got), n);
                result->append(reinterpret_cast<char *>(out.data()), got);
        }

        vsl_error *error = nullptr;
        // An escape that is still open shows up here: for "=4" the pieces raise no error, because
        // another digit could follow.
        if (!vsl_quoted_printable_decode_end(&data, &error)) {
                EXPECT_EQ(error->domain, &vsl_quoted_printable_error);
                vsl_error_free(error);
                return false;
        }
        EXPECT_EQ(error, nullptr);
        return true;
}

} // namespace

TEST(VslQuotedPrintable, DecodesInAnySplit)
{
        struct {
                const char *in;
                const char *expected;
                bool underscore_is_space;
        } cases[] = {
            {"=41", "A", false},
            {"=4a=4A", "JJ", false},
            {"caf=C3=A9", "caf\xc3\xa9", false},
            {"soft=\nbreak", "softbreak", false},
            {"soft=  \t\r\nbreak", "softbreak", false},
            {"soft=\r\nbreak", "softbreak", false},
            {"soft= \nbreak", "softbreak", false},
            // Hard line ends and trailing blanks stay as they are.
            {"line \r\nnext\n", "line \r\nnext\n", false},
            {"a_b", "a_b", false},
            {"a_b=5F", "a b_", true},
            {"", "", false},
            {"=3D", "=", false},
        };

        for (const auto &c : cases) {
                std::string in = c.in;
                // Piece 1 hands over "=4a" as three calls, while 2 and 3 cut longer inputs at
                // other points of an escape or soft line break.
                for (size_t piece : {0, 1, 2, 3}) {
                        SCOPED_TRACE(std::string(c.in) + " piece " +
                                     std::to_string(piece));
                        std::string out;
                        EXPECT_TRUE(
                            decode(in, piece, c.underscore_is_space, &out));
                        EXPECT_EQ(out, c.expected);
                }
        }
}

// The s suffix keeps the NUL byte of "a=\0", so three bytes reach the decoder instead of two.
TEST(VslQuotedPrintable, RejectsBadEscapes)
{
        using namespace std::string_literals;
        // The last ones end inside an escape and fail only at the end.
        const std::string cases[] = {
            "=4G", "=G4", "=\rx", "= x", "a=\0"s, "=?", "=4", "=", "= ", "=\r",
        };

        for (const std::string &in : cases) {
                for (size_t piece : {0, 1}) {
                        SCOPED_TRACE(in + " piece " + std::to_string(piece));
                        std::string out;
                        EXPECT_FALSE(decode(in, piece, false, &out));
                }
        }
}

TEST(VslQuotedPrintable, EmptyInputWritesNothing)
{
        vsl_quoted_printable_data data;
        vsl_quoted_printable_decode_start(&data, false);
        // The marker byte would change if a zero-length call wrote a byte other than 0x55 here.
        uint8_t out[1] = {0x55};
        EXPECT_EQ(vsl_quoted_printable_decode(&data, out, 0, out, nullptr), 0);
        EXPECT_EQ(out[0], 0x55);
}
