#include "vsl-buffer.h"
#include "vsl-ecc.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace
{

// An object that is not for us tried with each of `keys` own keys, as the
// crypto worker does with every incoming msg: each attempt is an ECDH with
// the payload's ephemeral point and an HMAC that fails. Reports attempts
// and objects per second.
void BM_EccDecryptNotForUs(benchmark::State &state)
{
        vsl_ecc *ecc = vsl_ecc_new();
        std::vector<EC_KEY *> keys;
        for (int64_t i = 0; i < state.range(0); i++)
                keys.push_back(vsl_ecc_create_random_key(ecc));

        EC_KEY *stranger = vsl_ecc_create_random_key(ecc);
        std::vector<uint8_t> message(400, 0x5a);
        vsl_buffer payload, out;
        vsl_buffer_init(&payload);
        vsl_buffer_init(&out);
        vsl_ecc_encrypt_with_point(ecc, EC_KEY_get0_public_key(stranger),
                                   message.data(), message.size(), &payload);

        int64_t attempts = 0;
        for (auto _ : state) {
                for (EC_KEY *key : keys) {
                        if (vsl_ecc_decrypt(ecc, key, payload.data,
                                            payload.length, &out))
                                state.SkipWithError("decrypted with a "
                                                    "stranger's key");
                        attempts++;
                }
        }
        state.counters["attempts_per_s"] =
            benchmark::Counter(double(attempts), benchmark::Counter::kIsRate);
        state.counters["objects_per_s"] =
            benchmark::Counter(double(attempts) / double(keys.size()),
                               benchmark::Counter::kIsRate);

        vsl_buffer_destroy(&out);
        vsl_buffer_destroy(&payload);
        EC_KEY_free(stranger);
        for (EC_KEY *key : keys)
                EC_KEY_free(key);
        vsl_ecc_free(ecc);
}
BENCHMARK(BM_EccDecryptNotForUs)
    ->ArgName("keys")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond);

} // namespace
