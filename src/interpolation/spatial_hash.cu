// Spatial hash of a structured grid and point location through it.
#include "interpolation/spatial_hash.h"

#include <limits>

#include <thrust/binary_search.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/iterator/transform_iterator.h>
#include <thrust/reduce.h>
#include <thrust/scan.h>
#include <thrust/sort.h>
#include <thrust/transform_reduce.h>

namespace kavel {
namespace detail {

namespace {

constexpr unsigned threads_per_block = 256;

// Blocks of 256 threads for `count` items, in unsigned 32-bit arithmetic.
inline dim3 blocks_for(int64_t count) { return dim3((static_cast<uint32_t>(count) + 255u) >> 8, 1, 1); }

// Quantises one coordinate: rounded, flushed subtraction and product, then an
// unsigned conversion to nearest even with saturation (negative and NaN give 0).
__device__ inline uint32_t quantize(float p, float lo, float scale) {
    return __float2uint_rn(__fmul_rn(scale, __fsub_rn(p, lo)));
}

__device__ inline int32_t imin(int32_t a, int32_t b) { return a < b ? a : b; }
__device__ inline int32_t imax(int32_t a, int32_t b) { return a > b ? a : b; }

__device__ inline float3 load_point(const float3* p) {
    return make_float3(__ldg(&p->x), __ldg(&p->y), __ldg(&p->z));
}

__device__ inline float3 sub(float3 a, float3 b) {
    return make_float3(__fsub_rn(a.x, b.x), __fsub_rn(a.y, b.y), __fsub_rn(a.z, b.z));
}

// Two rounded products and a rounded difference per component, no fusion.
__device__ inline float3 cross(float3 u, float3 v) {
    return make_float3(__fsub_rn(__fmul_rn(u.y, v.z), __fmul_rn(u.z, v.y)),
                       __fsub_rn(__fmul_rn(u.z, v.x), __fmul_rn(u.x, v.z)),
                       __fsub_rn(__fmul_rn(u.x, v.y), __fmul_rn(u.y, v.x)));
}

// y product first, then x and z added by fused multiply-adds.
__device__ inline float dot(float3 u, float3 v) { return __fmaf_rn(u.z, v.z, __fmaf_rn(u.x, v.x, __fmul_rn(u.y, v.y))); }

// Largest magnitude of the three components (a NaN component is ignored).
__device__ inline float max_abs(float3 v) { return fmaxf(fmaxf(fabsf(v.x), fabsf(v.y)), fabsf(v.z)); }

// Sum of the magnitudes of the three components.
__device__ inline float sum_abs(float3 v) { return __fadd_rn(__fadd_rn(fabsf(v.x), fabsf(v.y)), fabsf(v.z)); }

// Correctly rounded quotient, flushed to zero like every other operation.
// The division operator is the flushing IEEE division under -ftz=true (the
// __fdiv_rn intrinsic is not: it keeps subnormal quotients); the product by
// one flushes where the compiler's division does not.
__device__ inline float divide(float a, float b) { return __fmul_rn(a / b, 1.0f); }

// Hash cells a tetrahedron's box covers: count_x * count_y * count_z.
struct pair_count {
    __host__ __device__ int32_t operator()(const int4& c) const { return c.x * c.y * c.z; }
};
struct pair_count64 {
    __host__ __device__ int64_t operator()(const int4& c) const {
        return static_cast<int64_t>(c.x) * static_cast<int64_t>(c.y) * static_cast<int64_t>(c.z);
    }
};


}  // namespace

// ---- kernels ---------------------------------------------------------------

__global__ void make_simplices_kernel(int32_t nx, int32_t ny, int32_t nz, int4* simplices) {
    const int32_t t = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    const int32_t cx_count = nx - 1, cy_count = ny - 1;
    const int32_t cells = cx_count * cy_count * (nz - 1);
    if (t >= cells) return;
    const int32_t cz = t / (cx_count * cy_count);
    const int32_t cy = (t / cx_count) % cy_count;
    const int32_t cx = t - (t / cx_count) * cx_count;
    const int32_t c000 = (cz * ny + cy) * nx + cx;
    const int32_t c100 = c000 + 1, c010 = c000 + nx, c110 = c000 + nx + 1;
    const int32_t c001 = c000 + nx * ny;
    const int32_t c101 = c001 + 1, c011 = c001 + nx, c111 = c001 + nx + 1;
    int4* out = simplices + 6 * t;
    out[0] = make_int4(c000, c100, c010, c001);
    out[1] = make_int4(c100, c110, c010, c111);
    out[2] = make_int4(c100, c010, c001, c111);
    out[3] = make_int4(c010, c001, c011, c111);
    out[4] = make_int4(c100, c001, c101, c111);
    out[5] = make_int4(c001, c011, c101, c111);
}

__global__ void quantize_points_kernel(int32_t n, const float3* points, int3* quantized, float min_x, float min_y,
                                       float min_z, float scale_x, float scale_y, float scale_z) {
    const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= n) return;
    const float3 p = load_point(points + i);
    quantized[i] = make_int3(static_cast<int32_t>(quantize(p.x, min_x, scale_x)),
                             static_cast<int32_t>(quantize(p.y, min_y, scale_y)),
                             static_cast<int32_t>(quantize(p.z, min_z, scale_z)));
}

__global__ void rasterize_simplices_kernel(const int3* quantized, int32_t t_count, const int4* simplices,
                                           int4* simplex_cells, int32_t rx, int32_t ry, int32_t rz) {
    const int32_t t = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (t >= t_count) return;
    const int4 s = __ldg(simplices + t);
    const int3 q[4] = {quantized[s.x], quantized[s.y], quantized[s.z], quantized[s.w]};
    int3 lo = q[0], hi = q[0];
    for (int k = 1; k < 4; ++k) {
        lo.x = imin(lo.x, q[k].x), lo.y = imin(lo.y, q[k].y), lo.z = imin(lo.z, q[k].z);
        hi.x = imax(hi.x, q[k].x), hi.y = imax(hi.y, q[k].y), hi.z = imax(hi.z, q[k].z);
    }
    lo.x = imax(lo.x, 0), lo.y = imax(lo.y, 0), lo.z = imax(lo.z, 0);
    hi.x = imin(hi.x, rx - 1), hi.y = imin(hi.y, ry - 1), hi.z = imin(hi.z, rz - 1);
    simplex_cells[t] = make_int4(hi.x - lo.x + 1, hi.y - lo.y + 1, hi.z - lo.z + 1, (lo.z * ry + lo.y) * rx + lo.x);
}

__global__ void hash_simplices_kernel(int32_t t_count, const int4* simplex_cells, const int32_t* simplex_offsets,
                                      uint32_t* cell_keys, int32_t* cell_simplices, int32_t rx, int32_t ry,
                                      int32_t rz) {
    const int32_t t = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (t >= t_count) return;
    const int4 c = __ldg(simplex_cells + t);
    const int32_t x0 = c.w % rx, y0 = (c.w / rx) % ry, z0 = c.w / (rx * ry);
    // rz only bounds the layout: z0 < rz follows from the encoding.
    (void)rz;
    int32_t k = __ldg(simplex_offsets + t);
    for (int32_t z = z0; z < z0 + c.z; ++z)
        for (int32_t y = y0; y < y0 + c.y; ++y)
            for (int32_t x = x0; x < x0 + c.x; ++x, ++k) {
                cell_keys[k] = morton_code(static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(z));
                cell_simplices[k] = t;
            }
}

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

__global__ void query_hash_kernel(int32_t n, const float3* queries, const uint32_t* codes, const int32_t* cell_start,
                                  const int32_t* cell_simplices, const int4* simplices, const float3* points,
                                  int32_t* nearest, int4* vertex_ids, float4* weights) {
    const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= n) return;
    const uint32_t code = __ldg(codes + i);
    if (code != 0xFFFFFFFFu) {
        const float3 p = load_point(queries + i);
        const int32_t end = __ldg(cell_start + code + 1);
        // A candidate whose determinant is zero up to rounding is skipped. With
        // u = 2^-24, N_i = |e_i|_1 (the sum of magnitudes), m = |X0|_max +
        // N1 + N2 + N3 (which bounds every coordinate of the four vertices
        // and every N_i) and A = N1 N2 + N1 N3 + N2 N3, a tetrahedron that is
        // flat before rounding gets |det| <= 5 u m A to first order, since
        // |a.(b x c)| <= |a|_max |b|_1 |c|_1:
        //  - the stored positions carry up to u m per coordinate, so a flat
        //    face far from the origin relative to its size is non-planar by
        //    that much: the edges move by up to 2 u m per coordinate and det
        //    by up to 2 u m A;
        //  - the edge subtractions (3 u), the cross products (2 u) and the
        //    dot product (3 u) err by at most 8 u N1 N2 N3 <= 8/3 u m A.
        // The threshold 32 u m A = 2^-19 m A leaves room for several more
        // ulps of error in the positions. It scales with the grid (scaling a
        // grid by s scales det and the threshold by s^3); the corner
        // tetrahedra of a cube of edge h with coordinates up to M (det = h^3,
        // A = 3 h^2) pass while h > 9 * 2^-19 (M + 3 h), and the tetrahedra
        // of rotated or sheared cells while the cells are larger than about
        // 1e-4 of their coordinates. An infinite threshold (overflowed terms)
        // skips the candidate, and so does an infinite determinant, whose
        // weights would be zeros. A NaN determinant is not skipped and fails
        // the weight test.
        const float flat_scale = 0x1p-19f;
        for (int32_t k = __ldg(cell_start + code); k < end; ++k) {
            const int32_t t = __ldg(cell_simplices + k);
            const int4 s = __ldg(simplices + t);
            const float3 x0 = load_point(points + s.x);
            const float3 e1 = sub(load_point(points + s.y), x0);
            const float3 e2 = sub(load_point(points + s.z), x0);
            const float3 e3 = sub(load_point(points + s.w), x0);
            const float3 r = sub(p, x0);
            const float3 e23 = cross(e2, e3);
            const float det = dot(e1, e23);
            const float n1 = sum_abs(e1), n2 = sum_abs(e2), n3 = sum_abs(e3), n12 = __fadd_rn(n1, n2);
            const float m = __fadd_rn(max_abs(x0), __fadd_rn(n12, n3));
            const float area = __fmaf_rn(n1, n2, __fmul_rn(n3, n12));
            const float abs_det = fabsf(det);
            if (abs_det <= __fmul_rn(__fmul_rn(m, flat_scale), area) || abs_det == INFINITY) continue;
            const float w1 = divide(dot(r, e23), det);
            const float w2 = divide(dot(e1, cross(r, e3)), det);
            const float w3 = divide(dot(e1, cross(e2, r)), det);
            const float w0 = __fsub_rn(__fsub_rn(__fsub_rn(1.0f, w1), w2), w3);
            // !(w >= 0) rejects negative weights and NaN; -0 passes.
            if (!(w0 >= 0.0f) || !(w1 >= 0.0f) || !(w2 >= 0.0f) || !(w3 >= 0.0f)) continue;
            if (nearest != nullptr) {
                const int32_t first = w0 > w1 ? s.x : s.y;
                const float first_w = w0 > w1 ? w0 : w1;
                const int32_t second = w2 > w3 ? s.z : s.w;
                const float second_w = w2 > w3 ? w2 : w3;
                nearest[i] = first_w > second_w ? first : second;
            }
            if (vertex_ids != nullptr) vertex_ids[i] = s;
            if (weights != nullptr) weights[i] = make_float4(w0, w1, w2, w3);
            return;
        }
    }
    if (nearest != nullptr) nearest[i] = -1;
    if (vertex_ids != nullptr) vertex_ids[i] = make_int4(-1, -1, -1, -1);
}

