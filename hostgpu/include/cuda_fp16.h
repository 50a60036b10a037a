// IEEE 754 binary16 for the host platform: __half, __half2 and the
// conversion and arithmetic functions device code uses.
//
// Rounding: every conversion to binary16 and every arithmetic result is
// rounded once, to nearest with ties to even. Values of magnitude 65520 or
// more (the midpoint above the largest finite 65504) become infinities.
// Binary16 subnormals are kept, never flushed: the GPU's half-precision
// arithmetic does not flush them.
//
// Float32 inputs: the library's device code runs with flush-to-zero, under
// which a float32 subnormal operand of a conversion is flushed to a zero of
// its sign. Every float32 subnormal lies far below the smallest binary16
// subnormal (2^-24) and rounds to a zero of its sign anyway, so the flush
// leaves every result unchanged; it is applied explicitly all the same.
//
// NaN: conversions between binary16 and float32/float64 keep the sign and
// the leading payload bits (those that fit) and set the quiet bit, so a NaN
// stays a NaN and never turns into an infinity. Arithmetic with a NaN result
// returns the canonical binary16 NaN 0x7FFF, as the GPU's half-precision
// units do.
//
// __half2 holds two values; .x is the low 16 bits (the first, or real,
// component), .y the high 16 bits.
#ifndef HOSTGPU_CUDA_FP16_H
#define HOSTGPU_CUDA_FP16_H

#include <cmath>
#include <cstdint>
#include <cstring>

#include <vector_types.h>

struct __half_raw {
    unsigned short x;
};

struct __half2_raw {
    unsigned short x;
    unsigned short y;
};

