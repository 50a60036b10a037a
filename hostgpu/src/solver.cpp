// Dense cuSOLVER handles: a stream each, kept in a registry so that a
// destroyed or foreign handle is refused.
#include <mutex>
#include <new>
#include <unordered_set>

#include <cusolverDn.h>
#include <hostgpu/testing.h>

#include <hostgpu/runtime_internal.h>

#include "runtime_state.h"

struct cusolverDnContext {
    cudaStream_t stream = nullptr;
    int device = 0;
};

namespace {

struct handle_registry {
    std::mutex mutex;
    std::unordered_set<cusolverDnContext*> live;
};

handle_registry& registry() {
    static handle_registry* r = new handle_registry;
    return *r;
}

bool is_live(cusolverDnHandle_t handle) {
    handle_registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return handle && r.live.count(handle);
}

}  // namespace

int hostgpu::testing::live_solver_handles() {
    handle_registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return int(r.live.size());
}

using hostgpu::detail::enter;

extern "C" {

cusolverStatus_t cusolverDnCreate(cusolverDnHandle_t* handle) {
    if (int fault = enter("cusolverDnCreate")) return cusolverStatus_t(fault);
    if (!handle) return CUSOLVER_STATUS_INVALID_VALUE;
    cusolverDnContext* h = new (std::nothrow) cusolverDnContext;
    if (!h) return CUSOLVER_STATUS_ALLOC_FAILED;
    h->device = hostgpu::detail::current_device();
    handle_registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    try {
        r.live.insert(h);
    } catch (...) {  // host memory exhausted: no exception leaves a C entry point
        delete h;
        return CUSOLVER_STATUS_ALLOC_FAILED;
    }
    *handle = h;
    return CUSOLVER_STATUS_SUCCESS;
}

cusolverStatus_t cusolverDnDestroy(cusolverDnHandle_t handle) {
    if (int fault = enter("cusolverDnDestroy")) return cusolverStatus_t(fault);
    handle_registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (!handle || !r.live.erase(handle)) return CUSOLVER_STATUS_NOT_INITIALIZED;
    }
    delete handle;
    return CUSOLVER_STATUS_SUCCESS;
}

cusolverStatus_t cusolverDnSetStream(cusolverDnHandle_t handle, cudaStream_t stream) {
    if (int fault = enter("cusolverDnSetStream", stream)) return cusolverStatus_t(fault);
    if (!is_live(handle)) return CUSOLVER_STATUS_NOT_INITIALIZED;
    handle->stream = stream;
    return CUSOLVER_STATUS_SUCCESS;
}

cusolverStatus_t cusolverDnGetStream(cusolverDnHandle_t handle, cudaStream_t* stream) {
    if (int fault = enter("cusolverDnGetStream")) return cusolverStatus_t(fault);
    if (!is_live(handle)) return CUSOLVER_STATUS_NOT_INITIALIZED;
    if (!stream) return CUSOLVER_STATUS_INVALID_VALUE;
    *stream = handle->stream;
    return CUSOLVER_STATUS_SUCCESS;
}

}  // extern "C"
