// Tensor contraction execution: permuting copies of the inputs, one typed
// cuBLAS product (dot product, GEMM or strided batched GEMM) and the
// permuting copy of the result, all enqueued on the context's stream.
#include <cublas_v2.h>
#include <cuda_fp16.h>

#include <new>

#include "contraction_plan.h"
#include "core/contiguous_copy.h"

namespace {

// cuBLAS's description of each element type: data type, compute type, the
// dot product's execution type, and the scalars 1 and 0 in the scalar type
// of the compute type. Complex float16 has no typed cuBLAS product and is
// refused before dispatch.
template <typename T>
struct blas_traits;

template <>
struct blas_traits<float> {
    static constexpr cudaDataType data = CUDA_R_32F;
    static constexpr cudaDataType dot_execution = CUDA_R_32F;
    static constexpr cublasComputeType_t compute = CUBLAS_COMPUTE_32F;
    static float one() { return 1.0f; }
    static float zero() { return 0.0f; }
};

template <>
struct blas_traits<__half> {
    static constexpr cudaDataType data = CUDA_R_16F;
    // cuBLAS's dot product takes float16 vectors only with a float execution
    // type; the matrix products accumulate in float16.
    static constexpr cudaDataType dot_execution = CUDA_R_32F;
    static constexpr cublasComputeType_t compute = CUBLAS_COMPUTE_16F;
    static __half one() { return __float2half(1.0f); }  // 0x3C00
    static __half zero() { return __float2half(0.0f); }
};

template <>
struct blas_traits<float2> {
    static constexpr cudaDataType data = CUDA_C_32F;
    static constexpr cudaDataType dot_execution = CUDA_C_32F;
    static constexpr cublasComputeType_t compute = CUBLAS_COMPUTE_32F;
    static float2 one() { return make_float2(1.0f, 0.0f); }
    static float2 zero() { return make_float2(0.0f, 0.0f); }
};

template <>
struct blas_traits<double> {
    static constexpr cudaDataType data = CUDA_R_64F;
    static constexpr cudaDataType dot_execution = CUDA_R_64F;
    static constexpr cublasComputeType_t compute = CUBLAS_COMPUTE_64F;
    static double one() { return 1.0; }
    static double zero() { return 0.0; }
};

template <>
struct blas_traits<double2> {
    static constexpr cudaDataType data = CUDA_C_64F;
    static constexpr cudaDataType dot_execution = CUDA_C_64F;
    static constexpr cublasComputeType_t compute = CUBLAS_COMPUTE_64F;
    static double2 one() { return make_double2(1.0, 0.0); }
    static double2 zero() { return make_double2(0.0, 0.0); }
};

cublasOperation_t blas_op(bool transposed) { return transposed ? CUBLAS_OP_T : CUBLAS_OP_N; }

// The unconjugated dot product, its scalar written to device memory in
// stream order: the handle is switched to device pointer mode for the call
// and back to host pointer mode on every path. Should the switch back fail,
// the handle stays in device mode; every product with host scalars therefore
// sets host mode itself before it is issued.
int dot_to_device(cublasHandle_t handle, int64_t k, const void* x, const void* y, void* result, cudaDataType data,
                  cudaDataType execution) {
    if (cublasSetPointerMode_v2(handle, CUBLAS_POINTER_MODE_DEVICE) != CUBLAS_STATUS_SUCCESS)
        return KAVEL_STATUS_CUBLAS_ERROR;
    const cublasStatus_t dot = cublasDotEx_64(handle, k, x, data, 1, y, data, 1, result, data, execution);
    const cublasStatus_t reset = cublasSetPointerMode_v2(handle, CUBLAS_POINTER_MODE_HOST);
    return (dot == CUBLAS_STATUS_SUCCESS && reset == CUBLAS_STATUS_SUCCESS) ? KAVEL_STATUS_SUCCESS
                                                                           : KAVEL_STATUS_CUBLAS_ERROR;
}

template <typename T>
int contraction_impl(kavel_context* ctx, const kavel_contraction_plan* plan, const void* a, const void* b, void* c) {
    using traits = blas_traits<T>;
    // The three permuting copies refuse a view beyond 32-bit indexing (2)
    // before they touch the device. Their views are known now, so such a
    // refusal, whichever copy meets it, ends the call before the first copy
    // or the product is issued: a large copy of A must not precede B's or
    // C's refusal.
    const kavel_tensor_desc view_a = plan->copy_a ? kavel::permuted_view(plan->desc_a, plan->perm_a)
                                                  : kavel_tensor_desc();
    const kavel_tensor_desc view_b = plan->copy_b ? kavel::permuted_view(plan->desc_b, plan->perm_b)
                                                  : kavel_tensor_desc();
    kavel_tensor_desc view_c;
    if (plan->copy_c) {
        // The workspace holds C densely in the product's order; walk it in
        // C's own dimension order.
        const std::vector<int64_t> q = kavel::inverse_permutation(plan->perm_c);
        std::vector<int64_t> extents(q.size());
        for (size_t j = 0; j < q.size(); ++j) extents[j] = plan->desc_c.shape[size_t(q[j])];
        const kavel_tensor_desc product(std::move(extents), plan->desc_c.type);
        view_c = kavel::permuted_view(product, plan->perm_c);
    }
    if ((plan->copy_a && !fits_int32_indexing(view_a)) || (plan->copy_b && !fits_int32_indexing(view_b)) ||
        (plan->copy_c && !fits_int32_indexing(view_c)))
        return KAVEL_STATUS_INVALID_DIMENSIONS;

    int status = KAVEL_STATUS_SUCCESS;
    if (plan->copy_a) {
        status = contiguous_copy_impl<T, T>(ctx, view_a, static_cast<const T*>(a), plan->workspace_a.as<T>());
        if (status != KAVEL_STATUS_SUCCESS) return status;
    }
    if (plan->copy_b) {
        status = contiguous_copy_impl<T, T>(ctx, view_b, static_cast<const T*>(b), plan->workspace_b.as<T>());
        if (status != KAVEL_STATUS_SUCCESS) return status;
    }
    const void* op_a = plan->copy_a ? plan->workspace_a.memory : a;
    const void* op_b = plan->copy_b ? plan->workspace_b.memory : b;
    const void* first = plan->swap_operands ? op_b : op_a;
    const void* second = plan->swap_operands ? op_a : op_b;
    void* result = plan->copy_c ? plan->workspace_c.memory : c;

    const T alpha = traits::one();
    const T beta = traits::zero();
    if (plan->batch_count == 1 && plan->m == 1 && plan->n == 1) {
        status = dot_to_device(ctx->blas, plan->k, first, second, result, traits::data, traits::dot_execution);
    } else if (cublasSetPointerMode_v2(ctx->blas, CUBLAS_POINTER_MODE_HOST) != CUBLAS_STATUS_SUCCESS) {
        // The matrix products take alpha and beta from this frame: the
        // handle must be in host pointer mode whatever an earlier call on it
        // (a dot product whose switch back failed) left behind.
        status = KAVEL_STATUS_CUBLAS_ERROR;
    } else if (plan->batch_count == 1) {
        status = cublasGemmEx_64(ctx->blas, blas_op(plan->transa), blas_op(plan->transb), plan->m, plan->n, plan->k,
                                 &alpha, first, traits::data, plan->lda, second, traits::data, plan->ldb, &beta,
                                 result, traits::data, plan->ldc, traits::compute, CUBLAS_GEMM_DEFAULT) ==
                         CUBLAS_STATUS_SUCCESS
                     ? KAVEL_STATUS_SUCCESS
                     : KAVEL_STATUS_CUBLAS_ERROR;
    } else {
        status = cublasGemmStridedBatchedEx_64(ctx->blas, blas_op(plan->transa), blas_op(plan->transb), plan->m,
                                               plan->n, plan->k, &alpha, first, traits::data, plan->lda,
                                               plan->stride_a, second, traits::data, plan->ldb, plan->stride_b, &beta,
                                               result, traits::data, plan->ldc, plan->stride_c, plan->batch_count,
                                               traits::compute, CUBLAS_GEMM_DEFAULT_TENSOR_OP) ==
                         CUBLAS_STATUS_SUCCESS
                     ? KAVEL_STATUS_SUCCESS
                     : KAVEL_STATUS_CUBLAS_ERROR;
    }
    if (status != KAVEL_STATUS_SUCCESS) return status;

    if (plan->copy_c)
        return contiguous_copy_impl<T, T>(ctx, view_c, plan->workspace_c.as<const T>(), static_cast<T*>(c));
    return KAVEL_STATUS_SUCCESS;
}

}  // namespace