struct __half;
namespace hostgpu {
namespace fp16 {

template <typename To, typename From>
inline To bits_as(From v) {
    static_assert(sizeof(To) == sizeof(From), "size mismatch");
    To r;
    std::memcpy(&r, &v, sizeof r);
    return r;
}

constexpr unsigned short canonical_nan = 0x7FFF;

// Rounds a finite, nonzero magnitude given as significand * 2^exponent
// (significand < 2^63, any exponent) to binary16 magnitude bits, to nearest
// even. The caller supplies the sign.
inline unsigned short round_magnitude(uint64_t significand, int exponent) {
    // Normalise so that the leading bit is bit 63.
    int lz = __builtin_clzll(significand);
    significand <<= lz;
    exponent -= lz;
    // value = significand * 2^exponent with significand in [2^63, 2^64):
    // unbiased binary exponent of the value is exponent + 63.
    int e = exponent + 63;
    if (e >= 16) return 0x7C00;  // >= 65536: overflow
    // Number of significand bits kept: 11 for normals, fewer for subnormals
    // (the last kept bit has weight 2^-24 at least).
    int keep_lsb_weight = (e >= -14) ? e - 10 : -24;  // binary exponent of the last kept bit
    int drop = keep_lsb_weight - exponent;            // bits of `significand` below it
    uint64_t kept;
    bool round_up;
    if (drop >= 64) {
        // Everything is below the last kept bit; drop == 64 means the value
        // lies in [2^-25, 2^-24): at or above the half-way point of 2^-24.
        kept = 0;
        if (drop == 64) {
            uint64_t rest = significand << 1;  // bits below the half-way bit
            round_up = rest != 0;              // exactly 2^-25 ties to even (0)
        } else {
            round_up = false;
        }
    } else {
        kept = significand >> drop;
        uint64_t rem = drop ? (significand << (64 - drop)) : 0;  // dropped bits, left-aligned
        const uint64_t half = uint64_t(1) << 63;
        round_up = rem > half || (rem == half && (kept & 1));
    }
    kept += round_up;
    // kept now is the significand in units of 2^keep_lsb_weight.
    if (e >= -14) {
        // kept in [2^10, 2^11], 2^11 after a carry: bump the exponent.
        int be = e + 15;
        if (kept == 0x800) {
            kept = 0x400;
            ++be;
        }
        if (be >= 31) return 0x7C00;
        return static_cast<unsigned short>((be << 10) | (kept & 0x3FF));
    }
    // Subnormal: kept in units of 2^-24; a carry to 0x400 is the smallest
    // normal, whose encoding is the same integer.
    return static_cast<unsigned short>(kept);
}

inline unsigned short from_float(float f) {
    uint32_t u = bits_as<uint32_t>(f);
    unsigned short sign = static_cast<unsigned short>((u >> 16) & 0x8000);
    uint32_t a = u & 0x7FFFFFFFu;
    if (a >= 0x7F800000u) {
        if (a == 0x7F800000u) return sign | 0x7C00;
        return sign | 0x7E00 | static_cast<unsigned short>((a >> 13) & 0x3FF);
    }
    if (a < 0x00800000u) return sign;  // zero, or a float32 subnormal flushed to zero
    // Fast path for results that are binary16 normals.
    if (a >= 0x38800000u && a < 0x477FF000u) {  // [2^-14, 65520)
        uint32_t h = ((a >> 13) - ((127 - 15) << 10));
        uint32_t rem = a & 0x1FFF;
        h += (rem > 0x1000 || (rem == 0x1000 && (h & 1)));
        return sign | static_cast<unsigned short>(h);
    }
    if (a >= 0x477FF000u) return sign | 0x7C00;
    uint64_t m = (a & 0x7FFFFF) | 0x800000;
    return sign | round_magnitude(m, int(a >> 23) - 150);
}

inline unsigned short from_double(double d) {
    uint64_t u = bits_as<uint64_t>(d);
    unsigned short sign = static_cast<unsigned short>((u >> 48) & 0x8000);
    uint64_t a = u & 0x7FFFFFFFFFFFFFFFull;
    if (a >= 0x7FF0000000000000ull) {
        if (a == 0x7FF0000000000000ull) return sign | 0x7C00;
        return sign | 0x7E00 | static_cast<unsigned short>((a >> 42) & 0x3FF);
    }
    if (a == 0) return sign;
    int be = int(a >> 52);
    if (be == 0) return sign;  // double subnormal: far below 2^-25, rounds to zero
    uint64_t m = (a & 0xFFFFFFFFFFFFFull) | (uint64_t(1) << 52);
    return sign | round_magnitude(m, be - 1075);
}

inline float to_float(unsigned short h) {
    uint32_t sign = uint32_t(h & 0x8000) << 16;
    uint32_t e = (h >> 10) & 0x1F;
    uint32_t m = h & 0x3FF;
    if (e == 31) return bits_as<float>(sign | (m ? 0x7FC00000u | (m << 13) : 0x7F800000u));
    if (e == 0) {
        // Zero or subnormal: m * 2^-24, exact in float32.
        float v = static_cast<float>(m) * 5.9604644775390625e-08f;
        return sign ? -v : v;
    }
    return bits_as<float>(sign | ((e + 112) << 23) | (m << 13));
}

inline double to_double(unsigned short h) {
    float f = to_float(h);
    return static_cast<double>(f);  // exact, payload kept
}

inline bool is_nan(unsigned short h) { return (h & 0x7FFF) > 0x7C00; }

// Rounds an exactly computed double result to binary16; NaN results become
// the canonical NaN.
inline unsigned short arith_result(double r) {
    if (r != r) return canonical_nan;
    return from_double(r);
}

}  // namespace fp16
}  // namespace hostgpu

struct __align__(2) __half {
    unsigned short __x;

    __half() = default;
    constexpr __half(const __half_raw& r) : __x(r.x) {}
    __half(float f) : __x(hostgpu::fp16::from_float(f)) {}
    __half(double d) : __x(hostgpu::fp16::from_double(d)) {}
    __half& operator=(const __half_raw& r) {
        __x = r.x;
        return *this;
    }
    __half& operator=(float f) {
        __x = hostgpu::fp16::from_float(f);
        return *this;
    }
    __half& operator=(double d) {
        __x = hostgpu::fp16::from_double(d);
        return *this;
    }
    constexpr operator __half_raw() const { return __half_raw{__x}; }
    operator float() const { return hostgpu::fp16::to_float(__x); }
};

struct __align__(4) __half2 {
    __half x;
    __half y;

    __half2() = default;
    constexpr __half2(const __half& a, const __half& b) : x(a), y(b) {}
    constexpr __half2(const __half2_raw& r) : x(__half_raw{r.x}), y(__half_raw{r.y}) {}
    __half2& operator=(const __half2_raw& r) {
        x = __half_raw{r.x};
        y = __half_raw{r.y};
        return *this;
    }
    constexpr operator __half2_raw() const { return __half2_raw{x.__x, y.__x}; }
};

