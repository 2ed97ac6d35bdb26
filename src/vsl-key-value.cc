/*
 * Feeds a text stream byte by byte to a state machine that reports section headers and properties
 * to a callback, and holds the helpers that turn value texts into booleans, integers and quoted
 * strings. vsl_key_value_load owns the state, the two buffers and the line number; handle_byte
 * moves between states and calls back as soon as a header closes or a property's line ends.
 * Writing and reading of quoted texts share one test, vsl_key_value_needs_quotes, so that they
 * agree on which quotes belong to the text.
 */
#include "vsl-key-value.h"

#include "vsl-buffer.h"
#include "vsl-log.h"
#include "vsl-util.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{

struct vsl_key_value_data {
        vsl_key_value_state state;
        vsl_key_value_func func;
        void *user_data;
        vsl_buffer key_buffer;
        // Also collects the section name while a header is read; each use empties it first.
        vsl_buffer value_buffer;
        // Rises only after the newline has been handled, so an event or log message raised by the
        // newline still names the line it ends.
        int line_num;
        // Lines that were logged and skipped, wholly or in part.
        int n_rejected;
};

// Runs at the closing bracket, before the rest of the line is seen, so "[a] x" reports section "a"
// and is then counted as a rejected line.
void process_header(vsl_key_value_data *data)
{
        data->func(VSL_KEY_VALUE_EVENT_HEADER, data->line_num, nullptr,
                   vsl_buffer_c_str(&data->value_buffer), data->user_data);
}

void process_value(vsl_key_value_data *data)
{
        vsl_buffer *value = &data->value_buffer;

        // Spaces before the value never reach the buffer, so only the end needs trimming; inner
        // ones stay.
        while (value->length > 0 && value->data[value->length - 1] == ' ')
                value->length--;

        const char *key = vsl_buffer_c_str(&data->key_buffer);
        data->func(VSL_KEY_VALUE_EVENT_PROPERTY, data->line_num, key,
                   vsl_buffer_c_str(value), data->user_data);
}

// A section header may start wherever a line may.
void start_header(vsl_key_value_data *data)
{
        vsl_buffer_set_length(&data->value_buffer, 0);
        data->state = VSL_KEY_VALUE_STATE_READING_HEADER;
}

// Callers then move to a state that skips to the newline, or to the start of the next line, so a
// line is counted at most once. format must take exactly one int.
void reject_line(vsl_key_value_data *data, const char *format)
{
        vsl_log(format, data->line_num);
        data->n_rejected++;
}

void start_buffer(vsl_buffer *buffer, int ch)
{
        vsl_buffer_set_length(buffer, 0);
        vsl_buffer_append_c(buffer, ch);
}

