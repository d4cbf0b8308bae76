// Four-lane double vectors and a vectorised exp, for kernels whose time goes into exp. Free of
// Python.
//
// exp(x) = 2^k * e^r with k = round(x / ln 2) and |r| <= ln 2 / 2 (Cody-Waite reduction with a
// two-part ln 2: x - k * hi is exact for every k that occurs); e^r by its Taylor polynomial of
// degree 13, whose truncation error is below 0.05 ulp there, with 1 + r kept as a rounded sum and
// its exact error so that only the last addition rounds at the result's scale. Results are within
// 0.75 ulp of the exact value for normal results (0.85 ulp where they underflow into subnormals);
// exp(0) is exactly 1, NaN gives NaN, +inf and arguments above about 709.78 give +inf, -inf and
// arguments below about -745.13 give 0.
//
// `Vec` is a GCC vector of four doubles: in code compiled for AVX2 it is one register, elsewhere
// two SSE2 halves. Both do the same IEEE operations in the same order and neither contracts a
// multiply and an add (AVX2 here never comes with FMA), so results do not depend on the CPU, on
// the lane or on the length of an array. A kernel gets an AVX2 copy by calling its body from a
// function marked MORVO_AVX2_CLONE (everything is inlined into it) and picks it with has_avx2().
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // vectors only cross always-inlined calls

