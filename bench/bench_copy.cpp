// Strided copy throughput: a transposed and a dense 4096 x 4096 float32
// tensor through kavel_contiguous_copy, against memcpy of the same bytes.
// Bytes counted: every element read once and written once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <cuda_runtime.h>

#include "kavel.h"

namespace {

constexpr int64_t n = 4096;
constexpr size_t elements = static_cast<size_t>(n * n);
constexpr double bytes_moved = 2.0 * elements * sizeof(float);

// Bytes read and written per second of real time, shown with SI prefixes
// ("bandwidth=12.3G/s" is 12.3 GB/s).
void report(benchmark::State& state) {
    state.counters["bandwidth"] = benchmark::Counter(bytes_moved * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate, benchmark::Counter::OneK::kIs1000);
}

void copy(benchmark::State& state, bool transposed) {
    kavel_context* ctx = nullptr;
    if (kavel_create(&ctx) != 0) {
        state.SkipWithError("kavel_create failed");
        return;
    }
    std::vector<float> src(elements), dst(elements);
    for (size_t i = 0; i < elements; ++i) src[i] = static_cast<float>(i);
    const int64_t shape[2] = {n, n};
    const int64_t transposed_strides[2] = {1, n};
    kavel_tensor_desc* src_desc = nullptr;
    kavel_tensor_desc* dst_desc = nullptr;
    kavel_create_tensor_desc(&src_desc, 2, shape, transposed ? transposed_strides : nullptr, KAVEL_TYPE_FLOAT32);
    kavel_create_tensor_desc(&dst_desc, 2, shape, nullptr, KAVEL_TYPE_FLOAT32);
    for (auto _ : state) {
        if (kavel_contiguous_copy(ctx, src_desc, src.data(), dst_desc, dst.data()) != 0) {
            state.SkipWithError("kavel_contiguous_copy failed");
            break;
        }
        cudaDeviceSynchronize();
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    report(state);
    kavel_destroy_tensor_desc(src_desc);
    kavel_destroy_tensor_desc(dst_desc);
    kavel_destroy(ctx);
}

void BM_StridedCopyTransposed4096(benchmark::State& state) { copy(state, true); }
void BM_StridedCopyDense4096(benchmark::State& state) { copy(state, false); }

void BM_Memcpy4096(benchmark::State& state) {
    std::vector<float> src(elements, 1.0f), dst(elements);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), elements * sizeof(float));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    report(state);
}

}  // namespace

BENCHMARK(BM_StridedCopyTransposed4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StridedCopyDense4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy4096)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