// A newline has to lead from any state to one that starts a line: the loader relies on a single
// extra newline to finish whatever is open at the end of the stream.
void handle_byte(vsl_key_value_data *data, int ch)
{
        switch (data->state) {
        case VSL_KEY_VALUE_STATE_HEADER_START:
                if (ch == '\n' || ch == ' ')
                        return;
                if (ch == '[') {
                        start_header(data);
                        return;
                }
                // Before the first section there is nothing a property could belong to, so even a
                // well-formed "a = 1" is rejected here.
                reject_line(data, "Invalid header on line %i");
                data->state = VSL_KEY_VALUE_STATE_BAD_HEADER_START;
                return;

        case VSL_KEY_VALUE_STATE_BAD_HEADER_START:
                if (ch == '\n')
                        data->state = VSL_KEY_VALUE_STATE_HEADER_START;
                return;

        case VSL_KEY_VALUE_STATE_READING_HEADER:
                if (ch == '\n') {
                        reject_line(data, "Invalid header on line %i");
                        data->state = VSL_KEY_VALUE_STATE_FIELD_START;
                } else if (ch == ']') {
                        process_header(data);
                        data->state = VSL_KEY_VALUE_STATE_END_HEADER_LINE;
                } else {
                        vsl_buffer_append_c(&data->value_buffer, ch);
                }
                return;

        case VSL_KEY_VALUE_STATE_END_HEADER_LINE:
                if (ch == '\n') {
                        data->state = VSL_KEY_VALUE_STATE_FIELD_START;
                } else if (ch != ' ') {
                        reject_line(data, "Junk after header on line %i");
                        data->state = VSL_KEY_VALUE_STATE_END_HEADER_LINE2;
                }
                return;

        case VSL_KEY_VALUE_STATE_FIELD_START:
                if (ch == '\n' || ch == ' ')
                        return;
                if (ch == '[') {
                        start_header(data);
                        return;
                }
                start_buffer(&data->key_buffer, ch);
                data->state = VSL_KEY_VALUE_STATE_READING_FIELD_NAME;
                return;

        case VSL_KEY_VALUE_STATE_READING_FIELD_NAME:
                // The first space ends the name, so "my key = 1" is rejected at the "k".
                if (ch == ' ') {
                        data->state = VSL_KEY_VALUE_STATE_WAITING_EQUALS;
                } else if (ch == '=') {
                        data->state = VSL_KEY_VALUE_STATE_WAITING_VALUE_START;
                } else if (ch == '\n') {
                        reject_line(data, "Invalid line %i");
                        data->state = VSL_KEY_VALUE_STATE_FIELD_START;
                } else {
                        vsl_buffer_append_c(&data->key_buffer, ch);
                }
                return;

        case VSL_KEY_VALUE_STATE_WAITING_EQUALS:
                if (ch == '=') {
                        data->state = VSL_KEY_VALUE_STATE_WAITING_VALUE_START;
                } else if (ch != ' ') {
                        reject_line(data, "Invalid line %i");
                        // A newline has already ended the bad line; going to BAD_FIELD then would
                        // swallow the whole next line as well.
                        data->state = ch == '\n'
                                          ? VSL_KEY_VALUE_STATE_FIELD_START
                                          : VSL_KEY_VALUE_STATE_BAD_FIELD;
                }
                return;

        // The rest of a line that went wrong is skipped.
        case VSL_KEY_VALUE_STATE_END_HEADER_LINE2:
        case VSL_KEY_VALUE_STATE_BAD_FIELD:
                if (ch == '\n')
                        data->state = VSL_KEY_VALUE_STATE_FIELD_START;
                return;

        case VSL_KEY_VALUE_STATE_WAITING_VALUE_START:
                // A property with nothing after the equals sign is reported with an empty value;
                // the buffer may still hold an earlier value or section name, so it is emptied
                // first.
                if (ch == '\n') {
                        vsl_buffer_set_length(&data->value_buffer, 0);
                        process_value(data);
                        data->state = VSL_KEY_VALUE_STATE_FIELD_START;
                } else if (ch != ' ') {
                        start_buffer(&data->value_buffer, ch);
                        data->state = VSL_KEY_VALUE_STATE_READING_VALUE;
                }
                return;

        case VSL_KEY_VALUE_STATE_READING_VALUE:
                if (ch == '\n') {
                        process_value(data);
                        data->state = VSL_KEY_VALUE_STATE_FIELD_START;
                } else {
                        vsl_buffer_append_c(&data->value_buffer, ch);
                }
                return;
        }

        vsl_fatal("Invalid state reached");
}

} // namespace

int vsl_key_value_load(FILE *file, vsl_key_value_func func, void *user_data)
{
        vsl_key_value_data data;

        data.state = VSL_KEY_VALUE_STATE_HEADER_START;
        data.func = func;
        data.user_data = user_data;
        data.line_num = 1;
        data.n_rejected = 0;
        vsl_buffer_init(&data.key_buffer);
        vsl_buffer_init(&data.value_buffer);

        // A carriage return just before a newline belongs to the line end:
        // a file saved by an editor of another system ends every line with
        // CR LF, and a value that kept the CR would no longer read as the
        // boolean, number or key it is. Any other CR is an ordinary byte,
        // so each one waits to see what follows.
        bool held_cr = false;
        int ch;
        // getc_unlocked takes no lock on the stream, so no other thread may use it during the
        // load.
        while ((ch = getc_unlocked(file)) != EOF) {
                // The held byte goes in ahead of the current one to keep their order. Of two
                // carriage returns before a newline, the second releases the first into the value
                // and is itself dropped.
                if (held_cr && ch != '\n')
                        handle_byte(&data, '\r');
                held_cr = ch == '\r';
                if (held_cr)
                        continue;
                handle_byte(&data, ch);
                if (ch == '\n')
                        data.line_num++;
        }

        // The last line may lack its newline; the extra one completes it
        // (a CR held at the end goes with it, as before a newline) and is
        // harmless after a complete line.
        handle_byte(&data, '\n');

        vsl_buffer_destroy(&data.key_buffer);
        vsl_buffer_destroy(&data.value_buffer);
        return data.n_rejected;
}

