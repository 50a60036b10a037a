// The driver API subset: device handles and the primary context state.
#include <cuda.h>

#include "runtime_state.h"

using hostgpu::detail::enter;

namespace {

const hostgpu::detail::code_text<CUresult> result_texts[] = {
    HOSTGPU_CODE_TEXT(CUDA_SUCCESS, "no error"),
    HOSTGPU_CODE_TEXT(CUDA_ERROR_INVALID_VALUE, "invalid argument"),
    HOSTGPU_CODE_TEXT(CUDA_ERROR_OUT_OF_MEMORY, "out of memory"),
    HOSTGPU_CODE_TEXT(CUDA_ERROR_NOT_INITIALIZED, "initialization error"),
    HOSTGPU_CODE_TEXT(CUDA_ERROR_DEINITIALIZED, "driver shutting down"),
    HOSTGPU_CODE_TEXT(CUDA_ERROR_NO_DEVICE, "no CUDA-capable device is detected"),
    HOSTGPU_CODE_TEXT(CUDA_ERROR_INVALID_DEVICE, "invalid device ordinal"),
    HOSTGPU_CODE_TEXT(CUDA_ERROR_INVALID_CONTEXT, "invalid device context"),
    HOSTGPU_CODE_TEXT(CUDA_ERROR_INVALID_HANDLE, "invalid resource handle"),
    HOSTGPU_CODE_TEXT(CUDA_ERROR_NOT_FOUND, "named symbol not found"),
    HOSTGPU_CODE_TEXT(CUDA_ERROR_NOT_READY, "device not ready"),
    HOSTGPU_CODE_TEXT(CUDA_ERROR_ILLEGAL_ADDRESS, "an illegal memory access was encountered"),
    HOSTGPU_CODE_TEXT(CUDA_ERROR_LAUNCH_FAILED, "unspecified launch failure"),
    HOSTGPU_CODE_TEXT(CUDA_ERROR_NOT_PERMITTED, "operation not permitted"),
    HOSTGPU_CODE_TEXT(CUDA_ERROR_NOT_SUPPORTED, "operation not supported"),
    HOSTGPU_CODE_TEXT(CUDA_ERROR_UNKNOWN, "unknown error"),
};

}  // namespace

extern "C" {

CUresult cuInit(unsigned int flags) {
    if (int fault = enter("cuInit")) return CUresult(fault);
    return flags == 0 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuDriverGetVersion(int* version) {
    if (int fault = enter("cuDriverGetVersion")) return CUresult(fault);
    if (!version) return CUDA_ERROR_INVALID_VALUE;
    *version = CUDA_VERSION;
    return CUDA_SUCCESS;
}

CUresult cuDeviceGetCount(int* count) {
    if (int fault = enter("cuDeviceGetCount")) return CUresult(fault);
    if (!count) return CUDA_ERROR_INVALID_VALUE;
    *count = hostgpu::detail::device_count();
    return CUDA_SUCCESS;
}

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
    if (int fault = enter("cuDeviceGet")) return CUresult(fault);
    if (!device) return CUDA_ERROR_INVALID_VALUE;
    if (!hostgpu::detail::valid_device(ordinal)) return CUDA_ERROR_INVALID_DEVICE;
    *device = ordinal;
    return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxGetState(CUdevice device, unsigned int* flags, int* active) {
    if (int fault = enter("cuDevicePrimaryCtxGetState")) return CUresult(fault);
    if (!flags || !active) return CUDA_ERROR_INVALID_VALUE;
    if (!hostgpu::detail::valid_device(device)) return CUDA_ERROR_INVALID_DEVICE;
    *flags = 0;
    *active = hostgpu::detail::primary_context_active(device) ? 1 : 0;
    return CUDA_SUCCESS;
}

CUresult cuGetErrorString(CUresult error, const char** text) {
    if (!text) return CUDA_ERROR_INVALID_VALUE;
    const auto* r = hostgpu::detail::find_code_text(result_texts, error);
    *text = r ? r->text : nullptr;
    return r ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuGetErrorName(CUresult error, const char** text) {
    if (!text) return CUDA_ERROR_INVALID_VALUE;
    const auto* r = hostgpu::detail::find_code_text(result_texts, error);
    *text = r ? r->name : nullptr;
    return r ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

}  // extern "C"
