// The CUDA runtime API subset of the host platform. The device is the CPU:
// every host pointer is a valid device pointer, streams are in-order queues
// of host work and events take host timestamps when their stream reaches them.
#ifndef __CUDA_RUNTIME_API_H__
#define __CUDA_RUNTIME_API_H__

#include <stddef.h>

#include "driver_types.h"
#include "vector_types.h"

// Runtime version the platform answers to (CUDA 13.0).
#define CUDART_VERSION 13000

#ifdef __cplusplus
#define HOSTGPU_DEFAULT(value) = value
extern "C" {
#else
#define HOSTGPU_DEFAULT(value)
#endif

// Errors: the last error is per host thread. A failing call latches its error;
// cudaGetLastError returns and clears it, cudaPeekAtLastError only returns it.
// A kernel that fails on a device (cudaErrorLaunchFailure) leaves a sticky
// error in the device's context, as on the GPU: every later call in that
// context reports it (these two included, without clearing it) and no later
// kernel of the device runs. The host platform clears it only in
// hostgpu::testing::reset() and set_devices(), which stand for a new process.
cudaError_t cudaGetLastError(void);
cudaError_t cudaPeekAtLastError(void);
const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);

// Versions.
cudaError_t cudaRuntimeGetVersion(int* version);
cudaError_t cudaDriverGetVersion(int* version);

// Devices. The current device is per host thread.
cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDeviceProperties(struct cudaDeviceProp* prop, int device);
cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device);
cudaError_t cudaDeviceSynchronize(void);

// Memory. Allocations are 256-byte-aligned host blocks.
cudaError_t cudaMalloc(void** ptr, size_t size);
cudaError_t cudaFree(void* ptr);
cudaError_t cudaMallocHost(void** ptr, size_t size);
cudaError_t cudaFreeHost(void* ptr);
cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind,
                            cudaStream_t stream HOSTGPU_DEFAULT(0));
cudaError_t cudaMemset(void* ptr, int value, size_t count);
cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t stream HOSTGPU_DEFAULT(0));

// Streams.
cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaStreamQuery(cudaStream_t stream);

// Events.
cudaError_t cudaEventCreate(cudaEvent_t* event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);
cudaError_t cudaEventDestroy(cudaEvent_t event);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream HOSTGPU_DEFAULT(0));
cudaError_t cudaEventQuery(cudaEvent_t event);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);

// Kernel attributes: the preference is recorded; a null function is an
// invalid device function.
cudaError_t cudaFuncSetCacheConfig(const void* func, enum cudaFuncCache config);

#ifdef __cplusplus
}  // extern "C"
#endif
#undef HOSTGPU_DEFAULT

#ifdef __cplusplus
namespace hostgpu {
namespace detail {
// Copies into the current device's contents of the symbol object
// [symbol, symbol + symbol_bytes) at offset, checking the bounds; enqueued on
// `stream`, waited for unless `async`.
cudaError_t memcpy_to_symbol(const char* name, void* symbol, size_t symbol_bytes, const void* src,
                             size_t count, size_t offset, cudaMemcpyKind kind, cudaStream_t stream,
                             bool async);
// Copies from the current device's contents of a symbol, in order on the
// legacy default stream, and waits.
cudaError_t memcpy_from_symbol(const char* name, void* dst, const void* symbol, size_t symbol_bytes,
                               size_t count, size_t offset, cudaMemcpyKind kind);
}  // namespace detail
}  // namespace hostgpu

// Copies to a __constant__ or __device__ object (namespace scope) on the
// current device: each device has its own contents of every such object,
// which start as its static initializer (zeros without one) and are what
// kernels running on that device read. offset + count beyond the object's size
// is cudaErrorInvalidValue and writes nothing; a part of an object already
// used as a symbol (or an object containing one) is cudaErrorInvalidSymbol.
template <class T>
inline cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, size_t count = sizeof(T), size_t offset = 0,
                                      cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
    return hostgpu::detail::memcpy_to_symbol("cudaMemcpyToSymbol", const_cast<T*>(&symbol), sizeof(T), src,
                                             count, offset, kind, nullptr, false);
}

template <class T>
inline cudaError_t cudaMemcpyToSymbolAsync(const T& symbol, const void* src, size_t count = sizeof(T),
                                           size_t offset = 0,
                                           cudaMemcpyKind kind = cudaMemcpyHostToDevice,
                                           cudaStream_t stream = 0) {
    return hostgpu::detail::memcpy_to_symbol("cudaMemcpyToSymbolAsync", const_cast<T*>(&symbol), sizeof(T),
                                             src, count, offset, kind, stream, true);
}

// Copies from the current device's contents of a __constant__ or __device__
// object; synchronous. Bounds as for cudaMemcpyToSymbol.
template <class T>
inline cudaError_t cudaMemcpyFromSymbol(void* dst, const T& symbol, size_t count = sizeof(T), size_t offset = 0,
                                        cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
    return hostgpu::detail::memcpy_from_symbol("cudaMemcpyFromSymbol", dst, &symbol, sizeof(T), count, offset,
                                               kind);
}

template <class T>
inline cudaError_t cudaFuncSetCacheConfig(T* func, cudaFuncCache config) {
    return cudaFuncSetCacheConfig(reinterpret_cast<const void*>(func), config);
}
#endif  // __cplusplus

#endif  // __CUDA_RUNTIME_API_H__