bool vsl_key_value_parse_bool_value(int line_number, const char *value,
                                    bool *result)
{
        if (!strcmp(value, "true")) {
                *result = true;
                return true;
        }
        if (!strcmp(value, "false")) {
                *result = false;
                return true;
        }

        vsl_log("Invalid boolean value on line %i", line_number);
        return false;
}

bool vsl_key_value_parse_int_value(int line_number, const char *value,
                                   int64_t max, int64_t *result)
{
        return vsl_key_value_parse_int_range(line_number, value, INT64_MIN, max,
                                             result);
}

bool vsl_key_value_parse_int_range(int line_number, const char *value,
                                   int64_t min, int64_t max, int64_t *result)
{
        char *tail;

        // strtoll sets errno on overflow but does not clear it on success, so a stale value would
        // reject a good number.
        errno = 0;
        long long number = strtoll(value, &tail, 10);

        // Catches a value with no digits, such as an empty one; leftover text, as in "12x"; and a
        // number outside the range of long long, for which errno is ERANGE.
        if (tail == value || *tail || errno) {
                vsl_log("Invalid integer value on line %i", line_number);
                return false;
        }

        if (number > max) {
                vsl_log("Value too big on line %i", line_number);
                return false;
        }

        if (number < min) {
                vsl_log("Invalid integer value on line %i", line_number);
                return false;
        }

        *result = number;
        return true;
}

bool vsl_key_value_needs_quotes(const char *text)
{
        size_t length = strlen(text);
        // An empty text comes back empty without quotes; returning here also keeps text[length -
        // 1] in bounds.
        if (length == 0)
                return false;
        // Reading cuts the spaces at both ends, and a carriage return at
        // the end goes with the line end.
        auto cut_at_start = [](char c) { return c == ' '; };
        auto cut_at_end = [](char c) { return c == ' ' || c == '\r'; };
        char first = text[0], last = text[length - 1];
        if (cut_at_start(first) || cut_at_end(last))
                return true;
        // A text in quotes of its own whose inside would need them (or
        // would be in quotes again): bare, it would lose them on reading.
        // The inside begins with text[1] and ends with text[length - 2].
        if (length < 2 || first != '"' || last != '"')
                return false;
        // For a text of just two quotes these indexes cross and each finds a quote, so the answer
        // is true and the text is written as four quotes.
        char inside_first = text[1], inside_last = text[length - 2];
        return cut_at_start(inside_first) || inside_first == '"' ||
               cut_at_end(inside_last) || inside_last == '"';
}

// The result points either at value or into *buffer, so both must stay unchanged while it is used.
// *buffer may be overwritten even when value is returned.
const char *vsl_key_value_unquote(const char *value, std::string *buffer)
{
        size_t length = strlen(value);
        if (length < 2 || value[0] != '"' || value[length - 1] != '"')
                return value;
        buffer->assign(value + 1, length - 2);
        // Repeats the writer's test on the inside: quotes around "Work" were part of the text,
        // while those around " Work" were added in writing.
        if (!vsl_key_value_needs_quotes(buffer->c_str()))
                return value;
        return buffer->c_str();
}

void vsl_key_value_write_text(FILE *file, const char *text)
{
        std::string line = text;
        // Comes before the quoting test because it can create an outer space: "abc" with a line
        // break at its end becomes "abc ", which then needs quotes.
        std::replace(line.begin(), line.end(), '\n', ' ');
        if (vsl_key_value_needs_quotes(line.c_str()))
                line = '"' + line + '"';
        fputs(line.c_str(), file);
}