namespace morvo::core::simd {

typedef double Vec __attribute__((vector_size(32)));
typedef int64_t Mask __attribute__((vector_size(32)));  // lanes all ones (true) or zero
inline constexpr std::ptrdiff_t kLanes = 4;

#define MORVO_SIMD_INLINE __attribute__((always_inline)) inline

MORVO_SIMD_INLINE Vec splat(double v) { return Vec{v, v, v, v}; }

MORVO_SIMD_INLINE Vec load(const double* p) {
    Vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

MORVO_SIMD_INLINE void store(double* p, Vec v) { std::memcpy(p, &v, sizeof v); }

// The first `count` lanes from p (all four when count >= 4), the others `fill`: for the end of
// an array, which is never read past.
MORVO_SIMD_INLINE Vec load_n(const double* p, std::ptrdiff_t count, double fill) {
    if (count >= kLanes) return load(p);
    Vec v = splat(fill);
    if (count > 0) std::memcpy(&v, p, static_cast<std::size_t>(count) * sizeof(double));
    return v;
}

MORVO_SIMD_INLINE void store_n(double* p, Vec v, std::ptrdiff_t count) {
    if (count >= kLanes)
        store(p, v);
    else if (count > 0)
        std::memcpy(p, &v, static_cast<std::size_t>(count) * sizeof(double));
}

MORVO_SIMD_INLINE bool any(Mask m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }

namespace detail {

typedef int64_t IVec __attribute__((vector_size(32)));
typedef uint64_t UVec __attribute__((vector_size(32)));  // bit patterns: shifts wrap, as meant

MORVO_SIMD_INLINE UVec bits(Vec v) {
    UVec i;
    std::memcpy(&i, &v, sizeof v);
    return i;
}

MORVO_SIMD_INLINE Vec from_bits(UVec i) {
    Vec v;
    std::memcpy(&v, &i, sizeof v);
    return v;
}

inline constexpr double kInvLn2 = 0x1.71547652b82fep+0;
inline constexpr double kLn2Hi = 0x1.62e42fefa3800p-1;  // 11 trailing zero bits: k * kLn2Hi is exact
inline constexpr double kLn2Lo = 0x1.ef35793c76730p-45;
inline constexpr double kShift = 0x1.8p52;              // x + kShift rounds x to an integer
// Below this magnitude 2^k * e^r is a normal number reached by adding k to the exponent bits.
inline constexpr double kFastLimit = 708.0;

// (e^r - 1 - r) / r^2 = 1/2! + r/3! + ... + r^11/13!, by Estrin's scheme (short dependency chains).
MORVO_SIMD_INLINE Vec expm1_tail(Vec r, Vec r2) {
    const Vec r4 = r2 * r2;
    const Vec p01 = splat(0x1.0000000000000p-1) + r * splat(0x1.5555555555555p-3);
    const Vec p23 = splat(0x1.5555555555555p-5) + r * splat(0x1.1111111111111p-7);
    const Vec p45 = splat(0x1.6c16c16c16c17p-10) + r * splat(0x1.a01a01a01a01ap-13);
    const Vec p67 = splat(0x1.a01a01a01a01ap-16) + r * splat(0x1.71de3a556c734p-19);
    const Vec p89 = splat(0x1.27e4fb7789f5cp-22) + r * splat(0x1.ae64567f544e4p-26);
    const Vec pab = splat(0x1.1eed8eff8d898p-29) + r * splat(0x1.6124613a86d09p-33);
    const Vec p03 = p01 + r2 * p23, p47 = p45 + r2 * p67, p8b = p89 + r2 * pab;
    return p03 + r4 * (p47 + r4 * p8b);
}

// x = k ln 2 + r: e^r (within [0.7, 1.42]), k as a double and k in the low 12 bits of `ki`.
struct Reduced {
    Vec e;
    Vec kd;
    UVec ki;
};

MORVO_SIMD_INLINE Reduced reduce(Vec x) {
    Vec kd = x * kInvLn2 + kShift;
    const UVec ki = bits(kd);
    kd = kd - kShift;
    // r = r_hi + r_lo: x - k * kLn2Hi is exact, only the tiny k * kLn2Lo rounds.
    const Vec r_hi = x - kd * kLn2Hi, r_lo = -(kd * kLn2Lo);
    const Vec r = r_hi + r_lo, r2 = r * r;
    const Vec head = 1.0 + r_hi;
    const Vec err = (1.0 - head) + r_hi;  // exact, as |r_hi| < 1
    return {head + ((err + r_lo) + r2 * expm1_tail(r, r2)), kd, ki};
}

// Every lane, including overflow, underflow into subnormals, infinities and NaN: the argument is
// clamped to [-746, 710] (NaN passes through the comparisons), and 2^k is applied as two normal
// factors, so e^r * 2^k1 is exact and the second product rounds once.
MORVO_SIMD_INLINE Vec exp_any(Vec x) {
    x = x > 710.0 ? splat(710.0) : x;
    x = x < -746.0 ? splat(-746.0) : x;
    const Reduced red = reduce(x);
    const IVec k = __builtin_convertvector(red.kd, IVec);
    const IVec k1 = k >> 1, k2 = k - k1;  // each within [-539, 513]
    return red.e * from_bits(UVec(k1 + 1023) << 52) * from_bits(UVec(k2 + 1023) << 52);
}

MORVO_SIMD_INLINE Mask beyond_fast_range(Vec x) {
    // Bit patterns without the sign compare as the magnitudes do (NaN above every number).
    return IVec(bits(x) & 0x7fffffffffffffff) > IVec(bits(splat(kFastLimit)));
}

MORVO_SIMD_INLINE Vec exp_fast(Vec x) {
    const Reduced red = reduce(x);
    return from_bits(bits(red.e) + (red.ki << 52));
}

}  // namespace detail

MORVO_SIMD_INLINE Vec exp(Vec x) {
    return any(detail::beyond_fast_range(x)) ? detail::exp_any(x) : detail::exp_fast(x);
}

// exp(x) for x within [-708, 708], where the caller knows it to be, without the range test; other
// arguments give meaningless lanes (that the caller discards) but never a fault.
MORVO_SIMD_INLINE Vec exp_in_range(Vec x) { return detail::exp_fast(x); }

// y[i] = exp(x[i]) for i < n (x and y may be the same array), compiled for the instruction set
// of the function it is inlined into.
MORVO_SIMD_INLINE void exp_inline(const double* x, double* y, std::ptrdiff_t n) {
    std::ptrdiff_t i = 0;
    for (; i + 2 * kLanes <= n; i += 2 * kLanes) {  // two chains at once overlap their latency
        const Vec a = load(x + i), b = load(x + i + kLanes);
        if (any(detail::beyond_fast_range(a) | detail::beyond_fast_range(b))) {
            store(y + i, detail::exp_any(a));
            store(y + i + kLanes, detail::exp_any(b));
        } else {
            store(y + i, detail::exp_fast(a));
            store(y + i + kLanes, detail::exp_fast(b));
        }
    }
    for (; i < n; i += kLanes) store_n(y + i, exp(load_n(x + i, n - i, 0.0)), n - i);
}

// log(x) for positive normal x (other lanes give meaningless values, never a fault): x = 2^k m
// with m within [sqrt(1/2), sqrt(2)), f = m - 1 exact, and log(1 + f) = 2 atanh(s), s = f / (2 + f),
// from f - f^2/2 + s (f^2/2 + R), R the atanh series in s^2 (|s| < 0.172: eleven terms leave
// under 2^-60 of f); k ln 2 with the two-part ln 2. Within about one ulp.
MORVO_SIMD_INLINE Vec log_normal(Vec x) {
    using namespace detail;
    const UVec bx = bits(x);
    // The mantissa of x with the exponent of 1, and the exponent of x as a double.
    Vec m = from_bits((bx & 0x000fffffffffffff) | 0x3ff0000000000000);
    Vec k = from_bits((bx >> 52) | 0x4330000000000000) - (0x1p52 + 1023.0);
    const Mask high = m > 0x1.6a09e667f3bcdp+0;
    m = high ? m * 0.5 : m;
    k = high ? k + 1.0 : k;
    const Vec f = m - 1.0;
    const Vec s = f / (2.0 + f), z = s * s, z2 = z * z, z4 = z2 * z2;
    // R = 2 (z/3 + z^2/5 + ... + z^11/23), by Estrin's scheme.
    const Vec c01 = splat(2.0 / 3) + z * splat(2.0 / 5), c23 = splat(2.0 / 7) + z * splat(2.0 / 9);
    const Vec c45 = splat(2.0 / 11) + z * splat(2.0 / 13), c67 = splat(2.0 / 15) + z * splat(2.0 / 17);
    const Vec c89 = splat(2.0 / 19) + z * splat(2.0 / 21);
    const Vec c03 = c01 + z2 * c23, c47 = c45 + z2 * c67;
    const Vec r = z * (c03 + z4 * (c47 + z4 * (c89 + z2 * splat(2.0 / 23))));
    const Vec hfsq = 0.5 * f * f;
    return k * kLn2Hi - ((hfsq - (s * (hfsq + r) + k * kLn2Lo)) - f);
}

#undef MORVO_SIMD_INLINE

}  // namespace morvo::core::simd

// Marks the AVX2 copy of a kernel: everything it calls is inlined into it and compiled for AVX2
// (without FMA, so both copies round alike). Elsewhere than x86-64 it is one more portable copy.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MORVO_AVX2_CLONE __attribute__((target("avx2"), flatten))
#else
#define MORVO_AVX2_CLONE __attribute__((flatten))
#endif
#define MORVO_PORTABLE_CLONE __attribute__((flatten))

namespace morvo::core {

// Whether the CPU runs AVX2, asked once.
inline bool has_avx2() noexcept {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    return has;
#else
    return false;
#endif
}

}  // namespace morvo::core

#pragma GCC diagnostic pop
