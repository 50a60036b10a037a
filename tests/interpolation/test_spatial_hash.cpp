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

TEST_F(spatial_hash_test, hash_cells_list_exactly_the_covering_tetrahedra_in_index_order) {
    const grid g = curvilinear_grid(7, 5, 6);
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
    std::map<uint32_t, std::vector<int32_t>> cells;
    const auto tets = reference_tetrahedra(g.nx, g.ny, g.nz);
    for (size_t t = 0; t < tets.size(); ++t) {
        uint32_t qlo[3] = {127, 127, 127}, qhi[3] = {0, 0, 0};
        for (int32_t v : tets[t]) {
            const float3 p = g.vertices[size_t(v)];
            const uint32_t q[3] = {quantize(p.x, lo.x, s[0]), quantize(p.y, lo.y, s[1]), quantize(p.z, lo.z, s[2])};
            for (int a = 0; a < 3; ++a) qlo[a] = std::min(qlo[a], q[a]), qhi[a] = std::max(qhi[a], q[a]);
        }
        for (uint32_t z = qlo[2]; z <= qhi[2]; ++z)
            for (uint32_t y = qlo[1]; y <= qhi[1]; ++y)
                for (uint32_t x = qlo[0]; x <= qhi[0]; ++x) cells[interleave(x, y, z)].push_back(int32_t(t));
    }
    size_t pairs = 0;
    for (const auto& c : cells) pairs += c.second.size();

    const auto start = host(h.cell_start);
    const auto list = host(h.cell_simplices);
    const auto keys = host(h.cell_keys);
    ASSERT_EQ(start.size(), size_t(1 << 21) + 1);
    ASSERT_EQ(list.size(), pairs);
    ASSERT_EQ(keys.size(), pairs);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(start[0], 0);
    EXPECT_EQ(size_t(start.back()), pairs);
    for (uint32_t m = 0; m < (1u << 21); ++m) {
        const auto it = cells.find(m);
        const std::vector<int32_t> got(list.begin() + start[m], list.begin() + start[m + 1]);
        if (it == cells.end())
            ASSERT_TRUE(got.empty()) << "hash cell " << m;
        else
            ASSERT_EQ(got, it->second) << "hash cell " << m;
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
