// cuBLAS and cuSOLVER handles of the host platform: lifetime accounting,
// stream and pointer-mode binding, refusal of dead handles, fault injection.
#include <cublas_v2.h>
#include <cuda_runtime_api.h>
#include <cusolverDn.h>
#include <gtest/gtest.h>
#include <hostgpu/runtime_internal.h>
#include <hostgpu/testing.h>

namespace ht = hostgpu::testing;

namespace {

class Handles : public ::testing::Test {
protected:
    void SetUp() override {
        ht::reset();
        blas0 = ht::live_blas_handles();
        solver0 = ht::live_solver_handles();
        ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    }
    void TearDown() override {
        EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
        EXPECT_EQ(ht::live_blas_handles(), blas0);
        EXPECT_EQ(ht::live_solver_handles(), solver0);
        ht::reset();
    }
    int blas0 = 0, solver0 = 0;
    cudaStream_t stream = nullptr;
};

TEST_F(Handles, BlasHandleLifetimeStreamAndPointerMode) {
    cublasHandle_t h = nullptr;
    ASSERT_EQ(cublasCreate(&h), CUBLAS_STATUS_SUCCESS);  // the v2 name behind the macro
    EXPECT_EQ(ht::call_count("cublasCreate_v2"), 1);
    EXPECT_EQ(ht::live_blas_handles(), blas0 + 1);

    cudaStream_t s = reinterpret_cast<cudaStream_t>(0x99);
    ASSERT_EQ(cublasGetStream_v2(h, &s), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(s, nullptr);  // the default stream until one is set
    ASSERT_EQ(cublasSetStream_v2(h, stream), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cublasGetStream_v2(h, &s), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(s, stream);
    EXPECT_EQ(ht::call_log().back().name, "cublasGetStream_v2");

    cublasPointerMode_t mode = CUBLAS_POINTER_MODE_DEVICE;
    ASSERT_EQ(cublasGetPointerMode_v2(h, &mode), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(mode, CUBLAS_POINTER_MODE_HOST);
    ASSERT_EQ(cublasSetPointerMode_v2(h, CUBLAS_POINTER_MODE_DEVICE), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cublasGetPointerMode_v2(h, &mode), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(mode, CUBLAS_POINTER_MODE_DEVICE);
    EXPECT_EQ(cublasSetPointerMode_v2(h, cublasPointerMode_t(5)), CUBLAS_STATUS_INVALID_VALUE);
    EXPECT_EQ(cublasGetStream_v2(h, nullptr), CUBLAS_STATUS_INVALID_VALUE);

    ASSERT_EQ(cublasDestroy_v2(h), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(ht::live_blas_handles(), blas0);
    // A destroyed or null handle is refused.
    EXPECT_EQ(cublasDestroy_v2(h), CUBLAS_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(cublasSetStream_v2(h, stream), CUBLAS_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(cublasGetStream_v2(nullptr, &s), CUBLAS_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(cublasCreate_v2(nullptr), CUBLAS_STATUS_INVALID_VALUE);
    EXPECT_STREQ(cublasGetStatusName(CUBLAS_STATUS_NOT_INITIALIZED), "CUBLAS_STATUS_NOT_INITIALIZED");
}

TEST_F(Handles, SolverHandleLifetimeAndStream) {
    cusolverDnHandle_t h = nullptr;
    ASSERT_EQ(cusolverDnCreate(&h), CUSOLVER_STATUS_SUCCESS);
    EXPECT_EQ(ht::live_solver_handles(), solver0 + 1);
    cudaStream_t s = reinterpret_cast<cudaStream_t>(0x99);
    ASSERT_EQ(cusolverDnGetStream(h, &s), CUSOLVER_STATUS_SUCCESS);
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(cusolverDnSetStream(h, stream), CUSOLVER_STATUS_SUCCESS);
    ASSERT_EQ(cusolverDnGetStream(h, &s), CUSOLVER_STATUS_SUCCESS);
    EXPECT_EQ(s, stream);
    ASSERT_EQ(cusolverDnSetStream(h, nullptr), CUSOLVER_STATUS_SUCCESS);  // back to the default stream
    ASSERT_EQ(cusolverDnGetStream(h, &s), CUSOLVER_STATUS_SUCCESS);
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(cusolverDnDestroy(h), CUSOLVER_STATUS_SUCCESS);
    EXPECT_EQ(cusolverDnDestroy(h), CUSOLVER_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(cusolverDnSetStream(h, stream), CUSOLVER_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(cusolverDnCreate(nullptr), CUSOLVER_STATUS_INVALID_VALUE);
}

TEST_F(Handles, InjectedFailuresCreateNothingAndLatchNoRuntimeError) {
    ht::fail_call("cublasCreate_v2", 1, CUBLAS_STATUS_NOT_INITIALIZED);
    ht::fail_call("cusolverDnCreate", 1, CUSOLVER_STATUS_ALLOC_FAILED);
    cublasHandle_t b = nullptr;
    cusolverDnHandle_t s = nullptr;
    EXPECT_EQ(cublasCreate_v2(&b), CUBLAS_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(cusolverDnCreate(&s), CUSOLVER_STATUS_ALLOC_FAILED);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(ht::live_blas_handles(), blas0);
    EXPECT_EQ(ht::live_solver_handles(), solver0);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);

    // The fault was consumed: the next creation works; a later set-stream fails.
    ASSERT_EQ(cublasCreate_v2(&b), CUBLAS_STATUS_SUCCESS);
    ht::fail_call("cublasSetStream_v2", 1, CUBLAS_STATUS_INTERNAL_ERROR);
    EXPECT_EQ(cublasSetStream_v2(b, stream), CUBLAS_STATUS_INTERNAL_ERROR);
    cudaStream_t bound = stream;
    ASSERT_EQ(cublasGetStream_v2(b, &bound), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(bound, nullptr);  // the failed call changed nothing
    ht::fail_call("cublasDestroy_v2", 1, CUBLAS_STATUS_INTERNAL_ERROR);
    EXPECT_EQ(cublasDestroy_v2(b), CUBLAS_STATUS_INTERNAL_ERROR);
    EXPECT_EQ(ht::live_blas_handles(), blas0 + 1);
    EXPECT_EQ(cublasDestroy_v2(b), CUBLAS_STATUS_SUCCESS);
}

TEST_F(Handles, SolverInfoIsConfigurableAndReset) {
    EXPECT_EQ(hostgpu::detail::solver_info(), 0);
    ht::set_solver_info(3);
    EXPECT_EQ(hostgpu::detail::solver_info(), 3);
    ht::reset();
    EXPECT_EQ(hostgpu::detail::solver_info(), 0);
}

}  // namespace
