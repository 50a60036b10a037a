// __constant__ variables exist once per device: symbol copies write the
// current device's contents, kernels read the contents of the device they run
// on, writes are stream-ordered and bounds-checked.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostgpu/launch.h>
#include <hostgpu/runtime_internal.h>
#include <hostgpu/testing.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ht = hostgpu::testing;

namespace {

constexpr int entries = 256;

__constant__ float3 positions[entries];        // no initializer: zeros on a fresh device
__constant__ int weights[4] = {1, 2, 3, 4};  // initialised by module load on every device

__global__ void read_constants(float3* out, int* out_weights) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    out[i] = positions[i];
    if (i < 4) out_weights[i] = weights[i];
}

struct Snapshot {
    std::vector<float3> positions = std::vector<float3>(entries, float3{-1.f, -1.f, -1.f});
    std::vector<int> weights = std::vector<int>(4, -1);
};

void launch_read(cudaStream_t stream, Snapshot& s) {
    hostgpu::launch(read_constants, dim3(entries / 64), dim3(64), 0, stream, s.positions.data(), s.weights.data());
}

std::vector<float3> table(float base) {
    std::vector<float3> t(entries);
    for (int i = 0; i < entries; ++i) t[size_t(i)] = float3{base + float(i), base - float(i), base * float(i)};
    return t;
}