// ---- host side -------------------------------------------------------------

bool make_grid_counts(int64_t nx, int64_t ny, int64_t nz, grid_counts* out) {
    constexpr int64_t limit = std::numeric_limits<int32_t>::max();
    if (nx < 1 || ny < 1 || nz < 1 || nx > limit || ny > limit || nz > limit) return false;
    // Each factor is below 2^31, so the products are checked one at a time.
    const int64_t xy = nx * ny;
    if (xy > limit) return false;
    const int64_t vertices = xy * nz;
    if (vertices > limit) return false;
    const int64_t cells = (nx - 1) * (ny - 1) * (nz - 1);  // at most the vertex count
    if (cells > limit / 6) return false;
    out->vertices = vertices;
    out->cells = cells;
    out->tetrahedra = 6 * cells;
    return true;
}

int build_spatial_hash(kavel_context* ctx, int64_t nx, int64_t ny, int64_t nz, const float3* points,
                       spatial_hash& hash) {
    grid_counts counts;
    if (!make_grid_counts(nx, ny, nz, &counts)) return KAVEL_STATUS_INVALID_DIMENSIONS;
    const int32_t n = static_cast<int32_t>(counts.vertices);
    const int32_t cells = static_cast<int32_t>(counts.cells);
    const int32_t t_count = static_cast<int32_t>(counts.tetrahedra);
    constexpr int32_t r = hash_resolution;
    cudaStream_t stream = ctx->stream;
    const auto policy = thrust_policy();

    device_array<int3> quantized;
    stream_fence fence{stream};  // before `quantized` is released

    // Bounding box of the vertices, once the copy that wrote them is done.
    int st = synchronize(stream);
    if (st != KAVEL_STATUS_SUCCESS) return st;
    bbox box;
    // Algorithms take raw device pointers: the explicit policy selects the
    // device system, and elements are read directly rather than through
    // device references.
    st = thrust_step(KAVEL_STATUS_CUDA_RUNTIME_ERROR, [&] {
        box = thrust::reduce(policy, thrust::make_transform_iterator(points, bbox_reduce_functor()),
                             thrust::make_transform_iterator(points + n, bbox_reduce_functor()), bbox(),
                             bbox_reduce_functor());
    });
    if (st != KAVEL_STATUS_SUCCESS) return st;

    const float scale_x = 127.0f / (box.max.x - box.min.x);
    const float scale_y = 127.0f / (box.max.y - box.min.y);
    const float scale_z = 127.0f / (box.max.z - box.min.z);

    hash.resolution = r;
    hash.bounds = box;
    st = thrust_step(KAVEL_STATUS_CUDA_RUNTIME_ERROR, [&] {
        const thrust::device_ptr<const float3> first(points);
        hash.points.assign(first, first + n);
        hash.simplices.resize(t_count);
        hash.simplex_offsets.resize(t_count);
        hash.simplex_cells.resize(t_count);
    });
    if (st != KAVEL_STATUS_SUCCESS) return st;

    st = launch_step(make_simplices_kernel, blocks_for(cells), dim3(threads_per_block), stream,
                     static_cast<int32_t>(nx), static_cast<int32_t>(ny), static_cast<int32_t>(nz), raw(hash.simplices));
    if (st != KAVEL_STATUS_SUCCESS) return st;

    st = thrust_step(KAVEL_STATUS_CUDA_RUNTIME_ERROR, [&] { quantized.resize(n); });
    if (st != KAVEL_STATUS_SUCCESS) return st;
    st = launch_step(quantize_points_kernel, blocks_for(n), dim3(threads_per_block), stream, n, raw(hash.points),
                     raw(quantized), box.min.x, box.min.y, box.min.z, scale_x, scale_y, scale_z);
    if (st != KAVEL_STATUS_SUCCESS) return st;

    st = launch_step(rasterize_simplices_kernel, blocks_for(t_count), dim3(threads_per_block), stream,
                     static_cast<const int3*>(raw(quantized)), t_count, static_cast<const int4*>(raw(hash.simplices)),
                     raw(hash.simplex_cells), r, r, r);
    if (st != KAVEL_STATUS_SUCCESS) return st;

    // Pair count in 64 bits before anything is sized by it: far outlying
    // vertices stretch the box and NaN coordinates quantise to hash cell 0, so
    // tetrahedra can cover a great many hash cells.
    if ((st = synchronize(stream)) != KAVEL_STATUS_SUCCESS) return st;
    int64_t pairs = 0;
    st = thrust_step(KAVEL_STATUS_CUDA_RUNTIME_ERROR, [&] {
        const int4* cells_first = raw(hash.simplex_cells);
        pairs = thrust::transform_reduce(policy, cells_first, cells_first + t_count, pair_count64(), int64_t(0),
                                         thrust::plus<int64_t>());
    });
    if (st != KAVEL_STATUS_SUCCESS) return st;
    if (pairs > std::numeric_limits<int32_t>::max()) return KAVEL_STATUS_INVALID_DIMENSIONS;

    st = thrust_step(KAVEL_STATUS_CUDA_RUNTIME_ERROR, [&] {
        const int4* cells_first = raw(hash.simplex_cells);
        thrust::exclusive_scan(policy, thrust::make_transform_iterator(cells_first, pair_count()),
                               thrust::make_transform_iterator(cells_first + t_count, pair_count()),
                               raw(hash.simplex_offsets), int32_t(0));
    });
    if (st != KAVEL_STATUS_SUCCESS) return st;

    // The last tetrahedron's offset and cells give the pair count.
    int32_t last_offset = 0;
    int4 last_cells = make_int4(0, 0, 0, 0);
    if ((st = runtime_status(cudaMemcpyAsync(&last_offset, raw(hash.simplex_offsets) + (t_count - 1), sizeof(int32_t),
                                             cudaMemcpyDeviceToHost, stream))) != KAVEL_STATUS_SUCCESS)
        return st;
    if ((st = runtime_status(cudaMemcpyAsync(&last_cells, raw(hash.simplex_cells) + (t_count - 1), sizeof(int4),
                                             cudaMemcpyDeviceToHost, stream))) != KAVEL_STATUS_SUCCESS)
        return st;
    const int32_t p = last_cells.x * last_cells.y * last_cells.z + last_offset;

    st = thrust_step(KAVEL_STATUS_CUDA_RUNTIME_ERROR, [&] {
        hash.cell_keys.resize(p);
        hash.cell_simplices.resize(p);
    });
    if (st != KAVEL_STATUS_SUCCESS) return st;
    st = launch_step(hash_simplices_kernel, blocks_for(t_count), dim3(threads_per_block), stream, t_count,
                     static_cast<const int4*>(raw(hash.simplex_cells)),
                     static_cast<const int32_t*>(raw(hash.simplex_offsets)), raw(hash.cell_keys),
                     raw(hash.cell_simplices), r, r, r);
    if (st != KAVEL_STATUS_SUCCESS) return st;

    // Group the pairs by hash cell; the stable sort keeps ascending
    // tetrahedron order within a cell. Its temporaries are reserved up front:
    // one copy of the keys and values (the OpenMP merges, the radix sort's
    // double buffer), and 4 MiB for block rounding and the radix sort's own
    // workspace.
    if ((st = synchronize(stream)) != KAVEL_STATUS_SUCCESS) return st;
    step_arena sort_storage;
    st = sort_storage.reserve(size_t(p) * (sizeof(uint32_t) + sizeof(int32_t)) + (size_t(1) << 22));
    if (st != KAVEL_STATUS_SUCCESS) return st;
    st = thrust_step(KAVEL_STATUS_CUDA_RUNTIME_ERROR, [&] {
        uint32_t* keys = raw(hash.cell_keys);
        thrust::stable_sort_by_key(thrust_policy(&sort_storage), keys, keys + p, raw(hash.cell_simplices));
        hash.cell_start.resize(hash_cell_start_size);
        thrust::lower_bound(policy, keys, keys + p, thrust::counting_iterator<uint32_t>(0),
                            thrust::counting_iterator<uint32_t>(hash_cell_start_size), raw(hash.cell_start));
    });
    return st;
}

