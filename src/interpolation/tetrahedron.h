// One tetrahedron of a grid: its float32 barycentric weights (the fast path
// of point location), the classification that decides at plan creation
// whether a tetrahedron holds points and whether its float32 weights can be
// trusted, and the double-precision weights and closest point that decide
// the points the float32 path cannot.
#pragma once

#include <cstdint>

#include <cuda_runtime.h>

namespace kavel {
namespace detail {

// ---- float32 arithmetic, operation by operation ------------------------------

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

// Correctly rounded quotient, flushed to zero like every other operation.
// The division operator is the flushing IEEE division under -ftz=true (the
// __fdiv_rn intrinsic is not: it keeps subnormal quotients); the product by
// one flushes where the compiler's division does not.
__device__ __forceinline__ float divide(float a, float b) { return __fmul_rn(a / b, 1.0f); }

// The float32 barycentric weights of p in tetrahedron s: edges and offset by
// rounded subtractions, cross products of two rounded products and a rounded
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

// ---- double precision ----------------------------------------------------------
// Explicitly rounded operations, so both flavours compute the same bits
// whatever the compiler would contract.

struct dvec {
    double x, y, z;
};

// Widened after the float32 flush (a subnormal coordinate counts as zero, as
// nvcc's widening of a flushed float32 has it), so both flavours agree.
__device__ __forceinline__ dvec to_dvec(float3 p) {
    return {double(__fmul_rn(p.x, 1.0f)), double(__fmul_rn(p.y, 1.0f)), double(__fmul_rn(p.z, 1.0f))};
}
__device__ __forceinline__ dvec dsub(dvec a, dvec b) {
    return {__dsub_rn(a.x, b.x), __dsub_rn(a.y, b.y), __dsub_rn(a.z, b.z)};
}
__device__ __forceinline__ dvec dcross(dvec u, dvec v) {
    return {__dsub_rn(__dmul_rn(u.y, v.z), __dmul_rn(u.z, v.y)), __dsub_rn(__dmul_rn(u.z, v.x), __dmul_rn(u.x, v.z)),
            __dsub_rn(__dmul_rn(u.x, v.y), __dmul_rn(u.y, v.x))};
}
__device__ __forceinline__ double ddot(dvec u, dvec v) {
    return __fma_rn(u.z, v.z, __fma_rn(u.x, v.x, __dmul_rn(u.y, v.y)));
}
__device__ __forceinline__ double dnorm(dvec v) { return __dsqrt_rn(ddot(v, v)); }
__device__ __forceinline__ double dmax_abs(dvec v) { return fmax(fmax(fabs(v.x), fabs(v.y)), fabs(v.z)); }

// ---- what a tetrahedron is, decided once at plan creation ---------------------
//
// Geometry, in double precision on the float32 vertex positions (whose
// differences double holds exactly): the determinant det = e1.(e2 x e3),
// e_k = X_k - X0; for each vertex k the doubled area |F_k| of the face
// opposite it, so that the height of vertex k over that face is
// h_k = |det| / |F_k|; the product P = |e1| |e2| |e3|; the longest of the six
// edges, Lmax; and the scale m = (largest coordinate magnitude of the four
// vertices) + Lmax.
//
// Flat: the smallest height is below 2^-22 m, a few roundings of the
// coordinates: |det| <= 2^-22 m max_k |F_k|. Such a sliver is one the
// positions cannot resolve; it holds no point and is in no hash cell (its
// points lie within that height of the tetrahedra beside it, which take them
// within the acceptance distance below). A non-finite determinant (NaN or
// infinite coordinates), and a float32 determinant that overflows
// (coordinates beyond about 1e12), count as flat too.
//
// Rounding of the float32 weights (weights_in), to first order in u = 2^-24:
// the numerator N_k of w_k (k = 1, 2, 3) is the determinant with r = p - X0
// (p the query point) in place of e_k, a dot product with a cross product. The subtractions that
// form the vectors err by u per component, each cross-product component by
// 3 u times the sum of its two product magnitudes plus u of itself, and the
// fused dot product by 2 u of its terms; by Cauchy-Schwarz the two products
// of the components sum to at most sqrt(2) |a| |b|, so N_k errs by at most
// (3 sqrt(2) + 4) u |r| |e_a| |e_b| < 9 u |r| |e_a| |e_b| = sigma_k |det|
// (a, b the other two edges), and the determinant by a factor 1 + eps with
// |eps| <= eta = 9 u P / |det|. A computed weight is then
// (w_k + sigma_k) / (1 + eps) up to its division, and w0 = ((1 - w1) - w2)
// - w3 collects the three errors and its own three roundings.
//
// Accurate: the float32 answer's position X0 + sum_k w_k e_k then errs by at
// most sum_k 9 u (|r| P + w_k P |e_k|) / |det| <= 36 u Lmax P / |det| = E.
// Its float32 weights decide when E <= 2^-12 Lmax, that is
// P <= 2^12 / 36 |det| (about 114 |det|), and its float32 determinant is a
// normal number. P / |det| is 1 for the corner tetrahedra of a cube and at
// most about 2 for every tetrahedron of a cube; it reaches 1 + a^2 for the
// tetrahedra of needles and plates of aspect ratio a whose two long edges
// are nearly parallel (65 at a = 8, 257 at a = 16), and the ratio of edge to
// height for the tetrahedra spanned by a nearly planar face (bridges,
// tetrahedron 5).
// Others are located in double precision.
//
// Acceptance distance: a point outside every tetrahedron of its lattice cell
// but within delta = 2^-20 m of one (a crack of rounding, or the gap left by
// a flat tetrahedron, whose height is at most a quarter of that) is located
// in the closest one. Such a point lies beyond no face plane by more than
// delta: w_k >= -rho_k with rho_k = delta |F_k| / |det|, so |r| <= Lmax +
// delta and every |w_k| <= 1 + 3 rho (rho the largest rho_k). Its float32
// weights then err by at most err_k = (sigma_k + eta (1 + 3 rho)) / (1 - eta)
// (k = 1, 2, 3, sigma_k taken with |r| = Lmax) and err_0 = (sum of the three)
// + 4 u (1 + 3 rho) / (1 - eta). So a float32 weight
//   w_k < -(rho_k + 2 err_k) = -threshold_k
// (twice the first-order bound, so that the second-order terms and the
// slightly larger |r| are covered) proves the point farther than delta. The
// four thresholds are stored per tetrahedron, accurate or not: a tetrahedron
// located in double precision is thereby passed over by the float32 pass
// when it is certainly far from the point. They hold while eta <= 1/4 and
// the float32 determinant is a normal number; otherwise they are +inf and
// the tetrahedron is never passed over.

constexpr double flat_height = 0x1p-22;      // times m: heights below this are flat
constexpr double accept_distance = 0x1p-20;  // times m: delta
constexpr double accurate_ratio = 4096.0 / 36.0;  // the largest P / |det| of float32 weights
constexpr double reliable_eta = 0.25;        // the largest eta for which the thresholds hold

// The longest of the six edges between vertices x.
__device__ inline double longest_edge(const dvec x[4]) {
    double longest = 0.0;
    for (int a = 0; a < 4; ++a)
        for (int b = a + 1; b < 4; ++b) longest = fmax(longest, dnorm(dsub(x[b], x[a])));
    return longest;
}

// The scale m: the largest coordinate magnitude of vertices x plus their
// longest edge.
__device__ inline double scale_of(const dvec x[4], double longest) {
    const double coords = fmax(fmax(dmax_abs(x[0]), dmax_abs(x[1])), fmax(dmax_abs(x[2]), dmax_abs(x[3])));
    return __dadd_rn(coords, longest);
}

struct tet_geometry {
    double det = 0.0;
    double face[4] = {0.0, 0.0, 0.0, 0.0};  // |F_k|, doubled area of the face opposite vertex k
    double edge[4] = {0.0, 0.0, 0.0, 0.0};  // |e_k| for k = 1, 2, 3 (edge[0] unused)
    double longest = 0.0;                    // Lmax
    double scale = 0.0;                      // m
};

__device__ inline tet_geometry measure_geometry(float3 p0, float3 p1, float3 p2, float3 p3) {
    tet_geometry g;
    const dvec x[4] = {to_dvec(p0), to_dvec(p1), to_dvec(p2), to_dvec(p3)};
    const dvec e1 = dsub(x[1], x[0]), e2 = dsub(x[2], x[0]), e3 = dsub(x[3], x[0]);
    const dvec c23 = dcross(e2, e3);
    g.det = ddot(e1, c23);
    g.face[0] = dnorm(dcross(dsub(x[2], x[1]), dsub(x[3], x[1])));
    g.face[1] = dnorm(c23);
    g.face[2] = dnorm(dcross(e3, e1));
    g.face[3] = dnorm(dcross(e1, e2));
    g.edge[1] = dnorm(e1), g.edge[2] = dnorm(e2), g.edge[3] = dnorm(e3);
    g.longest = longest_edge(x);
    g.scale = scale_of(x, g.longest);
    return g;
}

// The acceptance distance delta of a tetrahedron of scale m.
__device__ __forceinline__ double acceptance_of(double scale) { return __dmul_rn(scale, accept_distance); }

// How a tetrahedron takes part in point location, in increasing order:
// non-finite (holds no point, lends no box), flat (holds no point), located
// in double precision, located by its float32 weights.
enum tet_kind : uint8_t { tet_not_finite = 0, tet_flat = 1, tet_double = 2, tet_float = 3 };

struct tet_class {
    uint8_t kind = tet_not_finite;
    // Holding points: rho_k + 2 err_k (rounded up), or +inf where the bound
    // is not reliable; holding no point: -1.
    float4 threshold = make_float4(-1.0f, -1.0f, -1.0f, -1.0f);
};

// A double rounded to a float that is not below it (for positive x).
__device__ __forceinline__ float round_up(double x) { return __double2float_rn(__dmul_rn(x, 1.0 + 0x1p-20)); }

__device__ inline tet_class classify_tetrahedron(float3 x0, float3 x1, float3 x2, float3 x3) {
    tet_class c;
    const tet_geometry g = measure_geometry(x0, x1, x2, x3);
    const double a = fabs(g.det);
    if (!(a < INFINITY) || !(g.scale < INFINITY)) return c;  // NaN or infinite coordinates
    // The float32 determinant, as the weights compute it.
    const float3 e1 = sub(x1, x0), e2 = sub(x2, x0), e3 = sub(x3, x0);
    const float fdet = fabsf(dot(e1, cross(e2, e3)));
    if (!(fdet < INFINITY)) return c;  // overflows float32: holds no point
    c.kind = tet_flat;
    const double widest = fmax(fmax(g.face[0], g.face[1]), fmax(g.face[2], g.face[3]));
    if (a <= __dmul_rn(__dmul_rn(g.scale, flat_height), widest)) return c;
    const double product = __dmul_rn(__dmul_rn(g.edge[1], g.edge[2]), g.edge[3]);
    c.kind = fdet >= 1.17549435e-38f && product <= __dmul_rn(accurate_ratio, a) ? tet_float : tet_double;
    const double eta = __dmul_rn(__ddiv_rn(9.0 * 0x1p-24, a), product);
    // A float32 determinant below the normal range makes the float32
    // weights meaningless: never passed over.
    if (!(eta <= reliable_eta) || !(fdet >= 1.17549435e-38f)) {
        c.threshold = make_float4(INFINITY, INFINITY, INFINITY, INFINITY);
        return c;
    }
    const double reach = __ddiv_rn(acceptance_of(g.scale), a);
    double rho[4], rho_max = 0.0;
    for (int k = 0; k < 4; ++k) rho[k] = __dmul_rn(reach, g.face[k]), rho_max = fmax(rho_max, rho[k]);
    const double size = __fma_rn(3.0, rho_max, 1.0);               // 1 + 3 rho
    const double scale = __ddiv_rn(2.0, __dsub_rn(1.0, eta));      // twice, over 1 - eta
    const double sigma = __ddiv_rn(__dmul_rn(9.0 * 0x1p-24, g.longest), a);
    const double common = __dmul_rn(eta, size);
    double err[4];
    err[1] = __fma_rn(sigma, __dmul_rn(g.edge[2], g.edge[3]), common);
    err[2] = __fma_rn(sigma, __dmul_rn(g.edge[1], g.edge[3]), common);
    err[3] = __fma_rn(sigma, __dmul_rn(g.edge[1], g.edge[2]), common);
    err[0] = __fma_rn(4.0 * 0x1p-24, size, __dadd_rn(__dadd_rn(err[1], err[2]), err[3]));
    c.threshold = make_float4(round_up(__fma_rn(scale, err[0], rho[0])), round_up(__fma_rn(scale, err[1], rho[1])),
                              round_up(__fma_rn(scale, err[2], rho[2])), round_up(__fma_rn(scale, err[3], rho[3])));
    return c;
}

// ---- double-precision location -----------------------------------------------

// The closest point of triangle (a, b, c) to p, as barycentric weights
// (wa, wb, wc) >= 0 summing to one, and its squared distance: the vertex,
// edge or interior region of p's projection, from the signs of the dot
// products with the edges.
__device__ inline double closest_on_triangle(dvec p, dvec a, dvec b, dvec c, double* wa, double* wb, double* wc) {
    const dvec ab = dsub(b, a), ac = dsub(c, a), ap = dsub(p, a);
    const double d1 = ddot(ab, ap), d2 = ddot(ac, ap);
    double u, v;  // the point a + u ab + v ac
    if (d1 <= 0.0 && d2 <= 0.0) {
        u = 0.0, v = 0.0;
    } else {
        const dvec bp = dsub(p, b);
        const double d3 = ddot(ab, bp), d4 = ddot(ac, bp);
        const dvec cp = dsub(p, c);
        const double d5 = ddot(ab, cp), d6 = ddot(ac, cp);
        const double vc = __dsub_rn(__dmul_rn(d1, d4), __dmul_rn(d3, d2));
        const double vb = __dsub_rn(__dmul_rn(d5, d2), __dmul_rn(d1, d6));
        const double va = __dsub_rn(__dmul_rn(d3, d6), __dmul_rn(d5, d4));
        if (d3 >= 0.0 && d4 <= d3) {
            u = 1.0, v = 0.0;  // vertex b
        } else if (d6 >= 0.0 && d5 <= d6) {
            u = 0.0, v = 1.0;  // vertex c
        } else if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) {
            u = __ddiv_rn(d1, __dsub_rn(d1, d3)), v = 0.0;  // edge ab
        } else if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) {
            u = 0.0, v = __ddiv_rn(d2, __dsub_rn(d2, d6));  // edge ac
        } else if (va <= 0.0 && __dsub_rn(d4, d3) >= 0.0 && __dsub_rn(d5, d6) >= 0.0) {
            const double s = __ddiv_rn(__dsub_rn(d4, d3), __dadd_rn(__dsub_rn(d4, d3), __dsub_rn(d5, d6)));
            u = __dsub_rn(1.0, s), v = s;  // edge bc
        } else {
            const double inv = __ddiv_rn(1.0, __dadd_rn(__dadd_rn(va, vb), vc));
            u = __dmul_rn(vb, inv), v = __dmul_rn(vc, inv);  // the face
        }
    }
    // Rounding may leave the weights a few ulps below zero: they are clamped.
    u = fmax(u, 0.0), v = fmax(v, 0.0);
    *wb = u, *wc = v, *wa = fmax(__dsub_rn(__dsub_rn(1.0, u), v), 0.0);
    const dvec q = {__fma_rn(v, ac.x, __fma_rn(u, ab.x, a.x)), __fma_rn(v, ac.y, __fma_rn(u, ab.y, a.y)),
                    __fma_rn(v, ac.z, __fma_rn(u, ab.z, a.z))};
    const dvec d = dsub(p, q);
    return ddot(d, d);
}

