// Point location in grids of thin cells: needles (two short edges s, one
// long edge L) and plates (one short edge, two long), up to L/s = 1000, on
// rotated and mirrored lattices, and the volume of a matrix array next to its
// apex, where the cells narrow to a point. Every point of the region gets a
// value in both modes, every linear answer is a tetrahedron of the grid whose
// weights place the point within 1e-3 s + 3e-4 L, the nearest vertex is a
// vertex of the point's cell, and points farther than 2e-3 s + 1e-4 L from
// the region get the fill value. The region is decided by a plain
// double-precision model of the tetrahedra on the float vertex positions.
#include <algorithm>
#include <sstream>
#include <string>

#include "interp_test_util.h"

using namespace interp_test;
using kavel::detail::raw;

namespace {

vec3 sub(const vec3& a, const vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const vec3& a, const vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
vec3 cross(const vec3& a, const vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const vec3& a) { return std::sqrt(dot(a, a)); }

// Distance from p to the segment ab (a point when a == b).
double segment_distance(const vec3& p, const vec3& a, const vec3& b) {
    const vec3 ab = sub(b, a), ap = sub(p, a);
    const double len2 = dot(ab, ab);
    const double t = len2 > 0 ? std::clamp(dot(ap, ab) / len2, 0.0, 1.0) : 0.0;
    return norm({ap[0] - t * ab[0], ap[1] - t * ab[1], ap[2] - t * ab[2]});
}

// Distance from p to the triangle abc: to its plane when p projects inside
// it, otherwise to the nearest edge (which also covers degenerate triangles).
double triangle_distance(const vec3& p, const vec3& a, const vec3& b, const vec3& c) {
    const vec3 n = cross(sub(b, a), sub(c, a));
    const double nn = dot(n, n);
    if (nn > 0 && dot(cross(sub(b, a), sub(p, a)), n) >= 0 && dot(cross(sub(c, b), sub(p, b)), n) >= 0 &&
        dot(cross(sub(a, c), sub(p, c)), n) >= 0)
        return std::fabs(dot(sub(p, a), n)) / std::sqrt(nn);
    return std::min({segment_distance(p, a, b), segment_distance(p, b, c), segment_distance(p, c, a)});
}

// The region of a grid in double precision: the union of its tetrahedra (six
// per cell, a bridge across every interior face normal to x or y) on the
// float vertex positions. A point's candidates are the tetrahedra of the
// cells around its parameter cell; `reach(p, d)` gives, per axis, how many
// cells around it hold every tetrahedron within distance d of p.
class region {
public:
    enum kind { inside, outside, undecided };
    using reach_fn = std::function<std::array<int64_t, 3>(const vec3&, double)>;

    region(const grid& g, std::function<vec3(const vec3&)> to_param, reach_fn reach)
        : g_(g),
          to_param_(std::move(to_param)),
          reach_(std::move(reach)),
          tets_(reference_tetrahedra(g.nx, g.ny, g.nz)),
          n_{g.nx - 1, g.ny - 1, g.nz - 1} {}

    vec3 param(const vec3& p) const { return to_param_(p); }
    vec3 pos(int64_t v) const { return as_vec(g_.vertices[size_t(v)]); }

    // The parameter cell of p, clamped to the grid.
    std::array<int64_t, 3> cell_of(const vec3& p) const {
        const vec3 c = param(p);
        std::array<int64_t, 3> k;
        for (size_t a = 0; a < 3; ++a)
            k[a] = std::clamp<int64_t>(int64_t(std::floor(std::clamp(c[a], -1.0, double(n_[a])))), 0, n_[a] - 1);
        return k;
    }

    // The shortest (not zero) and longest of the twelve edges of a cell.
    std::pair<double, double> edges(const std::array<int64_t, 3>& k) const {
        double s = 1e300, l = 0;
        for (int c = 0; c < 8; ++c)
            for (int a = 0; a < 3; ++a) {
                if (c & (1 << a)) continue;
                const vec3 e = sub(corner(k, c | (1 << a)), corner(k, c));
                const double len = norm(e);
                if (len > 0) s = std::min(s, len);
                l = std::max(l, len);
            }
        return {s, l};
    }

    // Inside: some tetrahedron holds p (its smallest weight >= -1e-12).
    // Outside: every tetrahedron is farther than d. Undecided otherwise.
    kind classify(const vec3& p, double d) const {
        const std::array<int64_t, 3> own = cell_of(p);
        std::array<double, 4> w;
        for (size_t t : cell_tets(own))
            if (barycentric(g_, tets_[t], p, &w) && min_weight(w) >= -1e-12) return inside;
        const vec3 c = param(p);
        const std::array<int64_t, 3> r = reach_(p, d);
        int64_t lo[3], hi[3];
        for (size_t a = 0; a < 3; ++a) {
            if (!(std::fabs(c[a]) < 1e9)) return outside;
            const int64_t f = int64_t(std::floor(c[a]));
            lo[a] = std::max<int64_t>(f - r[a], 0), hi[a] = std::min<int64_t>(f + r[a], n_[a] - 1);
        }
        std::vector<size_t> near;  // tetrahedra of cells whose box comes within d of p
        for (int64_t z = lo[2]; z <= hi[2]; ++z)
            for (int64_t y = lo[1]; y <= hi[1]; ++y)
                for (int64_t x = lo[0]; x <= hi[0]; ++x) {
                    const std::array<int64_t, 3> k = {x, y, z};
                    vec3 blo = corner(k, 0), bhi = blo;
                    for (int v = 1; v < 8; ++v) {
                        const vec3 q = corner(k, v);
                        for (size_t a = 0; a < 3; ++a) blo[a] = std::min(blo[a], q[a]), bhi[a] = std::max(bhi[a], q[a]);
                    }
                    bool in_box = true;
                    for (size_t a = 0; a < 3; ++a) in_box = in_box && p[a] >= blo[a] - d && p[a] <= bhi[a] + d;
                    if (!in_box) continue;
                    for (size_t t : cell_tets(k)) {
                        if (barycentric(g_, tets_[t], p, &w) && min_weight(w) >= -1e-12) return inside;
                        near.push_back(t);
                    }
                }
        for (size_t t : near) {
            const auto& s = tets_[t];
            const vec3 x[4] = {pos(s[0]), pos(s[1]), pos(s[2]), pos(s[3])};
            if (std::min({triangle_distance(p, x[1], x[2], x[3]), triangle_distance(p, x[0], x[2], x[3]),
                          triangle_distance(p, x[0], x[1], x[3]), triangle_distance(p, x[0], x[1], x[2])}) <= d)
                return undecided;
        }
        return outside;
    }

    // Whether ids (in any order) are the vertices of a tetrahedron of the
    // grid: looked up among the cells next to the smallest corner they span.
    bool is_tetrahedron(int4 id) const {
        std::array<int32_t, 4> s = {id.x, id.y, id.z, id.w};
        int64_t lo[3] = {g_.nx, g_.ny, g_.nz};
        for (int32_t v : s) {
            if (v < 0 || v >= g_.count()) return false;
            const int64_t c[3] = {v % g_.nx, v / g_.nx % g_.ny, v / (g_.nx * g_.ny)};
            for (size_t a = 0; a < 3; ++a) lo[a] = std::min(lo[a], c[a]);
        }
        std::sort(s.begin(), s.end());
        for (int64_t z = lo[2] - 1; z <= lo[2]; ++z)
            for (int64_t y = lo[1] - 1; y <= lo[1]; ++y)
                for (int64_t x = lo[0] - 1; x <= lo[0]; ++x) {
                    if (x < 0 || y < 0 || z < 0 || x >= n_[0] || y >= n_[1] || z >= n_[2]) continue;
                    for (size_t t : cell_tets({x, y, z})) {
                        std::array<int32_t, 4> r = tets_[t];
                        std::sort(r.begin(), r.end());
                        if (r == s) return true;
                    }
                }
        return false;
    }

private:
    vec3 corner(const std::array<int64_t, 3>& k, int c) const {
        return as_vec(g_.at(k[0] + (c & 1), k[1] + ((c >> 1) & 1), k[2] + ((c >> 2) & 1)));
    }

    // The six tetrahedra of a cell and the bridges across its faces normal
    // to x and y, as indices into reference_tetrahedra's list.
    std::vector<size_t> cell_tets(const std::array<int64_t, 3>& k) const {
        const int64_t x = k[0], y = k[1], z = k[2];
        const size_t cells6 = cell_tetrahedra(g_.nx, g_.ny, g_.nz);
        const size_t bx = size_t((n_[0] - 1) * n_[1] * n_[2]);
        std::vector<size_t> out;
        const size_t cell = size_t(x + n_[0] * (y + n_[1] * z));
        for (size_t t = 0; t < 6; ++t) out.push_back(6 * cell + t);
        for (int64_t fx = x - 1; fx <= x; ++fx)  // bridge above cell fx, normal to x
            if (fx >= 0 && fx + 1 < n_[0]) out.push_back(cells6 + size_t(fx + (n_[0] - 1) * (y + n_[1] * z)));
        for (int64_t fy = y - 1; fy <= y; ++fy)
            if (fy >= 0 && fy + 1 < n_[1]) out.push_back(cells6 + bx + size_t(x + n_[0] * (fy + (n_[1] - 1) * z)));
        return out;
    }

    const grid& g_;
    std::function<vec3(const vec3&)> to_param_;
    reach_fn reach_;
    std::vector<std::array<int32_t, 4>> tets_;
    int64_t n_[3];
};

// A query point, what the model says of it, and how far from it its linear
// answer may place it.
struct probe {
    float3 q;
    region::kind kind;
    double tol;
};

struct report {
    bool planned = false;  // a plan was built (a failure is reported where it happens)
    int inside = 0, holes_linear = 0, holes_nearest = 0;
    int outside = 0, leaks_linear = 0, leaks_nearest = 0;
    int misplaced = 0;     // linear answers farther from the point than the tolerance
    double worst = 0;      // the largest distance of an answer from its point, in units
    int foreign = 0;       // not a tetrahedron of the grid, or weights not >= 0 summing to one
    int far_vertex = 0;    // nearest vertices outside the point's cell
    int bad_values = 0;    // interpolated coordinates off the point, or fill values not where they belong
    std::string examples;  // the first fault of each kind (one line a point)
    size_t last = SIZE_MAX;
    void fault(int& counter, size_t point, const std::string& what) {
        if (counter++ == 0 && point != last) examples += "\n  " + what, last = point;
    }
    bool clean() const {
        return holes_linear + holes_nearest + leaks_linear + leaks_nearest + misplaced + foreign + far_vertex +
                   bad_values ==
               0;
    }
};

std::string str(const vec3& p) {
    std::ostringstream o;
    o.precision(9);
    o << "(" << p[0] << ", " << p[1] << ", " << p[2] << ")";
    return o.str();
}

class thin_cells : public context_test {
protected:
    // Locates the probes in linear mode, samples the vertex coordinates
    // there through the public call, locates them again in nearest mode,
    // and checks every answer. Distances are reported in `unit` (`unit_name`);
    // `eps` is the slack, in parameter units per axis, of the nearest vertex's
    // cell (rounding of the vertices, faces that are not planar).
    report check(const grid& g, const region& model, const std::vector<probe>& probes, const vec3& eps, double unit,
                 const char* unit_name) {
        report r;
        const size_t n = probes.size();
        std::vector<float3> q(n);
        for (size_t i = 0; i < n; ++i) q[i] = probes[i].q;
        plan_owner plan;
        EXPECT_EQ(kavel_create_interpolation_plan(ctx, &plan.p, g.nx, g.ny, g.nz, g.vertices.data(), 1), 0)
            << "the plan of a grid of " << g.nx << " x " << g.ny << " x " << g.nz << " vertices";
        if (plan.p == nullptr) return r;
        r.planned = true;
        EXPECT_EQ(kavel_interpolation_preprocess(ctx, plan.p, int64_t(n), q.data()), 0);

        // The field of the vertex coordinates, (3, nz, ny, nx): a linear
        // answer samples the point it places, a point not found the fill.
        const size_t G = size_t(g.count());
        std::vector<double> field(3 * G), value(3 * n);
        for (size_t v = 0; v < G; ++v)
            for (size_t a = 0; a < 3; ++a) field[a * G + v] = as_vec(g.vertices[v])[a];
        const kavel_test::desc fd({3, g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT64);
        const double fill = -1e30;
        EXPECT_EQ(kavel_interpolation(ctx, plan.p, int64_t(n), nullptr, fd.d, field.data(), value.data(), &fill), 0);
        EXPECT_EQ(cudaStreamSynchronize(ctx->stream), cudaSuccess);
        const std::vector<int4> ids(raw(plan.p->vertex_ids), raw(plan.p->vertex_ids) + n);
        const std::vector<float4> w(raw(plan.p->weights), raw(plan.p->weights) + n);
        plan.p->mode = 0;
        EXPECT_EQ(kavel_interpolation_preprocess(ctx, plan.p, int64_t(n), q.data()), 0);
        const std::vector<int32_t> nearest(raw(plan.p->nearest), raw(plan.p->nearest) + n);

        double magnitude = 0;
        for (const float3& v : g.vertices)
            magnitude = std::max({magnitude, std::fabs(double(v.x)), std::fabs(double(v.y)), std::fabs(double(v.z))});
        for (size_t i = 0; i < n; ++i) {
            const vec3 p = as_vec(q[i]);
            const std::string at = "point " + str(p) + " (parameters " + str(model.param(p)) + ")";
            const bool located = ids[i].x != -1, picked = nearest[i] != -1;
            // An answer for a point outside is a leak, counted as such; the
            // answers for the other points are checked below.
            const bool judged = probes[i].kind != region::outside;
            if (probes[i].kind == region::inside) {
                ++r.inside;
                if (!located) r.fault(r.holes_linear, i, at + " inside got no tetrahedron");
                if (!picked) r.fault(r.holes_nearest, i, at + " inside got no nearest vertex");
            } else if (probes[i].kind == region::outside) {
                ++r.outside;
                if (located) r.fault(r.leaks_linear, i, at + " outside got a tetrahedron");
                if (picked) r.fault(r.leaks_nearest, i, at + " outside got a nearest vertex");
            }

            if (!located) {
                if (value[i] != fill || value[n + i] != fill || value[2 * n + i] != fill)
                    r.fault(r.bad_values, i, at + ": no tetrahedron, yet no fill value");
            } else if (!model.is_tetrahedron(ids[i])) {
                r.fault(r.foreign, i, at + ": not a tetrahedron of the grid");
            } else {
                const int32_t v[4] = {ids[i].x, ids[i].y, ids[i].z, ids[i].w};
                const double wk[4] = {w[i].x, w[i].y, w[i].z, w[i].w};
                if (!(std::min({wk[0], wk[1], wk[2], wk[3]}) >= 0) ||
                    !(std::fabs(wk[0] + wk[1] + wk[2] + wk[3] - 1) <= 8 * u32))
                    r.fault(r.foreign, i, at + ": weights not >= 0 summing to one");
                vec3 s = {0, 0, 0};
                for (size_t k = 0; k < 4; ++k)
                    for (size_t a = 0; a < 3; ++a) s[a] += wk[k] * model.pos(v[k])[a];
                const double miss = norm(sub(s, p));
                if (judged) r.worst = std::max(r.worst, miss / unit);
                if (judged && miss > probes[i].tol)
                    r.fault(r.misplaced, i,
                            at + " placed at " + str(s) + ", " + std::to_string(miss / unit) + " " + unit_name +
                                " away (tolerance " + std::to_string(probes[i].tol / unit) + ")");
                // The sampled coordinates are the answer's position, up to
                // the rounding of a float64 sum.
                const vec3 f = {value[i], value[n + i], value[2 * n + i]};
                if (!(norm(sub(f, s)) <= 1e-12 * magnitude + 1e-6 * probes[i].tol))
                    r.fault(r.bad_values, i, at + ": coordinates sampled as " + str(f) + ", not " + str(s));
            }

            if (picked && judged) {
                // A vertex of the cell (on a face, of either cell), or one that
                // coincides with such a vertex (a collapsed apex).
                const int64_t vx = nearest[i] % g.nx, vy = nearest[i] / g.nx % g.ny, vz = nearest[i] / (g.nx * g.ny);
                const vec3 c = model.param(p);
                int64_t lo[3], hi[3];
                for (size_t a = 0; a < 3; ++a)
                    lo[a] = int64_t(std::floor(c[a] - eps[a])), hi[a] = int64_t(std::ceil(c[a] + eps[a]));
                bool ok = nearest[i] >= 0 && nearest[i] < g.count();
                if (ok && !(vx >= lo[0] && vx <= hi[0] && vy >= lo[1] && vy <= hi[1] && vz >= lo[2] && vz <= hi[2])) {
                    ok = false;
                    const float3 at_v = g.vertices[size_t(nearest[i])];
                    for (int64_t z = std::max<int64_t>(lo[2], 0); z <= std::min(hi[2], g.nz - 1); ++z)
                        for (int64_t y = std::max<int64_t>(lo[1], 0); y <= std::min(hi[1], g.ny - 1); ++y)
                            for (int64_t x = std::max<int64_t>(lo[0], 0); x <= std::min(hi[0], g.nx - 1); ++x) {
                                const float3 o = g.at(x, y, z);
                                ok = ok || (o.x == at_v.x && o.y == at_v.y && o.z == at_v.z);
                            }
                }
                if (!ok)
                    r.fault(r.far_vertex, i,
                            at + ": nearest vertex " + std::to_string(nearest[i]) + " at parameters (" +
                                std::to_string(vx) + ", " + std::to_string(vy) + ", " + std::to_string(vz) + ")");
            }
        }
        return r;
    }
};

std::ostream& operator<<(std::ostream& os, const report& r) {
    return os << r.inside << " inside: " << r.holes_linear << " holes (linear), " << r.holes_nearest
              << " holes (nearest); " << r.outside << " outside: " << r.leaks_linear << " given a tetrahedron, "
              << r.leaks_nearest << " given a vertex; " << r.misplaced << " misplaced, the worst " << r.worst
              << " away; " << r.foreign << " not a tetrahedron of the grid; " << r.far_vertex
              << " nearest vertices off the cell; " << r.bad_values << " sampled values wrong." << r.examples;
}

}  // namespace

namespace {

TEST_F(thin_cells, rotated_and_mirrored_lattices_of_needles_and_plates) {
    // Cells with short edges s = 1 and long edges L = aspect, rotated about a
    // generic axis, every other one mirrored (a lattice matrix of negative
    // determinant). `axis` is a needle's long axis or a plate's short one.
    // The cube shows that the model and the queries hold on ordinary cells.
    const struct {
        const char* shape;
        double aspect;
        int axis;
        bool mirrored;
        vec3 turn;
        double angle;
        std::array<int64_t, 3> n;
    } cases[] = {
        {"cube", 1, 0, true, {-2, 1, 0.5}, 1.9, {6, 5, 4}},    {"needle", 10, 2, false, {1, 2, 3}, 0.7, {5, 5, 5}},
        {"plate", 10, 0, true, {-2, 1, 0.5}, 1.9, {6, 5, 4}},  {"needle", 100, 0, true, {0.3, -1, 2}, 2.4, {5, 5, 5}},
        {"plate", 100, 2, false, {1, 1, -1}, 0.45, {5, 5, 5}}, {"needle", 300, 1, false, {2, -1, 1}, 1.2, {6, 5, 4}},
        {"plate", 300, 1, true, {-1, 3, 2}, 2.9, {5, 5, 5}},   {"needle", 1000, 0, true, {1, -2, -3}, 0.9, {5, 5, 5}},
        {"plate", 1000, 2, false, {3, 1, 2}, 2.2, {6, 5, 4}},
    };
    for (const auto& c : cases) {
        const std::string name =
            std::string(c.shape) + " " + std::to_string(int(c.aspect)) + ":1" + (c.mirrored ? " mirrored" : "");
        const bool needle = std::string(c.shape) == "needle";
        vec3 e;  // the cell's edges: long on a needle's axis, short on a plate's
        for (size_t a = 0; a < 3; ++a) e[a] = (int(a) == c.axis) == needle ? c.aspect : 1.0;
        const mat3 R = rotation(c.turn, c.angle);
        lattice lat{c.n[0], c.n[1], c.n[2], 1.0, {}, {0, 0, 0}};
        for (size_t a = 0; a < 3; ++a)
            for (size_t b = 0; b < 3; ++b) lat.L[a][b] = R[a][b] * e[b] * (c.mirrored && b == 2 ? -1 : 1);
        lat.o = lat.map(2.5, -3, 1.5);  // the origin a few cells away
        const mapped_grid m = lat.mapped();
        const double s = 1, L = c.aspect, tol = 1e-3 * s + 3e-4 * L, beyond = 2e-3 * s + 1e-4 * L;

        // Column a of the lattice matrix, and the distance between the
        // lattice planes normal to it: every tetrahedron within d of a point
        // lies within 1 + d / height cells of the point's cell along it.
        auto column = [&](size_t a) { return vec3{lat.L[0][a], lat.L[1][a], lat.L[2][a]}; };
        vec3 height;
        for (size_t a = 0; a < 3; ++a)
            height[a] = std::fabs(det3(lat.L)) / norm(cross(column((a + 1) % 3), column((a + 2) % 3)));
        const region model(m.g, m.to_param, [height](const vec3&, double d) {
            std::array<int64_t, 3> r;
            for (size_t a = 0; a < 3; ++a) r[a] = 1 + int64_t(std::ceil(d / height[a]));
            return r;
        });
        double magnitude = 0;
        for (const float3& v : m.g.vertices)
            magnitude = std::max({magnitude, std::fabs(double(v.x)), std::fabs(double(v.y)), std::fabs(double(v.z))});
        // Rounding the vertices and queries to float moves them by up to
        // u32 * magnitude per coordinate: the slack of the nearest vertex's
        // cell, and what the points beyond a face are moved on top.
        const double rounding = 8 * u32 * magnitude;
        vec3 eps;
        for (size_t a = 0; a < 3; ++a) eps[a] = 1e-6 + rounding / height[a];

        std::mt19937 rng(41);
        std::uniform_real_distribution<double> u(0, 1);
        const double top[3] = {double(c.n[0] - 1), double(c.n[1] - 1), double(c.n[2] - 1)};
        std::vector<probe> probes;
        auto add = [&](const vec3& x) {
            const float3 f = to_float3(x);
            probes.push_back({f, model.classify(as_vec(f), beyond), tol});
        };
        // Random points of the lattice, strictly inside.
        for (int i = 0; i < 300; ++i)
            add(lat.map(0.01 + (top[0] - 0.02) * u(rng), 0.01 + (top[1] - 0.02) * u(rng),
                        0.01 + (top[2] - 0.02) * u(rng)));
        // Random points of interior faces normal to each axis, then of the
        // boundary faces (inside or within rounding of it).
        for (int boundary = 0; boundary < 2; ++boundary)
            for (size_t a = 0; a < 3; ++a)
                for (int i = 0; i < (boundary ? 12 : 40); ++i) {
                    vec3 p;
                    for (size_t b = 0; b < 3; ++b) p[b] = 0.01 + (top[b] - 0.02) * u(rng);
                    p[a] = boundary ? (i % 2) * top[a]
                                    : double(1 + std::uniform_int_distribution<int64_t>(0, c.n[a] - 3)(rng));
                    add(lat.map(p[0], p[1], p[2]));
                }
        const size_t built_inside = probes.size() - 6 * 12;
        // Points beyond each boundary face by the outside distance (plus
        // rounding) along its outward normal, half a cell or more away from
        // its edges: their distance from the region is that to the face.
        for (size_t a = 0; a < 3; ++a)
            for (int side = 0; side < 2; ++side)
                for (int i = 0; i < 12; ++i) {
                    vec3 p;
                    for (size_t b = 0; b < 3; ++b) p[b] = 0.5 + (top[b] - 1) * u(rng);
                    p[a] = side * top[a];
                    vec3 nrm = cross(column((a + 1) % 3), column((a + 2) % 3));
                    if ((dot(nrm, column(a)) > 0) != (side == 1)) nrm = {-nrm[0], -nrm[1], -nrm[2]};
                    const double len = (beyond + rounding) / norm(nrm);
                    const vec3 x = lat.map(p[0], p[1], p[2]);
                    add({x[0] + len * nrm[0], x[1] + len * nrm[1], x[2] + len * nrm[2]});
                }
        const report r = check(m.g, model, probes, eps, s, "s");
        if (!r.planned) continue;
        EXPECT_TRUE(r.clean()) << name << " (distances in short edges s): " << r;
        EXPECT_GE(r.inside, int(built_inside)) << name << ": points built inside that the model does not hold";
        EXPECT_EQ(r.outside, 6 * 12) << name << ": points built outside that the model does not put outside";
    }
}

TEST_F(thin_cells, cartesian_voxels_next_to_the_apex_of_a_matrix_array_volume) {
    // Range along x (16 samples dr = 1 mm apart) from r0, azimuth and
    // elevation within +-35 degrees: next to the apex the cells are needles
    // (the first layer's angular edges are r0 times the angular step, 1/780
    // of the range step at r0 = 0.1 dr with 96 angles), and with r0 = 0 the
    // first range layer's vertices all coincide. Cartesian voxels within 4 range steps of the apex, 0.1 dr
    // apart and 0.025 dr apart within dr / 2. (Finer angular steps need
    // more range samples to keep the hash within a test's memory: its lattice
    // spans the whole sector, and a cell one range step long covers about
    // (110 / range samples)^3 / 2 hash cells.)
    const double dr = 1e-3, theta = 35 * 3.14159265358979323846 / 180;
    const struct {
        double r0;  // in range steps
        int64_t angles;
    } cases[] = {{0.1, 96}, {0.3, 128}, {0, 64}};
    for (const auto& c : cases) {
        const std::string name = "r0 " + std::to_string(c.r0) + " dr, " + std::to_string(c.angles) + " x " +
                                 std::to_string(c.angles) + " angles";
        const int64_t nr = 16;
        const mapped_grid m =
            sector_volume(nr, c.angles, c.angles, c.r0 * dr, (c.r0 + double(nr - 1)) * dr, theta, theta);
        // Cells two range layers away are a range step away. Every cell lies
        // in the cone of its four rays from the origin, and the rays of a
        // cell k azimuth (or elevation) steps dt away from the point's cell
        // are at least (k - 1) dt from the point's direction, so at least
        // |p| sin((k - 1) dt) > 0.6 (k - 1) dt |p| from it.
        const double dt = 2 * theta / double(c.angles - 1);
        const region model(m.g, m.to_param, [dt](const vec3& p, double d) {
            const int64_t k = 1 + int64_t(std::ceil(std::min(d / (0.6 * dt * norm(p)), 1e6)));
            return std::array<int64_t, 3>{1, k, k};
        });
        std::vector<probe> probes;
        auto add = [&](const vec3& x, double radius) {
            const float3 f = to_float3(x);
            const vec3 p = as_vec(f), a = m.to_param(p);
            if (norm(p) >= radius ||
                !(a[1] > -3 && a[1] < double(c.angles + 2) && a[2] > -3 && a[2] < double(c.angles + 2)))
                return;  // far beyond the sides
            const auto [s, L] = model.edges(model.cell_of(p));
            probes.push_back({f, model.classify(p, 2e-3 * s + 1e-4 * L), 1e-3 * s + 3e-4 * L});
        };
        for (double z = -0.2 + 0.0077; z < 4; z += 0.1)
            for (double y = -2.4 + 0.0271; y < 2.4; y += 0.1)
                for (double x = -2.4 + 0.0131; x < 2.4; x += 0.1) add({x * dr, y * dr, z * dr}, 4 * dr);
        for (double z = -0.1 + 0.0061; z < 0.5; z += 0.025)
            for (double y = -0.3 + 0.0043; y < 0.3; y += 0.025)
                for (double x = -0.3 + 0.0017; x < 0.3; x += 0.025) add({x * dr, y * dr, z * dr}, 0.5 * dr);
        // The slack of the nearest vertex's cell: the cells' faces are
        // planar, the surfaces of constant parameters are not. Constant
        // range is a sphere, up to |p| dt^2 / 4 (5e-5 dr) beyond the
        // triangles; constant azimuth or elevation a cone, which the plane
        // through two rays dt apart cuts by up to tan(35 deg) dt / 8 (6e-4)
        // of a cell.
        const report r = check(m.g, model, probes, {1e-3, 1e-3, 1e-3}, dr, "dr");
        if (!r.planned) continue;
        EXPECT_TRUE(r.clean()) << name << " (distances in range steps dr): " << r;
        EXPECT_GT(r.inside, 20000) << name << ": " << r;
        EXPECT_GT(r.outside, 1000) << name << ": " << r;
    }
}

}  // namespace
