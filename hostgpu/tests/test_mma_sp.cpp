// The sparse tensor-core instruction mma.sp::ordered_metadata m16n8k16
// (float16 and TF32 operands): operands are built from a dense 2:4 matrix
// with the fragment layouts written out plainly here, and D is checked
// against a double-precision product.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <hostgpu/mma_sp.h>

#include "../src/mma_exact.h"
#include "test_bits.h"

namespace {

double half_value(uint16_t h) {
    const int e = (h >> 10) & 31, m = h & 1023;
    const double mag = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
    return (h & 0x8000) ? -mag : mag;
}

float random_addend(std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-4.0f, 4.0f);
    return u(rng);
}

const unsigned kF16Nibbles[6] = {0x4, 0x8, 0x9, 0xC, 0xD, 0xE};

struct problem {
    double a[16][16] = {};
    double b[16][8] = {};
    float c[16][8] = {};
};

void expect_d(const problem& p, const hostgpu::mma_f32x4* d) {
    for (int row = 0; row < 16; ++row) {
        for (int n = 0; n < 8; ++n) {
            double ref = p.c[row][n];
            for (int k = 0; k < 16; ++k) ref += p.a[row][k] * p.b[k][n];
            const int lane = 4 * (row % 8) + n / 2;
            const int i = (n & 1) + 2 * (row >= 8);
            ASSERT_EQ(fbits(d[lane].d[i]), fbits(static_cast<float>(ref))) << "row " << row << " column " << n;
        }
    }
}

// Builds the f16 lanes for a 2:4 matrix whose chunk (row, c) uses nibble
// kF16Nibbles[pattern(row, c)].
template <class Pattern>
void build_f16(std::mt19937& rng, Pattern pattern, problem& p, hostgpu::mma_sp_f16_lane* lanes) {
    std::memset(lanes, 0, 32 * sizeof *lanes);
    for (int row = 0; row < 16; ++row) {
        for (int c = 0; c < 4; ++c) {
            const unsigned nib = kF16Nibbles[pattern(row, c)];
            const uint16_t v0 = random_half_bits(rng), v1 = random_half_bits(rng);
            p.a[row][4 * c + (nib & 3)] = half_value(v0);
            p.a[row][4 * c + (nib >> 2)] = half_value(v1);
            const int lane = 4 * (row % 8) + c;
            lanes[lane].a[row / 8] = uint32_t(v0) | (uint32_t(v1) << 16);
            lanes[4 * (row % 8)].e |= nib << (16 * (row / 8) + 4 * c);
        }
    }
    for (int k = 0; k < 16; ++k) {
        for (int n = 0; n < 8; ++n) {
            const uint16_t v = random_half_bits(rng);
            p.b[k][n] = half_value(v);
            const int lane = 4 * n + (k % 8) / 2;
            const int i = (k & 1) + 2 * (k >= 8);
            lanes[lane].b[i / 2] |= uint32_t(v) << (16 * (i % 2));
        }
    }
    for (int row = 0; row < 16; ++row) {
        for (int n = 0; n < 8; ++n) {
            p.c[row][n] = random_addend(rng);
            lanes[4 * (row % 8) + n / 2].c[(n & 1) + 2 * (row >= 8)] = p.c[row][n];
        }
    }
}

TEST(MmaSpF16, EveryLegalNibbleAtEveryPositionMatchesDenseProduct) {
    std::mt19937 rng(7);
    for (int shift = 0; shift < 6; ++shift) {
        problem p;
        hostgpu::mma_sp_f16_lane lanes[32];
        build_f16(rng, [shift](int row, int c) { return (row + 2 * c + shift) % 6; }, p, lanes);
        hostgpu::mma_f32x4 d[32];
        ASSERT_EQ(hostgpu::mma_sp_m16n8k16_f16_math(lanes, d), "");
        expect_d(p, d);
    }
    for (int trial = 0; trial < 50; ++trial) {
        problem p;
        hostgpu::mma_sp_f16_lane lanes[32];
        build_f16(rng, [&rng](int, int) { return int(rng() % 6); }, p, lanes);
        hostgpu::mma_f32x4 d[32];
        ASSERT_EQ(hostgpu::mma_sp_m16n8k16_f16_math(lanes, d), "");
        expect_d(p, d);
    }
}

