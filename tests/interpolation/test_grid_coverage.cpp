// Every point of a grid's region gets a value: points on the faces and edges
// shared by tetrahedra (cracks of rounding), in the gaps of faces that are
// flat up to rounding and in the bridges of bent faces. Points beyond the
// boundary by more than rounding get the fill value, and every point that the
// float32 exact test alone locates keeps its answer to the bit, or (where a
// thin tetrahedron located in double precision takes part) gets one that
// places it at least as well. Checked against a
// double-precision model of the region, on rotated and sheared lattices, the
// image plane of a phased array and the volume of a matrix array.
#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

#include "interp_test_util.h"

using namespace interp_test;
using kavel::detail::raw;

namespace {

struct coverage_report {
    int inside = 0;     // points of the region (depth >= -1e-9)
    int holes = 0;      // ... that got the fill value
    int outside = 0;    // points beyond the boundary by more than rounding
    int leaks = 0;      // ... that got a value
    int misplaced = 0;  // answers off the point, off the field, or inconsistent
    int before = 0;     // points the exact test alone locates
    int changed = 0;    // ... whose answer changed
    int worse = 0;      // ... to one that places the point worse
    int recovered = 0;  // points located now that the exact test alone misses
    std::string first;  // the first fault
    void fault(int& counter, const std::string& what) {
        if (counter++ == 0 && first.empty()) first = what;
    }
};

// "tetrahedron (a, b, c, d), weights (w0, w1, w2, w3)", for messages.
std::string answer(int4 id, float4 w) {
    std::ostringstream o;
    o.precision(9);
    o << "tetrahedron (" << id.x << ", " << id.y << ", " << id.z << ", " << id.w << "), weights (" << w.x << ", "
      << w.y << ", " << w.z << ", " << w.w << ")";
    return o.str();
}

std::ostream& operator<<(std::ostream& os, const coverage_report& r) {
    return os << r.inside << " inside, " << r.holes << " holes; " << r.outside << " outside, " << r.leaks
              << " given a value; " << r.misplaced << " misplaced; " << r.before << " located by the exact test, "
              << r.changed << " changed (" << r.worse << " placed worse); " << r.recovered << " recovered; " << r.first;
}

class grid_coverage : public context_test {
protected:
    // Locates q in both modes and checks every answer. `beyond[i]` marks a
    // point placed outside the boundary by 1e-3 of a cell or more, which
    // must get the fill value; the model decides the others (the region is
    // checked only when the grid has its inverse map).
    coverage_report run(const mapped_grid& m, const std::vector<float3>& q, const std::vector<bool>& beyond) {
        coverage_report rep;
        const grid& g = m.g;
        const int n = int(q.size());
        // One plan serves both modes (its hash does not depend on the mode,
        // and building it is most of the cost): located in linear mode, then
        // switched to nearest mode and located again; the linear results
        // stay in the plan.
        plan_owner plan;
        EXPECT_EQ(kavel_create_interpolation_plan(ctx, &plan.p, g.nx, g.ny, g.nz, g.vertices.data(), 1), 0);
        if (plan.p == nullptr) return rep;
        EXPECT_EQ(kavel_interpolation_preprocess(ctx, plan.p, n, q.data()), 0);

        // A field linear in the positions, of order one over the grid, and
        // the vertex indices (the nearest vertex, sampled exactly).
        float3 lo = g.vertices[0], hi = g.vertices[0];
        for (const float3& v : g.vertices) {
            lo = make_float3(std::min(lo.x, v.x), std::min(lo.y, v.y), std::min(lo.z, v.z));
            hi = make_float3(std::max(hi.x, v.x), std::max(hi.y, v.y), std::max(hi.z, v.z));
        }
        const double ext = std::max({double(hi.x) - lo.x, double(hi.y) - lo.y, double(hi.z) - lo.z});
        const vec3 grad = {0.7 / ext, -0.4 / ext, 0.25 / ext},
                   mid = {0.5 * (lo.x + hi.x), 0.5 * (lo.y + hi.y), 0.5 * (lo.z + hi.z)};
        auto f = [&](const vec3& x) {
            return 1.0 + grad[0] * (x[0] - mid[0]) + grad[1] * (x[1] - mid[1]) + grad[2] * (x[2] - mid[2]);
        };
        const size_t G = size_t(g.count());
        std::vector<double> field(G), index(G);
        for (size_t v = 0; v < G; ++v) field[v] = f(as_vec(g.vertices[v])), index[v] = double(v);
        desc fd({g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT64);
        const double fill = -1e30;
        std::vector<double> value(static_cast<size_t>(n)), picked(static_cast<size_t>(n));
        EXPECT_EQ(kavel_interpolation(ctx, plan.p, n, nullptr, fd.d, field.data(), value.data(), &fill), 0);
        plan.p->mode = 0;
        EXPECT_EQ(kavel_interpolation_preprocess(ctx, plan.p, n, q.data()), 0);
        EXPECT_EQ(kavel_interpolation(ctx, plan.p, n, nullptr, fd.d, index.data(), picked.data(), &fill), 0);
        EXPECT_EQ(cudaStreamSynchronize(ctx->stream), cudaSuccess);

        const int4* ids = raw(plan.p->vertex_ids);
        const float4* w = raw(plan.p->weights);
        const int32_t* nearest = raw(plan.p->nearest);
        const coverage_model model(
            g, m.to_param ? m.to_param : std::function<vec3(const vec3&)>([](const vec3&) { return vec3{}; }));
        const exact_reference reference(g, false);
        const auto& tets = model.tetrahedra();
        for (int i = 0; i < n; ++i) {
            const vec3 p = as_vec(q[size_t(i)]);
            const bool located = ids[i].x != -1;
            const std::string at = "point " + std::to_string(i);
            if (located != (nearest[i] != -1)) rep.fault(rep.misplaced, at + ": the modes disagree on finding it");
            if (m.to_param) {
                const double depth = model.depth(p);
                if (depth >= -1e-9) {
                    ++rep.inside;
                    if (!located)
                        rep.fault(rep.holes, at + " (depth " + std::to_string(depth) + ") got the fill value");
                } else if (depth < -1e-4 || beyond[size_t(i)]) {
                    ++rep.outside;
                    if (located)
                        rep.fault(rep.leaks, at + " (depth " + std::to_string(depth) + ") got " + answer(ids[i], w[i]));
                }
            } else if (beyond[size_t(i)]) {
                ++rep.outside;
                if (located) rep.fault(rep.leaks, at + " beyond the boundary got a value");
            }

            int4 rid;
            float4 rw;
            int32_t rnear;
            if (reference.locate(q[size_t(i)], &rid, &rw, &rnear)) {
                ++rep.before;
                if (std::memcmp(&rid, &ids[i], sizeof rid) != 0 || std::memcmp(&rw, &w[i], sizeof rw) != 0 ||
                    rnear != nearest[i]) {
                    ++rep.changed;
                    if (!located || !places_as_well(g, q[size_t(i)], ids[i], w[i], rid, rw))
                        rep.fault(rep.worse, at + " answers differently from the exact test, and worse");
                }
            } else if (located) {
                ++rep.recovered;
            }
            if (!located) {
                if (value[size_t(i)] != fill || picked[size_t(i)] != fill)
                    rep.fault(rep.misplaced, at + ": not found, yet no fill value");
                continue;
            }

            // The answer: a tetrahedron of the grid (ids in its stored order),
            // weights >= 0 summing to one, placing the point within what
            // float32 weights err where they decide (2^-12 of the longest
            // edge) plus the acceptance distance 2^-20 m.
            const int32_t t = model.find(ids[i]);
            if (t < 0 || tets[size_t(t)] != std::array<int32_t, 4>{ids[i].x, ids[i].y, ids[i].z, ids[i].w}) {
                rep.fault(rep.misplaced, at + ": not a tetrahedron of the grid");
                continue;
            }
            const double wk[4] = {w[i].x, w[i].y, w[i].z, w[i].w};
            if (*std::min_element(wk, wk + 4) < 0 || std::fabs(wk[0] + wk[1] + wk[2] + wk[3] - 1) > 8 * u32)
                rep.fault(rep.misplaced, at + ": weights negative or not summing to one");
            const double edge = longest_edge(g, ids[i]);
            double coords = 0;
            for (int32_t v : tets[size_t(t)])
                for (double c : model.pos(v)) coords = std::max(coords, std::fabs(c));
            const double bound = std::ldexp(edge, -12) + std::ldexp(coords + edge, -20);
            const double miss = placement_error(g, ids[i], w[i], q[size_t(i)]);
            if (miss > bound)
                rep.fault(rep.misplaced, at + ": placed " + std::to_string(miss / edge) + " edges away, bound " +
                                             std::to_string(bound / edge));
            const double ftol = (std::fabs(grad[0]) + std::fabs(grad[1]) + std::fabs(grad[2])) * bound +
                                8 * u32 * std::fabs(f(p)) + 1e-12;
            if (std::fabs(value[size_t(i)] - f(p)) > ftol)
                rep.fault(rep.misplaced, at + ": linear field off by " + std::to_string(value[size_t(i)] - f(p)));
            // Nearest mode: the vertex of largest weight, the later of equals.
            int top = 0;
            for (int k = 1; k < 4; ++k)
                if (wk[k] >= wk[top]) top = k;
            const int32_t v[4] = {ids[i].x, ids[i].y, ids[i].z, ids[i].w};
            if (nearest[i] != v[top] || picked[size_t(i)] != double(v[top]))
                rep.fault(rep.misplaced, at + ": nearest mode gives vertex " + std::to_string(nearest[i]) + ", not " +
                                             std::to_string(v[top]) + " of " + answer(ids[i], w[i]));
        }
        return rep;
    }
};

// Points of a mapped grid at parameter coordinates, rounded to float.
float3 at_param(const mapped_grid& m, double i, double j, double k) { return to_float3(m.to_position({i, j, k})); }

// Lattice queries: interior vertices, the midpoints of every edge, the centres
// and two random points of every face (interior and boundary), random points
// inside; and points 1e-3 and 1e-4 of a cell beyond each boundary face, and
// far away.
void lattice_queries(const mapped_grid& m, std::mt19937& rng, std::vector<float3>* q, std::vector<bool>* beyond) {
    const grid& g = m.g;
    auto avg = [&](std::initializer_list<std::array<int64_t, 3>> corners) {
        vec3 s = {0, 0, 0};
        for (const auto& c : corners) {
            const vec3 v = as_vec(g.at(c[0], c[1], c[2]));
            for (size_t a = 0; a < 3; ++a) s[a] += v[a] / double(corners.size());
        }
        return to_float3(s);
    };
    std::uniform_real_distribution<double> u(0, 1);
    auto add = [&](float3 p, bool out) { q->push_back(p), beyond->push_back(out); };
    for (int64_t z = 0; z < g.nz; ++z)
        for (int64_t y = 0; y < g.ny; ++y)
            for (int64_t x = 0; x < g.nx; ++x) {
                if (x > 0 && y > 0 && z > 0 && x + 1 < g.nx && y + 1 < g.ny && z + 1 < g.nz) add(g.at(x, y, z), false);
                if (x + 1 < g.nx) add(avg({{x, y, z}, {x + 1, y, z}}), false);
                if (y + 1 < g.ny) add(avg({{x, y, z}, {x, y + 1, z}}), false);
                if (z + 1 < g.nz) add(avg({{x, y, z}, {x, y, z + 1}}), false);
                // Faces normal to x, y and z from this vertex.
                const std::array<int64_t, 3> base = {x, y, z};
                for (int a = 0; a < 3; ++a) {
                    std::array<int64_t, 3> d1 = {0, 0, 0}, d2 = {0, 0, 0};
                    d1[size_t((a + 1) % 3)] = 1, d2[size_t((a + 2) % 3)] = 1;
                    std::array<int64_t, 3> c[4];
                    bool ok = true;
                    for (int k = 0; k < 4; ++k) {
                        for (size_t b = 0; b < 3; ++b)
                            c[k][b] = base[b] + ((k & 1) ? d1[b] : 0) + ((k & 2) ? d2[b] : 0);
                        ok = ok && c[k][0] < g.nx && c[k][1] < g.ny && c[k][2] < g.nz;
                    }
                    if (!ok) continue;
                    add(avg({c[0], c[1], c[2], c[3]}), false);
                    for (int r = 0; r < 2; ++r) {
                        const double s = u(rng), t = u(rng);
                        vec3 p = {0, 0, 0};
                        const double wgt[4] = {(1 - s) * (1 - t), s * (1 - t), (1 - s) * t, s * t};
                        for (int k = 0; k < 4; ++k) {
                            const vec3 v = as_vec(g.at(c[k][0], c[k][1], c[k][2]));
                            for (size_t b = 0; b < 3; ++b) p[b] += wgt[k] * v[b];
                        }
                        add(to_float3(p), false);
                    }
                }
            }
    const double nx = double(g.nx - 1), ny = double(g.ny - 1), nz = double(g.nz - 1);
    for (int i = 0; i < 200; ++i) add(at_param(m, u(rng) * nx, u(rng) * ny, u(rng) * nz), false);
    for (int i = 0; i < 16; ++i) {
        // Rounding reaches less than 1e-4 of a cell beyond a face here.
        const double e = i % 2 == 0 ? 1e-3 : 1e-4;
        const double a = 0.1 + 0.8 * u(rng), b = 0.1 + 0.8 * u(rng);
        add(at_param(m, -e, a * ny, b * nz), true);
        add(at_param(m, nx + e, a * ny, b * nz), true);
        add(at_param(m, a * nx, -e, b * nz), true);
        add(at_param(m, a * nx, ny + e, b * nz), true);
        add(at_param(m, a * nx, b * ny, -e), true);
        add(at_param(m, a * nx, b * ny, nz + e), true);
    }
    add(at_param(m, -3, 1, 1), true);
    add(at_param(m, nx + 0.6, ny + 0.6, nz + 0.6), true);
    add(make_float3(1e6f, -1e6f, 1e6f), true);
}

TEST_F(grid_coverage, axis_aligned_rotated_and_sheared_lattices_at_every_spacing) {
    const struct {
        const char* name;
        mat3 L;
    } shapes[] = {{"axis-aligned", axis_aligned},
                  {"rotated", rotation({1, 2, 3}, 0.7)},
                  {"rotated", rotation({-2, 1, 0.5}, 1.9)},
                  {"sheared", sheared}};
    const struct {
        double h;
        vec3 off;  // origin, in cells
    } cases[] = {{1e-3, {0.3, -0.2, 0.1}}, {1, {30, -20, 25}}, {250, {-2.5, 1.5, 0.5}}};
    int recovered = 0;
    for (const auto& shape : shapes)
        for (const auto& c : cases) {
            lattice lat{6, 5, 7, c.h, shape.L, {}};
            for (size_t a = 0; a < 3; ++a) lat.o[a] = c.off[a] * c.h;
            const mapped_grid m = lat.mapped();
            std::mt19937 rng(29);
            std::vector<float3> q;
            std::vector<bool> beyond;
            lattice_queries(m, rng, &q, &beyond);
            coverage_report r = run(m, q, beyond);
            EXPECT_TRUE(r.holes == 0 && r.leaks == 0 && r.misplaced == 0 && r.worse == 0 && r.changed * 100 <= r.before)
                << shape.name << " h " << c.h << " origin " << c.off[0] << ": " << r;
            EXPECT_GT(r.inside, int(q.size()) / 2);
            EXPECT_GE(r.outside, 99);
            recovered += r.recovered;
        }
    EXPECT_GT(recovered, 0);
}

TEST_F(grid_coverage, the_image_plane_of_a_phased_array_refined_by_two) {
    // Range 10-60 mm (41 samples), azimuth +-30 degrees (25), 4 elevation
    // planes 4/3 mm apart: every face is planar, the faces between cells
    // meet in rounding cracks. Queries at the midpoints of the edges and the
    // centres of the faces and cells, as vertex averages; beyond the far
    // range face and the azimuth edges by 1e-3 of a cell.
    const mapped_grid m = sector_plane(41, 25, 4);
    const grid& g = m.g;
    std::vector<float3> q;
    std::vector<bool> beyond;
    for (int64_t k = 0; k <= 2 * (g.nz - 1); ++k)
        for (int64_t j = 0; j <= 2 * (g.ny - 1); ++j)
            for (int64_t i = 0; i <= 2 * (g.nx - 1); ++i) {
                if (i % 2 == 0 && j % 2 == 0 && k % 2 == 0) continue;
                vec3 s = {0, 0, 0};
                int count = 0;
                for (int64_t c = 0; c < 8; ++c) {
                    const int64_t x = (i + (c & 1)) / 2, y = (j + ((c >> 1) & 1)) / 2, z = (k + ((c >> 2) & 1)) / 2;
                    if (((c & 1) && i % 2 == 0) || (((c >> 1) & 1) && j % 2 == 0) || (((c >> 2) & 1) && k % 2 == 0))
                        continue;
                    const vec3 v = as_vec(g.at(x, y, z));
                    for (size_t a = 0; a < 3; ++a) s[a] += v[a];
                    ++count;
                }
                for (double& c : s) c /= count;
                q.push_back(to_float3(s));
                beyond.push_back(false);
            }
    for (int j = 0; j < 24; ++j) {
        q.push_back(at_param(m, 40 + 1e-3, j + 0.5, 1.5)), beyond.push_back(true);
        q.push_back(at_param(m, 20.5, -1e-3, j % 3 + 0.5)), beyond.push_back(true);
        q.push_back(at_param(m, 20.5, 24 + 1e-3, j % 3 + 0.5)), beyond.push_back(true);
    }
    const coverage_report r = run(m, q, beyond);
    EXPECT_TRUE(r.holes == 0 && r.leaks == 0 && r.misplaced == 0 && r.worse == 0 && r.changed * 100 <= r.before) << r;
    EXPECT_GT(r.inside, 20000);
    EXPECT_GE(r.outside, 72);
    EXPECT_GT(r.recovered, 0) << r;
}

TEST_F(grid_coverage, cartesian_voxels_of_the_volume_of_a_matrix_array) {
    // Range 10-60 mm (64 samples) x azimuth +-30 degrees (16) x elevation
    // +-20 degrees (16): faces of constant range lie on spheres and leave
    // gaps or overlaps between the cells' triangulations, bridged across.
    // Voxels of 1.25 mm over the bounding box, as in scan conversion; beyond
    // the far range face by 1e-3 of a cell.
    const mapped_grid m = sector_volume(64, 16, 16);
    const grid& g = m.g;
    float3 lo = g.vertices[0], hi = g.vertices[0];
    for (const float3& v : g.vertices) {
        lo = make_float3(std::min(lo.x, v.x), std::min(lo.y, v.y), std::min(lo.z, v.z));
        hi = make_float3(std::max(hi.x, v.x), std::max(hi.y, v.y), std::max(hi.z, v.z));
    }
    std::vector<float3> q;
    std::vector<bool> beyond;
    const double step = 0.00125;
    for (double z = lo.z + 0.0003; z < hi.z; z += step)
        for (double y = lo.y + 0.0004; y < hi.y; y += step)
            for (double x = lo.x + 0.0002; x < hi.x; x += step)
                q.push_back(to_float3({x, y, z})), beyond.push_back(false);
    std::mt19937 rng(31);
    std::uniform_real_distribution<double> ua(0.2, 14.8);
    for (int i = 0; i < 100; ++i) q.push_back(at_param(m, 63 + 1e-3, ua(rng), ua(rng))), beyond.push_back(true);
    const coverage_report r = run(m, q, beyond);
    EXPECT_TRUE(r.holes == 0 && r.leaks == 0 && r.misplaced == 0 && r.worse == 0 && r.changed * 100 <= r.before) << r;
    EXPECT_GT(r.inside, 15000) << r;
    EXPECT_GT(r.outside, 100) << r;
    EXPECT_GT(r.recovered, 0) << r;
}

TEST_F(grid_coverage, curved_and_jittered_grids_keep_the_answers_of_the_exact_test) {
    // No inverse map here: the answers are checked, and every point the exact
    // test locates keeps its answer to the bit.
    grid jittered = regular_grid(6, 6, 6, 1.0f, make_float3(-2, 1, 0.5f));
    std::mt19937 rng(37);
    std::uniform_real_distribution<float> jit(-0.2f, 0.2f);
    for (float3& v : jittered.vertices) v = make_float3(v.x + jit(rng), v.y + jit(rng), v.z + jit(rng));
    const grid grids[] = {curvilinear_grid(9, 7, 6), jittered};
    for (const grid& g : grids) {
        const mapped_grid m{g, nullptr, nullptr};
        std::vector<float3> q;
        std::vector<bool> beyond;
        std::uniform_int_distribution<int64_t> ux(0, g.nx - 2), uy(0, g.ny - 2), uz(0, g.nz - 2);
        std::uniform_real_distribution<double> u(0, 1);
        for (int i = 0; i < 3000; ++i) {
            // A random point of a random cell's trilinear image, or of a face.
            const int64_t x = ux(rng), y = uy(rng), z = uz(rng);
            double s[3] = {u(rng), u(rng), u(rng)};
            if (i % 3 == 0) s[i % 9 / 3] = 0;
            vec3 p = {0, 0, 0};
            for (int c = 0; c < 8; ++c) {
                const double wgt =
                    ((c & 1) ? s[0] : 1 - s[0]) * ((c & 2) ? s[1] : 1 - s[1]) * ((c & 4) ? s[2] : 1 - s[2]);
                const vec3 v = as_vec(g.at(x + (c & 1), y + ((c >> 1) & 1), z + ((c >> 2) & 1)));
                for (size_t a = 0; a < 3; ++a) p[a] += wgt * v[a];
            }
            q.push_back(to_float3(p)), beyond.push_back(false);
        }
        q.push_back(make_float3(100, 0, 0)), beyond.push_back(true);
        const coverage_report r = run(m, q, beyond);
        // The curved grid's bent faces are spanned by thin tetrahedra, located
        // in double precision, that hold a few percent of its points.
        EXPECT_TRUE(r.leaks == 0 && r.misplaced == 0 && r.worse == 0 && r.changed * 30 <= r.before) << r;
        EXPECT_GT(r.before, 2000) << r;
    }
}

}  // namespace
