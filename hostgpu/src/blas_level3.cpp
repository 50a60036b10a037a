// cuBLAS level-3 products (gemm, syrk/herk, symm/hemm) over the CPU BLAS.
// Arguments are validated as cuBLAS validates them, so that the CPU BLAS,
// whose error handler may end the process, never sees a bad one; the product
// itself is queued on the handle's stream.
#include <complex>
#include <cstring>
#include <functional>
#include <new>

#include <cblas.h>

#include "blas_internal.h"
#include "runtime_state.h"

namespace {

using cfloat = std::complex<float>;
using cdouble = std::complex<double>;

// The CPU-side element type of a cuBLAS element type.
template <typename T> struct host_type { using type = T; };
// Complex cuBLAS types map to std::complex, so a captured complex scalar can be passed by address
// to the complex CBLAS routines, as cpu_gemm and cpu_sym do with &alpha and &beta.
template <> struct host_type<cuComplex> { using type = cfloat; };
template <> struct host_type<cuDoubleComplex> { using type = cdouble; };
template <typename T> using host_t = typename host_type<T>::type;

// Reads by byte copy rather than by casting the pointer, so a cuComplex is never accessed as a
// std::complex object. The static_assert stops compilation if the two types ever differ in size.
template <typename T> host_t<T> load(const T* p) {
    static_assert(sizeof(host_t<T>) == sizeof(T), "same layout");
    host_t<T> v;
    std::memcpy(static_cast<void*>(&v), p, sizeof(v));
    return v;
}

// A scalar argument: its value, read now in host pointer mode, or the device
// address to read when the work runs.
template <typename T> struct scalar_arg {
    // Holds the scalar read at call time; it is used only when device is null.
    host_t<T> value{};
    const T* device = nullptr;
    // In device pointer mode the read happens inside the queued work, so a scalar written by
    // earlier work on the same stream is seen. In host mode the caller may reuse or free its
    // scalar as soon as the entry point returns.
    host_t<T> get() const { return device ? load(device) : value; }
};

// The pointer mode is sampled once, when the call is made, and begin_blas_call has already
// confirmed the handle is live. A later cublasSetPointerMode does not change how this call's
// scalars are read.
template <typename T> scalar_arg<T> capture(cublasHandle_t handle, const T* p) {
    scalar_arg<T> s;
    if (handle->pointer_mode == CUBLAS_POINTER_MODE_DEVICE)
        s.device = p;
    else
        s.value = load(p);
    return s;
}

// Queues the product; the host memory the queue needs may run out, which
// cuBLAS reports as ALLOC_FAILED (no exception leaves a C entry point).
template <typename Work>
cublasStatus_t run(cublasHandle_t handle, Work work) {
    // Building the std::function and enqueuing it can both allocate. Only std::bad_alloc is turned
    // into a status.
    try {
        // Enqueue returns false for a stream that is not valid, and that becomes EXECUTION_FAILED.
        // In eager mode the product has already run by the time this returns.
        return hostgpu::detail::enqueue_library_work(handle->stream, std::function<void()>(std::move(work)))
                   ? CUBLAS_STATUS_SUCCESS
                   : CUBLAS_STATUS_EXECUTION_FAILED;
    } catch (const std::bad_alloc&) {
        return CUBLAS_STATUS_ALLOC_FAILED;
    }
}

// Leading dimensions must be at least 1 even for an empty matrix: with m = 0, ldc = 0 is rejected
// but ldc = 1 passes.
int max1(int v) { return v > 1 ? v : 1; }

// Rejecting any other value here is what lets cblas_op treat everything that is neither N nor T as
// CUBLAS_OP_C.
bool valid_op(cublasOperation_t op) { return op == CUBLAS_OP_N || op == CUBLAS_OP_T || op == CUBLAS_OP_C; }
bool valid_fill(cublasFillMode_t f) { return f == CUBLAS_FILL_MODE_LOWER || f == CUBLAS_FILL_MODE_UPPER; }

// Valid only after valid_op, since any other value falls through to CblasConjTrans.
CBLAS_TRANSPOSE cblas_op(cublasOperation_t op) {
    return op == CUBLAS_OP_N ? CblasNoTrans : op == CUBLAS_OP_T ? CblasTrans : CblasConjTrans;
}
// Anything not UPPER maps to CblasLower, so callers check with valid_fill first. cblas_side
// likewise sends anything not LEFT to CblasRight.
CBLAS_UPLO cblas_fill(cublasFillMode_t f) { return f == CUBLAS_FILL_MODE_UPPER ? CblasUpper : CblasLower; }
CBLAS_SIDE cblas_side(cublasSideMode_t s) { return s == CUBLAS_SIDE_LEFT ? CblasLeft : CblasRight; }

// ---- gemm ----

void cpu_gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k, float alpha, const float* A, int lda,
              const float* B, int ldb, float beta, float* C, int ldc, bool) {
    // The trailing bool selects the three-multiplication variant; it is ignored by every overload
    // except the single-precision complex one.
    cblas_sgemm(CblasColMajor, ta, tb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}
void cpu_gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k, double alpha, const double* A, int lda,
              const double* B, int ldb, double beta, double* C, int ldc, bool) {
    cblas_dgemm(CblasColMajor, ta, tb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}
// The cuComplex matrices are passed straight through, while the scalars, already converted to
// std::complex, are passed by address as the complex CBLAS interface expects.
void cpu_gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k, cfloat alpha, const cuComplex* A, int lda,
              const cuComplex* B, int ldb, cfloat beta, cuComplex* C, int ldc, bool three_mult) {
    if (three_mult)
        cblas_cgemm3m(CblasColMajor, ta, tb, m, n, k, &alpha, A, lda, B, ldb, &beta, C, ldc);
    else
        cblas_cgemm(CblasColMajor, ta, tb, m, n, k, &alpha, A, lda, B, ldb, &beta, C, ldc);
}
// Double-precision complex has no three-multiplication path here, so the flag is ignored.
void cpu_gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k, cdouble alpha, const cuDoubleComplex* A,
              int lda, const cuDoubleComplex* B, int ldb, cdouble beta, cuDoubleComplex* C, int ldc, bool) {
    cblas_zgemm(CblasColMajor, ta, tb, m, n, k, &alpha, A, lda, B, ldb, &beta, C, ldc);
}

