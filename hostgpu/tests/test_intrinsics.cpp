// Float32 device intrinsics: flush-to-zero of operands and results, single
// rounding, conversion edges, approximate functions within their documented
// error, and the integer bit functions.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include <hostgpu/intrinsics.h>

#include "test_bits.h"

namespace {

const float kSub = 1e-40f;  // a float32 subnormal

TEST(Intrinsics, RoundedArithmeticFlushesSubnormalOperandsAndResults) {
    struct row {
        const char* what;
        float got;
        float expected;
    };
    const row rows[] = {
        {"mul result", __fmul_rn(1e-20f, 1e-20f), 0.0f},
        {"mul result sign", __fmul_rn(-1e-20f, 1e-20f), -0.0f},
        {"mul operand", __fmul_rn(kSub, 1e30f), 0.0f},
        {"add operand", __fadd_rn(kSub, 0.0f), 0.0f},
        {"add operand sign", __fadd_rn(-kSub, -0.0f), -0.0f},
        {"add result", __fadd_rn(FLT_MIN, -0x1.8p-126f), -0.0f},
        {"sub result", __fsub_rn(0x1.8p-126f, FLT_MIN), 0.0f},
        {"div operand", __fdiv_rn(kSub, 1e-30f), 0.0f},
        {"div result", __fdiv_rn(FLT_MIN, 4.0f), 0.0f},
        {"fma operand a", __fmaf_rn(kSub, 1e30f, 1.0f), 1.0f},
        {"fma operand c", __fmaf_rn(-0.0f, 1.0f, -kSub), -0.0f},
        {"fma result", __fmaf_rn(1.5f, FLT_MIN, -FLT_MIN), 0.0f},
        {"normal kept", __fmul_rn(FLT_MIN, 1.0f), FLT_MIN},
        {"saturate subnormal", __saturatef(kSub), 0.0f},
    };
    for (const row& r : rows) EXPECT_EQ(fbits(r.got), fbits(r.expected)) << r.what;

    // Fused: (1 + 2^-12)^2 - (1 + 2^-11) = 2^-24 only without an intermediate rounding.
    EXPECT_EQ(__fmaf_rn(1.0f + 0x1p-12f, 1.0f + 0x1p-12f, -(1.0f + 0x1p-11f)), 0x1p-24f);
    EXPECT_EQ(__fadd_rn(__fmul_rn(1.0f + 0x1p-12f, 1.0f + 0x1p-12f), -(1.0f + 0x1p-11f)), 0.0f);

    // Double precision never flushes, and nothing leaves flush-to-zero set in
    // the floating-point unit: plain float and double arithmetic keep subnormals.
    EXPECT_EQ(__dmul_rn(1e-160, 1e-160), 1e-160 * 1e-160);
    EXPECT_NE(__dmul_rn(1e-160, 1e-160), 0.0);
    EXPECT_EQ(__fma_rn(1e-300, 1e-10, 1e-320), std::fma(1e-300, 1e-10, 1e-320));
    EXPECT_EQ(__dadd_rn(4.9e-324, 4.9e-324), 2 * 4.9e-324);
    // Correctly rounded square root, subnormals kept.
    EXPECT_EQ(__dsqrt_rn(2.0), 1.4142135623730951);
    EXPECT_EQ(__dsqrt_rn(4e-320), std::sqrt(4e-320));
    volatile float vf = kSub;
    volatile double vd = 1e-310;
    EXPECT_NE(vf * 1.0f, 0.0f);
    EXPECT_NE(vd * 1.0, 0.0);
}

TEST(Intrinsics, FloatToIntegerConversionEdges) {
    struct row {
        float in;
        int rd, rn;
        unsigned urn;
    };
    const float nan = std::nanf("");
    const row rows[] = {
        {nan, 0, 0, 0u},
        {INFINITY, INT_MAX, INT_MAX, UINT_MAX},
        {-INFINITY, INT_MIN, INT_MIN, 0u},
        {2147483648.0f, INT_MAX, INT_MAX, 2147483648u},
        {2147483520.0f, 2147483520, 2147483520, 2147483520u},  // largest float below 2^31
        {-2147483648.0f, INT_MIN, INT_MIN, 0u},
        {-2147483649.0f, INT_MIN, INT_MIN, 0u},  // rounds to -2^31 as a float
        {-3e9f, INT_MIN, INT_MIN, 0u},
        {4294967040.0f, INT_MAX, INT_MAX, 4294967040u},
        {5e9f, INT_MAX, INT_MAX, UINT_MAX},
        {-0.5f, -1, 0, 0u},
        {0.5f, 0, 0, 0u},
        {1.5f, 1, 2, 2u},
        {2.5f, 2, 2, 2u},
        {-2.5f, -3, -2, 0u},
        {-1.0f, -1, -1, 0u},
        {1.9999999f, 1, 2, 2u},
        {-kSub, 0, 0, 0u},  // flushed to -0 first: floor is 0, not -1
        {kSub, 0, 0, 0u},
    };
    for (const row& r : rows) {
        EXPECT_EQ(__float2int_rd(r.in), r.rd) << r.in;
        EXPECT_EQ(__float2int_rn(r.in), r.rn) << r.in;
        EXPECT_EQ(__float2uint_rn(r.in), r.urn) << r.in;
    }
    EXPECT_EQ(__int2float_rn(16777217), 16777216.0f);  // tie to even
    EXPECT_EQ(__int2float_rn(16777219), 16777220.0f);
    EXPECT_EQ(__int2float_rn(INT_MIN), -2147483648.0f);
}

TEST(Intrinsics, IntegerBitFunctions) {
    EXPECT_EQ(__umulhi(0xFFFFFFFFu, 0xFFFFFFFFu), 0xFFFFFFFEu);
    EXPECT_EQ(__umulhi(0x80000000u, 4u), 2u);
    EXPECT_EQ(__umulhi(12345u, 6789u), 0u);
    EXPECT_EQ(__mulhi(-1, 1), -1);
    EXPECT_EQ(__mulhi(INT_MIN, INT_MIN), 0x40000000);
    EXPECT_EQ(__popc(0u), 0);
    EXPECT_EQ(__popc(0xFFFFFFFFu), 32);
    EXPECT_EQ(__popc(0x80000001u), 2);
    EXPECT_EQ(__ffs(0), 0);
    EXPECT_EQ(__ffs(1), 1);
    EXPECT_EQ(__ffs(0x10), 5);
    EXPECT_EQ(__ffs(int(0x80000000u)), 32);
    EXPECT_EQ(__clz(0), 32);
    EXPECT_EQ(__clz(1), 31);
    EXPECT_EQ(__clz(-1), 0);
    EXPECT_EQ(__brev(1u), 0x80000000u);
    EXPECT_EQ(__brev(0x12345678u), 0x1E6A2C48u);
    const int data[3] = {7, 8, 9};
    EXPECT_EQ(__ldg(data + 1), 8);
    EXPECT_EQ(__saturatef(std::nanf("")), 0.0f);
    EXPECT_EQ(__saturatef(-3.0f), 0.0f);
    EXPECT_EQ(__saturatef(0.25f), 0.25f);
    EXPECT_EQ(__saturatef(7.0f), 1.0f);
}

// Distance in units in the last place of the reference.
double ulps(float got, double ref) {
    const float r = static_cast<float>(ref);
    const double ulp = std::ldexp(1.0, std::max(std::ilogb(r), -126) - 23);
    return std::fabs(static_cast<double>(got) - ref) / ulp;
}

TEST(Intrinsics, ApproximateFunctionsWithinOneUlpAndFlushed) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> wide(-100.0f, 100.0f);
    std::uniform_real_distribution<float> logexp(-30.0f, 30.0f);
    for (int i = 0; i < 200000; ++i) {
        const float x = wide(rng);
        const float p = std::exp2(logexp(rng));
        ASSERT_LE(ulps(rsqrtf(p), 1.0 / std::sqrt(double(p))), 0.501) << p;
        ASSERT_LE(ulps(__sinf(x), std::sin(double(x))), 1.0) << x;
        ASSERT_LE(ulps(__cosf(x), std::cos(double(x))), 1.0) << x;
        ASSERT_LE(ulps(__expf(x * 0.8f), std::exp(double(x * 0.8f))), 1.0) << x;
        ASSERT_LE(ulps(__logf(p), std::log(double(p))), 1.0) << p;
    }
    float s, c;
    __sincosf(0.5f, &s, &c);
    EXPECT_EQ(s, __sinf(0.5f));
    EXPECT_EQ(c, __cosf(0.5f));

