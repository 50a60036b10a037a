// Point location through the spatial hash: a float32 pass over every point,
// then a double-precision pass over the points it leaves undecided.
#include "interpolation/spatial_hash.h"

#include <thrust/copy.h>
#include <thrust/iterator/counting_iterator.h>

#include "interpolation/tetrahedron.h"

namespace kavel {
namespace detail {

__global__ void morton_transform_kernel(int32_t n, const float3* queries, uint32_t* codes, int32_t rx, int32_t ry,
                                        int32_t rz, float min_x, float min_y, float min_z, float scale_x,
                                        float scale_y, float scale_z) {
    const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= n) return;
    const float3 p = load_point(queries + i);
    const int32_t qx = static_cast<int32_t>(quantize(p.x, min_x, scale_x));
    const int32_t qy = static_cast<int32_t>(quantize(p.y, min_y, scale_y));
    const int32_t qz = static_cast<int32_t>(quantize(p.z, min_z, scale_z));
    const bool inside = (qx | qy | qz) >= 0 && qx < rx && qy < ry && qz < rz;
    codes[i] = inside ? morton_code(static_cast<uint32_t>(qx), static_cast<uint32_t>(qy), static_cast<uint32_t>(qz))
                      : 0xFFFFFFFFu;
}

// The answer of a located point: the tetrahedron s with weights w; in
// nearest mode the vertex of largest weight, the later one of equals.
__device__ __forceinline__ void write_answer(int32_t i, int4 s, float4 w, int32_t* nearest, int4* vertex_ids,
                                             float4* weights) {
    if (nearest != nullptr) {
        const int32_t first = w.x > w.y ? s.x : s.y;
        const float first_w = w.x > w.y ? w.x : w.y;
        const int32_t second = w.z > w.w ? s.z : s.w;
        const float second_w = w.z > w.w ? w.z : w.w;
        nearest[i] = first_w > second_w ? first : second;
    }
    if (vertex_ids != nullptr) vertex_ids[i] = s;
    if (weights != nullptr) weights[i] = w;
}

// Marks point i as outside (-1) or as left to the double-precision pass (-2).
__device__ __forceinline__ void write_none(int32_t i, int32_t none, int32_t* nearest, int4* vertex_ids) {
    if (nearest != nullptr) nearest[i] = none;
    if (vertex_ids != nullptr) vertex_ids[i] = make_int4(none, none, none, none);
}

// The float32 pass. The hash lists only tetrahedra that can hold a point
// (flat ones were left out when the plan was made), each hash cell first
// those whose own box covers it, in ascending index order, then the gap
// entries. The first candidate whose float32 weights are accurate (entry
// t >= 0) and all >= 0 (-0 passes; NaN fails) answers. Before that:
//  - a candidate located in double precision (entry ~t) that its float32
//    weights cannot prove far from the point (some weight below minus its
//    threshold) may hold it: the point goes to the double-precision pass,
//    which keeps the candidates' order;
//  - an accurate candidate within its thresholds may be the closest, within
//    the acceptance distance, should no candidate hold the point: the point
//    goes to the double-precision pass unless a later one holds it.
// Otherwise the point is outside (-1). The largest threshold of the accurate
// tetrahedra, and that of the others, spare the threshold load of
// candidates far from the point. A NaN weight proves nothing.
//
// At most 40 registers: six blocks of 256 threads per multiprocessor of 64K
// registers.
__global__ void __launch_bounds__(256, 6)
    query_hash_kernel(int32_t n, const float3* queries, const uint32_t* codes, const int32_t* cell_start,
                      const int32_t* cell_simplices, const int4* simplices, const float3* points,
                      const float4* threshold, float max_threshold, float max_threshold_double, int32_t* nearest,
                      int4* vertex_ids, float4* weights) {
    const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= n) return;
    const uint32_t code = __ldg(codes + i);
    bool pending = false;
    if (code != 0xFFFFFFFFu) {
        const float3 p = load_point(queries + i);
        const int32_t start = __ldg(cell_start + code);
        const int32_t end = __ldg(cell_start + code + 1);
        for (int32_t k = start; k < end; ++k) {
            const int32_t e = __ldg(cell_simplices + k);
            const int32_t t = e < 0 ? ~e : e;
            const int4 s = __ldg(simplices + t);
            const float4 w = weights_in(p, s, points);
            // !(w >= 0) rejects negative weights and NaN; -0 passes.
            if (e >= 0 && w.x >= 0.0f && w.y >= 0.0f && w.z >= 0.0f && w.w >= 0.0f) {
                write_answer(i, s, w, nearest, vertex_ids, weights);
                return;
            }
            if (e < 0 ? !(smallest(w) < -max_threshold_double) : (!pending && !(smallest(w) < -max_threshold))) {
                const float4 th = __ldg(threshold + t);
                if (!(w.x < -th.x || w.y < -th.y || w.z < -th.z || w.w < -th.w)) {
                    pending = true;
                    if (e < 0) break;
                }
            }
        }
    }
    write_none(i, pending ? -2 : -1, nearest, vertex_ids);
}