// Checks run in a fixed order: injected fault and handle, then enums and sizes, then leading
// dimensions, then null scalars. Only after all of these pass is anything captured or queued, so
// the CPU BLAS never sees a bad argument.
template <typename T>
cublasStatus_t gemm(const char* name, cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                    int n, int k, const T* alpha, const T* A, int lda, const T* B, int ldb, const T* beta, T* C,
                    int ldc, bool three_mult = false) {
    // begin_blas_call returns CUBLAS_STATUS_SUCCESS, which is zero, for a live handle with no
    // injected fault, so any nonzero status ends the call here.
    if (cublasStatus_t s = hostgpu::detail::begin_blas_call(name, handle)) return s;
    if (!valid_op(transa) || !valid_op(transb) || m < 0 || n < 0 || k < 0) return CUBLAS_STATUS_INVALID_VALUE;
    // op(A) is m×k, so A is stored m×k when not transposed and k×m otherwise. For example, with m
    // = 3 and k = 5, lda must be at least 3 for N but at least 5 for T or C. ldb follows the same
    // rule for op(B), which is k×n.
    if (lda < max1(transa == CUBLAS_OP_N ? m : k) || ldb < max1(transb == CUBLAS_OP_N ? k : n) || ldc < max1(m))
        return CUBLAS_STATUS_INVALID_VALUE;
    // Null scalars are rejected even when the product would be empty, because this check precedes
    // the quick return.
    if (!alpha || !beta) return CUBLAS_STATUS_INVALID_VALUE;
    // C is empty, so there is nothing to write and nothing is queued. k = 0 is still queued,
    // because C must still be scaled by beta.
    if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
    const scalar_arg<T> a = capture(handle, alpha), b = capture(handle, beta);
    const CBLAS_TRANSPOSE ta = cblas_op(transa), tb = cblas_op(transb);
    // The lambda copies the matrix pointers, not the data. A, B and C are read and written only
    // when the stream reaches this work, so they must stay valid until then.
    return run(handle, [=] {
        cpu_gemm(ta, tb, m, n, k, a.get(), A, lda, B, ldb, b.get(), C, ldc, three_mult);
    });
}

