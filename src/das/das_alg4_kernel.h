// The kernel of DAS algorithm 4: delay-and-sum on sparse tensor cores.
//
// One warp forms 8 pixels (rows g = lane / 4 of the mma fragments) over the N
// = 8 * M frames of its block row. For every transmit it walks the channels
// four at a time (t = lane % 4 is the lane's channel of the step). The eight
// pixels' sample indices of each step channel are merged: equal indices form
// a group (warp match), its lowest lane is the leader, and the leaders are
// numbered per channel into slots (ballot and population count). The leaders
// write their indices into the warp's part of index_table; each distinct
// (channel, index) sample is then loaded once, as a row of the dense B
// operand, while the pixels' interpolation weights form the 2:4-sparse A
// operand whose metadata names, per pixel and channel, which of a pair of
// slots the weight applies to. The linear interpolation is folded into two
// products per sub-step: weight (1 - frac) on sample i, weight frac on i + 1.
//
// The tap arithmetic (distance, delay, index, fraction, validity, cone,
// weight) and the output rule are those of algorithm 1 (das_alg1_kernel.h).
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <vector_functions.h>

#include "core/ptx.h"
#include "das/das_alg1_kernel.h"

#include "das/das_alg4.h"

// alg4_channel_pos, the receive-channel positions of the current call, is
// defined in das_alg4.cu, the one translation unit that holds both the table
// and the kernels reading it. nvcc compiles each translation unit as a whole
// program, so there the definition precedes the inclusion of this header; the
// host flavour links it like any global.
#ifndef __CUDACC__
extern __constant__ float3 alg4_channel_pos[kAlg4MaxChannels];
#endif

namespace kavel {
namespace das {
namespace alg4 {

// M consecutive frames of one sample, loaded with one vector access.
template <typename In, int M> struct alignas(sizeof(In) * M) frame_vector {
    In v[M];
};

template <typename In> __device__ __forceinline__ In zero_sample();
template <> __device__ __forceinline__ float2 zero_sample<float2>() { return make_float2(0.0f, 0.0f); }
template <> __device__ __forceinline__ __half2 zero_sample<__half2>() {
    return __halves2half2(__ushort_as_half(0), __ushort_as_half(0));
}

__device__ __forceinline__ unsigned half2_bits(__half2 h) {
    return static_cast<unsigned>(__half_as_ushort(__low2half(h))) |
           (static_cast<unsigned>(__half_as_ushort(__high2half(h))) << 16);
}

// The two interpolation weights of a tap, in the operand precision of In,
// and the sparse products that use them.
template <typename In> struct operands;

// float16 operands: B registers hold one complex sample each; the lane's A
// registers are (Re W', -Im W') for row g and (Im W', Re W') for row g + 8.
template <> struct operands<__half2> {
    struct weights {
        __half2 w0, w1;  // (1 - frac) * W and frac * W
    };
    __device__ static __forceinline__ weights make(float2 W, float frac) {
        const __half2 w = __halves2half2(__float2half_rn(W.x), __float2half_rn(W.y));
        const __half f = __float2half_rn(frac);
        const __half2 f2 = __halves2half2(f, f);
        weights out;
        out.w0 = __hfma2(__hneg2(f2), w, w);
        out.w1 = __hmul2(f2, w);
        return out;
    }
    struct a_regs {
        unsigned r0, r1;
    };
    __device__ static __forceinline__ a_regs a(__half2 w, bool in_step) {
        a_regs out{0u, 0u};
        if (in_step) {
            const __half re = __low2half(w), im = __high2half(w);
            out.r0 = half2_bits(__halves2half2(re, __hneg(im)));
            out.r1 = half2_bits(__halves2half2(im, re));
        }
        return out;
    }
    __device__ static __forceinline__ float4 mma(const a_regs& a, __half2 x0, __half2 x1, float4 d, unsigned e) {
        return kavel::ptx::mma_sp_m16n8k16_f16(a.r0, a.r1, half2_bits(x0), half2_bits(x1), d, e);
    }
};

// TF32 operands: the real parts of the eight (channel, slot) pairs form K 0..7
// and the imaginary parts K 8..15; the lane's A values are Re W', Im W' (real
// columns, rows g and g + 8) and -Im W', Re W' (imaginary columns).
template <> struct operands<float2> {
    struct weights {
        float2 w0, w1;
    };
    __device__ static __forceinline__ weights make(float2 W, float frac) {
        const float nf = -frac;
        weights out;
        out.w0 = make_float2(__fmaf_rn(nf, W.x, W.x), __fmaf_rn(nf, W.y, W.y));
        out.w1 = make_float2(__fmul_rn(frac, W.x), __fmul_rn(frac, W.y));
        return out;
    }
    struct a_regs {
        float r0, r1, r2, r3;
    };
    __device__ static __forceinline__ a_regs a(float2 w, bool in_step) {
        a_regs out{0.0f, 0.0f, 0.0f, 0.0f};
        if (in_step) {
            out.r0 = w.x;
            out.r1 = w.y;
            out.r2 = -w.y;
            out.r3 = w.x;
        }
        return out;
    }
    __device__ static __forceinline__ float4 mma(const a_regs& a, float2 x0, float2 x1, float4 d, unsigned e) {
        return kavel::ptx::mma_sp_m16n8k16_tf32(a.r0, a.r1, a.r2, a.r3, x0.x, x1.x, x0.y, x1.y, d, e);
    }
};

}  // namespace alg4
}  // namespace das
}  // namespace kavel

