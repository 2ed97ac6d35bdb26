/*
 * Decodes quoted-printable data in pieces, carrying an unfinished escape from one call to the next
 * in the caller's state struct. Call decode_start first, then decode for each piece, and
 * decode_end last to detect a truncated escape. Within decode, handle_octet copies runs of literal
 * text, while handle_escape_byte advances the state one byte at a time after an "=". Both write
 * through data->out, which is set afresh for each call.
 */
#include "vsl-quoted-printable.h"

#include "vsl-util.h"

#include <cstring>

const vsl_error_domain vsl_quoted_printable_error = {0};

namespace
{

void set_escape_error(vsl_error **error)
{
        vsl_set_error(
            error, &vsl_quoted_printable_error,
            VSL_QUOTED_PRINTABLE_ERROR_INVALID_ESCAPE,
            "The quoted-printable data contains an invalid escape sequence");
}

// Copies literal bytes up to the next "=", which it consumes. Returns the
// number of input bytes used.
size_t handle_octet(vsl_quoted_printable_data *data, const uint8_t *in,
                    size_t length)
{
        // The caller passes at least one byte, so each call uses some input and the decode loop
        // advances.
        const void *eq = memchr(in, '=', length);
        size_t n = eq ? static_cast<const uint8_t *>(eq) - in : length;

        if (data->underscore_is_space) {
                // Only literal underscores are translated; an escaped one, "=5F", takes the other
                // path and stays an underscore.
                for (size_t i = 0; i < n; i++)
                        *data->out++ = in[i] == '_' ? ' ' : in[i];
        } else {
                // memcpy forbids overlap, so the input and output buffers must be separate.
                memcpy(data->out, in, n);
                data->out += n;
        }

        if (eq == nullptr)
                return n;

        data->state = VSL_QUOTED_PRINTABLE_STATE_QUOTE_START;
        // Counts the "=" as used although it produces no output.
        return n + 1;
}

// Handles one byte of an escape or soft line break; false on a bad one.
bool handle_escape_byte(vsl_quoted_printable_data *data, uint8_t ch)
{
        switch (data->state) {
        case VSL_QUOTED_PRINTABLE_STATE_QUOTE_START: {
                int v = vsl_hex_digit_value(ch);
                if (v >= 0) {
                        // Kept in the struct because the second digit may arrive in a later call.
                        data->nibble = v;
                        data->state = VSL_QUOTED_PRINTABLE_STATE_ESCAPED_OCTET;
                        return true;
                }
                if (ch == ' ' || ch == '\t') {
                        data->state = VSL_QUOTED_PRINTABLE_STATE_SKIP_SPACES;
                        return true;
                }
                // Not a digit or a blank: leaves the switch for the line-end checks below, as
                // SKIP_SPACES does.
                break;
        }
        case VSL_QUOTED_PRINTABLE_STATE_SKIP_SPACES:
                if (ch == ' ' || ch == '\t')
                        return true;
                break;
        case VSL_QUOTED_PRINTABLE_STATE_SOFT_CR:
                if (ch == '\n') {
                        data->state = VSL_QUOTED_PRINTABLE_STATE_OCTET;
                        return true;
                }
                // After the carriage return of a soft break only a line feed is valid.
                return false;
        case VSL_QUOTED_PRINTABLE_STATE_ESCAPED_OCTET: {
                // For "=41" the nibble is 4 and v is 1, giving 4 * 16 + 1 = 65, the letter A.
                int v = vsl_hex_digit_value(ch);
                if (v < 0)
                        return false;
                *data->out++ = static_cast<uint8_t>(data->nibble * 16 + v);
                data->state = VSL_QUOTED_PRINTABLE_STATE_OCTET;
                return true;
        }
        // The decode loop sends this state to handle_octet, so the case just completes the switch.
        case VSL_QUOTED_PRINTABLE_STATE_OCTET:
                return false;
        }

        // A line end after "=" or "=" and blanks is a soft line break.
        if (ch == '\n') {
                data->state = VSL_QUOTED_PRINTABLE_STATE_OCTET;
                return true;
        }
        if (ch == '\r') {
                data->state = VSL_QUOTED_PRINTABLE_STATE_SOFT_CR;
                return true;
        }
        return false;
}

} // namespace

void vsl_quoted_printable_decode_start(vsl_quoted_printable_data *data,
                                       bool underscore_is_space)
{
        data->state = VSL_QUOTED_PRINTABLE_STATE_OCTET;
        data->nibble = 0;
        data->out = nullptr;
        data->underscore_is_space = underscore_is_space;
}

ssize_t vsl_quoted_printable_decode(vsl_quoted_printable_data *data,
                                    const uint8_t *in_buffer, size_t length,
                                    uint8_t *out_buffer, vsl_error **error)
{
        // Set on each call, so the output buffer may differ between calls; state and nibble carry
        // over.
        data->out = out_buffer;

        size_t pos = 0;
        while (pos < length) {
                if (data->state == VSL_QUOTED_PRINTABLE_STATE_OCTET) {
                        pos +=
                            handle_octet(data, in_buffer + pos, length - pos);
                } else if (handle_escape_byte(data, in_buffer[pos])) {
                        pos++;
                } else {
                        // The state is left as it was, and the count of bytes already written is
                        // lost to the caller. Restart with decode_start before decoding other
                        // data.
                        set_escape_error(error);
                        return -1;
                }
        }

        // Each output byte uses up at least one input byte, so this cannot exceed length.
        return data->out - out_buffer;
}

bool vsl_quoted_printable_decode_end(vsl_quoted_printable_data *data,
                                     vsl_error **error)
{
        // Data ending in "=", "=4" or "=" and a carriage return leaves another state and fails.
        if (data->state == VSL_QUOTED_PRINTABLE_STATE_OCTET)
                return true;

        set_escape_error(error);
        return false;
}
