// Runtime of the host platform: devices, per-thread state, errors, fault
// injection, the call log, memory and symbols.
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>
#include <hostgpu/testing.h>
#include <vector_functions.h>

namespace ht = hostgpu::testing;

namespace {

// Each test starts from the state ht::reset leaves, which the tests below expect to be one default
// device, no latched error, no injected faults, an empty call log and no live allocations.
class Runtime : public ::testing::Test {
protected:
    // Resetting in TearDown as well keeps a test's device list, faults or call log from reaching
    // the tests that do not use this fixture, such as VectorTypes and RuntimeErrors.
    void SetUp() override { ht::reset(); }
    void TearDown() override { ht::reset(); }
};

// CUDA's sizes and alignments of the vector types (64-bit Linux).
#define CHECK_LAYOUT(T, size, align) \
    static_assert(sizeof(T) == (size) && alignof(T) == (align), #T " has CUDA's layout")
// Three-component types keep the alignment of their element, while two- and four-component types
// are over-aligned. For example, char3 is 3 bytes with alignment 1, int2 is 8 bytes with alignment
// 8, and int3 is 12 bytes with alignment 4.
CHECK_LAYOUT(char1, 1, 1);
CHECK_LAYOUT(char2, 2, 2);
CHECK_LAYOUT(char3, 3, 1);
CHECK_LAYOUT(uchar4, 4, 4);
CHECK_LAYOUT(short2, 4, 4);
CHECK_LAYOUT(short3, 6, 2);
CHECK_LAYOUT(ushort4, 8, 8);
CHECK_LAYOUT(int2, 8, 8);
CHECK_LAYOUT(int3, 12, 4);
CHECK_LAYOUT(uint4, 16, 16);
CHECK_LAYOUT(long2, 16, 16);
// On 64-bit Linux long is 8 bytes, so long3 is 24 bytes aligned like a long. The four-component
// 8-byte types below stop at alignment 16, except for the explicit _32a variants.
CHECK_LAYOUT(long3, 24, 8);
CHECK_LAYOUT(ulong4, 32, 16);
CHECK_LAYOUT(longlong2, 16, 16);
CHECK_LAYOUT(ulonglong4, 32, 16);
CHECK_LAYOUT(float1, 4, 4);
CHECK_LAYOUT(float2, 8, 8);
CHECK_LAYOUT(float3, 12, 4);
CHECK_LAYOUT(float4, 16, 16);
CHECK_LAYOUT(double1, 8, 8);
CHECK_LAYOUT(double2, 16, 16);
CHECK_LAYOUT(double3, 24, 8);
CHECK_LAYOUT(double4, 32, 16);
CHECK_LAYOUT(double4_16a, 32, 16);
CHECK_LAYOUT(double4_32a, 32, 32);
CHECK_LAYOUT(longlong4_32a, 32, 32);
CHECK_LAYOUT(dim3, 12, 4);
#undef CHECK_LAYOUT

// Declaring dim3 constexpr requires its constructors to be constexpr, so the default extents can
// be checked at compile time.
constexpr dim3 default_dim;
static_assert(default_dim.x == 1 && default_dim.y == 1 && default_dim.z == 1, "dim3 defaults to 1,1,1");
constexpr dim3 partial_dim(7);
static_assert(partial_dim.x == 7 && partial_dim.y == 1 && partial_dim.z == 1, "unspecified extents are 1");

TEST(VectorTypes, MakeFunctionsFillComponentsInOrder) {
    const float4 f = make_float4(1.f, 2.f, 3.f, 4.f);
    EXPECT_EQ(f.x, 1.f);
    EXPECT_EQ(f.w, 4.f);
    const double3 d = make_double3(1.0, 2.0, 3.0);
    EXPECT_EQ(d.z, 3.0);
    // A uint3 converts implicitly to dim3 and copies x, y and z in order.
    const dim3 g = uint3{4, 5, 6};
    EXPECT_EQ(g.y, 5u);
}

// Without set_devices there is exactly one device with these fixed properties. After set_devices,
// fields a config leaves unset are expected to follow its compute capability: 7.5 gives 1024
// threads per multiprocessor, and 8.6 gives 1536 and an opt-in shared memory of 101376 bytes.
TEST_F(Runtime, DefaultDeviceAndConfiguredDevices) {
    int count = 0;
    ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 1);
    cudaDeviceProp p;
    ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
    EXPECT_STREQ(p.name, "hostgpu");
    EXPECT_EQ(p.major, 8);
    EXPECT_EQ(p.minor, 0);
    EXPECT_EQ(p.multiProcessorCount, 8);
    EXPECT_EQ(p.warpSize, 32);
    EXPECT_EQ(p.maxThreadsPerBlock, 1024);
    EXPECT_EQ(p.sharedMemPerBlock, 49152u);
    EXPECT_EQ(p.totalConstMem, 65536u);
    EXPECT_EQ(p.maxGridSize[0], 2147483647);
    EXPECT_EQ(p.maxGridSize[1], 65535);
    EXPECT_EQ(p.maxThreadsDim[2], 64);

    ht::device_config a;
    a.name = "first";
    a.major = 7;
    a.minor = 5;
    a.multiprocessors = 40;
    a.total_memory = size_t(1) << 30;
    ht::device_config b;
    b.name = "second";
    b.major = 8;
    b.minor = 6;
    ht::set_devices({a, b});
    ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 2);
    ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
    EXPECT_STREQ(p.name, "first");
    // Combining the capability into one number checks both fields at once: 7 * 10 + 5 = 75.
    EXPECT_EQ(p.major * 10 + p.minor, 75);
    EXPECT_EQ(p.multiProcessorCount, 40);
    EXPECT_EQ(p.totalGlobalMem, size_t(1) << 30);
    EXPECT_EQ(p.maxThreadsPerMultiProcessor, 1024);
    ASSERT_EQ(cudaGetDeviceProperties(&p, 1), cudaSuccess);
    EXPECT_STREQ(p.name, "second");
    EXPECT_EQ(p.sharedMemPerBlockOptin, 101376u);
    EXPECT_EQ(p.maxThreadsPerMultiProcessor, 1536);

