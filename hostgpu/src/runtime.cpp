// The runtime's process state: devices and the per-thread current device,
// per-thread last errors, fault injection, the call log, error strings and
// the test controls of hostgpu/testing.h.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <hostgpu/runtime_internal.h>
#include <hostgpu/testing.h>

#include "runtime_state.h"

namespace hostgpu {
namespace detail {
namespace {

// The sticky error is set once and then cleared only by testing::set_devices.
struct device_state {
    cudaDeviceProp prop;
    bool primary_active;
    cudaError_t sticky = cudaSuccess;  // the context's sticky error
};

// Per-architecture limits of the device properties.
struct arch_limits {
    int threads_per_sm;
    size_t shared_per_sm;
    size_t shared_optin;
    int l2_bytes;
};

arch_limits limits_for(int major, int minor) {
    // For example, compute capability 8.6 becomes 86. Any pair not listed falls back to the
    // default row.
    const int cc = major * 10 + minor;
    switch (cc) {
    case 70: case 72: return {2048, 98304, 98304, 6 << 20};
    case 75: return {1024, 65536, 65536, 4 << 20};
    case 80: case 87: return {2048, 167936, 166912, 40 << 20};
    case 86: case 89: return {1536, 102400, 101376, 6 << 20};
    case 90: case 100: case 103: return {2048, 233472, 232448, 50 << 20};
    case 120: case 121: return {1536, 102400, 101376, 48 << 20};
    default: return {2048, 65536, 49152, 2 << 20};
    }
}

device_state make_device(const testing::device_config& c) {
    // Every property not assigned below stays zero because of the memset.
    device_state d{};
    cudaDeviceProp& p = d.prop;
    std::memset(&p, 0, sizeof p);
    // The memset leaves the last byte zero, so a name that is too long is cut and still
    // terminated.
    std::strncpy(p.name, c.name.c_str(), sizeof p.name - 1);
    const arch_limits lim = limits_for(c.major, c.minor);
    p.totalGlobalMem = c.total_memory;
    p.sharedMemPerBlock = 49152;
    p.regsPerBlock = 65536;
    p.warpSize = 32;
    p.memPitch = 2147483647;
    p.maxThreadsPerBlock = 1024;
    p.maxThreadsDim[0] = 1024;
    p.maxThreadsDim[1] = 1024;
    p.maxThreadsDim[2] = 64;
    p.maxGridSize[0] = 2147483647;
    p.maxGridSize[1] = 65535;
    p.maxGridSize[2] = 65535;
    p.totalConstMem = 65536;
    p.major = c.major;
    p.minor = c.minor;
    p.textureAlignment = 512;
    p.multiProcessorCount = c.multiprocessors;
    p.integrated = 0;
    p.concurrentKernels = 1;
    p.asyncEngineCount = 2;
    p.unifiedAddressing = 1;
    p.l2CacheSize = lim.l2_bytes;
    p.maxThreadsPerMultiProcessor = lim.threads_per_sm;
    p.sharedMemPerMultiprocessor = lim.shared_per_sm;
    p.regsPerMultiprocessor = 65536;
    p.managedMemory = 1;
    p.sharedMemPerBlockOptin = lim.shared_optin;
    d.primary_active = c.primary_context_active;
    return d;
}

struct call_counter {
    // total is never reset, which keeps the call numbers stored in faults meaningful across
    // reset() and clear_call_log().
    long long total = 0;  // since process start: positions of injected faults
    int since_clear = 0;  // since the last reset()/clear_call_log()
    std::vector<std::pair<long long, int>> faults;  // (call number, error)
};

// Records beyond this many are dropped so that long runs (benchmarks) do not
// grow the log without bound; counts stay exact.
constexpr size_t max_log_records = size_t(1) << 18;

struct runtime_state {
    // The mutex guards every non-atomic field of this struct.
    std::mutex mutex;
    // Entries are never removed, so a reference from device_properties stays
    // valid; `device_total` of them are configured.
    std::deque<device_state> devices{make_device(testing::device_config{})};
    size_t device_total = 1;
    std::unordered_map<std::string, call_counter> calls;
    std::vector<testing::call_record> log;
    std::unordered_map<const void*, int> cache_configs;
    // This is bumped by set_devices. Each thread compares it against its own copy, and on a
    // mismatch it resets its current device to 0 at its next runtime call.
    std::atomic<unsigned> device_generation{1};
    // This is bumped by testing::reset, which clears each thread's latched error lazily in the
    // same way.
    std::atomic<unsigned> error_generation{1};
    // Devices with a sticky error: while none has one, calls need not look.
    std::atomic<int> sticky_devices{0};
    std::atomic<int> solver_info{0};
    std::atomic<size_t> solver_host_workspace{0};
};

// Never destroyed: objects with static storage (a caching allocator, say) may
// call the runtime from their destructors at exit.
runtime_state& state() {
    static runtime_state* s = new runtime_state;
    return *s;
}

struct thread_state {
    unsigned device_generation = 0;
    int device = 0;
    unsigned error_generation = 0;
    cudaError_t error = cudaSuccess;
};
// A thread starts at generation 0, while the shared counters start at 1. As a result, a thread's
// first call always takes both reset branches and initialises its state.
thread_local thread_state t_state;

// Every access applies resets the thread has not seen yet. For example, a thread that selected
// device 2 reads device 0 after the next set_devices. The acquire loads pair with the acq_rel
// increments in set_devices and reset.
thread_state& this_thread() {
    runtime_state& s = state();
    const unsigned dg = s.device_generation.load(std::memory_order_acquire);
    if (t_state.device_generation != dg) {
        t_state.device_generation = dg;
        t_state.device = 0;
    }
    const unsigned eg = s.error_generation.load(std::memory_order_acquire);
    if (t_state.error_generation != eg) {
        t_state.error_generation = eg;
        t_state.error = cudaSuccess;
    }
    return t_state;
}

}  // namespace

void set_last_error(cudaError_t err) {
    // cudaSuccess never overwrites a latched error, so the first uncleared failure is kept until
    // cudaGetLastError reads it.
    if (err != cudaSuccess) this_thread().error = err;
}

cudaError_t sticky_error(int device) {
    runtime_state& s = state();
    // While no device has a sticky error, this returns without taking the mutex. An out-of-range
    // device reports success.
    if (s.sticky_devices.load(std::memory_order_acquire) == 0) return cudaSuccess;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (device < 0 || size_t(device) >= s.device_total) return cudaSuccess;
    return s.devices[size_t(device)].sticky;
}

void set_sticky_error(int device, cudaError_t err) {
    runtime_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (err == cudaSuccess || device < 0 || size_t(device) >= s.device_total) return;
    cudaError_t& sticky = s.devices[size_t(device)].sticky;
    // sticky_devices is incremented only on a device's first sticky error, so it counts devices
    // rather than failures.
    if (sticky != cudaSuccess) return;  // the first failure stays
    sticky = err;
    s.sticky_devices.fetch_add(1, std::memory_order_acq_rel);
}

cudaError_t fail(cudaError_t err) {
    // cudaErrorNotReady is returned but never latched. It reports the status of a query, not a
    // failure.
    if (err != cudaErrorNotReady) set_last_error(err);
    return err;
}

// Bookkeeping for tests never makes a call fail: when host memory runs out,
// the call goes uncounted or unlogged.
int injected_fault(const char* name) try {
    // Every call through this function counts, even one that then fails. A fault registered for
    // call number N fires once, on the call that makes total equal N, and is then erased.
    runtime_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    call_counter& c = s.calls[name];
    ++c.total;
    ++c.since_clear;
    for (auto it = c.faults.begin(); it != c.faults.end(); ++it) {
        // If several faults share one position, only the first listed fires.
        if (it->first == c.total) {
            const int error = it->second;
            c.faults.erase(it);
            return error;
        }
    }
    return 0;
} catch (const std::bad_alloc&) {
    return 0;
}

namespace {

void append_record(const char* name, cudaStream_t stream, size_t bytes, dim3 grid, dim3 block, size_t shared_bytes,
                   const void* function, int pointer_mode) try {
    runtime_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Past the cap, records are dropped, but injected_fault keeps counting.
    if (s.log.size() >= max_log_records) return;
    testing::call_record r;
    r.name = name;
    r.stream = stream;
    r.bytes = bytes;
    r.grid = grid;
    r.block = block;
    r.shared_bytes = shared_bytes;
    r.function = function;
    r.pointer_mode = pointer_mode;
    s.log.push_back(std::move(r));
} catch (const std::bad_alloc&) {
}

}  // namespace

void log_call(const char* name, cudaStream_t stream, size_t bytes, dim3 grid, dim3 block, size_t shared_bytes,
              const void* function) {
    // Here pointer_mode is -1. Only enter_blas_scalars records a real pointer mode.
    append_record(name, stream, bytes, grid, block, shared_bytes, function, -1);
}

int enter(const char* name, cudaStream_t stream, size_t bytes) {
    // The fault is decided before logging, so a call that is made to fail still appears in the
    // log. A non-zero result is the error to return.
    const int fault = injected_fault(name);
    log_call(name, stream, bytes);
    return fault;
}

int enter_blas_scalars(const char* name, cudaStream_t stream, int pointer_mode) {
    const int fault = injected_fault(name);
    // This record carries no byte count, launch shape or function pointer.
    append_record(name, stream, 0, dim3(0, 0, 0), dim3(0, 0, 0), 0, nullptr, pointer_mode);
    return fault;
}

int enter_context(const char* name, cudaStream_t stream, size_t bytes) {
    // An injected fault takes precedence over the current device's sticky error.
    if (int fault = enter(name, stream, bytes)) return fault;
    return int(sticky_error(current_device()));
}


int current_device() { return this_thread().device; }

// An out-of-range index falls back to device 0. The reference stays valid because the deque only
// grows, but set_devices may overwrite the properties behind it.
const cudaDeviceProp& device_properties(int device) {
    runtime_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (device < 0 || size_t(device) >= s.device_total) device = 0;
    return s.devices[size_t(device)].prop;
}

int device_count() {
    runtime_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return int(s.device_total);
}

// The comparison is made against the configured count, not against the deque's size.
bool valid_device(int device) { return device >= 0 && device < device_count(); }

size_t device_total_memory(int device) {
    runtime_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // An unknown device reports zero bytes.
    if (device < 0 || size_t(device) >= s.device_total) return 0;
    return s.devices[size_t(device)].prop.totalGlobalMem;
}

bool primary_context_active(int device) {
    runtime_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (device < 0 || size_t(device) >= s.device_total) return false;
    return s.devices[size_t(device)].primary_active;
}

int solver_info() { return state().solver_info.load(); }
size_t solver_host_workspace() { return state().solver_host_workspace.load(); }

void set_func_cache_config(const void* function, int config) try {
    runtime_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A later call for the same function replaces the earlier setting. If memory runs out, the
    // setting is silently not stored.
    s.cache_configs[function] = config;
} catch (const std::bad_alloc&) {
}

}  // namespace detail

namespace testing {

// Entries past the new count stay in the deque with cleared sticky errors. Every lookup
// bounds-checks against device_total, so those entries are unreachable.
void set_devices(const std::vector<device_config>& devices) {
    if (devices.empty()) throw std::invalid_argument("hostgpu::testing::set_devices: at least one device");
    // Work queued for the old configuration runs first.
    detail::synchronize_all();
    detail::runtime_state& s = detail::state();
    {
        // Fresh devices: sound contexts (entries past the new count too) and
        // symbols with their initial contents.
        std::lock_guard<std::mutex> lock(s.mutex);
        for (detail::device_state& d : s.devices) d.sticky = cudaSuccess;
        s.sticky_devices.store(0, std::memory_order_release);
        for (size_t i = 0; i < devices.size(); ++i) {
            if (i < s.devices.size())
                s.devices[i] = detail::make_device(devices[i]);
            else
                s.devices.push_back(detail::make_device(devices[i]));
        }
        // The count is published before the generation bump. A thread that sees the new generation
        // therefore also sees the new devices.
        s.device_total = devices.size();
    }
    detail::reset_symbols();
    // This is done after the mutex is released. Every thread's current device becomes 0 at its
    // next runtime call.
    s.device_generation.fetch_add(1, std::memory_order_acq_rel);
}

void reset() {
    // Work a finished test left queued may refer to its dead locals: dropped.
    detail::discard_queued_work();
    detail::set_deferred_mode(false);
    set_devices({device_config{}});
    detail::runtime_state& s = detail::state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Each total is kept, so call numbers keep counting from process start, while registered
        // faults and visible counts are cleared.
        for (auto& entry : s.calls) {
            entry.second.faults.clear();
            entry.second.since_clear = 0;
        }
        s.log.clear();
        s.cache_configs.clear();
    }
    s.solver_info.store(0);
    s.solver_host_workspace.store(0);
    // Every thread's latched error is cleared lazily at its next runtime call.
    s.error_generation.fetch_add(1, std::memory_order_acq_rel);
}

void fail_call(const std::string& name, int k, int error) {
    // The fault is placed k calls ahead of the running total. For example, with total 5 and k = 2
    // it fires on call 7, the second call after this one.
    if (k < 1) throw std::invalid_argument("hostgpu::testing::fail_call: k counts from 1");
    detail::runtime_state& s = detail::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    detail::call_counter& c = s.calls[name];
    c.faults.emplace_back(c.total + k, error);
}

void clear_faults() {
    detail::runtime_state& s = detail::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& entry : s.calls) entry.second.faults.clear();
}

