// Interpolation plans: creation (spatial hash), preprocessing of query points,
// sampling of fields by nearest vertex or barycentric weights, destruction.
#include "interpolation/interpolation.h"

#include <cstring>
#include <limits>
#include <new>

#include "core/tensor_desc.h"

namespace kavel {
namespace detail {

namespace {

constexpr int64_t int32_limit = std::numeric_limits<int32_t>::max();

// Barycentric sum fma(w3, f3, fma(w2, f2, fma(w0, f0, w1 * f1))) per element type.
__device__ inline float combine(const float4& w, float f0, float f1, float f2, float f3) {
    return __fmaf_rn(w.w, f3, __fmaf_rn(w.z, f2, __fmaf_rn(w.x, f0, __fmul_rn(w.y, f1))));
}
__device__ inline float2 combine(const float4& w, float2 f0, float2 f1, float2 f2, float2 f3) {
    return make_float2(combine(w, f0.x, f1.x, f2.x, f3.x), combine(w, f0.y, f1.y, f2.y, f3.y));
}
// Weights widen exactly to double, subnormals becoming zero.
__device__ inline double widen(float w) { return static_cast<double>(flush_subnormal(w)); }
__device__ inline double combine(const float4& w, double f0, double f1, double f2, double f3) {
    return __fma_rn(widen(w.w), f3, __fma_rn(widen(w.z), f2, __fma_rn(widen(w.x), f0, __dmul_rn(widen(w.y), f1))));
}
__device__ inline double2 combine(const float4& w, double2 f0, double2 f1, double2 f2, double2 f3) {
    return make_double2(combine(w, f0.x, f1.x, f2.x, f3.x), combine(w, f0.y, f1.y, f2.y, f3.y));
}

// Uploads n host points into `dst`, reallocating only when its capacity is
// smaller; a synchronous copy on the legacy default stream. 0 or 10.
int upload_queries(device_array<float3>& dst, int64_t n, const float3* host) {
    int st = thrust_step(KAVEL_STATUS_ALLOCATION_FAILED, [&] { dst.resize(static_cast<size_t>(n)); });
    if (st != KAVEL_STATUS_SUCCESS) return st;
    if (cudaMemcpy(raw(dst), host, static_cast<size_t>(n) * sizeof(float3), cudaMemcpyHostToDevice) != cudaSuccess) {
        (void)cudaGetLastError();
        return KAVEL_STATUS_ALLOCATION_FAILED;
    }
    return KAVEL_STATUS_SUCCESS;
}

// Releases every device array of a plan and its hash; false when a release failed.
bool release_plan_arrays(kavel_interpolation_plan* plan) {
    failed_releases() = 0;
    release(plan->weights);
    release(plan->vertex_ids);
    release(plan->nearest);
    release(plan->queries);
    spatial_hash& h = plan->hash;
    release(h.cell_start);
    release(h.cell_simplices);
    release(h.cell_keys);
    release(h.simplex_threshold);
    release(h.simplex_offsets);
    release(h.simplex_cells);
    release(h.simplices);
    release(h.points);
    return failed_releases() == 0;
}

// True when every axis of extent above 1 has its dense row-major stride: the
// kernels read the field as dense.
bool dense_field(const kavel_tensor_desc& d) {
    if (d.strides.size() != d.shape.size()) return false;
    int64_t expected = 1;
    for (size_t k = d.shape.size(); k-- > 0;) {
        if (d.shape[k] > 1 && d.strides[k] != expected) return false;
        if (d.shape[k] > 0 && expected > std::numeric_limits<int64_t>::max() / d.shape[k]) return false;
        expected *= d.shape[k] > 0 ? d.shape[k] : 1;
    }
    return true;
}

}  // namespace

template <typename T>
__global__ void interp_nearest_kernel(const T* field, T* out, int32_t n, const int32_t* nearest, int32_t nc,
                                      int32_t g, T fill) {
    const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    const int32_t c = static_cast<int32_t>(blockIdx.y * blockDim.y);
    if (i >= n || c >= nc) return;
    const int32_t k = __ldg(nearest + i);
    out[n * c + i] = k == -1 ? fill : __ldg(field + (g * c + k));
}

template <typename T>
__global__ void interp_linear_kernel(const T* field, T* out, int32_t n, const int4* vertex_ids, const float4* weights,
                                     int32_t nc, int32_t g, T fill) {
    const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    const int32_t c = static_cast<int32_t>(blockIdx.y * blockDim.y);
    if (i >= n || c >= nc) return;
    const int4 ids = __ldg(vertex_ids + i);
    const int32_t o = n * c + i;
    if (ids.x == -1) {
        out[o] = fill;
        return;
    }
    const float4 w = __ldg(weights + i);
    const T* f = field + g * c;
    out[o] = combine(w, __ldg(f + ids.x), __ldg(f + ids.y), __ldg(f + ids.z), __ldg(f + ids.w));
}

template <typename T>
int interpolation_impl(kavel_context* ctx, kavel_interpolation_plan* plan, int64_t n, const float3* queries,
                       const std::vector<int64_t>& shape, const T* field, T* out, const T* fill) {
    T fill_value;
    std::memcpy(&fill_value, fill, sizeof(T));
    const bool nearest_mode = plan->mode == 0;
    const bool cached = plan->preprocessed && plan->query_count == n;

    const int32_t g = static_cast<int32_t>(plan->nx * plan->ny * plan->nz);
    const int32_t nc = static_cast<int32_t>(shape.size() == 4 ? shape[0] : 1);
    const dim3 grid((static_cast<uint32_t>(n) + 255u) >> 8, static_cast<uint32_t>(nc), 1);
    // A grid the runtime refuses (no channels, more than 65535 of them) ends
    // the call with the launch's status before the queries are uploaded and
    // located: an empty result must not cost the work of every point.
    if (launch_shape_refused(grid, dim3(256))) return KAVEL_STATUS_CUDA_RUNTIME_ERROR;

    device_array<float3> points;
    device_array<int32_t> nearest;
    device_array<int4> vertex_ids;
    device_array<float4> weights;
    // Temporaries are read by the sampling kernel: wait for it before they go.
    stream_fence fence{ctx->stream, !cached};

    const int32_t* nearest_in = raw(plan->nearest);
    const int4* ids_in = raw(plan->vertex_ids);
    const float4* weights_in = raw(plan->weights);
    if (!cached) {
        int st = upload_queries(points, n, queries);
        if (st != KAVEL_STATUS_SUCCESS) return st;
        st = nearest_mode ? query_spatial_hash_nearest(ctx, plan->hash, points, n, nearest)
                          : query_spatial_hash_linear(ctx, plan->hash, points, n, vertex_ids, weights);
        if (st != KAVEL_STATUS_SUCCESS) return st;
        nearest_in = raw(nearest);
        ids_in = raw(vertex_ids);
        weights_in = raw(weights);
    }

    if (nearest_mode)
        return launch_step(interp_nearest_kernel<T>, grid, dim3(256), ctx->stream, field, out,
                           static_cast<int32_t>(n), nearest_in, nc, g, fill_value);
    return launch_step(interp_linear_kernel<T>, grid, dim3(256), ctx->stream, field, out, static_cast<int32_t>(n),
                       ids_in, weights_in, nc, g, fill_value);
}

#define KAVEL_INTERPOLATION_INSTANCE(T)                                                                              \
    template int interpolation_impl<T>(kavel_context*, kavel_interpolation_plan*, int64_t, const float3*,            \
                                       const std::vector<int64_t>&, const T*, T*, const T*);                         \
    template __global__ void interp_nearest_kernel<T>(const T*, T*, int32_t, const int32_t*, int32_t, int32_t, T);   \
    template __global__ void interp_linear_kernel<T>(const T*, T*, int32_t, const int4*, const float4*, int32_t,     \
                                                     int32_t, T);
KAVEL_INTERPOLATION_INSTANCE(float)
KAVEL_INTERPOLATION_INSTANCE(float2)
KAVEL_INTERPOLATION_INSTANCE(double)
KAVEL_INTERPOLATION_INSTANCE(double2)
#undef KAVEL_INTERPOLATION_INSTANCE

}  // namespace detail
}  // namespace kavel

