/*
 * Makes, copies and destroys reference-counted vsl_key objects. vsl_key_new turns a set of
 * parameters into two OpenSSL key objects, fills in defaults, and sets the address and from it the
 * tag; vsl_key_copy duplicates all of that under a fresh count, so that the copy can be changed
 * before it is shared. Both start from alloc_key and hand the caller one reference; the last
 * vsl_key_unref frees the key and what it owns.
 */
#include "vsl-key.h"

#include "vsl-pow.h"
#include "vsl-util.h"

#include <cstring>
#include <new>

#include <openssl/crypto.h>

namespace
{

using ec_key_ptr = vsl_unique_ptr<EC_KEY, EC_KEY_free>;

// The atomic count needs its constructor run, which vsl_new would skip;
// vsl_key_unref runs the destructor to match.
vsl_key *alloc_key()
{
        // The constructor leaves plain fields such as the label pointer unset, so each caller must
        // assign them all before handing the key out.
        auto *key = new (vsl_alloc(sizeof(vsl_key))) vsl_key;

        vsl_ref_count_init(&key->ref_count);
        return key;
}

EC_KEY *make_key_object(vsl_ecc *ecc, const vsl_key_params *params,
                        const uint8_t *private_key, const uint8_t *public_key)
{
        // Public keys alone give an object with no private half. Without this flag the public key
        // is computed from the private one, whose flag the assertion in vsl_key_new then
        // guarantees.
        if (params->flags & VSL_KEY_PARAM_PUBLIC_KEYS) {
                // The given public key is kept as it is, not recomputed.
                return vsl_ecc_create_key_with_public(
                    ecc,
                    params->flags & VSL_KEY_PARAM_PRIVATE_KEYS ? private_key
                                                               : nullptr,
                    public_key);
        }
        return vsl_ecc_create_key(ecc, private_key);
}

} // namespace

vsl_key *vsl_key_new(vsl_ecc *ecc, const vsl_key_params *params)
{
        unsigned flags = params->flags;

        vsl_assert(flags &
                   (VSL_KEY_PARAM_PRIVATE_KEYS | VSL_KEY_PARAM_PUBLIC_KEYS));

        // Both key objects are made before the vsl_key itself, so a failure can return null and
        // leave the cleanup to the smart pointers.
        ec_key_ptr signing_key(make_key_object(ecc, params,
                                               params->private_signing_key,
                                               params->public_signing_key));
        if (signing_key == nullptr)
                return nullptr;

        ec_key_ptr encryption_key(
            make_key_object(ecc, params, params->private_encryption_key,
                            params->public_encryption_key));
        if (encryption_key == nullptr)
                return nullptr;

        // Puts OpenSSL's own method in place of the one the encryption key was created with; the
        // signing key keeps its method. The call does its work inside the assertion, so vsl_assert
        // must evaluate its argument in every build.
        if (EC_KEY_get0_private_key(encryption_key.get()))
                vsl_assert(
                    EC_KEY_set_method(encryption_key.get(), EC_KEY_OpenSSL()));

        vsl_key *key = alloc_key();

        key->signing_key = signing_key.release();
        key->encryption_key = encryption_key.release();
        key->label =
            vsl_strdup(flags & VSL_KEY_PARAM_LABEL ? params->label : "");
        if (flags & VSL_KEY_PARAM_POW_DIFFICULTY) {
                key->pow_per_byte = params->pow_per_byte;
                key->pow_extra_bytes = params->pow_extra_bytes;
        } else {
                key->pow_per_byte = VSL_POW_DEFAULT_PER_BYTE;
                key->pow_extra_bytes = VSL_POW_DEFAULT_EXTRA_BYTES;
        }
        key->last_pubkey_send_time = flags & VSL_KEY_PARAM_LAST_PUBKEY_SEND_TIME
                                         ? params->last_pubkey_send_time
                                         : 0;
        key->enabled = flags & VSL_KEY_PARAM_ENABLED ? params->enabled : true;
        key->decoy = flags & VSL_KEY_PARAM_DECOY ? params->decoy : false;
        key->chan = flags & VSL_KEY_PARAM_CHAN ? params->chan : false;

        int version = flags & VSL_KEY_PARAM_VERSION ? params->version : 4;
        int stream = flags & VSL_KEY_PARAM_STREAM ? params->stream : 1;

        // A given hash is stored without comparing it with the keys, so the caller must pass the
        // one that belongs to them.
        if (flags & VSL_KEY_PARAM_RIPE) {
                key->address.version = static_cast<uint8_t>(version);
                key->address.stream = static_cast<uint8_t>(stream);
                memcpy(key->address.ripe, params->ripe, VSL_ADDRESS_RIPE_SIZE);
        } else {
                uint8_t public_signing_key[VSL_ECC_PUBLIC_KEY_SIZE];
                uint8_t public_encryption_key[VSL_ECC_PUBLIC_KEY_SIZE];

                // Read back from the key objects because params may hold only private keys. The +
                // 1 below skips the format byte that starts the full form.
                vsl_ecc_get_pub_key(ecc, key->signing_key, public_signing_key);
                vsl_ecc_get_pub_key(ecc, key->encryption_key,
                                    public_encryption_key);
                vsl_address_from_network_keys(&key->address, version, stream,
                                              public_signing_key + 1,
                                              public_encryption_key + 1);
        }

        // Needs the finished address, so it follows both branches.
        vsl_address_get_tag(&key->address, key->tag, key->tag_private_key);

        return key;
}

