// Warp collectives of the host platform.
//
// The lanes of a warp are fibers of one worker thread. A collective blocks
// each calling lane until every lane named in its mask has arrived at a
// collective with the same mask and of the same kind; the last lane to arrive
// then computes the results of all of them at once, and each lane returns its
// own. Every warp-level operation of the platform (shuffles, votes, match,
// __syncwarp, the warp matrix instructions) is built on this.
//
// Rules, as on the GPU (all of them are checked; a violation fails the launch
// with a message on stderr and cudaErrorLaunchFailure, see hostgpu/device.h):
// - the calling lane must be in `mask`;
// - every lane of `mask` must reach a collective with the same mask and of
//   the same kind; lanes of other masks proceed independently, so disjoint
//   sub-warp groups (divergent halves, quads, ...) may run their own
//   collectives;
// - a lane of `mask` that has exited (or does not exist, in the last warp of
//   a block whose size is not a multiple of 32) can never arrive: the
//   collective fails instead of reading a value the lane never supplied;
// - a collective that can never complete (lanes waiting at different
//   collectives or at __syncthreads for each other) is a deadlock and fails.
#pragma once

#include <type_traits>
#include <utility>

namespace hostgpu {
namespace detail {

// Computes a collective: `ins[l]` and `outs[l]` point at the input and the
// result slot of lane l, for every lane l in `mask` (other entries are
// unspecified). `fn` is the caller's callable.
using collective_fn = void (*)(void* fn, const void* const* ins, void* const* outs, unsigned mask);

// Blocks the calling lane until every lane of `mask` has called warp_exchange
// with the same mask and the same `compute`; `compute` then runs once, on the
// last lane to arrive. `what` names the operation in error messages.
void warp_exchange(unsigned mask, const void* in, void* out, collective_fn compute, void* fn, const char* what);

template <class In, class Out, class Fn>
void run_collective(void* fn, const void* const* ins, void* const* outs, unsigned mask) {
    In in_lanes[32]{};
    Out out_lanes[32]{};
    for (unsigned m = mask; m != 0; m &= m - 1) {
        const int lane = __builtin_ctz(m);
        in_lanes[lane] = *static_cast<const In*>(ins[lane]);
    }
    (*static_cast<Fn*>(fn))(static_cast<const In*>(in_lanes), static_cast<Out*>(out_lanes), mask);
    for (unsigned m = mask; m != 0; m &= m - 1) {
        const int lane = __builtin_ctz(m);
        *static_cast<Out*>(outs[lane]) = out_lanes[lane];
    }
}

}  // namespace detail

// Full-information warp collective: every lane named in `mask` passes `in`;
// once all of them have arrived, `fn(const In* ins, Out* outs, unsigned mask)`
// runs exactly once with ins[32] and outs[32] indexed by lane (entries of
// lanes outside `mask` are value-initialised in `ins` and ignored in `outs`);
// each lane returns outs[its lane]. Collectives match by mask and by kind,
// where the kind is the triple (In, Out, type of fn): two calls at the same
// call site always match, calls with different lambdas never do.
// In and Out must be default-constructible and copy-assignable.
template <class In, class Out, class Fn>
Out warp_collective(unsigned mask, const In& in, Fn&& fn, const char* what = "hostgpu::warp_collective") {
    using F = std::remove_reference_t<Fn>;
    Out out{};
    detail::warp_exchange(mask, &in, &out, &detail::run_collective<In, Out, std::remove_cv_t<F>>,
                          const_cast<void*>(static_cast<const void*>(&fn)), what);
    return out;
}

}  // namespace hostgpu
