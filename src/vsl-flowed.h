#ifndef VSL_FLOWED_H
#define VSL_FLOWED_H

// Joins text in the flowed format (RFC 3676: "format=flowed", written by
// many mail programs) back into its paragraphs. A line that ends in a
// space was wrapped by the sender and continues on the next line of the
// same quote depth; DelSp=yes means that space was added by the wrapping
// and goes too. One leading space (space-stuffing) is removed, quote
// marks are written once per joined line as ">" repeated and a space,
// and the signature separator "-- " is never joined. Input may arrive in
// pieces split anywhere; the result is the same as for one piece.

#include "vsl-buffer.h"

#include <cstddef>
#include <cstdint>

enum vsl_flowed_state {
        // Counting the quote marks at the start of a line.
        VSL_FLOWED_STATE_QUOTES = 0,
        // After the quote marks: a space here is stuffing.
        VSL_FLOWED_STATE_STUFFING = 1,
        VSL_FLOWED_STATE_TEXT = 2,
};

struct vsl_flowed_data {
        vsl_flowed_state state;
        bool delsp;
        // Quote depth of the current line and of the line before it.
        size_t depth;
        size_t previous_depth;
        // The line before ended in a space: it may continue on this one.
        bool previous_flowed;
        // Its trailing spaces and line end ("\r\n" when true, else "\n"),
        // held back until this line shows whether it continues that one.
        size_t previous_spaces;
        bool previous_crlf;
        // Spaces at the end of the text so far, held back because they may
        // end the line; a carriage return likewise.
        size_t spaces;
        bool cr;
        // Text bytes of the line, counted up to 3, and whether they were
        // "--" so far: "-- " is the signature separator.
        size_t text_length;
        bool dashes;
        // Bytes written for this line already (quote marks or text).
        bool started;
};

void vsl_flowed_decode_start(vsl_flowed_data *data, bool delsp);

// Appends the joined text of `length` bytes to `out`; never fails.
void vsl_flowed_decode(vsl_flowed_data *data, const uint8_t *in, size_t length,
                       vsl_buffer *out);

// Writes what was held back at the end of the text.
void vsl_flowed_decode_end(vsl_flowed_data *data, vsl_buffer *out);

#endif