    // Attributes answer what the properties say.
    struct {
        cudaDeviceAttr attr;
        int expected;
    } const attrs[] = {
        {cudaDevAttrComputeCapabilityMajor, 8},  {cudaDevAttrComputeCapabilityMinor, 6},
        {cudaDevAttrMultiProcessorCount, p.multiProcessorCount},
        {cudaDevAttrMaxGridDimX, 2147483647},     {cudaDevAttrMaxGridDimY, 65535},
        {cudaDevAttrMaxSharedMemoryPerBlock, 49152}, {cudaDevAttrMaxSharedMemoryPerBlockOptin, 101376},
        {cudaDevAttrWarpSize, 32},                {cudaDevAttrMaxThreadsPerBlock, 1024},
        {cudaDevAttrUnifiedAddressing, 1},
    };
    // The loop variable shadows the device_config `a`. Every query is for device 1, whose
    // properties `p` holds at this point, so the multiprocessor count is whatever the "second"
    // config yields. Streaming the attribute's number into the message tells which row failed.
    for (const auto& a : attrs) {
        int v = -1;
        ASSERT_EQ(cudaDeviceGetAttribute(&v, a.attr, 1), cudaSuccess) << int(a.attr);
        EXPECT_EQ(v, a.expected) << int(a.attr);
    }
}