KAVEL_API int kavel_contraction(kavel_context* ctx, const kavel_contraction_plan* plan, const void* a,
                                const void* b, void* c) {
    if (ctx == nullptr) return KAVEL_STATUS_INVALID_HANDLE;
    if (plan == nullptr) return KAVEL_STATUS_NULL_POINTER;
    int status = check_device(ctx);
    if (status != KAVEL_STATUS_SUCCESS) return status;
    trace_scope scope(ctx, "einsum");
    try {
        switch (plan->desc_a.type) {
        case KAVEL_TYPE_FLOAT32: return contraction_impl<float>(ctx, plan, a, b, c);
        case KAVEL_TYPE_FLOAT16: return contraction_impl<__half>(ctx, plan, a, b, c);
        case KAVEL_TYPE_COMPLEX_FLOAT32: return contraction_impl<float2>(ctx, plan, a, b, c);
        case KAVEL_TYPE_FLOAT64: return contraction_impl<double>(ctx, plan, a, b, c);
        case KAVEL_TYPE_COMPLEX_FLOAT64: return contraction_impl<double2>(ctx, plan, a, b, c);
        default: return KAVEL_STATUS_UNSUPPORTED_DATA_TYPE;  // complex float16 included: no typed cuBLAS product
        }
    } catch (const std::bad_alloc&) {
        return KAVEL_STATUS_ALLOCATION_FAILED;
    }
}

KAVEL_API int kavel_destroy_contraction(kavel_context* ctx, kavel_contraction_plan* plan) {
    (void)ctx;
    kavel::destroy_contraction_plan(plan);
    return KAVEL_STATUS_SUCCESS;
}
