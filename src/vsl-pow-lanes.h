#ifndef VSL_POW_LANES_H
#define VSL_POW_LANES_H

// The nonce trial in the 64-bit lanes of vector registers, shared by the
// vector paths of the search. Only the files of those paths include it,
// each after defining VSL_POW_LANES_TARGET to its target attribute
// ("avx2", "avx512f,avx512vl"): every function here is compiled for that
// target, and all of it has internal linkage, so no instruction of one
// path can leak into another file or into the scalar code through a
// merged inline function. The caller checks the processor first.
//
// A trial is two SHA-512 compressions of single padded blocks: nonce ||
// initial hash (72 bytes), then the 64-byte digest of that. Both message
// schedules are mostly fixed: in the first block only word 0 changes with
// the nonce, in the second words 8 to 15 are always the padding. Which
// schedule words are fixed, and which parts of the others are, is worked
// out at compile time; the fixed parts are summed once per search (first
// block) or once for all (second block), leaving the vector code only the
// terms that vary. The rotates, Ch, Maj and the three-way xors are written
// plainly: with AVX-512 both g++ and clang turn them into vprorq and
// vpternlogq, with AVX2 into shift pairs and single logic operations.

#ifndef VSL_POW_LANES_TARGET
#error "define VSL_POW_LANES_TARGET before including vsl-pow-lanes.h"
#endif

#include "vsl-pow.h"

#include <cstddef>
#include <cstdint>
#include <utility>

// Unoptimised, the fully unrolled rounds run some fifty times slower, too
// slow even for the tests of a debug build; optimised builds keep their own
// level.
#if defined(__GNUC__) && !defined(__clang__) && !defined(__OPTIMIZE__)
#pragma GCC optimize("O2")
#endif

#define VSL_POW_LANES __attribute__((target(VSL_POW_LANES_TARGET)))
#define VSL_POW_LANES_INLINE                                                   \
        __attribute__((target(VSL_POW_LANES_TARGET), always_inline)) inline