namespace {

// The steps both queries share; `locate` sizes the outputs and launches the
// query kernel with its result pointers.
template <typename Locate>
int run_query(kavel_context* ctx, const spatial_hash& hash, const device_array<float3>& queries, int64_t count,
              Locate&& locate) {
    const int32_t n = static_cast<int32_t>(count);
    const int32_t r = hash.resolution;
    const float scale_x = float(r - 1) / (hash.bounds.max.x - hash.bounds.min.x);
    const float scale_y = float(r - 1) / (hash.bounds.max.y - hash.bounds.min.y);
    const float scale_z = float(r - 1) / (hash.bounds.max.z - hash.bounds.min.z);
    cudaStream_t stream = ctx->stream;

    device_array<uint32_t> codes;
    stream_fence fence{stream};  // the kernels read `codes` until they finish
    int st = thrust_step(KAVEL_STATUS_CUDA_RUNTIME_ERROR, [&] { codes.resize(n); });
    if (st != KAVEL_STATUS_SUCCESS) return st;
    st = launch_step(morton_transform_kernel, blocks_for(n), dim3(threads_per_block), stream, n, raw(queries),
                     raw(codes), r, r, r, hash.bounds.min.x, hash.bounds.min.y, hash.bounds.min.z, scale_x, scale_y,
                     scale_z);
    if (st != KAVEL_STATUS_SUCCESS) return st;
    if ((st = locate(n, static_cast<const uint32_t*>(raw(codes)))) != KAVEL_STATUS_SUCCESS) return st;
    // Results are complete, and ready for any stream, on return.
    return synchronize(stream);
}

}  // namespace

