// DAS algorithm 1 (one thread per pixel, several frames per thread): the
// typed entries called by kavel_das / kavel_das_sparse and the launcher
// template they end in.
#pragma once

#include <cstdint>

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include "core/context.h"
#include "core/tensor_desc.h"
#include "das/das_geometry.h"

namespace kavel {

// Accumulator, beta and image type for each channel-data element type.
template <typename T> struct das_output;
template <> struct das_output<float> { using type = float; };
template <> struct das_output<__half> { using type = float; };
template <> struct das_output<float2> { using type = float2; };
template <> struct das_output<__half2> { using type = float2; };
template <> struct das_output<double> { using type = double; };
template <> struct das_output<double2> { using type = double2; };
template <typename T> using das_output_t = typename das_output<T>::type;

// Element-type code of each device element type the algorithm reads.
template <typename T> struct das_type_code;
template <> struct das_type_code<float> { static constexpr int value = KAVEL_TYPE_FLOAT32; };
template <> struct das_type_code<__half> { static constexpr int value = KAVEL_TYPE_FLOAT16; };
template <> struct das_type_code<float2> { static constexpr int value = KAVEL_TYPE_COMPLEX_FLOAT32; };
template <> struct das_type_code<__half2> { static constexpr int value = KAVEL_TYPE_COMPLEX_FLOAT16; };
template <> struct das_type_code<double> { static constexpr int value = KAVEL_TYPE_FLOAT64; };
template <> struct das_type_code<double2> { static constexpr int value = KAVEL_TYPE_COMPLEX_FLOAT64; };

}  // namespace kavel

// Dense form: every pixel sums every transmit.
template <typename T>
int run_das_alg1(kavel_context* ctx, const float3* channel_positions, const float4* channel_directivity,
                 float phase_per_sample, const kavel_tensor_desc& rf_desc, const void* rf,
                 const float3* pixel_positions, const float* tx_delays, const float* apodization,
                 kavel::das_output_t<T> beta, const kavel_tensor_desc& image_desc, void* image, int precision_mode);

// Sparse form: every pixel sums its own list of `entries_per_pixel` transmits.
template <typename T>
int run_das_sparse_alg1(kavel_context* ctx, const float3* channel_positions, const float4* channel_directivity,
                        float phase_per_sample, const kavel_tensor_desc& rf_desc, const void* rf,
                        const float3* pixel_positions, const float* tx_delays, const float* apodization,
                        int entries_per_pixel, const int32_t* tx_indices, kavel::das_output_t<T> beta,
                        const kavel_tensor_desc& image_desc, void* image, int precision_mode);

// One kernel launch for a filled geometry: packs the channel data when its
// layout or element type requires it, then launches das_alg1_kernel. Defined
// in das_alg1_launch.h and instantiated in the das_alg1_*.cu files for the
// ten (RF, In, Out) combinations, N in {1, 2, 4, 8, 16} and both forms.
template <typename RF, typename In, typename Out, int N, bool sparse>
int das_alg1_launch(kavel_context* ctx, const das_geometry& geometry, const float3* channel_positions,
                    const float4* channel_directivity, float phase_per_sample, const RF* rf,
                    const float3* pixel_positions, const float* tx_delays, const float* apodization,
                    const int32_t* tx_indices, Out beta, Out* image);

namespace kavel {

// Parses a KAVEL_ALG1_TILE_SIZE text like "%d": leading white space, an
// optional sign and decimal digits, trailing text ignored. False when no
// integer is found or the value lies outside the int range.
bool parse_alg1_tile_size(const char* text, int* value);

}  // namespace kavel
