#ifndef VSL_KEY_H
#define VSL_KEY_H

#include "vsl-address.h"
#include "vsl-ecc.h"
#include "vsl-ref-count.h"
#include "vsl-util.h"

#include <cstdint>

#include <openssl/ec.h>

// Which fields of vsl_key_params are given; the others take defaults.
enum vsl_key_param : unsigned {
        VSL_KEY_PARAM_LABEL = 1,                  // default ""
        VSL_KEY_PARAM_VERSION = 2,                // default 4
        VSL_KEY_PARAM_STREAM = 4,                 // default 1
        VSL_KEY_PARAM_PRIVATE_KEYS = 8,           // default none
        VSL_KEY_PARAM_PUBLIC_KEYS = 16,           // default derived
        VSL_KEY_PARAM_POW_DIFFICULTY = 32,        // default network's
        VSL_KEY_PARAM_LAST_PUBKEY_SEND_TIME = 64, // default 0
        VSL_KEY_PARAM_ENABLED = 128,              // default true
        VSL_KEY_PARAM_DECOY = 256,                // default false
        VSL_KEY_PARAM_RIPE = 512,                 // default computed
        VSL_KEY_PARAM_CHAN = 1024,                // default false
};

// The description a key is made from. Pointers are borrowed for the call;
// the key copies what it keeps.
struct vsl_key_params {
        unsigned flags; // vsl_key_param bits
        const char *label;
        uint64_t version;
        uint64_t stream;
        const uint8_t *private_signing_key;    // 32 bytes
        const uint8_t *private_encryption_key; // 32 bytes
        const uint8_t *public_signing_key;     // 65 bytes, full form
        const uint8_t *public_encryption_key;  // 65 bytes, full form
        int pow_per_byte;
        int pow_extra_bytes;
        const uint8_t *ripe; // 20 bytes
        int64_t last_pubkey_send_time;
        bool enabled;
        bool decoy;
        bool chan;
};

// One Bitmessage identity, own or foreign. Reference counted and shared
// between threads: never changed once shared; changes go to a copy.
struct vsl_key {
        vsl_ref_count ref_count;
        vsl_address address;
        uint8_t tag[VSL_ADDRESS_TAG_SIZE];
        uint8_t tag_private_key[VSL_ADDRESS_TAG_PRIVATE_KEY_SIZE];
        char *label;
        int pow_per_byte;
        int pow_extra_bytes;
        int64_t last_pubkey_send_time; // seconds since the epoch, 0 = never
        EC_KEY *signing_key;
        EC_KEY *encryption_key;
        bool enabled;
        bool decoy;
        // The key of a chan: its private keys come from the chan's
        // passphrase and every member holds them. Its label is
        // "[chan] <passphrase>".
        bool chan;
};

// A new key with one reference, or null when a given public key is not a
// point of the curve. `ecc` is the calling thread's context. At least one
// of VSL_KEY_PARAM_PRIVATE_KEYS and VSL_KEY_PARAM_PUBLIC_KEYS must be set.
vsl_key *vsl_key_new(vsl_ecc *ecc, const vsl_key_params *params);
// An independent key with one reference and its own label and key objects.
vsl_key *vsl_key_copy(const vsl_key *key);
vsl_key *vsl_key_ref(vsl_key *key);
void vsl_key_unref(vsl_key *key);
using vsl_key_ptr = vsl_unique_ptr<vsl_key, vsl_key_unref>;
// True only when both key pairs hold their private number.
bool vsl_key_has_private(const vsl_key *key);
// What a chan key's label starts with, before the passphrase.
constexpr char VSL_KEY_CHAN_LABEL_PREFIX[] = "[chan] ";

// A chan key's passphrase: its label after "[chan] ", or the whole label
// when a keys file gave it another. Points into the label.
const char *vsl_key_get_chan_passphrase(const vsl_key *key);

#endif
