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
        if (count_ == kMaxTerms) spill();
        term_m_[count_] = neg ? -int64_t(m) : int64_t(m);
        term_e_[count_] = e;
        ++count_;
    }

    // True when a term lay outside the held range (cannot happen for the
    // operand types the instructions take). Valid after round_to_float().
    bool out_of_range() const { return out_of_range_; }

    // The exact sum rounded once to float32 (to nearest even); a NaN result
    // is the canonical NaN 0x7FFFFFFF. An exact zero is +0 unless every term
    // was a zero of negative sign.
    float round_to_float() {
        if (nan_ || (pos_inf_ && neg_inf_)) return canonical_nan();
        if (pos_inf_) return INFINITY;
        if (neg_inf_) return -INFINITY;
        float fast;
        if (!spilled_ && round_fast(&fast)) return fast;
        spill();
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
    static constexpr int kMaxTerms = 20;

    // The same rounding in 128-bit integer arithmetic, when every term fits
    // in 120 bits above the smallest term's last bit (the usual case: the
    // products of one instruction span few binades).
    bool round_fast(float* out) const {
        if (count_ == 0) {
            *out = zero_sign_ ? -0.0f : 0.0f;
            return true;
        }
        int emin = term_e_[0];
        for (int i = 1; i < count_; ++i) emin = term_e_[i] < emin ? term_e_[i] : emin;
        unsigned __int128 pos = 0, neg = 0;
        for (int i = 0; i < count_; ++i) {
            const int64_t m = term_m_[i];
            const uint64_t mag = m < 0 ? uint64_t(-m) : uint64_t(m);
            const int shift = term_e_[i] - emin;
            if (shift + 64 - __builtin_clzll(mag) > 120) return false;
            const unsigned __int128 v = static_cast<unsigned __int128>(mag) << shift;
            if (m < 0) neg += v;
            else pos += v;
        }
        if (pos == neg) {
            *out = zero_sign_ ? -0.0f : 0.0f;
            return true;
        }
        const bool negative = neg > pos;
        const unsigned __int128 mag = negative ? neg - pos : pos - neg;  // < 2^125
        const uint64_t hi = uint64_t(mag >> 64), lo = uint64_t(mag);
        const int top = hi ? 127 - __builtin_clzll(hi) : 63 - __builtin_clzll(lo);
        const int exponent = top + emin;
        if (exponent > 127) {
            *out = negative ? -INFINITY : INFINITY;
            return true;
        }
        const int lsb_weight = exponent >= -126 ? exponent - 23 : -149;
        const int shift = lsb_weight - emin;  // bits of `mag` below the last kept bit
        uint64_t r;
        if (shift <= 0) {
            r = uint64_t(mag) << -shift;  // exact, at most 24 bits
        } else if (shift > 126) {
            r = 0;  // far below half of the smallest subnormal
        } else {
            r = uint64_t(mag >> shift);
            const unsigned __int128 rem = mag & ((static_cast<unsigned __int128>(1) << shift) - 1);
            const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
            r += (rem > half || (rem == half && (r & 1))) ? 1 : 0;
        }
        const float m = static_cast<float>(r) * pow2(lsb_weight);  // exact, or overflow to inf
        *out = negative ? -m : m;
        return true;
    }

    // 2^e as a float32, for -149 <= e <= 127.
    static float pow2(int e) {
        const uint32_t u = e >= -126 ? uint32_t(e + 127) << 23 : uint32_t(1) << (e + 149);
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }

    // Moves the stored terms into the limbs.
    void spill() {
        if (!spilled_) std::memset(limbs_, 0, sizeof limbs_);
        spilled_ = true;
        for (int i = 0; i < count_; ++i) {
            const bool neg = term_m_[i] < 0;
            const uint64_t m = neg ? uint64_t(-term_m_[i]) : uint64_t(term_m_[i]);
            const int pos = term_e_[i] + kOffset;
            if (pos < 0 || pos + 53 > (kLimbs - 1) * 32) {
                out_of_range_ = true;
                continue;
            }
            const int limb = pos / 32;
            const int shift = pos % 32;
            // m << shift spans at most 85 bits: three 32-bit chunks.
            const unsigned __int128 w = static_cast<unsigned __int128>(m) << shift;
            const int64_t c0 = int64_t(uint64_t(w) & 0xFFFFFFFFu);
            const int64_t c1 = int64_t(uint64_t(w >> 32) & 0xFFFFFFFFu);
            const int64_t c2 = int64_t(uint64_t(w >> 64) & 0xFFFFFFFFu);
            const int64_t sign = neg ? -1 : 1;
            limbs_[limb] += sign * c0;
            limbs_[limb + 1] += sign * c1;
            limbs_[limb + 2] += sign * c2;
        }
        count_ = 0;
    }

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

    int64_t limbs_[kLimbs];  // valid once spilled_
    int64_t term_m_[kMaxTerms];
    int term_e_[kMaxTerms];
    int count_ = 0;
    bool spilled_ = false;
    bool nan_ = false;
    bool pos_inf_ = false;
    bool neg_inf_ = false;
    bool zero_sign_ = true;  // all terms so far were -0 (vacuously true)
    bool out_of_range_ = false;
};

}  // namespace mma_detail
}  // namespace hostgpu