using kavel::detail::grid_counts;

KAVEL_API int kavel_create_interpolation_plan(kavel_context* ctx, kavel_interpolation_plan** out, int64_t nx,
                                              int64_t ny, int64_t nz, const float3* vertices, int mode) {
    if (ctx == nullptr) return KAVEL_STATUS_INVALID_HANDLE;
    if (out == nullptr) return KAVEL_STATUS_NULL_POINTER;
    *out = nullptr;
    if (vertices == nullptr) return KAVEL_STATUS_NULL_POINTER;
    if (nz < 1 || ny < 1 || nx < 1) return KAVEL_STATUS_INVALID_DIMENSIONS;
    // Vertex and tetrahedron counts must be indexable by the 32-bit kernels.
    grid_counts counts;
    if (!kavel::detail::make_grid_counts(nx, ny, nz, &counts)) return KAVEL_STATUS_INVALID_DIMENSIONS;

    trace_scope scope(ctx, "interpolation_plan");
    kavel_interpolation_plan* plan = new (std::nothrow) kavel_interpolation_plan;
    if (plan == nullptr) return KAVEL_STATUS_ALLOCATION_FAILED;
    plan->nz = nz;
    plan->ny = ny;
    plan->nx = nx;
    plan->mode = mode;
    *out = plan;

    int st = KAVEL_STATUS_SUCCESS;
    {
        kavel::detail::device_array<float3> copy;
        kavel::detail::stream_fence fence{ctx->stream};  // the build's kernels may still read `copy`
        st = kavel::detail::thrust_step(KAVEL_STATUS_CUDA_RUNTIME_ERROR,
                                        [&] { copy.resize(static_cast<size_t>(counts.vertices)); });
        if (st == KAVEL_STATUS_SUCCESS)
            st = kavel::runtime_status(cudaMemcpyAsync(kavel::detail::raw(copy), vertices,
                                                       static_cast<size_t>(counts.vertices) * sizeof(float3),
                                                       cudaMemcpyDeviceToDevice, ctx->stream));
        if (st == KAVEL_STATUS_SUCCESS)
            st = kavel::detail::build_spatial_hash(ctx, nx, ny, nz, kavel::detail::raw(copy), plan->hash);
    }
    if (st != KAVEL_STATUS_SUCCESS) {
        (void)kavel::detail::release_plan_arrays(plan);
        delete plan;
        *out = nullptr;
    }
    return st;
}

