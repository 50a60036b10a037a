// The spatial hash of a structured grid: its tetrahedra, their
// classification, and the (hash cell, tetrahedron) pairs sorted by hash cell.
#include "interpolation/spatial_hash.h"

#include <limits>

#include <thrust/binary_search.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/iterator/transform_iterator.h>
#include <thrust/reduce.h>
#include <thrust/scan.h>
#include <thrust/sort.h>
#include <thrust/transform_reduce.h>

#include "interpolation/tetrahedron.h"

namespace kavel {
namespace detail {

namespace {

__device__ inline int32_t imin(int32_t a, int32_t b) { return a < b ? a : b; }
__device__ inline int32_t imax(int32_t a, int32_t b) { return a > b ? a : b; }

// Hash cells a tetrahedron's box covers: count_x * count_y * count_z.
struct pair_count {
    __host__ __device__ int32_t operator()(const int4& c) const { return c.x * c.y * c.z; }
};
struct pair_count64 {
    __host__ __device__ int64_t operator()(const int4& c) const {
        return static_cast<int64_t>(c.x) * static_cast<int64_t>(c.y) * static_cast<int64_t>(c.z);
    }
};
struct widen_count {
    __host__ __device__ int64_t operator()(int32_t c) const { return c; }
};
// The larger of two thresholds; a NaN operand is ignored.
struct max_threshold_op {
    __host__ __device__ float operator()(float a, float b) const { return fmaxf(a, b); }
};
// Tetrahedron t's largest threshold when it is of kind `of` (float32 or
// double located); -1 otherwise.
struct largest_threshold {
    const float4* threshold;
    const uint8_t* kind;
    uint8_t of;
    __host__ __device__ float operator()(int32_t t) const {
        const float4 h = threshold[t];
        return kind[t] == of ? fmaxf(fmaxf(h.x, h.y), fmaxf(h.z, h.w)) : -1.0f;
    }
};

// Where a grid's tetrahedra are: six per cell (cells x fastest), then a bridge
// per interior face normal to x, then one per interior face normal to y.
struct grid_layout {
    int32_t cx, cy, cz;  // cells per axis
    int32_t cells, bridges_x;
    __device__ grid_layout(int32_t nx, int32_t ny, int32_t nz)
        : cx(nx - 1), cy(ny - 1), cz(nz - 1), cells(cx * cy * cz), bridges_x((cx - 1) * cy * cz) {}
    // The coordinates of cell g (x fastest).
    __device__ int3 cell(int32_t g) const {
        return make_int3(g - (g / cx) * cx, (g / cx) % cy, g / (cx * cy));
    }
    // The bridge across the face between cells (x, y, z) and (x + 1, y, z).
    __device__ int32_t bridge_x(int32_t x, int32_t y, int32_t z) const {
        return 6 * cells + x + (cx - 1) * (y + cy * z);
    }
    // The bridge across the face between cells (x, y, z) and (x, y + 1, z).
    __device__ int32_t bridge_y(int32_t x, int32_t y, int32_t z) const {
        return 6 * cells + bridges_x + x + cx * (y + (cy - 1) * z);
    }
};


// What the tetrahedron spanned by a cell face (a bridge, or tetrahedron 5 of
// a cell) lends the tetrahedra of the two cells that border the face: the
// hash cells of its box. Flat, it is in no hash cell, yet it is the thin gap
// between the face's two triangulations; a point in that gap lies within the
// gap's height, below the acceptance distance, of the tetrahedra on either
// side, and within the face tetrahedron's box, which the tetrahedra bordering
// the face add to their own (gap entries) so that they are among its
// candidates. For a flat face those of the cell below it suffice; for the
// others those on both sides lend, so that the points that their own
// rounding keeps just outside them find them too.
struct face_span {
    bool lends = false;  // the face tetrahedron exists and is finite
    bool flat = false;
};

// The face tetrahedron as seen from the cell above it (x-, y-, z-), whose
// tetrahedra do not reach into the box of a flat one.
__device__ inline face_span from_above(face_span g) {
    if (g.flat) g.lends = false;
    return g;
}

// The face tetrahedron t (-1: none) as seen from the cell below it.
__device__ inline face_span span_of(const uint8_t* kind, int32_t t) {
    face_span g;
    if (t < 0) return g;
    const uint8_t k = __ldg(kind + t);
    g.lends = k != tet_not_finite;
    g.flat = k == tet_flat;
    return g;
}

// A box of hash cells, inclusive, before clamping to the lattice.
struct cell_box {
    int3 lo, hi;
};

__device__ inline void cover(cell_box& b, const int3* quantized, int4 s) {
    const int3 q[4] = {quantized[s.x], quantized[s.y], quantized[s.z], quantized[s.w]};
    for (int k = 0; k < 4; ++k) {
        b.lo.x = imin(b.lo.x, q[k].x), b.lo.y = imin(b.lo.y, q[k].y), b.lo.z = imin(b.lo.z, q[k].z);
        b.hi.x = imax(b.hi.x, q[k].x), b.hi.y = imax(b.hi.y, q[k].y), b.hi.z = imax(b.hi.z, q[k].z);
    }
}

__device__ inline cell_box box_of(const int3* quantized, int4 s) {
    const int3 q = quantized[s.x];
    cell_box b{q, q};
    cover(b, quantized, s);
    return b;
}

// The lowest hash cell (x, y, z) of a record's `first` = (z R + y) R + x.
__device__ inline int3 first_cell(int32_t first, int32_t rx, int32_t ry) {
    return make_int3(first % rx, (first / rx) % ry, first / (rx * ry));
}

// Clamped to the lattice: (count_x, count_y, count_z, first).
__device__ inline int4 cell_record(cell_box b, int32_t rx, int32_t ry, int32_t rz) {
    b.lo.x = imax(b.lo.x, 0), b.lo.y = imax(b.lo.y, 0), b.lo.z = imax(b.lo.z, 0);
    b.hi.x = imin(b.hi.x, rx - 1), b.hi.y = imin(b.hi.y, ry - 1), b.hi.z = imin(b.hi.z, rz - 1);
    return make_int4(b.hi.x - b.lo.x + 1, b.hi.y - b.lo.y + 1, b.hi.z - b.lo.z + 1,
                     (b.lo.z * ry + b.lo.y) * rx + b.lo.x);
}

// The gap entries of tetrahedron t (slot `slot` of its cell): the hash cells
// that the boxes of the face tetrahedra on its faces add to its own box. A
// point between a face's triangulations lies in such a box, so it finds t
// among its candidates (after every entry of its hash cell that holds a
// tetrahedron's own box).
__device__ inline void write_gap_entry(int32_t slot, int32_t t, bool hashed, const int4* simplices,
                                       const int3* quantized, int32_t fa, face_span ga, int32_t fb, face_span gb,
                                       int32_t fc, face_span gc, int4* gap_cells, int32_t* gap_counts, int32_t rx,
                                       int32_t ry, int32_t rz) {
    int4 record = make_int4(0, 0, 0, 0);
    int32_t count = 0;
    if (hashed && (ga.lends || gb.lends || gc.lends)) {
        const cell_box own = box_of(quantized, __ldg(simplices + t));
        cell_box grown = own;
        if (ga.lends) cover(grown, quantized, __ldg(simplices + fa));
        if (gb.lends) cover(grown, quantized, __ldg(simplices + fb));
        if (gc.lends) cover(grown, quantized, __ldg(simplices + fc));
        const int4 a = cell_record(own, rx, ry, rz);
        record = cell_record(grown, rx, ry, rz);
        count = record.x * record.y * record.z - a.x * a.y * a.z;
        if (count == 0) record = make_int4(0, 0, 0, 0);
    }
    gap_cells[slot] = record;
    gap_counts[slot] = count;
}


}  // namespace

// ---- kernels ---------------------------------------------------------------

__global__ void make_simplices_kernel(int32_t nx, int32_t ny, int32_t nz, int4* simplices) {
    const int32_t t = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    const grid_layout grid(nx, ny, nz);
    if (t >= grid.cells) return;
    const int3 c = grid.cell(t);
    const int32_t cx = c.x, cy = c.y, cz = c.z;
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
    // The bridges across the cell's upper x and y faces, when a cell lies beyond.
    if (cx + 1 < grid.cx) simplices[grid.bridge_x(cx, cy, cz)] = make_int4(c100, c110, c101, c111);
    if (cy + 1 < grid.cy) simplices[grid.bridge_y(cx, cy, cz)] = make_int4(c010, c110, c011, c111);
}

// One thread per tetrahedron: its thresholds and its kind.
__global__ void classify_simplices_kernel(int32_t t_count, const int4* simplices, const float3* points,
                                          float4* threshold, uint8_t* kind) {
    const int32_t t = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (t >= t_count) return;
    const int4 s = __ldg(simplices + t);
    const tet_class c = classify_tetrahedron(load_point(points + s.x), load_point(points + s.y),
                                             load_point(points + s.z), load_point(points + s.w));
    threshold[t] = c.threshold;
    kind[t] = c.kind;
}

// One thread per cell: the gap entries of the four tetrahedra that have
// faces on the cell's faces (0, 1, 3 and 4). The faces' tetrahedra: x- (the
// left neighbour's x bridge, beside tetrahedra 0 and 3), x+ (1 and 4), y-
// (0 and 4), y+ (1 and 3), z- (tetrahedron 5 of the cell below; 0 and 1) and
// z+ (this cell's tetrahedron 5; 3 and 4).
__global__ void cell_gap_entries_kernel(int32_t nx, int32_t ny, int32_t nz, const int4* simplices,
                                        const int3* quantized, const uint8_t* kind, int4* gap_cells,
                                        int32_t* gap_counts, int32_t rx, int32_t ry, int32_t rz) {
    const int32_t g = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    const grid_layout grid(nx, ny, nz);
    if (g >= grid.cells) return;
    const int3 c = grid.cell(g);
    const int32_t cx = c.x, cy = c.y, cz = c.z;
    const int32_t t0 = 6 * g;
    const int32_t fxm = cx > 0 ? grid.bridge_x(cx - 1, cy, cz) : -1;
    const int32_t fxp = cx + 1 < grid.cx ? grid.bridge_x(cx, cy, cz) : -1;
    const int32_t fym = cy > 0 ? grid.bridge_y(cx, cy - 1, cz) : -1;
    const int32_t fyp = cy + 1 < grid.cy ? grid.bridge_y(cx, cy, cz) : -1;
    const int32_t fzm = cz > 0 ? t0 - 6 * grid.cx * grid.cy + 5 : -1;
    const int32_t fzp = t0 + 5;
    const face_span xm = from_above(span_of(kind, fxm)), ym = from_above(span_of(kind, fym)),
                    zm = from_above(span_of(kind, fzm)), xp = span_of(kind, fxp), yp = span_of(kind, fyp),
                    zp = span_of(kind, fzp);
    auto hashed = [&](int32_t t) { return __ldg(kind + t) >= tet_double; };
    const int32_t slot = 4 * g;
    write_gap_entry(slot, t0, hashed(t0), simplices, quantized, fxm, xm, fym, ym, fzm, zm, gap_cells, gap_counts,
                    rx, ry, rz);
    write_gap_entry(slot + 1, t0 + 1, hashed(t0 + 1), simplices, quantized, fxp, xp, fyp, yp, fzm, zm, gap_cells,
                    gap_counts, rx, ry, rz);
    write_gap_entry(slot + 2, t0 + 3, hashed(t0 + 3), simplices, quantized, fxm, xm, fyp, yp, fzp, zp, gap_cells,
                    gap_counts, rx, ry, rz);
    write_gap_entry(slot + 3, t0 + 4, hashed(t0 + 4), simplices, quantized, fxp, xp, fym, ym, fzp, zp, gap_cells,
                    gap_counts, rx, ry, rz);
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

// A tetrahedron that holds no point (negative thresholds) covers no hash cell.
__global__ void rasterize_simplices_kernel(const int3* quantized, int32_t t_count, const int4* simplices,
                                           const float4* threshold, int4* simplex_cells, int32_t rx, int32_t ry,
                                           int32_t rz) {
    const int32_t t = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (t >= t_count) return;
    const int4 c = cell_record(box_of(quantized, __ldg(simplices + t)), rx, ry, rz);
    simplex_cells[t] = __ldg(&threshold[t].x) < 0.0f ? make_int4(0, 0, 0, c.w) : c;
}

// The entry of tetrahedron t in a hash cell: t when its float32 weights
// decide, ~t (negative) when it is located in double precision.
__device__ inline int32_t hash_entry(int32_t t, const uint8_t* kind) { return __ldg(kind + t) == tet_float ? t : ~t; }

__global__ void hash_simplices_kernel(int32_t t_count, const int4* simplex_cells, const int32_t* simplex_offsets,
                                      const uint8_t* kind, uint32_t* cell_keys, int32_t* cell_simplices,
                                      int32_t rx, int32_t ry, int32_t rz) {
    const int32_t t = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (t >= t_count) return;
    const int4 c = __ldg(simplex_cells + t);
    const int32_t entry = hash_entry(t, kind);
    const int3 lo = first_cell(c.w, rx, ry);
    // rz only bounds the layout: lo.z < rz follows from the encoding.
    (void)rz;
    int32_t k = __ldg(simplex_offsets + t);
    for (int32_t z = lo.z; z < lo.z + c.z; ++z)
        for (int32_t y = lo.y; y < lo.y + c.y; ++y)
            for (int32_t x = lo.x; x < lo.x + c.x; ++x, ++k) {
                cell_keys[k] = morton_code(static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(z));
                cell_simplices[k] = entry;
            }
}

// Gap entry i belongs to tetrahedron 0, 1, 3 or 4 (i mod 4) of cell i / 4. It
// writes the hash cells of its grown box outside the tetrahedron's own box.
__global__ void hash_gap_entries_kernel(int32_t count, const int4* gap_cells, const int32_t* gap_offsets,
                                        const int4* simplex_cells, const uint8_t* kind, uint32_t* cell_keys,
                                        int32_t* cell_simplices, int32_t rx, int32_t ry) {
    const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= count) return;
    const int4 c = __ldg(gap_cells + i);
    if (c.x == 0) return;
    const int32_t j = i & 3;
    const int32_t t = 6 * (i >> 2) + j + (j >= 2 ? 1 : 0);
    const int4 own = __ldg(simplex_cells + t);
    const int32_t entry = hash_entry(t, kind);
    const int3 lo = first_cell(c.w, rx, ry), o = first_cell(own.w, rx, ry);
    int32_t k = __ldg(gap_offsets + i);
    for (int32_t z = lo.z; z < lo.z + c.z; ++z)
        for (int32_t y = lo.y; y < lo.y + c.y; ++y)
            for (int32_t x = lo.x; x < lo.x + c.x; ++x) {
                if (x >= o.x && x < o.x + own.x && y >= o.y && y < o.y + own.y && z >= o.z && z < o.z + own.z)
                    continue;
                cell_keys[k] =
                    morton_code(static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(z));
                cell_simplices[k] = entry;
                ++k;
            }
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
    // A bridge per interior face normal to x and to y; none without cells.
    const int64_t bridges_x = cells == 0 ? 0 : (nx - 2) * (ny - 1) * (nz - 1);
    const int64_t bridges_y = cells == 0 ? 0 : (nx - 1) * (ny - 2) * (nz - 1);
    const int64_t tetrahedra = 6 * cells + bridges_x + bridges_y;  // below 8 cells
    if (tetrahedra > limit) return false;
    out->vertices = vertices;
    out->cells = cells;
    out->tetrahedra = tetrahedra;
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

    // Temporaries: quantised vertices; the kind of each tetrahedron; per
    // cell, the gap entries of its tetrahedra 0, 1, 3 and 4 (grown boxes,
    // pair counts, their offsets).
    device_array<int3> quantized;
    device_array<uint8_t> kind;
    device_array<int4> gap_cells;
    device_array<int32_t> gap_counts;
    device_array<int32_t> gap_offsets;
    stream_fence fence{stream};  // before the temporaries are released
    const int32_t gap_slots = 4 * cells;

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
        hash.simplex_threshold.resize(t_count);
    });
    if (st != KAVEL_STATUS_SUCCESS) return st;

