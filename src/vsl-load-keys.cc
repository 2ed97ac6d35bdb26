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
#include <string>
#include <vector>

#include <openssl/crypto.h>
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
        vsl_load_keys_section_func func;
        void *user_data;
        // A header was read: the properties that follow are a section's.
        bool in_section;
        // Every property of the section, in file order.
        std::vector<std::string> property_names;
        std::vector<std::string> property_values;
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
        // Lines and values that a rewrite does not give back as they were.
        int n_bad;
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
        // The values may be private keys.
        for (std::string &value : data->property_values)
                OPENSSL_cleanse(value.data(), value.size());
        data->property_names.clear();
        data->property_values.clear();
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

// The key the section read so far gives, or null.
vsl_key *make_key(vsl_load_keys_data *data)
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
                return nullptr;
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
        if (!key) {
                // Only public keys that are not points of the curve get
                // here.
                vsl_log("Invalid public key for %s", address_text);
                data->n_lost++;
                return nullptr;
        }

        if (address_valid &&
            memcmp(address.ripe, key->address.ripe, sizeof address.ripe))
                vsl_log("Calculated address for %s does not match",
                        address_text);
        return key;
}

void flush_key(vsl_load_keys_data *data)
{
        // Nothing comes before the first header.
        if (data->in_section) {
                vsl_key *key = make_key(data);

                std::vector<vsl_load_keys_property> properties;
                for (size_t i = 0; i < data->property_names.size(); i++)
                        properties.push_back(
                            {data->property_names[i].c_str(),
                             data->property_values[i].c_str()});
                vsl_load_keys_section section = {
                    vsl_buffer_c_str(&data->address), properties.data(),
                    properties.size(), key};
                data->func(&section, data->user_data);

                if (key)
                        vsl_key_unref(key);
        }

        reset_data(data);
}

// Takes the quotes off a label that was written with them.
const char *unquote_label(const char *value, std::string *buffer)
{
        size_t length = strlen(value);
        if (length < 2 || value[0] != '"' || value[length - 1] != '"')
                return value;
        buffer->assign(value + 1, length - 2);
        if (!vsl_load_keys_label_needs_quotes(buffer->c_str()))
                return value;
        return buffer->c_str();
}

void process_property(vsl_load_keys_data *data, int line, const char *key,
                      const char *value)
{
        int64_t number;
        bool ok = true;

        if (!strcmp(key, "privsigningkey") ||
            !strcmp(key, "privencryptionkey") ||
            !strcmp(key, "pubsigningkey") || !strcmp(key, "pubencryptionkey"))
                data->has_key_field = true;

        data->property_names.push_back(key);
        data->property_values.push_back(value);

        if (!strcmp(key, "label")) {
                std::string unquoted;
                set_text(&data->label, unquote_label(value, &unquoted));
        } else if (!strcmp(key, "enabled")) {
                ok =
                    vsl_key_value_parse_bool_value(line, value, &data->enabled);
        } else if (!strcmp(key, "decoy")) {
                ok = vsl_key_value_parse_bool_value(line, value, &data->decoy);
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

void key_value_event_cb(vsl_key_value_event event, int line_number,
                        const char *key, const char *value, void *user_data)
{
        auto *data = static_cast<vsl_load_keys_data *>(user_data);

        if (event == VSL_KEY_VALUE_EVENT_HEADER) {
                flush_key(data);
                data->in_section = true;
                set_text(&data->address, value);
        } else {
                process_property(data, line_number, key, value);
        }
}

} // namespace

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
        vsl_buffer_init(&data.label);
        vsl_buffer_init(&data.address);
        reset_data(&data);

        data.n_bad += vsl_key_value_load(file, key_value_event_cb, &data);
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

struct key_only_data {
        vsl_load_keys_func func;
        void *user_data;
};

void key_only_cb(const vsl_load_keys_section *section, void *user_data)
{
        auto *d = static_cast<key_only_data *>(user_data);
        if (section->key)
                d->func(section->key, d->user_data);
}

} // namespace

int vsl_load_keys(FILE *file, vsl_load_keys_func func, void *user_data)
{
        key_only_data data = {func, user_data};
        return vsl_load_keys_sections(file, key_only_cb, &data, nullptr);
}

bool vsl_load_keys_label_needs_quotes(const char *label)
{
        size_t length = strlen(label);
        if (length == 0)
                return false;
        char first = label[0], last = label[length - 1];
        if (first == ' ' || last == ' ')
                return true;
        // A label in quotes of its own whose inside would need them: bare,
        // it would lose them on reading. The inside begins with label[1]
        // and ends with label[length - 2].
        auto space_or_quote = [](char c) { return c == ' ' || c == '"'; };
        return length >= 2 && first == '"' && last == '"' &&
               (space_or_quote(label[1]) || space_or_quote(label[length - 2]));
}