// ---- syrk / herk ----

void cpu_rank_k(CBLAS_UPLO u, CBLAS_TRANSPOSE t, int n, int k, float alpha, const float* A, int lda, float beta,
                float* C, int ldc) {
    cblas_ssyrk(CblasColMajor, u, t, n, k, alpha, A, lda, beta, C, ldc);
}
void cpu_rank_k(CBLAS_UPLO u, CBLAS_TRANSPOSE t, int n, int k, double alpha, const double* A, int lda, double beta,
                double* C, int ldc) {
    cblas_dsyrk(CblasColMajor, u, t, n, k, alpha, A, lda, beta, C, ldc);
}
// The Hermitian rank-k updates take real alpha and beta, so the scalars are passed by value even
// though A and C are complex.
void cpu_rank_k(CBLAS_UPLO u, CBLAS_TRANSPOSE t, int n, int k, float alpha, const cuComplex* A, int lda, float beta,
                cuComplex* C, int ldc) {
    cblas_cherk(CblasColMajor, u, t, n, k, alpha, A, lda, beta, C, ldc);
}
void cpu_rank_k(CBLAS_UPLO u, CBLAS_TRANSPOSE t, int n, int k, double alpha, const cuDoubleComplex* A, int lda,
                double beta, cuDoubleComplex* C, int ldc) {
    cblas_zherk(CblasColMajor, u, t, n, k, alpha, A, lda, beta, C, ldc);
}

// S is the (real) scalar type; `transposed` is the op other than N that the
// product accepts (T for syrk, C for herk).
template <typename S, typename T>
cublasStatus_t rank_k(const char* name, cublasHandle_t handle, cublasFillMode_t uplo, cublasOperation_t trans, int n,
                      int k, const S* alpha, const T* A, int lda, const S* beta, T* C, int ldc,
                      cublasOperation_t transposed) {
    if (cublasStatus_t s = hostgpu::detail::begin_blas_call(name, handle)) return s;
    // syrk accepts N or T and herk accepts N or C. For example, herk called with CUBLAS_OP_T
    // returns INVALID_VALUE.
    if (!valid_fill(uplo) || (trans != CUBLAS_OP_N && trans != transposed) || n < 0 || k < 0)
        return CUBLAS_STATUS_INVALID_VALUE;
    // With trans N, A is n×k and needs lda ≥ n; otherwise A is k×n and needs lda ≥ k. For example,
    // n = 4, k = 2 and T give lda ≥ 2.
    if (lda < max1(trans == CUBLAS_OP_N ? n : k) || ldc < max1(n)) return CUBLAS_STATUS_INVALID_VALUE;
    if (!alpha || !beta) return CUBLAS_STATUS_INVALID_VALUE;
    // Only n = 0 returns early. With k = 0 the work is still queued, so beta still scales the
    // stored triangle of C.
    if (n == 0) return CUBLAS_STATUS_SUCCESS;
    // The scalars have the real type S, so capture reads a real value even for herk's complex
    // matrices.
    const scalar_arg<S> a = capture(handle, alpha), b = capture(handle, beta);
    const CBLAS_UPLO u = cblas_fill(uplo);
    const CBLAS_TRANSPOSE t = cblas_op(trans);
    return run(handle, [=] { cpu_rank_k(u, t, n, k, a.get(), A, lda, b.get(), C, ldc); });
}

// ---- symm / hemm ----

