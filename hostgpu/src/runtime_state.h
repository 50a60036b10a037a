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

// Accounting for testing.h.
int live_stream_count();
int live_event_count();
size_t live_allocation_count();
size_t live_allocation_bytes();

}  // namespace detail
}  // namespace hostgpu
