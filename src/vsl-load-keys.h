#ifndef VSL_LOAD_KEYS_H
#define VSL_LOAD_KEYS_H

#include <cstdio>

struct vsl_key;

// Called once per complete key section. The key is valid for the call; a
// callee that keeps it takes its own reference.
using vsl_load_keys_func = void (*)(vsl_key *key, void *user_data);

// Reads a keys file from an open stream (left open). Bad values are logged
// with their line numbers and left out; incomplete sections give nothing.
// Returns the number of sections that named key fields but gave no key:
// the caller must not let them vanish when it rewrites the file.
int vsl_load_keys(FILE *file, vsl_load_keys_func func, void *user_data);

#endif
