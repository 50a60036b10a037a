// Shared pieces of the interpolation tests: a context fixture, owners of
// plans and descriptors, grid generators and a plain double-precision model
// of the grid's tetrahedra and of barycentric location.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include <cuda_runtime.h>
#include <vector_functions.h>
#include <hostgpu/testing.h>

#include "common/descriptors.h"
#include "core/core_fixture.h"
#include "core/tensor_desc.h"
#include "interpolation/interpolation.h"
#include "kavel.h"

namespace interp_test {

using desc = kavel_test::desc;

struct plan_owner {
    kavel_interpolation_plan* p = nullptr;
    ~plan_owner() { reset(); }
    void reset() {
        if (p) {
            EXPECT_EQ(kavel_destroy_interpolation_plan(nullptr, p), 0);
        }
        p = nullptr;
    }
};

struct grid {
    int64_t nx, ny, nz;
    std::vector<float3> vertices;
    int64_t count() const { return nx * ny * nz; }
    float3 at(int64_t x, int64_t y, int64_t z) const { return vertices[x + nx * (y + ny * z)]; }
};

// A regular grid with spacing h from origin o.
inline grid regular_grid(int64_t nx, int64_t ny, int64_t nz, float h = 1.0f, float3 o = {0, 0, 0}) {
    grid g{nx, ny, nz, {}};
    for (int64_t z = 0; z < nz; ++z)
        for (int64_t y = 0; y < ny; ++y)
            for (int64_t x = 0; x < nx; ++x)
                g.vertices.push_back(make_float3(o.x + h * float(x), o.y + h * float(y), o.z + h * float(z)));
    return g;
}

// The curvilinear map of parameter coordinates (u, v, w) (vertex units) to
// positions: sheared, bent and rotated, computed in double.
inline std::array<double, 3> curvilinear_map(double u, double v, double w) {
    double x = 0.25 * u + 0.08 * v + 0.03 * std::sin(0.9 * v + 0.4 * w);
    double y = 0.2 * v + 0.05 * w + 0.02 * std::cos(0.7 * u);
    double z = 0.3 * w + 0.04 * u + 0.015 * std::sin(1.1 * u + 0.5 * v);
    const double a = 0.6, b = -0.35;  // rotations about z, then x
    const double x1 = std::cos(a) * x - std::sin(a) * y, y1 = std::sin(a) * x + std::cos(a) * y;
    const double y2 = std::cos(b) * y1 - std::sin(b) * z, z2 = std::sin(b) * y1 + std::cos(b) * z;
    return {x1 + 1.0, y2 - 2.0, z2 + 0.5};
}

inline float3 to_float3(const std::array<double, 3>& p) {
    return make_float3(float(p[0]), float(p[1]), float(p[2]));
}

inline grid curvilinear_grid(int64_t nx, int64_t ny, int64_t nz) {
    grid g{nx, ny, nz, {}};
    for (int64_t z = 0; z < nz; ++z)
        for (int64_t y = 0; y < ny; ++y)
            for (int64_t x = 0; x < nx; ++x) g.vertices.push_back(to_float3(curvilinear_map(x, y, z)));
    return g;
}

// A grid with its map from parameter coordinates (vertex units along x, y,
// z) to positions, and the inverse, in double.
struct mapped_grid {
    grid g;
    std::function<std::array<double, 3>(const std::array<double, 3>&)> to_param;
    std::function<std::array<double, 3>(const std::array<double, 3>&)> to_position;
};

using vec3 = std::array<double, 3>;
using mat3 = std::array<vec3, 3>;

// The determinant of the matrix with rows a, b, c: a.(b x c).
inline double det3(const vec3& a, const vec3& b, const vec3& c) {
    return a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
}
inline double det3(const mat3& m) { return det3(m[0], m[1], m[2]); }

inline constexpr double u32 = 1.0 / 16777216.0;  // float32 unit roundoff, 2^-24

// A lattice of n vertices per axis mapped by x = o + h * L * (i, j, k),
// computed in double and rounded once to float.
struct lattice {
    int64_t nx, ny, nz;
    double h;
    mat3 L;
    vec3 o;
    vec3 map(double i, double j, double k) const {
        vec3 x;
        for (int a = 0; a < 3; ++a) x[a] = o[a] + h * (L[a][0] * i + L[a][1] * j + L[a][2] * k);
        return x;
    }
    // Parameter coordinates of a position (the inverse map, in double).
    vec3 param(const vec3& x) const {
        const double d = det3(L);
        vec3 r, out;
        for (int a = 0; a < 3; ++a) r[a] = (x[a] - o[a]) / h;
        for (int c = 0; c < 3; ++c) {
            mat3 m = L;
            for (int a = 0; a < 3; ++a) m[a][c] = r[a];
            out[c] = det3(m) / d;
        }
        return out;
    }
    mapped_grid mapped() const {
        const lattice self = *this;
        return {make(), [self](const vec3& x) { return self.param(x); },
                [self](const vec3& c) { return self.map(c[0], c[1], c[2]); }};
    }
    grid make() const {
        grid g{nx, ny, nz, {}};
        for (int64_t z = 0; z < nz; ++z)
            for (int64_t y = 0; y < ny; ++y)
                for (int64_t x = 0; x < nx; ++x) g.vertices.push_back(to_float3(map(double(x), double(y), double(z))));
        return g;
    }
};

inline const mat3 axis_aligned = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// Rotation by angle a about the axis n (normalised here).
inline mat3 rotation(vec3 n, double a) {
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (double& c : n) c /= len;
    const double c = std::cos(a), s = std::sin(a), t = 1 - c;
    return {{{t * n[0] * n[0] + c, t * n[0] * n[1] - s * n[2], t * n[0] * n[2] + s * n[1]},
             {t * n[0] * n[1] + s * n[2], t * n[1] * n[1] + c, t * n[1] * n[2] - s * n[0]},
             {t * n[0] * n[2] - s * n[1], t * n[1] * n[2] + s * n[0], t * n[2] * n[2] + c}}};
}

// Sheared, unequal spacings per axis.
inline const mat3 sheared = {{{1, 0.3, -0.2}, {0, 0.8, 0.35}, {0.1, 0, 0.6}}};

inline vec3 as_vec(float3 p) { return {p.x, p.y, p.z}; }


// A grid of nx x ny x nz vertices placed by `to_position` at their integer
// parameters, with the inverse map `to_param`.
inline mapped_grid make_mapped(int64_t nx, int64_t ny, int64_t nz,
                               std::function<std::array<double, 3>(const std::array<double, 3>&)> to_position,
                               std::function<std::array<double, 3>(const std::array<double, 3>&)> to_param) {
    mapped_grid m{{nx, ny, nz, {}}, std::move(to_param), std::move(to_position)};
    for (int64_t k = 0; k < nz; ++k)
        for (int64_t j = 0; j < ny; ++j)
            for (int64_t i = 0; i < nx; ++i)
                m.g.vertices.push_back(to_float3(m.to_position({double(i), double(j), double(k)})));
    return m;
}

// The volume scanned by a matrix array, in metres: range r from r0 to r1
// along x (nr vertices), azimuth theta within +-theta_max along y, elevation
// phi within +-phi_max along z; position r (sin theta, sin phi,
// sqrt(1 - sin^2 theta - sin^2 phi)). Faces of constant range lie on spheres
// (not planar); faces of constant azimuth or elevation hold two rays from the
// origin (planar).
inline mapped_grid sector_volume(int64_t nr, int64_t na, int64_t ne, double r0 = 0.010, double r1 = 0.060,
                                 double theta_max = 0.5236, double phi_max = 0.35) {
    const double dr = (r1 - r0) / double(nr - 1), dt = 2 * theta_max / double(na - 1),
                 dp = 2 * phi_max / double(ne - 1);
    return make_mapped(
        nr, na, ne,
        [=](const std::array<double, 3>& c) {
            const double r = r0 + dr * c[0], st = std::sin(-theta_max + dt * c[1]),
                         sp = std::sin(-phi_max + dp * c[2]);
            return std::array<double, 3>{r * st, r * sp, r * std::sqrt(1 - st * st - sp * sp)};
        },
        [=](const std::array<double, 3>& p) {
            const double r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
            return std::array<double, 3>{(r - r0) / dr, (std::asin(p[0] / r) + theta_max) / dt,
                                         (std::asin(p[1] / r) + phi_max) / dp};
        });
}

// The image plane of a phased array extruded over a few elevation planes, in
// metres: range along x, azimuth within +-theta_max along y (position
// (r sin theta, e, r cos theta)), elevation e along z from -e_max to e_max.
// Every face is planar.
inline mapped_grid sector_plane(int64_t nr, int64_t na, int64_t ne, double r0 = 0.010, double r1 = 0.060,
                                double theta_max = 0.5236, double e_max = 0.002) {
    const double dr = (r1 - r0) / double(nr - 1), dt = 2 * theta_max / double(na - 1),
                 de = 2 * e_max / double(ne - 1);
    return make_mapped(
        nr, na, ne,
        [=](const std::array<double, 3>& c) {
            const double r = r0 + dr * c[0], t = -theta_max + dt * c[1];
            return std::array<double, 3>{r * std::sin(t), -e_max + de * c[2], r * std::cos(t)};
        },
        [=](const std::array<double, 3>& p) {
            return std::array<double, 3>{(std::sqrt(p[0] * p[0] + p[2] * p[2]) - r0) / dr,
                                         (std::atan2(p[0], p[2]) + theta_max) / dt, (p[1] + e_max) / de};
        });
}

// The six tetrahedra of a cell as corner offsets (x, y, z), in stored order.
inline const std::array<std::array<std::array<int, 3>, 4>, 6>& cell_split() {
    static const std::array<std::array<std::array<int, 3>, 4>, 6> split = {{
        {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
        {{{1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {1, 1, 1}}},
        {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}}},
        {{{0, 1, 0}, {0, 0, 1}, {0, 1, 1}, {1, 1, 1}}},
        {{{1, 0, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}}},
        {{{0, 0, 1}, {0, 1, 1}, {1, 0, 1}, {1, 1, 1}}},
    }};
    return split;
}

// Six per cell.
inline size_t cell_tetrahedra(int64_t nx, int64_t ny, int64_t nz) { return size_t(6 * (nx - 1) * (ny - 1) * (nz - 1)); }

// Every tetrahedron of a grid, in index order: the six of each cell (cells x
// fastest, then y, z), then a bridge across every interior face normal to x
// (faces x fastest), then across every interior face normal to y. A bridge is
// spanned by the face's four vertices: (c100, c110, c101, c111) of the cell
// below the face normal to x, (c010, c110, c011, c111) normal to y.
inline std::vector<std::array<int32_t, 4>> reference_tetrahedra(int64_t nx, int64_t ny, int64_t nz) {
    std::vector<std::array<int32_t, 4>> out;
    auto id = [&](int64_t x, int64_t y, int64_t z) { return int32_t(x + nx * (y + ny * z)); };
    for (int64_t cz = 0; cz + 1 < nz; ++cz)
        for (int64_t cy = 0; cy + 1 < ny; ++cy)
            for (int64_t cx = 0; cx + 1 < nx; ++cx)
                for (const auto& tet : cell_split()) {
                    std::array<int32_t, 4> ids{};
                    for (int k = 0; k < 4; ++k) ids[k] = id(cx + tet[k][0], cy + tet[k][1], cz + tet[k][2]);
                    out.push_back(ids);
                }
    for (int64_t cz = 0; cz + 1 < nz; ++cz)
        for (int64_t cy = 0; cy + 1 < ny; ++cy)
            for (int64_t cx = 0; cx + 2 < nx; ++cx)
                out.push_back({id(cx + 1, cy, cz), id(cx + 1, cy + 1, cz), id(cx + 1, cy, cz + 1),
                               id(cx + 1, cy + 1, cz + 1)});
    for (int64_t cz = 0; cz + 1 < nz; ++cz)
        for (int64_t cy = 0; cy + 2 < ny; ++cy)
            for (int64_t cx = 0; cx + 1 < nx; ++cx)
                out.push_back({id(cx, cy + 1, cz), id(cx + 1, cy + 1, cz), id(cx, cy + 1, cz + 1),
                               id(cx + 1, cy + 1, cz + 1)});
    return out;
}

// Barycentric weights of p in tetrahedron t (double, by Cramer's rule on the
// float positions); false for one whose determinant is below 1e-13 of L A (L
// the sum of its edges' 1-norms, A the sum of their pairwise products), which
// covers nothing at double precision.
inline bool barycentric(const grid& g, const std::array<int32_t, 4>& t, const vec3& p, std::array<double, 4>* w) {
    vec3 x[4], e[3], r;
    for (size_t k = 0; k < 4; ++k) x[k] = as_vec(g.vertices[size_t(t[k])]);
    double n[3] = {0, 0, 0};
    for (size_t a = 0; a < 3; ++a) {
        for (size_t k = 0; k < 3; ++k) e[k][a] = x[k + 1][a] - x[0][a], n[k] += std::fabs(e[k][a]);
        r[a] = p[a] - x[0][a];
    }
    const double d = det3(e[0], e[1], e[2]);
    const double la = (n[0] + n[1] + n[2]) * (n[0] * n[1] + n[0] * n[2] + n[1] * n[2]);
    if (!(std::fabs(d) > 1e-13 * la)) return false;
    const double w1 = det3(r, e[1], e[2]) / d, w2 = det3(e[0], r, e[2]) / d, w3 = det3(e[0], e[1], r) / d;
    *w = {1 - w1 - w2 - w3, w1, w2, w3};
    return true;
}

// How far an answer (vertex ids, float weights) places p: the distance from
// sum_k w_k X_k to p, in double precision.
inline double placement_error(const grid& g, int4 id, float4 w, float3 p) {
    const int32_t v[4] = {id.x, id.y, id.z, id.w};
    const double wk[4] = {w.x, w.y, w.z, w.w};
    double s2 = 0;
    for (int a = 0; a < 3; ++a) {
        double s = 0;
        for (int k = 0; k < 4; ++k) s += wk[k] * as_vec(g.vertices[size_t(v[k])])[size_t(a)];
        const double d = s - as_vec(p)[size_t(a)];
        s2 += d * d;
    }
    return std::sqrt(s2);
}

// The longest edge of the tetrahedron with vertex ids id.
inline double longest_edge(const grid& g, int4 id) {
    const int32_t v[4] = {id.x, id.y, id.z, id.w};
    double l = 0;
    for (int a = 0; a < 4; ++a)
        for (int b = a + 1; b < 4; ++b) {
            const vec3 x = as_vec(g.vertices[size_t(v[a])]), y = as_vec(g.vertices[size_t(v[b])]);
            l = std::max(l, std::sqrt((x[0] - y[0]) * (x[0] - y[0]) + (x[1] - y[1]) * (x[1] - y[1]) +
                                      (x[2] - y[2]) * (x[2] - y[2])));
        }
    return l;
}

// Whether an answer that differs from the float32 exact test's places the
// point at least as well: within the reference's own placement error plus a
// rounding of the float32 weights (2^-22 of the longest edge).
inline bool places_as_well(const grid& g, float3 p, int4 id, float4 w, int4 ref_id, float4 ref_w) {
    return placement_error(g, id, w, p) <=
           placement_error(g, ref_id, ref_w, p) + std::ldexp(std::max(longest_edge(g, id), longest_edge(g, ref_id)), -22);
}

inline double min_weight(const std::array<double, 4>& w) {
    return std::min(std::min(w[0], w[1]), std::min(w[2], w[3]));
}

// ---- location by the exact test alone ----------------------------------------
// The six tetrahedra of each cell entered into the 128^3 lattice cells that
// their quantised boxes cover; a point's candidates are those of its lattice
// cell in ascending index order, a candidate flat up to rounding is skipped,
// and the first whose float32 weights are all >= 0 answers. The arithmetic is
// the kernel's, operation by operation; the flatness rule is the absolute
// |det| < 1e-12 or the relative |det| <= 2^-19 m A.
class exact_reference {
public:
    exact_reference(const grid& g, bool absolute_threshold)
        : g_(g), absolute_(absolute_threshold), tets_(reference_tetrahedra(g.nx, g.ny, g.nz)) {
        tets_.resize(cell_tetrahedra(g.nx, g.ny, g.nz));
        lo_ = hi_ = g.vertices[0];
        for (const float3& v : g.vertices) {
            lo_ = make_float3(std::min(lo_.x, v.x), std::min(lo_.y, v.y), std::min(lo_.z, v.z));
            hi_ = make_float3(std::max(hi_.x, v.x), std::max(hi_.y, v.y), std::max(hi_.z, v.z));
        }
        scale_ = {127.0f / (hi_.x - lo_.x), 127.0f / (hi_.y - lo_.y), 127.0f / (hi_.z - lo_.z)};
        for (size_t t = 0; t < tets_.size(); ++t) {
            std::array<int32_t, 3> a = {1 << 30, 1 << 30, 1 << 30}, b = {-1, -1, -1};
            for (int32_t v : tets_[t]) {
                const auto q = quantize(g.vertices[size_t(v)]);
                for (int k = 0; k < 3; ++k) a[k] = std::min(a[k], q[k]), b[k] = std::max(b[k], q[k]);
            }
            for (int k = 0; k < 3; ++k) a[k] = std::max(a[k], 0), b[k] = std::min(b[k], 127);
            boxes_.push_back({a[0], a[1], a[2], b[0], b[1], b[2]});
            // Listed in every block of 16^3 lattice cells that the box meets.
            for (int32_t z = a[2] >> 4; z <= b[2] >> 4; ++z)
                for (int32_t y = a[1] >> 4; y <= b[1] >> 4; ++y)
                    for (int32_t x = a[0] >> 4; x <= b[0] >> 4; ++x)
                        blocks_[size_t(x + 8 * (y + 8 * z))].push_back(int32_t(t));
        }
    }

