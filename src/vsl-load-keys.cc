/*
 * Turns a text key store, made of [address] headers and "name = value" lines, into key objects and
 * writes it back. On reading, key_value_event_cb gathers one section at a time in a shared
 * vsl_load_keys_data; the next header, or the end of the load, makes flush_key build the key, hand
 * the section to the caller's function and reset the state. On writing, vsl_load_keys_write lays
 * the current keys over the sections kept from a read, so that unknown properties and the order of
 * lines survive. The names tested in process_property must agree with those in key_fields.
 */
#include "vsl-load-keys.h"

#include "vsl-address.h"
#include "vsl-base58.h"
#include "vsl-buffer.h"
#include "vsl-ecc.h"
#include "vsl-key-value.h"
#include "vsl-key.h"
#include "vsl-log.h"
#include "vsl-pow.h"
#include "vsl-util.h"

#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/sha.h>

namespace
{

// The wallet import form of a private key: a prefix byte, the key and a
// checksum.
constexpr uint8_t WIF_PREFIX = 0x80;
constexpr size_t WIF_CHECKSUM_SIZE = 4;
// 1 + 32 + 4 = 37 bytes: the prefix at 0, the key at 1 to 32 and the checksum at 33 to 36.
constexpr size_t WIF_SIZE = 1 + VSL_ECC_PRIVATE_KEY_SIZE + WIF_CHECKSUM_SIZE;
// base58_text asserts that its digits fit the caller's maximum, so the longest text for 37 bytes
// has to fit VSL_STORE_MAX_WIF_LENGTH.
static_assert(vsl_base58_max_encoded_length(WIF_SIZE) <=
              VSL_STORE_MAX_WIF_LENGTH);

// The order n of secp256k1: a private key must lie in 1 .. n - 1.
constexpr uint8_t curve_order[VSL_ECC_PRIVATE_KEY_SIZE] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xfe, 0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48,
    0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};

// State of one load. The fields from property_names to has_key_field belong to the current section
// and are put back by reset_data, while ecc, the callback, in_section and the two counters last
// for the whole load.
struct vsl_load_keys_data {
        vsl_ecc *ecc;
        vsl_load_keys_section_func func;
        void *user_data;
        // A header was read: the properties that follow are a section's.
        bool in_section;
        // Every property of the section, in file order.
        std::vector<std::string> property_names;
        // Runs parallel to property_names: entry i of both comes from the same line, so the two
        // must grow and be cleared together.
        std::vector<std::string> property_values;
        vsl_buffer label;
        // The header's text as read, whatever it says. It is decoded only in make_key, once the
        // section is known to hold a key pair.
        vsl_buffer address;
        int pow_per_byte;
        int pow_extra_bytes;
        int64_t last_pubkey_send_time;
        bool enabled;
        bool decoy;
        bool chan;
        bool has_private_signing_key;
        bool has_private_encryption_key;
        bool has_public_signing_key;
        bool has_public_encryption_key;
        // The section named a key field, valid or not.
        bool has_key_field;
        // Sections that named key fields but gave no key.
        int n_lost;
        // Lines and values that a rewrite does not give back as they were.
        int n_bad;
        // The four key arrays hold meaningful bytes only while the matching has_ flag is set;
        // reset_data clears the flags and leaves the arrays alone.
        uint8_t private_signing_key[VSL_ECC_PRIVATE_KEY_SIZE];
        uint8_t private_encryption_key[VSL_ECC_PRIVATE_KEY_SIZE];
        uint8_t public_signing_key[VSL_ECC_PUBLIC_KEY_SIZE];
        uint8_t public_encryption_key[VSL_ECC_PUBLIC_KEY_SIZE];
};

// Replaces the buffer's content with a copy of text. The buffer must already be initialised.
void set_text(vsl_buffer *buffer, const char *text)
{
        vsl_buffer_set_length(buffer, 0);
        vsl_buffer_append_string(buffer, text);
}

