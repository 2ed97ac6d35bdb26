#ifndef VSL_ADDRESS_H
#define VSL_ADDRESS_H

#include <cstddef>
#include <cstdint>

constexpr size_t VSL_ADDRESS_RIPE_SIZE = 20;
constexpr size_t VSL_ADDRESS_TAG_SIZE = 32;
constexpr size_t VSL_ADDRESS_TAG_PRIVATE_KEY_SIZE = 32;
constexpr size_t VSL_ADDRESS_BROADCAST_KEY_SIZE = 32;
// "BM-" and at most 36 Base58 digits of 26 address bytes, plus the NUL.
constexpr size_t VSL_ADDRESS_MAX_LENGTH = 40;

// A Bitmessage address: a value type, copied freely. The ripe is always
// held in full, leading zero bytes included, whatever the text drops.
struct vsl_address {
        uint8_t version;
        uint8_t stream;
        uint8_t ripe[VSL_ADDRESS_RIPE_SIZE];
};

// Writes the NUL-terminated text form ("BM-" and Base58) into `output`,
// which holds VSL_ADDRESS_MAX_LENGTH bytes. The version is never 0: the
// text begins with the version byte, and Base58 keeps no leading zeros.
void vsl_address_encode(const vsl_address *address, char *output);

// Parses a NUL-terminated address; the "BM-" prefix is optional. Checks
// only the alphabet, the length and the checksum: callers check the
// version and stream they support. On failure returns false and leaves
// `address` unchanged.
bool vsl_address_decode(vsl_address *address, const char *address_string);

bool vsl_address_equal(const vsl_address *a, const vsl_address *b);

// Fills `address` from the two 64-byte public keys as they travel on the
// wire (X and Y without the leading 0x04), signing key first.
void vsl_address_from_network_keys(vsl_address *address, int version,
                                   int stream,
                                   const uint8_t *public_signing_key,
                                   const uint8_t *public_encryption_key);

// Writes the 32-byte tag and the 32-byte tag private key of the address;
// either pointer may be null to skip that half.
void vsl_address_get_tag(const vsl_address *address, uint8_t *tag,
                         uint8_t *tag_private_key);

// Writes the private key that broadcasts of the address are encrypted to
// and, for version 4 and above, the tag that marks them; either pointer may
// be null to skip it. Versions 2 and 3 carry no tag: their broadcast key is
// the first 32 bytes of SHA-512(var_int version, var_int stream, ripe), and
// a tag asked for is zeroed. Version 4 shares the tag and tag private key
// of vsl_address_get_tag with the address's pubkeys.
void vsl_address_get_broadcast_key(const vsl_address *address,
                                   uint8_t *private_key, uint8_t *tag);

#endif