// The double-precision weights of p in a tetrahedron: edges and offset
// exactly, cross products and fused dot products rounded once per
// operation, w0 = ((1 - w1) - w2) - w3.
struct double_weights {
    double w[4];
    __device__ bool holds() const { return w[0] >= 0.0 && w[1] >= 0.0 && w[2] >= 0.0 && w[3] >= 0.0; }
};

__device__ inline double_weights weights_in_double(float3 pf, const float3& q0, const float3& q1, const float3& q2,
                                                   const float3& q3) {
    const dvec p = to_dvec(pf), x0 = to_dvec(q0);
    const dvec e1 = dsub(to_dvec(q1), x0), e2 = dsub(to_dvec(q2), x0), e3 = dsub(to_dvec(q3), x0), r = dsub(p, x0);
    const dvec c23 = dcross(e2, e3);
    const double det = ddot(e1, c23);
    const double w1 = __ddiv_rn(ddot(r, c23), det), w2 = __ddiv_rn(ddot(e1, dcross(r, e3)), det),
                 w3 = __ddiv_rn(ddot(e1, dcross(e2, r)), det);
    return {{__dsub_rn(__dsub_rn(__dsub_rn(1.0, w1), w2), w3), w1, w2, w3}};
}

// The acceptance distance delta of the tetrahedron of vertices q0..q3.
__device__ inline double acceptance_distance(const float3& q0, const float3& q1, const float3& q2, const float3& q3) {
    const dvec x[4] = {to_dvec(q0), to_dvec(q1), to_dvec(q2), to_dvec(q3)};
    return acceptance_of(scale_of(x, longest_edge(x)));
}