    // False when no candidate accepts p; otherwise the tetrahedron's vertex
    // ids, the weights and the nearest vertex.
    bool locate(float3 p, int4* id, float4* w, int32_t* nearest) const {
        const auto q = quantize(p);
        if ((q[0] | q[1] | q[2]) < 0 || q[0] > 127 || q[1] > 127 || q[2] > 127) return false;
        for (int32_t t : blocks_[size_t((q[0] >> 4) + 8 * ((q[1] >> 4) + 8 * (q[2] >> 4)))]) {
            const auto& b = boxes_[size_t(t)];
            if (q[0] < b[0] || q[1] < b[1] || q[2] < b[2] || q[0] > b[3] || q[1] > b[4] || q[2] > b[5]) continue;
            const auto& s = tets_[size_t(t)];
            const float3 x0 = g_.vertices[size_t(s[0])];
            const float3 e1 = sub(g_.vertices[size_t(s[1])], x0), e2 = sub(g_.vertices[size_t(s[2])], x0),
                         e3 = sub(g_.vertices[size_t(s[3])], x0), r = sub(p, x0);
            const float3 e23 = cross(e2, e3);
            const float det = dot(e1, e23);
            if (absolute_) {
                if (std::fabs(det) < 9.99999996e-13f) continue;
            } else {
                auto sum_abs = [](float3 v) {
                    return __fadd_rn(__fadd_rn(std::fabs(v.x), std::fabs(v.y)), std::fabs(v.z));
                };
                const float n1 = sum_abs(e1), n2 = sum_abs(e2), n3 = sum_abs(e3), n12 = __fadd_rn(n1, n2);
                const float m0 = std::fmax(std::fmax(std::fabs(x0.x), std::fabs(x0.y)), std::fabs(x0.z));
                const float m = __fadd_rn(m0, __fadd_rn(n12, n3));
                const float area = __fmaf_rn(n1, n2, __fmul_rn(n3, n12));
                const float a = std::fabs(det);
                if (a <= __fmul_rn(__fmul_rn(m, 0x1p-19f), area) || a == INFINITY) continue;
            }
            auto divide = [](float a, float b) { return __fmul_rn(a / b, 1.0f); };
            const float w1 = divide(dot(r, e23), det), w2 = divide(dot(e1, cross(r, e3)), det),
                        w3 = divide(dot(e1, cross(e2, r)), det);
            const float w0 = __fsub_rn(__fsub_rn(__fsub_rn(1.0f, w1), w2), w3);
            if (!(w0 >= 0.0f) || !(w1 >= 0.0f) || !(w2 >= 0.0f) || !(w3 >= 0.0f)) continue;
            *id = make_int4(s[0], s[1], s[2], s[3]);
            *w = make_float4(w0, w1, w2, w3);
            const int32_t first = w0 > w1 ? s[0] : s[1], second = w2 > w3 ? s[2] : s[3];
            *nearest = (w0 > w1 ? w0 : w1) > (w2 > w3 ? w2 : w3) ? first : second;
            return true;
        }
        return false;
    }

private:
    std::array<int32_t, 3> quantize(float3 p) const {
        auto q = [](float v, float lo, float s) { return int32_t(__float2uint_rn(__fmul_rn(s, __fsub_rn(v, lo)))); };
        return {q(p.x, lo_.x, scale_[0]), q(p.y, lo_.y, scale_[1]), q(p.z, lo_.z, scale_[2])};
    }
    static float3 sub(float3 a, float3 b) {
        return make_float3(__fsub_rn(a.x, b.x), __fsub_rn(a.y, b.y), __fsub_rn(a.z, b.z));
    }
    static float3 cross(float3 a, float3 b) {
        return make_float3(__fsub_rn(__fmul_rn(a.y, b.z), __fmul_rn(a.z, b.y)),
                           __fsub_rn(__fmul_rn(a.z, b.x), __fmul_rn(a.x, b.z)),
                           __fsub_rn(__fmul_rn(a.x, b.y), __fmul_rn(a.y, b.x)));
    }
    static float dot(float3 a, float3 b) { return __fmaf_rn(a.z, b.z, __fmaf_rn(a.x, b.x, __fmul_rn(a.y, b.y))); }

