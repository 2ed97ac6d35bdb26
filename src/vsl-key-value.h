#ifndef VSL_KEY_VALUE_H
#define VSL_KEY_VALUE_H

#include <cstdint>
#include <cstdio>
#include <string>

// Reader of the section-and-property text syntax shared by the keys file,
// the outgoing-messages file and the subscriptions file, with the quoting
// that lets their writers give texts back as they were:
//
//   [section name]
//   name = value
//
// Lines end with LF or CR LF. Only the space character counts as white
// space; tabs, and carriage returns that do not end a line, are part of
// names and values. Malformed lines are logged with their 1-based line
// number and skipped; the reader never fails as a whole.

enum vsl_key_value_event {
        VSL_KEY_VALUE_EVENT_HEADER = 0,
        VSL_KEY_VALUE_EVENT_PROPERTY = 1,
};

enum vsl_key_value_state {
        VSL_KEY_VALUE_STATE_HEADER_START = 0,
        VSL_KEY_VALUE_STATE_BAD_HEADER_START = 1,
        VSL_KEY_VALUE_STATE_READING_HEADER = 2,
        VSL_KEY_VALUE_STATE_END_HEADER_LINE = 3,
        VSL_KEY_VALUE_STATE_END_HEADER_LINE2 = 4,
        VSL_KEY_VALUE_STATE_FIELD_START = 5,
        VSL_KEY_VALUE_STATE_READING_FIELD_NAME = 6,
        VSL_KEY_VALUE_STATE_WAITING_EQUALS = 7,
        VSL_KEY_VALUE_STATE_BAD_FIELD = 8,
        VSL_KEY_VALUE_STATE_WAITING_VALUE_START = 9,
        VSL_KEY_VALUE_STATE_READING_VALUE = 10,
};

// key is null for a header, whose section name comes in value. Both texts
// are valid only during the call. line_number is the line on which the
// event ends.
using vsl_key_value_func = void (*)(vsl_key_value_event event, int line_number,
                                    const char *key, const char *value,
                                    void *user_data);

// Reads the open stream to its end and leaves it open. A final line without
// a newline is read as if it had one. Returns the number of lines that were
// logged as malformed and skipped, wholly or (junk after a header) in part.
int vsl_key_value_load(FILE *file, vsl_key_value_func func, void *user_data);

// "true" or "false", exactly. Anything else is logged and leaves *result
// untouched.
bool vsl_key_value_parse_bool_value(int line_number, const char *value,
                                    bool *result);

// A decimal signed 64-bit integer no greater than max (no lower bound).
// Failures are logged and leave *result untouched.
bool vsl_key_value_parse_int_value(int line_number, const char *value,
                                   int64_t max, int64_t *result);

// The same with a lower bound, for fields narrower than 64 bits or that
// cannot be negative: a number below min is an invalid integer value.
bool vsl_key_value_parse_int_range(int line_number, const char *value,
                                   int64_t min, int64_t max, int64_t *result);

// A text such as a label keeps leading and trailing spaces, which the
// reader cuts from every value, by being written in double quotes;
// vsl_key_value_unquote takes them off again. Whether text must be written
// so: it begins or ends with a space, or it would read as quoted itself.
// Quotes are taken off only around a text for which this is true, so the
// texts of files written before there was quoting read as they did unless
// they have an unlikely form such as " Work" in quotes; "Work" keeps its
// quotes.
bool vsl_key_value_needs_quotes(const char *text);

// The text that value was written from: what lies inside its quotes (held
// in *buffer) when it was quoted, else value itself.
const char *vsl_key_value_unquote(const char *value, std::string *buffer);

// Writes text as a value, in quotes when it needs them. A line break would
// split its line and turn the rest into lines of their own (or a forged
// section), so it is written as a space.
void vsl_key_value_write_text(FILE *file, const char *text);

#endif
