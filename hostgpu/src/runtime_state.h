// State shared by the runtime's translation units (devices, errors and the
// test controls in runtime.cpp; streams, events and memory in
// runtime_streams.cpp; handles in blas.cpp and solver.cpp).
#pragma once

#include <cstddef>

#include <cuda_runtime_api.h>

namespace hostgpu {
namespace detail {

// The prologue of every runtime entry point: counts the call, logs it and
// answers an injected fault (0 when none).
int enter(const char* name, cudaStream_t stream = nullptr, size_t bytes = 0);

// enter(), then the sticky error of the current device's context: the
// prologue of every entry point that works in the current context.
int enter_context(const char* name, cudaStream_t stream = nullptr, size_t bytes = 0);

// enter() for a cuBLAS call with scalar arguments or a scalar result: the log
// record also carries the handle's pointer mode at the call (-1 for a handle
// that is not live).
int enter_blas_scalars(const char* name, cudaStream_t stream, int pointer_mode);

// Latches `err` as the calling thread's last error unless it is cudaSuccess
// or cudaErrorNotReady (a status, not an error), and returns it.
cudaError_t fail(cudaError_t err);

int device_count();
bool valid_device(int device);
size_t device_total_memory(int device);
bool primary_context_active(int device);

// Stream execution mode.
bool deferred_mode();
void set_deferred_mode(bool deferred);

// Runs every queued work item on every stream.
void synchronize_all();

// Drops every queued work item; events whose record is dropped count as
// completed.
void discard_queued_work();

// Symbols (runtime_symbols.cpp): the bank of variables written or read
// through symbol copies.
// Adds [symbol, symbol + bytes) to the bank on its first use; an object that
// overlaps a banked symbol of another extent is cudaErrorInvalidSymbol.
cudaError_t register_symbol(void* symbol, size_t bytes);
// Writes or reads `count` bytes at `offset` of a banked symbol's contents on
// `device`. Run as stream work.
void write_symbol(void* symbol, int device, size_t offset, const void* src, size_t count);
void read_symbol(const void* symbol, int device, size_t offset, void* dst, size_t count);
// Fresh devices: every banked symbol gets its initial contents back and
// leaves the bank. No grid may be running.
void reset_symbols();

// A status code with its name and message, for the error string functions
// of the runtime and the driver.
template <class Code>
struct code_text {
    Code code;
    const char* name;
    const char* text;
};
#define HOSTGPU_CODE_TEXT(code, text) {code, #code, text}

// The entry of `code` in `table`, or null.
template <class Code, size_t N>
const code_text<Code>* find_code_text(const code_text<Code> (&table)[N], Code code) {
    for (const code_text<Code>& entry : table)
        if (entry.code == code) return &entry;
    return nullptr;
}

// Accounting for testing.h.
int live_stream_count();
int live_event_count();
size_t live_allocation_count();
size_t live_allocation_bytes();

}  // namespace detail
}  // namespace hostgpu