// With the single default device, any ordinal other than 0 is invalid, a null output pointer is
// invalid value, and an attribute number the runtime does not know is invalid value rather than
// invalid device.
TEST_F(Runtime, InvalidDeviceArguments) {
    cudaDeviceProp p;
    int v = 0;
    EXPECT_EQ(cudaGetDeviceProperties(&p, 1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetDeviceProperties(&p, -1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetDeviceProperties(nullptr, 0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrWarpSize, 1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDeviceAttr(9999), 0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaDeviceGetAttribute(nullptr, cudaDevAttrWarpSize, 0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetDevice(nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetDeviceCount(nullptr), cudaErrorInvalidValue);
    int device = -1;
    ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(device, 0);  // a refused cudaSetDevice changes nothing
    // The last failing call was cudaGetDeviceCount(nullptr), so its invalid value is the latched
    // error, not the invalid device from cudaSetDevice. The successful cudaGetDevice in between
    // did not clear it.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

// Three devices are configured so that the main thread's choice (2), the other thread's initial
// view (0) and its own choice (1) are all distinct.
TEST_F(Runtime, CurrentDeviceIsPerThread) {
    ht::set_devices({ht::device_config{}, ht::device_config{}, ht::device_config{}});
    ASSERT_EQ(cudaSetDevice(2), cudaSuccess);
    int seen_by_other = -1, after_other_set = -1;
    std::thread other([&] {
        cudaGetDevice(&seen_by_other);
        cudaSetDevice(1);
        cudaGetDevice(&after_other_set);
    });
    // The thread writes the two locals by reference, so it must be joined before they are read.
    other.join();
    EXPECT_EQ(seen_by_other, 0);
    EXPECT_EQ(after_other_set, 1);
    int mine = -1;
    ASSERT_EQ(cudaGetDevice(&mine), cudaSuccess);
    EXPECT_EQ(mine, 2);

    // A new device list returns every thread to device 0.
    ht::set_devices({ht::device_config{}, ht::device_config{}, ht::device_config{}});
    ASSERT_EQ(cudaGetDevice(&mine), cudaSuccess);
    EXPECT_EQ(mine, 0);
}

// The error slot starts clear for this thread after reset.
TEST_F(Runtime, LastErrorLatchesPerThreadAndClearsOnGet) {
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaSetDevice(5), cudaErrorInvalidDevice);
    int count = 0;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);  // success does not clear
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);

    cudaError_t other_thread = cudaErrorUnknown;
    // A fresh thread has its own, empty error slot, so the main thread's latched invalid device
    // does not show there.
    std::thread t([&] { other_thread = cudaPeekAtLastError(); });
    t.join();
    EXPECT_EQ(other_thread, cudaSuccess);

    // The latest failure is the one latched.
    EXPECT_EQ(cudaFree(reinterpret_cast<void*>(0x1000)), cudaErrorInvalidValue);
    // cudaGetLastError returns the latched error and clears it, so the next get and peek both see
    // success.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
}

// An unknown code gets a fixed fallback string rather than a null pointer. The enum values are
// pinned because code may compare or print them as plain integers.
TEST(RuntimeErrors, NamesAndStrings) {
    EXPECT_STREQ(cudaGetErrorName(cudaSuccess), "cudaSuccess");
    EXPECT_STREQ(cudaGetErrorName(cudaErrorInvalidValue), "cudaErrorInvalidValue");
    EXPECT_STREQ(cudaGetErrorName(cudaErrorNoKernelImageForDevice), "cudaErrorNoKernelImageForDevice");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidValue), "invalid argument");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidDevice), "invalid device ordinal");
    EXPECT_STREQ(cudaGetErrorString(cudaError_t(12345)), "unrecognized error code");
    EXPECT_EQ(int(cudaErrorInvalidResourceHandle), 400);
    EXPECT_EQ(int(cudaErrorLaunchOutOfResources), 701);
}

