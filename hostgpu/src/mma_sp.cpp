// Sparse tensor-core instruction mma.sp::ordered_metadata m16n8k16 (float16
// and TF32 operands, float32 accumulators): fragment layouts, metadata
// rules and exact arithmetic. See hostgpu/mma_sp.h.
#include <hostgpu/mma_sp.h>

#include <cstdio>
#include <cstring>

#include <cuda_fp16.h>
#include <hostgpu/device.h>
#include <hostgpu/warp.h>

#include "mma_exact.h"

namespace hostgpu {
namespace {

// The 16-bit pattern is widened through fp16::to_float. A product of two binary16 values has at
// most 22 significant bits, so it is exact in double and exact_sum receives it unrounded.
double half_bits_value(uint32_t bits16) { return static_cast<double>(fp16::to_float(static_cast<unsigned short>(bits16))); }

// A float32 register read at TF32 precision: the low 13 mantissa bits are
// ignored. A NaN is kept a NaN (truncation alone could turn it into an
// infinity).
double tf32_value(uint32_t bits) {
    // A NaN has all exponent bits set and a non-zero mantissa. For example, 0x7F800001 carries its
    // payload only in the 13 bits that TF32 ignores.
    const bool nan = (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x7FFFFFu) != 0;
    // For a NaN, the quiet bit is set rather than masking, so 0x7F800001 becomes 0x7FC00001 and
    // not the infinity 0x7F800000. Any other value is truncated toward zero. For example,
    // 0x3F801FFF becomes 0x3F800000, which is 1.0.
    const uint32_t t = nan ? (bits | 0x00400000u) : (bits & 0xFFFFE000u);
    float f;
    std::memcpy(&f, &t, 4);
    return f;
}

// A non-empty result is the only failure signal the math functions give. Their callers test it
// with empty().
std::string metadata_error(const char* form, int lane, uint32_t e, int row, int chunk, unsigned nibble) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "mma.sp::ordered_metadata m16n8k16 %s: illegal metadata nibble 0x%X for row %d, chunk %d "
                  "(metadata register 0x%08X of lane %d)",
                  form, nibble, row, chunk, static_cast<unsigned>(e), lane);
    return buf;
}

// The stored non-zeros of one row of the sparse A: eight (k, value) pairs.
struct sparse_row {
    // Dense column index, from 0 to 15, of each stored value of the row. The indices may arrive in
    // any order, and finish does not need them sorted.
    int k[8];
    double v[8];
};

// Each of the 16x8 results is the exact sum of the row's eight stored products and the addend,
// rounded once. The result is scattered back to lane 4*g+t, register (row>=8)*2+(n&1). For
// example, row 9 and column 5 go to lane 6, register 3.
void finish(const sparse_row* rows, const double (*b)[8], const float (*c)[8], mma_f32x4* d) {
    for (int row = 0; row < 16; ++row) {
        for (int n = 0; n < 8; ++n) {
            mma_detail::exact_sum sum;
            for (int j = 0; j < 8; ++j) sum.add(rows[row].v[j] * b[rows[row].k[j]][n]);
            sum.add(c[row][n]);
            const float r = sum.round_to_float();
            const int g = row % 8, t = n / 2;
            d[4 * g + t].d[(row >= 8) * 2 + (n & 1)] = r;
        }
    }
}

// This is the inverse of the scatter in finish. For example, lane 6 (g 1, t 2), register 3 gives
// row 1+8 and column 2*2+1, so row 9, column 5.
template <class Lane>
void gather_c(const Lane* lanes, float (*c)[8]) {
    for (int lane = 0; lane < 32; ++lane) {
        const int g = lane / 4, t = lane % 4;
        for (int i = 0; i < 4; ++i) c[g + 8 * (i >= 2)][2 * t + (i & 1)] = lanes[lane].c[i];
    }
}

}  // namespace

// Rows g and g+8 of every lane in a group of four read their metadata from the group's first lane,
// 4*g. The low and high 16 bits of that register serve rows g and g+8 respectively. On a rejected
// nibble the function returns before finish, so d is left unwritten.
std::string mma_sp_m16n8k16_f16_math(const mma_sp_f16_lane* lanes, mma_f32x4* d) {
    sparse_row rows[16];
    double b[16][8];
    float c[16][8];
    for (int lane = 0; lane < 32; ++lane) {
        const int g = lane / 4, t = lane % 4;
        const uint32_t e = lanes[4 * g].e;
        for (int r = 0; r < 2; ++r) {
            const int row = g + 8 * r;
            const unsigned nib = (e >> (16 * r + 4 * t)) & 0xFu;
            // The nibble's low two bits give the first non-zero column in the four-column chunk,
            // and its high two bits give the second. The columns must be strictly ordered. For
            // example, 0xD gives columns 4t+1 and 4t+3, while 0x5 (1 and 1) or 0x4 (0 and 1
            // reversed) is refused.
            const unsigned first = nib & 3u, second = nib >> 2;
            if (first >= second) return metadata_error("f16", 4 * g, e, row, t, nib);
            const uint32_t a = lanes[lane].a[r];
            rows[row].k[2 * t] = 4 * t + int(first);
            rows[row].v[2 * t] = half_bits_value(a & 0xFFFFu);
            rows[row].k[2 * t + 1] = 4 * t + int(second);
            rows[row].v[2 * t + 1] = half_bits_value(a >> 16);
        }
        for (int i = 0; i < 4; ++i) {
            // This lane supplies column n = g of B. For example, lane 5 (g 1, t 1) with i = 2
            // writes k = 2+0+8 = 10 from the low half of b[1].
            const int k = 2 * t + (i & 1) + 8 * (i >= 2);
            b[k][g] = half_bits_value((lanes[lane].b[i / 2] >> (16 * (i % 2))) & 0xFFFFu);
        }
    }
    gather_c(lanes, c);
    finish(rows, b, c, d);
    return {};
}

