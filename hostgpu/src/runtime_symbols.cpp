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
//   with one device) nothing is copied and nothing is locked: begin/end cost
//   three atomic operations.
// - A gate keyed by device keeps grids of different devices from overlapping:
//   grids of the loaded device may run together (readers), a grid of another
//   device waits until none runs and then switches the contents (writer).
//   Today the runtime runs stream work one item at a time, so the gate never
//   waits; it keeps the exchange sound whatever runs grids concurrently.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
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

constexpr int switching = -1;

struct bank_state {
    std::mutex mutex;  // the symbols; held by a switch of the loaded device
    std::map<uintptr_t, symbol> symbols;
    // The device whose contents the global objects hold; `switching` while a
    // switch (which holds the mutex) exchanges them.
    std::atomic<int> loaded{0};
    std::atomic<int> running{0};  // grids running or about to (of the loaded device)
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
    unsigned char* contents = device == b.loaded.load() ? s.object : shadow(s, device).data();
    std::memmove(contents + offset, src, count);
}

void read_symbol(const void* object, int device, size_t offset, void* dst, size_t count) {
    bank_state& b = bank();
    std::lock_guard<std::mutex> lock(b.mutex);
    symbol& s = find(object);
    const unsigned char* contents = device == b.loaded.load() ? s.object : shadow(s, device).data();
    std::memmove(dst, contents + offset, count);
}

void begin_grid(int device) {
    bank_state& b = bank();
    // The grid announces itself, then checks that its device is loaded. A
    // switch marks itself (loaded = switching) before it looks at `running`.
    // With sequentially consistent operations on both sides, either the
    // switch sees this grid and waits for it, or this grid sees the switch
    // (or another device) and backs off to the locked path.
    b.running.fetch_add(1);
    if (b.loaded.load() == device) return;
    b.running.fetch_sub(1);
    std::lock_guard<std::mutex> lock(b.mutex);
    const int old = b.loaded.load();  // never `switching` under the lock
    if (old != device) {
        b.loaded.store(switching);
        // Grids of the old device finish without the lock; this only waits
        // when grids of two devices would overlap.
        while (b.running.load() != 0) std::this_thread::yield();
        for (auto& entry : b.symbols) {
            symbol& s = entry.second;
            std::memcpy(shadow(s, old).data(), s.object, s.bytes);
            std::memcpy(s.object, shadow(s, device).data(), s.bytes);
        }
        b.loaded.store(device);
    }
    b.running.fetch_add(1);
}

void end_grid() { bank().running.fetch_sub(1); }

void reset_symbols() {
    bank_state& b = bank();
    std::lock_guard<std::mutex> lock(b.mutex);
    for (auto& entry : b.symbols) {
        symbol& s = entry.second;
        std::memcpy(s.object, s.initial.data(), s.bytes);
    }
    b.symbols.clear();
    b.loaded.store(0);
}

}  // namespace detail
}  // namespace hostgpu