// Sets the defaults that a section's lines then override, so a property that is absent keeps the
// value given here: a key with no "enabled" line is enabled. in_section and the counters are left
// as they are, since they outlast the section.
void reset_data(vsl_load_keys_data *data)
{
        // The values may be private keys.
        for (std::string &value : data->property_values)
                OPENSSL_cleanse(value.data(), value.size());
        data->property_names.clear();
        data->property_values.clear();
        set_text(&data->label, "");
        set_text(&data->address, "");
        data->pow_per_byte = VSL_POW_DEFAULT_PER_BYTE;
        data->pow_extra_bytes = VSL_POW_DEFAULT_EXTRA_BYTES;
        data->last_pubkey_send_time = 0;
        data->enabled = true;
        data->decoy = false;
        data->chan = false;
        data->has_private_signing_key = false;
        data->has_private_encryption_key = false;
        data->has_public_signing_key = false;
        data->has_public_encryption_key = false;
        data->has_key_field = false;
}

// The first 4 bytes of the double SHA-256 of the prefix and the key.
void wif_checksum(const uint8_t *bytes, uint8_t *checksum)
{
        uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256(bytes, 1 + VSL_ECC_PRIVATE_KEY_SIZE, digest);
        // Hashing digest into itself works because SHA256 has consumed its input before it stores
        // the result.
        SHA256(digest, sizeof digest, digest);
        memcpy(checksum, digest, WIF_CHECKSUM_SIZE);
}

// Both numbers are big-endian and of equal length, so memcmp orders them as numbers: n - 1 passes,
// while n itself and 0 do not.
bool valid_private_number(const uint8_t *key)
{
        static constexpr uint8_t zero[VSL_ECC_PRIVATE_KEY_SIZE] = {};
        return memcmp(key, zero, sizeof zero) != 0 &&
               memcmp(key, curve_order, sizeof curve_order) < 0;
}

// Writes result only on success. The log messages name the line and not the value, which may be
// most of a private key.
bool parse_wif(int line, const char *value, uint8_t *result)
{
        switch (vsl_load_keys_decode_wif(value, result)) {
        case VSL_LOAD_KEYS_WIF_RESULT_OK:
                return true;
        case VSL_LOAD_KEYS_WIF_RESULT_INVALID:
                vsl_log("Invalid private key on line %i", line);
                break;
        case VSL_LOAD_KEYS_WIF_RESULT_BAD_PREFIX:
                vsl_log("Private key on line %i does not have the right "
                        "prefix",
                        line);
                break;
        case VSL_LOAD_KEYS_WIF_RESULT_BAD_CHECKSUM:
                vsl_log("Checksum does not match for private key on line %i",
                        line);
                break;
        }
        return false;
}

// Accepts just the 65-byte uncompressed form that encode_public_key writes. Unlike a WIF, a short
// decode needs no padding: the first byte must be 4, so a valid key has no leading zero bytes to
// lose. Whether the point lies on the curve is left to vsl_key_new in make_key.
bool parse_public_key(int line, const char *value, uint8_t *result)
{
        uint8_t bytes[VSL_ECC_PUBLIC_KEY_SIZE];
        ssize_t got =
            vsl_base58_decode(value, strlen(value), bytes, sizeof bytes);
        if (got != static_cast<ssize_t>(sizeof bytes)) {
                vsl_log("Invalid public key on line %i", line);
                return false;
        }
        if (bytes[0] != 0x04) {
                vsl_log("Public key on line %i does not have the right prefix",
                        line);
                return false;
        }
        memcpy(result, bytes, sizeof bytes);
        return true;
}

// The range given to the parser makes the narrowing cast lossless. On failure result is untouched,
// so the default from reset_data, or the value of an earlier line of the same name, stays in use.
bool parse_int(int line, const char *value, int *result)
{
        int64_t number;
        if (!vsl_key_value_parse_int_range(line, value, INT_MIN, INT_MAX,
                                           &number))
                return false;
        *result = static_cast<int>(number);
        return true;
}