TEST(MmaSpF16, MetadataOfOtherLanesIsIgnoredAndIllegalNibblesFail) {
    std::mt19937 rng(11);
    problem p;
    hostgpu::mma_sp_f16_lane lanes[32];
    build_f16(rng, [](int row, int c) { return (row * 5 + c) % 6; }, p, lanes);
    for (int lane = 0; lane < 32; ++lane)
        if (lane % 4 != 0) lanes[lane].e = 0x01234567u * uint32_t(lane);  // illegal nibbles, never read
    hostgpu::mma_f32x4 d[32];
    ASSERT_EQ(hostgpu::mma_sp_m16n8k16_f16_math(lanes, d), "");
    expect_d(p, d);

    for (unsigned nib : {0x0u, 0x1u, 0x5u, 0x6u, 0x7u, 0xAu, 0xFu}) {
        hostgpu::mma_sp_f16_lane bad[32];
        std::memcpy(bad, lanes, sizeof bad);
        bad[12].e = (bad[12].e & ~(0xFu << 24)) | (nib << 24);  // row 11, chunk 2
        const std::string err = hostgpu::mma_sp_m16n8k16_f16_math(bad, d);
        EXPECT_NE(err.find("illegal metadata"), std::string::npos) << nib;
        EXPECT_NE(err.find("row 11, chunk 2"), std::string::npos) << err;
    }
}

// TF32: float32 registers with garbage in the 13 ignored mantissa bits.
float random_tf32_register(std::mt19937& rng, double* value) {
    std::uniform_int_distribution<int> exp(-6, 6), mant(0, 1023), sign(0, 1), low(0, 0x1FFF);
    const uint32_t kept = (uint32_t(sign(rng)) << 31) | (uint32_t(exp(rng) + 127) << 23) | (uint32_t(mant(rng)) << 13);
    *value = bitsf(kept);
    return bitsf(kept | uint32_t(low(rng)));
}

template <class Pattern>
void build_tf32(std::mt19937& rng, Pattern second, problem& p, hostgpu::mma_sp_tf32_lane* lanes) {
    std::memset(lanes, 0, 32 * sizeof *lanes);
    for (int row = 0; row < 16; ++row) {
        for (int chunk = 0; chunk < 8; ++chunk) {
            const int sel = second(row, chunk);
            double v;
            const float reg = random_tf32_register(rng, &v);
            p.a[row][2 * chunk + sel] = v;
            const int lane = 4 * (row % 8) + chunk % 4;
            lanes[lane].a[(row >= 8) + 2 * (chunk >= 4)] = fbits(reg);
            lanes[4 * (row % 8) + (chunk >= 4)].e |= (sel ? 0xEu : 0x4u) << (16 * (row >= 8) + 4 * (chunk % 4));
        }
    }
    for (int k = 0; k < 16; ++k) {
        for (int n = 0; n < 8; ++n) {
            double v;
            const float reg = random_tf32_register(rng, &v);
            p.b[k][n] = v;
            lanes[4 * n + k % 4].b[k / 4] = fbits(reg);
        }
    }
    for (int row = 0; row < 16; ++row) {
        for (int n = 0; n < 8; ++n) {
            p.c[row][n] = random_addend(rng);
            lanes[4 * (row % 8) + n / 2].c[(n & 1) + 2 * (row >= 8)] = p.c[row][n];
        }
    }
}

TEST(MmaSpTf32, BothSelectionsAtEveryPositionMatchDenseProductOfTruncatedOperands) {
    std::mt19937 rng(13);
    for (int shift = 0; shift < 2; ++shift) {
        problem p;
        hostgpu::mma_sp_tf32_lane lanes[32];
        build_tf32(rng, [shift](int row, int chunk) { return (row + chunk + shift) % 2; }, p, lanes);
        hostgpu::mma_f32x4 d[32];
        ASSERT_EQ(hostgpu::mma_sp_m16n8k16_tf32_math(lanes, d), "");
        expect_d(p, d);
    }
    for (int trial = 0; trial < 50; ++trial) {
        problem p;
        hostgpu::mma_sp_tf32_lane lanes[32];
        build_tf32(rng, [&rng](int, int) { return int(rng() % 2); }, p, lanes);
        for (int lane = 0; lane < 32; ++lane)
            if (lane % 4 >= 2) lanes[lane].e = rng();  // never read
        hostgpu::mma_f32x4 d[32];
        ASSERT_EQ(hostgpu::mma_sp_m16n8k16_tf32_math(lanes, d), "");
        expect_d(p, d);
    }
}

