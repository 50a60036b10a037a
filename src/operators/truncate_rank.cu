// Rank-window projection: X (n x m, row-major) onto the eigenvectors of its
// Gram matrix (1/m) X X^H whose ranks, counted from the largest eigenvalue,
// lie in [rank_begin, rank_end). Built on cuBLAS (Gram product, projector,
// final product) and the 64-bit cuSOLVER eigensolver; no kernels of its own.
//
// In cuBLAS's column-major terms the row-major n x m buffer is A = X^T (m x n,
// leading dimension m). G = (1/m) A^H A is n x n; its eigenvectors come out in
// ascending eigenvalue order, so rank r is column n - 1 - r. The projector
// P = V_w V_w^H (upper triangle only) and out = A P, read row-major, is
// U_w U_w^H X.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/context.h"
#include "core/tensor_desc.h"

namespace {

// The cuBLAS/cuSOLVER calls and constants of one element type.
template <typename T> struct rank_ops;

template <> struct rank_ops<float> {
    using real = float;
    static constexpr cublasOperation_t gram_op = CUBLAS_OP_T;
    static constexpr cudaDataType matrix_type = CUDA_R_32F, value_type = CUDA_R_32F;
    static float scale(int64_t m) { return 1.0f / (float)m; }
    static cublasStatus_t gemm(cublasHandle_t h, int n, int m, const float* alpha, const float* in, float* gram) {
        const float beta = 0.0f;
        return cublasSgemm_v2(h, gram_op, CUBLAS_OP_N, n, n, m, alpha, in, m, in, m, &beta, gram, n);
    }
    static cublasStatus_t rank_k(cublasHandle_t h, int n, int k, const float* v, float* p) {
        const float alpha = 1.0f, beta = 0.0f;
        return cublasSsyrk_v2(h, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, n, k, &alpha, v, n, &beta, p, n);
    }
    static cublasStatus_t product(cublasHandle_t h, int m, int n, const float* p, const float* in, float* out) {
        const float alpha = 1.0f, beta = 0.0f;
        return cublasSsymm_v2(h, CUBLAS_SIDE_RIGHT, CUBLAS_FILL_MODE_UPPER, m, n, &alpha, p, n, in, m, &beta, out, m);
    }
};

template <> struct rank_ops<double> {
    using real = double;
    static constexpr cublasOperation_t gram_op = CUBLAS_OP_T;
    static constexpr cudaDataType matrix_type = CUDA_R_64F, value_type = CUDA_R_64F;
    static double scale(int64_t m) { return 1.0 / (double)m; }
    static cublasStatus_t gemm(cublasHandle_t h, int n, int m, const double* alpha, const double* in, double* gram) {
        const double beta = 0.0;
        return cublasDgemm_v2(h, gram_op, CUBLAS_OP_N, n, n, m, alpha, in, m, in, m, &beta, gram, n);
    }
    static cublasStatus_t rank_k(cublasHandle_t h, int n, int k, const double* v, double* p) {
        const double alpha = 1.0, beta = 0.0;
        return cublasDsyrk_v2(h, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, n, k, &alpha, v, n, &beta, p, n);
    }
    static cublasStatus_t product(cublasHandle_t h, int m, int n, const double* p, const double* in, double* out) {
        const double alpha = 1.0, beta = 0.0;
        return cublasDsymm_v2(h, CUBLAS_SIDE_RIGHT, CUBLAS_FILL_MODE_UPPER, m, n, &alpha, p, n, in, m, &beta, out, m);
    }
};

template <> struct rank_ops<cuComplex> {
    using real = float;
    static constexpr cublasOperation_t gram_op = CUBLAS_OP_C;
    static constexpr cudaDataType matrix_type = CUDA_C_32F, value_type = CUDA_R_32F;
    static cuComplex scale(int64_t m) { return {1.0f / (float)m, 0.0f}; }
    static cublasStatus_t gemm(cublasHandle_t h, int n, int m, const cuComplex* alpha, const cuComplex* in,
                               cuComplex* gram) {
        const cuComplex beta = {0.0f, 0.0f};
        // The three-multiplication complex product.
        return cublasCgemm3m(h, gram_op, CUBLAS_OP_N, n, n, m, alpha, in, m, in, m, &beta, gram, n);
    }
    static cublasStatus_t rank_k(cublasHandle_t h, int n, int k, const cuComplex* v, cuComplex* p) {
        const float alpha = 1.0f, beta = 0.0f;
        return cublasCherk_v2(h, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, n, k, &alpha, v, n, &beta, p, n);
    }
    static cublasStatus_t product(cublasHandle_t h, int m, int n, const cuComplex* p, const cuComplex* in,
                                  cuComplex* out) {
        const cuComplex alpha = {1.0f, 0.0f}, beta = {0.0f, 0.0f};
        return cublasChemm_v2(h, CUBLAS_SIDE_RIGHT, CUBLAS_FILL_MODE_UPPER, m, n, &alpha, p, n, in, m, &beta, out, m);
    }
};

template <> struct rank_ops<cuDoubleComplex> {
    using real = double;
    static constexpr cublasOperation_t gram_op = CUBLAS_OP_C;
    static constexpr cudaDataType matrix_type = CUDA_C_64F, value_type = CUDA_R_64F;
    static cuDoubleComplex scale(int64_t m) { return {1.0 / (double)m, 0.0}; }
    static cublasStatus_t gemm(cublasHandle_t h, int n, int m, const cuDoubleComplex* alpha,
                               const cuDoubleComplex* in, cuDoubleComplex* gram) {
        const cuDoubleComplex beta = {0.0, 0.0};
        return cublasZgemm_v2(h, gram_op, CUBLAS_OP_N, n, n, m, alpha, in, m, in, m, &beta, gram, n);
    }
    static cublasStatus_t rank_k(cublasHandle_t h, int n, int k, const cuDoubleComplex* v, cuDoubleComplex* p) {
        const double alpha = 1.0, beta = 0.0;
        return cublasZherk_v2(h, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, n, k, &alpha, v, n, &beta, p, n);
    }
    static cublasStatus_t product(cublasHandle_t h, int m, int n, const cuDoubleComplex* p, const cuDoubleComplex* in,
                                  cuDoubleComplex* out) {
        const cuDoubleComplex alpha = {1.0, 0.0}, beta = {0.0, 0.0};
        return cublasZhemm_v2(h, CUBLAS_SIDE_RIGHT, CUBLAS_FILL_MODE_UPPER, m, n, &alpha, p, n, in, m, &beta, out, m);
    }
};

// count * element_bytes, or false when the product leaves 64 bits (no such
// block can be allocated).
bool byte_count(uint64_t count, uint64_t element_bytes, uint64_t* bytes) {
    return !__builtin_mul_overflow(count, element_bytes, bytes);
}

struct free_deleter {
    void operator()(void* p) const { std::free(p); }
};

// The products and the eigensolver over buffers already taken. The Gram
// buffer receives G, then the eigenvectors; the projector buffer receives P.
template <typename T>
int truncate_rank_core(kavel_context* ctx, int64_t m, int64_t n, int32_t rank_begin, int32_t rank_end, const T* in,
                       typename rank_ops<T>::real* eigenvalues, T* gram, T* projector, void* device_workspace,
                       size_t device_workspace_bytes, void* host_workspace, size_t host_workspace_bytes, T* out) {
    using ops = rank_ops<T>;
    const int ni = static_cast<int>(n), mi = static_cast<int>(m);

    // Every scalar below is a local of this call: the shared handle must be
    // in host pointer mode, whatever an earlier call on it left behind.
    if (cublasSetPointerMode_v2(ctx->blas, CUBLAS_POINTER_MODE_HOST) != CUBLAS_STATUS_SUCCESS)
        return KAVEL_STATUS_CUBLAS_ERROR;
    const T scale = ops::scale(m);
    if (ops::gemm(ctx->blas, ni, mi, &scale, in, gram) != CUBLAS_STATUS_SUCCESS) return KAVEL_STATUS_CUBLAS_ERROR;

    device_buffer status_word;
    if (status_word.allocate(ctx, sizeof(int)) != KAVEL_STATUS_SUCCESS) return KAVEL_STATUS_CUDA_RUNTIME_ERROR;

    if (cusolverDnXsyevd(ctx->solver, nullptr, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, n, ops::matrix_type,
                         gram, n, ops::value_type, eigenvalues, ops::matrix_type, device_workspace,
                         device_workspace_bytes, host_workspace, host_workspace_bytes,
                         status_word.as<int>()) != CUSOLVER_STATUS_SUCCESS)
        return KAVEL_STATUS_CUSOLVER_ERROR;

    // The one wait of the call: the solver's verdict.
    int info = 0;
    if (kavel::runtime_status(cudaMemcpyAsync(&info, status_word.memory, sizeof(int), cudaMemcpyDeviceToHost,
                                       ctx->stream)) != KAVEL_STATUS_SUCCESS ||
        kavel::runtime_status(cudaStreamSynchronize(ctx->stream)) != KAVEL_STATUS_SUCCESS)
        return KAVEL_STATUS_CUDA_RUNTIME_ERROR;
    if (info != 0) return KAVEL_STATUS_CUSOLVER_ERROR;

    // Ranks rank_begin .. rank_end - 1 are the ascending columns
    // n - rank_end .. n - rank_begin - 1. A reversed window gives a negative
    // count, which cuBLAS refuses.
    const T* window = gram + (n - rank_end) * n;
    if (ops::rank_k(ctx->blas, ni, rank_end - rank_begin, window, projector) != CUBLAS_STATUS_SUCCESS)
        return KAVEL_STATUS_CUBLAS_ERROR;
    if (ops::product(ctx->blas, mi, ni, projector, in, out) != CUBLAS_STATUS_SUCCESS)
        return KAVEL_STATUS_CUBLAS_ERROR;
    return KAVEL_STATUS_SUCCESS;
}

template <typename T>
int truncate_rank_impl(kavel_context* ctx, const kavel_tensor_desc& in_desc, const void* in,
                       const kavel_tensor_desc& out_desc, void* out, int32_t rank_begin, int32_t rank_end) {
    using real = typename rank_ops<T>::real;
    if (in_desc.rank() != 2 || out_desc.rank() != in_desc.rank()) return KAVEL_STATUS_INVALID_DIMENSIONS;
    for (int d = 0; d < 2; ++d)
        if (out_desc.shape[d] != in_desc.shape[d]) return KAVEL_STATUS_INVALID_DIMENSIONS;
    if (in_desc.type != out_desc.type) return KAVEL_STATUS_UNSUPPORTED_DATA_TYPE;
    const int64_t n = in_desc.shape[0], m = in_desc.shape[1];
    if (n > INT32_MAX || n < 0) return KAVEL_STATUS_INVALID_DIMENSIONS;
    if (m > INT32_MAX || m < 0) return KAVEL_STATUS_INVALID_DIMENSIONS;
    // A window reaching outside [0, n] would address eigenvector columns
    // outside the Gram buffer. A reversed window inside it is left to the
    // projector product, which refuses its negative count.
    if (rank_begin < 0 || rank_end < 0 || rank_begin > n || rank_end > n) return KAVEL_STATUS_INVALID_ARGUMENT;
    // An empty matrix has nothing to project (and the solver and the products
    // refuse a zero dimension): no platform call, nothing written. A reversed
    // window is refused as the projector product refuses it otherwise.
    if (n == 0 || m == 0) return rank_begin > rank_end ? KAVEL_STATUS_CUBLAS_ERROR : KAVEL_STATUS_SUCCESS;

    uint64_t matrix_bytes = 0, value_bytes = 0;
    if (!byte_count(uint64_t(n) * uint64_t(n), sizeof(T), &matrix_bytes) ||
        !byte_count(uint64_t(n), sizeof(real), &value_bytes))
        return KAVEL_STATUS_CUDA_RUNTIME_ERROR;
    device_buffer gram, projector, eigenvalues;
    int status = gram.allocate(ctx, matrix_bytes);
    if (status == KAVEL_STATUS_SUCCESS) status = projector.allocate(ctx, matrix_bytes);
    if (status == KAVEL_STATUS_SUCCESS) status = eigenvalues.allocate(ctx, value_bytes);
    if (status != KAVEL_STATUS_SUCCESS) return status;

    size_t device_bytes = 0, host_bytes = 0;
    if (cusolverDnXsyevd_bufferSize(ctx->solver, nullptr, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, n,
                                    rank_ops<T>::matrix_type, gram.memory, n, rank_ops<T>::value_type,
                                    eigenvalues.memory, rank_ops<T>::matrix_type, &device_bytes,
                                    &host_bytes) != CUSOLVER_STATUS_SUCCESS)
        return KAVEL_STATUS_CUSOLVER_ERROR;
    device_buffer device_workspace;
    if (device_workspace.allocate(ctx, device_bytes) != KAVEL_STATUS_SUCCESS) return KAVEL_STATUS_CUDA_RUNTIME_ERROR;
    // An empty host workspace is no allocation at all (malloc(0) may answer null).
    std::unique_ptr<void, free_deleter> host_workspace(host_bytes ? std::malloc(host_bytes) : nullptr);
    if (host_bytes && !host_workspace) return KAVEL_STATUS_ALLOCATION_FAILED;

    // The host workspace is freed first, then the device blocks in the
    // reverse order of taking (the destructors).
    return truncate_rank_core<T>(ctx, m, n, rank_begin, rank_end, static_cast<const T*>(in), eigenvalues.as<real>(),
                                 gram.as<T>(), projector.as<T>(), device_workspace.memory, device_bytes,
                                 host_workspace.get(), host_bytes, static_cast<T*>(out));
}

}  // namespace