// The key the section read so far gives, or null.
vsl_key *make_key(vsl_load_keys_data *data)
{
        vsl_key_params params = {};

        // A complete private pair wins over public keys in the same section. One private key alone
        // is not enough: with both public keys beside it the section gives a public-only key, and
        // without them it gives none and counts as lost.
        if (data->has_private_signing_key && data->has_private_encryption_key) {
                params.flags |= VSL_KEY_PARAM_PRIVATE_KEYS;
                params.private_signing_key = data->private_signing_key;
                params.private_encryption_key = data->private_encryption_key;
                // Only a key with its private halves can be a chan's:
                // every member holds them.
                params.flags |= VSL_KEY_PARAM_CHAN;
                params.chan = data->chan;
        } else if (data->has_public_signing_key &&
                   data->has_public_encryption_key) {
                params.flags |= VSL_KEY_PARAM_PUBLIC_KEYS;
                params.public_signing_key = data->public_signing_key;
                params.public_encryption_key = data->public_encryption_key;
        } else {
                // Settings and half-written sections give nothing.
                if (data->has_key_field)
                        data->n_lost++;
                return nullptr;
        }

        const char *address_text = vsl_buffer_c_str(&data->address);
        vsl_address address;
        bool address_valid = vsl_address_decode(&address, address_text);
        // A header that does not decode does not cost the user the key: version 4 and stream 1
        // stand in for what the address would have told. The ripe of address is not set on this
        // path, hence the address_valid test before it is compared below.
        if (!address_valid) {
                vsl_log("Address is invalid \u201c%s\u201d", address_text);
                address.version = 4;
                address.stream = 1;
        }

        params.flags |= VSL_KEY_PARAM_LABEL | VSL_KEY_PARAM_VERSION |
                        VSL_KEY_PARAM_STREAM | VSL_KEY_PARAM_POW_DIFFICULTY |
                        VSL_KEY_PARAM_LAST_PUBKEY_SEND_TIME |
                        VSL_KEY_PARAM_ENABLED | VSL_KEY_PARAM_DECOY;
        params.label = vsl_buffer_c_str(&data->label);
        params.version = address.version;
        params.stream = address.stream;
        params.pow_per_byte = data->pow_per_byte;
        params.pow_extra_bytes = data->pow_extra_bytes;
        params.last_pubkey_send_time = data->last_pubkey_send_time;
        params.enabled = data->enabled;
        params.decoy = data->decoy;

        // params points into data for the label and the key bytes, so data must not be reset
        // before this call returns.
        vsl_key *key = vsl_key_new(data->ecc, &params);
        if (!key) {
                // Only public keys that are not points of the curve get
                // here.
                vsl_log("Invalid public key for %s", address_text);
                data->n_lost++;
                return nullptr;
        }

        // A mismatch is only logged. The key is still returned, with the address it computed
        // itself and not the one in the header.
        if (address_valid &&
            memcmp(address.ripe, key->address.ripe, sizeof address.ripe))
                vsl_log("Calculated address for %s does not match",
                        address_text);
        return key;
}

// Ends the current section. It runs at every header and once more after the load, because the last
// section has no header after it. Sections that give no key are reported too, with a null key, so
// that a caller can keep them for a rewrite.
void flush_key(vsl_load_keys_data *data)
{
        // Nothing comes before the first header.
        if (data->in_section) {
                vsl_key_ptr key(make_key(data));

                // The entries borrow the strings held in data, and the key is owned by the local
                // pointer above. All that the section points at is therefore good only during the
                // callback, which must copy or take a reference to what it wants to keep.
                std::vector<vsl_load_keys_property> properties;
                for (size_t i = 0; i < data->property_names.size(); i++)
                        properties.push_back(
                            {data->property_names[i].c_str(),
                             data->property_values[i].c_str()});
                vsl_load_keys_section section = {
                    vsl_buffer_c_str(&data->address), properties.data(),
                    properties.size(), key.get()};
                data->func(&section, data->user_data);
        }

        // Also runs when no section was open, which drops properties gathered ahead of the first
        // header.
        reset_data(data);
}

