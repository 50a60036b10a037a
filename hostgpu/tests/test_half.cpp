// IEEE binary16 (__half, __half2): conversions exhaustively and arithmetic on
// a large random sample, against an exactly rounded model written here with
// integers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <cuda_fp16.h>

#include "test_bits.h"

namespace {

using i128 = __int128;

uint16_t hb(__half h) { return __half_as_ushort(h); }
__half hv(uint16_t b) { return __ushort_as_half(b); }

bool is_nan16(uint16_t h) { return (h & 0x7FFF) > 0x7C00; }

// Model: a finite binary16 value as an integer multiple of 2^-24.
int64_t units24(uint16_t h) {
    const int e = (h >> 10) & 31, m = h & 1023;
    const int64_t mag = e == 0 ? m : int64_t(1024 + m) << (e - 1);
    return (h & 0x8000) ? -mag : mag;
}

// The non-negative finite binary16 values in ascending order, as multiples of
// 2^-48, followed by the overflow threshold 65520.
const std::vector<i128>& magnitudes48() {
    static const std::vector<i128> table = [] {
        std::vector<i128> t;
        for (uint16_t h = 0; h <= 0x7BFF; ++h) t.push_back(i128(units24(h)) << 24);
        t.push_back(i128(65520) << 48);
        return t;
    }();
    return table;
}

// Rounds x * 2^-48 to binary16, to nearest even; `negative_zero` gives the
// sign of an exact zero.
uint16_t round48(i128 x, bool negative_zero) {
    if (x == 0) return negative_zero ? 0x8000 : 0;
    const uint16_t sign = x < 0 ? 0x8000 : 0;
    const i128 mag = x < 0 ? -x : x;
    const auto& t = magnitudes48();
    if (mag >= t.back()) return sign | 0x7C00;
    // First value above mag; the one below it is <= mag.
    const size_t hi = size_t(std::upper_bound(t.begin(), t.end() - 1, mag) - t.begin());
    const size_t lo = hi - 1;
    if (mag == t[lo]) return sign | uint16_t(lo);
    if (hi == t.size() - 1) return sign | uint16_t(lo);  // between 65504 and 65520
    const i128 dlo = mag - t[lo], dhi = t[hi] - mag;
    if (dlo < dhi) return sign | uint16_t(lo);
    if (dhi < dlo) return sign | uint16_t(hi);
    return sign | uint16_t((lo & 1) ? hi : lo);
}

// x exactly as a multiple of 2^-48, for floats that are such multiples.
i128 float_units48(float f) {
    int e;
    const double m = std::frexp(std::fabs(static_cast<double>(f)), &e);  // f = m * 2^e
    const i128 mant = static_cast<i128>(std::ldexp(m, 24));                // 24-bit integer
    const int shift = e - 24 + 48;
    const i128 mag = shift >= 0 ? (mant << shift) : (mant >> -shift);
    return f < 0 ? -mag : mag;
}

TEST(Half, EveryHalfWidensExactly) {
    for (uint32_t u = 0; u < 0x10000; ++u) {
        const uint16_t h = uint16_t(u);
        const float f = __half2float(hv(h));
        if (is_nan16(h)) {
            // Sign and payload kept, quiet bit set.
            const uint32_t expected = (uint32_t(h & 0x8000) << 16) | 0x7FC00000u | (uint32_t(h & 0x3FF) << 13);
            EXPECT_EQ(fbits(f), expected) << std::hex << h;
        } else if ((h & 0x7FFF) == 0x7C00) {
            EXPECT_EQ(fbits(f), (h & 0x8000) ? 0xFF800000u : 0x7F800000u);
        } else {
            const double exact = std::ldexp(static_cast<double>(units24(h)), -24);
            ASSERT_EQ(static_cast<double>(f), exact) << std::hex << h;
            ASSERT_EQ(std::signbit(f), (h & 0x8000) != 0) << std::hex << h;
        }
    }
}

TEST(Half, FloatToHalfRoundsToNearestEvenAroundEveryHalf) {
    // Every finite half, the midpoints to its neighbours and the floats next
    // to both, with either sign.
    for (uint16_t h = 0; h <= 0x7BFF; ++h) {
        const float v = __half2float(hv(h));
        const float next = h < 0x7BFF ? __half2float(hv(uint16_t(h + 1))) : 65536.0f;
        const float mid = v + (next - v) / 2;  // exact: 12 significant bits
        const float probes[] = {v, std::nextafter(v, 0.0f), std::nextafter(v, INFINITY), mid,
                                std::nextafter(mid, 0.0f), std::nextafter(mid, INFINITY)};
        for (float p : probes) {
            if (std::fpclassify(p) == FP_SUBNORMAL) continue;  // flushed, checked below
            for (float s : {p, -p}) {
                const uint16_t expected = round48(float_units48(s), std::signbit(s));
                ASSERT_EQ(hb(__float2half(s)), expected) << s;
                ASSERT_EQ(hb(__float2half_rn(s)), expected) << s;
                ASSERT_EQ(hb(__double2half(s)), expected) << s;
            }
        }
    }
}

TEST(Half, ConversionBoundaryCases) {
    struct row {
        float in;
        uint16_t out;
    };
    const row rows[] = {
        {65504.0f, 0x7BFF},  {65519.0f, 0x7BFF},        {65519.996f, 0x7BFF},      {65520.0f, 0x7C00},
        {-65520.0f, 0xFC00}, {1e10f, 0x7C00},           {INFINITY, 0x7C00},        {-INFINITY, 0xFC00},
        {0x1p-24f, 0x0001},  {0x1p-25f, 0x0000},        {0x1.000002p-25f, 0x0001}, {0x3p-25f, 0x0002},
        {0x1p-14f, 0x0400},  {0x1.ffep-15f, 0x0400},    {-0.0f, 0x8000},           {1.0f, 0x3C00},
        {1.00048828125f, 0x3C00} /* 1 + 2^-11: tie to even */, {1.00146484375f, 0x3C02} /* 1 + 3*2^-11 */,
        {1e-40f, 0x0000},    {-1e-40f, 0x8000} /* float32 subnormals flush to zeros of their sign */,
    };
    for (const row& r : rows) EXPECT_EQ(hb(__float2half(r.in)), r.out) << r.in;

    // NaN stays NaN: sign kept, quiet bit set, leading payload bits kept.
    EXPECT_EQ(hb(__float2half(bitsf(0x7FC00000u))), 0x7E00);
    EXPECT_EQ(hb(__float2half(bitsf(0xFF800001u))), 0xFE00);  // low payload only: still a NaN
    EXPECT_EQ(hb(__float2half(bitsf(0x7FA02000u))), 0x7F01);
    EXPECT_TRUE(__hisnan(__double2half(std::nan(""))));

    // Doubles round once: 1 + 2^-11 + 2^-40 lies above the tie (through
    // float32 it would land on the tie and round to 1).
    EXPECT_EQ(hb(__double2half(1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40))), 0x3C01);
    EXPECT_EQ(hb(__double2half(65519.99999999)), 0x7BFF);
    EXPECT_EQ(hb(__double2half(std::ldexp(1.0, -25) + std::ldexp(1.0, -60))), 0x0001);
    EXPECT_EQ(hb(__double2half(-1e-300)), 0x8000);

