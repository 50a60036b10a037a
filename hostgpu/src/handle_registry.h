// The set of live library handles (cuBLAS, cuSOLVER) of one kind, so that a
// destroyed or foreign handle is refused instead of dereferenced.
#pragma once

#include <mutex>
#include <new>
#include <unordered_set>

#include <hostgpu/runtime_internal.h>

namespace hostgpu {
namespace detail {

template <typename Context>
class handle_registry {
public:
    // One registry per handle kind, never destroyed (handles may outlive
    // static destruction order).
    static handle_registry& instance() {
        static handle_registry* r = new handle_registry;
        return *r;
    }

    // A new handle on the calling thread's current device; null when host
    // memory is exhausted (no exception leaves a C entry point).
    Context* create() {
        Context* h = new (std::nothrow) Context;
        if (!h) return nullptr;
        h->device = current_device();
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            live_.insert(h);
        } catch (...) {
            delete h;
            return nullptr;
        }
        return h;
    }

    // False when the handle is not live.
    bool destroy(Context* h) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!h || !live_.erase(h)) return false;
        }
        delete h;
        return true;
    }

    bool is_live(Context* h) {
        std::lock_guard<std::mutex> lock(mutex_);
        return h && live_.count(h);
    }

    int size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return int(live_.size());
    }

private:
    std::mutex mutex_;
    std::unordered_set<Context*> live_;
};

}  // namespace detail
}  // namespace hostgpu
