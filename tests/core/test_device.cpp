// Device selection and events.
#include <chrono>
#include <thread>

#include "core_fixture.h"

using Devices = platform_test;

TEST_F(Devices, CountGetSet) {
    hg::set_devices({{}, {}, {}});
    EXPECT_EQ(kavel_device_count(nullptr), 4);
    int count = 0;
    EXPECT_EQ(kavel_device_count(&count), 0);
    EXPECT_EQ(count, 3);

    int device = -1;
    EXPECT_EQ(kavel_device_get(&device), 0);
    EXPECT_EQ(device, 0);
    EXPECT_EQ(kavel_device_get(nullptr), 31);  // refused by the runtime
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    EXPECT_EQ(kavel_device_set(2), 0);
    EXPECT_EQ(kavel_device_get(&device), 0);
    EXPECT_EQ(device, 2);
    for (int bad : {-1, 3, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(kavel_device_set(bad), 13) << bad;
        EXPECT_EQ(kavel_device_get(&device), 0);
        EXPECT_EQ(device, 2);
    }
    EXPECT_EQ(hg::call_count("cudaSetDevice"), 1);
}

TEST_F(Devices, RuntimeFailures) {
    hg::set_devices({{}, {}});
    int value = 7;
    hg::fail_call("cudaGetDeviceCount", 1, cudaErrorNoDevice);
    EXPECT_EQ(kavel_device_count(&value), 31);
    hg::fail_call("cudaGetDevice", 1, cudaErrorNoDevice);
    EXPECT_EQ(kavel_device_get(&value), 31);
    // The count is read before the range test.
    hg::fail_call("cudaGetDeviceCount", 1, cudaErrorNoDevice);
    EXPECT_EQ(kavel_device_set(-1), 31);
    hg::fail_call("cudaSetDevice", 1, cudaErrorInvalidDevice);
    EXPECT_EQ(kavel_device_set(1), 31);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

using Events = context_test;

TEST_F(Events, NullArguments) {
    cudaEvent_t event = nullptr;
    ASSERT_EQ(kavel_event_create(&event), 0);
    float ms = -1.0f;
    const struct { int status; int expected; const char* what; } cases[] = {
        {kavel_event_create(nullptr), 4, "create(null)"},
        {kavel_event_destroy(nullptr), 0, "destroy(null)"},
        {kavel_event_record(nullptr, nullptr), 5, "record(null, null)"},
        {kavel_event_record(nullptr, event), 5, "record(null, event)"},
        {kavel_event_record(ctx, nullptr), 1, "record(ctx, null)"},
        {kavel_event_synchronize(nullptr), 1, "synchronize(null)"},
        {kavel_event_elapsed_time(nullptr, nullptr, nullptr), 4, "elapsed(null, null, null)"},
        {kavel_event_elapsed_time(event, event, nullptr), 4, "elapsed(e, e, null)"},
        {kavel_event_elapsed_time(nullptr, event, &ms), 1, "elapsed(null, e, ms)"},
        {kavel_event_elapsed_time(event, nullptr, &ms), 1, "elapsed(e, null, ms)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
    EXPECT_EQ(ms, -1.0f);
    EXPECT_EQ(hg::call_count("cudaEventRecord"), 0);
    EXPECT_EQ(kavel_event_destroy(event), 0);
}

TEST_F(Events, RecordSynchronizeAndTime) {
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    ASSERT_EQ(kavel_set_stream(ctx, stream), 0);
    cudaEvent_t start = nullptr, end = nullptr;
    ASSERT_EQ(kavel_event_create(&start), 0);
    ASSERT_EQ(kavel_event_create(&end), 0);
    EXPECT_EQ(hg::live_events(), before.events + 2);

    EXPECT_EQ(kavel_event_record(ctx, start), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(kavel_event_record(ctx, end), 0);
    EXPECT_EQ(kavel_event_synchronize(end), 0);
    float ms = 0.0f;
    EXPECT_EQ(kavel_event_elapsed_time(start, end, &ms), 0);
    EXPECT_GE(ms, 15.0f);
    EXPECT_LT(ms, 5000.0f);

    // Records go to the context's stream.
    int on_stream = 0;
    for (const auto& call : hg::call_log()) {
        if (call.name == "cudaEventRecord") on_stream += call.stream == stream;
    }
    EXPECT_EQ(on_stream, 2);

    EXPECT_EQ(kavel_event_destroy(start), 0);
    EXPECT_EQ(kavel_event_destroy(end), 0);
    EXPECT_EQ(kavel_set_stream(ctx, nullptr), 0);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST_F(Events, RuntimeFailures) {
    cudaEvent_t event = nullptr;
    cudaEvent_t untouched = reinterpret_cast<cudaEvent_t>(0x77);
    hg::fail_call("cudaEventCreate", 1, cudaErrorMemoryAllocation);
    EXPECT_EQ(kavel_event_create(&untouched), 31);
    EXPECT_EQ(untouched, reinterpret_cast<cudaEvent_t>(0x77));

    ASSERT_EQ(kavel_event_create(&event), 0);
    hg::fail_call("cudaEventRecord", 1, cudaErrorLaunchFailure);
    EXPECT_EQ(kavel_event_record(ctx, event), 31);
    hg::fail_call("cudaEventSynchronize", 1, cudaErrorLaunchFailure);
    EXPECT_EQ(kavel_event_synchronize(event), 31);
    float ms = 0;
    hg::fail_call("cudaEventElapsedTime", 1, cudaErrorNotReady);
    EXPECT_EQ(kavel_event_elapsed_time(event, event, &ms), 31);
    hg::fail_call("cudaGetDevice", 1, cudaErrorUnknown);
    EXPECT_EQ(kavel_event_record(ctx, event), 31);
    hg::fail_call("cudaEventDestroy", 1, cudaErrorInvalidResourceHandle);
    EXPECT_EQ(kavel_event_destroy(event), 31);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(kavel_event_destroy(event), 0);
}

TEST_F(Events, RecordFromAnotherDevice) {
    hg::reset();
    EXPECT_EQ(kavel_destroy(ctx), 0);
    hg::set_devices({{}, {}});
    ASSERT_EQ(kavel_create(&ctx), 0);
    cudaEvent_t event = nullptr;
    ASSERT_EQ(kavel_event_create(&event), 0);
    int status = -1, null_event_status = -1;
    std::thread([&] {
        (void)cudaSetDevice(1);
        status = kavel_event_record(ctx, event);
        null_event_status = kavel_event_record(ctx, nullptr);
    }).join();
    EXPECT_EQ(status, 23);
    EXPECT_EQ(null_event_status, 1);  // tested before the device
    EXPECT_EQ(hg::call_count("cudaEventRecord"), 0);
    EXPECT_EQ(kavel_event_destroy(event), 0);
}
