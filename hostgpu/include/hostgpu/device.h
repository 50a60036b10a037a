// What device code sees on the host platform: function and variable
// qualifiers, built-in variables, barriers, warp shuffles, votes and match,
// __trap and atomics.
//
// Execution model (see hostgpu/src/exec.cpp): the blocks of a grid run on a
// fixed pool of worker threads, each block to completion on one worker; the
// threads of a block are fibers of that worker. A thread runs until it exits
// or waits at __syncthreads or at a warp collective.
//
// Memory spaces:
// - `__shared__` is `thread_local`: one copy per worker thread, which is one
//   copy per running block because a worker runs one block at a time. Like
//   shared memory on the GPU it is not reset between blocks. Declare shared
//   variables at block scope (implicitly static) or namespace scope.
// - Dynamic shared memory (`extern __shared__ T name[];` under nvcc) does not
//   link as thread-local storage; write HOSTGPU_EXTERN_SHARED(T, name) inside
//   the kernel instead. It declares `T* const name` pointing at this block's
//   dynamic shared memory (the launch's shared_bytes bytes, 128-byte aligned,
//   not zeroed).
// - `__constant__` and `__device__` variables are ordinary globals, which
//   kernels read directly. The runtime keeps their contents per device for
//   every variable written with cudaMemcpyToSymbol(Async) (or read with
//   cudaMemcpyFromSymbol): while a grid runs, the globals hold the contents of
//   its device (see hostgpu/src/runtime_symbols.cpp).
//
// Failures in device code: __trap(), a collective used against its rules (see
// hostgpu/warp.h), a deadlock, or an exception escaping a kernel stop the
// grid: the message goes to stderr and the launch latches
// cudaErrorLaunchFailure ("unspecified launch failure"), as a faulting kernel
// does on the GPU; the error is sticky in the device's context (see
// cuda_runtime_api.h). __trap and device_fault unwind the calling thread's
// frames (with an exception that device code must not catch) so that the objects
// they own are destroyed; the other threads of the block are abandoned where
// they wait. Called outside a kernel, these functions abort.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include <host_defines.h>
#include <vector_types.h>

#include <hostgpu/intrinsics.h>
#include <hostgpu/warp.h>

// Function qualifiers. __noinline__ is deliberately left alone: libstdc++
// spells the attribute __attribute__((__noinline__)).
#ifndef __host__
#define __host__
#endif
#ifndef __device__
#define __device__
#endif
#ifndef __global__
#define __global__
#endif
#ifndef __forceinline__
#define __forceinline__ __inline__ __attribute__((always_inline))
#endif
#ifndef __launch_bounds__
#define __launch_bounds__(...)
#endif
#ifndef __shared__
#define __shared__ thread_local
#endif
#ifndef __constant__
#define __constant__
#endif
// __restrict__ is a g++ keyword already.

#define HOSTGPU_EXTERN_SHARED(T, name) \
    T* const name = reinterpret_cast<T*>(::hostgpu::detail::dynamic_shared_memory())

// Built-in variables: written by the scheduler before a thread runs or
// resumes (blockIdx, blockDim and gridDim once per block). They are defined
// in the (static) hostgpu library, so they always live in the module that
// uses them: hidden visibility lets the compiler address them without a
// run-time lookup in shared libraries.
extern __thread uint3 threadIdx __attribute__((visibility("hidden")));
extern __thread uint3 blockIdx __attribute__((visibility("hidden")));
extern __thread dim3 blockDim __attribute__((visibility("hidden")));
extern __thread dim3 gridDim __attribute__((visibility("hidden")));
static constexpr int warpSize = 32;