// fail_call counts from the moment it is called. The first cudaMalloc before it is not counted, so
// the 2nd and 3rd later calls fail and the 1st and 4th succeed. Failed calls allocate nothing,
// leaving 3 blocks. call_count still counts all 5 calls, failed ones included.
TEST_F(Runtime, InjectedFaultHitsTheKthCallFromNow) {
    void* p[4] = {};
    ASSERT_EQ(cudaMalloc(&p[0], 64), cudaSuccess);  // before the fault: not counted
    ht::fail_call("cudaMalloc", 2, cudaErrorMemoryAllocation);
    ht::fail_call("cudaMalloc", 3, cudaErrorInitializationError);
    EXPECT_EQ(cudaMalloc(&p[1], 64), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&p[2], 64), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);  // injected errors latch too
    // p[2] is reused because the previous call failed and stored nothing usable there.
    EXPECT_EQ(cudaMalloc(&p[2], 64), cudaErrorInitializationError);
    EXPECT_EQ(cudaMalloc(&p[3], 64), cudaSuccess);
    EXPECT_EQ(ht::live_allocations(), 3u);
    EXPECT_EQ(ht::call_count("cudaMalloc"), 5);

    ht::fail_call("cudaFree", 1, cudaErrorUnknown);
    // The pending cudaFree fault is removed before it fires, so all three frees below succeed.
    ht::clear_faults();
    for (void* q : {p[0], p[1], p[3]}) EXPECT_EQ(cudaFree(q), cudaSuccess);
    EXPECT_EQ(ht::live_allocations(), 0u);

    // Any entry point can be made to fail, the driver's included.
    ht::fail_call("cudaGetDevice", 1, cudaErrorNoDevice);
    int device = 0;
    EXPECT_EQ(cudaGetDevice(&device), cudaErrorNoDevice);
    // A fault fires once: the following call to the same entry point succeeds again.
    ht::fail_call("cuDevicePrimaryCtxGetState", 1, CUDA_ERROR_INVALID_CONTEXT);
    unsigned flags = 0;
    int active = 0;
    EXPECT_EQ(cuDevicePrimaryCtxGetState(0, &flags, &active), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(cuDevicePrimaryCtxGetState(0, &flags, &active), CUDA_SUCCESS);
}

// The stream is created before the log is cleared, so cudaStreamCreate is not among the five
// records.
TEST_F(Runtime, CallLogRecordsNameStreamAndBytes) {
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    ht::clear_call_log();
    void* d = nullptr;
    std::vector<char> h(100);
    ASSERT_EQ(cudaMalloc(&d, 100), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(d, h.data(), 100, cudaMemcpyHostToDevice, s), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    ASSERT_EQ(cudaFree(d), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);

    const std::vector<ht::call_record> log = ht::call_log();
    ASSERT_EQ(log.size(), 5u);
    const char* names[] = {"cudaMalloc", "cudaMemcpyAsync", "cudaStreamSynchronize", "cudaFree",
                           "cudaStreamDestroy"};
    for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].name, names[i]);
    EXPECT_EQ(log[0].bytes, 100u);
    // cudaMalloc takes no stream, so its record holds null while its size still goes into bytes.
    EXPECT_EQ(log[0].stream, nullptr);
    EXPECT_EQ(log[1].bytes, 100u);
    EXPECT_EQ(log[1].stream, s);
    EXPECT_EQ(log[2].stream, s);
    EXPECT_EQ(ht::call_count("cudaMemcpyAsync"), 1);

    ht::clear_call_log();
    EXPECT_TRUE(ht::call_log().empty());
    // call_count drops to zero with the log, so it counts only calls made since the last clear.
    EXPECT_EQ(ht::call_count("cudaMalloc"), 0);
}

// A plain host function whose address serves as the key for cache configuration and the logged
// function.
void some_kernel(int) {}

TEST_F(Runtime, CacheConfigIsLoggedWithItsFunction) {
    // -1 means no cache configuration has been stored for this function.
    EXPECT_EQ(ht::func_cache_config(reinterpret_cast<const void*>(&some_kernel)), -1);
    ASSERT_EQ(cudaFuncSetCacheConfig(some_kernel, cudaFuncCachePreferL1), cudaSuccess);
    EXPECT_EQ(ht::func_cache_config(reinterpret_cast<const void*>(&some_kernel)), int(cudaFuncCachePreferL1));
    const auto log = ht::call_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].name, "cudaFuncSetCacheConfig");
    EXPECT_EQ(log[0].function, reinterpret_cast<const void*>(&some_kernel));

    // A null function is refused as an invalid device function, and a cache value outside the enum
    // is refused as an invalid value.
    EXPECT_EQ(cudaFuncSetCacheConfig(static_cast<const void*>(nullptr), cudaFuncCachePreferL1),
              cudaErrorInvalidDeviceFunction);
    EXPECT_EQ(cudaFuncSetCacheConfig(some_kernel, cudaFuncCache(7)), cudaErrorInvalidValue);
    ht::fail_call("cudaFuncSetCacheConfig", 1, cudaErrorInvalidDeviceFunction);
    EXPECT_EQ(cudaFuncSetCacheConfig(some_kernel, cudaFuncCachePreferShared), cudaErrorInvalidDeviceFunction);
    // The injected failure leaves the stored configuration at its earlier value.
    EXPECT_EQ(ht::func_cache_config(reinterpret_cast<const void*>(&some_kernel)), int(cudaFuncCachePreferL1));
}