// This returns calls since the last reset or clear_call_log, and 0 for a name that was never
// called.
int call_count(const std::string& name) {
    detail::runtime_state& s = detail::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.calls.find(name);
    return it == s.calls.end() ? 0 : it->second.since_clear;
}

std::vector<call_record> call_log() {
    detail::runtime_state& s = detail::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The log is returned as a copy made under the lock, so later calls do not change it.
    return s.log;
}

void clear_call_log() {
    detail::runtime_state& s = detail::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.log.clear();
    // Running totals are kept, so faults already registered still fire at their call numbers.
    for (auto& entry : s.calls) entry.second.since_clear = 0;
}

int func_cache_config(const void* function) {
    detail::runtime_state& s = detail::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.cache_configs.find(function);
    // -1 means cudaFuncSetCacheConfig never stored a value for this function.
    return it == s.cache_configs.end() ? -1 : it->second;
}

void set_deferred(bool deferred) { detail::set_deferred_mode(deferred); }

void set_solver_info(int info) { detail::state().solver_info.store(info); }
void set_solver_host_workspace(size_t bytes) { detail::state().solver_host_workspace.store(bytes); }

size_t live_allocations() { return detail::live_allocation_count(); }
size_t live_bytes() { return detail::live_allocation_bytes(); }
int live_streams() { return detail::live_stream_count(); }
int live_events() { return detail::live_event_count(); }

}  // namespace testing
}  // namespace hostgpu

