/*
 * Turns addresses into Base58 text and back, builds them from public keys, and derives the tag and
 * broadcast keys from them. Encoding drops leading zero bytes of the ripe and appends a four-byte
 * checksum; decoding verifies that checksum and puts the zeros back, so both directions meet in
 * one full-width struct. The derivations hash the full ripe, not the shortened one. No state is
 * kept between calls: results go into storage of the caller.
 */
#include "vsl-address.h"

#include "vsl-base58.h"
#include "vsl-proto.h"
#include "vsl-util.h"

#include <cstring>

namespace
{

constexpr size_t checksum_size = 4;
// Version, stream, the whole ripe and the checksum.
constexpr size_t max_address_bytes = 2 + VSL_ADDRESS_RIPE_SIZE + checksum_size;
// The ripe may vanish from the text entirely: a version 4 ripe of twenty zero bytes leaves just
// version, stream and checksum, 6 bytes.
constexpr size_t min_address_bytes = 2 + checksum_size;
constexpr char prefix[] = "BM-";
constexpr size_t prefix_length = sizeof(prefix) - 1;

// With 26 bytes the bound is 26 * 13658 / 10000 + 1 = 36 digits; with the prefix that makes 39,
// leaving one byte for the NUL.
static_assert(prefix_length + vsl_base58_max_encoded_length(max_address_bytes) <
              VSL_ADDRESS_MAX_LENGTH);

// `data` is the version byte, the stream byte and the kept ripe bytes.
void calc_checksum(const uint8_t *data, size_t length,
                   uint8_t checksum[checksum_size])
{
        uint8_t digest[VSL_PROTO_SHA512_SIZE];

        vsl_proto_double_sha512(data, length, digest);
        memcpy(checksum, digest, checksum_size);
}

// Returns the number of bytes written, so callers can advance by it. The longer form is
// big-endian: 253 becomes fd 00 fd, while 252 stays the single byte fc.
size_t add_var_int(uint8_t *p, uint8_t value)
{
        // The two- and more-byte forms start at 253; an 8-bit value needs
        // at most the 16-bit one.
        if (value < 0xfd) {
                p[0] = value;
                return 1;
        }
        p[0] = 0xfd;
        p[1] = 0;
        p[2] = value;
        return 3;
}

// SHA-512 of the address's var_int version, var_int stream and whole ripe:
// once for the broadcast key of versions 2 and 3, twice for the tag and its
// private key.
void hash_address_data(const vsl_address *address, bool twice,
                       uint8_t digest[VSL_PROTO_SHA512_SIZE])
{
        // Sized for the longest var_int that add_var_int writes, three bytes each for version and
        // stream.
        uint8_t data[3 + 3 + VSL_ADDRESS_RIPE_SIZE];
        size_t length = 0;

        length += add_var_int(data + length, address->version);
        length += add_var_int(data + length, address->stream);
        memcpy(data + length, address->ripe, VSL_ADDRESS_RIPE_SIZE);
        length += VSL_ADDRESS_RIPE_SIZE;

        if (twice)
                vsl_proto_double_sha512(data, length, digest);
        else
                vsl_proto_sha512(data, length, digest);
}

} // namespace

void vsl_address_encode(const vsl_address *address, char *output)
{
        uint8_t bin[max_address_bytes];
        const uint8_t *ripe = address->ripe;
        size_t ripe_length = VSL_ADDRESS_RIPE_SIZE;
        // Older versions drop at most two zero bytes; changing this would
        // produce texts that other nodes cannot match to the key.
        size_t min_ripe_length =
            address->version < 4 ? VSL_ADDRESS_RIPE_SIZE - 2 : 0;

        // A ripe starting with three zero bytes keeps 17 bytes in version 4 but 18 in version 3,
        // where the limit stops the loop after two. The length test comes first, so an all-zero
        // ripe is not read past its end.
        while (ripe_length > min_ripe_length && *ripe == 0) {
                ripe++;
                ripe_length--;
        }

        bin[0] = address->version;
        bin[1] = address->stream;
        memcpy(bin + 2, ripe, ripe_length);
        // The checksum goes directly behind the bytes it covers, and covers the shortened ripe.
        // Decoding must hash the same shortened form.
        calc_checksum(bin, ripe_length + 2, bin + ripe_length + 2);

        memcpy(output, prefix, prefix_length);
        size_t length =
            vsl_base58_encode(bin, ripe_length + 6, output + prefix_length);
        vsl_assert(prefix_length + length < VSL_ADDRESS_MAX_LENGTH);
        output[prefix_length + length] = '\0';
}