    struct row {
        const char* what;
        float got;
        float expected;
    };
    const row rows[] = {
        {"rsqrt +0", rsqrtf(0.0f), INFINITY},
        {"rsqrt -0", rsqrtf(-0.0f), -INFINITY},
        {"rsqrt subnormal", rsqrtf(kSub), INFINITY},
        {"rsqrt inf", rsqrtf(INFINITY), 0.0f},
        {"rsqrt 4", rsqrtf(4.0f), 0.5f},
        {"sin subnormal", __sinf(-kSub), -0.0f},
        {"cos subnormal", __cosf(kSub), 1.0f},
        {"exp subnormal result", __expf(-100.0f), 0.0f},
        {"exp 0", __expf(0.0f), 1.0f},
        {"log subnormal", __logf(kSub), -INFINITY},
        {"log 1", __logf(1.0f), 0.0f},
    };
    for (const row& r : rows) EXPECT_EQ(fbits(r.got), fbits(r.expected)) << r.what;
    EXPECT_TRUE(std::isnan(rsqrtf(-1.0f)));
    EXPECT_TRUE(std::isnan(__logf(-1.0f)));
    // <cmath> is untouched by the macros.
    EXPECT_EQ(std::sin(0.5), ::sin(0.5));
    EXPECT_EQ(sinf(0.5f), std::sin(0.5f));
}

}  // namespace
