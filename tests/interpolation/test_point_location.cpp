// Point location at every scale: which candidates count as flat. Grids from
// 1e-10 to 1e9 in several orientations, slivers that are flat only up to
// rounding, a genuinely bent upper face, and answers on unit-scale grids
// identical to those of an absolute threshold of 1e-12.
#include <algorithm>
#include <cstring>
#include <string>

#include "interp_test_util.h"

using namespace interp_test;
using kavel::detail::raw;

namespace {

// What a located point must satisfy, checked in double on the float data:
// the ids are a tetrahedron of the grid, the weights are non-negative, sum to
// one within the rounding of w0 = ((1 - w1) - w2) - w3, and place the point
// where it is within `tol` times the tetrahedron's longest edge.
// Returns an empty string when they do.
std::string check_weights(const grid& g, const std::vector<std::array<int32_t, 4>>& tets, int4 id, float4 w,
                          const vec3& p, double tol) {
    const std::array<int32_t, 4> t = {id.x, id.y, id.z, id.w};
    if (std::find(tets.begin(), tets.end(), t) == tets.end()) return "not a tetrahedron of the grid";
    const double wk[4] = {w.x, w.y, w.z, w.w};
    for (double v : wk)
        if (!(v >= 0)) return "negative weight";
    if (std::fabs(wk[0] + wk[1] + wk[2] + wk[3] - 1.0) > 8 * u32) return "weights do not sum to one";
    const vec3 x0 = as_vec(g.vertices[size_t(t[0])]);
    double edge = 0, miss = 0;
    for (size_t a = 0; a < 3; ++a) {
        double s = 0;
        for (size_t k = 1; k < 4; ++k) {
            const double e = as_vec(g.vertices[size_t(t[k])])[a] - x0[a];
            s += wk[k] * e;
            edge = std::max(edge, std::fabs(e));
        }
        miss = std::max(miss, std::fabs(s - (p[a] - x0[a])));
    }
    if (miss > tol * edge) return "weights place the point " + std::to_string(miss / edge) + " edges away";
    return "";
}

// The largest, over the tetrahedra 0 to 4 of every cell, of the point's
// smallest barycentric weight (in double, by Cramer's rule on the float
// positions): non-negative inside the grid, within rounding of zero on a face.
double depth_inside(const grid& g, const std::vector<std::array<int32_t, 4>>& tets, const vec3& p) {
    double best = -1e300;
    const size_t cells6 = cell_tetrahedra(g.nx, g.ny, g.nz);
    std::array<double, 4> w;
    for (size_t t = 0; t < cells6; ++t)
        if (t % 6 != 5 && barycentric(g, tets[t], p, &w)) best = std::max(best, min_weight(w));
    return best;
}

class point_location : public context_test {
protected:
    // Locates q in linear mode and returns the plan (holding ids and weights).
    kavel_interpolation_plan* locate(const grid& g, const std::vector<float3>& q) {
        kavel_interpolation_plan* p = nullptr;
        EXPECT_EQ(kavel_create_interpolation_plan(ctx, &p, g.nx, g.ny, g.nz, g.vertices.data(), 1), 0);
        if (p != nullptr) {
            EXPECT_EQ(kavel_interpolation_preprocess(ctx, p, int64_t(q.size()), q.data()), 0);
        }
        return p;
    }
};

// The weights of a well-shaped tetrahedron carry a few tens of u (the
// numerators and the determinant each err by at most 8 u times their
// absolute terms, at most 6 times |det| for these cells), so a located point
// is placed within 2^-14 of an edge; a wrong tetrahedron or a sliver's
// weights miss by a sizeable fraction of the cell.
constexpr double place_tol = 1.0 / 16384;

TEST_F(point_location, interior_points_are_located_at_every_scale_and_orientation) {
    const struct {
        const char* name;
        mat3 L;
    } shapes[] = {{"axis-aligned", axis_aligned}, {"rotated", rotation({1, 2, 3}, 0.7)}, {"sheared", sheared}};
    // Spacings with origin offsets in units of the grid's extent: at the
    // origin, beside it, 200 extents away (coordinates about 1000 cells) and
    // 2000 extents away (0.1 mm cells about 1 m from the origin).
    const vec3 at_origin = {0, 0, 0}, beside = {-1.3, 0.4, 2.1}, far = {200, -150, 120}, farther = {2000, -1500, 1200};
    const struct {
        double h;
        vec3 off;
    } cases[] = {{1e-10, at_origin}, {1e-6, far}, {5e-5, beside}, {1e-4, farther}, {1, beside}, {1e3, far}, {1e9, far}};
    const int inside = 300, outside_count = 6;
    for (const auto& c : cases)
        for (const auto& shape : shapes) {
            const double h = c.h;
            const vec3& off = c.off;
            lattice lat{5, 4, 6, h, shape.L, {}};
            for (int a = 0; a < 3; ++a) lat.o[size_t(a)] = off[size_t(a)] * 5 * h;
            const grid g = lat.make();
            const auto tets = reference_tetrahedra(g.nx, g.ny, g.nz);
            double m_cells = 1;
            for (const float3& v : g.vertices)
                m_cells = std::max({m_cells, std::fabs(v.x) / h, std::fabs(v.y) / h, std::fabs(v.z) / h});
            std::mt19937 rng(3);
            std::uniform_real_distribution<double> ui(0, 4), uj(0, 3), uk(0, 5);
            std::vector<float3> q;
            for (int i = 0; i < inside; ++i) q.push_back(to_float3(lat.map(ui(rng), uj(rng), uk(rng))));
            // Half a cell beyond each face of the lattice.
            q.push_back(to_float3(lat.map(-0.5, 1.5, 2.5)));
            q.push_back(to_float3(lat.map(4.5, 1.5, 2.5)));
            q.push_back(to_float3(lat.map(2, -0.5, 2.5)));
            q.push_back(to_float3(lat.map(2, 3.5, 2.5)));
            q.push_back(to_float3(lat.map(2, 1.5, -0.5)));
            q.push_back(to_float3(lat.map(2, 1.5, 5.5)));
            const int n = int(q.size());
            ASSERT_EQ(n, inside + outside_count);

            // A linear field of values about 1 over the grid, in double.
            const double ext = 5 * h, gx = 0.7 / ext, gy = -0.4 / ext, gz = 0.25 / ext;
            auto f = [&](const vec3& x) {
                return 1.0 + gx * (x[0] - lat.o[0]) + gy * (x[1] - lat.o[1]) + gz * (x[2] - lat.o[2]);
            };
            std::vector<double> field;
            double fmax = 0;
            for (const float3& v : g.vertices)
                field.push_back(f(as_vec(v))), fmax = std::max(fmax, std::fabs(field.back()));
            // The field's error: the weights' sum off one by up to 8 u
            // times the largest value, and the placement error times the
            // gradient.
            const double ftol = 8 * u32 * fmax + (std::fabs(gx) + std::fabs(gy) + std::fabs(gz)) * place_tol * 2 * h;

            plan_owner plan;
            plan.p = locate(g, q);
            ASSERT_NE(plan.p, nullptr);
            desc fd({g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT64);
            std::vector<double> out(size_t(n), 0.0);
            const double fill = -777.0;
            ASSERT_EQ(kavel_interpolation(ctx, plan.p, n, nullptr, fd.d, field.data(), out.data(), &fill), 0);
            ASSERT_EQ(cudaStreamSynchronize(ctx->stream), cudaSuccess);
            const int4* ids = raw(plan.p->vertex_ids);
            const float4* w = raw(plan.p->weights);
            int missing = 0, misplaced = 0, off_field = 0;
            std::string first;
            for (int i = 0; i < inside; ++i) {
                const vec3 p = as_vec(q[size_t(i)]);
                if (ids[i].x == -1) {
                    const double depth = depth_inside(g, tets, p);
                    if (missing++ == 0 && first.empty())
                        first = "point " + std::to_string(i) + " not found, " + std::to_string(depth) + " inside";
                    continue;
                }
                // A point in the gap between the two triangulations of a
                // face that is flat only up to the rounding of the positions
                // (u m, m/h cells) gets the weights of a neighbour, clamped:
                // it is placed up to that gap away.
                const std::string why = check_weights(g, tets, ids[i], w[i], p, place_tol + 64 * u32 * m_cells);
                if (!why.empty() && misplaced++ == 0 && first.empty())
                    first = "point " + std::to_string(i) + ": " + why;
                if (std::fabs(out[size_t(i)] - f(p)) > ftol && off_field++ == 0 && first.empty())
                    first = "point " + std::to_string(i) + " field off by " + std::to_string(out[size_t(i)] - f(p));
            }
            EXPECT_TRUE(missing == 0 && misplaced == 0 && off_field == 0)
                << shape.name << " h " << h << " offset " << off[0] << ": " << missing
                << " not found, " << misplaced << " misplaced, " << off_field << " off the field; "
                << first;
            for (int i = inside; i < n; ++i) {
                EXPECT_EQ(ids[i].x, -1) << shape.name << " h " << h << " outside point " << i - inside;
                EXPECT_EQ(out[size_t(i)], fill) << shape.name << " h " << h << " outside point " << i - inside;
            }
        }
}

TEST_F(point_location, slivers_flat_up_to_rounding_never_answer) {
    // Rotated unit cells: tetrahedron 5 of every cell, spanned by its upper
    // face, is flat but for the rounding of the positions, so its determinant
    // is a few u instead of zero. A point on an upper face that rounding puts
    // just outside the cell's tetrahedra 3 and 4 belongs to the next cell's
    // tetrahedra 0 and 1; it must never get the sliver's weights, which are
    // ratios of rounding errors and place it up to a cell away.
    const mat3 rotations[] = {rotation({1, 2, 3}, 0.7), rotation({-2, 1, 0.5}, 1.9), rotation({0.3, -1, 2}, 2.6)};
    for (const mat3& R : rotations) {
        const lattice lat{5, 5, 5, 1.0, R, {0.37, -0.21, 0.55}};
        const grid g = lat.make();
        const auto tets = reference_tetrahedra(g.nx, g.ny, g.nz);
        std::mt19937 rng(17);
        std::uniform_real_distribution<double> st(0, 1);
        std::vector<float3> q;
        for (int cz = 0; cz < 4; ++cz)
            for (int cy = 0; cy < 4; ++cy)
                for (int cx = 0; cx < 4; ++cx)
                    for (int k = 0; k < 12; ++k) q.push_back(to_float3(lat.map(cx + st(rng), cy + st(rng), cz + 1)));
        plan_owner plan;
        plan.p = locate(g, q);
        ASSERT_NE(plan.p, nullptr);
        const int4* ids = raw(plan.p->vertex_ids);
        const float4* w = raw(plan.p->weights);
        int missing = 0, misplaced = 0, slivers = 0;
        std::string first;
        const size_t cells6 = cell_tetrahedra(g.nx, g.ny, g.nz);
        for (size_t i = 0; i < q.size(); ++i) {
            if (ids[i].x == -1) {
                // Points on the grid's upper boundary face may round outside
                // it; every point on an interior face is found (in a crack
                // or a gap of rounding size, by a neighbour's clamped weights).
                const bool boundary = i >= q.size() - 4 * 4 * 12;
                const double best = depth_inside(g, tets, as_vec(q[i]));
                if ((!boundary || std::fabs(best) > 1e-5) && missing++ == 0)
                    first = "point " + std::to_string(i) + " not found, " + std::to_string(best) + " inside";
                continue;
            }
            const std::array<int32_t, 4> t = {ids[i].x, ids[i].y, ids[i].z, ids[i].w};
            const auto at = std::find(tets.begin(), tets.end(), t);
            if (at != tets.end() && size_t(at - tets.begin()) < cells6 && (at - tets.begin()) % 6 == 5) ++slivers;
            const std::string why = check_weights(g, tets, ids[i], w[i], as_vec(q[i]), place_tol);
            if (!why.empty() && misplaced++ == 0 && first.empty()) first = "point " + std::to_string(i) + ": " + why;
        }
        EXPECT_EQ(slivers, 0) << "points given to a flat tetrahedron 5";
        EXPECT_TRUE(missing == 0 && misplaced == 0)
            << missing << " points not found, " << misplaced << " misplaced; " << first;
    }
}

TEST_F(point_location, a_bent_upper_face_is_filled_by_its_tetrahedron_5) {
    // Lowering vertex (1, 1, 2) by 0.3 cells bends the upper face of cell
    // (0, 0, 1): its own triangulation (diagonal c001-c111) then lies below the
    // next cell's (diagonal c101-c011), and tetrahedron 5 is the gap between
    // them. Its determinant is 0.3 h^3: at h = 1e-4 that is below 1e-12, yet
    // the tetrahedron is as genuine as at h = 1.
    for (const double h : {1.0, 1e-4, 1e-6, 1e6}) {
        const lattice lat{3, 3, 4, h, axis_aligned, {0.5 * h, -0.25 * h, 2 * h}};
        grid g = lat.make();
        g.vertices[size_t(1 + 3 * (1 + 3 * 2))].z = float(lat.map(1, 1, 2)[2] - 0.3 * h);
        const auto tets = reference_tetrahedra(g.nx, g.ny, g.nz);
        const size_t t5 = 6 * 4 + 5;  // cell (0, 0, 1) is cell 4 of the 2 x 2 x 3
        ASSERT_EQ(tets[t5], (std::array<int32_t, 4>{18, 21, 19, 22}));
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> r(0, 1);
        std::vector<float3> q;
        std::vector<std::array<double, 4>> b;
        for (int i = 0; i < 200; ++i) {
            // Barycentric weights of at least 0.05: well inside the gap.
            std::array<double, 4> bw;
            double sum = 0;
            for (double& v : bw) sum += (v = r(rng));
            vec3 p = {0, 0, 0};
            for (size_t k = 0; k < 4; ++k) {
                bw[k] = 0.05 + 0.8 * bw[k] / sum;
                const vec3 x = as_vec(g.vertices[size_t(tets[t5][k])]);
                for (size_t a = 0; a < 3; ++a) p[a] += bw[k] * x[a];
            }
            q.push_back(to_float3(p));
            b.push_back(bw);
        }
        plan_owner plan;
        plan.p = locate(g, q);
        ASSERT_NE(plan.p, nullptr);
        const int4* ids = raw(plan.p->vertex_ids);
        const float4* w = raw(plan.p->weights);
        for (size_t i = 0; i < q.size(); ++i) {
            ASSERT_EQ((std::array<int32_t, 4>{ids[i].x, ids[i].y, ids[i].z, ids[i].w}), tets[t5])
                << "h " << h << " point " << i;
            // The tetrahedron is thinner than a cell: its weights err by up
            // to about 8 u times |sum of absolute terms| / |det| (~20 here).
            EXPECT_EQ(check_weights(g, tets, ids[i], w[i], as_vec(q[i]), place_tol), "") << "h " << h << " point " << i;
            const float wk[4] = {w[i].x, w[i].y, w[i].z, w[i].w};
            for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(wk[k], b[i][k], 1e-4) << "h " << h << " point " << i;
        }
    }
}

TEST_F(point_location, unit_scale_grids_answer_as_with_the_absolute_threshold) {
    // Grids whose tetrahedra are either exactly flat or far from flat: the
    // scaled test skips exactly the candidates the absolute one skipped, and
    // every point that the absolute one locates gets the same answer, to the
    // bit, but where a thin tetrahedron (the jittered grid's bent faces),
    // located in double precision, answers instead: that answer places the
    // point at least as well, and such answers are few. The points include
    // vertices, edge and face midpoints, where rounding decides between
    // neighbours.
    grid jittered = regular_grid(5, 5, 5, 1.0f, make_float3(-2, 1, 0.5f));
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> jit(-0.2f, 0.2f);
    for (float3& v : jittered.vertices) v = make_float3(v.x + jit(rng), v.y + jit(rng), v.z + jit(rng));
    // Sheared by dyadic factors: exact positions, exactly flat upper faces.
    grid dyadic = regular_grid(5, 4, 4, 0.5f, make_float3(-1, 0.5f, 3));
    for (float3& v : dyadic.vertices) v = make_float3(v.x + 0.25f * v.y, v.y - 0.375f * v.z, v.z + 0.125f * v.x);
    const grid grids[] = {regular_grid(5, 4, 3, 1.0f, make_float3(1, -3, 2)), regular_grid(4, 4, 4, 0.25f), dyadic,
                          jittered};
    for (size_t gi = 0; gi < std::size(grids); ++gi) {
        const grid& g = grids[gi];
        // The premise: every tetrahedron is exactly flat or far from flat,
        // its determinant (in double) 0 or 16 times above the scaled
        // threshold 2^-18 m A (m bounding the coordinates, A the sum of the
        // products of two edges' max-abs norms).
        for (const auto& t : reference_tetrahedra(g.nx, g.ny, g.nz)) {
            const vec3 x0 = as_vec(g.vertices[size_t(t[0])]);
            vec3 e[3];
            double n[3] = {0, 0, 0}, m = 0;
            for (size_t a = 0; a < 3; ++a) m = std::max(m, std::fabs(x0[a]));
            for (size_t k = 0; k < 3; ++k)
                for (size_t a = 0; a < 3; ++a) {
                    e[k][a] = as_vec(g.vertices[size_t(t[k + 1])])[a] - x0[a];
                    n[k] = std::max(n[k], std::fabs(e[k][a]));
                }
            m += std::max({n[0], n[1], n[2]});
            const double det = e[0][0] * (e[1][1] * e[2][2] - e[1][2] * e[2][1]) -
                               e[0][1] * (e[1][0] * e[2][2] - e[1][2] * e[2][0]) +
                               e[0][2] * (e[1][0] * e[2][1] - e[1][1] * e[2][0]);
            const double area = n[0] * n[1] + n[0] * n[2] + n[1] * n[2];
            ASSERT_TRUE(det == 0 || std::fabs(det) > 16 * std::ldexp(m * area, -18)) << "grid " << gi;
        }
        std::vector<float3> q;
        for (int64_t z = 0; z < g.nz; ++z)
            for (int64_t y = 0; y < g.ny; ++y)
                for (int64_t x = 0; x < g.nx; ++x) {
                    const float3 a = g.at(x, y, z);
                    q.push_back(a);
                    for (const auto& d : {std::array<int, 3>{1, 0, 0},
                                          {0, 1, 0},
                                          {0, 0, 1},
                                          {1, 1, 0},
                                          {1, 0, 1},
                                          {0, 1, 1},
                                          {1, 1, 1}})
                        if (x + d[0] < g.nx && y + d[1] < g.ny && z + d[2] < g.nz) {
                            const float3 b = g.at(x + d[0], y + d[1], z + d[2]);
                            q.push_back(make_float3(0.5f * (a.x + b.x), 0.5f * (a.y + b.y), 0.5f * (a.z + b.z)));
                        }
                }
        std::uniform_real_distribution<float> any(-0.2f, 1.2f);
        const float3 lo = g.vertices.front(), hi = g.vertices.back();
        for (int i = 0; i < 1500; ++i)
            q.push_back(make_float3(lo.x + any(rng) * (hi.x - lo.x), lo.y + any(rng) * (hi.y - lo.y),
                                    lo.z + any(rng) * (hi.z - lo.z)));
        const int n = int(q.size());
        plan_owner plan;
        plan.p = locate(g, q);
        ASSERT_NE(plan.p, nullptr);
        const exact_reference reference(g, true);
        const int4* ids = raw(plan.p->vertex_ids);
        const float4* w = raw(plan.p->weights);
        int found = 0, differ = 0, worse = 0;
        for (int i = 0; i < n; ++i) {
            int4 id;
            float4 wr;
            int32_t nearest;
            if (!reference.locate(q[size_t(i)], &id, &wr, &nearest)) continue;
            ++found;
            const bool same = std::memcmp(&id, &ids[i], sizeof id) == 0 && std::memcmp(&wr, &w[i], sizeof wr) == 0;
            if (same) continue;
            ++differ;
            if (ids[i].x < 0 || !places_as_well(g, q[size_t(i)], ids[i], w[i], id, wr))
                if (worse++ == 0) ADD_FAILURE() << "grid " << gi << " point " << i << " placed worse";
        }
        EXPECT_EQ(worse, 0) << "grid " << gi;
        EXPECT_LE(differ, gi == 3 ? found / 50 : 0) << "grid " << gi;
        EXPECT_GT(found, n / 4) << "grid " << gi;
    }
}

TEST_F(point_location, a_point_in_the_gap_of_a_flat_face_finds_the_tetrahedron_across_a_hash_cell_boundary) {
    // Two cells of 1 x 4 x 4 side by side along x, their shared face x = 1
    // bent out by 11 * 2^-23 at vertex (1, 4, 0): over (y, z) = (1.96, 2)
    // the upper cell's triangulation of the face lies at x = 1 + 0.49 * 11 *
    // 2^-23, the lower cell's at x = 1, and a gap opens between them. The
    // bridge spanning it is flat (its height, about 0.6 * 2^-20, is below
    // 2^-22 m with m = 4 + sqrt(33)), so it is left out. The far side at
    // x = 0x1.f80fe4p+0 makes the hash's scale 64.49999 along x: x = 1
    // quantises to 64 and the point (1 + 2^-22, 1.96, 2) in the gap to 65,
    // which the own box of the lower cell's tetrahedron 4 (x up to 1) does
    // not cover. That tetrahedron is the one the point lies closest to
    // (2^-22 beyond its face x = 1; the upper cell's tetrahedron 0 is about
    // 3.4 * 2^-23 away), and it is found through its gap entry, with the
    // weights of the point's projection onto that face.
    grid g = regular_grid(3, 2, 2);
    for (float3& v : g.vertices) v.y *= 4.0f, v.z *= 4.0f;
    for (int64_t v = 2; v < g.count(); v += 3) g.vertices[size_t(v)].x = 0x1.f80fe4p+0f;
    g.vertices[size_t(1 + 3 * 1)].x = 1.0f + 11 * 0x1p-23f;
    const float3 p = make_float3(1.0f + 0x1p-22f, 1.96f, 2.0f);
    for (int mode : {0, 1}) {
        plan_owner plan;
        ASSERT_EQ(kavel_create_interpolation_plan(ctx, &plan.p, g.nx, g.ny, g.nz, g.vertices.data(), mode), 0);
        const auto& h = plan.p->hash;
        // The premise: tetrahedron 4 of cell 0 ends at hash cell 64 along x,
        // the point is in 65, and the bridge is left out.
        const int4 own = raw(h.simplex_cells)[4];
        ASSERT_EQ(own.w % 128 + own.x - 1, 64);
        const float scale = 127.0f / (h.bounds.max.x - h.bounds.min.x);
        ASSERT_EQ(__float2uint_rn(__fmul_rn(scale, __fsub_rn(p.x, h.bounds.min.x))), 65u);
        ASSERT_LT(raw(h.simplex_threshold)[12].x, 0.0f);
        ASSERT_EQ(kavel_interpolation_preprocess(ctx, plan.p, 1, &p), 0);
        if (mode == 0) {
            EXPECT_EQ(raw(plan.p->nearest)[0], 1);  // vertex (1, 0, 0), weight 0.5
            continue;
        }
        const int4 id = raw(plan.p->vertex_ids)[0];
        const float4 w = raw(plan.p->weights)[0];
        EXPECT_EQ((std::array<int32_t, 4>{id.x, id.y, id.z, id.w}), (std::array<int32_t, 4>{1, 6, 7, 10}));
        // The projection (1, y, z) on the face of vertices (1, 0, 0),
        // (1, 0, 4), (1, 4, 4): weights (1 - z/4, 0, (z - y)/4, y/4).
        EXPECT_EQ(w.y, 0.0f);
        EXPECT_NEAR(w.x, 1 - double(p.z) / 4, 1e-7);
        EXPECT_NEAR(w.z, (double(p.z) - p.y) / 4, 1e-7);
        EXPECT_NEAR(w.w, double(p.y) / 4, 1e-7);
        EXPECT_NEAR(double(w.x) + w.y + w.z + w.w, 1.0, 4 * u32);
    }
}

TEST_F(point_location, coordinates_beyond_the_float32_range_of_determinants_get_the_fill_value) {
    // Cells of edge 1e13: determinants of 1e39 overflow float32. Points
    // inside are not found (never answered with weights from overflowed
    // terms), like points outside.
    const grid g = regular_grid(3, 3, 3, 1e13f);
    const std::vector<float3> q = {{0.3e13f, 0.2e13f, 0.1e13f}, {1.6e13f, 0.7e13f, 1.2e13f}, {1e13f, 1e13f, 1e13f}};
    for (int mode : {0, 1}) {
        plan_owner plan;
        ASSERT_EQ(kavel_create_interpolation_plan(ctx, &plan.p, g.nx, g.ny, g.nz, g.vertices.data(), mode), 0);
        std::vector<float> field(size_t(g.count()), 1.0f), out(q.size(), 0.0f);
        desc fd({g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT32);
        const float fill = -3.0f;
        ASSERT_EQ(kavel_interpolation(ctx, plan.p, int64_t(q.size()), q.data(), fd.d, field.data(), out.data(), &fill),
                  0);
        for (float v : out) EXPECT_EQ(v, fill) << "mode " << mode;
    }
}

}  // namespace