// A row holds one value per two-column chunk, giving eight chunks over k from 0 to 15. A
// register's bit 0 picks row g or g+8, and its bit 1 picks chunk t or t+4. Metadata for chunks 0
// to 3 comes from lane 4*g, and for chunks 4 to 7 from lane 4*g+1.
std::string mma_sp_m16n8k16_tf32_math(const mma_sp_tf32_lane* lanes, mma_f32x4* d) {
    sparse_row rows[16];
    double b[16][8];
    float c[16][8];
    for (int lane = 0; lane < 32; ++lane) {
        const int g = lane / 4, t = lane % 4;
        for (int r = 0; r < 4; ++r) {
            const int row = g + 8 * (r & 1);
            const int chunk = t + 4 * (r >> 1);
            const int meta_lane = 4 * g + (chunk >= 4);
            const uint32_t e = lanes[meta_lane].e;
            const unsigned nib = (e >> (16 * (r & 1) + 4 * (chunk % 4))) & 0xFu;
            int k;
            // Only two nibbles are accepted: 0x4 selects the chunk's first column and 0xE selects
            // its second. Every other value is an error.
            if (nib == 0x4u) k = 2 * chunk;
            else if (nib == 0xEu) k = 2 * chunk + 1;
            else return metadata_error("tf32", meta_lane, e, row, chunk, nib);
            rows[row].k[chunk] = k;
            rows[row].v[chunk] = tf32_value(lanes[lane].a[r]);
        }
        // For example, lane 7 (g 1, t 3) with r = 2 fills k = 3+8 = 11 of column 1.
        for (int r = 0; r < 4; ++r) b[t + 4 * r][g] = tf32_value(lanes[lane].b[r]);
    }
    gather_c(lanes, c);
    finish(rows, b, c, d);
    return {};
}

namespace {
float4 to_float4(const mma_f32x4& v) { return float4{v.d[0], v.d[1], v.d[2], v.d[3]}; }
}  // namespace

// The lambda receives every lane's input. It raises a device fault with the metadata message when
// the math function rejects a nibble.
float4 mma_sp_m16n8k16_f16(uint32_t a0, uint32_t a1, uint32_t b0, uint32_t b1, float4 c, uint32_t e) {
    const mma_sp_f16_lane in{{a0, a1}, {b0, b1}, {c.x, c.y, c.z, c.w}, e};
    auto fn = [](const mma_sp_f16_lane* ins, mma_f32x4* outs, unsigned) {
        const std::string err = mma_sp_m16n8k16_f16_math(ins, outs);
        if (!err.empty()) detail::device_fault(err.c_str());
    };
    return to_float4(warp_collective<mma_sp_f16_lane, mma_f32x4>(
        0xFFFFFFFFu, in, fn, "mma.sp::ordered_metadata.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32"));
}

float4 mma_sp_m16n8k16_tf32(float a0, float a1, float a2, float a3, float b0, float b1, float b2, float b3,
                            float4 c, uint32_t e) {
    // Raw bits are passed through, so tf32_value alone decides the truncation and NaN handling.
    auto bits = [](float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return u;
    };
    const mma_sp_tf32_lane in{{bits(a0), bits(a1), bits(a2), bits(a3)},
                              {bits(b0), bits(b1), bits(b2), bits(b3)},
                              {c.x, c.y, c.z, c.w},
                              e};
    auto fn = [](const mma_sp_tf32_lane* ins, mma_f32x4* outs, unsigned) {
        const std::string err = mma_sp_m16n8k16_tf32_math(ins, outs);
        if (!err.empty()) detail::device_fault(err.c_str());
    };
    return to_float4(warp_collective<mma_sp_tf32_lane, mma_f32x4>(
        0xFFFFFFFFu, in, fn, "mma.sp::ordered_metadata.sync.aligned.m16n8k16.row.col.f32.tf32.tf32.f32"));
}

}  // namespace hostgpu
