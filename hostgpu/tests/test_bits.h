// Helpers shared by the host platform's tests: bit patterns of float32
// values and random binary16 operands.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>

inline uint32_t fbits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

inline float bitsf(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// The bits of a random binary16 with unbiased exponent in [-6, 6]: sums of
// products of such values (and of small float32 addends) are exact in
// double, so a reference in double rounds once, like the emulation.
inline uint16_t random_half_bits(std::mt19937& rng) {
    std::uniform_int_distribution<int> exp(-6, 6), mant(0, 1023), sign(0, 1);
    return uint16_t((sign(rng) << 15) | ((exp(rng) + 15) << 10) | mant(rng));
}
