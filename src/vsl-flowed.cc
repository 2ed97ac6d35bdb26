/*
 * Undoes format=flowed wrapping one byte at a time, keeping all progress in vsl_flowed_data so
 * that input can be cut anywhere. Bytes run through a small state machine for quote marks,
 * stuffing and text, while spaces and line ends whose meaning depends on what follows are counted
 * instead of written. begin_line settles the held-back end of the previous line once the new depth
 * is known, and end_line decides whether the current line's end is held back in turn. A caller
 * starts, feeds the pieces, then ends, which flushes and resets the state.
 */
#include "vsl-flowed.h"

#include <cstring>

namespace
{

void append_spaces(vsl_buffer *out, size_t n)
{
        while (n-- > 0)
                vsl_buffer_append_c(out, ' ');
}

void append_line_end(vsl_buffer *out, bool crlf)
{
        vsl_buffer_append(out, crlf ? "\r\n" : "\n", crlf ? 2 : 1);
}

// The quote depth of the new line is known: either it continues the line
// before, or that line's held-back end is written and this one starts
// with its quote marks. Returns true in the second case.
bool begin_line(vsl_flowed_data *data, vsl_buffer *out)
{
        bool joined =
            data->previous_flowed && data->depth == data->previous_depth;
        // previous_spaces is at least 1 when joining, since end_line sets previous_flowed only for
        // a line with trailing spaces, so the subtraction cannot wrap.
        if (joined) {
                // The soft break's space stays unless DelSp says the
                // wrapping added it.
                append_spaces(out, data->delsp ? data->previous_spaces - 1
                                               : data->previous_spaces);
        } else {
                if (data->previous_flowed) {
                        append_spaces(out, data->previous_spaces);
                        append_line_end(out, data->previous_crlf);
                }
                for (size_t i = 0; i < data->depth; i++)
                        vsl_buffer_append_c(out, '>');
        }
        data->previous_flowed = false;
        data->previous_spaces = 0;
        data->started = true;
        return !joined;
}

void text_byte(vsl_flowed_data *data, uint8_t byte, vsl_buffer *out)
{
        // The space after the quote marks is written only once text follows, and a joined line
        // gets none because its marks are already out.
        if (!data->started && begin_line(data, out) && data->depth > 0)
                vsl_buffer_append_c(out, ' ');
        if (byte == ' ') {
                data->spaces++;
                return;
        }
        append_spaces(out, data->spaces);
        data->spaces = 0;
        vsl_buffer_append_c(out, byte);
        if (data->text_length < 3)
                data->dashes =
                    byte == '-' && (data->text_length == 0 || data->dashes);
        data->text_length++;
}

void end_line(vsl_flowed_data *data, vsl_buffer *out)
{
        // "--" and one space is the signature separator, never joined.
        bool signature =
            data->text_length == 2 && data->dashes && data->spaces == 1;
        bool flowed = data->spaces > 0 && !signature;

        // A line without text, such as ">>" alone, has not been started yet, but its marks and the
        // previous line's held-back end must come out before its own end.
        if (!data->started)
                begin_line(data, out);
        if (flowed) {
                data->previous_flowed = true;
                data->previous_depth = data->depth;
                data->previous_spaces = data->spaces;
                data->previous_crlf = data->cr;
        } else {
                append_spaces(out, data->spaces);
                append_line_end(out, data->cr);
        }
        data->spaces = 0;
        data->cr = false;
        data->depth = 0;
        data->text_length = 0;
        data->dashes = false;
        data->started = false;
        data->state = VSL_FLOWED_STATE_QUOTES;
}

void line_byte(vsl_flowed_data *data, uint8_t byte, vsl_buffer *out)
{
        switch (data->state) {
        case VSL_FLOWED_STATE_QUOTES:
                if (byte == '>') {
                        data->depth++;
                        return;
                }
                // The first byte that is not a quote mark may be stuffing or text, so it falls
                // through to both tests. "> >a" thus has depth 1 and the text ">a".
                data->state = VSL_FLOWED_STATE_STUFFING;
                [[fallthrough]];
        case VSL_FLOWED_STATE_STUFFING:
                data->state = VSL_FLOWED_STATE_TEXT;
                if (byte == ' ')
                        return;
                [[fallthrough]];
        case VSL_FLOWED_STATE_TEXT:
                text_byte(data, byte, out);
                break;
        }
}

} // namespace

void vsl_flowed_decode_start(vsl_flowed_data *data, bool delsp)
{
        memset(data, 0, sizeof *data);
        data->state = VSL_FLOWED_STATE_QUOTES;
        data->delsp = delsp;
}

void vsl_flowed_decode(vsl_flowed_data *data, const uint8_t *in, size_t length,
                       vsl_buffer *out)
{
        for (size_t i = 0; i < length; i++) {
                uint8_t byte = in[i];
                if (byte == '\n') {
                        end_line(data, out);
                        continue;
                }
                // The flag survives between calls, so a CR ending one piece and an LF opening the
                // next still form one line end. In CR CR LF the first CR becomes text and the
                // second belongs to the line end.
                if (data->cr) {
                        // Only CR LF ends a line; a lone CR is text.
                        data->cr = false;
                        line_byte(data, '\r', out);
                }
                if (byte == '\r')
                        data->cr = true;
                else
                        line_byte(data, byte, out);
        }
}

void vsl_flowed_decode_end(vsl_flowed_data *data, vsl_buffer *out)
{
        if (data->started || data->depth > 0 || data->cr) {
                // A last line without a line end.
                if (!data->started)
                        begin_line(data, out);
                append_spaces(out, data->spaces);
                if (data->cr)
                        vsl_buffer_append_c(out, '\r');
        } else if (data->previous_flowed) {
                // No line is left to join, so the spaces and line end come out as they arrived,
                // even with DelSp.
                append_spaces(out, data->previous_spaces);
                append_line_end(out, data->previous_crlf);
        }
        vsl_flowed_decode_start(data, data->delsp);
}