int query_spatial_hash_nearest(kavel_context* ctx, const spatial_hash& hash, const device_array<float3>& queries,
                               int64_t count, device_array<int32_t>& nearest) {
    return run_query(ctx, hash, queries, count, [&](int32_t n, const uint32_t* codes) {
        int st = thrust_step(KAVEL_STATUS_CUDA_RUNTIME_ERROR, [&] { nearest.resize(n); });
        if (st != KAVEL_STATUS_SUCCESS) return st;
        return launch_step(query_hash_kernel, blocks_for(n), dim3(threads_per_block), ctx->stream, n, raw(queries),
                           codes, raw(hash.cell_start), raw(hash.cell_simplices), raw(hash.simplices),
                           raw(hash.points), raw(nearest), static_cast<int4*>(nullptr), static_cast<float4*>(nullptr));
    });
}

int query_spatial_hash_linear(kavel_context* ctx, const spatial_hash& hash, const device_array<float3>& queries,
                              int64_t count, device_array<int4>& vertex_ids, device_array<float4>& weights) {
    return run_query(ctx, hash, queries, count, [&](int32_t n, const uint32_t* codes) {
        int st = thrust_step(KAVEL_STATUS_CUDA_RUNTIME_ERROR, [&] {
            vertex_ids.resize(n);
            weights.resize(n);
        });
        if (st != KAVEL_STATUS_SUCCESS) return st;
        return launch_step(query_hash_kernel, blocks_for(n), dim3(threads_per_block), ctx->stream, n, raw(queries),
                           codes, raw(hash.cell_start), raw(hash.cell_simplices), raw(hash.simplices),
                           raw(hash.points), static_cast<int32_t*>(nullptr), raw(vertex_ids), raw(weights));
    });
}

}  // namespace detail
}  // namespace kavel