// Compares bit patterns and names the first difference.
::testing::AssertionResult same(const std::vector<float3>& got, const std::vector<float3>& want) {
    for (size_t i = 0; i < want.size(); ++i) {
        if (got[i].x != want[i].x || got[i].y != want[i].y || got[i].z != want[i].z) {
            return ::testing::AssertionFailure() << "entry " << i << ": (" << got[i].x << ", " << got[i].y << ", "
                                                 << got[i].z << ") instead of (" << want[i].x << ", " << want[i].y
                                                 << ", " << want[i].z << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

class Constants : public ::testing::Test {
protected:
    void SetUp() override {
        ht::reset();
        (void)cudaGetLastError();
    }
    void TearDown() override {
        ht::reset();
        EXPECT_EQ(ht::live_streams(), 0);
    }
};

TEST_F(Constants, EachDeviceReadsItsOwnContentsInterleaved) {
    const std::vector<float3> zeros(entries, float3{0.f, 0.f, 0.f});
    const std::vector<float3> a = table(1.f), b = table(-7.5f), c = table(300.f);
    const std::vector<int> initial_weights{1, 2, 3, 4}, weights1{9, 8, 7, 6};
    for (const bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred" : "eager");
        ht::reset();
        ht::set_devices({ht::device_config{}, ht::device_config{}, ht::device_config{}});
        ht::set_deferred(deferred);
        cudaStream_t s0, s1;
        ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
        ASSERT_EQ(cudaStreamCreate(&s1), cudaSuccess);
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        ASSERT_EQ(cudaStreamCreate(&s0), cudaSuccess);

        // Writes of one device happen while another device's grids ran last
        // (eager: at the call; deferred: s0's work runs first, then s1's).
        Snapshot d0_first, d2_fresh, d1_first, d0_second, d1_second, d0_third;
        ASSERT_EQ(cudaMemcpyToSymbolAsync(positions, a.data(), sizeof(float3) * entries, 0, cudaMemcpyHostToDevice, s0),
                  cudaSuccess);
        launch_read(s0, d0_first);
        ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
        ASSERT_EQ(cudaMemcpyToSymbolAsync(positions, b.data(), sizeof(float3) * entries, 0, cudaMemcpyHostToDevice, s1),
                  cudaSuccess);
        ASSERT_EQ(cudaSetDevice(2), cudaSuccess);
        launch_read(nullptr, d2_fresh);  // device 2 never writes
        ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
        launch_read(s1, d1_first);
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        launch_read(s0, d0_second);
        // A partial write on device 0 changes entries 10..19 there only.
        std::vector<float3> a_patched = a;
        for (int i = 10; i < 20; ++i) a_patched[size_t(i)] = c[size_t(i)];
        ASSERT_EQ(cudaMemcpyToSymbolAsync(positions, c.data() + 10, sizeof(float3) * 10, sizeof(float3) * 10,
                                          cudaMemcpyHostToDevice, s0),
                  cudaSuccess);
        ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
        ASSERT_EQ(cudaMemcpyToSymbolAsync(weights, weights1.data(), sizeof(int) * 4, 0, cudaMemcpyHostToDevice, s1),
                  cudaSuccess);
        launch_read(s1, d1_second);
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        launch_read(s0, d0_third);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(s0), cudaSuccess);
        ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(s1), cudaSuccess);
        ASSERT_EQ(cudaSetDevice(2), cudaSuccess);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        ASSERT_EQ(cudaSetDevice(1), cudaSuccess);

        EXPECT_TRUE(same(d0_first.positions, a));
        EXPECT_TRUE(same(d0_second.positions, a));
        EXPECT_TRUE(same(d0_third.positions, a_patched));
        EXPECT_TRUE(same(d2_fresh.positions, zeros));
        EXPECT_TRUE(same(d1_first.positions, b));
        EXPECT_TRUE(same(d1_second.positions, b));
        for (const Snapshot* s : {&d0_first, &d0_second, &d0_third, &d2_fresh, &d1_first})
            EXPECT_EQ(s->weights, initial_weights);
        EXPECT_EQ(d1_second.weights, weights1);

        // cudaMemcpyFromSymbol reads the current device's contents.
        std::vector<float3> back(entries);
        std::vector<int> back_weights(4);
        ASSERT_EQ(cudaMemcpyFromSymbol(back.data(), positions, sizeof(float3) * entries), cudaSuccess);
        EXPECT_TRUE(same(back, b));
        ASSERT_EQ(cudaMemcpyFromSymbol(back_weights.data(), weights, sizeof(int) * 2, sizeof(int) * 2), cudaSuccess);
        EXPECT_EQ(back_weights[0], 7);
        EXPECT_EQ(back_weights[1], 6);
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        ASSERT_EQ(cudaMemcpyFromSymbol(back.data(), positions, sizeof(float3) * entries), cudaSuccess);
        EXPECT_TRUE(same(back, a_patched));
        ASSERT_EQ(cudaMemcpyFromSymbol(back_weights.data(), weights, sizeof(int) * 4), cudaSuccess);
        EXPECT_EQ(back_weights, initial_weights);

        EXPECT_EQ(cudaStreamDestroy(s0), cudaSuccess);
        EXPECT_EQ(cudaStreamDestroy(s1), cudaSuccess);
    }

    // Fresh devices start from the initial contents again.
    ht::reset();
    std::vector<int> back_weights(4);
    ASSERT_EQ(cudaMemcpyFromSymbol(back_weights.data(), weights), cudaSuccess);
    EXPECT_EQ(back_weights, initial_weights);
    Snapshot fresh;
    launch_read(nullptr, fresh);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_TRUE(same(fresh.positions, zeros));
    EXPECT_EQ(fresh.weights, initial_weights);
}

TEST_F(Constants, WritesAreStreamOrdered) {
    ht::set_deferred(true);
    cudaStream_t stream;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    const std::vector<float3> old_table = table(2.f), new_table = table(5.f);
    ASSERT_EQ(cudaMemcpyToSymbol(positions, old_table.data()), cudaSuccess);  // the whole object by default
    Snapshot before, after;
    launch_read(stream, before);
    std::vector<float3> source = new_table;
    ASSERT_EQ(cudaMemcpyToSymbolAsync(positions, source.data(), sizeof(float3) * entries, 0, cudaMemcpyHostToDevice,
                                      stream),
              cudaSuccess);
    source = old_table;  // a pageable source is captured by the call
    launch_read(stream, after);
    EXPECT_EQ(before.weights[0], -1);  // nothing has run yet
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_TRUE(same(before.positions, old_table));
    EXPECT_TRUE(same(after.positions, new_table));
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST_F(Constants, CopiesOutsideTheSymbolAreRefusedAndWriteNothing) {
    ht::set_devices({ht::device_config{}, ht::device_config{}});
    const std::vector<float3> a = table(3.f), b = table(11.f);
    ASSERT_EQ(cudaMemcpyToSymbol(positions, a.data(), sizeof(float3) * entries), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaMemcpyToSymbol(positions, a.data(), sizeof(float3) * entries), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    constexpr size_t size = sizeof(float3) * entries;
    struct Case {
        size_t count, offset;
        cudaError_t expected;
    } const cases[] = {
        {size, 0, cudaSuccess},
        {12, size - 12, cudaSuccess},
        {0, size, cudaSuccess},
        {size, 4, cudaErrorInvalidValue},
        {16, size - 12, cudaErrorInvalidValue},
        {4, size, cudaErrorInvalidValue},
        {0, size + 1, cudaErrorInvalidValue},
        {SIZE_MAX, 12, cudaErrorInvalidValue},
        {12, SIZE_MAX, cudaErrorInvalidValue},
    };
    for (const bool deferred : {false, true}) {
        ht::set_deferred(deferred);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.count) + " bytes at " + std::to_string(c.offset) +
                         (deferred ? ", deferred" : ", eager"));
            ASSERT_EQ(cudaMemcpyToSymbol(positions, a.data(), size), cudaSuccess);
            EXPECT_EQ(cudaMemcpyToSymbolAsync(positions, b.data(), c.count, c.offset, cudaMemcpyHostToDevice, nullptr),
                      c.expected);
            EXPECT_EQ(cudaGetLastError(), c.expected);
            std::vector<float3> back(entries), want = a;
            if (c.expected == cudaSuccess && c.count != 0)
                for (size_t i = 0; i < c.count / sizeof(float3); ++i) want[c.offset / sizeof(float3) + i] = b[i];
            ASSERT_EQ(cudaMemcpyFromSymbol(back.data(), positions, size), cudaSuccess);
            EXPECT_TRUE(same(back, want));
            EXPECT_EQ(cudaMemcpyFromSymbol(back.data(), positions, c.count, c.offset), c.expected);
            EXPECT_EQ(cudaGetLastError(), c.expected);
        }
    }
    // Device 1 saw none of it.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    std::vector<float3> back(entries);
    ASSERT_EQ(cudaMemcpyFromSymbol(back.data(), positions, size), cudaSuccess);
    EXPECT_TRUE(same(back, a));

    // Wrong directions, a missing buffer, and parts of a symbol posing as one.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(cudaMemcpyToSymbol(positions, b.data(), 12, 0, cudaMemcpyDeviceToHost), cudaErrorInvalidMemcpyDirection);
    EXPECT_EQ(cudaMemcpyFromSymbol(back.data(), positions, 12, 0, cudaMemcpyHostToDevice),
              cudaErrorInvalidMemcpyDirection);
    EXPECT_EQ(cudaMemcpyToSymbol(positions, nullptr, 12), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpyToSymbol(positions[1], b.data(), 12), cudaErrorInvalidSymbol);
    EXPECT_EQ(cudaMemcpyFromSymbol(back.data(), positions[entries - 1], 12), cudaErrorInvalidSymbol);
    ASSERT_EQ(cudaMemcpyFromSymbol(back.data(), positions, size), cudaSuccess);
    EXPECT_TRUE(same(back, a));
}