// The point of a tetrahedron closest to p, which its weights w place
// outside: its weights (>= 0, summing to one) and the squared distance to
// it. The closest point lies on a face whose weight is negative (p is beyond
// that face's plane).
struct closest_point {
    double w[4];
    double distance2;
};

__device__ inline closest_point closest_in(float3 pf, const float3& q0, const float3& q1, const float3& q2,
                                           const float3& q3, const double_weights& dw) {
    closest_point out;
    const dvec p = to_dvec(pf), x[4] = {to_dvec(q0), to_dvec(q1), to_dvec(q2), to_dvec(q3)};
    out.distance2 = INFINITY;
    out.w[0] = out.w[1] = out.w[2] = out.w[3] = 0.0;
    for (int k = 0; k < 4; ++k) {
        if (!(dw.w[k] < 0.0)) continue;
        const int a = (k + 1) & 3, b = (k + 2) & 3, c = (k + 3) & 3;
        double wa, wb, wc;
        const double d2 = closest_on_triangle(p, x[a], x[b], x[c], &wa, &wb, &wc);
        if (d2 < out.distance2) {
            out.distance2 = d2;
            out.w[k] = 0.0, out.w[a] = wa, out.w[b] = wb, out.w[c] = wc;
        }
    }
    return out;
}

}  // namespace detail
}  // namespace kavel
