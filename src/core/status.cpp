// Element sizes and status messages: two constant tables behind the two
// exported look-ups.
#include <cstdint>

#include "kavel.h"

namespace {

// Bytes per element, indexed by type code; 0 marks codes that are not types.
constexpr uint64_t type_sizes[18] = {
    4,   // 0 float32
    0,   // 1
    2,   // 2 float16
    0,   // 3
    8,   // 4 complex float32
    0,   // 5
    4,   // 6 complex float16
    0,   // 7
    0,   // 8
    0,   // 9
    4,   // 10 int32 (size only)
    8,   // 11 complex int32 (size only)
    0,   // 12
    0,   // 13
    2,   // 14 int16
    4,   // 15 complex int16
    8,   // 16 float64
    16,  // 17 complex float64
};

constexpr const char* unrecognized = "Unrecognized error code";

struct message_table {
    const char* text[102];
    constexpr message_table() : text{} {
        for (auto& t : text) t = unrecognized;
        text[KAVEL_STATUS_SUCCESS] = "Success";
        text[KAVEL_STATUS_INVALID_ARGUMENT] = "Invalid argument";
        text[KAVEL_STATUS_INVALID_DIMENSIONS] = "Invalid dimensions";
        text[KAVEL_STATUS_UNSUPPORTED_DATA_TYPE] = "Unsupported data type";
        text[KAVEL_STATUS_NULL_POINTER] = "Null pointer argument";
        text[KAVEL_STATUS_INVALID_HANDLE] = "Invalid handle";
        // 6 (not contiguous), 7 (extent too large) and 13 (invalid device)
        // are returned by operations but carry no message of their own.
        text[KAVEL_STATUS_ALLOCATION_FAILED] = "Memory allocation failed";
        text[KAVEL_STATUS_INSUFFICIENT_DEVICE_MEMORY] = "Insufficient device memory";
        text[KAVEL_STATUS_INSUFFICIENT_HOST_MEMORY] = "Insufficient host memory";
        text[KAVEL_STATUS_DEVICE_NOT_SUPPORTED] = "Device not supported";
        text[KAVEL_STATUS_INSUFFICIENT_COMPUTE_CAPABILITY] = "Insufficient compute capability";
        text[KAVEL_STATUS_DEVICE_NOT_AVAILABLE] = "Device not available";
        text[KAVEL_STATUS_DEVICE_MISMATCH] = "Device mismatch";
        text[KAVEL_STATUS_CUDA_DRIVER_ERROR] = "CUDA driver error";
        text[KAVEL_STATUS_CUDA_RUNTIME_ERROR] = "CUDA runtime error";
        text[KAVEL_STATUS_KERNEL_LAUNCH_FAILED] = "CUDA kernel launch failed";
        text[KAVEL_STATUS_SYNCHRONIZATION_FAILED] = "CUDA synchronization failed";
        text[KAVEL_STATUS_MEMORY_COPY_FAILED] = "CUDA memory copy failed";
        text[KAVEL_STATUS_CUBLAS_ERROR] = "cuBLAS library error";
        text[KAVEL_STATUS_CUSOLVER_ERROR] = "cuSOLVER library error";
        text[KAVEL_STATUS_CUFFT_ERROR] = "cuFFT library error";
        text[KAVEL_STATUS_NVTX_ERROR] = "NVTX error";
        text[KAVEL_STATUS_ALGORITHM_FAILED] = "Algorithm execution failed";
        text[KAVEL_STATUS_NOT_CONVERGED] = "Algorithm failed to converge";
        text[KAVEL_STATUS_NUMERICAL_INSTABILITY] = "Numerical instability detected";
        text[KAVEL_STATUS_NOT_INITIALIZED] = "Library not initialized";
        text[KAVEL_STATUS_ALREADY_INITIALIZED] = "Library already initialized";
        text[KAVEL_STATUS_INVALID_STATE] = "Invalid library state";
        text[KAVEL_STATUS_OUT_OF_BOUNDS] = "Out of bounds index";
        text[KAVEL_STATUS_INTERNAL_ERROR] = "Internal error";
        text[KAVEL_STATUS_UNKNOWN_ERROR] = "Unknown error";
    }
};

constexpr message_table messages{};

}  // namespace

// Range tests on the value taken as unsigned, so negative codes fall outside.
KAVEL_API uint64_t kavel_type_size(int type) {
    const auto index = static_cast<unsigned>(type);
    return index < sizeof(type_sizes) / sizeof(type_sizes[0]) ? type_sizes[index] : 0;
}

KAVEL_API const char* kavel_error_string(int status) {
    const auto index = static_cast<unsigned>(status);
    return index < sizeof(messages.text) / sizeof(messages.text[0]) ? messages.text[index] : unrecognized;
}
