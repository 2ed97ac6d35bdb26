#include "vsl-parse-content-type.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

bool type_cb(const char *type, void *)
{
        // A media type is token/token and nothing else.
        const char *slash = strchr(type, '/');
        if (slash == nullptr || slash == type || slash[1] == '\0' ||
            strchr(slash + 1, '/') != nullptr || strpbrk(type, " \t;="))
                abort();
        return true;
}

bool attribute_cb(const char *attribute, const char *, void *user_data)
{
        if (attribute[0] == '\0' || strpbrk(attribute, " \t;=\"/"))
                abort();
        ++*static_cast<int *>(user_data);
        return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        std::string text(reinterpret_cast<const char *>(data), size);
        // The parser reads a zero-terminated value: stop at the first zero.
        int n_attributes = 0;
        vsl_parse_content_type(text.c_str(), type_cb, attribute_cb,
                               &n_attributes);
        return 0;
}
