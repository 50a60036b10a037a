// cuBLAS's typed dot product and matrix products with 64-bit sizes, over the
// CPU BLAS. Arguments are validated like cuBLAS before anything is queued, so
// the CPU BLAS never sees an argument it would reject; the arithmetic runs on
// the handle's stream, in order with the stream's other work.
#include <cblas.h>
#include <cublas_v2.h>
#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <hostgpu/runtime_internal.h>
#include <hostgpu/testing.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "blas_internal.h"
#include "runtime_state.h"

namespace {

using cfloat = std::complex<float>;
using cdouble = std::complex<double>;

bool fits_blas_int(int64_t v) { return v >= INT_MIN && v <= INT_MAX; }

// The arguments of the last typed call, for the test control.
std::mutex last_call_mutex;
hostgpu::testing::blas_ex_call last_call;

void record(const hostgpu::testing::blas_ex_call& call) {
    std::lock_guard<std::mutex> lock(last_call_mutex);
    last_call = call;
}

// ---- typed matrix products ------------------------------------------------

enum class gemm_kind {
    unsupported,
    h_h_h_16f,  // float16 operands and result, float16 accumulation and scalars
    h_h_h_32f,  // float16 operands and result, float computation and scalars
    h_h_s_32f,  // float16 operands, float result, float computation and scalars
    s_s_s,
    c_c_c,
    d_d_d,
    z_z_z
};

gemm_kind classify_gemm(cudaDataType a, cudaDataType b, cudaDataType c, cublasComputeType_t compute) {
    if (a != b) return gemm_kind::unsupported;
    switch (compute) {
    case CUBLAS_COMPUTE_16F:
    case CUBLAS_COMPUTE_16F_PEDANTIC:
        return (a == CUDA_R_16F && c == CUDA_R_16F) ? gemm_kind::h_h_h_16f : gemm_kind::unsupported;
    case CUBLAS_COMPUTE_32F:
    case CUBLAS_COMPUTE_32F_PEDANTIC:
        if (a == CUDA_R_16F && c == CUDA_R_16F) return gemm_kind::h_h_h_32f;
        if (a == CUDA_R_16F && c == CUDA_R_32F) return gemm_kind::h_h_s_32f;
        [[fallthrough]];
    case CUBLAS_COMPUTE_32F_FAST_16F:
    case CUBLAS_COMPUTE_32F_FAST_16BF:
    case CUBLAS_COMPUTE_32F_FAST_TF32:
        if (a == CUDA_R_32F && c == CUDA_R_32F) return gemm_kind::s_s_s;
        if (a == CUDA_C_32F && c == CUDA_C_32F) return gemm_kind::c_c_c;
        return gemm_kind::unsupported;
    case CUBLAS_COMPUTE_64F:
    case CUBLAS_COMPUTE_64F_PEDANTIC:
        if (a == CUDA_R_64F && c == CUDA_R_64F) return gemm_kind::d_d_d;
        if (a == CUDA_C_64F && c == CUDA_C_64F) return gemm_kind::z_z_z;
        return gemm_kind::unsupported;
    default:
        return gemm_kind::unsupported;
    }
}

bool algo_known(cublasGemmAlgo_t algo) {
    const int a = int(algo);
    return a == -1 || (a >= 0 && a <= 23) || a == 99 || (a >= 100 && a <= 115);
}

bool op_known(cublasOperation_t op) { return op == CUBLAS_OP_N || op == CUBLAS_OP_T || op == CUBLAS_OP_C; }

CBLAS_TRANSPOSE cblas_op(cublasOperation_t op, bool complex_type) {
    if (op == CUBLAS_OP_N) return CblasNoTrans;
    if (op == CUBLAS_OP_C && complex_type) return CblasConjTrans;
    return CblasTrans;
}

// One matrix product, everything already validated; pointers are host memory.
struct gemm_call {
    gemm_kind kind = gemm_kind::unsupported;
    cublasOperation_t transa = CUBLAS_OP_N, transb = CUBLAS_OP_N;
    int m = 0, n = 0, k = 0, lda = 1, ldb = 1, ldc = 1;
    const char* a = nullptr;
    const char* b = nullptr;
    char* c = nullptr;
    long long stride_a = 0, stride_b = 0, stride_c = 0;  // elements
    int64_t batch = 1;
    size_t a_bytes = 0, c_bytes = 0;
    // Scalars, captured at the call (host mode) or read when the work runs
    // (device mode, from these pointers).
    bool device_scalars = false;
    const void* alpha_ptr = nullptr;
    const void* beta_ptr = nullptr;
    unsigned char alpha[16] = {}, beta[16] = {};
};

template <typename T>
T scalar(const unsigned char* bytes) {
    T v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
}

// Float copy of a column-major float16 matrix of rows x cols with leading
// dimension ld, stored densely (leading dimension rows).
void widen(const __half* src, int rows, int cols, int ld, float* dst) {
    for (int j = 0; j < cols; ++j)
        for (int i = 0; i < rows; ++i) dst[size_t(j) * size_t(rows) + size_t(i)] = __half2float(src[size_t(j) * size_t(ld) + size_t(i)]);
}

void run_half_accumulating(const gemm_call& g, const unsigned char* alpha_bytes, const unsigned char* beta_bytes) {
    const __half alpha = scalar<__half>(alpha_bytes);
    const __half beta = scalar<__half>(beta_bytes);
    const bool read_c = __half2float(beta) != 0.0f;
    for (int64_t p = 0; p < g.batch; ++p) {
        const __half* a = reinterpret_cast<const __half*>(g.a) + p * g.stride_a;
        const __half* b = reinterpret_cast<const __half*>(g.b) + p * g.stride_b;
        __half* c = reinterpret_cast<__half*>(g.c) + p * g.stride_c;
        for (int j = 0; j < g.n; ++j) {
            for (int i = 0; i < g.m; ++i) {
                __half acc = __float2half(0.0f);
                for (int l = 0; l < g.k; ++l) {
                    const __half x = g.transa == CUBLAS_OP_N ? a[size_t(l) * size_t(g.lda) + size_t(i)]
                                                             : a[size_t(i) * size_t(g.lda) + size_t(l)];
                    const __half y = g.transb == CUBLAS_OP_N ? b[size_t(j) * size_t(g.ldb) + size_t(l)]
                                                             : b[size_t(l) * size_t(g.ldb) + size_t(j)];
                    acc = __hfma(x, y, acc);
                }
                __half& out = c[size_t(j) * size_t(g.ldc) + size_t(i)];
                out = read_c ? __hfma(alpha, acc, __hmul(beta, out)) : __hmul(alpha, acc);
            }
        }
    }
}

// float16 operands through sgemm: widened to float, computed in float, and
// (for a float16 result) rounded once.
void run_half_in_float(const gemm_call& g, const unsigned char* alpha_bytes, const unsigned char* beta_bytes,
                       std::vector<float>& wa, std::vector<float>& wb, std::vector<float>& wc) {
    const float alpha = scalar<float>(alpha_bytes);
    const float beta = scalar<float>(beta_bytes);
    const int ra = g.transa == CUBLAS_OP_N ? g.m : g.k, ca = g.transa == CUBLAS_OP_N ? g.k : g.m;
    const int rb = g.transb == CUBLAS_OP_N ? g.k : g.n, cb = g.transb == CUBLAS_OP_N ? g.n : g.k;
    for (int64_t p = 0; p < g.batch; ++p) {
        widen(reinterpret_cast<const __half*>(g.a) + p * g.stride_a, ra, ca, g.lda, wa.data());
        widen(reinterpret_cast<const __half*>(g.b) + p * g.stride_b, rb, cb, g.ldb, wb.data());
        if (g.kind == gemm_kind::h_h_s_32f) {
            float* c = reinterpret_cast<float*>(g.c) + p * g.stride_c;
            if (beta == 0.0f)
                for (int j = 0; j < g.n; ++j) std::memset(c + size_t(j) * size_t(g.ldc), 0, sizeof(float) * size_t(g.m));
            cblas_sgemm(CblasColMajor, cblas_op(g.transa, false), cblas_op(g.transb, false), g.m, g.n, g.k, alpha,
                        wa.data(), ra > 0 ? ra : 1, wb.data(), rb > 0 ? rb : 1, beta, c, g.ldc);
            continue;
        }
        __half* c = reinterpret_cast<__half*>(g.c) + p * g.stride_c;
        if (beta != 0.0f)
            widen(c, g.m, g.n, g.ldc, wc.data());
        else
            std::fill(wc.begin(), wc.end(), 0.0f);
        cblas_sgemm(CblasColMajor, cblas_op(g.transa, false), cblas_op(g.transb, false), g.m, g.n, g.k, alpha,
                    wa.data(), ra > 0 ? ra : 1, wb.data(), rb > 0 ? rb : 1, beta, wc.data(), g.m);
        for (int j = 0; j < g.n; ++j)
            for (int i = 0; i < g.m; ++i)
                c[size_t(j) * size_t(g.ldc) + size_t(i)] = __float2half(wc[size_t(j) * size_t(g.m) + size_t(i)]);
    }
}

// Zeroes the m x n result (beta == 0 must not read C, which may hold NaN).
template <typename T>
void zero_result(T* c, int m, int n, int ldc) {
    for (int j = 0; j < n; ++j) std::memset(static_cast<void*>(c + size_t(j) * size_t(ldc)), 0, sizeof(T) * size_t(m));
}

size_t scalar_bytes(gemm_kind kind) {
    switch (kind) {
    case gemm_kind::h_h_h_16f: return 2;
    case gemm_kind::h_h_h_32f:
    case gemm_kind::h_h_s_32f:
    case gemm_kind::s_s_s: return 4;
    case gemm_kind::c_c_c:
    case gemm_kind::d_d_d: return 8;
    case gemm_kind::z_z_z: return 16;
    default: return 0;
    }
}

void run_gemm(const gemm_call& g, std::vector<float>& wa, std::vector<float>& wb, std::vector<float>& wc) {
    unsigned char alpha[16], beta[16];
    if (g.device_scalars) {
        const size_t bytes = scalar_bytes(g.kind);
        std::memcpy(alpha, g.alpha_ptr, bytes);
        std::memcpy(beta, g.beta_ptr, bytes);
    } else {
        std::memcpy(alpha, g.alpha, sizeof alpha);
        std::memcpy(beta, g.beta, sizeof beta);
    }
    switch (g.kind) {
    case gemm_kind::h_h_h_16f: run_half_accumulating(g, alpha, beta); return;
    case gemm_kind::h_h_h_32f:
    case gemm_kind::h_h_s_32f: run_half_in_float(g, alpha, beta, wa, wb, wc); return;
    case gemm_kind::s_s_s: {
        const float al = scalar<float>(alpha), be = scalar<float>(beta);
        for (int64_t p = 0; p < g.batch; ++p) {
            const float* a = reinterpret_cast<const float*>(g.a) + p * g.stride_a;
            const float* b = reinterpret_cast<const float*>(g.b) + p * g.stride_b;
            float* c = reinterpret_cast<float*>(g.c) + p * g.stride_c;
            if (be == 0.0f) zero_result(c, g.m, g.n, g.ldc);
            cblas_sgemm(CblasColMajor, cblas_op(g.transa, false), cblas_op(g.transb, false), g.m, g.n, g.k, al, a,
                        g.lda, b, g.ldb, be, c, g.ldc);
        }
        return;
    }
    case gemm_kind::d_d_d: {
        const double al = scalar<double>(alpha), be = scalar<double>(beta);
        for (int64_t p = 0; p < g.batch; ++p) {
            const double* a = reinterpret_cast<const double*>(g.a) + p * g.stride_a;
            const double* b = reinterpret_cast<const double*>(g.b) + p * g.stride_b;
            double* c = reinterpret_cast<double*>(g.c) + p * g.stride_c;
            if (be == 0.0) zero_result(c, g.m, g.n, g.ldc);
            cblas_dgemm(CblasColMajor, cblas_op(g.transa, false), cblas_op(g.transb, false), g.m, g.n, g.k, al, a,
                        g.lda, b, g.ldb, be, c, g.ldc);
        }
        return;
    }
    case gemm_kind::c_c_c: {
        const cfloat al = scalar<cfloat>(alpha), be = scalar<cfloat>(beta);
        for (int64_t p = 0; p < g.batch; ++p) {
            const cfloat* a = reinterpret_cast<const cfloat*>(g.a) + p * g.stride_a;
            const cfloat* b = reinterpret_cast<const cfloat*>(g.b) + p * g.stride_b;
            cfloat* c = reinterpret_cast<cfloat*>(g.c) + p * g.stride_c;
            if (be == cfloat(0.0f)) zero_result(c, g.m, g.n, g.ldc);
            cblas_cgemm(CblasColMajor, cblas_op(g.transa, true), cblas_op(g.transb, true), g.m, g.n, g.k, &al, a,
                        g.lda, b, g.ldb, &be, c, g.ldc);
        }
        return;
    }
    case gemm_kind::z_z_z: {
        const cdouble al = scalar<cdouble>(alpha), be = scalar<cdouble>(beta);
        for (int64_t p = 0; p < g.batch; ++p) {
            const cdouble* a = reinterpret_cast<const cdouble*>(g.a) + p * g.stride_a;
            const cdouble* b = reinterpret_cast<const cdouble*>(g.b) + p * g.stride_b;
            cdouble* c = reinterpret_cast<cdouble*>(g.c) + p * g.stride_c;
            if (be == cdouble(0.0)) zero_result(c, g.m, g.n, g.ldc);
            cblas_zgemm(CblasColMajor, cblas_op(g.transa, true), cblas_op(g.transb, true), g.m, g.n, g.k, &al, a,
                        g.lda, b, g.ldb, &be, c, g.ldc);
        }
        return;
    }
    case gemm_kind::unsupported: return;
    }
}

cublasStatus_t gemm_common(const char* name, cublasHandle_t handle, cublasOperation_t transa,
                           cublasOperation_t transb, int64_t m, int64_t n, int64_t k, const void* alpha,
                           const void* A, cudaDataType Atype, int64_t lda, long long strideA, const void* B,
                           cudaDataType Btype, int64_t ldb, long long strideB, const void* beta, void* C,
                           cudaDataType Ctype, int64_t ldc, long long strideC, int64_t batch,
                           cublasComputeType_t compute, cublasGemmAlgo_t algo) {
    {
        hostgpu::testing::blas_ex_call r;
        r.name = name;
        r.transa = int(transa);
        r.transb = int(transb);
        r.m = m;
        r.n = n;
        r.k = k;
        r.lda = lda;
        r.ldb = ldb;
        r.ldc = ldc;
        r.stride_a = strideA;
        r.stride_b = strideB;
        r.stride_c = strideC;
        r.batch = batch;
        r.a_type = int(Atype);
        r.b_type = int(Btype);
        r.c_type = int(Ctype);
        r.compute = int(compute);
        r.algo = int(algo);
        r.pointer_mode = hostgpu::detail::pointer_mode_of(handle);
        r.a = A;
        r.b = B;
        r.c = C;
        record(r);
    }
    if (cublasStatus_t s = hostgpu::detail::begin_blas_call(name, handle)) return s;
    if (!op_known(transa) || !op_known(transb)) return CUBLAS_STATUS_INVALID_VALUE;
    if (m < 0 || n < 0 || k < 0 || batch < 0) return CUBLAS_STATUS_INVALID_VALUE;
    const int64_t min_lda = transa == CUBLAS_OP_N ? m : k;
    const int64_t min_ldb = transb == CUBLAS_OP_N ? k : n;
    if (lda < (min_lda > 1 ? min_lda : 1) || ldb < (min_ldb > 1 ? min_ldb : 1) || ldc < (m > 1 ? m : 1))
        return CUBLAS_STATUS_INVALID_VALUE;
    if (alpha == nullptr || beta == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    const gemm_kind kind = classify_gemm(Atype, Btype, Ctype, compute);
    if (kind == gemm_kind::unsupported || !algo_known(algo)) return CUBLAS_STATUS_NOT_SUPPORTED;
    if (!fits_blas_int(m) || !fits_blas_int(n) || !fits_blas_int(k) || !fits_blas_int(lda) || !fits_blas_int(ldb) ||
        !fits_blas_int(ldc))
        return CUBLAS_STATUS_NOT_SUPPORTED;
    if (m == 0 || n == 0 || batch == 0) return CUBLAS_STATUS_SUCCESS;

    auto call = std::make_shared<gemm_call>();
    gemm_call& g = *call;
    g.kind = kind;
    g.transa = transa;
    g.transb = transb;
    g.m = int(m);
    g.n = int(n);
    g.k = int(k);
    g.lda = int(lda);
    g.ldb = int(ldb);
    g.ldc = int(ldc);
    g.a = static_cast<const char*>(A);
    g.b = static_cast<const char*>(B);
    g.c = static_cast<char*>(C);
    g.stride_a = strideA;
    g.stride_b = strideB;
    g.stride_c = strideC;
    g.batch = batch;
    g.device_scalars = handle->pointer_mode == CUBLAS_POINTER_MODE_DEVICE;
    g.alpha_ptr = alpha;
    g.beta_ptr = beta;
    if (!g.device_scalars) {
        std::memcpy(g.alpha, alpha, scalar_bytes(kind));
        std::memcpy(g.beta, beta, scalar_bytes(kind));
    }
    // Working storage of the float16-in-float path, taken before queuing so
    // that running out of memory is reported by the call.
    auto work = std::make_shared<std::vector<std::vector<float>>>(3);
    if (kind == gemm_kind::h_h_h_32f || kind == gemm_kind::h_h_s_32f) {
        (*work)[0].resize(size_t(m) * size_t(k));
        (*work)[1].resize(size_t(k) * size_t(n));
        (*work)[2].resize(kind == gemm_kind::h_h_h_32f ? size_t(m) * size_t(n) : 0);
    }
    const bool queued = hostgpu::detail::enqueue_library_work(
        handle->stream, [call, work] { run_gemm(*call, (*work)[0], (*work)[1], (*work)[2]); });
    return queued ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_EXECUTION_FAILED;
}

// ---- typed dot product -----------------------------------------------------

enum class dot_kind { unsupported, h, s, c, d, z };

dot_kind classify_dot(cudaDataType x, cudaDataType y, cudaDataType r, cudaDataType exec) {
    if (x != y || x != r) return dot_kind::unsupported;
    if (x == CUDA_R_16F && exec == CUDA_R_32F) return dot_kind::h;
    if (x != exec) return dot_kind::unsupported;
    switch (x) {
    case CUDA_R_32F: return dot_kind::s;
    case CUDA_C_32F: return dot_kind::c;
    case CUDA_R_64F: return dot_kind::d;
    case CUDA_C_64F: return dot_kind::z;
    default: return dot_kind::unsupported;
    }
}

void run_dot(dot_kind kind, int n, const void* x, int incx, const void* y, int incy, void* result) {
    switch (kind) {
    case dot_kind::h: {
        // Accumulated in float (the execution type), rounded once; negative
        // increments start at the far end, as in BLAS.
        const __half* hx = static_cast<const __half*>(x);
        const __half* hy = static_cast<const __half*>(y);
        int64_t ix = incx < 0 ? int64_t(1 - n) * incx : 0, iy = incy < 0 ? int64_t(1 - n) * incy : 0;
        float acc = 0.0f;
        for (int i = 0; i < n; ++i, ix += incx, iy += incy) acc = std::fma(__half2float(hx[ix]), __half2float(hy[iy]), acc);
        const __half r = __float2half(acc);
        std::memcpy(result, &r, sizeof r);
        return;
    }
    case dot_kind::s: {
        const float r = n > 0 ? cblas_sdot(n, static_cast<const float*>(x), incx, static_cast<const float*>(y), incy) : 0.0f;
        std::memcpy(result, &r, sizeof r);
        return;
    }
    case dot_kind::d: {
        const double r = n > 0 ? cblas_ddot(n, static_cast<const double*>(x), incx, static_cast<const double*>(y), incy) : 0.0;
        std::memcpy(result, &r, sizeof r);
        return;
    }
    case dot_kind::c: {
        cfloat r(0.0f);
        if (n > 0) cblas_cdotu_sub(n, x, incx, y, incy, &r);
        std::memcpy(result, &r, sizeof r);
        return;
    }
    case dot_kind::z: {
        cdouble r(0.0);
        if (n > 0) cblas_zdotu_sub(n, x, incx, y, incy, &r);
        std::memcpy(result, &r, sizeof r);
        return;
    }
    case dot_kind::unsupported: return;
    }
}

}  // namespace

extern "C" {

cublasStatus_t cublasDotEx_64(cublasHandle_t handle, int64_t n, const void* x, cudaDataType xType, int64_t incx,
                              const void* y, cudaDataType yType, int64_t incy, void* result,
                              cudaDataType resultType, cudaDataType executionType) {
    {
        hostgpu::testing::blas_ex_call r;
        r.name = "cublasDotEx_64";
        r.n = n;
        r.incx = incx;
        r.incy = incy;
        r.a_type = int(xType);
        r.b_type = int(yType);
        r.c_type = int(resultType);
        r.compute = int(executionType);
        r.pointer_mode = hostgpu::detail::pointer_mode_of(handle);
        r.a = x;
        r.b = y;
        r.c = result;
        record(r);
    }
    if (cublasStatus_t s = hostgpu::detail::begin_blas_call("cublasDotEx_64", handle)) return s;
    if (result == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    const dot_kind kind = classify_dot(xType, yType, resultType, executionType);
    if (kind == dot_kind::unsupported) return CUBLAS_STATUS_NOT_SUPPORTED;
    if (n < 0) n = 0;
    if (!fits_blas_int(n) || !fits_blas_int(incx) || !fits_blas_int(incy)) return CUBLAS_STATUS_NOT_SUPPORTED;
    const int ni = int(n), ix = int(incx), iy = int(incy);
    bool queued = false;
    try {
        queued = hostgpu::detail::enqueue_library_work(handle->stream,
                                                       [=] { run_dot(kind, ni, x, ix, y, iy, result); });
    } catch (const std::bad_alloc&) {
        return CUBLAS_STATUS_ALLOC_FAILED;
    }
    if (!queued) return CUBLAS_STATUS_EXECUTION_FAILED;
    // In host pointer mode the result is in host memory when the call returns.
    if (handle->pointer_mode == CUBLAS_POINTER_MODE_HOST && cudaStreamSynchronize(handle->stream) != cudaSuccess) {
        (void)cudaGetLastError();
        return CUBLAS_STATUS_EXECUTION_FAILED;
    }
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasGemmEx_64(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                               int64_t m, int64_t n, int64_t k, const void* alpha, const void* A,
                               cudaDataType Atype, int64_t lda, const void* B, cudaDataType Btype, int64_t ldb,
                               const void* beta, void* C, cudaDataType Ctype, int64_t ldc,
                               cublasComputeType_t computeType, cublasGemmAlgo_t algo) {
    try {
        return gemm_common("cublasGemmEx_64", handle, transa, transb, m, n, k, alpha, A, Atype, lda, 0, B, Btype,
                           ldb, 0, beta, C, Ctype, ldc, 0, 1, computeType, algo);
    } catch (const std::bad_alloc&) {
        return CUBLAS_STATUS_ALLOC_FAILED;
    }
}

cublasStatus_t cublasGemmStridedBatchedEx_64(cublasHandle_t handle, cublasOperation_t transa,
                                             cublasOperation_t transb, int64_t m, int64_t n, int64_t k,
                                             const void* alpha, const void* A, cudaDataType Atype, int64_t lda,
                                             long long int strideA, const void* B, cudaDataType Btype,
                                             int64_t ldb, long long int strideB, const void* beta, void* C,
                                             cudaDataType Ctype, int64_t ldc, long long int strideC,
                                             int64_t batchCount, cublasComputeType_t computeType,
                                             cublasGemmAlgo_t algo) {
    try {
        return gemm_common("cublasGemmStridedBatchedEx_64", handle, transa, transb, m, n, k, alpha, A, Atype, lda,
                           strideA, B, Btype, ldb, strideB, beta, C, Ctype, ldc, strideC, batchCount, computeType,
                           algo);
    } catch (const std::bad_alloc&) {
        return CUBLAS_STATUS_ALLOC_FAILED;
    }
}

}  // extern "C"

hostgpu::testing::blas_ex_call hostgpu::testing::last_blas_ex_call() {
    std::lock_guard<std::mutex> lock(last_call_mutex);
    return last_call;
}