// The device has 1 MiB, which is 1048576 bytes. After 600000 bytes, cudaMemGetInfo reports 448576
// free, so a second 600000-byte request cannot fit but 1000 bytes can. live_bytes counts requested
// sizes: 600000 is not a multiple of the 256-byte alignment and is still reported exactly.
TEST_F(Runtime, AllocationsAreAlignedTrackedAndBounded) {
    ht::device_config small;
    small.total_memory = 1 << 20;
    ht::set_devices({small});
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 600000), cudaSuccess);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 256, 0u);
    EXPECT_EQ(ht::live_allocations(), 1u);
    EXPECT_EQ(ht::live_bytes(), 600000u);
    size_t free_bytes = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total), cudaSuccess);
    EXPECT_EQ(total, size_t(1) << 20);
    EXPECT_EQ(free_bytes, (size_t(1) << 20) - 600000);

    EXPECT_EQ(cudaMalloc(&b, 600000), cudaErrorMemoryAllocation);  // beyond the device's memory
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    ASSERT_EQ(cudaMalloc(&b, 1000), cudaSuccess);
    std::memset(b, 1, 1000);  // the whole block is usable host memory
    EXPECT_EQ(ht::live_bytes(), 601000u);

    // The pointer starts non-null so the test can see that a zero-byte allocation sets it to null.
    void* zero = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(cudaMalloc(&zero, 0), cudaSuccess);
    EXPECT_EQ(zero, nullptr);
    EXPECT_EQ(cudaMalloc(nullptr, 16), cudaErrorInvalidValue);

    // Only the exact start of a block can be freed. An interior pointer or a second free is
    // refused, while freeing null succeeds and does nothing.
    EXPECT_EQ(cudaFree(static_cast<char*>(a) + 256), cudaErrorInvalidValue);  // not a block start
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(a), cudaErrorInvalidValue);  // twice
    EXPECT_EQ(cudaFree(b), cudaSuccess);
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    EXPECT_EQ(ht::live_allocations(), 0u);
    EXPECT_EQ(ht::live_bytes(), 0u);
}

// The "threadsafe" death-test style runs the statement in a re-executed child process. One byte is
// written just past the 100-byte block, and the overrun is reported when cudaFree checks the
// block, which ends the child with a message the pattern must match.
TEST(RuntimeDeathTest, WritingPastABlockIsReportedWhenItIsFreed) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            void* p = nullptr;
            cudaMalloc(&p, 100);
            static_cast<char*>(p)[100] = 0;
            cudaFree(p);
        },
        "written 0 bytes past its end");
}