    st = launch_step(make_simplices_kernel, blocks_for(cells), dim3(threads_per_block), stream,
                     static_cast<int32_t>(nx), static_cast<int32_t>(ny), static_cast<int32_t>(nz), raw(hash.simplices));
    if (st != KAVEL_STATUS_SUCCESS) return st;

    st = thrust_step(KAVEL_STATUS_CUDA_RUNTIME_ERROR, [&] {
        quantized.resize(n);
        kind.resize(t_count);
        gap_cells.resize(gap_slots);
        gap_counts.resize(gap_slots);
        gap_offsets.resize(gap_slots);
    });
    if (st != KAVEL_STATUS_SUCCESS) return st;
    st = launch_step(quantize_points_kernel, blocks_for(n), dim3(threads_per_block), stream, n, raw(hash.points),
                     raw(quantized), box.min.x, box.min.y, box.min.z, scale_x, scale_y, scale_z);
    if (st != KAVEL_STATUS_SUCCESS) return st;

    // Which tetrahedra hold points and how they are located, then the gap
    // entries.
    st = launch_step(classify_simplices_kernel, blocks_for(t_count), dim3(threads_per_block), stream, t_count,
                     static_cast<const int4*>(raw(hash.simplices)), static_cast<const float3*>(raw(hash.points)),
                     raw(hash.simplex_threshold), raw(kind));
    if (st != KAVEL_STATUS_SUCCESS) return st;
    st = launch_step(cell_gap_entries_kernel, blocks_for(cells), dim3(threads_per_block), stream,
                     static_cast<int32_t>(nx), static_cast<int32_t>(ny), static_cast<int32_t>(nz),
                     static_cast<const int4*>(raw(hash.simplices)), static_cast<const int3*>(raw(quantized)),
                     static_cast<const uint8_t*>(raw(kind)), raw(gap_cells), raw(gap_counts), r, r, r);
    if (st != KAVEL_STATUS_SUCCESS) return st;

