// Inline-PTX instructions the library uses, one small device function per
// instruction. Under nvcc each is the instruction itself; under the host
// platform it is hostgpu's emulation of that instruction.
#pragma once

#include <cuda_runtime.h>

#ifndef __CUDACC__
#include <hostgpu/mma_sp.h>
#endif

#ifdef __CUDACC__
#define KAVEL_PTX_FN __device__ __forceinline__
#else
#define KAVEL_PTX_FN inline
#endif

namespace kavel {
namespace ptx {

// mma.sp::ordered_metadata.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32 with
// sparsity selector 0: returns D = A * B + C for the calling lane.
//   a0, a1: the lane's compressed A registers (two float16 each, low half
//           first); b0, b1: its B registers; c: its four accumulators
//           (c.x .. c.w = elements 0..3); e: metadata (read from the first
//           lane of each quad).
// Every lane of the warp must call it together. The instruction needs compute
// capability 8.0; the sm_75 build traps.
KAVEL_PTX_FN float4 mma_sp_m16n8k16_f16(unsigned a0, unsigned a1, unsigned b0, unsigned b1, float4 c, unsigned e) {
#ifdef __CUDACC__
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
    float4 d;
    asm volatile(
        "mma.sp::ordered_metadata.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32 "
        "{%0, %1, %2, %3}, {%4, %5}, {%6, %7}, {%8, %9, %10, %11}, %12, 0x0;\n"
        : "=f"(d.x), "=f"(d.y), "=f"(d.z), "=f"(d.w)
        : "r"(a0), "r"(a1), "r"(b0), "r"(b1), "f"(c.x), "f"(c.y), "f"(c.z), "f"(c.w), "r"(e));
    return d;
#else
    (void)a0; (void)a1; (void)b0; (void)b1; (void)e;
    __trap();
    return c;
#endif
#else
    return hostgpu::mma_sp_m16n8k16_f16(a0, a1, b0, b1, c, e);
#endif
}

// mma.sp::ordered_metadata.sync.aligned.m16n8k16.row.col.f32.tf32.tf32.f32
// with sparsity selector 0: returns D = A * B + C for the calling lane.
//   a0..a3: the lane's compressed A values, b0..b3: its B values (float32
//           registers used at TF32 precision: the low 13 mantissa bits are
//           ignored); c: its four accumulators; e: metadata (read from the
//           first two lanes of each quad).
// Every lane of the warp must call it together. The instruction needs compute
// capability 8.0; the sm_75 build traps.
KAVEL_PTX_FN float4 mma_sp_m16n8k16_tf32(float a0, float a1, float a2, float a3, float b0, float b1, float b2,
                                         float b3, float4 c, unsigned e) {
#ifdef __CUDACC__
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
    float4 d;
    asm volatile(
        "mma.sp::ordered_metadata.sync.aligned.m16n8k16.row.col.f32.tf32.tf32.f32 "
        "{%0, %1, %2, %3}, {%4, %5, %6, %7}, {%8, %9, %10, %11}, {%12, %13, %14, %15}, %16, 0x0;\n"
        : "=f"(d.x), "=f"(d.y), "=f"(d.z), "=f"(d.w)
        : "r"(__float_as_uint(a0)), "r"(__float_as_uint(a1)), "r"(__float_as_uint(a2)), "r"(__float_as_uint(a3)),
          "r"(__float_as_uint(b0)), "r"(__float_as_uint(b1)), "r"(__float_as_uint(b2)), "r"(__float_as_uint(b3)),
          "f"(c.x), "f"(c.y), "f"(c.z), "f"(c.w), "r"(e));
    return d;
#else
    (void)a0; (void)a1; (void)a2; (void)a3; (void)b0; (void)b1; (void)b2; (void)b3; (void)e;
    __trap();
    return c;
#endif
#else
    return hostgpu::mma_sp_m16n8k16_tf32(a0, a1, a2, a3, b0, b1, b2, b3, c, e);
#endif
}

}  // namespace ptx
}  // namespace kavel

#undef KAVEL_PTX_FN
