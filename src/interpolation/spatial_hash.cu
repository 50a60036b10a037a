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

__device__ __forceinline__ float3 load_point(const float3* p) {
    return make_float3(__ldg(&p->x), __ldg(&p->y), __ldg(&p->z));
}

__device__ __forceinline__ float3 sub(float3 a, float3 b) {
    return make_float3(__fsub_rn(a.x, b.x), __fsub_rn(a.y, b.y), __fsub_rn(a.z, b.z));
}

// Two rounded products and a rounded difference per component, no fusion.
__device__ __forceinline__ float3 cross(float3 u, float3 v) {
    return make_float3(__fsub_rn(__fmul_rn(u.y, v.z), __fmul_rn(u.z, v.y)),
                       __fsub_rn(__fmul_rn(u.z, v.x), __fmul_rn(u.x, v.z)),
                       __fsub_rn(__fmul_rn(u.x, v.y), __fmul_rn(u.y, v.x)));
}

// y product first, then x and z added by fused multiply-adds.
__device__ __forceinline__ float dot(float3 u, float3 v) {
    return __fmaf_rn(u.z, v.z, __fmaf_rn(u.x, v.x, __fmul_rn(u.y, v.y)));
}

// Largest magnitude of the three components (a NaN component is ignored).
__device__ __forceinline__ float max_abs(float3 v) { return fmaxf(fmaxf(fabsf(v.x), fabsf(v.y)), fabsf(v.z)); }

// Sum of the magnitudes of the three components.
__device__ __forceinline__ float sum_abs(float3 v) { return __fadd_rn(__fadd_rn(fabsf(v.x), fabsf(v.y)), fabsf(v.z)); }

