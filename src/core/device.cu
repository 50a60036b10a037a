// Device selection and CUDA events for callers that do not link the runtime.
#include "context.h"

KAVEL_API int kavel_device_count(int* count) {
    if (count == nullptr) return KAVEL_STATUS_NULL_POINTER;
    return kavel::runtime_status(cudaGetDeviceCount(count));
}

KAVEL_API int kavel_device_get(int* device) {
    // A null pointer is refused by the runtime itself (31).
    return kavel::runtime_status(cudaGetDevice(device));
}

KAVEL_API int kavel_device_set(int device) {
    int count = 0;
    const int status = kavel::runtime_status(cudaGetDeviceCount(&count));
    if (status != KAVEL_STATUS_SUCCESS) return status;
    if (device < 0 || device >= count) return KAVEL_STATUS_INVALID_DEVICE;
    return kavel::runtime_status(cudaSetDevice(device));
}

KAVEL_API int kavel_event_create(cudaEvent_t* event) {
    if (event == nullptr) return KAVEL_STATUS_NULL_POINTER;
    cudaEvent_t created = nullptr;
    const int status = kavel::runtime_status(cudaEventCreate(&created));
    if (status == KAVEL_STATUS_SUCCESS) *event = created;
    return status;
}

KAVEL_API int kavel_event_destroy(cudaEvent_t event) {
    if (event == nullptr) return KAVEL_STATUS_SUCCESS;
    return kavel::runtime_status(cudaEventDestroy(event));
}

KAVEL_API int kavel_event_record(kavel_context* ctx, cudaEvent_t event) {
    if (ctx == nullptr) return KAVEL_STATUS_INVALID_HANDLE;
    if (event == nullptr) return KAVEL_STATUS_INVALID_ARGUMENT;
    const int status = check_device(ctx);
    if (status != KAVEL_STATUS_SUCCESS) return status;
    return kavel::runtime_status(cudaEventRecord(event, ctx->stream));
}

KAVEL_API int kavel_event_synchronize(cudaEvent_t event) {
    if (event == nullptr) return KAVEL_STATUS_INVALID_ARGUMENT;
    return kavel::runtime_status(cudaEventSynchronize(event));
}

KAVEL_API int kavel_event_elapsed_time(cudaEvent_t start, cudaEvent_t end, float* ms) {
    if (ms == nullptr) return KAVEL_STATUS_NULL_POINTER;
    if (start == nullptr || end == nullptr) return KAVEL_STATUS_INVALID_ARGUMENT;
    return kavel::runtime_status(cudaEventElapsedTime(ms, start, end));
}
