// Device arrays and the Thrust execution policy of the interpolation
// subsystem. Thrust's device system is chosen by the build: the CUDA backend
// in the cuda flavour, the OpenMP backend (on the host platform) otherwise.
// Either way, every device array and every temporary buffer of a Thrust
// algorithm is allocated through the platform's cudaMalloc and released with
// cudaFree, and a failing release never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include <thrust/device_allocator.h>
#include <thrust/device_vector.h>
#include <thrust/execution_policy.h>

#include "core/platform.h"

namespace kavel {
namespace detail {

// Releases through cudaFree that failed on this thread since the counter was
// last reset; plan destruction turns a nonzero count into a status.
inline int& failed_releases() {
    static thread_local int count = 0;
    return count;
}

template <typename T>
class platform_allocator : public thrust::device_allocator<T> {
public:
    using value_type = T;
    using pointer = thrust::device_ptr<T>;
    using const_pointer = thrust::device_ptr<const T>;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;

    template <typename U>
    struct rebind {
        using other = platform_allocator<U>;
    };

    platform_allocator() = default;
    platform_allocator(const platform_allocator&) = default;
    template <typename U>
    platform_allocator(const platform_allocator<U>&) {}
    platform_allocator& operator=(const platform_allocator&) = default;

    // Throws std::bad_alloc when the platform refuses; the runtime's latched
    // error is consumed so that later launch checks do not see it.
    pointer allocate(size_type n) {
        if (n == 0) return pointer(static_cast<T*>(nullptr));
        if (n > std::numeric_limits<size_type>::max() / sizeof(T)) throw std::bad_alloc();
        void* memory = nullptr;
        if (cudaMalloc(&memory, n * sizeof(T)) != cudaSuccess || memory == nullptr) {
            (void)cudaGetLastError();
            throw std::bad_alloc();
        }
        return pointer(static_cast<T*>(memory));
    }

    // Never throws: a failed release is counted and its error consumed.
    void deallocate(pointer p, size_type) noexcept {
        T* raw = thrust::raw_pointer_cast(p);
        if (raw == nullptr) return;
        if (cudaFree(raw) != cudaSuccess) {
            (void)cudaGetLastError();
            ++failed_releases();
        }
    }

    bool operator==(const platform_allocator&) const { return true; }
    bool operator!=(const platform_allocator&) const { return false; }
};

template <typename T>
using device_array = thrust::device_vector<T, platform_allocator<T>>;

// Temporary storage of one Thrust step, reserved through the platform before
// the step runs. Some device systems allocate inside parallel regions, where a
// failure cannot be reported (the OpenMP sort merges through temporaries
// allocated on its worker threads): a step that may do so takes its storage
// from an arena sized for it. Blocks are handed out in order and the arena
// starts over whenever none is in use.
class step_arena {
public:
    step_arena() = default;
    step_arena(const step_arena&) = delete;
    step_arena& operator=(const step_arena&) = delete;
    ~step_arena() {
        if (base_ != nullptr && cudaFree(base_) != cudaSuccess) {
            (void)cudaGetLastError();
            ++failed_releases();
        }
    }

    // 0, or 31 when the platform refuses the reservation.
    int reserve(std::size_t bytes) {
        if (cudaMalloc(reinterpret_cast<void**>(&base_), bytes) != cudaSuccess) {
            (void)cudaGetLastError();
            base_ = nullptr;
            return KAVEL_STATUS_CUDA_RUNTIME_ERROR;
        }
        size_ = bytes;
        return KAVEL_STATUS_SUCCESS;
    }
    // A block of `bytes`, or null when the arena cannot hold it.
    void* take(std::size_t bytes) {
        const std::size_t rounded = (bytes + 255) & ~std::size_t(255);
        std::lock_guard<std::mutex> lock(mutex_);
        if (base_ == nullptr || rounded > size_ - offset_) return nullptr;
        void* block = base_ + offset_;
        offset_ += rounded;
        ++live_;
        return block;
    }
    // False when `p` is not a block of this arena.
    bool give(void* p) {
        unsigned char* c = static_cast<unsigned char*>(p);
        if (base_ == nullptr || c < base_ || c >= base_ + size_) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        if (--live_ == 0) offset_ = 0;
        return true;
    }

private:
    unsigned char* base_ = nullptr;
    std::size_t size_ = 0;
    std::size_t offset_ = 0;
    int live_ = 0;
    std::mutex mutex_;
};

// The platform allocator with an arena in front of it.
template <typename T>
class arena_allocator : public platform_allocator<T> {
public:
    using pointer = thrust::device_ptr<T>;
    using size_type = std::size_t;

