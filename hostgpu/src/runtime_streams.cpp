// Streams, events and memory of the runtime.
//
// A stream is an in-order queue of host work. Eager mode runs each item when
// it is enqueued (after whatever is still queued before it); deferred mode
// runs queued items only at synchronisation points. The legacy default stream
// (null) of a device is ordered with its blocking streams: an item on the
// legacy stream runs after the items queued earlier on every blocking stream
// of the device, and an item on a blocking stream runs after the items queued
// earlier on the legacy stream. Each item carries those predecessors, and
// running an item first runs its predecessors. All queued work runs under one
// process-wide lock, one item at a time.
//
// A grid that fails leaves a sticky error on its device (runtime_internal.h):
// every entry point here starts with enter_context, which reports it, and the
// calls that wait for work (synchronisation, blocking copies, cudaFree) look
// again once the work they waited for has run.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include <hostgpu/runtime_internal.h>

#include "runtime_state.h"

using clock_type = std::chrono::steady_clock;

// Forward declaration so stream_ptr can name the stream type before work_item, whose predecessors
// hold streams, is defined.
struct CUstream_st;
using stream_ptr = std::shared_ptr<CUstream_st>;

// One queued unit of host work. seq comes from one process-wide counter, so positions on different
// streams share a single order. Each predecessor pair names a stream and the last position on it
// that must have run before this work runs.
struct work_item {
    uint64_t seq;
    std::function<void()> work;
    std::vector<std::pair<stream_ptr, uint64_t>> predecessors;
};

// The object behind a cudaStream_t handle, whose value is this object's address. legacy marks a
// per-device default stream, which no registry entry owns and which push orders against the
// device's blocking streams.
struct CUstream_st {
    unsigned flags = cudaStreamDefault;
    int device = 0;
    bool legacy = false;
    std::deque<work_item> queue;
};

// The object behind a cudaEvent_t handle. recorded becomes true at the first cudaEventRecord and
// stays true. done becomes true when the queued record runs or is discarded. stream and seq locate
// that record so cudaEventSynchronize can run work up to it. stamp is the host time taken when the
// record ran.
struct CUevent_st {
    unsigned flags = cudaEventDefault;
    int device = 0;
    uint64_t generation = 0;  // which record the pending work belongs to
    bool recorded = false;
    bool done = false;
    stream_ptr stream;
    uint64_t seq = 0;
    clock_type::time_point stamp;
};