    st = launch_step(rasterize_simplices_kernel, blocks_for(t_count), dim3(threads_per_block), stream,
                     static_cast<const int3*>(raw(quantized)), t_count, static_cast<const int4*>(raw(hash.simplices)),
                     static_cast<const float4*>(raw(hash.simplex_threshold)), raw(hash.simplex_cells), r, r, r);
    if (st != KAVEL_STATUS_SUCCESS) return st;

    // Pair count in 64 bits before anything is sized by it: far outlying
    // vertices stretch the box and NaN coordinates quantise to hash cell 0, so
    // tetrahedra can cover a great many hash cells.
    if ((st = synchronize(stream)) != KAVEL_STATUS_SUCCESS) return st;
    int64_t pairs = 0, gap_pairs = 0;
    st = thrust_step(KAVEL_STATUS_CUDA_RUNTIME_ERROR, [&] {
        const int4* cells_first = raw(hash.simplex_cells);
        pairs = thrust::transform_reduce(policy, cells_first, cells_first + t_count, pair_count64(), int64_t(0),
                                         thrust::plus<int64_t>());
        const int32_t* counts_first = raw(gap_counts);
        gap_pairs = thrust::transform_reduce(policy, counts_first, counts_first + gap_slots, widen_count(),
                                             int64_t(0), thrust::plus<int64_t>());
        hash.max_threshold = thrust::transform_reduce(
            policy, thrust::counting_iterator<int32_t>(0), thrust::counting_iterator<int32_t>(t_count),
            largest_threshold{raw(hash.simplex_threshold), raw(kind), tet_float}, -1.0f, max_threshold_op());
        hash.max_threshold_double = thrust::transform_reduce(
            policy, thrust::counting_iterator<int32_t>(0), thrust::counting_iterator<int32_t>(t_count),
            largest_threshold{raw(hash.simplex_threshold), raw(kind), tet_double}, -1.0f, max_threshold_op());
    });
    if (st != KAVEL_STATUS_SUCCESS) return st;
    if (pairs + gap_pairs > std::numeric_limits<int32_t>::max()) return KAVEL_STATUS_INVALID_DIMENSIONS;