KAVEL_API int kavel_interpolation_preprocess(kavel_context* ctx, kavel_interpolation_plan* plan, int64_t n,
                                             const float3* queries) {
    if (ctx == nullptr) return KAVEL_STATUS_INVALID_HANDLE;
    if (plan == nullptr || queries == nullptr) return KAVEL_STATUS_NULL_POINTER;
    if (n < 1 || n > kavel::detail::int32_limit) return KAVEL_STATUS_INVALID_DIMENSIONS;

    trace_scope scope(ctx, "interpolation_preprocess");
    plan->preprocessed = false;
    // An interpolation from the cached results may still be reading them.
    int st = kavel::detail::synchronize(ctx->stream);
    if (st != KAVEL_STATUS_SUCCESS) return st;
    st = kavel::detail::upload_queries(plan->queries, n, queries);
    if (st != KAVEL_STATUS_SUCCESS) return st;
    plan->query_count = n;
    st = plan->mode == 0
             ? kavel::detail::query_spatial_hash_nearest(ctx, plan->hash, plan->queries, n, plan->nearest)
             : kavel::detail::query_spatial_hash_linear(ctx, plan->hash, plan->queries, n, plan->vertex_ids,
                                                        plan->weights);
    if (st != KAVEL_STATUS_SUCCESS) return st;
    plan->preprocessed = true;
    return KAVEL_STATUS_SUCCESS;
}

