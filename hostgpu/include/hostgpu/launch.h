// Kernel launch on the host platform: the counterpart of
// kernel<<<grid, block, shared_bytes, stream>>>(args...).
#pragma once

#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include <cuda_runtime_api.h>

namespace hostgpu {
namespace detail {

// A kernel together with its arguments, copied at launch as the GPU copies
// them into its parameter space. Every thread calls the kernel with its own
// copies of the parameters.
template <class... P>
struct kernel_call {
    void (*kernel)(P...);
    std::tuple<std::decay_t<P>...> args;

    static void run(const void* self) {
        const kernel_call& call = *static_cast<const kernel_call*>(self);
        std::apply(call.kernel, call.args);
    }
};

// Checks the launch like the runtime (fault injection, call log, compute
// capability against the built architectures, configuration) and, when it is
// valid, enqueues the grid on `stream`. Errors are latched as the calling
// thread's last error; a launch that passes the checks returns with nothing
// latched. A kernel that fails at run time latches cudaErrorLaunchFailure in
// the thread that runs it and leaves it sticky in the context of its device
// (see cuda_runtime_api.h): later launches there fail with it.
void launch_grid(const void* kernel, dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream,
                 void (*body)(const void*), std::shared_ptr<const void> call);

}  // namespace detail

// kernel<<<grid, block, shared_bytes, stream>>>(args...). The arguments are
// converted to the kernel's parameter types and copied when the launch is
// made, so the caller's objects may change or die afterwards.
template <class... KArgs, class... Args>
void launch(void (*kernel)(KArgs...), dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream,
            Args&&... args) {
    static_assert(sizeof...(KArgs) == sizeof...(Args), "kernel launched with a wrong number of arguments");
    using call_type = detail::kernel_call<KArgs...>;
    auto call = std::make_shared<call_type>(
        call_type{kernel, std::tuple<std::decay_t<KArgs>...>(std::forward<Args>(args)...)});
    detail::launch_grid(reinterpret_cast<const void*>(kernel), grid, block, shared_bytes, stream, &call_type::run,
                        std::shared_ptr<const void>(std::move(call)));
}

}  // namespace hostgpu