namespace hostgpu {
namespace detail {
namespace {

// Bookkeeping for one cudaMalloc block, keyed by its start address in memory_state::device_blocks.
// bytes is the size asked for, and it is what the live and per-device totals count; padding and
// guard are not counted.
struct allocation {
    size_t bytes;
    size_t guarded_bytes;  // bytes of the block including the guard after it
    int device;
};

// Blocks start on 256-byte boundaries. A block's size is padded to whole units of this, and one
// more unit is added for the guard.
constexpr size_t alignment = 256;
constexpr unsigned char guard_byte = 0xA5;
constexpr unsigned char fresh_byte = 0xFF;  // NaN as float or double

// Handles map to shared owners, so an item or a record closure that holds a stream or event keeps
// it alive after its handle is destroyed.
struct stream_state {
    std::recursive_mutex mutex;  // queues, registries and the running of work
    uint64_t next_seq = 0;
    bool deferred = false;
    std::unordered_map<CUstream_st*, stream_ptr> streams;
    std::vector<stream_ptr> legacy;  // per device
    std::unordered_map<CUevent_st*, std::shared_ptr<CUevent_st>> events;
};

// is_pinned takes this lock while the stream lock may be held. No code here takes the stream lock
// while holding this one, so the two locks are always taken in one order.
struct memory_state {
    std::mutex mutex;
    std::map<uintptr_t, allocation> device_blocks;
    // The value is the size asked for; is_pinned treats [start, start + size) as pinned host
    // memory.
    std::map<uintptr_t, size_t> pinned_blocks;
    std::unordered_map<int, size_t> device_bytes;  // live bytes per device
    // Sum of requested bytes over every device.
    size_t live_bytes = 0;
};

// Allocated on first use and never deleted, so the state is never destroyed and stays usable
// however late an entry point is called.
stream_state& streams() {
    static stream_state* s = new stream_state;
    return *s;
}

// The same first-use, never-destroyed singleton pattern as streams().
memory_state& memory() {
    static memory_state* m = new memory_state;
    return *m;
}

// Creates the default stream of `device` on first use and grows the per-device vector as needed; a
// negative device is treated as device 0. The caller holds the stream lock, because the vector may
// reallocate.
stream_ptr legacy_stream(int device) {
    stream_state& s = streams();
    if (device < 0) device = 0;
    if (size_t(device) >= s.legacy.size()) s.legacy.resize(size_t(device) + 1);
    stream_ptr& l = s.legacy[size_t(device)];
    if (!l) {
        l = std::make_shared<CUstream_st>();
        l->device = device;
        l->legacy = true;
    }
    return l;
}

// All three handles name the current device's default stream here. None of them is in the
// registry, so cudaStreamDestroy rejects them.
bool is_default_stream(cudaStream_t stream) {
    return stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread;
}

// The stream a handle names (the per-thread default stream is served by the
// legacy stream, which orders strictly more). Caller holds the lock.
cudaError_t resolve(cudaStream_t stream, stream_ptr* out) {
    // Default handles use the device current at this call, so default-stream calls made on device
    // 0 and on device 1 go to different queues.
    if (is_default_stream(stream)) {
        *out = legacy_stream(current_device());
        return cudaSuccess;
    }
    stream_state& s = streams();
    auto it = s.streams.find(stream);
    if (it == s.streams.end()) return cudaErrorInvalidResourceHandle;
    *out = it->second;
    return cudaSuccess;
}

// Runs the items of `stream` up to and including `seq`. Caller holds the lock.
void run_until(const stream_ptr& stream, uint64_t seq) {
    // The item is moved out and popped before its predecessors and work run, so a nested run_until
    // reached from either, which the recursive mutex permits, never runs it twice. Example:
    // default-stream item 7 with predecessor (stream A, 5) first runs A's items up to 5, then its
    // own work.
    while (!stream->queue.empty() && stream->queue.front().seq <= seq) {
        work_item item = std::move(stream->queue.front());
        stream->queue.pop_front();
        for (auto& p : item.predecessors) run_until(p.first, p.second);
        item.work();
    }
}

// Picks a stream with queued work, preferring default streams, and drains it. The outer loop
// repeats until a full scan finds every queue empty, because draining one queue can pull in or add
// work on others.
void run_all_locked() {
    stream_state& s = streams();
    for (;;) {
        stream_ptr pending;
        for (auto& l : s.legacy)
            if (l && !l->queue.empty()) pending = l;
        if (!pending)
            for (auto& entry : s.streams)
                if (!entry.second->queue.empty()) pending = entry.second;
        if (!pending) return;
        run_until(pending, UINT64_MAX);
    }
}

// Appends work to a stream and returns its position; runs it at once in eager
// mode. Caller holds the lock.
uint64_t push(const stream_ptr& stream, std::function<void()> work) {
    stream_state& s = streams();
    // The pre-increment makes positions start at 1 and only grow, which keeps them comparable
    // across streams.
    work_item item{++s.next_seq, std::move(work), {}};
    // A default-stream item waits only for the tails that the device's blocking streams have at
    // this moment; items pushed on those streams later are not its predecessors. Non-blocking
    // streams never take part on either side.
    if (stream->legacy) {
        for (auto& entry : s.streams) {
            const stream_ptr& other = entry.second;
            if (other->device == stream->device && !(other->flags & cudaStreamNonBlocking) && !other->queue.empty())
                item.predecessors.emplace_back(other, other->queue.back().seq);
        }
    } else if (!(stream->flags & cudaStreamNonBlocking)) {
        // A blocking stream's item waits only for the current tail of its device's default stream,
        // which is created here if it does not exist yet.
        stream_ptr l = legacy_stream(stream->device);
        if (!l->queue.empty()) item.predecessors.emplace_back(l, l->queue.back().seq);
    }
    const uint64_t seq = item.seq;
    stream->queue.push_back(std::move(item));
    // In eager mode, by the time push returns, this item and every earlier item of the stream have
    // run, with their predecessors.
    if (!s.deferred) run_until(stream, seq);
    return seq;
}

// Host memory exhausted inside the runtime is reported as the runtime's
// allocation failure, never as an exception.
template <class F>
cudaError_t guarded(F&& f) {
    // Lock guards taken inside f are released during unwinding before the catch runs, so the
    // returned error leaves no lock held.
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return cudaErrorMemoryAllocation;
    }
}

// `size` rounded up to whole alignment units; false when that overflows.
bool pad_to_alignment(size_t size, size_t* padded) {
    *padded = (size + alignment - 1) / alignment * alignment;
    // Example: 1000 becomes 1024, and 0 stays 0. For a size within 255 of SIZE_MAX the addition
    // wraps, padded comes out smaller than size, and the test fails.
    return *padded >= size;
}

bool is_pinned(const void* p) {
    memory_state& m = memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    // upper_bound finds the first block starting above a. The block before it is the last one
    // starting at or below a, and a is pinned when it lies inside that block's recorded size.
    // Example: block 0x1000 of 0x100 bytes; a = 0x1080 is pinned, a = 0x1100 is not.
    auto it = m.pinned_blocks.upper_bound(a);
    if (it == m.pinned_blocks.begin()) return false;
    --it;
    return a < it->first + it->second;
}

// Which sides of a copy are pageable host memory. With cudaMemcpyDefault the
// pointers tell: pinned blocks are host memory that is not pageable, and
// memory that the platform did not allocate counts as device memory, so
// neither side is ever pageable.
struct copy_sides {
    bool src_pageable;
    bool dst_pageable;
};

copy_sides classify(const void* dst, const void* src, cudaMemcpyKind kind) {
    // HostToHost makes both sides host memory. DeviceToDevice and cudaMemcpyDefault make neither
    // side host memory, so is_pinned is not consulted for them.
    const bool src_host = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyHostToHost;
    const bool dst_host = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyHostToHost;
    return {src_host && !is_pinned(src), dst_host && !is_pinned(dst)};
}

// Enqueues a copy. A pageable source is captured at call time; a pageable
// destination makes the call wait for the copy. `wait` waits in any case.
cudaError_t copy_unguarded(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream,
                           bool wait) {
    // The kind must lie between cudaMemcpyHostToHost and cudaMemcpyDefault. This is checked before
    // the lock is taken and before the stream handle is resolved.
    if (int(kind) < cudaMemcpyHostToHost || int(kind) > cudaMemcpyDefault) return cudaErrorInvalidMemcpyDirection;
    stream_state& s = streams();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    stream_ptr target;
    if (cudaError_t err = resolve(stream, &target)) return err;
    // A zero count succeeds once the stream has resolved, before the pointers are checked, so null
    // pointers are accepted with it.
    if (count == 0) return cudaSuccess;
    if (!dst || !src) return cudaErrorInvalidValue;
    const copy_sides sides = classify(dst, src, kind);
    std::function<void()> work;
    // Staging is needed only in deferred mode, where the item may run after the call returns and
    // the caller may have reused its buffer; an eager push has already run the copy. The bytes sit
    // behind a shared_ptr so the std::function stays copyable.
    if (sides.src_pageable && s.deferred) {
        auto staged = std::make_shared<std::vector<unsigned char>>(static_cast<const unsigned char*>(src),
                                                                   static_cast<const unsigned char*>(src) + count);
        work = [dst, staged] { std::memcpy(dst, staged->data(), staged->size()); };
    } else {
        // memmove keeps copies between overlapping ranges of one block well defined.
        work = [dst, src, count] { std::memmove(dst, src, count); };
    }
    const uint64_t seq = push(target, std::move(work));
    // The wait runs this stream up to the copy, together with the predecessors it carries, and no
    // other stream. The sticky error is then read again, because a grid run during the wait may
    // have failed.
    if (wait || sides.dst_pageable) {
        run_until(target, seq);
        return sticky_error(target->device);
    }
    return cudaSuccess;
}

cudaError_t copy(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream, bool wait) {
    return guarded([&] { return copy_unguarded(dst, src, count, kind, stream, wait); });
}

// Fills use memset, so only the low byte of value is written. This function never waits: in eager
// mode the fill has run when push returns, and in deferred mode it runs at a later synchronisation
// point.
cudaError_t fill_unguarded(void* ptr, int value, size_t count, cudaStream_t stream) {
    stream_state& s = streams();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    stream_ptr target;
    if (cudaError_t err = resolve(stream, &target)) return err;
    if (count == 0) return cudaSuccess;
    if (!ptr) return cudaErrorInvalidValue;
    push(target, [ptr, value, count] { std::memset(ptr, value, count); });
    return cudaSuccess;
}

cudaError_t fill(void* ptr, int value, size_t count, cudaStream_t stream) {
    return guarded([&] { return fill_unguarded(ptr, value, count, stream); });
}

cudaError_t create_stream_unguarded(cudaStream_t* stream, unsigned flags) {
    // Only the cudaStreamNonBlocking bit may be set; cudaStreamDefault is zero and passes.
    if (!stream || (flags & ~unsigned(cudaStreamNonBlocking))) return cudaErrorInvalidValue;
    auto st = std::make_shared<CUstream_st>();
    st->flags = flags;
    // The stream belongs to the device current at creation. Its items order against that device's
    // default stream whatever device is current later.
    st->device = current_device();
    stream_state& s = streams();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // The registry holds the owning pointer, and the handle handed out is the raw address.
    s.streams.emplace(st.get(), st);
    *stream = st.get();
    return cudaSuccess;
}

cudaError_t create_stream(cudaStream_t* stream, unsigned flags) {
    return guarded([&] { return create_stream_unguarded(stream, flags); });
}

cudaError_t create_event_unguarded(cudaEvent_t* event, unsigned flags) {
    const unsigned known = cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
    // Any flag bit outside the three known ones is rejected.
    if (!event || (flags & ~known)) return cudaErrorInvalidValue;
    // Interprocess events must not take timestamps.
    if ((flags & cudaEventInterprocess) && !(flags & cudaEventDisableTiming)) return cudaErrorInvalidValue;
    auto ev = std::make_shared<CUevent_st>();
    ev->flags = flags;
    ev->device = current_device();
    stream_state& s = streams();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.events.emplace(ev.get(), ev);
    *event = ev.get();
    return cudaSuccess;
}

cudaError_t create_event(cudaEvent_t* event, unsigned flags) {
    return guarded([&] { return create_event_unguarded(event, flags); });
}

// The caller holds the stream lock. The returned shared_ptr keeps the event alive even if it is
// destroyed after the lock is released.
std::shared_ptr<CUevent_st> find_event(cudaEvent_t event) {
    stream_state& s = streams();
    auto it = s.events.find(event);
    return it == s.events.end() ? nullptr : it->second;
}

}  // namespace

// Queues host work from other parts of the runtime with the same ordering and eager or deferred
// running as copies. An unknown handle returns cudaErrorInvalidResourceHandle and queues nothing.
cudaError_t enqueue(cudaStream_t stream, std::function<void()> work) {
    return guarded([&] {
        stream_state& s = streams();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        stream_ptr target;
        if (cudaError_t err = resolve(stream, &target)) return err;
        push(target, std::move(work));
        return cudaSuccess;
    });
}

// For a default handle this reports the current device, because resolve maps it there.
cudaError_t stream_device(cudaStream_t stream, int* device) {
    return guarded([&] {
        stream_state& s = streams();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        stream_ptr target;
        if (cudaError_t err = resolve(stream, &target)) return err;
        *device = target->device;
        return cudaSuccess;
    });
}

bool deferred_mode() {
    stream_state& s = streams();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    return s.deferred;
}

// Switching modes neither runs nor drops queued work. Items left from deferred mode stay queued
// after a switch to eager mode until a synchronisation point or the next push on their stream,
// which runs them first.
void set_deferred_mode(bool deferred) {
    stream_state& s = streams();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.deferred = deferred;
}

// Runs the queues of every device, not only the current one.
void synchronize_all() {
    stream_state& s = streams();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    run_all_locked();
}

void discard_queued_work() {
    stream_state& s = streams();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    for (auto& l : s.legacy)
        if (l) l->queue.clear();
    for (auto& entry : s.streams) entry.second->queue.clear();
    // A record dropped with its queue would never mark its event, so pending events are completed
    // here and stamped with the discard time; later waits on them return at once.
    for (auto& entry : s.events) {
        CUevent_st& ev = *entry.second;
        if (ev.recorded && !ev.done) {
            ev.done = true;
            ev.stamp = clock_type::now();
        }
    }
}

int live_stream_count() {
    stream_state& s = streams();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // Default streams are not in the registry, so they are not counted.
    return int(s.streams.size());
}

int live_event_count() {
    stream_state& s = streams();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    return int(s.events.size());
}

size_t live_allocation_count() {
    memory_state& m = memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Counts cudaMalloc blocks only; pinned host blocks are not included.
    return m.device_blocks.size();
}

size_t live_allocation_bytes() {
    memory_state& m = memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Sum of requested sizes, without padding or guard bytes.
    return m.live_bytes;
}

namespace {

// Copies between host (or device) memory at `data` and the current device's
// contents of a symbol, in order on `stream`. Writes capture a pageable
// source at call time, as copies do.
cudaError_t symbol_copy_unguarded(void* symbol, size_t symbol_bytes, void* data, size_t count, size_t offset,
                                  cudaMemcpyKind kind, cudaStream_t stream, bool to_symbol, bool wait) {
    stream_state& s = streams();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    stream_ptr target;
    if (cudaError_t err = resolve(stream, &target)) return err;
    if (count == 0) return cudaSuccess;
    if (!data) return cudaErrorInvalidValue;
    // The symbol is banked before any work is queued, so a conflicting extent fails the call with
    // nothing enqueued.
    if (cudaError_t err = register_symbol(symbol, symbol_bytes)) return err;
    // The device is fixed now, so a deferred item touches the device that was current at the call,
    // even if another device is current when it runs.
    const int device = current_device();
    std::function<void()> work;
    bool must_wait = wait;
    if (to_symbol) {
        // For a write the symbol is the destination and data the source, so only a pageable source
        // is staged, as in copy_unguarded.
        if (classify(symbol, data, kind).src_pageable && s.deferred) {
            auto staged = std::make_shared<std::vector<unsigned char>>(static_cast<const unsigned char*>(data),
                                                                       static_cast<const unsigned char*>(data) + count);
            work = [symbol, device, offset, staged] {
                write_symbol(symbol, device, offset, staged->data(), staged->size());
            };
        } else {
            work = [symbol, device, offset, data, count] { write_symbol(symbol, device, offset, data, count); };
        }
    } else {
        // For a read, data is the destination; a pageable destination forces a wait just as it
        // does for copies.
        must_wait = must_wait || classify(data, symbol, kind).dst_pageable;
        work = [symbol, device, offset, data, count] { read_symbol(symbol, device, offset, data, count); };
    }
    const uint64_t seq = push(target, std::move(work));
    if (must_wait) {
        run_until(target, seq);
        return sticky_error(target->device);
    }
    return cudaSuccess;
}

}  // namespace

cudaError_t memcpy_to_symbol(const char* name, void* symbol, size_t symbol_bytes, const void* src, size_t count,
                             size_t offset, cudaMemcpyKind kind, cudaStream_t stream, bool async) {
    if (int fault = enter_context(name, stream, count)) return fail(cudaError_t(fault));
    if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
        return fail(cudaErrorInvalidMemcpyDirection);
    // offset is tested first so that symbol_bytes - offset cannot wrap. Example: for a 16-byte
    // symbol, offset 12 with count 8 fails (8 > 4), while offset 12 with count 4 passes.
    if (offset > symbol_bytes || count > symbol_bytes - offset) return fail(cudaErrorInvalidValue);
    return fail(guarded([&] {
        // The write path only reads through data. A call that is not async waits for the write to
        // run.
        return symbol_copy_unguarded(symbol, symbol_bytes, const_cast<void*>(src), count, offset, kind, stream, true,
                                     !async);
    }));
}

cudaError_t memcpy_from_symbol(const char* name, void* dst, const void* symbol, size_t symbol_bytes, size_t count,
                               size_t offset, cudaMemcpyKind kind) {
    if (int fault = enter_context(name, nullptr, count)) return fail(cudaError_t(fault));
    if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
        return fail(cudaErrorInvalidMemcpyDirection);
    if (offset > symbol_bytes || count > symbol_bytes - offset) return fail(cudaErrorInvalidValue);
    return fail(guarded([&] {
        // Reads always go on the current device's default stream and always wait.
        return symbol_copy_unguarded(const_cast<void*>(symbol), symbol_bytes, dst, count, offset, kind, nullptr,
                                     false, true);
    }));
}

}  // namespace detail
}  // namespace hostgpu