    // __half2: x is the low half.
    const __half2 p = __floats2half2_rn(1.0f, -2.0f);
    uint32_t word;
    std::memcpy(&word, &p, 4);
    EXPECT_EQ(word, 0xC0003C00u);
    EXPECT_EQ(__low2float(p), 1.0f);
    EXPECT_EQ(__high2float(p), -2.0f);
    EXPECT_EQ(hb(__low2half(p)), 0x3C00);
    EXPECT_EQ(hb(__high2half(p)), 0xC000);
    const float2 back = __half22float2(__float22half2_rn(float2{0.5f, 65520.0f}));
    EXPECT_EQ(back.x, 0.5f);
    EXPECT_EQ(back.y, INFINITY);
    const __half2 h2 = __halves2half2(hv(0x1234), hv(0x5678));
    EXPECT_EQ(hb(h2.x), 0x1234);
    EXPECT_EQ(hb(h2.y), 0x5678);
}

// Model results of the arithmetic, or 0x7FFF when NaN.
uint16_t model_add(uint16_t a, uint16_t b, bool subtract) {
    if (subtract) b ^= 0x8000;
    if (is_nan16(a) || is_nan16(b)) return 0x7FFF;
    const bool ia = (a & 0x7FFF) == 0x7C00, ib = (b & 0x7FFF) == 0x7C00;
    if (ia && ib) return ((a ^ b) & 0x8000) ? 0x7FFF : a;
    if (ia) return a;
    if (ib) return b;
    const i128 x = (i128(units24(a)) + units24(b)) * (i128(1) << 24);  // signed: no shift
    return round48(x, (a & 0x8000) && (b & 0x8000));
}

uint16_t model_fma(uint16_t a, uint16_t b, uint16_t c, bool with_c) {
    if (!with_c) c = ((a ^ b) & 0x8000) | 0x0000;  // x*y is x*y + (zero of the product's sign)
    if (is_nan16(a) || is_nan16(b) || is_nan16(c)) return 0x7FFF;
    const bool ia = (a & 0x7FFF) == 0x7C00, ib = (b & 0x7FFF) == 0x7C00, ic = (c & 0x7FFF) == 0x7C00;
    const bool za = (a & 0x7FFF) == 0, zb = (b & 0x7FFF) == 0;
    const uint16_t psign = (a ^ b) & 0x8000;
    if ((ia && zb) || (ib && za)) return 0x7FFF;
    if (ia || ib) {
        if (ic && ((c & 0x8000) != psign)) return 0x7FFF;
        return psign | 0x7C00;
    }
    if (ic) return c;
    const i128 x = i128(units24(a)) * units24(b) + i128(units24(c)) * (i128(1) << 24);
    const bool product_zero_negative = (za || zb) && psign;
    return round48(x, product_zero_negative && (c & 0x8000));
}

