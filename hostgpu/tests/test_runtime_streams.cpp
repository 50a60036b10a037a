// Streams, events and the caching allocator on the host platform: eager and
// deferred execution, the legacy default stream's ordering, capture of
// pageable sources, event timing and CUB's block reuse.
#include <chrono>
#include <thread>
#include <vector>

#include <cub/util_allocator.cuh>
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>
#include <hostgpu/runtime_internal.h>
#include <hostgpu/testing.h>

// CCCL finds its platform headers by name, and a toolkit's headers may sit on
// the system include path: none of them may stand in for the host platform's.
#if defined(__HOST_DEFINES_H__) || defined(__CUDA_FP16_H__) || defined(__CUDA_BF16_H__) || defined(__CUDA_FP8_H__)
#error "a CUDA toolkit header was included in the host flavour"
#endif

namespace ht = hostgpu::testing;
using hostgpu::detail::enqueue;

namespace {

class Streams : public ::testing::Test {
protected:
    void SetUp() override {
        ht::reset();
        ASSERT_EQ(cudaStreamCreate(&a), cudaSuccess);
        ASSERT_EQ(cudaStreamCreate(&b), cudaSuccess);
        ASSERT_EQ(cudaStreamCreateWithFlags(&nonblocking, cudaStreamNonBlocking), cudaSuccess);
    }
    void TearDown() override {
        for (cudaStream_t s : {a, b, nonblocking}) EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
        EXPECT_EQ(ht::live_streams(), 0);
        ht::reset();
    }
    // Work that appends its tag to `order` when it runs.
    void tag(cudaStream_t s, int t) { ASSERT_EQ(enqueue(s, [this, t] { order.push_back(t); }), cudaSuccess); }

    cudaStream_t a = nullptr, b = nullptr, nonblocking = nullptr;
    std::vector<int> order;
};

TEST_F(Streams, EagerModeRunsWorkAtEnqueue) {
    tag(a, 1);
    EXPECT_EQ(order, std::vector<int>{1});
    EXPECT_EQ(cudaStreamQuery(a), cudaSuccess);
    EXPECT_EQ(enqueue(reinterpret_cast<cudaStream_t>(&order), [] {}), cudaErrorInvalidResourceHandle);
}

TEST_F(Streams, DeferredModeRunsWorkOnlyAtSynchronisationPoints) {
    ht::set_deferred(true);
    tag(a, 1);
    tag(b, 2);
    tag(a, 3);
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(cudaStreamQuery(a), cudaErrorNotReady);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);  // not ready is a status, not an error
    ASSERT_EQ(cudaStreamSynchronize(a), cudaSuccess);
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    EXPECT_EQ(cudaStreamQuery(a), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(b), cudaErrorNotReady);

    // A device-to-host copy into pageable memory waits for its stream.
    int src = 42, dst = 0;
    tag(b, 4);
    ASSERT_EQ(cudaMemcpyAsync(&dst, &src, sizeof src, cudaMemcpyDeviceToHost, b), cudaSuccess);
    EXPECT_EQ(dst, 42);
    EXPECT_EQ(order, (std::vector<int>{1, 3, 2, 4}));

    // A device-to-device copy does not.
    ASSERT_EQ(cudaMemcpyAsync(&dst, &src, sizeof src, cudaMemcpyDeviceToDevice, a), cudaSuccess);
    src = 7;
    EXPECT_EQ(dst, 42);
    tag(nonblocking, 5);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(dst, 7);  // read when the copy ran
    EXPECT_EQ(order.back(), 5);
}