KAVEL_API int kavel_interpolation(kavel_context* ctx, kavel_interpolation_plan* plan, int64_t n,
                                  const float3* queries, const kavel_tensor_desc* field_desc, const void* field,
                                  void* out, const void* fill) {
    if (ctx == nullptr) return KAVEL_STATUS_INVALID_HANDLE;
    if (plan == nullptr || field_desc == nullptr || field == nullptr || out == nullptr || fill == nullptr)
        return KAVEL_STATUS_NULL_POINTER;
    if (queries == nullptr && !plan->preprocessed) return KAVEL_STATUS_INVALID_ARGUMENT;
    if (n < 1 || n > kavel::detail::int32_limit) return KAVEL_STATUS_INVALID_DIMENSIONS;
    if (queries == nullptr && plan->query_count != n) return KAVEL_STATUS_INVALID_ARGUMENT;

    trace_scope scope(ctx, "interpolation");
    std::vector<int64_t> shape;
    try {
        shape = field_desc->shape;
    } catch (...) {
        return KAVEL_STATUS_ALLOCATION_FAILED;
    }
    const size_t rank = shape.size();
    if (rank != 3 && rank != 4) return KAVEL_STATUS_INVALID_DIMENSIONS;
    const size_t o = rank - 3;
    if (shape[o] != plan->nz || shape[o + 1] != plan->ny || shape[o + 2] != plan->nx)
        return KAVEL_STATUS_INVALID_DIMENSIONS;
    // The kernels read the field as dense, with 32-bit indices.
    if (!kavel::detail::dense_field(*field_desc)) return KAVEL_STATUS_INVALID_DIMENSIONS;
    const int64_t nc = rank == 4 ? shape[0] : 1;
    const int64_t g = plan->nx * plan->ny * plan->nz;
    if (nc > 0 && (n > kavel::detail::int32_limit / nc || g > kavel::detail::int32_limit / nc))
        return KAVEL_STATUS_INVALID_DIMENSIONS;

    using kavel::detail::interpolation_impl;
    switch (field_desc->type) {
        case KAVEL_TYPE_FLOAT32:
            return interpolation_impl<float>(ctx, plan, n, queries, shape, static_cast<const float*>(field),
                                             static_cast<float*>(out), static_cast<const float*>(fill));
        case KAVEL_TYPE_COMPLEX_FLOAT32:
            return interpolation_impl<float2>(ctx, plan, n, queries, shape, static_cast<const float2*>(field),
                                              static_cast<float2*>(out), static_cast<const float2*>(fill));
        case KAVEL_TYPE_FLOAT64:
            return interpolation_impl<double>(ctx, plan, n, queries, shape, static_cast<const double*>(field),
                                              static_cast<double*>(out), static_cast<const double*>(fill));
        case KAVEL_TYPE_COMPLEX_FLOAT64:
            return interpolation_impl<double2>(ctx, plan, n, queries, shape, static_cast<const double2*>(field),
                                               static_cast<double2*>(out), static_cast<const double2*>(fill));
        default:
            return KAVEL_STATUS_UNSUPPORTED_DATA_TYPE;
    }
}

KAVEL_API int kavel_destroy_interpolation_plan(kavel_context* ctx, kavel_interpolation_plan* plan) {
    (void)ctx;
    if (plan == nullptr) return KAVEL_STATUS_SUCCESS;
    const bool released = kavel::detail::release_plan_arrays(plan);
    delete plan;
    return released ? KAVEL_STATUS_SUCCESS : KAVEL_STATUS_INTERNAL_ERROR;
}