// The double-precision pass over the points the float32 pass left undecided
// (`pending`, point indices). Every candidate of the point's hash cell, in
// the same order, is tested with weights computed in double precision; the
// first that holds the point answers with them. Otherwise the candidates are
// gone through again for the one whose closest point is nearest, which
// answers with that point's weights when it lies within the candidate's
// acceptance distance (the first of equals); else the point is outside.
// Weights are rounded to float32, negative zeros made positive.
__global__ void resolve_points_kernel(int32_t count, const int32_t* pending, const float3* queries,
                                      const uint32_t* codes, const int32_t* cell_start, const int32_t* cell_simplices,
                                      const int4* simplices, const float3* points, int32_t* nearest,
                                      int4* vertex_ids, float4* weights) {
    const int32_t j = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (j >= count) return;
    const int32_t i = __ldg(pending + j);
    const uint32_t code = __ldg(codes + i);
    const float3 p = load_point(queries + i);
    const int32_t start = __ldg(cell_start + code);
    const int32_t end = __ldg(cell_start + code + 1);
    int4 best = make_int4(-1, -1, -1, -1);
    double best_d2 = INFINITY, bw[4] = {0.0, 0.0, 0.0, 0.0};
    for (int pass = 0; pass < 2 && best_d2 > 0.0; ++pass)
        for (int32_t k = start; k < end; ++k) {
            const int32_t e = __ldg(cell_simplices + k);
            const int4 s = __ldg(simplices + (e < 0 ? ~e : e));
            const float3 x0 = load_point(points + s.x), x1 = load_point(points + s.y), x2 = load_point(points + s.z),
                         x3 = load_point(points + s.w);
            const double_weights dw = weights_in_double(p, x0, x1, x2, x3);
            if (pass == 0) {
                if (!dw.holds()) continue;
                best = s, best_d2 = 0.0;
                for (int c = 0; c < 4; ++c) bw[c] = dw.w[c];
                break;
            }
            const closest_point cp = closest_in(p, x0, x1, x2, x3, dw);
            if (cp.distance2 < best_d2) {
                best = s, best_d2 = cp.distance2;
                for (int c = 0; c < 4; ++c) bw[c] = cp.w[c];
            }
        }
    // Held, or within the closest candidate's acceptance distance.
    bool answered = best_d2 == 0.0;
    if (!answered && best.x >= 0) {
        const double delta = acceptance_distance(load_point(points + best.x), load_point(points + best.y),
                                                 load_point(points + best.z), load_point(points + best.w));
        answered = best_d2 <= __dmul_rn(delta, delta);
    }
    if (answered) {
        const float4 w = make_float4(__double2float_rn(__dadd_rn(bw[0], 0.0)), __double2float_rn(__dadd_rn(bw[1], 0.0)),
                                     __double2float_rn(__dadd_rn(bw[2], 0.0)), __double2float_rn(__dadd_rn(bw[3], 0.0)));
        write_answer(i, best, w, nearest, vertex_ids, weights);
        return;
    }
    write_none(i, -1, nearest, vertex_ids);
}

