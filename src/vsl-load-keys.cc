#include "vsl-load-keys.h"

#include "vsl-address.h"
#include "vsl-base58.h"
#include "vsl-buffer.h"
#include "vsl-ecc.h"
#include "vsl-key-value.h"
#include "vsl-key.h"
#include "vsl-log.h"
#include "vsl-util.h"

#include <climits>
#include <cstring>

#include <openssl/sha.h>

namespace
{

constexpr size_t WIF_SIZE = 37;
constexpr int DEFAULT_POW = 1000;

// The order n of secp256k1: a private key must lie in 1 .. n - 1.
constexpr uint8_t curve_order[VSL_ECC_PRIVATE_KEY_SIZE] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xfe, 0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48,
    0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};

struct vsl_load_keys_data {
        vsl_ecc *ecc;
        vsl_load_keys_func func;
        void *user_data;
        vsl_buffer label;
        vsl_buffer address;
        int pow_per_byte;
        int pow_extra_bytes;
        int64_t last_pubkey_send_time;
        bool enabled;
        bool decoy;
        bool has_private_signing_key;
        bool has_private_encryption_key;
        bool has_public_signing_key;
        bool has_public_encryption_key;
        // The section named a key field, valid or not.
        bool has_key_field;
        // Sections that named key fields but gave no key.
        int n_lost;
        uint8_t private_signing_key[VSL_ECC_PRIVATE_KEY_SIZE];
        uint8_t private_encryption_key[VSL_ECC_PRIVATE_KEY_SIZE];
        uint8_t public_signing_key[VSL_ECC_PUBLIC_KEY_SIZE];
        uint8_t public_encryption_key[VSL_ECC_PUBLIC_KEY_SIZE];
};

void set_text(vsl_buffer *buffer, const char *text)
{
        vsl_buffer_set_length(buffer, 0);
        vsl_buffer_append_string(buffer, text);
}

void reset_data(vsl_load_keys_data *data)
{
        set_text(&data->label, "");
        set_text(&data->address, "");
        data->pow_per_byte = DEFAULT_POW;
        data->pow_extra_bytes = DEFAULT_POW;
        data->last_pubkey_send_time = 0;
        data->enabled = true;
        data->decoy = false;
        data->has_private_signing_key = false;
        data->has_private_encryption_key = false;
        data->has_public_signing_key = false;
        data->has_public_encryption_key = false;
        data->has_key_field = false;
}

bool valid_private_number(const uint8_t *key)
{
        static constexpr uint8_t zero[VSL_ECC_PRIVATE_KEY_SIZE] = {};
        return memcmp(key, zero, sizeof zero) != 0 &&
               memcmp(key, curve_order, sizeof curve_order) < 0;
}

bool parse_wif(int line, const char *value, uint8_t *result)
{
        uint8_t bytes[WIF_SIZE];
        ssize_t got =
            vsl_base58_decode(value, strlen(value), bytes, sizeof bytes);
        if (got < 0) {
                vsl_log("Invalid private key on line %i", line);
                return false;
        }

        memmove(bytes + sizeof bytes - got, bytes, got);
        memset(bytes, 0, sizeof bytes - got);

        if (bytes[0] != 0x80) {
                vsl_log("Private key on line %i does not have the right "
                        "prefix",
                        line);
                return false;
        }

        uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256(bytes, 33, digest);
        SHA256(digest, sizeof digest, digest);
        if (memcmp(digest, bytes + 33, 4)) {
                vsl_log("Checksum does not match for private key on line %i",
                        line);
                return false;
        }

        // Zero and numbers past the curve's order are no key at all, and
        // the key objects cannot be built from them.
        if (!valid_private_number(bytes + 1)) {
                vsl_log("Invalid private key on line %i", line);
                return false;
        }

        memcpy(result, bytes + 1, VSL_ECC_PRIVATE_KEY_SIZE);
        return true;
}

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

bool parse_int(int line, const char *value, int *result)
{
        int64_t number;
        if (!vsl_key_value_parse_int_range(line, value, INT_MIN, INT_MAX,
                                           &number))
                return false;
        *result = static_cast<int>(number);
        return true;
}

void flush_key(vsl_load_keys_data *data)
{
        vsl_key_params params = {};

        if (data->has_private_signing_key && data->has_private_encryption_key) {
                params.flags |= VSL_KEY_PARAM_PRIVATE_KEYS;
                params.private_signing_key = data->private_signing_key;
                params.private_encryption_key = data->private_encryption_key;
        } else if (data->has_public_signing_key &&
                   data->has_public_encryption_key) {
                params.flags |= VSL_KEY_PARAM_PUBLIC_KEYS;
                params.public_signing_key = data->public_signing_key;
                params.public_encryption_key = data->public_encryption_key;
        } else {
                // Settings and half-written sections give nothing.
                if (data->has_key_field)
                        data->n_lost++;
                reset_data(data);
                return;
        }

        const char *address_text = vsl_buffer_c_str(&data->address);
        vsl_address address;
        bool address_valid = vsl_address_decode(&address, address_text);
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

        vsl_key *key = vsl_key_new(data->ecc, &params);
        if (key) {
                if (address_valid && memcmp(address.ripe, key->address.ripe,
                                            sizeof address.ripe))
                        vsl_log("Calculated address for %s does not match",
                                address_text);
                data->func(key, data->user_data);
                vsl_key_unref(key);
        } else {
                // Only public keys that are not points of the curve get
                // here.
                vsl_log("Invalid public key for %s", address_text);
                data->n_lost++;
        }

        reset_data(data);
}

void process_property(vsl_load_keys_data *data, int line, const char *key,
                      const char *value)
{
        int64_t number;

        if (!strcmp(key, "privsigningkey") ||
            !strcmp(key, "privencryptionkey") ||
            !strcmp(key, "pubsigningkey") || !strcmp(key, "pubencryptionkey"))
                data->has_key_field = true;

        if (!strcmp(key, "label")) {
                set_text(&data->label, value);
        } else if (!strcmp(key, "enabled")) {
                vsl_key_value_parse_bool_value(line, value, &data->enabled);
        } else if (!strcmp(key, "decoy")) {
                vsl_key_value_parse_bool_value(line, value, &data->decoy);
        } else if (!strcmp(key, "noncetrialsperbyte")) {
                parse_int(line, value, &data->pow_per_byte);
        } else if (!strcmp(key, "payloadlengthextrabytes")) {
                parse_int(line, value, &data->pow_extra_bytes);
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
                if (vsl_key_value_parse_int_value(line, value, INT64_MAX,
                                                  &number))
                        data->last_pubkey_send_time = number;
        }
}

void key_value_event_cb(vsl_key_value_event event, int line_number,
                        const char *key, const char *value, void *user_data)
{
        auto *data = static_cast<vsl_load_keys_data *>(user_data);

        if (event == VSL_KEY_VALUE_EVENT_HEADER) {
                flush_key(data);
                set_text(&data->address, value);
        } else {
                process_property(data, line_number, key, value);
        }
}

} // namespace

int vsl_load_keys(FILE *file, vsl_load_keys_func func, void *user_data)
{
        vsl_load_keys_data data;

        vsl_log("Loading keys");

        data.ecc = vsl_ecc_new();
        data.func = func;
        data.user_data = user_data;
        data.n_lost = 0;
        vsl_buffer_init(&data.label);
        vsl_buffer_init(&data.address);
        reset_data(&data);

        vsl_key_value_load(file, key_value_event_cb, &data);
        flush_key(&data);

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
