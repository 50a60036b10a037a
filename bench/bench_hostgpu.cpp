// Costs of the host platform's execution model: a barrier-free kernel against
// the same loop as plain multithreaded C++, block barriers and warp shuffles.
//
//   FmaKernel / FmaPlainThreads     2^22 threads of a 16-step loop (__fmaf_rn,
//                                   or a separately rounded multiply-add);
//                                   items/s are threads (loop instances) per
//                                   second
//   Syncthreads/<barriers>          1024-thread blocks on one worker; the
//                                   counter ns_per_thread_barrier is
//                                   (time - time without barriers) per thread
//                                   and barrier
//   Shuffle/<shuffles>              the same for __shfl_xor_sync, per lane
#include <benchmark/benchmark.h>
#include <cuda_runtime.h>
#include <hostgpu/exec_testing.h>
#include <hostgpu/launch.h>

#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int fma_steps = 16;
constexpr int fma_threads = 1 << 22;

// The platform's __fmaf_rn (flush-to-zero around a correctly rounded fma).
struct FmaStep {
    static float step(float x) { return __fmaf_rn(x, 0.999f, 0.25f); }
};
// A separately rounded multiply and add: a loop so cheap that the cost of
// running a thread shows.
struct MulAddStep {
    static float step(float x) { return x * 0.999f + 0.25f; }
};

template <class Step>
inline float fma_loop(float x) {
    for (int k = 0; k < fma_steps; ++k) x = Step::step(x);
    return x;
}

template <class Step>
__global__ void fma_kernel(const float* in, float* out, int n) {
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) out[i] = fma_loop<Step>(in[i]);
}

void check(cudaError_t err) {
    if (err != cudaSuccess) {
        std::fprintf(stderr, "launch failed: %s\n", cudaGetErrorString(err));
        std::abort();
    }
}

// Argument: threads that run blocks (0: the whole pool).
template <class Step>
void FmaKernel(benchmark::State& state) {
    hostgpu::testing::set_launch_workers(int(state.range(0)));
    std::vector<float> in(fma_threads, 1.0f), out(fma_threads);
    for (auto _ : state) {
        hostgpu::launch(fma_kernel<Step>, dim3(fma_threads / 256), dim3(256), 0, nullptr, in.data(), out.data(),
                        fma_threads);
        check(cudaGetLastError());
        benchmark::DoNotOptimize(out.data());
    }
    hostgpu::testing::set_launch_workers(0);
    state.SetItemsProcessed(state.iterations() * fma_threads);
}
BENCHMARK_TEMPLATE(FmaKernel, FmaStep)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(FmaKernel, MulAddStep)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

template <class Step>
void FmaPlainThreads(benchmark::State& state) {
    // As many threads as the platform runs blocks on (0: its pool plus the
    // launching thread).
    const int threads = state.range(0) > 0 ? int(state.range(0)) : hostgpu::testing::worker_pool_size() + 1;
    std::vector<float> in(fma_threads, 1.0f), out(fma_threads);
    const float* src = in.data();
    float* dst = out.data();
    for (auto _ : state) {
#pragma omp parallel for num_threads(threads) schedule(static)
        for (int i = 0; i < fma_threads; ++i) dst[i] = fma_loop<Step>(src[i]);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * fma_threads);
}
BENCHMARK_TEMPLATE(FmaPlainThreads, FmaStep)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(FmaPlainThreads, MulAddStep)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

__global__ void barrier_kernel(int barriers, float* out) {
    __shared__ float slots[1024];
    float v = float(threadIdx.x);
    for (int b = 0; b < barriers; ++b) {
        slots[threadIdx.x] = v;
        __syncthreads();
        v += slots[(threadIdx.x + 1) & 1023];
    }
    out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}

__global__ void shuffle_kernel(int shuffles, float* out) {
    float v = float(threadIdx.x);
    for (int s = 0; s < shuffles; ++s) v += __shfl_xor_sync(0xffffffffu, v, (s & 15) + 1);
    out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}

// Runs `kernel` with `count` waits per thread and without, on one worker,
// and reports the difference per thread and wait.
template <class Kernel>
void per_thread_wait(benchmark::State& state, Kernel kernel, const char* counter) {
    const int waits = int(state.range(0));
    const int blocks = 32, threads = 1024;
    hostgpu::testing::set_launch_workers(1);
    std::vector<float> out(size_t(blocks) * threads);
    double with_waits = 0, without = 0;
    for (auto _ : state) {
        for (int pass = 0; pass < 2; ++pass) {
            const auto start = std::chrono::steady_clock::now();
            hostgpu::launch(kernel, dim3(blocks), dim3(threads), 0, nullptr, pass == 0 ? waits : 0, out.data());
            check(cudaGetLastError());
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            (pass == 0 ? with_waits : without) += seconds;
        }
        benchmark::DoNotOptimize(out.data());
    }
    hostgpu::testing::set_launch_workers(0);
    const double per = (with_waits - without) / (double(state.iterations()) * blocks * threads * waits);
    state.counters[counter] = per * 1e9;
}

void Syncthreads(benchmark::State& state) { per_thread_wait(state, barrier_kernel, "ns_per_thread_barrier"); }
BENCHMARK(Syncthreads)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

void Shuffle(benchmark::State& state) { per_thread_wait(state, shuffle_kernel, "ns_per_lane_shuffle"); }
BENCHMARK(Shuffle)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