    const grid& g_;
    bool absolute_;
    std::vector<std::array<int32_t, 4>> tets_;
    float3 lo_, hi_;
    std::array<float, 3> scale_;
    std::vector<std::array<int32_t, 6>> boxes_;           // lattice box of each tetrahedron, lo and hi
    std::vector<std::vector<int32_t>> blocks_ = std::vector<std::vector<int32_t>>(512);
};

// ---- the region a grid covers, in double precision ----------------------------
// The closed union of the grid's tetrahedra and bridges, on the float
// positions: depth(p) is the largest, over the tetrahedra of the cells within
// one of p's parameter cell, of p's smallest barycentric weight. It is >= 0
// for a point of the union (up to double rounding) and negative outside.
// A tetrahedron whose determinant is below 1e-13 of L A (L the sum of its
// edges' 1-norms, A the sum of their pairwise products) covers nothing.
class coverage_model {
public:
    using vec = std::array<double, 3>;
    // `to_param` maps a position to approximate parameter coordinates
    // (vertex units along x, y, z).
    coverage_model(const grid& g, std::function<vec(const vec&)> to_param)
        : g_(g), to_param_(std::move(to_param)), tets_(reference_tetrahedra(g.nx, g.ny, g.nz)) {
        for (size_t t = 0; t < tets_.size(); ++t) index_[key(tets_[t])] = int32_t(t);
    }