KAVEL_API int kavel_truncate_rank(kavel_context* ctx, const kavel_tensor_desc* in_desc, const void* in,
                                  int32_t rank_begin, int32_t rank_end, const kavel_tensor_desc* out_desc, void* out) {
    if (ctx == nullptr) return KAVEL_STATUS_INVALID_HANDLE;
    if (in_desc == nullptr || out_desc == nullptr) return KAVEL_STATUS_NULL_POINTER;
    const int device = check_device(ctx);
    if (device != KAVEL_STATUS_SUCCESS) return device;
    if (in_desc->type != out_desc->type) return KAVEL_STATUS_UNSUPPORTED_DATA_TYPE;
    trace_scope scope(ctx, "truncate_rank");
    switch (in_desc->type) {
        case KAVEL_TYPE_FLOAT32:
            return truncate_rank_impl<float>(ctx, *in_desc, in, *out_desc, out, rank_begin, rank_end);
        case KAVEL_TYPE_COMPLEX_FLOAT32:
            return truncate_rank_impl<cuComplex>(ctx, *in_desc, in, *out_desc, out, rank_begin, rank_end);
        case KAVEL_TYPE_FLOAT64:
            return truncate_rank_impl<double>(ctx, *in_desc, in, *out_desc, out, rank_begin, rank_end);
        case KAVEL_TYPE_COMPLEX_FLOAT64:
            return truncate_rank_impl<cuDoubleComplex>(ctx, *in_desc, in, *out_desc, out, rank_begin, rank_end);
        default:
            return KAVEL_STATUS_UNSUPPORTED_DATA_TYPE;
    }
}