    // Each hash cell's own-box pairs come first, then its gap entries.
    st = thrust_step(KAVEL_STATUS_CUDA_RUNTIME_ERROR, [&] {
        const int4* cells_first = raw(hash.simplex_cells);
        thrust::exclusive_scan(policy, thrust::make_transform_iterator(cells_first, pair_count()),
                               thrust::make_transform_iterator(cells_first + t_count, pair_count()),
                               raw(hash.simplex_offsets), int32_t(0));
        const int32_t* counts_first = raw(gap_counts);
        thrust::exclusive_scan(policy, counts_first, counts_first + gap_slots, raw(gap_offsets),
                               static_cast<int32_t>(pairs));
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
    const int32_t p = last_cells.x * last_cells.y * last_cells.z + last_offset + static_cast<int32_t>(gap_pairs);

    st = thrust_step(KAVEL_STATUS_CUDA_RUNTIME_ERROR, [&] {
        hash.cell_keys.resize(p);
        hash.cell_simplices.resize(p);
    });
    if (st != KAVEL_STATUS_SUCCESS) return st;
    st = launch_step(hash_simplices_kernel, blocks_for(t_count), dim3(threads_per_block), stream, t_count,
                     static_cast<const int4*>(raw(hash.simplex_cells)),
                     static_cast<const int32_t*>(raw(hash.simplex_offsets)),
                     static_cast<const uint8_t*>(raw(kind)), raw(hash.cell_keys),
                     raw(hash.cell_simplices), r, r, r);
    if (st != KAVEL_STATUS_SUCCESS) return st;
    st = launch_step(hash_gap_entries_kernel, blocks_for(gap_slots), dim3(threads_per_block), stream, gap_slots,
                     static_cast<const int4*>(raw(gap_cells)), static_cast<const int32_t*>(raw(gap_offsets)),
                     static_cast<const int4*>(raw(hash.simplex_cells)),
                     static_cast<const uint8_t*>(raw(kind)), raw(hash.cell_keys),
                     raw(hash.cell_simplices), r, r);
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


}  // namespace detail
}  // namespace kavel