TEST_F(Streams, PageableHostSourceIsCapturedAtCallTime) {
    ht::set_deferred(true);
    std::vector<float> host{1.f, 2.f, 3.f};
    void* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 12), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(d, host.data(), 12, cudaMemcpyHostToDevice, a), cudaSuccess);
    host.assign({9.f, 9.f, 9.f});  // the caller may reuse its buffer at once
    float back[3] = {};
    ASSERT_EQ(cudaMemcpyAsync(back, d, 12, cudaMemcpyDeviceToHost, a), cudaSuccess);
    EXPECT_EQ(back[0], 1.f);
    EXPECT_EQ(back[2], 3.f);

    // From pinned memory the copy reads the source when it runs.
    float* pinned = nullptr;
    ASSERT_EQ(cudaMallocHost(reinterpret_cast<void**>(&pinned), 12), cudaSuccess);
    pinned[0] = 5.f;
    ASSERT_EQ(cudaMemcpyAsync(d, pinned, 4, cudaMemcpyHostToDevice, a), cudaSuccess);
    pinned[0] = 6.f;
    ASSERT_EQ(cudaMemcpyAsync(back, d, 4, cudaMemcpyDeviceToHost, a), cudaSuccess);
    EXPECT_EQ(back[0], 6.f);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(Streams, FreeWaitsForQueuedWork) {
    ht::set_deferred(true);
    void* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(d, 0, 64, b), cudaSuccess);
    tag(nonblocking, 1);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
    EXPECT_EQ(order, std::vector<int>{1});
    EXPECT_EQ(cudaStreamQuery(b), cudaSuccess);
}

TEST_F(Streams, LegacyDefaultStreamOrdersWithBlockingStreamsOnly) {
    ht::set_deferred(true);
    tag(a, 1);
    tag(nonblocking, 2);
    tag(nullptr, 3);  // after 1, unordered with 2
    tag(b, 4);        // after 3
    tag(nonblocking, 5);
    ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
    EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
    ASSERT_EQ(cudaStreamSynchronize(nonblocking), cudaSuccess);
    EXPECT_EQ(order, (std::vector<int>{1, 3, 4, 2, 5}));

    // cudaStreamLegacy names the same stream as null.
    tag(a, 6);
    tag(cudaStreamLegacy, 7);
    ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    EXPECT_EQ(order, (std::vector<int>{1, 3, 4, 2, 5, 6, 7}));
}