    const std::vector<std::array<int32_t, 4>>& tetrahedra() const { return tets_; }

    // The index of a tetrahedron given by its vertex ids, or -1.
    int32_t find(int4 id) const {
        const auto it = index_.find(key({id.x, id.y, id.z, id.w}));
        return it == index_.end() ? -1 : it->second;
    }

    // Barycentric weights of p in tetrahedron t; false when it is degenerate.
    bool weights(size_t t, const vec& p, std::array<double, 4>* w) const { return barycentric(g_, tets_[t], p, w); }

    double depth(const vec& p) const {
        const vec c = to_param_(p);
        const int64_t n[3] = {g_.nx - 1, g_.ny - 1, g_.nz - 1};
        int64_t lo[3], hi[3];
        for (int a = 0; a < 3; ++a) {
            if (!(c[size_t(a)] > -2.0 && c[size_t(a)] < double(n[a]) + 2.0)) return -1e300;
            const int64_t k = int64_t(std::floor(c[size_t(a)]));
            lo[a] = std::max<int64_t>(k - 1, 0), hi[a] = std::min<int64_t>(k + 1, n[a] - 1);
        }
        double best = -1e300;
        std::array<double, 4> w;
        const size_t cells6 = cell_tetrahedra(g_.nx, g_.ny, g_.nz);
        const size_t bx = size_t((g_.nx - 2) * (g_.ny - 1) * (g_.nz - 1));
        for (int64_t z = lo[2]; z <= hi[2]; ++z)
            for (int64_t y = lo[1]; y <= hi[1]; ++y)
                for (int64_t x = lo[0]; x <= hi[0]; ++x) {
                    std::vector<size_t> ts;
                    const size_t cell = size_t(x + n[0] * (y + n[1] * z));
                    for (size_t k = 0; k < 6; ++k) ts.push_back(6 * cell + k);
                    if (x + 1 < n[0]) ts.push_back(cells6 + size_t(x + (n[0] - 1) * (y + n[1] * z)));
                    if (y + 1 < n[1]) ts.push_back(cells6 + bx + size_t(x + n[0] * (y + (n[1] - 1) * z)));
                    for (size_t t : ts)
                        if (weights(t, p, &w)) best = std::max(best, min_weight(w));
                }
        return best;
    }

    vec pos(int32_t v) const {
        const float3 f = g_.vertices[size_t(v)];
        return {f.x, f.y, f.z};
    }

private:
    static std::array<int32_t, 4> key(std::array<int32_t, 4> t) {
        std::sort(t.begin(), t.end());
        return t;
    }

    const grid& g_;
    std::function<vec(const vec&)> to_param_;
    std::vector<std::array<int32_t, 4>> tets_;
    std::map<std::array<int32_t, 4>, int32_t> index_;
};

}  // namespace interp_test
