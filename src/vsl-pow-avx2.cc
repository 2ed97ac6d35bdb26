#include "vsl-pow.h"

// The nonce search on four nonces at once, one per 64-bit lane of the AVX2
// registers. Only this file is compiled for AVX2.
#define VSL_POW_LANES_TARGET "avx2"
#include "vsl-pow-lanes.h"

namespace
{

// One register per word of four lanes. Eight lanes (two registers per
// word, two independent chains of rounds) measured slower on a
// Skylake-class Xeon: state and schedule no longer fit in the sixteen
// registers and spill. On a Zen 5 they were 13 % faster (5.51 M against
// 4.87 M trials per second), but that processor searches on ZMM; the
// machines that run this path (Zen 2, processors without AVX-512) keep
// four lanes until eight are measured faster there. Neither Maj from two
// xors carried across rounds nor the rotate by 8 as a byte shuffle was
// faster on the Zen 5 at four lanes.
typedef uint64_t u64x4 __attribute__((vector_size(32)));

} // namespace

const vsl_pow_path_functions vsl_pow_avx2_functions = lanes_functions<u64x4>;
