#ifndef VSL_PARSE_CONTENT_TYPE_H
#define VSL_PARSE_CONTENT_TYPE_H

// Receives the media type as "type/subtype", zero-terminated and valid
// during the call. Returning false stops the parse.
using vsl_parse_content_type_type_cb = bool (*)(const char *type,
                                                void *user_data);
// Receives each attribute and its value (quotes removed, escapes resolved).
using vsl_parse_content_type_attribute_cb = bool (*)(const char *attribute,
                                                     const char *value,
                                                     void *user_data);

// Parses a zero-terminated Content-Type value. Returns true when the whole
// text parsed and every callback accepted. A syntax error is only a false
// result: a callback that refuses records its own error. Letter case is
// passed on as written.
bool vsl_parse_content_type(const char *header_value,
                            vsl_parse_content_type_type_cb type_cb,
                            vsl_parse_content_type_attribute_cb attribute_cb,
                            void *user_data);

#endif