void cpu_sym(CBLAS_SIDE s, CBLAS_UPLO u, int m, int n, float alpha, const float* A, int lda, const float* B, int ldb,
             float beta, float* C, int ldc) {
    cblas_ssymm(CblasColMajor, s, u, m, n, alpha, A, lda, B, ldb, beta, C, ldc);
}
void cpu_sym(CBLAS_SIDE s, CBLAS_UPLO u, int m, int n, double alpha, const double* A, int lda, const double* B,
             int ldb, double beta, double* C, int ldc) {
    cblas_dsymm(CblasColMajor, s, u, m, n, alpha, A, lda, B, ldb, beta, C, ldc);
}
// Both complex overloads call the Hermitian products (chemm and zhemm), not the complex symmetric
// ones.
void cpu_sym(CBLAS_SIDE s, CBLAS_UPLO u, int m, int n, cfloat alpha, const cuComplex* A, int lda, const cuComplex* B,
             int ldb, cfloat beta, cuComplex* C, int ldc) {
    cblas_chemm(CblasColMajor, s, u, m, n, &alpha, A, lda, B, ldb, &beta, C, ldc);
}
void cpu_sym(CBLAS_SIDE s, CBLAS_UPLO u, int m, int n, cdouble alpha, const cuDoubleComplex* A, int lda,
             const cuDoubleComplex* B, int ldb, cdouble beta, cuDoubleComplex* C, int ldc) {
    cblas_zhemm(CblasColMajor, s, u, m, n, &alpha, A, lda, B, ldb, &beta, C, ldc);
}

template <typename T>
cublasStatus_t sym(const char* name, cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo, int m, int n,
                   const T* alpha, const T* A, int lda, const T* B, int ldb, const T* beta, T* C, int ldc) {
    if (cublasStatus_t s = hostgpu::detail::begin_blas_call(name, handle)) return s;
    // side is checked by hand because cblas_side maps every value other than LEFT to CblasRight.
    if ((side != CUBLAS_SIDE_LEFT && side != CUBLAS_SIDE_RIGHT) || !valid_fill(uplo) || m < 0 || n < 0)
        return CUBLAS_STATUS_INVALID_VALUE;
    // A is square, m×m when on the left and n×n when on the right, while B and C are m×n. For
    // example, m = 3, n = 5 and RIGHT require lda ≥ 5 and ldb, ldc ≥ 3.
    if (lda < max1(side == CUBLAS_SIDE_LEFT ? m : n) || ldb < max1(m) || ldc < max1(m))
        return CUBLAS_STATUS_INVALID_VALUE;
    if (!alpha || !beta) return CUBLAS_STATUS_INVALID_VALUE;
    // Unlike rank_k, there is no inner dimension here, so an empty C leaves nothing at all to
    // compute.
    if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
    const scalar_arg<T> a = capture(handle, alpha), b = capture(handle, beta);
    const CBLAS_SIDE sd = cblas_side(side);
    const CBLAS_UPLO u = cblas_fill(uplo);
    return run(handle, [=] { cpu_sym(sd, u, m, n, a.get(), A, lda, B, ldb, b.get(), C, ldc); });
}

}  // namespace

