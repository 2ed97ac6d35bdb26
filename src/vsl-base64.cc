/*
 * Encodes bytes as base64 in one call and decodes base64 as a stream. A decode runs the start
 * call, then one decode call for each piece of input, then the end call; the caller's state
 * carries the partial group and the padding count between them. Whole groups are written as they
 * complete, while a group cut short by padding waits for the end call, which checks that the
 * padding fits the characters collected.
 */
#include "vsl-base64.h"

#include "vsl-util.h"

const vsl_error_domain vsl_base64_error = {0};

namespace
{

// Four digits of six bits make 24 bits. Masking drops the digits of finished groups and keeps the
// next shift within 30 bits, so an int does not overflow.
constexpr int value_mask = 0xffffff;

// The digit value of an alphabet character or -1. Computed rather than
// tabled: the alphabet is four contiguous ranges.
int char_value(uint8_t ch)
{
        if (ch >= 'A' && ch <= 'Z')
                return ch - 'A';
        if (ch >= 'a' && ch <= 'z')
                return ch - 'a' + 26;
        if (ch >= '0' && ch <= '9')
                return ch - '0' + 52;
        if (ch == '+')
                return 62;
        if (ch == '/')
                return 63;
        return -1;
}

// The inverse of char_value for 0 to 63. Larger values would also give "/", so the encoder passes
// six bits at a time.
char digit_char(unsigned digit)
{
        if (digit < 26)
                return static_cast<char>('A' + digit);
        if (digit < 52)
                return static_cast<char>('a' + digit - 26);
        if (digit < 62)
                return static_cast<char>('0' + digit - 52);
        return digit == 62 ? '+' : '/';
}

void set_padding_error(vsl_error **error)
{
        vsl_set_error(error, &vsl_base64_error,
                      VSL_BASE64_ERROR_INVALID_PADDING,
                      "The padding in the base64-encoded data is invalid");
}

// After the first "=" only more padding (two in all) and bytes outside the
// alphabet may follow.
bool handle_padding(vsl_base64_data *data, const uint8_t *in, size_t length,
                    vsl_error **error)
{
        for (size_t i = 0; i < length; i++) {
                if (in[i] == '=') {
                        // The count lives in the state, so one "=" at the end of a piece and
                        // another at the start of the next add up to two.
                        if (++data->n_padding > 2) {
                                set_padding_error(error);
                                return false;
                        }
                } else if (char_value(in[i]) >= 0) {
                        set_padding_error(error);
                        return false;
                }
        }
        return true;
}

} // namespace

void vsl_base64_decode_start(vsl_base64_data *data)
{
        data->n_padding = 0;
        data->n_chars = 0;
        data->value = 0;
}

ssize_t vsl_base64_decode(vsl_base64_data *data, const uint8_t *in_buffer,
                          size_t length, uint8_t *out_buffer, vsl_error **error)
{
        // Padding began in an earlier call, so this piece can only be checked and produces no
        // output.
        if (data->n_padding > 0)
                return handle_padding(data, in_buffer, length, error) ? 0 : -1;

        uint8_t *out = out_buffer;

        for (size_t i = 0; i < length; i++) {
                uint8_t ch = in_buffer[i];

                if (ch == '=') {
                        if (!handle_padding(data, in_buffer + i, length - i,
                                            error))
                                return -1;
                        break;
                }

                int digit = char_value(ch);
                // Line breaks and other foreign bytes leave the group untouched, even in its
                // middle.
                if (digit < 0)
                        continue;

                // "TWFu" has the digits 19, 22, 5 and 46, which join to 0x4d616e: the three bytes
                // of "Man".
                data->value = ((data->value << 6) | digit) & value_mask;
                if (++data->n_chars == 4) {
                        *out++ = static_cast<uint8_t>(data->value >> 16);
                        *out++ = static_cast<uint8_t>(data->value >> 8);
                        *out++ = static_cast<uint8_t>(data->value);
                        // The value needs no clearing, as the next four digits push the old ones
                        // out through the mask.
                        data->n_chars = 0;
                }
        }

        return out - out_buffer;
}

ssize_t vsl_base64_decode_end(vsl_base64_data *data, uint8_t *buffer,
                              vsl_error **error)
{
        switch (data->n_padding) {
        case 0:
                // Without padding the data must end on a group boundary, which includes empty
                // data.
                if (data->n_chars == 0)
                        return 0;
                break;
        case 1:
                // Three digits carry 18 bits: two bytes and two spare bits that must be zero.
                // "TWE=" gives 19, 22, 4 and so the bytes 0x4d and 0x61. The casts cut off what
                // remains of an earlier group.
                if (data->n_chars == 3 && (data->value & 0x3) == 0) {
                        buffer[0] = static_cast<uint8_t>(data->value >> 10);
                        buffer[1] = static_cast<uint8_t>(data->value >> 2);
                        return 2;
                }
                break;
        case 2:
                // Two digits carry 12 bits: one byte and four spare zero bits. "TQ==" gives 19 *
                // 64 + 16 = 1232, and 1232 >> 4 is 77, the letter "M".
                if (data->n_chars == 2 && (data->value & 0xf) == 0) {
                        buffer[0] = static_cast<uint8_t>(data->value >> 4);
                        return 1;
                }
                break;
        default:
                // A count above 2 is left only by a decode call that failed, so the end call must
                // not follow one.
                vsl_assert(data->n_padding <= 2);
        }

        set_padding_error(error);
        return -1;
}

size_t vsl_base64_encode(const uint8_t *data_in, size_t data_in_length,
                         char *data_out)
{
        char *out = data_out;
        size_t i = 0;

        for (; i + 3 <= data_in_length; i += 3) {
                unsigned v =
                    (data_in[i] << 16) | (data_in[i + 1] << 8) | data_in[i + 2];
                *out++ = digit_char(v >> 18);
                *out++ = digit_char((v >> 12) & 0x3f);
                *out++ = digit_char((v >> 6) & 0x3f);
                *out++ = digit_char(v & 0x3f);
        }

        // One leftover byte becomes two digits and "==", two become three digits and "=". The bits
        // below them in v stay zero, as the end of a decode requires.
        size_t rest = data_in_length - i;
        if (rest > 0) {
                unsigned v = data_in[i] << 16;
                if (rest == 2)
                        v |= data_in[i + 1] << 8;
                *out++ = digit_char(v >> 18);
                *out++ = digit_char((v >> 12) & 0x3f);
                *out++ = rest == 2 ? digit_char((v >> 6) & 0x3f) : '=';
                *out++ = '=';
        }

        return out - data_out;
}
