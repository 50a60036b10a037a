// Device intrinsics for the host platform: the float32 fast-math functions,
// the explicitly rounded arithmetic, conversions, and integer bit functions,
// with the GPU's results.
//
// Flush-to-zero: the library's device code runs with single-precision
// subnormals flushed (nvcc -ftz=true, which selects the .ftz forms of the
// float32 instructions). Every float32 intrinsic here therefore flushes a
// subnormal float32 operand to a zero of its sign before computing, and a
// subnormal float32 result to a zero of its sign after rounding. This is
// done per value, never through the MXCSR DAZ/FTZ bits, which would also
// flush double precision (the GPU never flushes doubles). Double-precision
// intrinsics keep subnormals.
//
// Approximate functions (rsqrtf, __sinf, __cosf, __sincosf, __expf, __logf):
// the GPU evaluates them with approximate instructions whose error bounds
// the CUDA documentation gives (rsqrtf: 2 ulp; __sinf/__cosf: about 2^-21.4
// absolute in [-pi, pi], growing outside). Here each is the double-precision
// function of the flushed operand, rounded to float32 and flushed: within
// 1 ulp of the exact value (rsqrtf within 0.5 ulp plus 2^-50 relative), so
// well inside the GPU's bounds; callers compare with the GPU's tolerances.
//
// Conversions to integers take the flushed operand; NaN converts to 0 and
// out-of-range values saturate, as the GPU's cvt instructions do.
#ifndef HOSTGPU_INTRINSICS_H
#define HOSTGPU_INTRINSICS_H

