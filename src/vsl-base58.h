#ifndef VSL_BASE58_H
#define VSL_BASE58_H

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

// Base58 as Bitmessage writes addresses and keys: the input read as one
// big-endian number, most significant digit first. Leading zero bytes of
// the input produce no digits, so the empty input and any all-zero input
// give the empty text; every form the system writes starts with a non-zero
// byte, so nothing is lost.

// Upper bound of the characters written for `length` input bytes
// (log(256) / log(58) < 1.3658).
constexpr size_t vsl_base58_max_encoded_length(size_t length)
{
        return length * 13658 / 10000 + 1;
}

// Writes the digits of `input` into `output`, which has room for
// vsl_base58_max_encoded_length(length) characters. Writes no terminator;
// returns the number of characters written.
size_t vsl_base58_encode(const uint8_t *input, size_t length, char *output);

// Decodes `input_length` characters (no terminator needed) into at most
// `output_length` bytes, big-endian without leading zero bytes. Returns
// the number of bytes written, or -1 for a character outside the alphabet
// or a value that does not fit.
ssize_t vsl_base58_decode(const char *input, size_t input_length,
                          uint8_t *output, size_t output_length);

#endif
