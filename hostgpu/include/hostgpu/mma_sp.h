// Emulation of the sparse tensor-core instruction
//   mma.sp::ordered_metadata.sync.aligned.m16n8k16.row.col.f32.{f16.f16,tf32.tf32}.f32
// with sparsity selector 0: D (16x8) = A (16x16, 2:4 structured sparse,
// stored compressed) * B (16x8) + C (16x8).
//
// Fragment layouts (lane = 4*g + t, g = lane / 4, t = lane % 4):
//
// C and D (both forms): element i of the lane's four floats is row
//   g + 8*(i >= 2), column 2*t + (i & 1).
//
// float16 operands:
//   A: register r (0, 1) holds row g + 8*r, dense columns 4*t .. 4*t+3
//      (chunk t); its low half is the chunk's first non-zero (the smaller
//      column), its high half the second.
//   B: element i (register i/2, low half for even i) is
//      k = 2*t + (i & 1) + 8*(i >= 2), column n = g.
//   Metadata: read from lane 4*g only. Bits 15..0 describe row g, bits
//      31..16 row g+8; chunk c occupies bits 4c+3..4c of its half. In a nibble,
//      bits 1..0 are the column (0..3) of the first non-zero within the chunk,
//      bits 3..2 that of the second; legal nibbles have first < second:
//      0x4 0x8 0x9 0xC 0xD 0xE.
//
// TF32 operands (float32 registers whose low 13 mantissa bits are ignored;
// a NaN stays a NaN):
//   A: register r (0..3) holds row g + 8*(r & 1), two-wide chunk
//      t + 4*(r >> 1), dense columns 2*chunk and 2*chunk+1; one value per chunk.
//   B: register r is k = t + 4*r, column n = g.
//   Metadata: lane 4*g describes chunks 0..3, lane 4*g+1 chunks 4..7; in
//      each, bits 15..0 row g and bits 31..16 row g+8, the nibble of chunk c
//      at bit 4*(c % 4). Nibble 0x4 selects the chunk's first column
//      (k = 2*chunk), 0xE its second (k = 2*chunk + 1); no other is legal.
//
// Arithmetic: each element of D is the exact sum of its products and of C,
// rounded once to float32 (to nearest even). The hardware's accumulation
// order and intermediate rounding are unspecified; compare with tolerances.
//
// Illegal metadata is undefined on the GPU; here it fails loudly.
#pragma once

#include <cstdint>
#include <string>

#include <vector_types.h>

namespace hostgpu {

// The registers one lane supplies.
struct mma_sp_f16_lane {
    uint32_t a[2];
    uint32_t b[2];
    float c[4];
    uint32_t e;  // metadata
};

struct mma_sp_tf32_lane {
    uint32_t a[4];  // float32 bit patterns, used at TF32 precision
    uint32_t b[4];
    float c[4];
    uint32_t e;
};

struct mma_f32x4 {
    float d[4];
};

// The instruction's mathematics over the 32 lanes' registers, indexed by
// lane. Writes every lane's D and returns an empty string, or, for illegal
// metadata, returns a message naming the lane, row, chunk and nibble (D is
// then unspecified).
std::string mma_sp_m16n8k16_f16_math(const mma_sp_f16_lane* lanes, mma_f32x4* d);
std::string mma_sp_m16n8k16_tf32_math(const mma_sp_tf32_lane* lanes, mma_f32x4* d);

// Warp-collective forms, called by every lane of a full warp inside a kernel
// (as the .sync.aligned instruction requires). Illegal metadata fails the
// launch with a message on stderr.
float4 mma_sp_m16n8k16_f16(uint32_t a0, uint32_t a1, uint32_t b0, uint32_t b1, float4 c, uint32_t e);
float4 mma_sp_m16n8k16_tf32(float a0, float a1, float a2, float a3, float b0, float b1, float b2, float b3,
                            float4 c, uint32_t e);

}  // namespace hostgpu