// Launched with WARPS warps per block (one warp per 8 pixels along x) and one
// row of blocks per N = 8 * M frames (y). `rf` is the packed channel data,
// dense [channels][transmits][samples][frames]. Sizes and table indices are
// signed 32-bit; the warp and pixel numbers are formed without overflow.
template <typename In, typename Out, int WARPS, int M, int PIXELS_PER_WARP, int N, bool directivity>
__global__ void __launch_bounds__(WARPS * 32)
    das_alg4_kernel(int samples, int transmits, int channels, const float4* __restrict__ channel_directivity,
                    float phase_per_sample, const In* __restrict__ rf, int pixels, int image_frame_stride,
                    const float3* __restrict__ pixel_positions, const float* __restrict__ tx_delays,
                    const float* __restrict__ apodization, Out beta, Out* image, int frames) {
    static_assert(PIXELS_PER_WARP == 8 && N == 8 * M, "one warp holds 8 pixels and 8 * M frames");
#if !defined(__CUDA_ARCH__) || __CUDA_ARCH__ >= 800
    using namespace kavel::das;
    using ops = alg4::operands<In>;
    using vec = alg4::frame_vector<In, M>;
    constexpr unsigned kAll = 0xffffffffu;

    __shared__ int index_table[WARPS * 32];

    const unsigned lane = threadIdx.x & 31u;
    const unsigned g = lane >> 2;  // pixel of the warp, fragment row group and column
    const unsigned t = lane & 3u;  // channel of the step
    const unsigned warp_in_block = threadIdx.x >> 5;
    // At most 2^24 blocks of 16 warps: warp < 2^28 and p < 2^31 + 8 fit in 32 unsigned bits.
    const unsigned warp = blockIdx.x * static_cast<unsigned>(WARPS) + warp_in_block;
    const unsigned p = 8u * warp + g;
    const bool pixel_active = p < static_cast<unsigned>(pixels);
    const int pc = pixel_active ? static_cast<int>(p) : pixels - 1;

    if (M > 1 && frames % M != 0) return;
    const int frame0 = static_cast<int>(blockIdx.y) * N + M * static_cast<int>(g);  // first frame this lane loads
    const bool frames_active = frame0 < frames;

    int* const table = index_table + warp_in_block * 32;

    const float px = pixel_positions[pc].x;
    const float py = pixel_positions[pc].y;
    const float pz = pixel_positions[pc].z;

    float4 acc[M];
    for (int j = 0; j < M; ++j) acc[j] = make_float4(0.0f, 0.0f, 0.0f, 0.0f);

    // Lanes of one step channel: t, t + 4, ..., t + 28.
    const unsigned channel_lanes = 0x11111111u << t;
    // The two step channels whose samples this lane loads, at slot parity t % 2.
    const unsigned load_channel0 = t >> 1, load_channel1 = (t >> 1) + 2u;
    const int slot_parity = static_cast<int>(t & 1u);

    for (int b = 0; b < transmits; ++b) {
        const int row = b * image_frame_stride + pc;
        const float delay = tx_delays[row];
        const float w0 = apodization[row];

        for (int cb = 0; cb < channels; cb += 4) {
            // ---- the lane's tap ----
            const int c = cb + static_cast<int>(t);
            const int cc = c < channels ? c : channels - 1;
            const float3 e = alg4_channel_pos[cc];
            const float dx = __fsub_rn(px, e.x);
            const float dy = __fsub_rn(py, e.y);
            const float dz = __fsub_rn(pz, e.z);
            float q;
            const tap k = evaluate_delay(dx, dy, dz, delay, &q);
            bool valid = c < channels && k.i >= 0 && k.i < samples - 1;
            if (directivity && valid) valid = within_directivity(dx, dy, dz, q, channel_directivity[cc]);
            const float2 W = valid ? tap_weight<true>::make(w0, phase_per_sample, k.t) : make_float2(0.0f, 0.0f);
            // A tap that does not count gets weights of exactly zero: its
            // fraction may be infinite (delay +-inf) or, once the index has
            // saturated, beyond float16, and 0 * inf would be NaN.
            const typename ops::weights wt = ops::make(W, valid ? k.frac : 0.0f);

            // ---- merging equal indices of each step channel ----
            const unsigned peers = __match_any_sync(kAll, k.i) & channel_lanes;
            const unsigned leader = static_cast<unsigned>(__ffs(static_cast<int>(peers)) - 1);
            const unsigned leaders = __ballot_sync(kAll, leader == lane);
            // A group none of whose taps counts (all rejected by the cone, or
            // past the channel count) enters index -1, so its samples, which
            // may hold anything, are never loaded into the products.
            const bool group_counts = (peers & __ballot_sync(kAll, valid)) != 0u;
            // Slots count the channel's leaders below the group's leader, so
            // they follow the order of the first pixel using each index.
            const int slot = __popc(leaders & channel_lanes & ((1u << leader) - 1u));
            const int count0 = __popc(leaders & (0x11111111u << load_channel0));
            const int count1 = __popc(leaders & (0x11111111u << load_channel1));
            int maxcount = 0;
            for (unsigned u = 0; u < 4; ++u) {
                const int n = __popc(leaders & (0x11111111u << u));
                maxcount = n > maxcount ? n : maxcount;
            }
            // Metadata: per lane of the quad (channel u, nibble at 4u), 0b0100
            // for an even slot (pair 2s) and 0b1110 for an odd one (pair 2s + 1),
            // the same for rows g and g + 8. The parity of every lane's slot
            // comes from one ballot, so each lane forms its quad's word.
            const unsigned odd = __ballot_sync(kAll, slot & 1);
            unsigned nibbles = 0;
            for (unsigned u = 0; u < 4; ++u) nibbles |= (((odd >> (4u * g + u)) & 1u) ? 0xEu : 0x4u) << (4u * u);
            const unsigned metadata = nibbles | (nibbles << 16);

            // The previous step's reads are done before the leaders write.
            __syncwarp();
            if (leader == lane) table[8 * t + slot] = group_counts ? k.i : -1;
            __syncwarp();

            const int steps = (maxcount + 1) / 2;
            for (int s = 0; s < steps; ++s) {
                // Where the samples of the two channels this lane loads start
                // (tap 0 at the index, tap 1 after it), M frames each; null
                // for a slot past the channel's count, a channel past the
                // end, frames past the end or an index outside the record
                // (-1 for a group without a counting tap), whose B entries
                // are 0.
                const In* base[2];
                const int load_slot = 2 * s + slot_parity;
                for (int h = 0; h < 2; ++h) {
                    const int u = static_cast<int>(h == 0 ? load_channel0 : load_channel1);
                    const int count = h == 0 ? count0 : count1;
                    base[h] = nullptr;
                    if (frames_active && load_slot < count && cb + u < channels) {
                        const int index = table[8 * u + load_slot];
                        if (index >= 0 && index < samples - 1)
                            base[h] = rf + ((static_cast<int>(cb + u) * transmits + b) * samples + index) * frames +
                                      frame0;
                    }
                }
                const bool in_step = (slot >> 1) == s;
                for (int tap = 0; tap < 2; ++tap) {
                    vec x[2];
                    for (int h = 0; h < 2; ++h) {
                        if (base[h]) {
                            x[h] = *reinterpret_cast<const vec*>(base[h] + tap * frames);
                        } else {
                            for (int j = 0; j < M; ++j) x[h].v[j] = alg4::zero_sample<In>();
                        }
                    }
                    const typename ops::a_regs a = ops::a(tap == 0 ? wt.w0 : wt.w1, in_step);
                    __syncwarp();
                    for (int j = 0; j < M; ++j) acc[j] = ops::mma(a, x[0].v[j], x[1].v[j], acc[j], metadata);
                }
            }
        }
    }

    // Lane (g, t) holds rows g (real) and g + 8 (imaginary) at columns 2t and
    // 2t + 1 of each tile: pixel p at frames N * y + M * (2t + h) + j.
    if (!pixel_active) return;
    const bool beta_zero = is_zero(beta);
    for (int j = 0; j < M; ++j) {
        for (int h = 0; h < 2; ++h) {
            const int f = static_cast<int>(blockIdx.y) * N + M * (2 * static_cast<int>(t) + h) + j;
            if (f >= frames) continue;
            const float2 value = make_float2(h == 0 ? acc[j].x : acc[j].y, h == 0 ? acc[j].z : acc[j].w);
            Out* out = image + (f * image_frame_stride + static_cast<int>(p));
            *out = beta_zero ? value : scale_add(beta, *out, value);
        }
    }
#else
    (void)samples; (void)transmits; (void)channels; (void)channel_directivity; (void)phase_per_sample; (void)rf;
    (void)pixels; (void)image_frame_stride; (void)pixel_positions; (void)tx_delays; (void)apodization;
    (void)beta; (void)image; (void)frames;
    __trap();
#endif
}