// glibc's <math.h> declares __sinf, __cosf, __expf, __logf and __sincosf as
// real functions. Include it (and <cmath>) before the macros below so that
// those declarations are seen once, unchanged, and later inclusions are
// no-ops behind their include guards.
#include <math.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace hostgpu {
namespace intr {

inline uint32_t f2u(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
inline float u2f(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// A subnormal float32 becomes a zero of its sign; everything else is kept.
inline __attribute__((always_inline)) float ftz(float x) {
    uint32_t u = f2u(x);
    if ((u & 0x7F800000u) == 0) u &= 0x80000000u;
    return u2f(u);
}

// Rounds a double result to float32 (to nearest even) and flushes.
inline float round_ftz(double r) { return ftz(static_cast<float>(r)); }

inline float rsqrt(float x) {
    double d = ftz(x);
    // 1/sqrt(-0) = -inf, 1/sqrt(+0) = +inf, negative -> NaN, +inf -> +0.
    return round_ftz(1.0 / std::sqrt(d));
}
inline float sin(float x) { return round_ftz(std::sin(static_cast<double>(ftz(x)))); }
inline float cos(float x) { return round_ftz(std::cos(static_cast<double>(ftz(x)))); }
inline void sincos(float x, float* s, float* c) {
    *s = sin(x);
    *c = cos(x);
}
inline float exp(float x) { return round_ftz(std::exp(static_cast<double>(ftz(x)))); }
inline float log(float x) { return round_ftz(std::log(static_cast<double>(ftz(x)))); }

// Float-to-integer conversions: `r` is already rounded to an integral value
// (or NaN/inf) in double precision.
inline int to_int_sat(double r) {
    if (r != r) return 0;
    if (r <= static_cast<double>(INT_MIN)) return INT_MIN;
    if (r >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(r);
}
inline unsigned to_uint_sat(double r) {
    if (r != r) return 0u;
    if (r <= 0.0) return 0u;
    if (r >= static_cast<double>(UINT_MAX)) return UINT_MAX;
    return static_cast<unsigned>(r);
}
inline long long to_ll_sat(double r) {
    if (r != r) return 0;
    if (r <= -9223372036854775808.0) return LLONG_MIN;
    if (r >= 9223372036854775808.0) return LLONG_MAX;
    return static_cast<long long>(r);
}

}  // namespace intr
}  // namespace hostgpu

// ---- approximate single-precision functions -------------------------------

inline float rsqrtf(float x) { return hostgpu::intr::rsqrt(x); }

#define __sinf(x) (::hostgpu::intr::sin(x))
#define __cosf(x) (::hostgpu::intr::cos(x))
#define __sincosf(x, s, c) (::hostgpu::intr::sincos((x), (s), (c)))
#define __expf(x) (::hostgpu::intr::exp(x))
#define __logf(x) (::hostgpu::intr::log(x))

// ---- single precision, IEEE round to nearest, flush-to-zero ---------------
// Each is one instruction on the GPU, and nvcc inlines everything; forced
// inline here, so that a large kernel does not pay a call per operation.

#define HOSTGPU_ARITH inline __attribute__((always_inline))

HOSTGPU_ARITH float __fadd_rn(float a, float b) {
    using hostgpu::intr::ftz;
    return ftz(ftz(a) + ftz(b));
}
HOSTGPU_ARITH float __fsub_rn(float a, float b) {
    using hostgpu::intr::ftz;
    return ftz(ftz(a) - ftz(b));
}
HOSTGPU_ARITH float __fmul_rn(float a, float b) {
    using hostgpu::intr::ftz;
    return ftz(ftz(a) * ftz(b));
}
HOSTGPU_ARITH float __fdiv_rn(float a, float b) {
    using hostgpu::intr::ftz;
    return ftz(ftz(a) / ftz(b));
}
HOSTGPU_ARITH float __fmaf_rn(float a, float b, float c) {
    using hostgpu::intr::ftz;
    return ftz(std::fma(ftz(a), ftz(b), ftz(c)));
}
inline float __frcp_rn(float a) {
    using hostgpu::intr::ftz;
    return ftz(1.0f / ftz(a));
}
inline float __fsqrt_rn(float a) {
    using hostgpu::intr::ftz;
    return ftz(std::sqrt(ftz(a)));
}
// Clamps to [0, 1]; NaN gives 0.
inline float __saturatef(float x) {
    x = hostgpu::intr::ftz(x);
    if (!(x > 0.0f)) return 0.0f;
    return x < 1.0f ? x : 1.0f;
}

// ---- double precision, IEEE round to nearest, no flushing -----------------

inline double __fma_rn(double a, double b, double c) { return std::fma(a, b, c); }
inline double __dadd_rn(double a, double b) { return a + b; }
inline double __dsub_rn(double a, double b) { return a - b; }
inline double __dmul_rn(double a, double b) { return a * b; }
inline double __ddiv_rn(double a, double b) { return a / b; }
inline double __dsqrt_rn(double a) { return std::sqrt(a); }

// ---- conversions ------------------------------------------------------------

inline int __float2int_rd(float x) { return hostgpu::intr::to_int_sat(std::floor(static_cast<double>(hostgpu::intr::ftz(x)))); }
inline int __float2int_ru(float x) { return hostgpu::intr::to_int_sat(std::ceil(static_cast<double>(hostgpu::intr::ftz(x)))); }
inline int __float2int_rz(float x) { return hostgpu::intr::to_int_sat(std::trunc(static_cast<double>(hostgpu::intr::ftz(x)))); }
inline int __float2int_rn(float x) {
    // nearbyint rounds half to even in the default rounding mode.
    return hostgpu::intr::to_int_sat(std::nearbyint(static_cast<double>(hostgpu::intr::ftz(x))));
}
inline unsigned __float2uint_rn(float x) {
    return hostgpu::intr::to_uint_sat(std::nearbyint(static_cast<double>(hostgpu::intr::ftz(x))));
}
inline unsigned __float2uint_rd(float x) {
    return hostgpu::intr::to_uint_sat(std::floor(static_cast<double>(hostgpu::intr::ftz(x))));
}
inline unsigned __float2uint_rz(float x) {
    return hostgpu::intr::to_uint_sat(std::trunc(static_cast<double>(hostgpu::intr::ftz(x))));
}
inline long long __float2ll_rd(float x) { return hostgpu::intr::to_ll_sat(std::floor(static_cast<double>(hostgpu::intr::ftz(x)))); }
inline long long __float2ll_rn(float x) {
    return hostgpu::intr::to_ll_sat(std::nearbyint(static_cast<double>(hostgpu::intr::ftz(x))));
}
inline int __double2int_rd(double x) { return hostgpu::intr::to_int_sat(std::floor(x)); }
inline int __double2int_rn(double x) { return hostgpu::intr::to_int_sat(std::nearbyint(x)); }
inline int __double2int_rz(double x) { return hostgpu::intr::to_int_sat(std::trunc(x)); }
inline float __double2float_rn(double x) { return hostgpu::intr::round_ftz(x); }
inline float __int2float_rn(int i) { return static_cast<float>(i); }
inline float __uint2float_rn(unsigned u) { return static_cast<float>(u); }
inline double __int2double_rn(int i) { return static_cast<double>(i); }

inline int __float_as_int(float f) { return static_cast<int>(hostgpu::intr::f2u(f)); }
inline unsigned __float_as_uint(float f) { return hostgpu::intr::f2u(f); }
inline float __int_as_float(int i) { return hostgpu::intr::u2f(static_cast<uint32_t>(i)); }
inline float __uint_as_float(unsigned u) { return hostgpu::intr::u2f(u); }
inline long long __double_as_longlong(double d) {
    long long r;
    std::memcpy(&r, &d, 8);
    return r;
}
inline double __longlong_as_double(long long l) {
    double r;
    std::memcpy(&r, &l, 8);
    return r;
}

// ---- integer intrinsics -------------------------------------------------------

inline unsigned __umulhi(unsigned a, unsigned b) {
    return static_cast<unsigned>((static_cast<unsigned long long>(a) * b) >> 32);
}
inline int __mulhi(int a, int b) { return static_cast<int>((static_cast<long long>(a) * b) >> 32); }
inline unsigned long long __umul64hi(unsigned long long a, unsigned long long b) {
    return static_cast<unsigned long long>((static_cast<unsigned __int128>(a) * b) >> 64);
}
inline long long __mul64hi(long long a, long long b) {
    return static_cast<long long>((static_cast<__int128>(a) * b) >> 64);
}
inline int __popc(unsigned x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
// Position (1-based) of the least significant set bit; 0 for 0.
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
// Leading zeros; 32 (64) for 0.
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x)); }
inline int __clzll(long long x) { return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x)); }
inline unsigned __brev(unsigned x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
    return __builtin_bswap32(x);
}
inline unsigned long long __brevll(unsigned long long x) {
    return (static_cast<unsigned long long>(__brev(static_cast<unsigned>(x))) << 32) |
           __brev(static_cast<unsigned>(x >> 32));
}

// ---- loads --------------------------------------------------------------------

// Read-only cached load: a plain load on the host.
template <typename T>
inline T __ldg(const T* p) {
    return *p;
}

#endif  // HOSTGPU_INTRINSICS_H
