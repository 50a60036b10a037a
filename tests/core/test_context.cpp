// Context creation and destruction, its stream, the device check, scratch
// memory and tracing scopes without a tool.
#include <cstdlib>
#include <string>
#include <thread>

#include <cuda.h>

#include "core_fixture.h"
#include "host_alloc_fault.h"

namespace {

kavel_context* const not_a_context = reinterpret_cast<kavel_context*>(0x10);

}  // namespace

using CreateContext = platform_test;

TEST_F(CreateContext, FillsEveryField) {
    hg::set_devices({{"first", 8, 0}, {"second", 8, 6}});
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    kavel_context* ctx = nullptr;
    ASSERT_EQ(kavel_create(&ctx), 0);
    EXPECT_EQ(ctx->device, 1);
    EXPECT_EQ(ctx->compute_capability, 860);
    EXPECT_EQ(ctx->stream, nullptr);
    EXPECT_NE(ctx->blas, nullptr);
    EXPECT_NE(ctx->solver, nullptr);
    EXPECT_NE(ctx->allocator, nullptr);
    if (std::getenv("NVTX_INJECTION64_PATH") == nullptr) {
        EXPECT_EQ(ctx->tracing_domain, nullptr);
    }
    EXPECT_EQ(hg::live_blas_handles(), before.blas + 1);
    EXPECT_EQ(hg::live_solver_handles(), before.solver + 1);
    // Creation allocates no device memory and sets no stream on the handles.
    EXPECT_EQ(hg::live_allocations(), before.allocations);
    EXPECT_EQ(hg::call_count("cublasSetStream_v2"), 0);
    EXPECT_EQ(hg::call_count("cusolverDnSetStream"), 0);
    EXPECT_EQ(kavel_destroy(ctx), 0);
}

TEST_F(CreateContext, NullOut) { EXPECT_EQ(kavel_create(nullptr), 4); }

TEST_F(CreateContext, ComputeCapability) {
    const struct { int major, minor, status, stored; } cases[] = {
        {5, 2, 21, 0}, {5, 3, 0, 530}, {6, 0, 0, 600}, {8, 6, 0, 860}, {12, 0, 0, 1200},
    };
    for (const auto& c : cases) {
        hg::device_config device;
        device.major = c.major;
        device.minor = c.minor;
        hg::set_devices({device});
        kavel_context* ctx = not_a_context;
        EXPECT_EQ(kavel_create(&ctx), c.status) << c.major << "." << c.minor;
        if (c.status == 0) {
            EXPECT_EQ(ctx->compute_capability, c.stored);
            EXPECT_EQ(kavel_destroy(ctx), 0);
        } else {
            EXPECT_EQ(ctx, nullptr);
        }
        before.expect_unchanged();
    }
}

TEST_F(CreateContext, PlatformFailuresReleaseEverything) {
    const struct { const char* call; int error; int status; } cases[] = {
        {"cudaGetDevice", cudaErrorNoDevice, 31},
        {"cudaGetDeviceProperties", cudaErrorInvalidDevice, 31},
        {"cublasCreate_v2", CUBLAS_STATUS_NOT_INITIALIZED, 40},
        {"cusolverDnCreate", CUSOLVER_STATUS_ALLOC_FAILED, 41},
    };
    for (const auto& c : cases) {
        hg::reset();
        hg::fail_call(c.call, 1, c.error);
        kavel_context* ctx = not_a_context;
        EXPECT_EQ(kavel_create(&ctx), c.status) << c.call;
        EXPECT_EQ(ctx, nullptr);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.call << ": failure left latched";
        before.expect_unchanged();
    }
    // The cuBLAS handle made before a failing cuSOLVER creation is destroyed.
    EXPECT_EQ(hg::call_count("cublasDestroy_v2"), 1);
}

TEST_F(CreateContext, HostMemoryExhausted) {
    // Fail each host allocation made during a creation in turn: the record is
    // the first (12) and the caching allocator the last (12). The platform may
    // absorb a failure of its own bookkeeping; whatever fails, nothing is left.
    int last_status = -1;
    for (int k = 1; k < 1000; ++k) {
        hg::reset();
        kavel_context* ctx = not_a_context;
        host_alloc_fault fault(k);
        const int status = kavel_create(&ctx);
        const bool fired = fault.fired();
        fault.disarm();
        if (status == 0) {
            EXPECT_EQ(kavel_destroy(ctx), 0);
        } else {
            EXPECT_TRUE(status == 12 || status == 31 || status == 40 || status == 41) << "allocation " << k;
            EXPECT_EQ(ctx, nullptr);
        }
        if (k == 1) {
            EXPECT_EQ(status, 12);
        }
        (void)cudaGetLastError();
        before.expect_unchanged();
        if (!fired) break;
        last_status = status;
    }
    EXPECT_EQ(last_status, 12);
}

using DestroyContext = platform_test;

