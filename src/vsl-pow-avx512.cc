#include "vsl-pow.h"

// The nonce search with AVX-512F and VL instructions, in two widths: eight
// nonces in the 64-bit lanes of a ZMM register, or four in a YMM register,
// which keeps the core at its full clock. Both gain over AVX2 from single
// instructions for the rotates (vprorq) and for Ch, Maj and the three-way
// xors of the sigmas (vpternlogq), and from thirty-two registers, in which
// the state and the live schedule words fit without spilling. Only this
// file is compiled for AVX-512; the caller checks the processor and that
// the system saves the ZMM state.
#define VSL_POW_LANES_TARGET "avx512f,avx512vl"
#include "vsl-pow-lanes.h"

namespace
{

typedef uint64_t u64x8 __attribute__((vector_size(64)));
typedef uint64_t u64x4 __attribute__((vector_size(32)));

} // namespace

const vsl_pow_path_functions vsl_pow_avx512_functions = lanes_functions<u64x8>;
const vsl_pow_path_functions vsl_pow_avx512_ymm_functions =
    lanes_functions<u64x4>;