TEST_F(Streams, SwitchingBackToEagerKeepsOrder) {
    ht::set_deferred(true);
    tag(a, 1);
    ht::set_deferred(false);
    tag(a, 2);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(Streams, ResetDropsQueuedWork) {
    ht::set_deferred(true);
    cudaEvent_t e = nullptr;
    ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
    tag(a, 1);
    ASSERT_EQ(cudaEventRecord(e, a), cudaSuccess);
    ht::reset();
    ASSERT_EQ(cudaStreamSynchronize(a), cudaSuccess);
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(cudaEventQuery(e), cudaSuccess);
    tag(a, 2);  // eager again
    EXPECT_EQ(order, std::vector<int>{2});
    EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
}

TEST_F(Streams, DestroyedOrForeignStreamsAreRefused) {
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    EXPECT_EQ(ht::live_streams(), 4);
    ht::set_deferred(true);
    tag(s, 1);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(order, std::vector<int>{1});  // queued work still completes
    EXPECT_EQ(ht::live_streams(), 3);
    EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamQuery(s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamDestroy(s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamDestroy(nullptr), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaMemsetAsync(&order, 0, 1, s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamCreateWithFlags(&s, 0x10), cudaErrorInvalidValue);
    EXPECT_EQ(cudaStreamCreate(nullptr), cudaErrorInvalidValue);
}

TEST_F(Streams, EventTimingMeasuresWorkBetweenRecords) {
    cudaEvent_t start = nullptr, stop = nullptr;
    ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&stop), cudaSuccess);
    EXPECT_EQ(ht::live_events(), 2);
    ASSERT_EQ(cudaEventRecord(start, a), cudaSuccess);
    ASSERT_EQ(enqueue(a, [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(stop, a), cudaSuccess);
    ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
    float ms = -1.f;
    ASSERT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
    EXPECT_GE(ms, 20.f);

    // Deferred: stamps are taken when the stream reaches the record, so host
    // time between the records that the stream does not spend is not counted.
    ht::set_deferred(true);
    ASSERT_EQ(cudaEventRecord(start, a), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(start), cudaErrorNotReady);
    EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorNotReady);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(enqueue(a, [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(stop, a), cudaSuccess);
    tag(a, 1);
    ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
    EXPECT_TRUE(order.empty());  // work after the record is still queued
    EXPECT_EQ(cudaEventQuery(start), cudaSuccess);
    ASSERT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
    EXPECT_GE(ms, 10.f);
    EXPECT_LT(ms, 100.f);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);  // "not ready" above is a status, never latched

    EXPECT_EQ(cudaEventDestroy(start), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(stop), cudaSuccess);
    EXPECT_EQ(ht::live_events(), 0);
}

TEST_F(Streams, EventErrors) {
    cudaEvent_t never = nullptr, untimed = nullptr, done = nullptr;
    ASSERT_EQ(cudaEventCreate(&never), cudaSuccess);
    ASSERT_EQ(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&done), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(untimed, a), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(done, nullptr), cudaSuccess);
    float ms = 0.f;
    EXPECT_EQ(cudaEventQuery(never), cudaSuccess);        // never recorded: nothing to wait for
    EXPECT_EQ(cudaEventSynchronize(never), cudaSuccess);
    EXPECT_EQ(cudaEventElapsedTime(&ms, never, done), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventElapsedTime(&ms, untimed, done), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventElapsedTime(nullptr, done, done), cudaErrorInvalidValue);
    ASSERT_EQ(cudaEventElapsedTime(&ms, done, done), cudaSuccess);
    EXPECT_EQ(ms, 0.f);
    EXPECT_EQ(cudaEventCreateWithFlags(&never, 0x40), cudaErrorInvalidValue);

    for (cudaEvent_t e : {never, untimed, done}) ASSERT_EQ(cudaEventDestroy(e), cudaSuccess);
    EXPECT_EQ(cudaEventRecord(done, a), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventQuery(done), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventDestroy(done), cudaErrorInvalidResourceHandle);

    // An event and a stream of different devices do not mix.
    ht::set_devices({ht::device_config{}, ht::device_config{}});
    cudaEvent_t on_zero = nullptr;
    ASSERT_EQ(cudaEventCreate(&on_zero), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(cudaEventRecord(on_zero, nullptr), cudaErrorInvalidResourceHandle);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(cudaEventRecord(on_zero, nullptr), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(on_zero), cudaSuccess);
    (void)cudaGetLastError();
}

TEST_F(Streams, ReRecordedEventReportsItsLatestRecord) {
    cudaEvent_t e = nullptr;
    ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
    ht::set_deferred(true);
    ASSERT_EQ(cudaEventRecord(e, a), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(e, b), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(a), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(e), cudaErrorNotReady);  // the record on b is pending
    ASSERT_EQ(cudaEventSynchronize(e), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(e), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
}

TEST_F(Streams, CachingAllocatorReusesBlocksInStreamOrder) {
    const size_t baseline = ht::live_allocations();
    {
        cub::CachingDeviceAllocator allocator;  // bins 8^3 .. 8^7, as the library configures it
        void* p = nullptr;
        ASSERT_EQ(allocator.DeviceAllocate(&p, 1000, a), cudaSuccess);
        EXPECT_EQ(ht::live_allocations(), baseline + 1);
        EXPECT_EQ(ht::live_bytes(), 4096u);  // rounded up to the 8^4 bin
        ASSERT_EQ(allocator.DeviceFree(p), cudaSuccess);
        void* q = nullptr;
        ASSERT_EQ(allocator.DeviceAllocate(&q, 1000, a), cudaSuccess);
        EXPECT_EQ(q, p);
        EXPECT_EQ(ht::live_allocations(), baseline + 1);

        // Freed with work still queued: the same stream may take it back at
        // once, another stream only after the release event has completed.
        ht::set_deferred(true);
        tag(a, 1);
        ASSERT_EQ(allocator.DeviceFree(q), cudaSuccess);
        void* other = nullptr;
        ASSERT_EQ(allocator.DeviceAllocate(&other, 1000, b), cudaSuccess);
        EXPECT_NE(other, q);
        EXPECT_EQ(ht::live_allocations(), baseline + 2);
        void* same = nullptr;
        ASSERT_EQ(allocator.DeviceAllocate(&same, 1000, a), cudaSuccess);
        EXPECT_EQ(same, q);
        EXPECT_TRUE(order.empty());
        ASSERT_EQ(allocator.DeviceFree(same), cudaSuccess);
        ASSERT_EQ(allocator.DeviceFree(other), cudaSuccess);
        EXPECT_EQ(ht::live_allocations(), baseline + 2);  // both cached
        EXPECT_EQ(ht::live_events(), 2);                  // one release event per cached block
    }
    // Destroying the allocator frees its cached blocks and their events.
    EXPECT_EQ(ht::live_allocations(), baseline);
    EXPECT_EQ(ht::live_events(), 0);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
}

TEST_F(Streams, CachingAllocatorRetriesAfterFreeingItsCache) {
    cub::CachingDeviceAllocator allocator;
    void* p = nullptr;
    ASSERT_EQ(allocator.DeviceAllocate(&p, 100000, a), cudaSuccess);
    ASSERT_EQ(allocator.DeviceFree(p), cudaSuccess);
    // The next allocation of another bin fails once: CUB clears the error,
    // frees its cached block and tries again.
    ht::fail_call("cudaMalloc", 1, cudaErrorMemoryAllocation);
    void* q = nullptr;
    ASSERT_EQ(allocator.DeviceAllocate(&q, 600, a), cudaSuccess);
    EXPECT_EQ(ht::live_allocations(), 1u);
    EXPECT_EQ(ht::call_count("cudaMalloc"), 3);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    ASSERT_EQ(allocator.DeviceFree(q), cudaSuccess);

    // A failure that persists reaches the caller.
    ht::fail_call("cudaMalloc", 1, cudaErrorMemoryAllocation);
    ht::fail_call("cudaMalloc", 2, cudaErrorMemoryAllocation);
    EXPECT_EQ(allocator.DeviceAllocate(&q, 1 << 20, a), cudaErrorMemoryAllocation);
    (void)cudaGetLastError();
}

TEST_F(Streams, CachingAllocatorSharedByThreads) {
    const size_t baseline = ht::live_allocations();
    {
        cub::CachingDeviceAllocator allocator;
        std::vector<std::thread> threads;
        std::vector<int> failures(4, 0);
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                cudaStream_t s = nullptr;
                if (cudaStreamCreate(&s) != cudaSuccess) ++failures[t];
                for (int i = 0; i < 300; ++i) {
                    const size_t bytes = size_t(100) << ((i + t) % 12);
                    void* p = nullptr;
                    if (allocator.DeviceAllocate(&p, bytes, s) != cudaSuccess) {
                        ++failures[t];
                        continue;
                    }
                    if (cudaMemsetAsync(p, t, bytes, s) != cudaSuccess) ++failures[t];
                    unsigned char last = 0;
                    if (cudaMemcpyAsync(&last, static_cast<char*>(p) + bytes - 1, 1, cudaMemcpyDeviceToHost, s) !=
                            cudaSuccess ||
                        last != t)
                        ++failures[t];
                    if (allocator.DeviceFree(p) != cudaSuccess) ++failures[t];
                }
                if (cudaStreamDestroy(s) != cudaSuccess) ++failures[t];
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(failures, std::vector<int>(4, 0));
    }
    EXPECT_EQ(ht::live_allocations(), baseline);
    EXPECT_EQ(ht::live_events(), 0);
}

}  // namespace
