// Control of the host platform for tests: device configuration, fault
// injection, call logging, execution modes and resource accounting.
// Everything here is process-wide; reset() returns to the defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <cuda_runtime_api.h>

namespace hostgpu {
namespace testing {

struct device_config {
    std::string name = "hostgpu";
    int major = 8;
    int minor = 0;
    int multiprocessors = 8;
    size_t total_memory = size_t(16) << 30;
    bool primary_context_active = true;  // what cuDevicePrimaryCtxGetState reports
};

// Replaces the device list (at least one device) with fresh devices: every
// thread's current device returns to 0, no context has a sticky error, and
// every __constant__/__device__ variable written through a symbol copy has its
// initial contents again on every device. Queued work runs first.
void set_devices(const std::vector<device_config>& devices);

// Back to the defaults: one fresh device {"hostgpu", 8.0} (see
// set_devices), eager streams, no injected faults, empty call log, solver
// info 0, no latched errors. A failed kernel's sticky error, which on the GPU
// lasts as long as the process, is cleared here so that one test process can
// run many tests that fail kernels on purpose. Work
// still queued (deferred mode) is dropped, never run: it may refer to a
// finished test's locals. Live allocations, handles, streams and events are
// not freed (tests check them for leaks).
void reset();

// Makes the k-th call (1-based, counted from now) of the named platform
// function fail with `error` (a cudaError_t, cublasStatus_t, cusolverStatus_t
// or CUresult value, as the function returns). Names are the platform's
// function names: "cudaGetDevice", "cudaMalloc", "cudaLaunchKernel",
// "cublasCreate_v2", "cusolverDnCreate", "cuDevicePrimaryCtxGetState", ...
void fail_call(const std::string& name, int k, int error);
void clear_faults();

// Number of calls of the named function since the last reset()/clear_call_log().
int call_count(const std::string& name);

struct call_record {
    std::string name;
    cudaStream_t stream = nullptr;
    size_t bytes = 0;  // copies, allocations
    dim3 grid{0, 0, 0};
    dim3 block{0, 0, 0};
    size_t shared_bytes = 0;
    const void* function = nullptr;  // launched kernel, cache-config target
    // cuBLAS calls that take scalars or return one (gemm, syrk/herk,
    // symm/hemm, the typed products, the dot product): the handle's pointer
    // mode at the call (a cublasPointerMode_t value), or -1 when the handle is
    // not a live one. -1 for every other call.
    int pointer_mode = -1;
};
std::vector<call_record> call_log();
void clear_call_log();

// The cache preference last set with cudaFuncSetCacheConfig for a function
// since the last reset(), or -1 when none was set.
int func_cache_config(const void* function);

// Deferred mode: queued stream work runs only at synchronisation points
// (stream/event/device synchronise, device-to-host copies into pageable
// memory, cudaFree). Eager mode (default): work runs when it is enqueued.
void set_deferred(bool deferred);

// Value the eigensolver writes to its info output.
void set_solver_info(int info);

// Host workspace bytes that the eigensolver's buffer-size query reports (and
// that the solver then requires); 0 by default, as the host platform's solver
// keeps all of its workspace in device memory.
void set_solver_host_workspace(size_t bytes);

// Resource accounting.
size_t live_allocations();  // cudaMalloc blocks not yet freed
size_t live_bytes();
int live_streams();
int live_events();
int live_blas_handles();
int live_solver_handles();

// The arguments of the most recent typed cuBLAS call (cublasGemmEx_64,
// cublasGemmStridedBatchedEx_64 or cublasDotEx_64), whatever it returned,
// for tests that pin the exact call. Enumerations are their integer values;
// fields a call does not have stay 0. `pointer_mode` is the handle's mode at
// the call. reset() does not clear it; `name` (a static string) is null
// before the first call. Recording allocates nothing.
struct blas_ex_call {
    const char* name = nullptr;
    int transa = 0, transb = 0;
    int64_t m = 0, n = 0, k = 0, lda = 0, ldb = 0, ldc = 0;
    long long stride_a = 0, stride_b = 0, stride_c = 0;
    int64_t batch = 0, incx = 0, incy = 0;
    int a_type = 0, b_type = 0, c_type = 0, compute = 0, algo = 0, pointer_mode = 0;
    const void* a = nullptr;
    const void* b = nullptr;
    const void* c = nullptr;
};
blas_ex_call last_blas_ex_call();

}  // namespace testing
}  // namespace hostgpu