// Correctly rounded quotient, flushed to zero like every other operation.
// The division operator is the flushing IEEE division under -ftz=true (the
// __fdiv_rn intrinsic is not: it keeps subnormal quotients); the product by
// one flushes where the compiler's division does not.
__device__ __forceinline__ float divide(float a, float b) { return __fmul_rn(a / b, 1.0f); }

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
// The larger of two tolerances; a NaN operand is ignored.
struct max_tolerance_op {
    __host__ __device__ float operator()(float a, float b) const { return fmaxf(a, b); }
};
// A tetrahedron's largest tolerance, that of w0; -1 for none (not in the hash,
// or answering by the exact test only).
struct w0_tolerance {
    __host__ __device__ float operator()(const float4& t) const { return t.x >= 0.0f ? t.x : -1.0f; }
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

// A tetrahedron's determinant det = e1.(e2 x e3), with e_i = X_i - X0 in its
// stored order, the threshold below which det is zero up to rounding, and
// the sizes that bound its rounding errors: with N_i = |e_i|_1 (the sum of
// magnitudes), L = N1 + N2 + N3, A = N1 N2 + N1 N3 + N2 N3 and
// Nm = max N_i, the products L A and Nm A + N1 N2 N3.
//
// A tetrahedron flat before rounding gets |det| <= 5 u m A to first order
// (u = 2^-24, m = |X0|_max + L, which bounds every coordinate of the four
// vertices and every N_i), since |a.(b x c)| <= |a|_max |b|_1 |c|_1:
//  - the stored positions carry up to u m per coordinate, so a flat face far
//    from the origin relative to its size is non-planar by that much: the
//    edges move by up to 2 u m per coordinate and det by up to 2 u m A;
//  - the edge subtractions (u), the cross products (3 u, with their inputs)
//    and the dot product (4 u, with its input) err by at most
//    8 u N1 N2 N3 <= 8/3 u m A.
// The threshold 32 u m A = 2^-19 m A leaves room for several more ulps of
// error in the positions. It scales with the grid (scaling a grid by s scales
// det and the threshold by s^3); the corner tetrahedra of a cube of edge h
// with coordinates up to M (det = h^3, A = 3 h^2) pass while
// h > 9 * 2^-19 (M + 3 h), and the tetrahedra of rotated or sheared cells
// while the cells are larger than about 1e-4 of their coordinates.
struct tet_measure {
    float det;
    float threshold;
    float la;
    float4 b;  // Nm A + N1 N2 N3, Nm N2 N3, Nm N1 N3, Nm N1 N2 (see tolerance_of)
};

__device__ inline tet_measure measure_tetrahedron(float3 x0, float3 x1, float3 x2, float3 x3) {
    const float3 e1 = sub(x1, x0), e2 = sub(x2, x0), e3 = sub(x3, x0);
    const float det = dot(e1, cross(e2, e3));
    const float n1 = sum_abs(e1), n2 = sum_abs(e2), n3 = sum_abs(e3), n12 = __fadd_rn(n1, n2);
    const float l = __fadd_rn(n12, n3);
    const float m = __fadd_rn(max_abs(x0), l);
    const float area = __fmaf_rn(n1, n2, __fmul_rn(n3, n12));
    const float nm = fmaxf(fmaxf(n1, n2), n3);
    const float p12 = __fmul_rn(n1, n2), p13 = __fmul_rn(n1, n3), p23 = __fmul_rn(n2, n3);
    const float4 b = make_float4(__fmaf_rn(nm, area, __fmul_rn(p12, n3)), __fmul_rn(nm, p23), __fmul_rn(nm, p13),
                                 __fmul_rn(nm, p12));
    return {det, __fmul_rn(__fmul_rn(m, 0x1p-19f), area), __fmul_rn(l, area), b};
}

__device__ inline tet_measure measure_simplex(const int4* simplices, const float3* points, int32_t t) {
    const int4 s = __ldg(simplices + t);
    return measure_tetrahedron(load_point(points + s.x), load_point(points + s.y), load_point(points + s.z),
                               load_point(points + s.w));
}

// Whether a tetrahedron can hold a point: not when it is flat up to rounding
// (an infinite threshold, from overflowed terms, counts as flat), nor when its
// determinant is infinite (its weights would be zeros) or NaN (they would be
// NaN).
__device__ inline bool locates_points(const tet_measure& m) {
    const float a = fabsf(m.det);
    return !(a <= m.threshold || a == INFINITY || m.det != m.det);
}

// How far below zero the weights of a point inside a tetrahedron can round.
// With P inside, r = P - X0 has |r|_1 <= Nm, so the numerator of w_k (k = 1,
// 2, 3: the determinant with r in place of e_k) errs by at most 8 u Nm N_a
// N_b, with a and b the other two edges, and det by 8 u N1 N2 N3. A weight
// near zero, the one that decides, then errs by at most 8 u Nm N_a N_b /
// |det|. w0 = ((1 - w1) - w2) - w3 collects the three, the determinant's
// error in w1 + w2 + w3 <= 1 and its own three roundings: at most
// (8 u Nm A + 8 u N1 N2 N3) / |det| + 4 u, and 4 u <= 4 u N1 N2 N3 / |det|.
// The bounds 16 u = 2^-20 times Nm N_a N_b (w1, w2, w3) and Nm A + N1 N2 N3
// (w0), over |det|, cover these twice; a point beyond a face by more is
// outside by more than rounding. They scale with the tetrahedron and follow
// its shape: a cell thin along one axis gets a tight bound across its thin
// faces.
//
// Only the five tetrahedra that fill a cell answer within rounding. The
// tetrahedra spanned by a cell face (bridges, tetrahedron 5) are thin where
// the face is nearly flat, and their weights then err in every direction by
// up to a fraction of the face: within rounding, they would take points that
// lie beyond the grid's boundary by that much. The tetrahedra beside such a
// face take the points that it misses instead (see face_span).
//
// The tolerances stored per tetrahedron, one per weight: 2^-20 b_k / |det|
// plus `slack` (the faces beside it, see face_span) over |det|. NaN for a
// tetrahedron spanned by a cell face, which answers only by the exact test;
// -1 for one that holds no point.
__device__ inline float4 tolerance_of(const tet_measure& m, float slack, bool spans_face) {
    if (!locates_points(m)) return make_float4(-1.0f, -1.0f, -1.0f, -1.0f);
    if (spans_face) return make_float4(NAN, NAN, NAN, NAN);
    const float inv = divide(1.0f, fabsf(m.det));
    const float gap = __fmul_rn(slack, inv), scale = __fmul_rn(inv, 0x1p-20f);
    return make_float4(__fmaf_rn(m.b.x, scale, gap), __fmaf_rn(m.b.y, scale, gap), __fmaf_rn(m.b.z, scale, gap),
                       __fmaf_rn(m.b.w, scale, gap));
}

// What the tetrahedron spanned by a cell face (a bridge, or tetrahedron 5 of
// a cell) lends the tetrahedra of the two cells that border the face: the
// hash cells of its box, and slack, in units of a determinant.
//  - Flat, it is in no hash cell, yet it is the thin gap between the face's
//    two triangulations, up to |det| thick. A point in it is outside the
//    tetrahedra on either side by at most that: for the tetrahedron T whose
//    face is the triangle f of one triangulation, and for the right one of
//    the two triangles of that triangulation, only the weight of T's vertex
//    off the face is negative, and by at most |det_face| / |det_T|, the face
//    tetrahedron's height over f in units of T's height over f. Its computed
//    |det| errs by at most 8/9 u L A: the slack is |det| + u L A.
//  - Not flat, it holds the points between the triangulations itself, but by
//    the exact test only. A point that rounding keeps out of it lies within
//    its rounding of one of its faces, 2^-21 b_k over twice that face's
//    area, and so outside the tetrahedron beyond that face by at most
//    2^-21 b_k / |det_T| of a weight: the slack is 2^-20 (Nm A + N1 N2 N3),
//    its largest b.
// Either way the point lies in its box, which the tetrahedra bordering the
// face add to their own (gap entries) so that they are among its candidates:
// for a flat face those of the cell below it (one side holds a tetrahedron
// with only one weight negative), for the others those on both sides.
struct face_span {
    bool lends = false;  // the face tetrahedron exists and its slack is finite
    bool flat = false;
    float slack = 0.0f;
};

__device__ inline face_span span_of(const tet_measure& m) {
    face_span g;
    if (m.det != m.det) return g;
    g.flat = !locates_points(m);
    const float slack = g.flat ? __fadd_rn(fabsf(m.det), __fmul_rn(m.la, 0x1p-24f)) : __fmul_rn(m.b.x, 0x1p-20f);
    if (!(slack < INFINITY)) return g;
    g.lends = true;
    g.slack = slack;
    return g;
}

// The face tetrahedron as seen from the cell above it (x-, y-, z-), whose
// tetrahedra do not reach into the box of a flat one.
__device__ inline face_span from_above(face_span g) {
    if (g.flat) g.lends = false;
    return g;
}

__device__ inline face_span span_of_simplex(const int4* simplices, const float3* points, int32_t t) {
    return t < 0 ? face_span() : span_of(measure_simplex(simplices, points, t));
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

// Stores a tetrahedron's tolerances; returns whether it is in the hash.
__device__ inline bool classify(int32_t t, const tet_measure& m, float slack, bool spans_face, float4* tolerance) {
    const float4 tol = tolerance_of(m, slack, spans_face);
    tolerance[t] = tol;
    return !(tol.x < 0.0f);
}

// One thread per cell: the tolerances of its six tetrahedra and of
// the bridges across its upper x and y faces, and the gap entries of the four
// tetrahedra that have faces on the cell's faces (0, 1, 3 and 4). The faces'
// tetrahedra: x- (the left neighbour's x bridge, beside tetrahedra 0 and 3),
// x+ (1 and 4), y- (0 and 4), y+ (1 and 3), z- (tetrahedron 5 of the cell
// below; 0 and 1) and z+ (this cell's tetrahedron 5; 3 and 4).
__global__ void classify_cells_kernel(int32_t nx, int32_t ny, int32_t nz, const int4* simplices,
                                      const float3* points, const int3* quantized, float4* tolerance,
                                      int4* gap_cells, int32_t* gap_counts, int32_t rx, int32_t ry, int32_t rz) {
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
    const face_span xm = span_of_simplex(simplices, points, fxm), ym = span_of_simplex(simplices, points, fym),
                    zm = span_of_simplex(simplices, points, fzm);
    face_span xp, yp;
    if (fxp >= 0) {
        const tet_measure b = measure_simplex(simplices, points, fxp);
        xp = span_of(b);
        classify(fxp, b, 0.0f, true, tolerance);
    }
    if (fyp >= 0) {
        const tet_measure b = measure_simplex(simplices, points, fyp);
        yp = span_of(b);
        classify(fyp, b, 0.0f, true, tolerance);
    }
    const tet_measure t5 = measure_simplex(simplices, points, fzp);
    const face_span zp = span_of(t5);
    classify(fzp, t5, 0.0f, true, tolerance);

    const float s0 = fmaxf(fmaxf(xm.slack, ym.slack), zm.slack), s1 = fmaxf(fmaxf(xp.slack, yp.slack), zm.slack),
                s3 = fmaxf(fmaxf(xm.slack, yp.slack), zp.slack), s4 = fmaxf(fmaxf(xp.slack, ym.slack), zp.slack);
    const bool h0 = classify(t0, measure_simplex(simplices, points, t0), s0, false, tolerance);
    const bool h1 = classify(t0 + 1, measure_simplex(simplices, points, t0 + 1), s1, false, tolerance);
    classify(t0 + 2, measure_simplex(simplices, points, t0 + 2), 0.0f, false, tolerance);
    const bool h3 = classify(t0 + 3, measure_simplex(simplices, points, t0 + 3), s3, false, tolerance);
    const bool h4 = classify(t0 + 4, measure_simplex(simplices, points, t0 + 4), s4, false, tolerance);

    const int32_t slot = 4 * g;
    const face_span axm = from_above(xm), aym = from_above(ym), azm = from_above(zm);
    write_gap_entry(slot, t0, h0, simplices, quantized, fxm, axm, fym, aym, fzm, azm, gap_cells, gap_counts,
                    rx, ry, rz);
    write_gap_entry(slot + 1, t0 + 1, h1, simplices, quantized, fxp, xp, fyp, yp, fzm, azm, gap_cells,
                    gap_counts, rx, ry, rz);
    write_gap_entry(slot + 2, t0 + 3, h3, simplices, quantized, fxm, axm, fyp, yp, fzp, zp, gap_cells,
                    gap_counts, rx, ry, rz);
    write_gap_entry(slot + 3, t0 + 4, h4, simplices, quantized, fxp, xp, fym, aym, fzp, zp, gap_cells,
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

// A tetrahedron that holds no point (negative tolerances) covers no hash cell.
__global__ void rasterize_simplices_kernel(const int3* quantized, int32_t t_count, const int4* simplices,
                                           const float4* tolerance, int4* simplex_cells, int32_t rx, int32_t ry,
                                           int32_t rz) {
    const int32_t t = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (t >= t_count) return;
    const int4 c = cell_record(box_of(quantized, __ldg(simplices + t)), rx, ry, rz);
    simplex_cells[t] = __ldg(&tolerance[t].x) < 0.0f ? make_int4(0, 0, 0, c.w) : c;
}

__global__ void hash_simplices_kernel(int32_t t_count, const int4* simplex_cells, const int32_t* simplex_offsets,
                                      uint32_t* cell_keys, int32_t* cell_simplices, int32_t rx, int32_t ry,
                                      int32_t rz) {
    const int32_t t = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (t >= t_count) return;
    const int4 c = __ldg(simplex_cells + t);
    const int3 lo = first_cell(c.w, rx, ry);
    // rz only bounds the layout: lo.z < rz follows from the encoding.
    (void)rz;
    int32_t k = __ldg(simplex_offsets + t);
    for (int32_t z = lo.z; z < lo.z + c.z; ++z)
        for (int32_t y = lo.y; y < lo.y + c.y; ++y)
            for (int32_t x = lo.x; x < lo.x + c.x; ++x, ++k) {
                cell_keys[k] = morton_code(static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(z));
                cell_simplices[k] = t;
            }
}

// Gap entry i belongs to tetrahedron 0, 1, 3 or 4 (i mod 4) of cell i / 4. It
// writes the hash cells of its grown box outside the tetrahedron's own box.
__global__ void hash_gap_entries_kernel(int32_t count, const int4* gap_cells, const int32_t* gap_offsets,
                                        const int4* simplex_cells, uint32_t* cell_keys, int32_t* cell_simplices,
                                        int32_t rx, int32_t ry) {
    const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= count) return;
    const int4 c = __ldg(gap_cells + i);
    if (c.x == 0) return;
    const int32_t j = i & 3;
    const int32_t t = 6 * (i >> 2) + j + (j >= 2 ? 1 : 0);
    const int4 own = __ldg(simplex_cells + t);
    const int3 lo = first_cell(c.w, rx, ry), o = first_cell(own.w, rx, ry);
    int32_t k = __ldg(gap_offsets + i);
    for (int32_t z = lo.z; z < lo.z + c.z; ++z)
        for (int32_t y = lo.y; y < lo.y + c.y; ++y)
            for (int32_t x = lo.x; x < lo.x + c.x; ++x) {
                if (x >= o.x && x < o.x + own.x && y >= o.y && y < o.y + own.y && z >= o.z && z < o.z + own.z)
                    continue;
                cell_keys[k] =
                    morton_code(static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(z));
                cell_simplices[k] = t;
                ++k;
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

// The barycentric weights of p in tetrahedron s: edges and offset by rounded
// subtractions, cross products of two rounded products and a rounded
// difference, dot products fused as fma(z, fma(x, y product)), correctly
// rounded (flushed) divisions, then w0 = ((1 - w1) - w2) - w3.
__device__ __forceinline__ float4 weights_in(float3 p, int4 s, const float3* points) {
    const float3 x0 = load_point(points + s.x);
    const float3 e1 = sub(load_point(points + s.y), x0);
    const float3 e2 = sub(load_point(points + s.z), x0);
    const float3 e3 = sub(load_point(points + s.w), x0);
    const float3 r = sub(p, x0);
    const float3 e23 = cross(e2, e3);
    const float det = dot(e1, e23);
    const float w1 = divide(dot(r, e23), det);
    const float w2 = divide(dot(e1, cross(r, e3)), det);
    const float w3 = divide(dot(e1, cross(e2, r)), det);
    return make_float4(__fsub_rn(__fsub_rn(__fsub_rn(1.0f, w1), w2), w3), w1, w2, w3);
}

// The smallest of four weights (a NaN one is passed over: callers test w0).
__device__ __forceinline__ float smallest(float4 w) { return fminf(fminf(w.x, w.y), fminf(w.z, w.w)); }

// Whether weights w are each within their tolerance (never when it is NaN).
__device__ __forceinline__ bool within_rounding(float4 w, float4 tol) {
    return w.x >= -tol.x && w.y >= -tol.y && w.z >= -tol.z && w.w >= -tol.w;
}

// The hash lists only tetrahedra that can hold a point (flat ones were left
// out when the plan was made), each hash cell first those whose own box
// covers it, in ascending index order, then the gap entries. The first
// candidate whose weights are all >= 0 (-0 passes; NaN fails) gives the
// answer. When none does, the candidate whose weights are all within rounding
// (a crack between tetrahedra, or the gap of a flat face next to it) and
// whose smallest weight is largest gives it, the first of equals, with its
// negative weights set to +0 and the four rescaled to sum to one; the nearest
// vertex is the one of largest weight after that. The exact pass keeps the
// candidate closest to the point at the cost of a minimum and a comparison;
// when that one is within rounding it is the answer, and only when it is not
// (a point near several tetrahedra of very different shape) are the
// candidates gone through again. A point whose closest candidate misses it
// by more than the plan's largest tolerance is outside at once. A NaN in any
// weight makes w0 NaN.
//
// At most 40 registers: six blocks of 256 threads per multiprocessor of 64K
// registers, the occupancy of the exact loop alone (the answers within
// rounding fit without spilling).
__global__ void __launch_bounds__(256, 6)
    query_hash_kernel(int32_t n, const float3* queries, const uint32_t* codes, const int32_t* cell_start,
                      const int32_t* cell_simplices, const int4* simplices, const float3* points,
                      const float4* tolerance, float max_tolerance, int32_t* nearest, int4* vertex_ids,
                      float4* weights) {
    const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= n) return;
    const uint32_t code = __ldg(codes + i);
    if (code != 0xFFFFFFFFu) {
        const float3 p = load_point(queries + i);
        const int32_t start = __ldg(cell_start + code);
        const int32_t end = __ldg(cell_start + code + 1);
        int32_t k = start;
        // 0: the exact test over the candidates, keeping the one whose
        // smallest weight is largest (the closest); 1: the closest, if it is
        // within rounding; 2: the candidates again, keeping the closest of
        // those within rounding; 3: that one.
        int phase = 0;
        int32_t best = -1;
        float best_w = -INFINITY;
        for (;;) {
            int32_t t;
            if (k < end) {
                t = __ldg(cell_simplices + k);
                ++k;
            } else if (phase == 0 && best >= 0 && best_w >= -max_tolerance) {
                t = best;
                phase = 1;
            } else if (phase == 2 && best >= 0) {
                t = best;
                phase = 3;
            } else {
                break;
            }
            const int4 s = __ldg(simplices + t);
            float4 w = weights_in(p, s, points);
            if (phase == 0) {
                // !(w >= 0) rejects negative weights and NaN; -0 passes.
                if (!(w.x >= 0.0f) || !(w.y >= 0.0f) || !(w.z >= 0.0f) || !(w.w >= 0.0f)) {
                    const float lowest = smallest(w);
                    if (lowest > best_w && w.x == w.x) {
                        best = t;
                        best_w = lowest;
                    }
                    continue;
                }
            } else if (phase == 1) {
                if (!within_rounding(w, __ldg(tolerance + t))) {
                    phase = 2;
                    k = start;
                    best = -1;
                    best_w = -INFINITY;
                    continue;
                }
            } else if (phase == 2) {
                const float lowest = smallest(w);
                if (lowest >= -max_tolerance && lowest > best_w && w.x == w.x &&
                    within_rounding(w, __ldg(tolerance + t))) {
                    best = t;
                    best_w = lowest;
                }
                continue;
            }
            if (phase != 0) {
                // Negative weights become +0 and the four are rescaled by the
                // reciprocal of their sum, ((c0 + c1) + c2) + c3.
                const float c0 = w.x < 0.0f ? 0.0f : w.x, c1 = w.y < 0.0f ? 0.0f : w.y;
                const float c2 = w.z < 0.0f ? 0.0f : w.z, c3 = w.w < 0.0f ? 0.0f : w.w;
                const float scale = divide(1.0f, __fadd_rn(__fadd_rn(__fadd_rn(c0, c1), c2), c3));
                w = make_float4(__fmul_rn(c0, scale), __fmul_rn(c1, scale), __fmul_rn(c2, scale), __fmul_rn(c3, scale));
            }
            if (nearest != nullptr) {
                // The vertex with the largest weight; the later one of equals.
                const int32_t first = w.x > w.y ? s.x : s.y;
                const float first_w = w.x > w.y ? w.x : w.y;
                const int32_t second = w.z > w.w ? s.z : s.w;
                const float second_w = w.z > w.w ? w.z : w.w;
                nearest[i] = first_w > second_w ? first : second;
            }
            if (vertex_ids != nullptr) vertex_ids[i] = s;
            if (weights != nullptr) weights[i] = w;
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

    // Temporaries: quantised vertices; per cell, the gap entries of its
    // tetrahedra 0, 1, 3 and 4 (grown boxes, pair counts, their offsets).
    device_array<int3> quantized;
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
        hash.simplex_tolerance.resize(t_count);
    });
    if (st != KAVEL_STATUS_SUCCESS) return st;

    st = launch_step(make_simplices_kernel, blocks_for(cells), dim3(threads_per_block), stream,
                     static_cast<int32_t>(nx), static_cast<int32_t>(ny), static_cast<int32_t>(nz), raw(hash.simplices));
    if (st != KAVEL_STATUS_SUCCESS) return st;

    st = thrust_step(KAVEL_STATUS_CUDA_RUNTIME_ERROR, [&] {
        quantized.resize(n);
        gap_cells.resize(gap_slots);
        gap_counts.resize(gap_slots);
        gap_offsets.resize(gap_slots);
    });
    if (st != KAVEL_STATUS_SUCCESS) return st;
    st = launch_step(quantize_points_kernel, blocks_for(n), dim3(threads_per_block), stream, n, raw(hash.points),
                     raw(quantized), box.min.x, box.min.y, box.min.z, scale_x, scale_y, scale_z);
    if (st != KAVEL_STATUS_SUCCESS) return st;

    // Which tetrahedra hold points, with what tolerance, and the gap entries.
    st = launch_step(classify_cells_kernel, blocks_for(cells), dim3(threads_per_block), stream,
                     static_cast<int32_t>(nx), static_cast<int32_t>(ny), static_cast<int32_t>(nz),
                     static_cast<const int4*>(raw(hash.simplices)), static_cast<const float3*>(raw(hash.points)),
                     static_cast<const int3*>(raw(quantized)), raw(hash.simplex_tolerance), raw(gap_cells),
                     raw(gap_counts), r, r, r);
    if (st != KAVEL_STATUS_SUCCESS) return st;

    st = launch_step(rasterize_simplices_kernel, blocks_for(t_count), dim3(threads_per_block), stream,
                     static_cast<const int3*>(raw(quantized)), t_count, static_cast<const int4*>(raw(hash.simplices)),
                     static_cast<const float4*>(raw(hash.simplex_tolerance)), raw(hash.simplex_cells), r, r, r);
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
        const float4* tol = raw(hash.simplex_tolerance);
        hash.max_tolerance =
            thrust::transform_reduce(policy, tol, tol + t_count, w0_tolerance(), -1.0f, max_tolerance_op());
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
                     static_cast<const int32_t*>(raw(hash.simplex_offsets)), raw(hash.cell_keys),
                     raw(hash.cell_simplices), r, r, r);
    if (st != KAVEL_STATUS_SUCCESS) return st;
    st = launch_step(hash_gap_entries_kernel, blocks_for(gap_slots), dim3(threads_per_block), stream, gap_slots,
                     static_cast<const int4*>(raw(gap_cells)), static_cast<const int32_t*>(raw(gap_offsets)),
                     static_cast<const int4*>(raw(hash.simplex_cells)), raw(hash.cell_keys), raw(hash.cell_simplices),
                     r, r);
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
                           raw(hash.points), raw(hash.simplex_tolerance), hash.max_tolerance,
                           raw(nearest), static_cast<int4*>(nullptr), static_cast<float4*>(nullptr));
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
                           raw(hash.points), raw(hash.simplex_tolerance), hash.max_tolerance,
                           static_cast<int32_t*>(nullptr), raw(vertex_ids), raw(weights));
    });
}

}  // namespace detail
}  // namespace kavel