TEST(Half, ArithmeticRoundsOnceOnARandomSample) {
    std::mt19937 rng(2024);
    // Mix of uniform bit patterns and operands of similar magnitude (which
    // exercise cancellation and ties), with specials sprinkled in.
    auto pick = [&rng]() -> uint16_t {
        const uint32_t r = rng();
        switch (r % 8) {
            case 0: return uint16_t(0x3800 + (r >> 8) % 0x0800);  // [0.5, 2)
            case 1: return uint16_t(((r >> 8) & 0x8000) | ((r >> 12) % 0x0400));  // subnormals
            case 2: {
                const uint16_t specials[] = {0x0000, 0x8000, 0x7C00, 0xFC00, 0x7E00, 0x7BFF, 0xFBFF, 0x0001, 0x3C00};
                return specials[(r >> 8) % 9];
            }
            default: return uint16_t(r >> 8);
        }
    };
    for (int i = 0; i < 600000; ++i) {
        const uint16_t a = pick(), b = pick(), c = pick();
        ASSERT_EQ(hb(__hadd(hv(a), hv(b))), model_add(a, b, false)) << std::hex << a << " + " << b;
        ASSERT_EQ(hb(__hsub(hv(a), hv(b))), model_add(a, b, true)) << std::hex << a << " - " << b;
        ASSERT_EQ(hb(__hmul(hv(a), hv(b))), model_fma(a, b, 0, false)) << std::hex << a << " * " << b;
        ASSERT_EQ(hb(__hfma(hv(a), hv(b), hv(c))), model_fma(a, b, c, true))
            << std::hex << a << " * " << b << " + " << c;
    }
}

TEST(Half, FmaIsFusedWhereSeparateRoundingDiffers) {
    // (1 + 2^-10)^2 = 1 + 2^-9 + 2^-20: the product alone rounds to 1 + 2^-9;
    // subtracting 1 + 2^-9 leaves 2^-20 only when fused.
    const __half a = __float2half(1.0f + 0x1p-10f), c = __float2half(-(1.0f + 0x1p-9f));
    EXPECT_EQ(__half2float(__hfma(a, a, c)), 0x1p-20f);
    EXPECT_EQ(__half2float(__hadd(__hmul(a, a), c)), 0.0f);
    // A sum that is a tie only before a tiny addend: rounds up.
    EXPECT_EQ(hb(__hfma(__float2half(1.5f), hv(0x3956) /* 683/1024 */, hv(0x0001))), 0x3C01);
    // Binary16 subnormal results are kept, not flushed.
    EXPECT_EQ(hb(__hmul(hv(0x0400), __float2half(0.5f))), 0x0200);
    EXPECT_EQ(hb(__hsub(hv(0x0401), hv(0x0400))), 0x0001);
    // Exact zeros: +0 for a cancelling sum, -0 for (-0) + (-0).
    EXPECT_EQ(hb(__hadd(hv(0x3C00), hv(0xBC00))), 0x0000);
    EXPECT_EQ(hb(__hadd(hv(0x8000), hv(0x8000))), 0x8000);
    EXPECT_EQ(hb(__hneg(hv(0x7E00))), 0xFE00);
}

TEST(Half, PairOperationsActOnEachHalf) {
    std::mt19937 rng(99);
    for (int i = 0; i < 20000; ++i) {
        const __half2 a = __halves2half2(hv(uint16_t(rng())), hv(uint16_t(rng())));
        const __half2 b = __halves2half2(hv(uint16_t(rng())), hv(uint16_t(rng())));
        const __half2 c = __halves2half2(hv(uint16_t(rng())), hv(uint16_t(rng())));
        const __half2 r[] = {__hadd2(a, b), __hsub2(a, b), __hmul2(a, b), __hfma2(a, b, c), __hneg2(a)};
        const __half lo[] = {__hadd(a.x, b.x), __hsub(a.x, b.x), __hmul(a.x, b.x), __hfma(a.x, b.x, c.x), __hneg(a.x)};
        const __half hi[] = {__hadd(a.y, b.y), __hsub(a.y, b.y), __hmul(a.y, b.y), __hfma(a.y, b.y, c.y), __hneg(a.y)};
        for (int k = 0; k < 5; ++k) {
            ASSERT_EQ(hb(r[k].x), hb(lo[k])) << k;
            ASSERT_EQ(hb(r[k].y), hb(hi[k])) << k;
        }
    }
    EXPECT_TRUE(__heq(__float2half(2.0f), __float2half(2.0f)));
    EXPECT_TRUE(__hlt(__float2half(-1.0f), __float2half(0.0f)));
    EXPECT_FALSE(__hlt(hv(0x7E00), __float2half(0.0f)));
    EXPECT_TRUE(__heq(hv(0x0000), hv(0x8000)));
}

}  // namespace