extern "C" {

// Each entry point passes its own name, which begin_blas_call uses for the fault check and the log
// entry on the handle's stream.
cublasStatus_t cublasSgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                              int k, const float* alpha, const float* A, int lda, const float* B, int ldb,
                              const float* beta, float* C, int ldc) {
    return gemm("cublasSgemm_v2", handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}
cublasStatus_t cublasDgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                              int k, const double* alpha, const double* A, int lda, const double* B, int ldb,
                              const double* beta, double* C, int ldc) {
    return gemm("cublasDgemm_v2", handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}
cublasStatus_t cublasCgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                              int k, const cuComplex* alpha, const cuComplex* A, int lda, const cuComplex* B, int ldb,
                              const cuComplex* beta, cuComplex* C, int ldc) {
    return gemm("cublasCgemm_v2", handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}
cublasStatus_t cublasCgemm3m(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                             int k, const cuComplex* alpha, const cuComplex* A, int lda, const cuComplex* B, int ldb,
                             const cuComplex* beta, cuComplex* C, int ldc) {
    // The only caller that sets three_mult; it reaches cblas_cgemm3m through cpu_gemm.
    return gemm("cublasCgemm3m", handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc, true);
}
cublasStatus_t cublasZgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                              int k, const cuDoubleComplex* alpha, const cuDoubleComplex* A, int lda,
                              const cuDoubleComplex* B, int ldb, const cuDoubleComplex* beta, cuDoubleComplex* C,
                              int ldc) {
    return gemm("cublasZgemm_v2", handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}

cublasStatus_t cublasSsyrk_v2(cublasHandle_t handle, cublasFillMode_t uplo, cublasOperation_t trans, int n, int k,
                              const float* alpha, const float* A, int lda, const float* beta, float* C, int ldc) {
    // CUBLAS_OP_T is the only non-N operation syrk accepts.
    return rank_k("cublasSsyrk_v2", handle, uplo, trans, n, k, alpha, A, lda, beta, C, ldc, CUBLAS_OP_T);
}
cublasStatus_t cublasDsyrk_v2(cublasHandle_t handle, cublasFillMode_t uplo, cublasOperation_t trans, int n, int k,
                              const double* alpha, const double* A, int lda, const double* beta, double* C, int ldc) {
    return rank_k("cublasDsyrk_v2", handle, uplo, trans, n, k, alpha, A, lda, beta, C, ldc, CUBLAS_OP_T);
}
cublasStatus_t cublasCherk_v2(cublasHandle_t handle, cublasFillMode_t uplo, cublasOperation_t trans, int n, int k,
                              const float* alpha, const cuComplex* A, int lda, const float* beta, cuComplex* C,
                              int ldc) {
    // CUBLAS_OP_C is the only non-N operation herk accepts, and alpha and beta stay real floats.
    return rank_k("cublasCherk_v2", handle, uplo, trans, n, k, alpha, A, lda, beta, C, ldc, CUBLAS_OP_C);
}
cublasStatus_t cublasZherk_v2(cublasHandle_t handle, cublasFillMode_t uplo, cublasOperation_t trans, int n, int k,
                              const double* alpha, const cuDoubleComplex* A, int lda, const double* beta,
                              cuDoubleComplex* C, int ldc) {
    return rank_k("cublasZherk_v2", handle, uplo, trans, n, k, alpha, A, lda, beta, C, ldc, CUBLAS_OP_C);
}

cublasStatus_t cublasSsymm_v2(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo, int m, int n,
                              const float* alpha, const float* A, int lda, const float* B, int ldb, const float* beta,
                              float* C, int ldc) {
    return sym("cublasSsymm_v2", handle, side, uplo, m, n, alpha, A, lda, B, ldb, beta, C, ldc);
}
cublasStatus_t cublasDsymm_v2(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo, int m, int n,
                              const double* alpha, const double* A, int lda, const double* B, int ldb,
                              const double* beta, double* C, int ldc) {
    return sym("cublasDsymm_v2", handle, side, uplo, m, n, alpha, A, lda, B, ldb, beta, C, ldc);
}
// Reaches cblas_chemm through the complex overload of cpu_sym.
cublasStatus_t cublasChemm_v2(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo, int m, int n,
                              const cuComplex* alpha, const cuComplex* A, int lda, const cuComplex* B, int ldb,
                              const cuComplex* beta, cuComplex* C, int ldc) {
    return sym("cublasChemm_v2", handle, side, uplo, m, n, alpha, A, lda, B, ldb, beta, C, ldc);
}
cublasStatus_t cublasZhemm_v2(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo, int m, int n,
                              const cuDoubleComplex* alpha, const cuDoubleComplex* A, int lda,
                              const cuDoubleComplex* B, int ldb, const cuDoubleComplex* beta, cuDoubleComplex* C,
                              int ldc) {
    // Reaches cblas_zhemm, with the scalars converted to std::complex<double> by capture.
    return sym("cublasZhemm_v2", handle, side, uplo, m, n, alpha, A, lda, B, ldb, beta, C, ldc);
}

}  // extern "C"