using hostgpu::detail::enter_context;
using hostgpu::detail::fail;
using hostgpu::detail::memory;
using hostgpu::detail::streams;

extern "C" {

cudaError_t cudaDeviceSynchronize(void) {
    if (int fault = enter_context("cudaDeviceSynchronize")) return fail(cudaError_t(fault));
    hostgpu::detail::synchronize_all();
    // All queued work has run, but only the current device's sticky error is reported.
    return fail(hostgpu::detail::sticky_error(hostgpu::detail::current_device()));
}

cudaError_t cudaMalloc(void** ptr, size_t size) {
    if (int fault = enter_context("cudaMalloc", nullptr, size)) return fail(cudaError_t(fault));
    if (!ptr) return fail(cudaErrorInvalidValue);
    // A zero size yields a null pointer and success, with nothing counted or allocated.
    if (size == 0) {
        *ptr = nullptr;
        return cudaSuccess;
    }
    const int device = hostgpu::detail::current_device();
    const size_t total = hostgpu::detail::device_total_memory(device);
    // The block is followed by at least one alignment unit of guard bytes,
    // checked when it is freed.
    size_t padded = 0;
    // The second test keeps padded + alignment from overflowing. Example: size 100 pads to 256,
    // and guarded becomes 512.
    if (!hostgpu::detail::pad_to_alignment(size, &padded) || padded > SIZE_MAX - hostgpu::detail::alignment)
        return fail(cudaErrorMemoryAllocation);
    const size_t guarded = padded + hostgpu::detail::alignment;
    auto& m = memory();
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        const size_t used = m.device_bytes[device];
        // Capacity is judged on requested bytes alone. The test is written as total - size so that
        // it cannot wrap.
        if (size > total || used > total - size) return fail(cudaErrorMemoryAllocation);
    }
    void* p = std::aligned_alloc(hostgpu::detail::alignment, guarded);
    if (!p) return fail(cudaErrorMemoryAllocation);
    // Only the requested bytes get fresh_byte. The padding and the guard unit all get guard_byte,
    // so for size 100 a run of 412 guard bytes follows the data.
    std::memset(p, hostgpu::detail::fresh_byte, size);
    std::memset(static_cast<unsigned char*>(p) + size, hostgpu::detail::guard_byte, guarded - size);
    // Inserting into the map may throw bad_alloc. Freeing p in that case leaves the counters and
    // the registry in step.
    try {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.device_blocks.emplace(reinterpret_cast<uintptr_t>(p), hostgpu::detail::allocation{size, guarded, device});
        m.live_bytes += size;
        m.device_bytes[device] += size;
    } catch (const std::bad_alloc&) {
        std::free(p);
        return fail(cudaErrorMemoryAllocation);
    }
    *ptr = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
    if (int fault = enter_context("cudaFree")) return fail(cudaError_t(fault));
    if (!ptr) return cudaSuccess;
    auto& m = memory();
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        // Unknown pointers are rejected here, before any queued work is run.
        if (!m.device_blocks.count(reinterpret_cast<uintptr_t>(ptr))) return fail(cudaErrorInvalidValue);
    }
    // Freeing waits for all queued work, which may still use the block; a
    // grid failing in it leaves the block allocated, like every later call
    // that fails on a sticky error.
    hostgpu::detail::synchronize_all();
    if (cudaError_t err = hostgpu::detail::sticky_error(hostgpu::detail::current_device())) return fail(err);
    hostgpu::detail::allocation block;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        auto it = m.device_blocks.find(reinterpret_cast<uintptr_t>(ptr));
        // Looked up again because the lock was released while work ran, and another thread may
        // have freed the block in that time.
        if (it == m.device_blocks.end()) return fail(cudaErrorInvalidValue);
        block = it->second;
        m.live_bytes -= block.bytes;
        m.device_bytes[block.device] -= block.bytes;
        m.device_blocks.erase(it);
    }
    // The check starts at the requested size, so writes into the padding are caught as well. i is
    // the offset past the end of the first changed byte.
    const unsigned char* guard = static_cast<const unsigned char*>(ptr) + block.bytes;
    for (size_t i = 0; i < block.guarded_bytes - block.bytes; ++i) {
        if (guard[i] != hostgpu::detail::guard_byte) {
            std::fprintf(stderr, "hostgpu: cudaFree: the %zu-byte block at %p was written %zu bytes past its end\n",
                         block.bytes, ptr, i);
            std::abort();
        }
    }
    std::free(ptr);
    return cudaSuccess;
}

