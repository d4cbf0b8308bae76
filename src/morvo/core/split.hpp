// Log values split as v = 256 k + f, with k = round(v / 256) an integer (the `level`) and e^f
// kept (the `scaled` value): f is exact (v and 256 k are within a factor of two, or k = 0) and
// e^f lies within e^+-128, so ratios and sums of exponentials of log values take one exponential
// per value instead of one per pair: levels one or two apart take the constants e^-+256, e^-512.
#pragma once
#include <cmath>

#include "morvo/core/vexp.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // vectors only cross always-inlined calls

namespace morvo::core {

inline constexpr double kLevelStep = 256.0;
inline constexpr double kExpStep = 0x1.41c7a8814bebap+369;        // e^256
inline constexpr double kExpMinusStep = 0x1.9755956ad4e9cp-370;   // e^-256
inline constexpr double kExpMinusTwoSteps = 0x1.44109edb20931p-739;  // e^-512
inline constexpr double kMaxLevel = 0x1p40;  // beyond: no split (level NaN)

struct SplitValue {
    simd::Vec level;   // NaN where the value has no split (NaN, infinite or beyond kMaxLevel)
    simd::Vec scaled;  // e^f, 1.0 where there is no split
};

__attribute__((always_inline)) inline SplitValue split_value(simd::Vec x) {
    const simd::Vec k = (x * (1.0 / kLevelStep) + 0x1.8p52) - 0x1.8p52;
    const simd::Mask ok = (k >= -kMaxLevel) & (k <= kMaxLevel);  // false for NaN
    return {ok ? k : simd::splat(NAN), simd::exp_in_range(ok ? x - k * kLevelStep : 0.0)};
}

}  // namespace morvo::core

#pragma GCC diagnostic pop