// A new context whose allocator holds one idle cached block, which its
// destruction must free.
void create_with_cached_block(kavel_context** ctx) {
    ASSERT_EQ(kavel_create(ctx), 0);
    void* block = nullptr;
    ASSERT_EQ(allocate_scratch(*ctx, 1000, &block), 0);
    ASSERT_EQ(free_scratch(*ctx, block), 0);
}

TEST_F(DestroyContext, NullContext) { EXPECT_EQ(kavel_destroy(nullptr), 5); }

TEST_F(DestroyContext, HandleFailures) {
    const struct { const char* blas_fault; const char* solver_fault; int status; } cases[] = {
        {nullptr, nullptr, 0},
        {"cublasDestroy_v2", nullptr, 40},
        {nullptr, "cusolverDnDestroy", 41},
        {"cublasDestroy_v2", "cusolverDnDestroy", 40},
    };
    for (const auto& c : cases) {
        hg::reset();
        kavel_context* ctx = nullptr;
        ASSERT_NO_FATAL_FAILURE(create_with_cached_block(&ctx));
        EXPECT_EQ(hg::live_allocations(), before.allocations + 1);
        if (c.blas_fault) hg::fail_call(c.blas_fault, 1, CUBLAS_STATUS_INTERNAL_ERROR);
        if (c.solver_fault) hg::fail_call(c.solver_fault, 1, CUSOLVER_STATUS_INTERNAL_ERROR);
        EXPECT_EQ(kavel_destroy(ctx), c.status);
        EXPECT_EQ(hg::call_count("cublasDestroy_v2"), 1);
        EXPECT_EQ(hg::call_count("cusolverDnDestroy"), 1);
        EXPECT_EQ(hg::live_allocations(), before.allocations);
        // A handle whose destruction failed stays with the platform.
        before.blas += c.blas_fault != nullptr;
        before.solver += c.solver_fault != nullptr;
        EXPECT_EQ(hg::live_blas_handles(), before.blas);
        EXPECT_EQ(hg::live_solver_handles(), before.solver);
        (void)cudaGetLastError();
    }
}

TEST_F(DestroyContext, InactivePrimaryContextLeavesHandlesAlone) {
    for (int variant = 0; variant < 2; ++variant) {
        hg::reset();
        kavel_context* ctx = nullptr;
        ASSERT_NO_FATAL_FAILURE(create_with_cached_block(&ctx));
        if (variant == 0) {
            hg::device_config device;
            device.primary_context_active = false;
            hg::set_devices({device});
        } else {
            hg::fail_call("cuDevicePrimaryCtxGetState", 1, CUDA_ERROR_NOT_INITIALIZED);
        }
        const int blas = hg::live_blas_handles();
        EXPECT_EQ(kavel_destroy(ctx), 0);
        EXPECT_EQ(hg::call_count("cublasDestroy_v2"), 0);
        EXPECT_EQ(hg::call_count("cusolverDnDestroy"), 0);
        EXPECT_EQ(hg::live_blas_handles(), blas);
        EXPECT_EQ(hg::live_allocations(), before.allocations);  // the allocator is destroyed
        (void)cudaGetLastError();
    }
    // The handles of a reset device died with it; they are not ours to count.
    before.blas = hg::live_blas_handles();
    before.solver = hg::live_solver_handles();
}

using ContextStream = context_test;

TEST_F(ContextStream, GetStream) {
    cudaStream_t stream = reinterpret_cast<cudaStream_t>(0x99);
    EXPECT_EQ(kavel_get_stream(nullptr, nullptr), 5);
    EXPECT_EQ(kavel_get_stream(nullptr, &stream), 5);
    EXPECT_EQ(kavel_get_stream(ctx, nullptr), 4);
    EXPECT_EQ(kavel_get_stream(ctx, &stream), 0);
    EXPECT_EQ(stream, nullptr);
}