namespace {

// Whether the float32 pass left point i to the double-precision pass.
struct is_pending {
    const int32_t* nearest;
    const int4* vertex_ids;
    __host__ __device__ bool operator()(int32_t i) const {
        return nearest != nullptr ? nearest[i] == -2 : vertex_ids[i].x == -2;
    }
};

// The steps both queries share, with the outputs sized to `count`: the
// points' hash cells, the float32 pass, the list of the points it leaves
// undecided, and the double-precision pass over them.
int run_query(kavel_context* ctx, const spatial_hash& hash, const device_array<float3>& queries, int64_t count,
              int32_t* nearest, int4* vertex_ids, float4* weights) {
    const int32_t n = static_cast<int32_t>(count);
    const int32_t r = hash.resolution;
    const float scale_x = float(r - 1) / (hash.bounds.max.x - hash.bounds.min.x);
    const float scale_y = float(r - 1) / (hash.bounds.max.y - hash.bounds.min.y);
    const float scale_z = float(r - 1) / (hash.bounds.max.z - hash.bounds.min.z);
    cudaStream_t stream = ctx->stream;

    device_array<uint32_t> codes;
    device_array<int32_t> pending;
    stream_fence fence{stream};  // the kernels read `codes` and `pending` until they finish
    int st = thrust_step(KAVEL_STATUS_CUDA_RUNTIME_ERROR, [&] {
        codes.resize(n);
        pending.resize(n);
    });
    if (st != KAVEL_STATUS_SUCCESS) return st;
    st = launch_step(morton_transform_kernel, blocks_for(n), dim3(threads_per_block), stream, n, raw(queries),
                     raw(codes), r, r, r, hash.bounds.min.x, hash.bounds.min.y, hash.bounds.min.z, scale_x, scale_y,
                     scale_z);
    if (st != KAVEL_STATUS_SUCCESS) return st;
    st = launch_step(query_hash_kernel, blocks_for(n), dim3(threads_per_block), stream, n, raw(queries),
                     static_cast<const uint32_t*>(raw(codes)), raw(hash.cell_start), raw(hash.cell_simplices),
                     raw(hash.simplices), raw(hash.points), raw(hash.simplex_threshold), hash.max_threshold,
                     hash.max_threshold_double, nearest, vertex_ids, weights);
    if (st != KAVEL_STATUS_SUCCESS) return st;

    // The undecided points, in ascending order.
    if ((st = synchronize(stream)) != KAVEL_STATUS_SUCCESS) return st;
    int32_t undecided = 0;
    st = thrust_step(KAVEL_STATUS_CUDA_RUNTIME_ERROR, [&] {
        int32_t* first = raw(pending);
        int32_t* last = thrust::copy_if(thrust_policy(), thrust::counting_iterator<int32_t>(0),
                                        thrust::counting_iterator<int32_t>(n), first, is_pending{nearest, vertex_ids});
        undecided = static_cast<int32_t>(last - first);
    });
    if (st != KAVEL_STATUS_SUCCESS) return st;
    if (undecided > 0) {
        st = launch_step(resolve_points_kernel, blocks_for(undecided), dim3(threads_per_block), stream, undecided,
                         static_cast<const int32_t*>(raw(pending)), raw(queries),
                         static_cast<const uint32_t*>(raw(codes)), raw(hash.cell_start), raw(hash.cell_simplices),
                         raw(hash.simplices), raw(hash.points), nearest, vertex_ids, weights);
        if (st != KAVEL_STATUS_SUCCESS) return st;
    }
    // Results are complete, and ready for any stream, on return.
    return synchronize(stream);
}

}  // namespace

int query_spatial_hash_nearest(kavel_context* ctx, const spatial_hash& hash, const device_array<float3>& queries,
                               int64_t count, device_array<int32_t>& nearest) {
    const int st = thrust_step(KAVEL_STATUS_CUDA_RUNTIME_ERROR, [&] { nearest.resize(count); });
    if (st != KAVEL_STATUS_SUCCESS) return st;
    return run_query(ctx, hash, queries, count, raw(nearest), nullptr, nullptr);
}

int query_spatial_hash_linear(kavel_context* ctx, const spatial_hash& hash, const device_array<float3>& queries,
                              int64_t count, device_array<int4>& vertex_ids, device_array<float4>& weights) {
    const int st = thrust_step(KAVEL_STATUS_CUDA_RUNTIME_ERROR, [&] {
        vertex_ids.resize(count);
        weights.resize(count);
    });
    if (st != KAVEL_STATUS_SUCCESS) return st;
    return run_query(ctx, hash, queries, count, nullptr, raw(vertex_ids), raw(weights));
}

}  // namespace detail
}  // namespace kavel
