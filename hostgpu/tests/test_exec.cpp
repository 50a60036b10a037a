// The execution model: built-in variables, barriers, shared memory, warp
// collectives against their definitions, failures of misused collectives.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostgpu/exec_testing.h>
#include <hostgpu/launch.h>
#include <hostgpu/testing.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

class Exec : public ::testing::Test {
protected:
    void SetUp() override {
        hostgpu::testing::reset();
        hostgpu::testing::set_launch_workers(0);
        (void)cudaGetLastError();
    }
    void TearDown() override {
        hostgpu::testing::set_launch_workers(0);
        hostgpu::testing::reset();
    }
};

// Launches on the default stream and returns the error the launch latched.
template <class... K, class... A>
cudaError_t run(void (*kernel)(K...), dim3 grid, dim3 block, A&&... args) {
    hostgpu::launch(kernel, grid, block, 0, nullptr, std::forward<A>(args)...);
    return cudaGetLastError();
}

// Runs a launch that must fail in the kernel; returns what it printed.
template <class... K, class... A>
std::string run_failing(void (*kernel)(K...), dim3 grid, dim3 block, A&&... args) {
    ::testing::internal::CaptureStderr();
    const cudaError_t err = run(kernel, grid, block, std::forward<A>(args)...);
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, cudaErrorLaunchFailure) << printed;
    return printed;
}

// ---------------------------------------------------------------------------
// Built-in variables and barriers.

struct Coordinates {
    uint3 thread, block;
    dim3 block_dim, grid_dim;
};

__global__ void record_coordinates(Coordinates* out) {
    const unsigned threads = blockDim.x * blockDim.y * blockDim.z;
    const unsigned block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
    const unsigned thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    out[block * threads + thread] = Coordinates{threadIdx, blockIdx, blockDim, gridDim};
}

TEST_F(Exec, BuiltInVariablesDescribeEveryThread) {
    const dim3 grid(3, 2, 2), block(5, 4, 3);
    std::vector<Coordinates> out(12 * 60);
    ASSERT_EQ(run(record_coordinates, grid, block, out.data()), cudaSuccess);
    size_t i = 0;
    for (unsigned bz = 0; bz < 2; ++bz)
        for (unsigned by = 0; by < 2; ++by)
            for (unsigned bx = 0; bx < 3; ++bx)
                for (unsigned tz = 0; tz < 3; ++tz)
                    for (unsigned ty = 0; ty < 4; ++ty)
                        for (unsigned tx = 0; tx < 5; ++tx, ++i) {
                            const Coordinates& c = out[i];
                            ASSERT_EQ(c.thread.x, tx);
                            ASSERT_EQ(c.thread.y, ty);
                            ASSERT_EQ(c.thread.z, tz);
                            ASSERT_EQ(c.block.x, bx);
                            ASSERT_EQ(c.block.y, by);
                            ASSERT_EQ(c.block.z, bz);
                            ASSERT_EQ(c.block_dim.x * 100 + c.block_dim.y * 10 + c.block_dim.z, 543u);
                            ASSERT_EQ(c.grid_dim.x * 100 + c.grid_dim.y * 10 + c.grid_dim.z, 322u);
                        }
    EXPECT_EQ(warpSize, 32);
}

// Every round, each thread writes its slot, then (after a barrier) reads the
// slots of two other threads written in the same round; a second barrier
// protects the slots from the next round's writes. Threads whose index is in
// `exit_from` upward leave before the rounds: exited threads count as arrived.
__global__ void barrier_rounds(int rounds, unsigned exit_from, long long* out) {
    __shared__ long long slots[1024];
    const unsigned n = blockDim.x * blockDim.y * blockDim.z;
    const unsigned t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    if (t >= exit_from) return;
    const unsigned live = exit_from < n ? exit_from : n;
    long long acc = 0;
    for (int r = 0; r < rounds; ++r) {
        slots[t] = (long long)(r + 1) * 100000 + t;
        __syncthreads();
        acc = acc * 3 + slots[(t + 1) % live] + slots[(t * 7 + r) % live];
        __syncthreads();
    }
    out[blockIdx.x * n + t] = acc;
}

long long barrier_rounds_reference(int rounds, unsigned t, unsigned live) {
    long long acc = 0;
    for (int r = 0; r < rounds; ++r) {
        auto slot = [&](unsigned s) { return (long long)(r + 1) * 100000 + s; };
        acc = acc * 3 + slot((t + 1) % live) + slot((t * 7 + r) % live);
    }
    return acc;
}

TEST_F(Exec, BarrierMakesEveryWriteBeforeItVisibleAfterIt) {
    struct Case {
        dim3 block;
        unsigned exit_from;
    };
    const Case cases[] = {{dim3(1024), 1024}, {dim3(100), 100}, {dim3(8, 4, 3), 96}, {dim3(256), 77}, {dim3(1), 1}};
    const int rounds = 5, blocks = 6;
    for (const Case& c : cases) {
        const unsigned n = c.block.x * c.block.y * c.block.z;
        std::vector<long long> out(size_t(blocks) * n, -1);
        ASSERT_EQ(run(barrier_rounds, dim3(blocks), c.block, rounds, c.exit_from, out.data()), cudaSuccess);
        for (int b = 0; b < blocks; ++b)
            for (unsigned t = 0; t < n; ++t) {
                const long long expected = t < c.exit_from ? barrier_rounds_reference(rounds, t, c.exit_from) : -1;
                ASSERT_EQ(out[size_t(b) * n + t], expected) << "block size " << n << " thread " << t;
            }
    }
}

// Shared memory stays private to its block while many blocks run at once:
// every block fills its arrays with its own index, lets other blocks run
// (yielding the worker thread) and checks the arrays afterwards.
__global__ void shared_memory_is_per_block(int* bad, int* max_in_flight, std::atomic<int>* in_flight) {
    __shared__ int stamp[256];
    HOSTGPU_EXTERN_SHARED(int, dynamic_stamp);
    const int b = int(blockIdx.x);
    const unsigned t = threadIdx.x;
    if (t == 0) {
        const int now = in_flight->fetch_add(1) + 1;
        atomicMax(max_in_flight, now);
    }
    stamp[t] = b;
    dynamic_stamp[t] = -b;
    __syncthreads();
    if (t == 0) {
        for (int i = 0; i < 20; ++i) std::this_thread::yield();
        in_flight->fetch_sub(1);
    }
    __syncthreads();
    if (stamp[(t + 1) % blockDim.x] != b || dynamic_stamp[(t + 5) % blockDim.x] != -b) atomicAdd(bad, 1);
}

TEST_F(Exec, SharedMemoryStaysPerBlockWhileBlocksRunConcurrently) {
    int bad = 0, max_in_flight = 0;
    std::atomic<int> in_flight{0};
    hostgpu::launch(shared_memory_is_per_block, dim3(2000), dim3(256), 256 * sizeof(int), nullptr, &bad,
                    &max_in_flight, &in_flight);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(bad, 0);
    if (hostgpu::testing::worker_pool_size() > 0) {
        EXPECT_GT(max_in_flight, 1);
    }
}

}  // namespace