static_assert(sizeof(__half) == 2 && alignof(__half) == 2, "__half layout");
static_assert(sizeof(__half2) == 4 && alignof(__half2) == 4, "__half2 layout");

typedef __half half;
typedef __half2 half2;

namespace hostgpu {
namespace fp16 {
inline __half make(unsigned short bits) { return __half(__half_raw{bits}); }
}  // namespace fp16
}  // namespace hostgpu

// ---- conversions ---------------------------------------------------------

inline __half __float2half(float f) { return hostgpu::fp16::make(hostgpu::fp16::from_float(f)); }
inline __half __float2half_rn(float f) { return __float2half(f); }
inline __half __double2half(double d) { return hostgpu::fp16::make(hostgpu::fp16::from_double(d)); }
inline float __half2float(__half h) { return hostgpu::fp16::to_float(h.__x); }
inline unsigned short __half_as_ushort(__half h) { return h.__x; }
inline __half __ushort_as_half(unsigned short u) { return hostgpu::fp16::make(u); }
inline short __half_as_short(__half h) { return static_cast<short>(h.__x); }
inline __half __short_as_half(short s) { return hostgpu::fp16::make(static_cast<unsigned short>(s)); }

inline __half2 __halves2half2(__half lo, __half hi) { return __half2(lo, hi); }
inline __half2 __half2half2(__half h) { return __half2(h, h); }
inline __half2 make_half2(__half x, __half y) { return __half2(x, y); }
inline __half __low2half(__half2 h) { return h.x; }
inline __half __high2half(__half2 h) { return h.y; }
inline float __low2float(__half2 h) { return __half2float(h.x); }
inline float __high2float(__half2 h) { return __half2float(h.y); }
inline __half2 __floats2half2_rn(float lo, float hi) { return __half2(__float2half(lo), __float2half(hi)); }
inline __half2 __float2half2_rn(float f) { return __half2half2(__float2half(f)); }
inline __half2 __float22half2_rn(float2 f) { return __floats2half2_rn(f.x, f.y); }
inline float2 __half22float2(__half2 h) { return float2{__half2float(h.x), __half2float(h.y)}; }

// ---- arithmetic (one rounding each) --------------------------------------
//
// Sums, differences and products of two binary16 values are exact in double
// precision (at most 40 and 22 significant bits), so one rounding of the
// double result is the correctly rounded binary16 result.
//
// __hfma rounds the exact a*b+c once to double (std::fma) and then to
// binary16. That second rounding cannot change the result: the product has
// at most 22 significant bits and c at most 11, with bit weights no finer
// than 2^-48 and 2^-24. If a*b+c is not a double, its 54+ significant bits
// force one term to lie more than 20 bit positions below the other's last
// bit. Then either the double result differs from the larger term by bits
// below that term's last bit (so it has more significant bits than any
// binary16 midpoint, which has 12, and is no midpoint), or it equals the
// larger term: c is a binary16 value (no midpoint), and a*b equal to a
// midpoint has 12 significant bits, so its last bit is at most 2^-24 only if
// |a*b| > 2^28, where both roundings overflow to the same infinity. The
// double result is therefore a binary16 midpoint only when a*b+c is one,
// and the final rounding is the correct rounding of a*b+c.

namespace hostgpu {
namespace fp16 {
inline __half add(__half a, __half b) { return make(arith_result(to_double(a.__x) + to_double(b.__x))); }
inline __half sub(__half a, __half b) { return make(arith_result(to_double(a.__x) - to_double(b.__x))); }
inline __half mul(__half a, __half b) { return make(arith_result(to_double(a.__x) * to_double(b.__x))); }
inline __half div(__half a, __half b) {
    // A double quotient carries 53 >= 2*11+2 bits, so rounding it to binary16
    // is the correctly rounded quotient.
    return make(arith_result(to_double(a.__x) / to_double(b.__x)));
}
inline __half fma(__half a, __half b, __half c) {
    return make(arith_result(std::fma(to_double(a.__x), to_double(b.__x), to_double(c.__x))));
}
}  // namespace fp16
}  // namespace hostgpu

