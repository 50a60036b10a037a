// The spatial hash of a structured grid: six tetrahedra per cell and a bridge
// across every interior face normal to x or y, entered into the 128^3 hash
// cells (Morton-ordered) that their quantised boxes cover; and the
// point-location queries that use it (built in spatial_hash.cu, queried in
// point_location.cu, the tetrahedron's arithmetic in tetrahedron.h).
#pragma once

#include <cstdint>

#include "core/context.h"
#include "interpolation/device_array.h"

namespace kavel {
namespace detail {

// Hash cells per axis.
constexpr int32_t hash_resolution = 128;
// Entries of cell_start: one per Morton code of a 128^3 lattice, plus one.
constexpr int32_t hash_cell_start_size = (1 << 21) + 1;

struct bbox {
    float3 min = {3.40282347e38f, 3.40282347e38f, 3.40282347e38f};
    float3 max = {-3.40282347e38f, -3.40282347e38f, -3.40282347e38f};
};

// Flushes a single-precision subnormal to a zero of the same sign.
__host__ __device__ inline float flush_subnormal(float x) {
    return fabsf(x) < 1.17549435e-38f ? copysignf(0.0f, x) : x;
}

// Merges boxes, or a box and a point (the box whose corners are the point):
// per-axis fminf of the minima and fmaxf of the maxima, so a NaN operand is
// ignored; subnormals are flushed.
struct bbox_reduce_functor {
    __host__ __device__ static float lo(float a, float b) { return flush_subnormal(fminf(a, b)); }
    __host__ __device__ static float hi(float a, float b) { return flush_subnormal(fmaxf(a, b)); }
    __host__ __device__ bbox operator()(const bbox& a, const bbox& b) const {
        bbox r;
        r.min = make_float3(lo(a.min.x, b.min.x), lo(a.min.y, b.min.y), lo(a.min.z, b.min.z));
        r.max = make_float3(hi(a.max.x, b.max.x), hi(a.max.y, b.max.y), hi(a.max.z, b.max.z));
        return r;
    }
    __host__ __device__ bbox operator()(const bbox& a, const float3& p) const {
        bbox b;
        b.min = p;
        b.max = p;
        return (*this)(a, b);
    }
    // A point as a box.
    __host__ __device__ bbox operator()(const float3& p) const {
        bbox b;
        b.min = p;
        b.max = p;
        return b;
    }
};

// Tetrahedra t = 6g + k are the six of grid cell g (k in the order of the
// cell split). After them come the bridges: one per interior face normal to x
// (between cells (cx, cy, cz) and (cx + 1, cy, cz); index 6 C + cx +
// (nx - 2)(cy + (ny - 1) cz)), then one per interior face normal to y (index
// 6 C + Bx + cx + (nx - 1)(cy + (ny - 2) cz)), each spanned by the face's four
// vertices like tetrahedron 5 of a cell spans its upper z face. A tetrahedron
// that is flat up to rounding is in no hash cell; its simplex_cells record
// has zero counts and its thresholds are -1. One whose float32 weights are
// not accurate is located in double precision: its hash entries are ~t
// (negative). See tetrahedron.h.
struct spatial_hash {
    int32_t resolution = 0;
    bbox bounds;
    device_array<float3> points;           // N vertex positions
    device_array<int4> simplices;          // T x (a, b, c, d)
    device_array<int4> simplex_cells;      // T x (count_x, count_y, count_z, first)
    device_array<int32_t> simplex_offsets; // T, exclusive prefix sum of the counts
    device_array<float4> simplex_threshold; // T: below minus these a weight proves the point far; -1s: no points
    device_array<uint32_t> cell_keys;      // P Morton codes, ascending
    device_array<int32_t> cell_simplices;  // P tetrahedron indices t, or ~t (double precision)
    device_array<int32_t> cell_start;      // 2^21 + 1
    float max_threshold = -1.0f;           // the largest threshold of an accurate tetrahedron
    float max_threshold_double = -1.0f;    // ... of one located in double precision (+inf among them)
};

constexpr unsigned threads_per_block = 256;

// Blocks of 256 threads for `count` items, in unsigned 32-bit arithmetic.
inline dim3 blocks_for(int64_t count) { return dim3((static_cast<uint32_t>(count) + 255u) >> 8, 1, 1); }

// Quantises one coordinate: rounded, flushed subtraction and product, then an
// unsigned conversion to nearest even with saturation (negative and NaN give 0).
__device__ inline uint32_t quantize(float p, float lo, float scale) {
    return __float2uint_rn(__fmul_rn(scale, __fsub_rn(p, lo)));
}

// Spreads the low 10 bits of v to every third bit.
__host__ __device__ inline uint32_t spread_bits(uint32_t v) {
    v &= 0x3FFu;
    v = (v | (v << 16)) & 0x030000FFu;
    v = (v | (v << 8)) & 0x0300F00Fu;
    v = (v | (v << 4)) & 0x030C30C3u;
    v = (v | (v << 2)) & 0x09249249u;
    return v;
}

// Morton code of hash cell (x, y, z): 10 bits per axis, x in the lowest bit;
// higher bits of the coordinates are ignored.
__host__ __device__ inline uint32_t morton_code(uint32_t x, uint32_t y, uint32_t z) {
    return spread_bits(x) | (spread_bits(y) << 1) | (spread_bits(z) << 2);
}

// Counts of a grid in 64 bits, and whether the hash and the 32-bit kernels
// can index them: vertices, cells, and tetrahedra (6 per cell, then a bridge
// per interior face normal to x or y).
struct grid_counts {
    int64_t vertices = 0;
    int64_t cells = 0;
    int64_t tetrahedra = 0;
};
// Valid for extents of at least 1 that the caller has checked; false when a
// count leaves the signed 32-bit range.
bool make_grid_counts(int64_t nx, int64_t ny, int64_t nz, grid_counts* out);

// Builds the hash of the grid whose nx*ny*nz vertex positions `points` holds
// (device memory). 0; 31 on any platform or Thrust failure; 10 when host
// memory runs out while a kernel is launched; 2 when the number of (hash
// cell, tetrahedron) pairs cannot be indexed with 32-bit integers.
// The context's stream is synchronised before each Thrust step that reads its
// work, so any stream (blocking or not) is ordered.
int build_spatial_hash(kavel_context* ctx, int64_t nx, int64_t ny, int64_t nz, const float3* points,
                       spatial_hash& hash);

// Locates `n` query points (device memory). The nearest query writes one
// vertex index (or -1) per point; the linear query the four vertex indices of
// the containing tetrahedron (or -1s) and their barycentric weights. The
// first candidate that holds the point answers (by its float32 weights when
// they are accurate, otherwise by double-precision ones); a point that no
// candidate holds but that lies within the acceptance distance of one (a
// crack of rounding, the gap of a flat face) is given to the closest, with
// the weights of its point closest to the query. Outputs are resized to n.
// 0; 10 when host memory runs out while a kernel is launched; 31 on any other
// failure. The query kernels have completed on return.
int query_spatial_hash_nearest(kavel_context* ctx, const spatial_hash& hash, const device_array<float3>& queries,
                               int64_t n, device_array<int32_t>& nearest);
int query_spatial_hash_linear(kavel_context* ctx, const spatial_hash& hash, const device_array<float3>& queries,
                              int64_t n, device_array<int4>& vertex_ids, device_array<float4>& weights);

// Kernels, exposed for the tests and the artifact checks.
__global__ void make_simplices_kernel(int32_t nx, int32_t ny, int32_t nz, int4* simplices);
__global__ void quantize_points_kernel(int32_t n, const float3* points, int3* quantized, float min_x, float min_y,
                                       float min_z, float scale_x, float scale_y, float scale_z);
__global__ void classify_simplices_kernel(int32_t t, const int4* simplices, const float3* points,
                                          float4* threshold, uint8_t* kind);
__global__ void cell_gap_entries_kernel(int32_t nx, int32_t ny, int32_t nz, const int4* simplices,
                                        const int3* quantized, const uint8_t* kind, int4* gap_cells,
                                        int32_t* gap_counts, int32_t rx, int32_t ry, int32_t rz);
__global__ void rasterize_simplices_kernel(const int3* quantized, int32_t t, const int4* simplices,
                                           const float4* threshold, int4* simplex_cells, int32_t rx, int32_t ry,
                                           int32_t rz);
__global__ void hash_simplices_kernel(int32_t t, const int4* simplex_cells, const int32_t* simplex_offsets,
                                      const uint8_t* kind, uint32_t* cell_keys, int32_t* cell_simplices,
                                      int32_t rx, int32_t ry, int32_t rz);
__global__ void hash_gap_entries_kernel(int32_t count, const int4* gap_cells, const int32_t* gap_offsets,
                                        const int4* simplex_cells, const uint8_t* kind, uint32_t* cell_keys,
                                        int32_t* cell_simplices, int32_t rx, int32_t ry);
__global__ void morton_transform_kernel(int32_t n, const float3* queries, uint32_t* codes, int32_t rx, int32_t ry,
                                        int32_t rz, float min_x, float min_y, float min_z, float scale_x,
                                        float scale_y, float scale_z);
__global__ void __launch_bounds__(256, 6)
    query_hash_kernel(int32_t n, const float3* queries, const uint32_t* codes, const int32_t* cell_start,
                      const int32_t* cell_simplices, const int4* simplices, const float3* points,
                      const float4* threshold, float max_threshold, float max_threshold_double, int32_t* nearest,
                      int4* vertex_ids, float4* weights);
__global__ void resolve_points_kernel(int32_t count, const int32_t* pending, const float3* queries,
                                      const uint32_t* codes, const int32_t* cell_start, const int32_t* cell_simplices,
                                      const int4* simplices, const float3* points, int32_t* nearest,
                                      int4* vertex_ids, float4* weights);

}  // namespace detail
}  // namespace kavel
