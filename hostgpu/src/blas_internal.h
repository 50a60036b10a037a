// What the cuBLAS and cuSOLVER emulations share: the handle records, their
// registries, and running a library call's arithmetic on the handle's stream.
// Library arithmetic runs on the CPU BLAS/LAPACK, in order with the stream's
// other work; it is never called from inside an emulated kernel.
#pragma once

#include <cublas_v2.h>
#include <cusolverDn.h>

#include <functional>

#include <hostgpu/runtime_internal.h>

#include "handle_registry.h"
#include "runtime_state.h"

struct cublasContext {
    cudaStream_t stream = nullptr;
    cublasPointerMode_t pointer_mode = CUBLAS_POINTER_MODE_HOST;
    int device = 0;
};

struct cusolverDnContext {
    cudaStream_t stream = nullptr;
    int device = 0;
};

namespace hostgpu {
namespace detail {

inline bool blas_handle_live(cublasContext* handle) {
    return handle_registry<cublasContext>::instance().is_live(handle);
}

inline bool solver_handle_live(cusolverDnContext* handle) {
    return handle_registry<cusolverDnContext>::instance().is_live(handle);
}

// The handle's pointer mode as a cublasPointerMode_t value; -1 for a handle
// that is not live.
inline int pointer_mode_of(cublasContext* handle) {
    return blas_handle_live(handle) ? int(handle->pointer_mode) : -1;
}

// The start of every cuBLAS entry point that takes scalars or returns one:
// the injected fault (the call logged on the handle's stream, with its pointer
// mode), then the handle.
inline cublasStatus_t begin_blas_call(const char* name, cublasContext* handle) {
    const bool live = blas_handle_live(handle);
    if (int fault = enter_blas_scalars(name, live ? handle->stream : nullptr, pointer_mode_of(handle)))
        return cublasStatus_t(fault);
    return live ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_NOT_INITIALIZED;
}

// Enqueues `work` on `stream` (runs at once in eager mode). False when the
// stream is not valid.
inline bool enqueue_library_work(cudaStream_t stream, std::function<void()> work) {
    return enqueue(stream, std::move(work)) == cudaSuccess;
}

}  // namespace detail
}  // namespace hostgpu