// Records each property as text and also applies those it knows. Repeats are all recorded, but the
// last one that parses is the one applied: "decoy = true" followed by "decoy = false" gives two
// entries and a key that is not a decoy. Unknown names are recorded and nothing else.
void process_property(vsl_load_keys_data *data, int line, const char *key,
                      const char *value)
{
        int64_t number;
        bool ok = true;

        // Set before the value is parsed, so that a section whose key text is unreadable still
        // counts in n_lost when it gives no key.
        if (!strcmp(key, "privsigningkey") ||
            !strcmp(key, "privencryptionkey") ||
            !strcmp(key, "pubsigningkey") || !strcmp(key, "pubencryptionkey"))
                data->has_key_field = true;

        data->property_names.push_back(key);
        data->property_values.push_back(value);

        if (!strcmp(key, "label")) {
                // set_text copies the label while unquoted is still alive, so nothing refers to it
                // afterwards.
                std::string unquoted;
                set_text(&data->label, vsl_key_value_unquote(value, &unquoted));
        } else if (!strcmp(key, "enabled")) {
                ok =
                    vsl_key_value_parse_bool_value(line, value, &data->enabled);
        } else if (!strcmp(key, "decoy")) {
                ok = vsl_key_value_parse_bool_value(line, value, &data->decoy);
        } else if (!strcmp(key, "chan")) {
                ok = vsl_key_value_parse_bool_value(line, value, &data->chan);
        } else if (!strcmp(key, "noncetrialsperbyte")) {
                ok = parse_int(line, value, &data->pow_per_byte);
        } else if (!strcmp(key, "payloadlengthextrabytes")) {
                ok = parse_int(line, value, &data->pow_extra_bytes);
        } else if (!strcmp(key, "privsigningkey")) {
                if (parse_wif(line, value, data->private_signing_key))
                        data->has_private_signing_key = true;
        } else if (!strcmp(key, "privencryptionkey")) {
                if (parse_wif(line, value, data->private_encryption_key))
                        data->has_private_encryption_key = true;
        } else if (!strcmp(key, "pubsigningkey")) {
                if (parse_public_key(line, value, data->public_signing_key))
                        data->has_public_signing_key = true;
        } else if (!strcmp(key, "pubencryptionkey")) {
                if (parse_public_key(line, value, data->public_encryption_key))
                        data->has_public_encryption_key = true;
        } else if (!strcmp(key, "lastpubkeysendtime")) {
                ok = vsl_key_value_parse_int_value(line, value, INT64_MAX,
                                                   &number);
                if (ok)
                        data->last_pubkey_send_time = number;
        }

        // A rewrite puts the value in use in the place of one that did not
        // parse. (A bad key text is no such loss: the section then gives
        // no key of that kind, and the text is written back as it was.)
        if (!ok)
                data->n_bad++;
}

// For a header, value carries the section's name. Every other event is handled as a property.
void key_value_event_cb(vsl_key_value_event event, int line_number,
                        const char *key, const char *value, void *user_data)
{
        auto *data = static_cast<vsl_load_keys_data *>(user_data);

        if (event == VSL_KEY_VALUE_EVENT_HEADER) {
                // The flush must come before the new name is stored: it reports the old section
                // under data->address and then empties that buffer.
                flush_key(data);
                data->in_section = true;
                set_text(&data->address, value);
        } else {
                process_property(data, line_number, key, value);
        }
}

} // namespace

