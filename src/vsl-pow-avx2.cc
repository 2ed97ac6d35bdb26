#include "vsl-pow.h"

// The nonce search on four nonces at once, one per 64-bit lane of the AVX2
// registers. Only this file is compiled for AVX2.
#define VSL_POW_LANES_TARGET "avx2"
#include "vsl-pow-lanes.h"

namespace
{

// One register per word of four lanes. Eight lanes (two registers per
// word, two independent chains of rounds) measured slower: state and
// schedule no longer fit in the sixteen registers and spill.
typedef uint64_t u64x4 __attribute__((vector_size(32)));

} // namespace

const vsl_pow_path_functions vsl_pow_avx2_functions = lanes_functions<u64x4>;