TEST_F(ContextStream, SetStreamBindsBothHandles) {
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    EXPECT_EQ(kavel_set_stream(nullptr, stream), 5);
    EXPECT_EQ(kavel_set_stream(ctx, stream), 0);
    cudaStream_t read = nullptr;
    EXPECT_EQ(kavel_get_stream(ctx, &read), 0);
    EXPECT_EQ(read, stream);
    cudaStream_t bound = nullptr;
    EXPECT_EQ(cublasGetStream_v2(ctx->blas, &bound), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(bound, stream);
    EXPECT_EQ(cusolverDnGetStream(ctx->solver, &bound), CUSOLVER_STATUS_SUCCESS);
    EXPECT_EQ(bound, stream);
    // A null stream returns to the default stream.
    EXPECT_EQ(kavel_set_stream(ctx, nullptr), 0);
    EXPECT_EQ(kavel_get_stream(ctx, &read), 0);
    EXPECT_EQ(read, nullptr);
    EXPECT_EQ(cublasGetStream_v2(ctx->blas, &bound), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(bound, nullptr);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST_F(ContextStream, BindingFailuresKeepTheNewStream) {
    cudaStream_t first = nullptr, second = nullptr;
    ASSERT_EQ(cudaStreamCreate(&first), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&second), cudaSuccess);
    ASSERT_EQ(kavel_set_stream(ctx, first), 0);

    hg::fail_call("cublasSetStream_v2", 1, CUBLAS_STATUS_INTERNAL_ERROR);
    EXPECT_EQ(kavel_set_stream(ctx, second), 40);
    cudaStream_t read = nullptr, bound = nullptr;
    EXPECT_EQ(kavel_get_stream(ctx, &read), 0);
    EXPECT_EQ(read, second);
    EXPECT_EQ(cusolverDnGetStream(ctx->solver, &bound), CUSOLVER_STATUS_SUCCESS);
    EXPECT_EQ(bound, first);  // the solver keeps its previous stream

    hg::fail_call("cusolverDnSetStream", 1, CUSOLVER_STATUS_INTERNAL_ERROR);
    EXPECT_EQ(kavel_set_stream(ctx, first), 41);
    EXPECT_EQ(kavel_get_stream(ctx, &read), 0);
    EXPECT_EQ(read, first);
    EXPECT_EQ(cublasGetStream_v2(ctx->blas, &bound), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(bound, first);

    EXPECT_EQ(kavel_set_stream(ctx, nullptr), 0);
    EXPECT_EQ(cudaStreamDestroy(first), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(second), cudaSuccess);
}

using DeviceCheck = platform_test;

TEST_F(DeviceCheck, ComparesWithoutSwitching) {
    hg::set_devices({{}, {}});
    kavel_context* ctx = nullptr;
    ASSERT_EQ(kavel_create(&ctx), 0);
    EXPECT_EQ(check_device(ctx), 0);

    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(check_device(ctx), 23);
    int current = -1;
    ASSERT_EQ(cudaGetDevice(&current), cudaSuccess);
    EXPECT_EQ(current, 1);

    // Another thread starts on device 0; a thread on device 1 mismatches.
    int on_fresh_thread = -1, on_switched_thread = -1;
    std::thread([&] { on_fresh_thread = check_device(ctx); }).join();
    std::thread([&] {
        (void)cudaSetDevice(1);
        on_switched_thread = check_device(ctx);
    }).join();
    EXPECT_EQ(on_fresh_thread, 0);
    EXPECT_EQ(on_switched_thread, 23);

    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    hg::fail_call("cudaGetDevice", 1, cudaErrorUnknown);
    EXPECT_EQ(check_device(ctx), 31);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(kavel_destroy(ctx), 0);
}

using Scratch = context_test;

TEST_F(Scratch, CachedBlocksAreReusedOnTheSameStream) {
    void* first = nullptr;
    ASSERT_EQ(allocate_scratch(ctx, 12, &first), 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 256, 0u);
    EXPECT_EQ(hg::live_allocations(), before.allocations + 1);
    EXPECT_EQ(free_scratch(ctx, first), 0);
    EXPECT_EQ(hg::live_allocations(), before.allocations + 1);  // cached, not freed

    const int mallocs = hg::call_count("cudaMalloc");
    void* second = nullptr;
    ASSERT_EQ(allocate_scratch(ctx, 12, &second), 0);
    EXPECT_EQ(second, first);
    EXPECT_EQ(hg::call_count("cudaMalloc"), mallocs);
    EXPECT_EQ(free_scratch(ctx, second), 0);
}

TEST_F(Scratch, AllocationFailure) {
    hg::fail_call("cudaMalloc", 1, cudaErrorMemoryAllocation);
    hg::fail_call("cudaMalloc", 2, cudaErrorMemoryAllocation);  // the allocator retries once
    void* block = reinterpret_cast<void*>(0x40);
    EXPECT_EQ(allocate_scratch(ctx, 5000, &block), 31);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(hg::live_allocations(), before.allocations);
}

TEST_F(Scratch, DeviceBufferReleasesOnScopeExit) {
    {
        device_buffer a, b;
        ASSERT_EQ(a.allocate(ctx, 64), 0);
        ASSERT_EQ(b.allocate(ctx, 64), 0);
        EXPECT_EQ(a.owner, ctx);
        EXPECT_NE(a.as<int>(), b.as<int>());
        b.release();
        EXPECT_EQ(b.memory, nullptr);
        EXPECT_EQ(b.owner, nullptr);
        b.release();  // a second release does nothing
    }
    // Both blocks are back in the cache: two same-size requests reuse them.
    const int mallocs = hg::call_count("cudaMalloc");
    device_buffer c, d;
    ASSERT_EQ(c.allocate(ctx, 64), 0);
    ASSERT_EQ(d.allocate(ctx, 64), 0);
    EXPECT_EQ(hg::call_count("cudaMalloc"), mallocs);
}

using Tracing = context_test;

TEST_F(Tracing, WithoutToolTheDomainIsNull) {
    if (std::getenv("NVTX_INJECTION64_PATH") != nullptr) GTEST_SKIP() << "a tracing tool is attached";
    EXPECT_EQ(ctx->tracing_domain, nullptr);
    trace_scope outer(ctx, "outer");
    trace_scope inner(ctx, "inner");
}
