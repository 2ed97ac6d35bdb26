#ifndef VSL_LOAD_KEYS_H
#define VSL_LOAD_KEYS_H

#include <cstddef>
#include <cstdio>

struct vsl_key;

// One property of a section, as the key-value reader gave it.
struct vsl_load_keys_property {
        const char *name;
        const char *value;
};

// One section of a keys file as it was read: its header text, every
// property in file order (known or not, valid or not) and the key it gave,
// or null when it gave none (a settings section, a key that did not load).
struct vsl_load_keys_section {
        const char *name;
        const vsl_load_keys_property *properties;
        size_t n_properties;
        vsl_key *key;
};

// Called once per complete key section. The key is valid for the call; a
// callee that keeps it takes its own reference.
using vsl_load_keys_func = void (*)(vsl_key *key, void *user_data);

// Called once per section, in file order. Everything it points to is valid
// for the call only; a callee that keeps the key takes its own reference.
using vsl_load_keys_section_func =
    void (*)(const vsl_load_keys_section *section, void *user_data);

// Reads a keys file from an open stream (left open). Bad values are logged
// with their line numbers and left out; incomplete sections give nothing.
// Returns the number of sections that named key fields but gave no key:
// the caller must not let them vanish when it rewrites the file.
int vsl_load_keys(FILE *file, vsl_load_keys_func func, void *user_data);

// The same, reporting every section with all that was read in it, so that
// a writer can give back what it does not write itself. What it cannot give
// back is counted in *n_bad (may be null): lines that were skipped as
// malformed, such as comments, and values that did not parse.
int vsl_load_keys_sections(FILE *file, vsl_load_keys_section_func func,
                           void *user_data, int *n_bad);

// A label keeps leading and trailing spaces, which the key-value syntax
// cuts from every value, by being written in double quotes; the reader
// takes them off again. Whether label must be written so: it begins or
// ends with a space, or it would read as quoted itself. The reader takes
// quotes off only around a text for which this is true, so the labels of
// files written before there was quoting read as they did unless they have
// an unlikely form such as " Work" in quotes; "Work" keeps its quotes.
bool vsl_load_keys_label_needs_quotes(const char *label);

#endif