// Reads the whole file, calling func once per section in file order, and returns how many sections
// named key fields without giving a key. n_bad may be null. An empty file makes no calls and
// returns 0.
int vsl_load_keys_sections(FILE *file, vsl_load_keys_section_func func,
                           void *user_data, int *n_bad)
{
        vsl_load_keys_data data;

        vsl_log("Loading keys");

        data.ecc = vsl_ecc_new();
        data.func = func;
        data.user_data = user_data;
        data.in_section = false;
        data.n_lost = 0;
        data.n_bad = 0;
        // The buffers must be initialised before reset_data, which sets their text.
        vsl_buffer_init(&data.label);
        vsl_buffer_init(&data.address);
        reset_data(&data);

        // process_property raises data.n_bad during this call. The addition reads the field only
        // after the call has returned, so the loader's own count is added to those and does not
        // overwrite them.
        data.n_bad += vsl_key_value_load(file, key_value_event_cb, &data);
        // Reports the last section, and wipes its values through reset_data. It needs data.ecc and
        // both buffers, so it has to stay ahead of the cleanup.
        flush_key(&data);
        if (n_bad)
                *n_bad = data.n_bad;

        // Private numbers do not outlive the load in freed memory.
        OPENSSL_cleanse(data.private_signing_key,
                        sizeof data.private_signing_key);
        OPENSSL_cleanse(data.private_encryption_key,
                        sizeof data.private_encryption_key);

        vsl_buffer_destroy(&data.label);
        vsl_buffer_destroy(&data.address);
        vsl_ecc_free(data.ecc);

        return data.n_lost;
}

namespace
{

// Carries the caller's function and its argument through the single user_data pointer of the
// section callback.
struct key_only_data {
        vsl_load_keys_func func;
        void *user_data;
};

// Passes on the sections that gave a key and skips the rest. The key is still owned by flush_key,
// so func must take its own hold on it to keep it.
void key_only_cb(const vsl_load_keys_section *section, void *user_data)
{
        auto *d = static_cast<key_only_data *>(user_data);
        if (section->key)
                d->func(section->key, d->user_data);
}

} // namespace

// Like vsl_load_keys_sections for callers that want just the keys; the count of bad lines and
// values is not reported here. data can live on the stack because the callbacks all run before the
// return.
int vsl_load_keys(FILE *file, vsl_load_keys_func func, void *user_data)
{
        key_only_data data = {func, user_data};
        return vsl_load_keys_sections(file, key_only_cb, &data, nullptr);
}

namespace
{

// Writes the digits and a terminating zero, so text needs max_length + 1 bytes. Encoding goes
// through a local array sized for a public key, the larger of the two inputs, and the check
// against max_length is made on the real length, not the worst case.
void base58_text(const uint8_t *data, size_t size, char *text,
                 size_t max_length)
{
        char digits[vsl_base58_max_encoded_length(VSL_ECC_PUBLIC_KEY_SIZE)];
        vsl_assert(vsl_base58_max_encoded_length(size) <= sizeof digits);
        size_t length = vsl_base58_encode(data, size, digits);
        vsl_assert(length <= max_length);
        memcpy(text, digits, length);
        text[length] = '\0';
        // The digits may be a private key's.
        OPENSSL_cleanse(digits, sizeof digits);
}

} // namespace

// wif needs VSL_STORE_MAX_WIF_LENGTH + 1 bytes. The checksum covers the first 33 bytes, so the
// prefix and the key must be in place before it is computed. The key's range is not checked here,
// only on decoding.
void vsl_load_keys_encode_wif(const uint8_t *private_key, char *wif)
{
        uint8_t bytes[WIF_SIZE];
        bytes[0] = WIF_PREFIX;
        memcpy(bytes + 1, private_key, VSL_ECC_PRIVATE_KEY_SIZE);
        wif_checksum(bytes, bytes + 1 + VSL_ECC_PRIVATE_KEY_SIZE);
        base58_text(bytes, sizeof bytes, wif, VSL_STORE_MAX_WIF_LENGTH);
        OPENSSL_cleanse(bytes, sizeof bytes);
}

