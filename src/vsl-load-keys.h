#ifndef VSL_LOAD_KEYS_H
#define VSL_LOAD_KEYS_H

#include "vsl-address.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// The keys file ("keys.dat"): one section per key, headed by its address,
// in the key-value syntax. This component reads it and writes it. A chan's
// section carries "chan = true" (and the label "[chan] <passphrase>"), as
// the reference client writes it; other sections carry no "chan".

// Longest texts of the keys file: Base58 of the 37-byte wallet import
// form of a private key and of a 65-byte public key.
constexpr size_t VSL_STORE_MAX_WIF_LENGTH = 51;
constexpr size_t VSL_STORE_MAX_PUBLIC_KEY_LENGTH = 89;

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

// A section of a keys file as it was read, kept so that a rewrite gives
// back what vossel does not write itself: the reference client's settings,
// its fields such as the mailing-list ones, a key that did not load.
// Properties are in file order.
struct vsl_load_keys_kept_section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> properties;
        // It gave a key, with this address.
        bool has_key;
        vsl_address address;
};

// Writes a whole keys file to an open stream (left open): the kept
// sections in their order, each that gave a key from the first key of the
// same address not yet written, the others as they were; then the keys no
// section gave, in array order. A kept section whose key is not among keys
// is written as it was. A failed write leaves the stream's error flag set.
void vsl_load_keys_write(FILE *file, const vsl_load_keys_kept_section *kept,
                         size_t n_kept, vsl_key *const *keys, size_t n_keys);

// Why a text is not a private key in wallet import format.
enum vsl_load_keys_wif_result {
        VSL_LOAD_KEYS_WIF_RESULT_OK,
        // Not Base58, too long, or a number that is no private key.
        VSL_LOAD_KEYS_WIF_RESULT_INVALID,
        VSL_LOAD_KEYS_WIF_RESULT_BAD_PREFIX,
        VSL_LOAD_KEYS_WIF_RESULT_BAD_CHECKSUM,
};

// Writes the 32-byte private key as a wallet import text and a terminating
// null (at most VSL_STORE_MAX_WIF_LENGTH + 1 characters) into wif.
void vsl_load_keys_encode_wif(const uint8_t *private_key, char *wif);

// Reads a wallet import text into the 32 bytes at private_key, which are
// left unchanged unless it returns VSL_LOAD_KEYS_WIF_RESULT_OK.
vsl_load_keys_wif_result vsl_load_keys_decode_wif(const char *wif,
                                                  uint8_t *private_key);

#endif