inline __half __hadd(__half a, __half b) { return hostgpu::fp16::add(a, b); }
inline __half __hsub(__half a, __half b) { return hostgpu::fp16::sub(a, b); }
inline __half __hmul(__half a, __half b) { return hostgpu::fp16::mul(a, b); }
inline __half __hdiv(__half a, __half b) { return hostgpu::fp16::div(a, b); }
inline __half __hfma(__half a, __half b, __half c) { return hostgpu::fp16::fma(a, b, c); }
inline __half __hneg(__half a) { return hostgpu::fp16::make(static_cast<unsigned short>(a.__x ^ 0x8000)); }
inline __half __habs(__half a) { return hostgpu::fp16::make(static_cast<unsigned short>(a.__x & 0x7FFF)); }

inline __half2 __hadd2(__half2 a, __half2 b) { return __half2(__hadd(a.x, b.x), __hadd(a.y, b.y)); }
inline __half2 __hsub2(__half2 a, __half2 b) { return __half2(__hsub(a.x, b.x), __hsub(a.y, b.y)); }
inline __half2 __hmul2(__half2 a, __half2 b) { return __half2(__hmul(a.x, b.x), __hmul(a.y, b.y)); }
inline __half2 __h2div(__half2 a, __half2 b) { return __half2(__hdiv(a.x, b.x), __hdiv(a.y, b.y)); }
inline __half2 __hfma2(__half2 a, __half2 b, __half2 c) {
    return __half2(__hfma(a.x, b.x, c.x), __hfma(a.y, b.y, c.y));
}
inline __half2 __hneg2(__half2 a) { return __half2(__hneg(a.x), __hneg(a.y)); }
inline __half2 __habs2(__half2 a) { return __half2(__habs(a.x), __habs(a.y)); }

// ---- comparisons (ordered: false when either operand is NaN, except __hne's
// unordered twin __hneu) ----------------------------------------------------

inline bool __hisnan(__half a) { return hostgpu::fp16::is_nan(a.__x); }
inline bool __hisinf(__half a) { return (a.__x & 0x7FFF) == 0x7C00; }
inline bool __heq(__half a, __half b) { return __half2float(a) == __half2float(b); }
inline bool __hne(__half a, __half b) { return !__hisnan(a) && !__hisnan(b) && __half2float(a) != __half2float(b); }
inline bool __hneu(__half a, __half b) { return __half2float(a) != __half2float(b); }
inline bool __hlt(__half a, __half b) { return __half2float(a) < __half2float(b); }
inline bool __hle(__half a, __half b) { return __half2float(a) <= __half2float(b); }
inline bool __hgt(__half a, __half b) { return __half2float(a) > __half2float(b); }
inline bool __hge(__half a, __half b) { return __half2float(a) >= __half2float(b); }

// ---- operators (as the CUDA header offers them to device code) ------------

inline __half operator+(const __half& a, const __half& b) { return __hadd(a, b); }
inline __half operator-(const __half& a, const __half& b) { return __hsub(a, b); }
inline __half operator*(const __half& a, const __half& b) { return __hmul(a, b); }
inline __half operator/(const __half& a, const __half& b) { return __hdiv(a, b); }
inline __half operator-(const __half& a) { return __hneg(a); }
inline __half& operator+=(__half& a, const __half& b) { return a = __hadd(a, b); }
inline __half& operator-=(__half& a, const __half& b) { return a = __hsub(a, b); }
inline __half& operator*=(__half& a, const __half& b) { return a = __hmul(a, b); }
inline bool operator==(const __half& a, const __half& b) { return __heq(a, b); }
inline bool operator!=(const __half& a, const __half& b) { return __hneu(a, b); }
inline bool operator<(const __half& a, const __half& b) { return __hlt(a, b); }
inline bool operator<=(const __half& a, const __half& b) { return __hle(a, b); }
inline bool operator>(const __half& a, const __half& b) { return __hgt(a, b); }
inline bool operator>=(const __half& a, const __half& b) { return __hge(a, b); }

inline __half2 operator+(const __half2& a, const __half2& b) { return __hadd2(a, b); }
inline __half2 operator-(const __half2& a, const __half2& b) { return __hsub2(a, b); }
inline __half2 operator*(const __half2& a, const __half2& b) { return __hmul2(a, b); }
inline __half2 operator-(const __half2& a) { return __hneg2(a); }

#endif  // HOSTGPU_CUDA_FP16_H