bool vsl_address_decode(vsl_address *address, const char *address_string)
{
        // The buffer size is also the length check: a value of more than 26 bytes does not fit and
        // is refused by the decoder, so `ripe_length` below cannot exceed VSL_ADDRESS_RIPE_SIZE.
        uint8_t bin[max_address_bytes];
        uint8_t checksum[checksum_size];

        if (strncmp(address_string, prefix, prefix_length) == 0)
                address_string += prefix_length;

        ssize_t length = vsl_base58_decode(
            address_string, strlen(address_string), bin, sizeof bin);
        // The cast keeps the comparison signed. Against an unsigned size, the -1 of a failed
        // decode would become a huge number and pass.
        if (length < static_cast<ssize_t>(min_address_bytes))
                return false;

        size_t ripe_length = length - min_address_bytes;
        calc_checksum(bin, ripe_length + 2, checksum);
        if (memcmp(checksum, bin + ripe_length + 2, checksum_size) != 0)
                return false;

        address->version = bin[0];
        address->stream = bin[1];
        // The ripe is right-aligned. A text of 24 bytes carries 18 ripe bytes, which land at
        // offsets 2 to 19 behind two zero bytes.
        memset(address->ripe, 0, VSL_ADDRESS_RIPE_SIZE - ripe_length);
        memcpy(address->ripe + VSL_ADDRESS_RIPE_SIZE - ripe_length, bin + 2,
               ripe_length);

        return true;
}

bool vsl_address_equal(const vsl_address *a, const vsl_address *b)
{
        return a->version == b->version && a->stream == b->stream &&
               memcmp(a->ripe, b->ripe, VSL_ADDRESS_RIPE_SIZE) == 0;
}

void vsl_address_from_network_keys(vsl_address *address, int version,
                                   int stream,
                                   const uint8_t *public_signing_key,
                                   const uint8_t *public_encryption_key)
{
        // The hash covers both keys in their full 65-byte form.
        constexpr size_t key_size = VSL_PROTO_PUBLIC_KEY_SIZE;
        // Two 65-byte keys make 130 bytes: the signing key at offset 0, the encryption key at 65.
        // Swapping them would give a different address.
        uint8_t keys[2 * (1 + key_size)];
        keys[0] = 0x04;
        memcpy(keys + 1, public_signing_key, key_size);
        keys[1 + key_size] = 0x04;
        memcpy(keys + 2 + key_size, public_encryption_key, key_size);

        static_assert(VSL_ADDRESS_RIPE_SIZE == VSL_PROTO_ADDRESS_HASH_SIZE);
        // The hash is written straight into the ripe, hence the size check above.
        vsl_proto_address_hash(keys, sizeof keys, address->ripe);

        // The struct has one byte for each, so version and stream must lie within 0 to 255 to
        // survive unchanged.
        address->version = static_cast<uint8_t>(version);
        address->stream = static_cast<uint8_t>(stream);
}

void vsl_address_get_tag(const vsl_address *address, uint8_t *tag,
                         uint8_t *tag_private_key)
{
        uint8_t digest[VSL_PROTO_SHA512_SIZE];

        hash_address_data(address, true, digest);

        // The 64-byte digest is split in half: bytes 0 to 31 are the private key, 32 to 63 the
        // tag.
        if (tag_private_key)
                memcpy(tag_private_key, digest,
                       VSL_ADDRESS_TAG_PRIVATE_KEY_SIZE);
        if (tag)
                memcpy(tag, digest + VSL_ADDRESS_TAG_PRIVATE_KEY_SIZE,
                       VSL_ADDRESS_TAG_SIZE);
}

void vsl_address_get_broadcast_key(const vsl_address *address,
                                   uint8_t *private_key, uint8_t *tag)
{
        static_assert(VSL_ADDRESS_BROADCAST_KEY_SIZE ==
                      VSL_ADDRESS_TAG_PRIVATE_KEY_SIZE);

        if (address->version >= 4) {
                // The two functions take their output pointers in opposite order, so tag and key
                // change places here. Null pointers are passed on and skipped there.
                vsl_address_get_tag(address, tag, private_key);
                return;
        }

        uint8_t digest[VSL_PROTO_SHA512_SIZE];
        hash_address_data(address, false, digest);
        if (private_key)
                memcpy(private_key, digest, VSL_ADDRESS_BROADCAST_KEY_SIZE);
        if (tag)
                memset(tag, 0, VSL_ADDRESS_TAG_SIZE);
}