using hostgpu::detail::enter;
using hostgpu::detail::fail;

namespace {

// Codes absent from this table get "unrecognized error code" from the two string functions.
const hostgpu::detail::code_text<cudaError_t> error_texts[] = {
    HOSTGPU_CODE_TEXT(cudaSuccess, "no error"),
    HOSTGPU_CODE_TEXT(cudaErrorInvalidValue, "invalid argument"),
    HOSTGPU_CODE_TEXT(cudaErrorMemoryAllocation, "out of memory"),
    HOSTGPU_CODE_TEXT(cudaErrorInitializationError, "initialization error"),
    HOSTGPU_CODE_TEXT(cudaErrorCudartUnloading, "driver shutting down"),
    HOSTGPU_CODE_TEXT(cudaErrorInvalidConfiguration, "invalid configuration argument"),
    HOSTGPU_CODE_TEXT(cudaErrorInvalidPitchValue, "invalid pitch argument"),
    HOSTGPU_CODE_TEXT(cudaErrorInvalidSymbol, "invalid device symbol"),
    HOSTGPU_CODE_TEXT(cudaErrorInvalidHostPointer, "invalid host pointer"),
    HOSTGPU_CODE_TEXT(cudaErrorInvalidDevicePointer, "invalid device pointer"),
    HOSTGPU_CODE_TEXT(cudaErrorInvalidMemcpyDirection, "invalid copy direction for memcpy"),
    HOSTGPU_CODE_TEXT(cudaErrorInsufficientDriver, "CUDA driver version is insufficient for CUDA runtime version"),
    HOSTGPU_CODE_TEXT(cudaErrorMissingConfiguration, "__global__ function call is not configured"),
    HOSTGPU_CODE_TEXT(cudaErrorInvalidDeviceFunction, "invalid device function"),
    HOSTGPU_CODE_TEXT(cudaErrorNoDevice, "no CUDA-capable device is detected"),
    HOSTGPU_CODE_TEXT(cudaErrorInvalidDevice, "invalid device ordinal"),
    HOSTGPU_CODE_TEXT(cudaErrorStartupFailure, "device kernel image is invalid"),
    HOSTGPU_CODE_TEXT(cudaErrorInvalidKernelImage, "device kernel image is invalid"),
    HOSTGPU_CODE_TEXT(cudaErrorNoKernelImageForDevice, "no kernel image is available for execution on the device"),
    HOSTGPU_CODE_TEXT(cudaErrorInvalidResourceHandle, "invalid resource handle"),
    HOSTGPU_CODE_TEXT(cudaErrorIllegalState, "the operation cannot be performed in the present state"),
    HOSTGPU_CODE_TEXT(cudaErrorSymbolNotFound, "named symbol not found"),
    HOSTGPU_CODE_TEXT(cudaErrorNotReady, "device not ready"),
    HOSTGPU_CODE_TEXT(cudaErrorIllegalAddress, "an illegal memory access was encountered"),
    HOSTGPU_CODE_TEXT(cudaErrorLaunchOutOfResources, "too many resources requested for launch"),
    HOSTGPU_CODE_TEXT(cudaErrorLaunchTimeout, "the launch timed out and was terminated"),
    HOSTGPU_CODE_TEXT(cudaErrorAssert, "device-side assert triggered"),
    HOSTGPU_CODE_TEXT(cudaErrorLaunchFailure, "unspecified launch failure"),
    HOSTGPU_CODE_TEXT(cudaErrorNotPermitted, "operation not permitted"),
    HOSTGPU_CODE_TEXT(cudaErrorNotSupported, "operation not supported"),
    HOSTGPU_CODE_TEXT(cudaErrorTimeout, "timeout"),
    HOSTGPU_CODE_TEXT(cudaErrorUnknown, "unknown error"),
};

// An attribute not listed here returns false, which the caller reports as cudaErrorInvalidValue.
// Size properties are narrowed to int.
bool attribute_value(const cudaDeviceProp& p, cudaDeviceAttr attr, int* value) {
    switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = p.maxThreadsPerBlock; return true;
    case cudaDevAttrMaxBlockDimX: *value = p.maxThreadsDim[0]; return true;
    case cudaDevAttrMaxBlockDimY: *value = p.maxThreadsDim[1]; return true;
    case cudaDevAttrMaxBlockDimZ: *value = p.maxThreadsDim[2]; return true;
    case cudaDevAttrMaxGridDimX: *value = p.maxGridSize[0]; return true;
    case cudaDevAttrMaxGridDimY: *value = p.maxGridSize[1]; return true;
    case cudaDevAttrMaxGridDimZ: *value = p.maxGridSize[2]; return true;
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = int(p.sharedMemPerBlock); return true;
    case cudaDevAttrTotalConstantMemory: *value = int(p.totalConstMem); return true;
    case cudaDevAttrWarpSize: *value = p.warpSize; return true;
    case cudaDevAttrMaxRegistersPerBlock: *value = p.regsPerBlock; return true;
    case cudaDevAttrMultiProcessorCount: *value = p.multiProcessorCount; return true;
    case cudaDevAttrIntegrated: *value = p.integrated; return true;
    case cudaDevAttrL2CacheSize: *value = p.l2CacheSize; return true;
    case cudaDevAttrMaxThreadsPerMultiProcessor: *value = p.maxThreadsPerMultiProcessor; return true;
    case cudaDevAttrUnifiedAddressing: *value = p.unifiedAddressing; return true;
    case cudaDevAttrComputeCapabilityMajor: *value = p.major; return true;
    case cudaDevAttrComputeCapabilityMinor: *value = p.minor; return true;
    case cudaDevAttrManagedMemory: *value = p.managedMemory; return true;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor: *value = int(p.sharedMemPerMultiprocessor); return true;
    case cudaDevAttrMaxRegistersPerMultiprocessor: *value = p.regsPerMultiprocessor; return true;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = int(p.sharedMemPerBlockOptin); return true;
    }
    return false;
}

}  // namespace

