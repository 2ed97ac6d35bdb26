// The key-value reader on any bytes: it ends, reports line numbers in order
// and within the file, and hands over only names and values of the shape
// its syntax allows. Every value also goes through the bool and integer
// parsers.
#include "vsl-key-value.h"

#include "vsl-util.h"

#include "fuzz-util.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace
{

struct state {
        int last_line;
        int max_line;
};

void event_cb(vsl_key_value_event event, int line_number, const char *key,
              const char *value, void *user_data)
{
        auto *s = static_cast<state *>(user_data);

        vsl_assert(line_number >= s->last_line);
        vsl_assert(line_number <= s->max_line);
        s->last_line = line_number;
        vsl_assert(!strchr(value, '\n'));

        if (event == VSL_KEY_VALUE_EVENT_HEADER) {
                vsl_assert(key == nullptr);
                vsl_assert(!strchr(value, ']'));
                return;
        }

        vsl_assert(event == VSL_KEY_VALUE_EVENT_PROPERTY);
        // A name is the first byte of its line, whatever it is (even '='),
        // and then bytes other than space, '=' and newline.
        vsl_assert(key && !strpbrk(key, " \n"));
        vsl_assert(!key[0] || !strchr(key + 1, '='));
        // Leading spaces never reach a value. (Trailing ones are cut from
        // the whole value, which a NUL byte may hide from strlen.)
        vsl_assert(value[0] != ' ');

        bool flag = false;
        int64_t number = 0;
        vsl_key_value_parse_bool_value(line_number, value, &flag);
        if (vsl_key_value_parse_int_value(line_number, value, 1000, &number))
                vsl_assert(number <= 1000);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        FILE *file = vsl_fuzz_open_input(data, size);
        if (!file)
                return 0;

        state s = {1,
                   1 + static_cast<int>(std::count(data, data + size, '\n'))};
        vsl_key_value_load(file, event_cb, &s);
        fclose(file);
        return 0;
}
