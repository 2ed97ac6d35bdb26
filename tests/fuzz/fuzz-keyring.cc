// Arbitrary objects as the network hands them to the keyring: the
// dispatcher, getpubkey requests for its keys, the pubkey index and the
// acknowledgement check all see them, and msg objects go to the crypto
// worker with the keyring's keys. Each input is one object; the keyring's
// tasks and received objects must all end before the next, and nothing may
// crash or leak.

#include "vsl-blob.h"
#include "vsl-ecc.h"
#include "vsl-key.h"
#include "vsl-keyring.h"
#include "vsl-main-context.h"
#include "vsl-network.h"
#include "vsl-store.h"
#include "vsl-util.h"

#include "fuzz-util.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace
{

vsl_store *store;
vsl_network *nw;
vsl_keyring *keyring;

// Own keys of versions 3 and 4 that were just announced, so that
// getpubkey requests for them are answered without proof of work.
void seed_keys()
{
        vsl_ecc *ecc = vsl_ecc_new();
        vsl_key *keys[2];
        for (int i = 0; i < 2; i++) {
                uint8_t signing[32], encryption[32];
                for (int j = 0; j < 32; j++) {
                        signing[j] = static_cast<uint8_t>(i * 64 + j + 1);
                        encryption[j] = static_cast<uint8_t>(i * 64 + j + 33);
                }
                vsl_key_params p{};
                p.flags = VSL_KEY_PARAM_PRIVATE_KEYS | VSL_KEY_PARAM_VERSION |
                          VSL_KEY_PARAM_LAST_PUBKEY_SEND_TIME;
                p.version = i ? 4 : 3;
                p.private_signing_key = signing;
                p.private_encryption_key = encryption;
                p.last_pubkey_send_time =
                    vsl_main_context_get_wall_clock(nullptr);
                keys[i] = vsl_key_new(ecc, &p);
                if (!keys[i])
                        abort();
        }
        vsl_store_save_keys(store, keys, 2, nullptr, nullptr);
        vsl_key_unref(keys[0]);
        vsl_key_unref(keys[1]);
        vsl_ecc_free(ecc);
}

// At the end of the run, before the directory goes.
void teardown()
{
        vsl_keyring_free(keyring);
        vsl_network_free(nw);
        vsl_store_free(store);
}

void setup()
{
        vsl_install_new_handler();

        const std::string &dir = vsl_fuzz_tmpdir();
        std::string data = dir + "/data", mail = dir + "/mail";

        // The keys file is written by a store of its own first.
        store = vsl_store_new(data.c_str(), mail.c_str(), nullptr);
        if (!store)
                abort();
        seed_keys();
        vsl_store_start(store);
        vsl_store_free(store);

        store = vsl_store_new(data.c_str(), mail.c_str(), nullptr);
        if (!store)
                abort();
        nw = vsl_network_new(false);
        vsl_network_set_store(nw, store);
        vsl_network_set_only_use_explicit_addresses(nw, true);
        keyring = vsl_keyring_new(nw);
        vsl_keyring_start(keyring);
        vsl_network_load_store(nw, false);
        vsl_keyring_load_store(keyring);
        vsl_store_start(store);
        atexit(teardown);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        if (!keyring)
                setup();

        // Straight to the keyring's listener: the network would also store
        // and announce every input.
        vsl_blob *blob = vsl_blob_new(data, size);
        vsl_signal_emit(vsl_network_get_new_object_signal(nw), blob);
        vsl_blob_unref(blob);

        // Received msg objects are followed until they are decrypted (or
        // not) and delivered.
        while (!vsl_list_empty(&keyring->tasks) ||
               !vsl_list_empty(&keyring->received))
                vsl_main_context_poll(nullptr);

        return 0;
}