extern "C" {

// A sticky error is reported by every call, these two included, and cannot be
// cleared; the thread's latched error is cleared as usual.
cudaError_t cudaGetLastError(void) {
    // The latched error is cleared even when an injected fault is returned instead. The fault
    // itself is not latched. A sticky error takes precedence over the latched one.
    const int fault = enter("cudaGetLastError");
    hostgpu::detail::thread_state& t = hostgpu::detail::this_thread();
    const cudaError_t latched = t.error;
    t.error = cudaSuccess;
    if (fault) return cudaError_t(fault);
    if (cudaError_t sticky = hostgpu::detail::sticky_error(t.device)) return sticky;
    return latched;
}

// Unlike cudaGetLastError, this leaves the thread's latched error in place.
cudaError_t cudaPeekAtLastError(void) {
    if (int fault = enter("cudaPeekAtLastError")) return cudaError_t(fault);
    hostgpu::detail::thread_state& t = hostgpu::detail::this_thread();
    if (cudaError_t sticky = hostgpu::detail::sticky_error(t.device)) return sticky;
    return t.error;
}

const char* cudaGetErrorString(cudaError_t error) {
    const auto* e = hostgpu::detail::find_code_text(error_texts, error);
    return e ? e->text : "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
    const auto* e = hostgpu::detail::find_code_text(error_texts, error);
    return e ? e->name : "unrecognized error code";
}

cudaError_t cudaRuntimeGetVersion(int* version) {
    // Here, unlike in the two last-error queries, an injected fault goes through fail and becomes
    // the thread's latched error.
    if (int fault = enter("cudaRuntimeGetVersion")) return fail(cudaError_t(fault));
    if (!version) return fail(cudaErrorInvalidValue);
    *version = CUDART_VERSION;
    return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* version) {
    if (int fault = enter("cudaDriverGetVersion")) return fail(cudaError_t(fault));
    // The driver version reports the same value as the runtime version.
    if (!version) return fail(cudaErrorInvalidValue);
    *version = CUDART_VERSION;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
    if (int fault = enter("cudaGetDeviceCount")) return fail(cudaError_t(fault));
    if (!count) return fail(cudaErrorInvalidValue);
    *count = hostgpu::detail::device_count();
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
    if (int fault = enter("cudaGetDevice")) return fail(cudaError_t(fault));
    if (!device) return fail(cudaErrorInvalidValue);
    *device = hostgpu::detail::current_device();
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    if (int fault = enter("cudaSetDevice")) return fail(cudaError_t(fault));
    if (!hostgpu::detail::valid_device(device)) return fail(cudaErrorInvalidDevice);
    // The selection is per thread and reverts to device 0 after the next set_devices.
    hostgpu::detail::this_thread().device = device;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    if (int fault = enter("cudaGetDeviceProperties")) return fail(cudaError_t(fault));
    if (!prop) return fail(cudaErrorInvalidValue);
    if (!hostgpu::detail::valid_device(device)) return fail(cudaErrorInvalidDevice);
    *prop = hostgpu::detail::device_properties(device);
    return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
    if (int fault = enter("cudaDeviceGetAttribute")) return fail(cudaError_t(fault));
    if (!value) return fail(cudaErrorInvalidValue);
    if (!hostgpu::detail::valid_device(device)) return fail(cudaErrorInvalidDevice);
    // This is a copy of the properties, read with the mutex held by device_properties.
    const cudaDeviceProp prop = hostgpu::detail::device_properties(device);
    if (!attribute_value(prop, attr, value)) return fail(cudaErrorInvalidValue);
    return cudaSuccess;
}

cudaError_t cudaFuncSetCacheConfig(const void* func, cudaFuncCache config) {
    const int fault = hostgpu::detail::injected_fault("cudaFuncSetCacheConfig");
    // The record carries the function pointer. It is logged before validation, so even a rejected
    // call appears.
    hostgpu::detail::log_call("cudaFuncSetCacheConfig", nullptr, 0, dim3(0, 0, 0), dim3(0, 0, 0), 0, func);
    if (fault) return fail(cudaError_t(fault));
    if (!func) return fail(cudaErrorInvalidDeviceFunction);
    // This accepts only enumerators from PreferNone to PreferEqual. For example, a value cast from
    // 7 is refused with cudaErrorInvalidValue.
    if (int(config) < cudaFuncCachePreferNone || int(config) > cudaFuncCachePreferEqual)
        return fail(cudaErrorInvalidValue);
    hostgpu::detail::set_func_cache_config(func, int(config));
    return cudaSuccess;
}

}  // extern "C"
