// Per-device contents of __constant__ and __device__ variables.
//
// Under g++ such a variable is one ordinary global object, and kernels read
// it directly, so kernel source stays as nvcc sees it. A GPU process has one
// copy per device, though: each device loads the module into its own context
// and its symbol copies write that device's copy. The bank below makes the
// global objects hold the contents of the device whose grids are running:
//
// - A variable enters the bank on its first symbol copy (cudaMemcpyToSymbol,
//   cudaMemcpyToSymbolAsync, cudaMemcpyFromSymbol), keyed by its address and
//   size. The bank then keeps its initial image: the bytes the object holds
//   at that moment, which are its static initializer (zeros without one),
//   because nothing has written it through the runtime before. That image is
//   what module load gives every device, so a device that never wrote the
//   symbol reads it. Until its first symbol copy a variable is shared by all
//   devices, which cannot tell the difference: nobody has written it.
// - The contents of one device, the loaded device, are in the global objects.
//   Every other device's contents are in a shadow copy per symbol and device
//   (no shadow yet: the initial image).
// - A symbol write is stream work, so it happens in stream order with the
//   grids around it. For the loaded device it writes the global object, for
//   any other device that device's shadow.
// - A grid of device d runs between begin_grid(d) and end_grid(). When d is
//   not the loaded device, begin_grid saves each global object into the
//   shadow of the device loaded so far (kernels may write __device__
//   variables) and copies d's contents in. When d is loaded already (always,
//   with one device) nothing is copied: begin/end cost two uncontended locks.
// - A gate keyed by device keeps grids of different devices from overlapping:
//   grids of the loaded device may run together (readers), a grid of another
//   device waits until none runs and then switches the contents (writer).
//   Today the runtime runs stream work one item at a time, so the gate never
//   waits; it keeps the exchange sound whatever runs grids concurrently.
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include <hostgpu/runtime_internal.h>

#include "runtime_state.h"

namespace hostgpu {
namespace detail {
namespace {

struct symbol {
    unsigned char* object;  // the global object kernels read
    size_t bytes;
    std::vector<unsigned char> initial;
    std::vector<std::vector<unsigned char>> shadows;  // by device; empty: initial image
};

struct bank_state {
    std::mutex mutex;
    std::condition_variable idle;  // no grid running
    std::map<uintptr_t, symbol> symbols;
    int loaded = 0;   // the device whose contents the global objects hold
    int running = 0;  // grids running (all of the loaded device)
};

bank_state& bank() {
    static bank_state* b = new bank_state;
    return *b;
}

// The contents of `s` on `device`, which is not the loaded device; created
// from the initial image on first use. Caller holds the lock.
std::vector<unsigned char>& shadow(symbol& s, int device) {
    if (s.shadows.size() <= size_t(device)) s.shadows.resize(size_t(device) + 1);
    std::vector<unsigned char>& copy = s.shadows[size_t(device)];
    if (copy.empty()) copy = s.initial;
    return copy;
}

// The banked symbol at `address`. Caller holds the lock.
symbol& find(const void* address) {
    auto it = bank().symbols.find(reinterpret_cast<uintptr_t>(address));
    if (it == bank().symbols.end()) {
        // register_symbol runs before any write or read is queued, and the
        // bank is emptied only with no work queued.
        std::fprintf(stderr, "hostgpu: internal error: symbol %p used before it entered the bank\n", address);
        std::abort();
    }
    return it->second;
}

}  // namespace

cudaError_t register_symbol(void* object, size_t bytes) {
    bank_state& b = bank();
    std::lock_guard<std::mutex> lock(b.mutex);
    const uintptr_t a = reinterpret_cast<uintptr_t>(object);
    auto next = b.symbols.lower_bound(a);
    if (next != b.symbols.end() && next->first == a) {
        return next->second.bytes == bytes ? cudaSuccess : cudaErrorInvalidSymbol;
    }
    // A part of a banked object, or an object containing one, is not a
    // symbol of its own: its contents could not follow both.
    if (next != b.symbols.end() && next->first - a < bytes) return cudaErrorInvalidSymbol;
    if (next != b.symbols.begin()) {
        const auto prev = std::prev(next);
        if (a - prev->first < prev->second.bytes) return cudaErrorInvalidSymbol;
    }
    symbol s;
    s.object = static_cast<unsigned char*>(object);
    s.bytes = bytes;
    s.initial.assign(s.object, s.object + bytes);
    b.symbols.emplace(a, std::move(s));
    return cudaSuccess;
}

void write_symbol(void* object, int device, size_t offset, const void* src, size_t count) {
    bank_state& b = bank();
    std::lock_guard<std::mutex> lock(b.mutex);
    symbol& s = find(object);
    unsigned char* contents = device == b.loaded ? s.object : shadow(s, device).data();
    std::memmove(contents + offset, src, count);
}

void read_symbol(const void* object, int device, size_t offset, void* dst, size_t count) {
    bank_state& b = bank();
    std::lock_guard<std::mutex> lock(b.mutex);
    symbol& s = find(object);
    const unsigned char* contents = device == b.loaded ? s.object : shadow(s, device).data();
    std::memmove(dst, contents + offset, count);
}

void begin_grid(int device) {
    bank_state& b = bank();
    std::unique_lock<std::mutex> lock(b.mutex);
    if (b.loaded != device) {
        b.idle.wait(lock, [&] { return b.loaded == device || b.running == 0; });
        if (b.loaded != device) {
            for (auto& entry : b.symbols) {
                symbol& s = entry.second;
                std::vector<unsigned char>& out = shadow(s, b.loaded);
                std::memcpy(out.data(), s.object, s.bytes);
                std::memcpy(s.object, shadow(s, device).data(), s.bytes);
            }
            b.loaded = device;
        }
    }
    ++b.running;
}

void end_grid() {
    bank_state& b = bank();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (--b.running == 0) b.idle.notify_all();
}

void reset_symbols() {
    bank_state& b = bank();
    std::lock_guard<std::mutex> lock(b.mutex);
    for (auto& entry : b.symbols) {
        symbol& s = entry.second;
        std::memcpy(s.object, s.initial.data(), s.bytes);
    }
    b.symbols.clear();
    b.loaded = 0;
}

}  // namespace detail
}  // namespace hostgpu