// The reverse of vsl_load_keys_encode_wif. private_key is written only when the result is OK; the
// tests run in the order prefix, checksum, range, and the first that fails names the result.
vsl_load_keys_wif_result vsl_load_keys_decode_wif(const char *wif,
                                                  uint8_t *private_key)
{
        uint8_t bytes[WIF_SIZE];
        ssize_t got = vsl_base58_decode(wif, strlen(wif), bytes, sizeof bytes);
        if (got < 0)
                return VSL_LOAD_KEYS_WIF_RESULT_INVALID;

        // Leading zero bytes give no digits.
        memmove(bytes + sizeof bytes - got, bytes, got);
        // A text that decodes to 36 bytes is moved up by one and gets a zero in front. As byte 0
        // is then not the prefix, a short text is reported as a bad prefix and needs no length
        // test of its own.
        memset(bytes, 0, sizeof bytes - got);

        uint8_t checksum[WIF_CHECKSUM_SIZE];
        wif_checksum(bytes, checksum);
        vsl_load_keys_wif_result result;
        if (bytes[0] != WIF_PREFIX) {
                result = VSL_LOAD_KEYS_WIF_RESULT_BAD_PREFIX;
        } else if (memcmp(checksum, bytes + 1 + VSL_ECC_PRIVATE_KEY_SIZE,
                          sizeof checksum)) {
                result = VSL_LOAD_KEYS_WIF_RESULT_BAD_CHECKSUM;
        } else if (!valid_private_number(bytes + 1)) {
                // Zero and numbers past the curve's order are no key at
                // all, and the key objects cannot be built from them.
                result = VSL_LOAD_KEYS_WIF_RESULT_INVALID;
        } else {
                memcpy(private_key, bytes + 1, VSL_ECC_PRIVATE_KEY_SIZE);
                result = VSL_LOAD_KEYS_WIF_RESULT_OK;
        }
        OPENSSL_cleanse(bytes, sizeof bytes);
        return result;
}

// Writing.