namespace hostgpu {
namespace detail {

// Block-wide barrier of the calling thread's block.
void block_barrier();
// The lanes of the calling thread's warp that reach this __activemask call
// site together: the caller waits until every other live lane of its warp is
// suspended (at __activemask, at a barrier or at a collective) and receives
// the set of lanes waiting at the same call site. Lanes that exited, wait
// elsewhere or are at another __activemask are not in it, as on the GPU,
// where they are not converged with the caller.
unsigned active_lanes(const char* file, int line);
// Stops the calling thread's grid with `message` (see the header comment).
[[noreturn]] void device_fault(const char* message);
// The calling block's dynamic shared memory.
void* dynamic_shared_memory();

// Shuffles follow shfl.sync of the PTX ISA: each lane computes its source
// lane j from its own b operand and c = ((32 - width) << 8) | clamp; a source
// outside the lane's segment gives the lane its own value. A source lane that
// is not in `mask` has an undefined value on the GPU; here the lane receives
// its own value. width must be a power of two from 1 to 32.
enum class shfl_mode { idx, up, down, bfly };

template <class T>
struct shfl_operand {
    T value;
    unsigned b;
    unsigned c;
};

template <shfl_mode Mode>
inline int shfl_source(int lane, unsigned b, unsigned c) {
    const int bval = int(b & 31u);
    const int cval = int(c & 31u);
    const int segmask = int((c >> 8) & 31u);
    const int max_lane = (lane & segmask) | (cval & ~segmask);
    const int min_lane = lane & segmask;
    int j = lane;
    bool in_range = false;
    switch (Mode) {
        case shfl_mode::up: j = lane - bval; in_range = j >= max_lane; break;
        case shfl_mode::down: j = lane + bval; in_range = j <= max_lane; break;
        case shfl_mode::bfly: j = lane ^ bval; in_range = j <= max_lane; break;
        case shfl_mode::idx: j = min_lane | (bval & ~segmask); in_range = j <= max_lane; break;
    }
    return in_range ? j : lane;
}

template <shfl_mode Mode, class T>
inline T shfl(unsigned mask, T var, unsigned b, int width, const char* what) {
    static_assert(std::is_trivially_copyable<T>::value, "shuffled values are copied bitwise");
    if (width < 1 || width > 32 || (width & (width - 1)) != 0) device_fault("shuffle width must be a power of two from 1 to 32");
    const unsigned c = ((32u - unsigned(width)) << 8) | (Mode == shfl_mode::up ? 0u : 31u);
    return warp_collective<shfl_operand<T>, T>(
        mask, shfl_operand<T>{var, b, c},
        [](const shfl_operand<T>* ins, T* outs, unsigned m) {
            for (unsigned rest = m; rest != 0; rest &= rest - 1) {
                const int lane = __builtin_ctz(rest);
                int j = shfl_source<Mode>(lane, ins[lane].b, ins[lane].c);
                if (((m >> j) & 1u) == 0) j = lane;
                outs[lane] = ins[j].value;
            }
        },
        what);
}

template <class T>
inline uint64_t match_bits(T value) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "match compares 32- or 64-bit values");
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(T));
    return bits;
}

inline unsigned match_any(unsigned mask, uint64_t bits) {
    return warp_collective<uint64_t, unsigned>(
        mask, bits,
        [](const uint64_t* ins, unsigned* outs, unsigned m) {
            for (unsigned rest = m; rest != 0; rest &= rest - 1) {
                const int lane = __builtin_ctz(rest);
                unsigned same = 0;
                for (unsigned other = m; other != 0; other &= other - 1) {
                    const int j = __builtin_ctz(other);
                    if (ins[j] == ins[lane]) same |= 1u << j;
                }
                outs[lane] = same;
            }
        },
        "__match_any_sync");
}

inline unsigned match_all(unsigned mask, uint64_t bits, int* pred) {
    const unsigned r = warp_collective<uint64_t, unsigned>(
        mask, bits,
        [](const uint64_t* ins, unsigned* outs, unsigned m) {
            const uint64_t first = ins[__builtin_ctz(m)];
            bool all = true;
            for (unsigned rest = m; rest != 0; rest &= rest - 1) all = all && ins[__builtin_ctz(rest)] == first;
            for (unsigned rest = m; rest != 0; rest &= rest - 1) outs[__builtin_ctz(rest)] = all ? m : 0u;
        },
        "__match_all_sync");
    if (pred) *pred = r != 0;
    return r;
}

// Replaces *address with op(*address) atomically; returns the old value.
template <class T, class Op>
inline T atomic_update(T* address, Op op) {
    T old;
    __atomic_load(address, &old, __ATOMIC_RELAXED);
    T desired = op(old);
    while (!__atomic_compare_exchange(address, &old, &desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        desired = op(old);
    }
    return old;
}

}  // namespace detail
}  // namespace hostgpu

// ---------------------------------------------------------------------------
// Barriers, votes, shuffles, match.

inline void __syncthreads() { hostgpu::detail::block_barrier(); }

inline void __syncwarp(unsigned mask = 0xffffffffu) {
    hostgpu::warp_collective<char, char>(mask, char(0), [](const char*, char*, unsigned) {}, "__syncwarp");
}

inline unsigned __activemask(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return hostgpu::detail::active_lanes(file, line);
}

inline unsigned __ballot_sync(unsigned mask, int predicate) {
    return hostgpu::warp_collective<int, unsigned>(
        mask, predicate != 0 ? 1 : 0,
        [](const int* ins, unsigned* outs, unsigned m) {
            unsigned ballot = 0;
            for (unsigned rest = m; rest != 0; rest &= rest - 1) {
                const int lane = __builtin_ctz(rest);
                if (ins[lane]) ballot |= 1u << lane;
            }
            for (unsigned rest = m; rest != 0; rest &= rest - 1) outs[__builtin_ctz(rest)] = ballot;
        },
        "__ballot_sync");
}

inline int __all_sync(unsigned mask, int predicate) {
    return hostgpu::warp_collective<int, int>(
        mask, predicate != 0 ? 1 : 0,
        [](const int* ins, int* outs, unsigned m) {
            int all = 1;
            for (unsigned rest = m; rest != 0; rest &= rest - 1) all &= ins[__builtin_ctz(rest)];
            for (unsigned rest = m; rest != 0; rest &= rest - 1) outs[__builtin_ctz(rest)] = all;
        },
        "__all_sync");
}