cudaError_t cudaMallocHost(void** ptr, size_t size) {
    if (int fault = enter_context("cudaMallocHost", nullptr, size)) return fail(cudaError_t(fault));
    if (!ptr) return fail(cudaErrorInvalidValue);
    size_t padded = 0;
    if (!hostgpu::detail::pad_to_alignment(size, &padded)) return fail(cudaErrorMemoryAllocation);
    // aligned_alloc needs a size that is a multiple of the alignment; padded always is, and a zero
    // size takes one unit. Pinned memory is not counted against any device's total.
    void* p = std::aligned_alloc(hostgpu::detail::alignment, padded == 0 ? hostgpu::detail::alignment : padded);
    if (!p) return fail(cudaErrorMemoryAllocation);
    auto& m = memory();
    try {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.pinned_blocks.emplace(reinterpret_cast<uintptr_t>(p), size);
    } catch (const std::bad_alloc&) {
        std::free(p);
        return fail(cudaErrorMemoryAllocation);
    }
    *ptr = p;
    return cudaSuccess;
}

cudaError_t cudaFreeHost(void* ptr) {
    if (int fault = enter_context("cudaFreeHost")) return fail(cudaError_t(fault));
    if (!ptr) return cudaSuccess;
    auto& m = memory();
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        // Same order as cudaFree: reject unknown pointers, wait for all work, check the sticky
        // error, then look the block up again under the lock. No guard bytes are checked here.
        if (!m.pinned_blocks.count(reinterpret_cast<uintptr_t>(ptr))) return fail(cudaErrorInvalidValue);
    }
    hostgpu::detail::synchronize_all();
    if (cudaError_t err = hostgpu::detail::sticky_error(hostgpu::detail::current_device())) return fail(err);
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        if (!m.pinned_blocks.erase(reinterpret_cast<uintptr_t>(ptr))) return fail(cudaErrorInvalidValue);
    }
    std::free(ptr);
    return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes) {
    if (int fault = enter_context("cudaMemGetInfo")) return fail(cudaError_t(fault));
    if (!free_bytes || !total_bytes) return fail(cudaErrorInvalidValue);
    const int device = hostgpu::detail::current_device();
    const size_t total = hostgpu::detail::device_total_memory(device);
    size_t used = 0;
    {
        auto& m = memory();
        std::lock_guard<std::mutex> lock(m.mutex);
        // operator[] inserts a zero entry for a device that has never allocated.
        used = m.device_bytes[device];
    }
    *total_bytes = total;
    *free_bytes = used < total ? total - used : 0;
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    if (int fault = enter_context("cudaMemcpy", nullptr, count)) return fail(cudaError_t(fault));
    // Uses the current device's default stream and always waits for the copy.
    return fail(hostgpu::detail::copy(dst, src, count, kind, nullptr, true));
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
    if (int fault = enter_context("cudaMemcpyAsync", stream, count)) return fail(cudaError_t(fault));
    // Waits only when the destination is pageable host memory.
    return fail(hostgpu::detail::copy(dst, src, count, kind, stream, false));
}