namespace
{

constexpr uint64_t K[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL,
    0xe9b5dba58189dbbcULL, 0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL,
    0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL, 0xd807aa98a3030242ULL,
    0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL,
    0xc19bf174cf692694ULL, 0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL,
    0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL, 0x2de92c6f592b0275ULL,
    0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL,
    0xbf597fc7beef0ee4ULL, 0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL,
    0x06ca6351e003826fULL, 0x142929670a0e6e70ULL, 0x27b70a8546d22ffcULL,
    0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL,
    0x92722c851482353bULL, 0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL,
    0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL, 0xd192e819d6ef5218ULL,
    0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL,
    0x34b0bcb5e19b48a8ULL, 0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL,
    0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL, 0x748f82ee5defb2fcULL,
    0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL,
    0xc67178f2e372532bULL, 0xca273eceea26619cULL, 0xd186b8c721c0c207ULL,
    0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL, 0x06f067aa72176fbaULL,
    0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL,
    0x431d67c49c100d4cULL, 0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL,
    0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

constexpr uint64_t IV[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL,
                            0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
                            0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                            0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// The scalar forms work out the constants at compile time (and the first
// block's once per search); they stay free of the target attribute.
constexpr uint64_t rotr(uint64_t x, int n)
{
        return (x >> n) | (x << (64 - n));
}
constexpr uint64_t big_sigma0(uint64_t x)
{
        return rotr(x, 28) ^ rotr(x, 34) ^ rotr(x, 39);
}
constexpr uint64_t big_sigma1(uint64_t x)
{
        return rotr(x, 14) ^ rotr(x, 18) ^ rotr(x, 41);
}
constexpr uint64_t small_sigma0(uint64_t x)
{
        return rotr(x, 1) ^ rotr(x, 8) ^ (x >> 7);
}
constexpr uint64_t small_sigma1(uint64_t x)
{
        return rotr(x, 19) ^ rotr(x, 61) ^ (x >> 6);
}

// Which schedule words of a block are fixed for a whole search: words
// [first_fixed, 16) of the block itself and every later word whose four
// terms (t - 2, t - 7, t - 15, t - 16) are all fixed. For a varying word,
// fixed_term[t] says whether any of its terms is fixed, i.e. whether it has
// a constant part to add.
struct shape {
        bool fixed[80];
        bool fixed_term[80];
};

constexpr shape make_shape(int first_fixed)
{
        shape s{};
        for (int t = 0; t < 16; t++)
                s.fixed[t] = t >= first_fixed;
        for (int t = 16; t < 80; t++) {
                bool a = s.fixed[t - 2], b = s.fixed[t - 7];
                bool c = s.fixed[t - 15], d = s.fixed[t - 16];
                s.fixed[t] = a && b && c && d;
                s.fixed_term[t] = a || b || c || d;
        }
        return s;
}

// The block words 0..15 given (only the fixed ones are read), fills in
// every fixed word of the schedule and, for each varying word, the sum of
// its fixed terms.
constexpr void fill_constants(const shape &s, uint64_t *w)
{
        for (int t = 16; t < 80; t++) {
                uint64_t sum = 0;
                if (s.fixed[t - 2])
                        sum += small_sigma1(w[t - 2]);
                if (s.fixed[t - 7])
                        sum += w[t - 7];
                if (s.fixed[t - 15])
                        sum += small_sigma0(w[t - 15]);
                if (s.fixed[t - 16])
                        sum += w[t - 16];
                w[t] = sum;
        }
}

// Round 0 starts from the initial values and adds w0, the varying word 0:
// a and e come out as a constant plus w0. Returns those constants.
constexpr void round0_constants(uint64_t *a_part, uint64_t *e_part)
{
        uint64_t a = IV[0], b = IV[1], c = IV[2], d = IV[3];
        uint64_t e = IV[4], f = IV[5], g = IV[6], h = IV[7];
        uint64_t t1 = h + big_sigma1(e) + (g ^ (e & (f ^ g))) + K[0];
        uint64_t t2 = big_sigma0(a) + ((a & b) | (c & (a | b)));
        *a_part = t1 + t2;
        *e_part = d + t1;
}

constexpr shape first_shape = make_shape(1);
constexpr shape second_shape = make_shape(8);
static_assert(first_shape.fixed[17] && !first_shape.fixed[18] &&
              first_shape.fixed[21] && !first_shape.fixed[23]);

// What each word t of a block's schedule contributes besides its varying
// terms: K[t] + W[t] for a fixed word (the whole addend of its round), the
// sum of the fixed terms for a varying word.
constexpr void fill_addends(const shape &s, const uint64_t *w, uint64_t *add)
{
        for (int t = 0; t < 80; t++)
                add[t] = s.fixed[t] ? K[t] + w[t] : w[t];
}

// The second block is the same for every trial: known at compile time.
struct second_block_constants {
        uint64_t add[80];
        constexpr second_block_constants() : add{}
        {
                uint64_t w[80] = {};
                w[8] = uint64_t(1) << 63; // padding bit after 64 bytes
                w[15] = 64 * 8;           // message length in bits
                fill_constants(second_shape, w);
                fill_addends(second_shape, w, add);
        }
};
constexpr second_block_constants second_constants;

struct round0 {
        uint64_t a, e;
        constexpr round0() : a(0), e(0) { round0_constants(&a, &e); }
};
constexpr round0 round0_parts;

// The vector code, for V a GCC vector of 64-bit unsigned lanes.
template <typename V>
constexpr int lanes_of = int(sizeof(V) / sizeof(uint64_t));

// The first block's addends for one search, each already in every lane:
// the rounds add them straight from memory.
template <typename V> struct first_block_constants {
        V add[80];
};

template <typename V> VSL_POW_LANES_INLINE V splat(uint64_t x)
{
        V zero = {};
        return zero + x;
}

template <int n, typename V> VSL_POW_LANES_INLINE V rotr(V x)
{
        return (x >> n) | (x << (64 - n));
}
template <typename V> VSL_POW_LANES_INLINE V big_sigma0(V x)
{
        return rotr<28>(x) ^ rotr<34>(x) ^ rotr<39>(x);
}
template <typename V> VSL_POW_LANES_INLINE V big_sigma1(V x)
{
        return rotr<14>(x) ^ rotr<18>(x) ^ rotr<41>(x);
}
template <typename V> VSL_POW_LANES_INLINE V small_sigma0(V x)
{
        return rotr<1>(x) ^ rotr<8>(x) ^ (x >> 7);
}
template <typename V> VSL_POW_LANES_INLINE V small_sigma1(V x)
{
        return rotr<19>(x) ^ rotr<61>(x) ^ (x >> 6);
}

template <typename V> struct state {
        V a, b, c, d, e, f, g, h;
};

// One round, given its whole addend K[t] + W[t].
template <typename V> VSL_POW_LANES_INLINE void round(state<V> &s, V kw)
{
        V t1 = s.h + big_sigma1(s.e) + (s.g ^ (s.e & (s.f ^ s.g))) + kw;
        V t2 = big_sigma0(s.a) + ((s.a & s.b) | (s.c & (s.a | s.b)));
        s.h = s.g;
        s.g = s.f;
        s.f = s.e;
        s.e = s.d + t1;
        s.d = s.c;
        s.c = s.b;
        s.b = s.a;
        s.a = t1 + t2;
}

// The addend of word t of the first (per search) or second (constant)
// block.
template <bool First, int t, typename V>
VSL_POW_LANES_INLINE V addend(const first_block_constants<V> &first)
{
        if constexpr (First)
                return first.add[t];
        else
                return splat<V>(second_constants.add[t]);
}

// Round t and, for a varying word, its schedule word first.
template <bool First, int t, typename V>
VSL_POW_LANES_INLINE void step(state<V> &s, V *w,
                               const first_block_constants<V> &first)
{
        constexpr const shape &S = First ? first_shape : second_shape;
        if constexpr (S.fixed[t]) {
                round(s, addend<First, t>(first));
                return;
        }
        if constexpr (t >= 16) {
                V sum;
                if constexpr (S.fixed_term[t])
                        sum = addend<First, t>(first);
                else
                        sum = splat<V>(0);
                if constexpr (!S.fixed[t - 2])
                        sum += small_sigma1(w[t - 2]);
                if constexpr (!S.fixed[t - 7])
                        sum += w[t - 7];
                if constexpr (!S.fixed[t - 15])
                        sum += small_sigma0(w[t - 15]);
                if constexpr (!S.fixed[t - 16])
                        sum += w[t - 16];
                w[t] = sum;
        }
        round(s, w[t] + splat<V>(K[t]));
}

// Rounds 1 to 79, after round 0 was folded into the state.
template <bool First, typename V, int... t>
VSL_POW_LANES_INLINE void rounds(state<V> &s, V *w,
                                 const first_block_constants<V> &first,
                                 std::integer_sequence<int, t...>)
{
        (step<First, t + 1>(s, w, first), ...);
}

// Round 0 from the initial values with the varying word 0.
template <typename V> VSL_POW_LANES_INLINE state<V> after_round0(V w0)
{
        return state<V>{w0 + splat<V>(round0_parts.a),
                        splat<V>(IV[0]),
                        splat<V>(IV[1]),
                        splat<V>(IV[2]),
                        w0 + splat<V>(round0_parts.e),
                        splat<V>(IV[4]),
                        splat<V>(IV[5]),
                        splat<V>(IV[6])};
}

// The values of the trials of one vector of nonces.
template <typename V>
VSL_POW_LANES_INLINE V values(V nonces, const first_block_constants<V> &first)
{
        V w[80];
        w[0] = nonces;
        state<V> s = after_round0(nonces);
        rounds<true>(s, w, first, std::make_integer_sequence<int, 79>());

        V digest[8] = {s.a, s.b, s.c, s.d, s.e, s.f, s.g, s.h};
        for (int i = 0; i < 8; i++)
                w[i] = digest[i] + splat<V>(IV[i]);
        s = after_round0(w[0]);
        rounds<false>(s, w, first, std::make_integer_sequence<int, 79>());
        return s.a + splat<V>(IV[0]);
}

template <typename V>
VSL_POW_LANES void prepare(const uint8_t *initial_hash,
                           first_block_constants<V> *first)
{
        uint64_t w[80] = {};
        for (int i = 0; i < 8; i++) {
                uint64_t v = 0;
                for (int j = 0; j < 8; j++)
                        v = (v << 8) | initial_hash[i * 8 + j];
                w[i + 1] = v;
        }
        w[9] = uint64_t(1) << 63; // padding bit after 72 bytes
        w[15] = 72 * 8;           // message length in bits
        fill_constants(first_shape, w);
        uint64_t add[80];
        fill_addends(first_shape, w, add);
        for (int t = 0; t < 80; t++)
                first->add[t] = splat<V>(add[t]);
}

// vsl_pow_search over lanes of V: lane i of the first vector tries start +
// i * step, and each vector goes on where the previous one ended, so the
// first value at most the target in lane order is the first in nonce
// order. Lanes beyond `count` in the last vector are ignored.
template <typename V>
VSL_POW_LANES bool lanes_search(const uint8_t *initial_hash, uint64_t target,
                                uint64_t start, uint64_t step, uint64_t count,
                                uint64_t *nonce)
{
        constexpr int lanes = lanes_of<V>;
        first_block_constants<V> first;
        prepare(initial_hash, &first);

        V nonces;
        for (int i = 0; i < lanes; i++)
                nonces[i] = start + uint64_t(i) * step;
        V increment = splat<V>(step * lanes);

        for (uint64_t done = 0; done < count; done += lanes) {
                V result = values(nonces, first);
                uint64_t left = count - done;
                for (int i = 0; i < lanes && uint64_t(i) < left; i++) {
                        if (result[i] <= target) {
                                *nonce = nonces[i];
                                return true;
                        }
                }
                nonces += increment;
        }
        return false;
}

// vsl_pow_trial_values over lanes of V.
template <typename V>
VSL_POW_LANES void lanes_trial_values(const uint8_t *initial_hash,
                                      const uint64_t *nonces, size_t n,
                                      uint64_t *values_out)
{
        constexpr int lanes = lanes_of<V>;
        first_block_constants<V> first;
        prepare(initial_hash, &first);

        for (size_t done = 0; done < n; done += lanes) {
                V v = splat<V>(0);
                for (int i = 0; i < lanes && done + i < n; i++)
                        v[i] = nonces[done + i];
                V result = values(v, first);
                for (int i = 0; i < lanes && done + i < n; i++)
                        values_out[done + i] = result[i];
        }
}

// The path's entry in the table of vsl-pow.cc.
template <typename V>
constexpr vsl_pow_path_functions lanes_functions = {lanes_search<V>,
                                                    lanes_trial_values<V>};

} // namespace

#endif