inline int __any_sync(unsigned mask, int predicate) {
    return hostgpu::warp_collective<int, int>(
        mask, predicate != 0 ? 1 : 0,
        [](const int* ins, int* outs, unsigned m) {
            int any = 0;
            for (unsigned rest = m; rest != 0; rest &= rest - 1) any |= ins[__builtin_ctz(rest)];
            for (unsigned rest = m; rest != 0; rest &= rest - 1) outs[__builtin_ctz(rest)] = any;
        },
        "__any_sync");
}

#define HOSTGPU_SHUFFLES(T)                                                                                   \
    inline T __shfl_sync(unsigned mask, T var, int src_lane, int width = warpSize) {                         \
        return hostgpu::detail::shfl<hostgpu::detail::shfl_mode::idx>(mask, var, unsigned(src_lane), width,  \
                                                                      "__shfl_sync");                        \
    }                                                                                                         \
    inline T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {                    \
        return hostgpu::detail::shfl<hostgpu::detail::shfl_mode::up>(mask, var, delta, width, "__shfl_up_sync"); \
    }                                                                                                         \
    inline T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {                  \
        return hostgpu::detail::shfl<hostgpu::detail::shfl_mode::down>(mask, var, delta, width,             \
                                                                       "__shfl_down_sync");                  \
    }                                                                                                         \
    inline T __shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = warpSize) {                    \
        return hostgpu::detail::shfl<hostgpu::detail::shfl_mode::bfly>(mask, var, unsigned(lane_mask), width, \
                                                                       "__shfl_xor_sync");                   \
    }                                                                                                         \
    inline unsigned __match_any_sync(unsigned mask, T value) {                                                \
        return hostgpu::detail::match_any(mask, hostgpu::detail::match_bits(value));                          \
    }                                                                                                         \
    inline unsigned __match_all_sync(unsigned mask, T value, int* pred) {                                     \
        return hostgpu::detail::match_all(mask, hostgpu::detail::match_bits(value), pred);                    \
    }

HOSTGPU_SHUFFLES(int)
HOSTGPU_SHUFFLES(unsigned int)
HOSTGPU_SHUFFLES(long)
HOSTGPU_SHUFFLES(unsigned long)
HOSTGPU_SHUFFLES(long long)
HOSTGPU_SHUFFLES(unsigned long long)
HOSTGPU_SHUFFLES(float)
HOSTGPU_SHUFFLES(double)
#undef HOSTGPU_SHUFFLES

// ---------------------------------------------------------------------------
// Traps and atomics (relaxed, like the GPU's atomic functions).

[[noreturn]] inline void __trap() { hostgpu::detail::device_fault("__trap() was called"); }

inline int atomicAdd(int* address, int value) { return __atomic_fetch_add(address, value, __ATOMIC_RELAXED); }
inline unsigned atomicAdd(unsigned* address, unsigned value) {
    return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
}
inline unsigned long long atomicAdd(unsigned long long* address, unsigned long long value) {
    return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
}
// The GPU's float32 atomic add flushes subnormal operands and results, as
// __fadd_rn does.
inline float atomicAdd(float* address, float value) {
    return hostgpu::detail::atomic_update(address, [value](float old) { return __fadd_rn(old, value); });
}
inline double atomicAdd(double* address, double value) {
    return hostgpu::detail::atomic_update(address, [value](double old) { return old + value; });
}
inline int atomicSub(int* address, int value) { return __atomic_fetch_sub(address, value, __ATOMIC_RELAXED); }
inline unsigned atomicSub(unsigned* address, unsigned value) {
    return __atomic_fetch_sub(address, value, __ATOMIC_RELAXED);
}
inline int atomicExch(int* address, int value) { return __atomic_exchange_n(address, value, __ATOMIC_RELAXED); }
inline unsigned atomicExch(unsigned* address, unsigned value) {
    return __atomic_exchange_n(address, value, __ATOMIC_RELAXED);
}
inline unsigned long long atomicExch(unsigned long long* address, unsigned long long value) {
    return __atomic_exchange_n(address, value, __ATOMIC_RELAXED);
}
inline float atomicExch(float* address, float value) {
    float old;
    __atomic_exchange(address, &value, &old, __ATOMIC_RELAXED);
    return old;
}
inline int atomicCAS(int* address, int compare, int value) {
    __atomic_compare_exchange_n(address, &compare, value, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    return compare;
}
inline unsigned atomicCAS(unsigned* address, unsigned compare, unsigned value) {
    __atomic_compare_exchange_n(address, &compare, value, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    return compare;
}
inline unsigned long long atomicCAS(unsigned long long* address, unsigned long long compare, unsigned long long value) {
    __atomic_compare_exchange_n(address, &compare, value, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    return compare;
}
inline int atomicMax(int* address, int value) {
    return hostgpu::detail::atomic_update(address, [value](int old) { return old > value ? old : value; });
}
inline unsigned atomicMax(unsigned* address, unsigned value) {
    return hostgpu::detail::atomic_update(address, [value](unsigned old) { return old > value ? old : value; });
}
inline int atomicMin(int* address, int value) {
    return hostgpu::detail::atomic_update(address, [value](int old) { return old < value ? old : value; });
}
inline unsigned atomicMin(unsigned* address, unsigned value) {
    return hostgpu::detail::atomic_update(address, [value](unsigned old) { return old < value ? old : value; });
}