cudaError_t cudaMemset(void* ptr, int value, size_t count) {
    if (int fault = enter_context("cudaMemset", nullptr, count)) return fail(cudaError_t(fault));
    return fail(hostgpu::detail::fill(ptr, value, count, nullptr));
}

cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t stream) {
    if (int fault = enter_context("cudaMemsetAsync", stream, count)) return fail(cudaError_t(fault));
    return fail(hostgpu::detail::fill(ptr, value, count, stream));
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
    if (int fault = enter_context("cudaStreamCreate")) return fail(cudaError_t(fault));
    return fail(hostgpu::detail::create_stream(stream, cudaStreamDefault));
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
    if (int fault = enter_context("cudaStreamCreateWithFlags")) return fail(cudaError_t(fault));
    return fail(hostgpu::detail::create_stream(stream, flags));
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    if (int fault = enter_context("cudaStreamDestroy", stream)) return fail(cudaError_t(fault));
    auto& s = streams();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // Default handles are not in the registry and get cudaErrorInvalidResourceHandle.
    auto it = s.streams.find(stream);
    if (it == s.streams.end()) return fail(cudaErrorInvalidResourceHandle);
    // Work still queued completes; the handle is invalid from now on.
    stream_ptr st = it->second;
    // st keeps the stream alive after erase, so a default-stream item that carries it as a
    // predecessor still finds it, now with an empty queue.
    hostgpu::detail::run_until(st, UINT64_MAX);
    s.streams.erase(stream);
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    if (int fault = enter_context("cudaStreamSynchronize", stream)) return fail(cudaError_t(fault));
    auto& s = streams();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    stream_ptr st;
    if (cudaError_t err = hostgpu::detail::resolve(stream, &st)) return fail(err);
    // Runs only this stream's queue and the predecessors its items carry, not other unrelated
    // streams.
    hostgpu::detail::run_until(st, UINT64_MAX);
    return fail(hostgpu::detail::sticky_error(st->device));
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
    if (int fault = enter_context("cudaStreamQuery", stream)) return fail(cudaError_t(fault));
    auto& s = streams();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    stream_ptr st;
    if (cudaError_t err = hostgpu::detail::resolve(stream, &st)) return fail(err);
    // Querying never runs work. A non-empty queue means items queued in deferred mode that have
    // not run yet.
    return st->queue.empty() ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) {
    if (int fault = enter_context("cudaEventCreate")) return fail(cudaError_t(fault));
    return fail(hostgpu::detail::create_event(event, cudaEventDefault));
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
    if (int fault = enter_context("cudaEventCreateWithFlags")) return fail(cudaError_t(fault));
    return fail(hostgpu::detail::create_event(event, flags));
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    if (int fault = enter_context("cudaEventDestroy")) return fail(cudaError_t(fault));
    auto& s = streams();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // A record still queued keeps the event's state alive until it runs.
    if (!s.events.erase(event)) return fail(cudaErrorInvalidResourceHandle);
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    if (int fault = enter_context("cudaEventRecord", stream)) return fail(cudaError_t(fault));
    return fail(hostgpu::detail::guarded([&] {
        auto& s = streams();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        std::shared_ptr<CUevent_st> ev = hostgpu::detail::find_event(event);
        if (!ev) return cudaErrorInvalidResourceHandle;
        stream_ptr st;
        if (cudaError_t err = hostgpu::detail::resolve(stream, &st)) return err;
        // The event and the stream must belong to the same device.
        if (st->device != ev->device) return cudaErrorInvalidResourceHandle;
        // Bumping the generation turns any earlier record still queued into a no-op, so after two
        // records only the later one marks the event done.
        const uint64_t generation = ++ev->generation;
        ev->recorded = true;
        ev->done = false;
        ev->stream = st;
        // Until push returns, seq is UINT64_MAX, so a wait on this event reached from inside push
        // runs the stream's whole queue.
        ev->seq = UINT64_MAX;
        ev->seq = hostgpu::detail::push(st, [ev, generation] {
            if (ev->generation != generation) return;  // re-recorded since
            ev->stamp = clock_type::now();
            ev->done = true;
        });
        return cudaSuccess;
    }));
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
    if (int fault = enter_context("cudaEventQuery")) return fail(cudaError_t(fault));
    auto& s = streams();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    std::shared_ptr<CUevent_st> ev = hostgpu::detail::find_event(event);
    if (!ev) return fail(cudaErrorInvalidResourceHandle);
    // An event that has never been recorded reports cudaSuccess.
    return !ev->recorded || ev->done ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    if (int fault = enter_context("cudaEventSynchronize")) return fail(cudaError_t(fault));
    auto& s = streams();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    std::shared_ptr<CUevent_st> ev = hostgpu::detail::find_event(event);
    if (!ev) return fail(cudaErrorInvalidResourceHandle);
    // If the record has already run or been discarded, nothing runs. Either way, the event's
    // device's sticky error is returned.
    if (ev->recorded && !ev->done) hostgpu::detail::run_until(ev->stream, ev->seq);
    return fail(hostgpu::detail::sticky_error(ev->device));
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    if (int fault = enter_context("cudaEventElapsedTime")) return fail(cudaError_t(fault));
    if (!ms) return fail(cudaErrorInvalidValue);
    auto& s = streams();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    std::shared_ptr<CUevent_st> a = hostgpu::detail::find_event(start);
    std::shared_ptr<CUevent_st> b = hostgpu::detail::find_event(end);
    if (!a || !b) return fail(cudaErrorInvalidResourceHandle);
    // If either event was created without timing, the result is cudaErrorInvalidResourceHandle,
    // the same as for an event that was never recorded.
    if ((a->flags | b->flags) & cudaEventDisableTiming) return fail(cudaErrorInvalidResourceHandle);
    if (!a->recorded || !b->recorded) return fail(cudaErrorInvalidResourceHandle);
    if (!a->done || !b->done) return fail(cudaErrorNotReady);
    *ms = std::chrono::duration<float, std::milli>(b->stamp - a->stamp).count();
    return cudaSuccess;
}

}  // extern "C"