// Fields are copied one by one because the count must start afresh; a field added to vsl_key has
// to be added here and in vsl_key_new.
vsl_key *vsl_key_copy(const vsl_key *key)
{
        vsl_key *copy = alloc_key();

        copy->address = key->address;
        memcpy(copy->tag, key->tag, sizeof copy->tag);
        memcpy(copy->tag_private_key, key->tag_private_key,
               sizeof copy->tag_private_key);
        copy->label = vsl_strdup(key->label);
        copy->pow_per_byte = key->pow_per_byte;
        copy->pow_extra_bytes = key->pow_extra_bytes;
        copy->last_pubkey_send_time = key->last_pubkey_send_time;
        // The duplicates keep the key objects' method as well.
        copy->signing_key = EC_KEY_dup(key->signing_key);
        vsl_assert(copy->signing_key != nullptr);
        copy->encryption_key = EC_KEY_dup(key->encryption_key);
        vsl_assert(copy->encryption_key != nullptr);
        copy->enabled = key->enabled;
        copy->decoy = key->decoy;
        copy->chan = key->chan;

        return copy;
}

vsl_key *vsl_key_ref(vsl_key *key)
{
        vsl_ref_count_ref(&key->ref_count);
        return key;
}

void vsl_key_unref(vsl_key *key)
{
        if (key == nullptr || !vsl_ref_count_unref(&key->ref_count))
                return;

        EC_KEY_free(key->encryption_key);
        EC_KEY_free(key->signing_key);
        vsl_free(key->label);
        // Freeing alone would leave these bytes in memory, and a plain memset just before it could
        // be optimised away.
        OPENSSL_cleanse(key->tag_private_key, sizeof key->tag_private_key);
        key->~vsl_key();
        vsl_free(key);
}

bool vsl_key_has_private(const vsl_key *key)
{
        return EC_KEY_get0_private_key(key->signing_key) != nullptr &&
               EC_KEY_get0_private_key(key->encryption_key) != nullptr;
}

const char *vsl_key_get_chan_passphrase(const vsl_key *key)
{
        // sizeof counts the terminating null, so the prefix is 8 - 1 = 7 characters: "[chan]
        // general" gives "general".
        constexpr size_t prefix_length = sizeof VSL_KEY_CHAN_LABEL_PREFIX - 1;

        if (strncmp(key->label, VSL_KEY_CHAN_LABEL_PREFIX, prefix_length) == 0)
                return key->label + prefix_length;
        return key->label;
}