TEST(MmaSpTf32, OnlyNibbles4AndEAreLegal) {
    std::mt19937 rng(17);
    problem p;
    hostgpu::mma_sp_tf32_lane lanes[32];
    build_tf32(rng, [](int row, int chunk) { return (row * 3 + chunk) % 2; }, p, lanes);
    hostgpu::mma_f32x4 d[32];
    for (unsigned nib = 0; nib < 16; ++nib) {
        if (nib == 0x4 || nib == 0xE) continue;
        hostgpu::mma_sp_tf32_lane bad[32];
        std::memcpy(bad, lanes, sizeof bad);
        bad[21].e = (bad[21].e & ~(0xFu << 20)) | (nib << 20);  // lane 4*5+1: row 13, chunk 4 + 1
        const std::string err = hostgpu::mma_sp_m16n8k16_tf32_math(bad, d);
        EXPECT_NE(err.find("row 13, chunk 5"), std::string::npos) << nib << ": " << err;
    }
}

// The accumulation is exact and rounded once: cases a double-precision sum
// gets wrong.
TEST(MmaExactSum, RoundsTheExactSumOnce) {
    struct row {
        std::vector<double> terms;
        float expected;
    };
    const row rows[] = {
        {{1.0, std::ldexp(1.0, -24)}, 1.0f},                                          // tie to even
        {{1.0, std::ldexp(1.0, -24), std::ldexp(1.0, -200)}, 1.0f + 0x1p-23f},       // just above the tie
        {{1.0, std::ldexp(3.0, -24)}, 1.0f + 0x1p-22f},                               // tie, odd below: up
        {{1.0, -std::ldexp(1.0, -25), -std::ldexp(1.0, -220)}, 1.0f - 0x1p-24f},      // below the binade edge
        {{std::ldexp(1.0, 100), 1.0, -std::ldexp(1.0, 100)}, 1.0f},                   // cancellation
        {{std::ldexp(1.0, 250), -std::ldexp(1.0, 250), std::ldexp(1.0, -140)}, 0x1p-140f},  // float subnormal
        {{std::ldexp(3.0, -150)}, 0x1p-148f},                                         // subnormal tie to even
        {{std::ldexp(1.0, 128)}, INFINITY},
        {{-std::ldexp(1.0, 127) * (2.0 - std::ldexp(1.0, -25))}, -INFINITY},            // rounds past FLT_MAX
        {{2.0, -2.0}, 0.0f},
        {{-0.0, -0.0}, -0.0f},
        {{INFINITY, 1.0}, INFINITY},
    };
    for (const row& r : rows) {
        hostgpu::mma_detail::exact_sum s;
        for (double t : r.terms) s.add(t);
        EXPECT_EQ(fbits(s.round_to_float()), fbits(r.expected)) << r.terms[0];
    }
    hostgpu::mma_detail::exact_sum s;
    s.add(INFINITY);
    s.add(-INFINITY);
    EXPECT_EQ(fbits(s.round_to_float()), 0x7FFFFFFFu);

    hostgpu::mma_detail::exact_sum many;  // more terms than the fast path holds
    many.add(1.0);
    for (int i = 0; i < 24; ++i) many.add(std::ldexp(1.0, -25));
    EXPECT_EQ(many.round_to_float(), 1.0f + 0x6p-23f);
}

// The 128-bit fast path and the wide accumulator agree: the same terms, once
// alone and once with a cancelling pair of huge terms that forces the wide path.
TEST(MmaExactSum, FastAndWidePathsAgree) {
    std::mt19937 rng(31);
    std::uniform_int_distribution<int> exp(-60, 40), mant(0, (1 << 22) - 1);
    for (int trial = 0; trial < 20000; ++trial) {
        hostgpu::mma_detail::exact_sum fast, wide;
        wide.add(std::ldexp(1.0, 200));
        const int terms = 1 + trial % 17;
        for (int i = 0; i < terms; ++i) {
            const double v = std::ldexp(double(mant(rng) | (1 << 22)), exp(rng) - 22) * ((rng() & 1) ? -1 : 1);
            fast.add(v);
            wide.add(v);
        }
        wide.add(-std::ldexp(1.0, 200));
        ASSERT_EQ(fbits(fast.round_to_float()), fbits(wide.round_to_float())) << trial;
    }
}

}  // namespace