    template <typename U>
    struct rebind {
        using other = arena_allocator<U>;
    };

    explicit arena_allocator(step_arena* arena) : arena_(arena) {}
    arena_allocator(const arena_allocator&) = default;
    template <typename U>
    arena_allocator(const arena_allocator<U>& other) : arena_(other.arena()) {}
    arena_allocator& operator=(const arena_allocator&) = default;

    pointer allocate(size_type n) {
        if (n != 0 && n <= std::numeric_limits<size_type>::max() / sizeof(T)) {
            if (void* block = arena_->take(n * sizeof(T))) return pointer(static_cast<T*>(block));
        }
        return platform_allocator<T>::allocate(n);
    }
    void deallocate(pointer p, size_type n) noexcept {
        if (!arena_->give(thrust::raw_pointer_cast(p))) platform_allocator<T>::deallocate(p, n);
    }
    step_arena* arena() const { return arena_; }
    bool operator==(const arena_allocator& o) const { return arena_ == o.arena_; }
    bool operator!=(const arena_allocator& o) const { return arena_ != o.arena_; }

private:
    step_arena* arena_;
};

// The policy of every Thrust algorithm of the subsystem: the device system's
// blocking policy (the legacy default stream in the cuda flavour), with its
// temporary storage taken through the platform allocator.
inline auto thrust_policy() { return thrust::device(platform_allocator<unsigned char>()); }
inline auto thrust_policy(step_arena* arena) { return thrust::device(arena_allocator<unsigned char>(arena)); }

template <typename T>
inline T* raw(device_array<T>& a) {
    return thrust::raw_pointer_cast(a.data());
}
template <typename T>
inline const T* raw(const device_array<T>& a) {
    return thrust::raw_pointer_cast(a.data());
}

// Runs a Thrust step and turns any exception it raises (a failed allocation,
// fill, copy or synchronisation) into `failure`; 0 otherwise.
template <typename Step>
inline int thrust_step(int failure, Step&& step) noexcept {
    try {
        step();
        return 0;
    } catch (...) {
        (void)cudaGetLastError();
        return failure;
    }
}

// Empties an array and gives its storage back.
template <typename T>
inline void release(device_array<T>& a) noexcept {
    try {
        device_array<T>().swap(a);
    } catch (...) {
    }
}

// Waits for a stream when it goes out of scope (while `active`), so that
// temporaries released after it are no longer read by kernels queued there.
// The status of the operation stands; a failure here is consumed.
struct stream_fence {
    cudaStream_t stream;
    bool active = true;
    ~stream_fence() {
        if (active && cudaStreamSynchronize(stream) != cudaSuccess) (void)cudaGetLastError();
    }
};

inline int launch_status() { return runtime_status(cudaGetLastError()); }
inline int synchronize(cudaStream_t stream) { return runtime_status(cudaStreamSynchronize(stream)); }

// Launches `kernel` on `stream` without dynamic shared memory and checks the
// launch: 0; 31 when the runtime refuses it; 10 when host memory runs out
// while the launch is made (the host platform allocates there, and raises
// std::bad_alloc before anything is enqueued).
template <typename... KernelArgs, typename... Args>
inline int launch_step(void (*kernel)(KernelArgs...), dim3 grid, dim3 block, cudaStream_t stream,
                       Args&&... args) noexcept {
    try {
        launch_kernel(kernel, grid, block, 0, stream, std::forward<Args>(args)...);
    } catch (...) {
        return KAVEL_STATUS_ALLOCATION_FAILED;
    }
    return launch_status();
}

}  // namespace detail
}  // namespace kavel