namespace
{

// key must hold a private number, otherwise the assertion fails.
void encode_wif(const EC_KEY *key, char *wif)
{
        uint8_t bytes[VSL_ECC_PRIVATE_KEY_SIZE];
        const BIGNUM *number = EC_KEY_get0_private_key(key);
        vsl_assert(number);
        // Pads with leading zeros to the full 32 bytes. The number 1 becomes 31 zero bytes and a
        // 01, which keeps the key at its fixed place in the WIF.
        int size = BN_bn2binpad(number, bytes, sizeof bytes);
        vsl_assert(size == VSL_ECC_PRIVATE_KEY_SIZE);
        vsl_load_keys_encode_wif(bytes, wif);
        OPENSSL_cleanse(bytes, sizeof bytes);
}

// text needs VSL_STORE_MAX_PUBLIC_KEY_LENGTH + 1 bytes. The uncompressed form starts with the 0x04
// that parse_public_key demands.
void encode_public_key(const EC_KEY *key, char *text)
{
        uint8_t bytes[VSL_ECC_PUBLIC_KEY_SIZE];
        size_t size = EC_POINT_point2oct(
            EC_KEY_get0_group(key), EC_KEY_get0_public_key(key),
            POINT_CONVERSION_UNCOMPRESSED, bytes, sizeof bytes, nullptr);
        vsl_assert(size == VSL_ECC_PUBLIC_KEY_SIZE);
        base58_text(bytes, size, text, VSL_STORE_MAX_PUBLIC_KEY_LENGTH);
}

// The properties write_key writes, in the order of a new section.
enum key_field {
        // Each value is both an index into key_fields and a bit number in write_key's mask, so the
        // enumerators and the table's rows must stay in the same order.
        KEY_FIELD_LABEL,
        KEY_FIELD_NONCE_TRIALS_PER_BYTE,
        KEY_FIELD_PAYLOAD_LENGTH_EXTRA_BYTES,
        KEY_FIELD_PRIVATE_SIGNING_KEY,
        KEY_FIELD_PRIVATE_ENCRYPTION_KEY,
        KEY_FIELD_PUBLIC_SIGNING_KEY,
        KEY_FIELD_PUBLIC_ENCRYPTION_KEY,
        KEY_FIELD_LAST_PUBKEY_SEND_TIME,
        KEY_FIELD_ENABLED,
        KEY_FIELD_DECOY,
        KEY_FIELD_CHAN,
};

// Public-only keys carry no send time and no flags in the file. "chan" is
// written only for a chan's key, as the reference client does.
struct key_field_spec {
        const char *name;
        // Whether the field belongs to a key with private halves; the next member says the same
        // for a public-only key. The public key lines are not fields of a private key, since its
        // private numbers determine them.
        bool of_private_key;
        bool of_public_key;
};

constexpr std::array<key_field_spec, 11> key_fields = {{
    {"label", true, true},
    {"noncetrialsperbyte", true, true},
    {"payloadlengthextrabytes", true, true},
    {"privsigningkey", true, false},
    {"privencryptionkey", true, false},
    {"pubsigningkey", false, true},
    {"pubencryptionkey", false, true},
    {"lastpubkeysendtime", true, false},
    {"enabled", true, false},
    {"decoy", true, false},
    {"chan", true, false},
}};
// Catches a row added to only one of the enum and the table. It compares counts, so two rows
// swapped in one of them would pass unnoticed.
static_assert(key_fields.size() == KEY_FIELD_CHAN + 1);

// Whether the field is the key's own, so that a kept property of its name
// gives way to what the key holds.
bool key_has_field(const vsl_key *key, size_t field)
{
        return vsl_key_has_private(key) ? key_fields[field].of_private_key
                                        : key_fields[field].of_public_key;
}

// Whether the key's section carries the field at all: a "chan = false"
// that was read goes with the default it states.
bool key_writes_field(const vsl_key *key, size_t field)
{
        return key_has_field(key, field) &&
               (field != KEY_FIELD_CHAN || key->chan);
}

// Writes one "name = value" line. The caller has checked with key_writes_field that the key
// carries the field, which is why a private key field can assume a private number.
void write_key_field(FILE *file, const vsl_key *key, key_field field)
{
        fprintf(file, "%s = ", key_fields[field].name);

        char wif[VSL_STORE_MAX_WIF_LENGTH + 1];
        char public_key[VSL_STORE_MAX_PUBLIC_KEY_LENGTH + 1];
        switch (field) {
        case KEY_FIELD_LABEL:
                vsl_key_value_write_text(file, key->label ? key->label : "");
                break;
        case KEY_FIELD_NONCE_TRIALS_PER_BYTE:
                fprintf(file, "%i", key->pow_per_byte);
                break;
        case KEY_FIELD_PAYLOAD_LENGTH_EXTRA_BYTES:
                fprintf(file, "%i", key->pow_extra_bytes);
                break;
        case KEY_FIELD_PRIVATE_SIGNING_KEY:
        case KEY_FIELD_PRIVATE_ENCRYPTION_KEY:
                encode_wif(field == KEY_FIELD_PRIVATE_SIGNING_KEY
                               ? key->signing_key
                               : key->encryption_key,
                           wif);
                fputs(wif, file);
                // The text is as secret as the key itself, so it is wiped as soon as it has been
                // written.
                OPENSSL_cleanse(wif, sizeof wif);
                break;
        case KEY_FIELD_LAST_PUBKEY_SEND_TIME:
                fprintf(file, "%li",
                        static_cast<long>(key->last_pubkey_send_time));
                break;
        case KEY_FIELD_ENABLED:
                fputs(key->enabled ? "true" : "false", file);
                break;
        case KEY_FIELD_DECOY:
                fputs(key->decoy ? "true" : "false", file);
                break;
        case KEY_FIELD_CHAN:
                // A constant suffices: key_writes_field lets this field through only when
                // key->chan is set.
                fputs("true", file);
                break;
        case KEY_FIELD_PUBLIC_SIGNING_KEY:
        case KEY_FIELD_PUBLIC_ENCRYPTION_KEY:
                encode_public_key(field == KEY_FIELD_PUBLIC_SIGNING_KEY
                                      ? key->signing_key
                                      : key->encryption_key,
                                  public_key);
                fputs(public_key, file);
                break;
        }

        // putc_unlocked takes no lock on the stream, so no other thread may use file during a
        // write.
        putc_unlocked('\n', file);
}

// Values as the reader gave them: no line break, no spaces around, so
// they read back the same.
void write_kept_property(FILE *file,
                         const std::pair<std::string, std::string> &property)
{
        fprintf(file, "%s = %s\n", property.first.c_str(),
                property.second.c_str());
}

// Writes key's section. With the section it was read from, the properties
// come in that section's order: each field of the key in the place where
// it was (a repeat is dropped, since on reading it would override the
// value written; so is a field the key does not write), every other
// property as it was; the fields the section lacked follow.
void write_key(FILE *file, const vsl_key *key,
               const vsl_load_keys_kept_section *kept)
{
        char address[VSL_ADDRESS_MAX_LENGTH];
        vsl_address_encode(&key->address, address);
        // The header comes from the key's own address and not from the kept section's name.
        fprintf(file, "[%s]\n", address);

        // Bit f is set once field f has been written. For a private key and kept lines enabled,
        // foo, label, label, the loop writes enabled, foo and the first label; the second label
        // finds bit 0 set and is dropped. The last loop then adds what is missing, starting with
        // noncetrialsperbyte.
        unsigned written = 0;
        for (size_t p = 0; kept && p < kept->properties.size(); p++) {
                const auto &property = kept->properties[p];
                size_t field = 0;
                // Looks for a field of this kind of key with the property's name. A name that
                // belongs only to the other kind is not matched, so an "enabled" line in a
                // public-only section is kept as it stands.
                while (field < key_fields.size() &&
                       !(key_has_field(key, field) &&
                         property.first == key_fields[field].name))
                        field++;
                // The three outcomes are kept text, the key's current value, and nothing. Nothing
                // is written for a repeat, or for a "chan" line when the key is no chan's.
                if (field == key_fields.size()) {
                        write_kept_property(file, property);
                } else if (key_writes_field(key, field) &&
                           !(written & 1u << field)) {
                        write_key_field(file, key,
                                        static_cast<key_field>(field));
                        written |= 1u << field;
                }
        }

        // With kept null no bit is set, so this loop alone writes the whole section in the order
        // of the enum.
        for (size_t field = 0; field < key_fields.size(); field++) {
                if (key_writes_field(key, field) && !(written & 1u << field))
                        write_key_field(file, key,
                                        static_cast<key_field>(field));
        }

        putc_unlocked('\n', file);
}

// Writes the section back from its kept text alone, under its kept name, with the blank line that
// also ends a key's section.
void write_kept_section(FILE *file, const vsl_load_keys_kept_section &section)
{
        fprintf(file, "[%s]\n", section.name.c_str());
        for (const auto &property : section.properties)
                write_kept_property(file, property);
        putc_unlocked('\n', file);
}

} // namespace

// Writes the kept sections in their order, each with its key's current values where one matches,
// then the keys that had no section. Kept sections [settings] and [A] with keys B, A come out as
// settings, A, B. Each key is written exactly once.
void vsl_load_keys_write(FILE *file, const vsl_load_keys_kept_section *kept,
                         size_t n_kept, vsl_key *const *keys, size_t n_keys)
{
        std::vector<bool> done(n_keys);

        for (size_t k = 0; k < n_kept; k++) {
                const vsl_load_keys_kept_section &section = kept[k];
                // Finds the first key not yet written that has the section's address. If two
                // sections share an address and there is one such key, the first section takes it
                // and the second is written back as kept text, as is a section whose address no
                // key has.
                size_t i = 0;
                if (section.has_key) {
                        while (i < n_keys && (done[i] || !vsl_address_equal(
                                                             &keys[i]->address,
                                                             &section.address)))
                                i++;
                }
                if (section.has_key && i < n_keys) {
                        write_key(file, keys[i], &section);
                        done[i] = true;
                } else {
                        write_kept_section(file, section);
                }
        }

        for (size_t i = 0; i < n_keys; i++) {
                if (!done[i])
                        write_key(file, keys[i], nullptr);
        }
}
