// The spatial hash: tetrahedra, quantisation, Morton codes, hash contents
// against a plain model, determinism and the 32-bit limits.
#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

#include "interp_test_util.h"

using namespace interp_test;
using kavel::detail::raw;

namespace {

class spatial_hash_test : public context_test {
protected:
    kavel_interpolation_plan* make_plan(const grid& g, int mode = 1) {
        kavel_interpolation_plan* p = nullptr;
        EXPECT_EQ(kavel_create_interpolation_plan(ctx, &p, g.nx, g.ny, g.nz, g.vertices.data(), mode), 0);
        return p;
    }
    template <typename T>
    static std::vector<T> host(const kavel::detail::device_array<T>& a) {
        return std::vector<T>(raw(a), raw(a) + a.size());
    }
};

uint32_t interleave(uint32_t x, uint32_t y, uint32_t z) {
    uint32_t code = 0;
    for (int k = 0; k < 10; ++k)
        code |= (((x >> k) & 1u) << (3 * k)) | (((y >> k) & 1u) << (3 * k + 1)) | (((z >> k) & 1u) << (3 * k + 2));
    return code;
}

// Quantisation in the hash's order of operations: rounded subtraction, rounded
// product, conversion to nearest even with saturation.
uint32_t quantize(float p, float lo, float scale) {
    const float d = p - lo;
    const float s = scale * d;
    if (!(s > 0.0f)) return 0;
    if (s >= 4294967296.0f) return 0xFFFFFFFFu;
    return uint32_t(std::nearbyint(s));
}

TEST_F(spatial_hash_test, tetrahedra_follow_the_cell_split_in_cell_order) {
    // A 2x2x2 grid (one cell) and a 3x4x5 grid, whose unequal extents catch
    // swapped axes in the cell decoding or the corner offsets.
    for (auto dims : {std::array<int64_t, 3>{2, 2, 2}, std::array<int64_t, 3>{3, 4, 5}}) {
        const grid g = curvilinear_grid(dims[0], dims[1], dims[2]);
        plan_owner plan;
        plan.p = make_plan(g);
        ASSERT_NE(plan.p, nullptr);
        const auto expected = reference_tetrahedra(g.nx, g.ny, g.nz);
        const auto simplices = host(plan.p->hash.simplices);
        ASSERT_EQ(simplices.size(), expected.size());
        for (size_t t = 0; t < expected.size(); ++t) {
            const int4 s = simplices[t];
            EXPECT_EQ((std::array<int32_t, 4>{s.x, s.y, s.z, s.w}), expected[t]) << "tetrahedron " << t;
        }
    }
    // The one cell's split, spelled out.
    const auto one = reference_tetrahedra(2, 2, 2);
    const std::vector<std::array<int32_t, 4>> table = {{0, 1, 2, 4}, {1, 3, 2, 7}, {1, 2, 4, 7},
                                                       {2, 4, 6, 7}, {1, 4, 5, 7}, {4, 6, 5, 7}};
    EXPECT_EQ(one, table);
}

TEST_F(spatial_hash_test, morton_codes_interleave_x_lowest) {
    const struct {
        uint32_t x, y, z, code;
    } cases[] = {{0, 0, 0, 0},        {1, 0, 0, 1},         {0, 1, 0, 2},          {0, 0, 1, 4},
                 {3, 0, 0, 9},        {0, 5, 0, 130},       {127, 0, 0, 0x49249},  {0, 0, 127, 0x49249u << 2},
                 {127, 127, 127, (1u << 21) - 1}, {1023, 1023, 1023, (1u << 30) - 1}, {1024, 0, 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(kavel::detail::morton_code(c.x, c.y, c.z), c.code) << c.x << "," << c.y << "," << c.z;
        EXPECT_EQ(interleave(c.x, c.y, c.z), c.code);
    }
}

TEST_F(spatial_hash_test, query_codes_at_the_box_edges) {
    // Box [0, 127]^3: the scale is 1 and a coordinate quantises to itself
    // rounded to nearest even.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const uint32_t outside = 0xFFFFFFFFu;
    const struct {
        float3 p;
        uint32_t code;
    } cases[] = {
        {{0, 0, 0}, 0},
        {{127, 127, 127}, (1u << 21) - 1},
        {{127.49f, 0, 0}, interleave(127, 0, 0)},
        {{127.5f, 0, 0}, outside},              // rounds to 128
        {{0, 0, 127.5f}, outside},
        {{0.5f, 1.5f, 2.5f}, interleave(0, 2, 2)},  // ties to even
        {{-5.0f, 3.0f, 0}, interleave(0, 3, 0)},    // below the box: hash cell 0
        {{-1e30f, -1e30f, -1e30f}, 0},
        {{nan, 4.0f, 0}, interleave(0, 4, 0)},
        {{3e9f, 0, 0}, outside},                // saturates: negative as int32
        {{1e10f, 0, 0}, outside},
    };
    const int n = int(std::size(cases));
    std::vector<float3> points;
    for (const auto& c : cases) points.push_back(c.p);
    std::vector<uint32_t> codes(n, 123);
    kavel::launch_kernel(kavel::detail::morton_transform_kernel, dim3(1), dim3(256), 0, ctx->stream, n,
                         points.data(), codes.data(), 128, 128, 128, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(ctx->stream), cudaSuccess);
    for (int i = 0; i < n; ++i) EXPECT_EQ(codes[i], cases[i].code) << "case " << i;
}

TEST_F(spatial_hash_test, vertices_quantise_into_0_to_127_with_the_maximum_at_127) {
    // A box whose extent is not a multiple of the hash cell: the maximum still
    // lands on 127, never 128; a NaN coordinate leaves the box alone.
    grid g = regular_grid(4, 3, 5, 0.37f, make_float3(-1.3f, 2.1f, 0.7f));
    const float3 nan_vertex = g.vertices[5];
    g.vertices[5].y = std::numeric_limits<float>::quiet_NaN();
    plan_owner plan;
    plan.p = make_plan(g);
    ASSERT_NE(plan.p, nullptr);
    const auto& b = plan.p->hash.bounds;
    EXPECT_EQ(b.min.x, -1.3f);
    EXPECT_EQ(b.min.y, 2.1f);
    EXPECT_EQ(b.max.x, g.vertices.back().x);
    EXPECT_EQ(b.max.y, g.vertices.back().y);
    EXPECT_EQ(b.max.z, g.vertices.back().z);
    (void)nan_vertex;

    const int n = int(g.count());
    std::vector<int3> q(n);
    const float sx = 127.0f / (b.max.x - b.min.x), sy = 127.0f / (b.max.y - b.min.y),
                sz = 127.0f / (b.max.z - b.min.z);
    kavel::launch_kernel(kavel::detail::quantize_points_kernel, dim3(1), dim3(256), 0, ctx->stream, n,
                         static_cast<const float3*>(g.vertices.data()), q.data(), b.min.x, b.min.y, b.min.z, sx, sy,
                         sz);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(ctx->stream), cudaSuccess);
    for (int i = 0; i < n; ++i) {
        const float3 p = g.vertices[i];
        EXPECT_EQ(uint32_t(q[i].x), quantize(p.x, b.min.x, sx)) << i;
        EXPECT_EQ(uint32_t(q[i].y), quantize(p.y, b.min.y, sy)) << i;
        EXPECT_EQ(uint32_t(q[i].z), quantize(p.z, b.min.z, sz)) << i;
        for (int v : {q[i].x, q[i].y, q[i].z}) {
            EXPECT_GE(v, 0);
            EXPECT_LE(v, 127);
        }
    }
    EXPECT_EQ(q[5].y, 0);  // NaN quantises to 0
    EXPECT_EQ(q[n - 1].x, 127);
    EXPECT_EQ(q[n - 1].y, 127);
    EXPECT_EQ(q[n - 1].z, 127);
}

// Determinant and flatness threshold 2^-19 m A of a tetrahedron, in double.
// A tetrahedron's smallest height against the flatness threshold 2^-22 m
// (m: the largest coordinate magnitude of its vertices plus its longest
// edge), and whether its float32 weights decide: |e1| |e2| |e3| <= 4096/36
// |det|.
struct flatness {
    double height, threshold;
    bool accurate;
};
flatness measure(const grid& g, const std::array<int32_t, 4>& t) {
    vec3 x[4];
    for (size_t k = 0; k < 4; ++k) x[k] = as_vec(g.vertices[size_t(t[k])]);
    auto d = [&](size_t a, size_t b) { return vec3{x[b][0] - x[a][0], x[b][1] - x[a][1], x[b][2] - x[a][2]}; };
    auto len = [](const vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
    auto cross_len = [&](const vec3& u, const vec3& v) {
        return len({u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]});
    };
    const double det = std::fabs(det3(d(0, 1), d(0, 2), d(0, 3)));
    const double widest = std::max({cross_len(d(1, 2), d(1, 3)), cross_len(d(0, 2), d(0, 3)),
                                    cross_len(d(0, 1), d(0, 3)), cross_len(d(0, 1), d(0, 2))});
    const double longest = longest_edge(g, make_int4(t[0], t[1], t[2], t[3]));
    double m = 0;
    for (size_t a = 0; a < 4; ++a)
        for (size_t c = 0; c < 3; ++c) m = std::max(m, std::fabs(x[a][c]));
    const double product = len(d(0, 1)) * len(d(0, 2)) * len(d(0, 3));
    return {det / widest, std::ldexp(m + longest, -22), product <= 4096.0 / 36.0 * det};
}

TEST_F(spatial_hash_test, hash_cells_list_exactly_the_covering_tetrahedra_in_index_order) {
    // A sector volume (its bridges across faces of constant range bent, the
    // others flat up to rounding) and a rotated regular grid (its tetrahedra
    // 5 and bridges flat up to rounding). Flat ones are left out; the
    // tetrahedra beside a face reach into the box of the face's tetrahedron.
    const double a = 0.7, b = 0.4;
    grid rotated = regular_grid(6, 5, 4, 1.0f);
    for (float3& v : rotated.vertices) {
        const double x = std::cos(a) * v.x - std::sin(a) * v.y, y = std::sin(a) * v.x + std::cos(a) * v.y;
        v = make_float3(float(x + 0.3), float(std::cos(b) * y - std::sin(b) * v.z + 0.1),
                        float(std::sin(b) * y + std::cos(b) * v.z - 0.2));
    }
    const grid grids[] = {sector_volume(8, 6, 5).g, rotated};
    for (size_t gi = 0; gi < std::size(grids); ++gi) {
        const grid& g = grids[gi];
        plan_owner plan;
        plan.p = make_plan(g);
        ASSERT_NE(plan.p, nullptr);
        const auto& h = plan.p->hash;
        EXPECT_EQ(h.resolution, 128);

        // Model: box and quantised box of every tetrahedron, in the hash's arithmetic.
        float3 lo = g.vertices[0], hi = g.vertices[0];
        for (const float3& v : g.vertices) {
            lo = make_float3(std::min(lo.x, v.x), std::min(lo.y, v.y), std::min(lo.z, v.z));
            hi = make_float3(std::max(hi.x, v.x), std::max(hi.y, v.y), std::max(hi.z, v.z));
        }
        EXPECT_EQ(std::memcmp(&h.bounds.min, &lo, sizeof lo), 0);
        EXPECT_EQ(std::memcmp(&h.bounds.max, &hi, sizeof hi), 0);
        const float s[3] = {127.0f / (hi.x - lo.x), 127.0f / (hi.y - lo.y), 127.0f / (hi.z - lo.z)};
        const auto tets = reference_tetrahedra(g.nx, g.ny, g.nz);
        using box = std::array<uint32_t, 6>;  // lo x, y, z, hi x, y, z
        auto box_of = [&](const std::array<int32_t, 4>& t, box b) {
            for (int32_t v : t) {
                const float3 p = g.vertices[size_t(v)];
                const uint32_t q[3] = {quantize(p.x, lo.x, s[0]), quantize(p.y, lo.y, s[1]), quantize(p.z, lo.z, s[2])};
                for (size_t k = 0; k < 3; ++k) b[k] = std::min(b[k], q[k]), b[k + 3] = std::max(b[k + 3], q[k]);
            }
            return b;
        };
        const box empty = {127, 127, 127, 0, 0, 0};
        std::vector<bool> flat(tets.size()), accurate(tets.size());
        int flats = 0;
        for (size_t t = 0; t < tets.size(); ++t) {
            const flatness f = measure(g, tets[t]);
            // The premise: every tetrahedron is clearly flat or clearly not.
            ASSERT_TRUE(f.height < f.threshold / 4 || f.height > 4 * f.threshold) << "grid " << gi << " " << t;
            flats += flat[t] = f.height < f.threshold;
            accurate[t] = f.accurate;
        }
        std::map<uint32_t, std::vector<int32_t>> cells;
        for (size_t t = 0; t < tets.size(); ++t) {
            if (flat[t]) continue;
            const box b = box_of(tets[t], empty);
            for (uint32_t z = b[2]; z <= b[5]; ++z)
                for (uint32_t y = b[1]; y <= b[4]; ++y)
                    for (uint32_t x = b[0]; x <= b[3]; ++x) cells[interleave(x, y, z)].push_back(int32_t(t));
        }
        // Gap entries, after every tetrahedron's own: tetrahedra 0, 1, 3, 4
        // of each cell reach over the tetrahedra spanned by the cell faces
        // they border (x-, y-, z-; x+, y+, z-; x-, y+, z+; x+, y-, z+), but
        // over a flat one only from the cell below it.
        const int64_t cx = g.nx - 1, cy = g.ny - 1, cz = g.nz - 1;
        const size_t cells6 = cell_tetrahedra(g.nx, g.ny, g.nz), bx = size_t((cx - 1) * cy * cz);
        int reaching = 0;
        for (int64_t z = 0; z < cz; ++z)
            for (int64_t y = 0; y < cy; ++y)
                for (int64_t x = 0; x < cx; ++x) {
                    const size_t c = size_t(x + cx * (y + cy * z));
                    const int64_t none = -1;
                    const int64_t face[6] = {
                        x > 0 ? int64_t(cells6 + size_t(x - 1 + (cx - 1) * (y + cy * z))) : none,
                        x + 1 < cx ? int64_t(cells6 + size_t(x + (cx - 1) * (y + cy * z))) : none,
                        y > 0 ? int64_t(cells6 + bx + size_t(x + cx * (y - 1 + (cy - 1) * z))) : none,
                        y + 1 < cy ? int64_t(cells6 + bx + size_t(x + cx * (y + (cy - 1) * z))) : none,
                        z > 0 ? int64_t(6 * (c - size_t(cx * cy)) + 5) : none,
                        int64_t(6 * c + 5)};
                    const int faces_of[4][3] = {{0, 2, 4}, {1, 3, 4}, {0, 3, 5}, {1, 2, 5}};
                    const size_t slot_tet[4] = {0, 1, 3, 4};
                    for (int j = 0; j < 4; ++j) {
                        const size_t t = 6 * c + slot_tet[j];
                        if (flat[t]) continue;
                        const box own = box_of(tets[t], empty);
                        box grown = own;
                        // A flat face's box goes to the cell below it only.
                        for (int f : faces_of[j])
                            if (face[f] >= 0 && (f % 2 == 1 || !flat[size_t(face[f])]))
                                grown = box_of(tets[size_t(face[f])], grown);
                        for (uint32_t qz = grown[2]; qz <= grown[5]; ++qz)
                            for (uint32_t qy = grown[1]; qy <= grown[4]; ++qy)
                                for (uint32_t qx = grown[0]; qx <= grown[3]; ++qx) {
                                    if (qx >= own[0] && qx <= own[3] && qy >= own[1] && qy <= own[4] && qz >= own[2] &&
                                        qz <= own[5])
                                        continue;
                                    cells[interleave(qx, qy, qz)].push_back(int32_t(t));
                                    ++reaching;
                                }
                    }
                }
        size_t pairs = 0;
        for (const auto& c : cells) pairs += c.second.size();
        // Sector: the bridges across faces of constant azimuth, the
        // tetrahedra 5 (faces of constant elevation) and the bridges across
        // the faces of constant range symmetric about azimuth 0 are flat.
        const size_t by = size_t(cx * (cy - 1) * cz), middle = size_t((cx - 1) * cz);
        EXPECT_EQ(size_t(flats), gi == 0 ? by + cells6 / 6 + middle : tets.size() - cells6 + cells6 / 6)
            << "grid " << gi;
        EXPECT_GT(reaching, 0) << "grid " << gi;

        const auto start = host(h.cell_start);
        const auto list = host(h.cell_simplices);
        const auto keys = host(h.cell_keys);
        ASSERT_EQ(start.size(), size_t(1 << 21) + 1);
        ASSERT_EQ(list.size(), pairs) << "grid " << gi;
        ASSERT_EQ(keys.size(), pairs);
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
        EXPECT_EQ(start[0], 0);
        EXPECT_EQ(size_t(start.back()), pairs);
        for (uint32_t m = 0; m < (1u << 21); ++m) {
            const auto it = cells.find(m);
            // Entries ~t (negative) are the tetrahedra located in double precision.
            std::vector<int32_t> got(list.begin() + start[m], list.begin() + start[m + 1]);
            for (int32_t& e : got) {
                const int32_t t = e < 0 ? ~e : e;
                ASSERT_EQ(e >= 0, bool(accurate[size_t(t)])) << "grid " << gi << " tetrahedron " << t;
                e = t;
            }
            if (it == cells.end())
                ASSERT_TRUE(got.empty()) << "grid " << gi << " hash cell " << m;
            else
                ASSERT_EQ(got, it->second) << "grid " << gi << " hash cell " << m;
        }
    }
}

TEST_F(spatial_hash_test, two_builds_of_one_grid_are_identical) {
    const grid g = curvilinear_grid(9, 6, 7);
    plan_owner a, b;
    a.p = make_plan(g);
    b.p = make_plan(g);
    ASSERT_NE(a.p, nullptr);
    ASSERT_NE(b.p, nullptr);
    const auto& ha = a.p->hash;
    const auto& hb = b.p->hash;
    auto same = [](const auto& x, const auto& y) {
        return x.size() == y.size() && std::memcmp(raw(x), raw(y), x.size() * sizeof(*raw(x))) == 0;
    };
    EXPECT_TRUE(same(ha.points, hb.points));
    EXPECT_TRUE(same(ha.simplices, hb.simplices));
    EXPECT_TRUE(same(ha.simplex_cells, hb.simplex_cells));
    EXPECT_TRUE(same(ha.simplex_offsets, hb.simplex_offsets));
    EXPECT_TRUE(same(ha.cell_keys, hb.cell_keys));
    EXPECT_TRUE(same(ha.cell_simplices, hb.cell_simplices));
    EXPECT_TRUE(same(ha.cell_start, hb.cell_start));
}

TEST_F(spatial_hash_test, counts_beyond_32_bits_are_refused_before_any_allocation) {
    const float3 dummy = {0, 0, 0};
    const struct {
        int64_t nx, ny, nz;
    } cases[] = {
        {70000, 70000, 2},                 // vertex count
        {int64_t(1) << 31, 2, 2},          // one extent
        {720, 720, 720},                   // 6 x cells
        {670, 670, 670},                   // 6 x cells fits, not with the 2 x 668 x 669^2 bridges
        {2, 2, std::numeric_limits<int64_t>::max()},
    };
    for (const auto& c : cases) {
        hg::clear_call_log();
        kavel_interpolation_plan* p = reinterpret_cast<kavel_interpolation_plan*>(&ctx);
        EXPECT_EQ(kavel_create_interpolation_plan(ctx, &p, c.nx, c.ny, c.nz, &dummy, 1), KAVEL_STATUS_INVALID_DIMENSIONS);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(hg::call_count("cudaMalloc"), 0);
    }
}

TEST_F(spatial_hash_test, a_pair_count_beyond_32_bits_is_refused) {
    // Vertices scattered over the box: every tetrahedron covers a large part
    // of the hash, and 7986 of them make more than 2^31 pairs.
    grid g = regular_grid(12, 12, 12);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (auto& v : g.vertices) v = make_float3(u(rng), u(rng), u(rng));
    kavel_interpolation_plan* p = nullptr;
    EXPECT_EQ(kavel_create_interpolation_plan(ctx, &p, g.nx, g.ny, g.nz, g.vertices.data(), 1),
              KAVEL_STATUS_INVALID_DIMENSIONS);
    EXPECT_EQ(p, nullptr);
}

TEST_F(spatial_hash_test, a_far_vertex_crowds_the_grid_into_a_few_hash_cells) {
    // The lattice spans the box of all vertices: one vertex far away leaves
    // the rest of the grid a few hash cells, and a lookup there tests almost
    // every tetrahedron instead of a handful. Points are still located.
    const float3 point = make_float3(1.3f, 1.7f, 2.2f);
    auto candidates = [&](const grid& g) {
        plan_owner plan;
        plan.p = make_plan(g);
        const auto& h = plan.p->hash;
        const float lo[3] = {h.bounds.min.x, h.bounds.min.y, h.bounds.min.z};
        const float hi[3] = {h.bounds.max.x, h.bounds.max.y, h.bounds.max.z};
        const float p[3] = {point.x, point.y, point.z};
        uint32_t cell[3];
        for (int a = 0; a < 3; ++a) cell[a] = quantize(p[a], lo[a], 127.0f / (hi[a] - lo[a]));
        const auto start = host(h.cell_start);
        const uint32_t code = interleave(cell[0], cell[1], cell[2]);
        EXPECT_EQ(kavel_interpolation_preprocess(ctx, plan.p, 1, &point), 0);
        EXPECT_NE(raw(plan.p->vertex_ids)[0].x, -1);
        return start[code + 1] - start[code];
    };
    grid g = regular_grid(5, 5, 5);  // 384 tetrahedra
    EXPECT_LE(candidates(g), 12);
    g.vertices.back() = make_float3(1000, 1000, 1000);
    EXPECT_GE(candidates(g), 300);
}

TEST_F(spatial_hash_test, an_extent_of_one_leaves_no_cells_and_fails) {
    for (auto dims : {std::array<int64_t, 3>{1, 3, 3}, std::array<int64_t, 3>{3, 1, 3}, std::array<int64_t, 3>{3, 3, 1}}) {
        const grid g = regular_grid(dims[0], dims[1], dims[2]);
        kavel_interpolation_plan* p = reinterpret_cast<kavel_interpolation_plan*>(&ctx);
        EXPECT_EQ(kavel_create_interpolation_plan(ctx, &p, g.nx, g.ny, g.nz, g.vertices.data(), 0),
                  KAVEL_STATUS_CUDA_RUNTIME_ERROR);
        EXPECT_EQ(p, nullptr);
    }
}

}  // namespace
