// Exact accumulation of double-precision terms, rounded once to float32: the
// arithmetic of the emulated tensor-core instructions (products of binary16
// or TF32 operands are exact doubles; their sum with the float32 addend is
// formed without any intermediate rounding and rounded once, to nearest even).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace hostgpu {
namespace mma_detail {

class exact_sum {
public:
    // Bits of weight 2^-kOffset .. 2^(kLimbs*32 - kOffset - 2) are held: products
    // of two TF32 values (float32 exponent range, 11-bit significands) have
    // their last bit at 2^-272 or above and stay below 2^256.
    static constexpr int kOffset = 288;
    static constexpr int kLimbs = 20;

    void add(double v) {
        if (v == 0.0) {
            zero_sign_ &= std::signbit(v);
            return;
        }
        zero_sign_ = false;
        if (!std::isfinite(v)) {
            if (std::isnan(v)) nan_ = true;
            else if (v > 0) pos_inf_ = true;
            else neg_inf_ = true;
            return;
        }
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        const bool neg = bits >> 63;
        const int be = int((bits >> 52) & 0x7FF);
        uint64_t m = bits & 0xFFFFFFFFFFFFFull;
        int e;  // v = m * 2^e
        if (be == 0) {
            e = -1074;
        } else {
            m |= uint64_t(1) << 52;
            e = be - 1075;
        }
        // Drop trailing zeros so that small exponents of exact products fit.
        const int tz = __builtin_ctzll(m);
        m >>= tz;
        e += tz;
        const int pos = e + kOffset;
        if (pos < 0 || pos + 53 > (kLimbs - 1) * 32) {
            out_of_range_ = true;
            return;
        }
        const int limb = pos / 32;
        const int shift = pos % 32;
        // m << shift spans at most 85 bits: three 32-bit chunks.
        const unsigned __int128 w = static_cast<unsigned __int128>(m) << shift;
        const int64_t c0 = int64_t(uint64_t(w) & 0xFFFFFFFFu);
        const int64_t c1 = int64_t(uint64_t(w >> 32) & 0xFFFFFFFFu);
        const int64_t c2 = int64_t(uint64_t(w >> 64) & 0xFFFFFFFFu);
        if (neg) {
            limbs_[limb] -= c0;
            limbs_[limb + 1] -= c1;
            limbs_[limb + 2] -= c2;
        } else {
            limbs_[limb] += c0;
            limbs_[limb + 1] += c1;
            limbs_[limb + 2] += c2;
        }
    }

    // True when a term lay outside the held range (cannot happen for the
    // operand types the instructions take).
    bool out_of_range() const { return out_of_range_; }

    // The exact sum rounded once to float32 (to nearest even); a NaN result
    // is the canonical NaN 0x7FFFFFFF. An exact zero is +0 unless every term
    // was a zero of negative sign.
    float round_to_float() const {
        if (nan_ || (pos_inf_ && neg_inf_)) return canonical_nan();
        if (pos_inf_) return INFINITY;
        if (neg_inf_) return -INFINITY;
        // Carry-propagate into 32-bit digits of a two's complement integer.
        uint32_t d[kLimbs];
        int64_t carry = 0;
        for (int i = 0; i < kLimbs; ++i) {
            const int64_t v = limbs_[i] + carry;
            d[i] = uint32_t(v);
            carry = v >> 32;  // arithmetic shift: floor division
        }
        const bool neg = carry < 0;
        if (neg) {
            // Magnitude: two's complement negation.
            uint64_t c = 1;
            for (int i = 0; i < kLimbs; ++i) {
                const uint64_t v = uint64_t(uint32_t(~d[i])) + c;
                d[i] = uint32_t(v);
                c = v >> 32;
            }
        }
        int top = -1;
        for (int i = kLimbs - 1; i >= 0; --i) {
            if (d[i]) {
                top = i * 32 + 31 - __builtin_clz(d[i]);
                break;
            }
        }
        if (top < 0) return zero_sign_ ? -0.0f : 0.0f;
        const int exponent = top - kOffset;  // value in [2^exponent, 2^(exponent+1))
        if (exponent > 127) return neg ? -INFINITY : INFINITY;
        // Weight (as a bit position) of the last kept bit: 24 significant bits
        // for normals, 2^-149 for subnormals.
        const int lsb_weight = exponent >= -126 ? exponent - 23 : -149;
        const int lsb = lsb_weight + kOffset;
        const int kept_bits = top - lsb + 1;  // 24 for normals, fewer (or none) below
        const uint64_t keep = kept_bits > 0 ? window(d, lsb) & ((uint64_t(1) << kept_bits) - 1) : 0;
        const bool round_bit = bit(d, lsb - 1);
        const bool sticky = any_below(d, lsb - 1);
        uint64_t r = keep + ((round_bit && (sticky || (keep & 1))) ? 1 : 0);
        const float mag = std::ldexp(static_cast<float>(r), lsb_weight);  // exact, or overflow to inf
        return neg ? -mag : mag;
    }

    static float canonical_nan() {
        const uint32_t u = 0x7FFFFFFFu;
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }

private:
    static bool bit(const uint32_t* d, int pos) {
        if (pos < 0) return false;
        return (d[pos / 32] >> (pos % 32)) & 1u;
    }
    static bool any_below(const uint32_t* d, int pos) {
        if (pos <= 0) return false;
        const int limb = pos / 32;
        for (int i = 0; i < limb; ++i)
            if (d[i]) return true;
        return (d[limb] & ((uint32_t(1) << (pos % 32)) - 1u)) != 0;
    }
    // 64 bits starting at bit position `pos` (>= 0 always here).
    static uint64_t window(const uint32_t* d, int pos) {
        uint64_t r = 0;
        for (int i = 0; i < 64; ++i) {
            const int p = pos + i;
            if (p >= 0 && p < kLimbs * 32 && ((d[p / 32] >> (p % 32)) & 1u)) r |= uint64_t(1) << i;
        }
        return r;
    }

    int64_t limbs_[kLimbs] = {};
    bool nan_ = false;
    bool pos_inf_ = false;
    bool neg_inf_ = false;
    bool zero_sign_ = true;  // all terms so far were -0 (vacuously true)
    bool out_of_range_ = false;
};

}  // namespace mma_detail
}  // namespace hostgpu
