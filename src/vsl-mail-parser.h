#ifndef VSL_MAIL_PARSER_H
#define VSL_MAIL_PARSER_H

#include "vsl-address.h"
#include "vsl-base64.h"
#include "vsl-buffer.h"
#include "vsl-charset.h"
#include "vsl-error.h"
#include "vsl-flowed.h"
#include "vsl-quoted-printable.h"
#include "vsl-util.h"

#include <cstddef>
#include <cstdint>

extern const vsl_error_domain vsl_mail_parser_error;

enum vsl_mail_parser_error {
        VSL_MAIL_PARSER_ERROR_INVALID_HEADER = 0,
        VSL_MAIL_PARSER_ERROR_INVALID_CONTENT_TYPE = 1,
        VSL_MAIL_PARSER_ERROR_INVALID_TRANSFER_ENCODING = 2,
        // Not raised: address failures keep the address parser's domain.
        VSL_MAIL_PARSER_ERROR_INVALID_ADDRESS = 3,
        VSL_MAIL_PARSER_ERROR_MISSING_HEADER = 4,
        // A part that is no text: Bitmessage carries text only.
        VSL_MAIL_PARSER_ERROR_ATTACHMENT = 5,
        // Multipart structure that cannot be followed.
        VSL_MAIL_PARSER_ERROR_INVALID_MIME = 6,
};

// Multiparts nest in real mail three or four deep (signed, mixed,
// alternative, related); more is refused rather than followed.
constexpr int VSL_MAIL_PARSER_MAX_DEPTH = 16;

enum vsl_mail_parser_state {
        // At the start of a header line or inside a header name.
        VSL_MAIL_PARSER_HEADER_NAME = 0,
        // After the colon, skipping leading blanks.
        VSL_MAIL_PARSER_HEADER_VALUE_START = 1,
        VSL_MAIL_PARSER_HEADER_VALUE = 2,
        // A carriage return was read in a value; a line feed must follow.
        VSL_MAIL_PARSER_CHECK_EOL = 3,
        // A line ended; the next byte tells whether the header continues.
        VSL_MAIL_PARSER_CHECK_CONTINUATION = 4,
        // In the body; never left again.
        VSL_MAIL_PARSER_CONTENT = 5,
};

enum vsl_mail_parser_header {
        VSL_MAIL_PARSER_SKIP = 0,
        VSL_MAIL_PARSER_TO = 1,
        VSL_MAIL_PARSER_CC = 2,
        VSL_MAIL_PARSER_BCC = 3,
        VSL_MAIL_PARSER_FROM = 4,
        VSL_MAIL_PARSER_SUBJECT = 5,
        VSL_MAIL_PARSER_CONTENT_TYPE = 6,
        VSL_MAIL_PARSER_TRANSFER_ENCODING = 7,
};

enum vsl_mail_parser_encoding {
        // 7bit, 8bit or no Content-Transfer-Encoding: passed through.
        VSL_MAIL_PARSER_ENCODING_RAW = 0,
        VSL_MAIL_PARSER_ENCODING_BASE64 = 1,
        VSL_MAIL_PARSER_ENCODING_QUOTED_PRINTABLE = 2,
};

// What the headers of the mail or of one MIME part say it holds.
enum vsl_mail_parser_media {
        // Any text/* type, sent as it is (HTML as its source).
        VSL_MAIL_PARSER_MEDIA_TEXT = 0,
        // text/plain, or no Content-Type: preferred among alternatives.
        VSL_MAIL_PARSER_MEDIA_TEXT_PLAIN = 1,
        VSL_MAIL_PARSER_MEDIA_MULTIPART = 2,
        // Anything else: an attachment.
        VSL_MAIL_PARSER_MEDIA_OTHER = 3,
};

enum vsl_mail_parser_multipart {
        // mixed and every unknown subtype: all parts, in order.
        VSL_MAIL_PARSER_MULTIPART_MIXED = 0,
        // The text/plain part, else the first text part.
        VSL_MAIL_PARSER_MULTIPART_ALTERNATIVE = 1,
        // The first part; the signature after it is not sent.
        VSL_MAIL_PARSER_MULTIPART_SIGNED = 2,
};

// Where the body's lines are in a multipart mail.
enum vsl_mail_parser_mime_state {
        // Preamble, epilogue or a part that is not sent: lines until the
        // next boundary are dropped.
        VSL_MAIL_PARSER_MIME_SKIP = 0,
        VSL_MAIL_PARSER_MIME_HEADERS = 1,
        // The body of a text part that is decoded.
        VSL_MAIL_PARSER_MIME_BODY = 2,
};

// The headers of the mail, or of the MIME part being read.
struct vsl_mail_parser_part {
        vsl_mail_parser_media media;
        vsl_mail_parser_multipart multipart;
        vsl_mail_parser_encoding encoding;
        // Heap texts, null when absent: the declared charset, the
        // multipart boundary, and the file name and type/subtype that name
        // an attachment in messages.
        char *charset;
        char *boundary;
        char *name;
        char *type;
        // format=flowed, and its DelSp=yes.
        bool flowed;
        bool delsp;
};