// 64 ints fill the 256-byte block exactly. cudaMemcpyDefault works out the direction from the
// pointers.
TEST_F(Runtime, CopiesAndMemsetMoveBytes) {
    std::vector<int> h(64), back(64, 0);
    for (int i = 0; i < 64; ++i) h[i] = i * 3;
    void* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 256), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(d, h.data(), 256, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(back.data(), d, 256, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(back, h);
    ASSERT_EQ(cudaMemset(d, 0, 256), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(back.data(), d, 256, cudaMemcpyDefault), cudaSuccess);
    EXPECT_EQ(back, std::vector<int>(64, 0));

    // A kind outside the enum, a null destination with a non-zero count, and a stream handle the
    // runtime never created are each refused. A zero-byte copy with null pointers succeeds.
    EXPECT_EQ(cudaMemcpy(d, h.data(), 256, cudaMemcpyKind(9)), cudaErrorInvalidMemcpyDirection);
    EXPECT_EQ(cudaMemcpy(nullptr, h.data(), 4, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(nullptr, nullptr, 0, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpyAsync(d, h.data(), 4, cudaMemcpyHostToDevice, reinterpret_cast<cudaStream_t>(&h)),
              cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// A host global acts as the symbol. It is 16 bytes long, which bounds count plus offset in the
// copies below.
float symbol_table[4];

TEST_F(Runtime, SymbolCopiesAreBoundsChecked) {
    const float values[4] = {1.f, 2.f, 3.f, 4.f};
    // The copy goes on the null stream, so the device is synchronised before the array is read.
    ASSERT_EQ(cudaMemcpyToSymbolAsync(symbol_table, values, sizeof values, 0, cudaMemcpyDeviceToDevice, nullptr),
              cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(symbol_table[3], 4.f);
    // 8 bytes at offset 8 copy values[0] and values[1] into elements 2 and 3.
    ASSERT_EQ(cudaMemcpyToSymbol(symbol_table, values, 8, 8), cudaSuccess);
    EXPECT_EQ(symbol_table[2], 1.f);
    EXPECT_EQ(symbol_table[3], 2.f);

    struct {
        size_t count, offset;
        cudaMemcpyKind kind;
        cudaError_t expected;
    } const cases[] = {
        {16, 0, cudaMemcpyHostToDevice, cudaSuccess},
        {12, 4, cudaMemcpyDefault, cudaSuccess},
        {16, 4, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {4, 16, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {0, 16, cudaMemcpyHostToDevice, cudaSuccess},
        {0, 17, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {SIZE_MAX, 4, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {4, 0, cudaMemcpyDeviceToHost, cudaErrorInvalidMemcpyDirection},
    };
    // A copy is accepted only when offset plus count stays within 16 bytes. A zero-byte copy at
    // offset 16 is allowed, but one at 17 is not. SIZE_MAX plus 4 would wrap to 3, so the bound
    // must be checked without relying on that sum. A device-to-host kind is refused for a copy
    // into a symbol.
    for (const auto& c : cases) {
        EXPECT_EQ(cudaMemcpyToSymbolAsync(symbol_table, values, c.count, c.offset, c.kind, nullptr), c.expected)
            << c.count << " bytes at " << c.offset;
    }
    const auto log = ht::call_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().name, "cudaMemcpyToSymbolAsync");
    // The last case was refused yet still logged with its 4 bytes, so refused calls appear in the
    // log.
    EXPECT_EQ(log.back().bytes, 4u);
}

TEST_F(Runtime, DriverReportsThePrimaryContextState) {
    unsigned flags = 7;
    int active = -1;
    // With the default device, the primary context reports flags 0 and active.
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    ASSERT_EQ(cuDevicePrimaryCtxGetState(0, &flags, &active), CUDA_SUCCESS);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(active, 1);

    ht::device_config reset_by_app;
    reset_by_app.primary_context_active = false;
    // Device 1 is configured with an inactive primary context, and with two devices, ordinal 2 is
    // invalid.
    ht::set_devices({ht::device_config{}, reset_by_app});
    ASSERT_EQ(cuDevicePrimaryCtxGetState(1, &flags, &active), CUDA_SUCCESS);
    EXPECT_EQ(active, 0);
    EXPECT_EQ(cuDevicePrimaryCtxGetState(2, &flags, &active), CUDA_ERROR_INVALID_DEVICE);
    EXPECT_EQ(cuDevicePrimaryCtxGetState(0, nullptr, &active), CUDA_ERROR_INVALID_VALUE);
    CUdevice dev = -1;
    EXPECT_EQ(cuDeviceGet(&dev, 1), CUDA_SUCCESS);
    EXPECT_EQ(dev, 1);
    EXPECT_EQ(cuDeviceGet(&dev, 2), CUDA_ERROR_INVALID_DEVICE);
    // Driver failures are results, not runtime errors.
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    const char* name = nullptr;
    // cuGetErrorName returns its result through the pointer and itself reports success.
    EXPECT_EQ(cuGetErrorName(CUDA_ERROR_INVALID_DEVICE, &name), CUDA_SUCCESS);
    EXPECT_STREQ(name, "CUDA_ERROR_INVALID_DEVICE");
}

}  // namespace