// Host threads working on different devices at once: each grid sees the
// contents of its own device, whatever the other thread does meanwhile.
TEST_F(Constants, ConcurrentThreadsOnDifferentDevicesSeeTheirOwnContents) {
    ht::set_devices({ht::device_config{}, ht::device_config{}});
    constexpr int rounds = 40;
    std::vector<std::string> errors(2);
    auto work = [&](int device) {
        if (cudaSetDevice(device) != cudaSuccess) {
            errors[size_t(device)] = "cudaSetDevice failed";
            return;
        }
        for (int round = 0; round < rounds && errors[size_t(device)].empty(); ++round) {
            const std::vector<float3> mine = table(float(1000 * device + round));
            Snapshot seen;
            if (cudaMemcpyToSymbolAsync(positions, mine.data(), sizeof(float3) * entries, 0, cudaMemcpyHostToDevice,
                                        nullptr) != cudaSuccess) {
                errors[size_t(device)] = "write failed";
            }
            launch_read(nullptr, seen);
            if (cudaDeviceSynchronize() != cudaSuccess || cudaGetLastError() != cudaSuccess)
                errors[size_t(device)] = "launch failed";
            const ::testing::AssertionResult r = same(seen.positions, mine);
            if (!r) errors[size_t(device)] = "round " + std::to_string(round) + ": " + r.message();
        }
    };
    std::thread t0(work, 0), t1(work, 1);
    t0.join();
    t1.join();
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");
}

// The gate itself, driven directly as overlapping grids would drive it: two
// threads per device enter and leave grids as fast as they can. Grids of one
// device overlap freely, grids of different devices never, and each sees its
// device's contents.
TEST_F(Constants, GateNeverLetsGridsOfTwoDevicesOverlap) {
    ht::set_devices({ht::device_config{}, ht::device_config{}});
    for (int device : {0, 1}) {
        const std::vector<int> mine(4, 10 * (device + 1));
        ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
        ASSERT_EQ(cudaMemcpyToSymbol(weights, mine.data()), cudaSuccess);
    }
    std::atomic<int> inside[2] = {{0}, {0}};
    std::atomic<int> overlaps{0}, wrong{0};
    auto grids = [&](int device) {
        for (int i = 0; i < 3000; ++i) {
            hostgpu::detail::begin_grid(device);
            inside[device].fetch_add(1);
            if (inside[1 - device].load() != 0) overlaps.fetch_add(1);
            for (int k = 0; k < 4; ++k)
                if (weights[k] != 10 * (device + 1)) wrong.fetch_add(1);
            inside[device].fetch_sub(1);
            hostgpu::detail::end_grid();
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(grids, t % 2);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