// One multipart being read, and the text it yields so far.
struct vsl_mail_parser_level {
        char *boundary;
        vsl_mail_parser_multipart kind;
        // Parts begun (the preamble is none).
        int n_parts;
        // The text chosen so far, how good a choice it is (0 none, 1 text,
        // 2 text/plain) and the first attachment among what is chosen.
        vsl_buffer text;
        int rank;
        char *attachment;
        // The same for the current part.
        vsl_buffer part_text;
        int part_rank;
        char *part_attachment;
};

enum vsl_mail_parser_event {
        VSL_MAIL_PARSER_EVENT_SUBJECT = 0,
        VSL_MAIL_PARSER_EVENT_SOURCE = 1,
        VSL_MAIL_PARSER_EVENT_DESTINATION = 2,
        VSL_MAIL_PARSER_EVENT_CONTENT = 3,
        // The To, Cc or Bcc names broadcast@bitmessage: the email is also
        // a broadcast of its sender. Comes each time it is named.
        VSL_MAIL_PARSER_EVENT_BROADCAST = 4,
};

// Receives the sender (SOURCE), each recipient (DESTINATION) and, with a
// null address, each naming of broadcast@bitmessage (BROADCAST); the
// address is valid only during the call. Returning false requires setting
// `error` and stops the parse.
using vsl_mail_parser_address_cb = bool (*)(vsl_mail_parser_event event,
                                            const vsl_address *address,
                                            void *user_data, vsl_error **error);
// Receives the decoded subject (SUBJECT) and the decoded body in pieces
// (CONTENT, possibly 0 bytes). The bytes are valid only during the call and
// not zero-terminated. Returning false requires setting `error`.
using vsl_mail_parser_data_cb = bool (*)(vsl_mail_parser_event event,
                                         const uint8_t *data, size_t length,
                                         void *user_data, vsl_error **error);

struct vsl_mail_parser {
        vsl_mail_parser_state state;
        vsl_mail_parser_header current_header;
        // The header name, then the value being collected.
        vsl_buffer buffer;
        // A sender address has been delivered.
        bool had_from;
        bool had_to;
        bool had_cc;
        bool had_bcc;
        bool had_subject;
        bool had_content_type;
        bool had_transfer_encoding;
        // The recipients are named outside the email (on the sendmail
        // tool's command line), so it need have no To, Cc or Bcc.
        bool recipients_given;
        vsl_mail_parser_address_cb address_cb;
        vsl_mail_parser_data_cb data_cb;
        void *cb_user_data;
        vsl_mail_parser_encoding encoding;
        // Only the member that `encoding` selects is in use.
        union {
                vsl_base64_data base64_data;
                vsl_quoted_printable_data qp_data;
        };

        // The mail's headers, then those of each MIME part in turn.
        vsl_mail_parser_part part;

        // The text being decoded: its conversion to UTF-8 (null when it
        // is UTF-8 already), its flowed joining, and where it goes (null:
        // to data_cb; else a multipart's collected text).
        vsl_charset_converter *converter;
        bool flowed;
        vsl_flowed_data flowed_data;
        vsl_buffer *collect;
        vsl_buffer converted;
        vsl_buffer unflowed;

        // Multipart mail only: open multiparts, innermost last.
        vsl_mail_parser_level levels[VSL_MAIL_PARSER_MAX_DEPTH];
        int n_levels;
        vsl_mail_parser_mime_state mime_state;
        // The text of the top multipart has been delivered; the rest of
        // the mail is dropped.
        bool mime_done;
        // The body line being read; a line that cannot be a boundary is
        // passed on without waiting for its end.
        vsl_buffer line;
        bool line_passed;
        // The line end before the current line, held back: before a
        // boundary it belongs to the boundary.
        bool held_eol;
        bool held_crlf;
        // The part header being collected, and its kind.
        vsl_buffer part_header;
        int part_header_kind;
};

// A parser for one email; owned by the caller, freed with
// vsl_mail_parser_free.
//
// The body reaches data_cb in UTF-8: converted from its charset, flowed
// text joined into paragraphs. A single-part body streams in CONTENT
// events as it is decoded; of a multipart body the chosen text (see
// vsl_mail_parser_multipart) comes in one CONTENT event once the
// outermost multipart has ended, and a part that is no text fails the
// parse with VSL_MAIL_PARSER_ERROR_ATTACHMENT.
vsl_mail_parser *vsl_mail_parser_new(vsl_mail_parser_address_cb address_cb,
                                     vsl_mail_parser_data_cb data_cb,
                                     void *user_data);

// Tells the parser, before the end of the headers, that the recipients
// (or broadcast@bitmessage) are named elsewhere: a mail without To, Cc or
// Bcc is then accepted.
// Those headers that it has are still parsed and delivered.
void vsl_mail_parser_set_recipients_given(vsl_mail_parser *parser);

// Consumes `length` bytes of the email; any split gives the same events.
// On failure returns false with the error (vsl_mail_parser_error, or the
// domain of the address parser, a body decoder, the charset converter or
// a callback); the parser may then only be freed.
bool vsl_mail_parser_parse(vsl_mail_parser *parser, const uint8_t *data,
                           size_t length, vsl_error **error);

// Called once after the last byte: finishes the body decoder and fails
// when the mail ended before the end of its headers.
bool vsl_mail_parser_end(vsl_mail_parser *parser, vsl_error **error);

void vsl_mail_parser_free(vsl_mail_parser *parser);
using vsl_mail_parser_ptr =
    vsl_unique_ptr<vsl_mail_parser, vsl_mail_parser_free>;

#endif
