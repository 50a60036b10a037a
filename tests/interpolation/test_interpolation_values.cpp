// Values of the interpolation: location and weights against a plain
// double-precision model, the sampling sequence, nearest tie-breaks, the fill
// value, several channels and element types, and the cache of preprocessing.
#include <complex>
#include <cstring>
#include <limits>

#include "interp_test_util.h"

using namespace interp_test;
using kavel::detail::raw;

namespace {

class interpolation_values : public context_test {
protected:
    kavel_interpolation_plan* make_plan(const grid& g, int mode) {
        kavel_interpolation_plan* p = nullptr;
        EXPECT_EQ(kavel_create_interpolation_plan(ctx, &p, g.nx, g.ny, g.nz, g.vertices.data(), mode), 0);
        return p;
    }
};

// Field of channel c: a linear function of the position.
double linear_field(int c, double x, double y, double z) {
    return 1.5 + 0.25 * c + (2.0 - c) * x - (3.0 + 0.5 * c) * y + (0.5 + c) * z;
}

float combine_f(const float4& w, float f0, float f1, float f2, float f3) {
    return std::fma(w.w, f3, std::fma(w.z, f2, std::fma(w.x, f0, w.y * f1)));
}
double combine_d(const float4& w, double f0, double f1, double f2, double f3) {
    return std::fma(double(w.w), f3, std::fma(double(w.z), f2, std::fma(double(w.x), f0, double(w.y) * f1)));
}

// Random points inside the curvilinear grid (images of interior parameter
// coordinates), a few outside it.
std::vector<std::array<double, 3>> sample_points(const grid& g, int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> ux(0.0, double(g.nx - 1)), uy(0.0, double(g.ny - 1)),
        uz(0.0, double(g.nz - 1));
    std::vector<std::array<double, 3>> out;
    for (int i = 0; i < n; ++i) {
        auto p = curvilinear_map(ux(rng), uy(rng), uz(rng));
        const auto f = to_float3(p);
        out.push_back({f.x, f.y, f.z});  // the float the library sees
    }
    out.push_back({100.0, 0.0, 0.0});
    out.push_back({-100.0, -100.0, -100.0});
    return out;
}

TEST_F(interpolation_values, linear_mode_locates_points_and_reproduces_linear_fields) {
    const grid g = curvilinear_grid(8, 6, 5);
    const auto tets = reference_tetrahedra(g.nx, g.ny, g.nz);
    const auto pts = sample_points(g, 3000, 11);
    const int n = int(pts.size());
    std::vector<float3> q;
    for (const auto& p : pts) q.push_back(make_float3(float(p[0]), float(p[1]), float(p[2])));
    const int nc = 3;
    const int64_t G = g.count();
    std::vector<float> field(size_t(nc * G));
    for (int c = 0; c < nc; ++c)
        for (int64_t v = 0; v < G; ++v) {
            const float3 x = g.vertices[size_t(v)];
            field[size_t(c * G + v)] = float(linear_field(c, x.x, x.y, x.z));
        }

    plan_owner plan;
    plan.p = make_plan(g, 1);
    ASSERT_NE(plan.p, nullptr);
    ASSERT_EQ(kavel_interpolation_preprocess(ctx, plan.p, n, q.data()), 0);
    desc fd({nc, g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT32);
    std::vector<float> out(size_t(nc * n), -7.0f);
    const float fill = -12345.0f;
    ASSERT_EQ(kavel_interpolation(ctx, plan.p, n, nullptr, fd.d, field.data(), out.data(), &fill), 0);
    ASSERT_EQ(cudaStreamSynchronize(ctx->stream), cudaSuccess);

    const int4* ids = raw(plan.p->vertex_ids);
    const float4* w = raw(plan.p->weights);
    int found = 0;
    for (int i = 0; i < n; ++i) {
        // The model: tetrahedra holding the point, by double-precision weights.
        double best = -1.0;
        for (const auto& t : tets) {
            std::array<double, 4> wd;
            if (barycentric(g, t, pts[size_t(i)], &wd)) best = std::max(best, min_weight(wd));
        }
        if (ids[i].x == -1) {
            EXPECT_LT(best, 1e-5) << "point " << i << " lies inside a tetrahedron but was not found";
            for (int c = 0; c < nc; ++c) EXPECT_EQ(out[size_t(c * n + i)], fill);
            continue;
        }
        ++found;
        const std::array<int32_t, 4> t = {ids[i].x, ids[i].y, ids[i].z, ids[i].w};
        ASSERT_NE(std::find(tets.begin(), tets.end(), t), tets.end()) << "not a tetrahedron of the grid";
        std::array<double, 4> wd;
        ASSERT_TRUE(barycentric(g, t, pts[size_t(i)], &wd));
        EXPECT_GE(min_weight(wd), -1e-4) << "point " << i << " is not in the tetrahedron reported";
        const float wk[4] = {w[i].x, w[i].y, w[i].z, w[i].w};
        for (int k = 0; k < 4; ++k) {
            EXPECT_GE(wk[k], 0.0f);
            EXPECT_NEAR(wk[k], wd[size_t(k)], 1e-4) << "point " << i << " weight " << k;
        }
        for (int c = 0; c < nc; ++c) {
            const float* f = field.data() + c * G;
            const float got = out[size_t(c * n + i)];
            // The exact sampling sequence, then the field's value at the point.
            EXPECT_EQ(got, combine_f(w[i], f[t[0]], f[t[1]], f[t[2]], f[t[3]])) << "point " << i << " channel " << c;
            EXPECT_NEAR(got, linear_field(c, pts[size_t(i)][0], pts[size_t(i)][1], pts[size_t(i)][2]), 2e-4)
                << "point " << i << " channel " << c;
        }
    }
    EXPECT_GT(found, n * 9 / 10);
    EXPECT_EQ(ids[n - 1].x, -1);
    EXPECT_EQ(ids[n - 2].x, -1);
}

TEST_F(interpolation_values, nearest_mode_picks_the_largest_weight_of_the_same_tetrahedron) {
    const grid g = curvilinear_grid(6, 7, 4);
    const auto pts = sample_points(g, 1500, 5);
    const int n = int(pts.size());
    std::vector<float3> q;
    for (const auto& p : pts) q.push_back(make_float3(float(p[0]), float(p[1]), float(p[2])));
    plan_owner lin, near;
    lin.p = make_plan(g, 1);
    near.p = make_plan(g, 0);
    ASSERT_EQ(kavel_interpolation_preprocess(ctx, lin.p, n, q.data()), 0);
    ASSERT_EQ(kavel_interpolation_preprocess(ctx, near.p, n, q.data()), 0);
    // A field holding each vertex's index (exact in double) samples the
    // index; its second channel the index plus 0.5.
    const size_t G = size_t(g.count());
    std::vector<double> field(2 * G);
    for (size_t v = 0; v < G; ++v) field[v] = double(v), field[G + v] = double(v) + 0.5;
    desc fd({2, g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT64);
    std::vector<double> out(2 * static_cast<size_t>(n));
    const double fill = -1.0;
    ASSERT_EQ(kavel_interpolation(ctx, near.p, n, q.data(), fd.d, field.data(), out.data(), &fill), 0);
    ASSERT_EQ(cudaStreamSynchronize(ctx->stream), cudaSuccess);
    const int4* ids = raw(lin.p->vertex_ids);
    const float4* w = raw(lin.p->weights);
    const int32_t* nearest = raw(near.p->nearest);
    for (int i = 0; i < n; ++i) {
        if (ids[i].x == -1) {
            EXPECT_EQ(nearest[i], -1);
            EXPECT_EQ(out[size_t(i)], fill);
            EXPECT_EQ(out[size_t(n + i)], fill);
            continue;
        }
        const int32_t v[4] = {ids[i].x, ids[i].y, ids[i].z, ids[i].w};
        const float wk[4] = {w[i].x, w[i].y, w[i].z, w[i].w};
        int best = 0;
        for (int k = 1; k < 4; ++k)
            if (wk[k] >= wk[best]) best = k;  // the later vertex wins ties
        EXPECT_EQ(nearest[i], v[best]) << "point " << i;
        EXPECT_EQ(out[size_t(i)], double(v[best]));
        EXPECT_EQ(out[size_t(n + i)], double(v[best]) + 0.5);
    }
}

TEST_F(interpolation_values, exact_cases_in_one_unit_cell) {
    // Unit cell: tetrahedron 0 = (c000, c100, c010, c001) = vertices (0, 1, 2, 4)
    // holds every point below; its weights are exact in these coordinates.
    const grid g = regular_grid(2, 2, 2);
    const struct {
        float3 p;
        int32_t nearest;
        float4 weights;
    } cases[] = {
        {{0, 0, 0}, 0, {1, 0, 0, 0}},                   // at a: -0 weights pass
        {{0.5f, 0, 0}, 1, {0.5f, 0.5f, 0, 0}},          // tie a/b: b
        {{0, 0.5f, 0}, 2, {0.5f, 0, 0.5f, 0}},          // pair winners tie: the second pair's
        {{0, 0, 0.5f}, 4, {0.5f, 0, 0, 0.5f}},          // tie a/d: d
        {{0.25f, 0.25f, 0.25f}, 4, {0.25f, 0.25f, 0.25f, 0.25f}},  // four equal: d
        {{0.125f, 0.5f, 0.25f}, 2, {0.125f, 0.125f, 0.5f, 0.25f}},
    };
    const int n = int(std::size(cases));
    std::vector<float3> q;
    for (const auto& c : cases) q.push_back(c.p);
    plan_owner lin, near;
    lin.p = make_plan(g, 7);  // any non-zero mode is linear
    near.p = make_plan(g, 0);
    ASSERT_EQ(kavel_interpolation_preprocess(ctx, lin.p, n, q.data()), 0);
    ASSERT_EQ(kavel_interpolation_preprocess(ctx, near.p, n, q.data()), 0);
    EXPECT_EQ(lin.p->vertex_ids.size(), size_t(n));
    EXPECT_EQ(near.p->nearest.size(), size_t(n));
    for (int i = 0; i < n; ++i) {
        const int4 ids = raw(lin.p->vertex_ids)[i];
        const float4 w = raw(lin.p->weights)[i];
        EXPECT_EQ((std::array<int32_t, 4>{ids.x, ids.y, ids.z, ids.w}), (std::array<int32_t, 4>{0, 1, 2, 4})) << i;
        EXPECT_EQ(w.x, cases[i].weights.x) << i;
        EXPECT_EQ(w.y, cases[i].weights.y) << i;
        EXPECT_EQ(w.z, cases[i].weights.z) << i;
        EXPECT_EQ(w.w, cases[i].weights.w) << i;
        EXPECT_EQ(raw(near.p->nearest)[i], cases[i].nearest) << i;
    }
}

// Linear-mode values on both sides of the faces between neighbouring cells.
// Every cell is split alike, so two neighbours triangulate their shared face
// along different diagonals: the cell below (or left, or in front) along
// c001-c111 / c100-c111 / c010-c111, the other along c100-c010 / c010-c001 /
// c100-c001. A field that is bilinear on the face (the product of the two
// in-face coordinates) then takes 1/2 on one side of the face's centre and 0
// on the other; a field linear on the face is continuous.
TEST_F(interpolation_values, linear_mode_jumps_across_cell_faces_where_the_field_is_not_linear_on_the_face) {
    const grid g = regular_grid(3, 3, 3);  // two cells per axis, spacing 1
    const int64_t G = g.count();
    // Channels: y*z, x*z, x*y.
    std::vector<double> field(size_t(3 * G));
    for (int64_t v = 0; v < G; ++v) {
        const float3 p = g.vertices[size_t(v)];
        field[size_t(v)] = double(p.y) * p.z;
        field[size_t(G + v)] = double(p.x) * p.z;
        field[size_t(2 * G + v)] = double(p.x) * p.y;
    }
    // Points just before and just after the centre of the face at 1 along
    // each axis (the other coordinates 0.5): face normal a, side s.
    const float eps = 1.0f / 1024;
    std::vector<float3> q;
    for (int a = 0; a < 3; ++a)
        for (float side : {-eps, eps}) {
            float c[3] = {0.5f, 0.5f, 0.5f};
            c[a] = 1.0f + side;
            q.push_back(make_float3(c[0], c[1], c[2]));
        }
    plan_owner plan;
    plan.p = make_plan(g, 1);
    desc fd({3, g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT64);
    const int n = int(q.size());
    std::vector<double> out(size_t(3 * n));
    const double fill = -1;
    ASSERT_EQ(kavel_interpolation(ctx, plan.p, n, q.data(), fd.d, field.data(), out.data(), &fill), 0);
    const char* axes = "xyz";
    for (int a = 0; a < 3; ++a)
        for (int c = 0; c < 3; ++c) {
            const double before = out[size_t(c * n + 2 * a)], after = out[size_t(c * n + 2 * a + 1)];
            // Channel c is linear on the faces normal to axis c only.
            const double jump = c == a ? 0.5 : 0.0;
            EXPECT_NEAR(before, 0.5, 2 * eps) << "face normal to " << axes[a] << ", channel " << c;
            EXPECT_NEAR(after, 0.5 - jump, 2 * eps) << "face normal to " << axes[a] << ", channel " << c;
        }
}

// Two cells side by side whose shared face is bent (vertex (1, 1, 1) moved
// back by a quarter cell along the face's normal): where the lower cell's
// triangulation of the face lies below the upper cell's, the tetrahedron
// spanned by the face's four vertices fills the gap (the sixth tetrahedron of
// the lower cell for a face normal to z, a bridge for faces normal to x and
// y), and the values pass continuously from one split to the other.
TEST_F(interpolation_values, the_tetrahedron_spanned_by_a_bent_face_fills_its_gap) {
    for (int axis : {0, 1, 2}) {
        int64_t n3[3] = {2, 2, 2};
        n3[axis] = 3;
        grid g = regular_grid(n3[0], n3[1], n3[2]);
        float3& moved = g.vertices[size_t(1 + n3[0] * (1 + n3[1] * 1))];  // vertex (1, 1, 1)
        (axis == 0 ? moved.x : axis == 1 ? moved.y : moved.z) -= 0.25f;
        const auto tets = reference_tetrahedra(g.nx, g.ny, g.nz);
        // The bridge after the 12 tetrahedra of the two cells; tetrahedron 5
        // of cell 0 (c001, c011, c101, c111) for the face normal to z.
        ASSERT_EQ(tets.size(), axis == 2 ? 12u : 13u);
        const std::array<int32_t, 4> span = tets[axis == 2 ? 5 : 12];
        if (axis == 2) {
            ASSERT_EQ(span, (std::array<int32_t, 4>{4, 6, 5, 7}));
        }
        // The product of the two coordinates in the face.
        const int64_t G = g.count();
        std::vector<double> field(static_cast<size_t>(G));
        for (int64_t v = 0; v < G; ++v) {
            const float3 p = g.vertices[size_t(v)];
            field[size_t(v)] = axis == 0 ? double(p.y) * p.z : axis == 1 ? double(p.x) * p.z : double(p.x) * p.y;
        }
        // A line across the face near its centre, in steps of 1/256.
        std::vector<float3> q;
        for (int k = 0; k <= 128; ++k) {
            const float c = 0.75f + float(k) / 256;
            q.push_back(axis == 0   ? make_float3(c, 0.5f, 0.4375f)
                        : axis == 1 ? make_float3(0.4375f, c, 0.5f)
                                    : make_float3(0.4375f, 0.5f, c));
        }
        plan_owner plan;
        plan.p = make_plan(g, 1);
        desc fd({g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT64);
        const int n = int(q.size());
        std::vector<double> out(static_cast<size_t>(n));
        const double fill = -1;
        ASSERT_EQ(kavel_interpolation_preprocess(ctx, plan.p, n, q.data()), 0);
        ASSERT_EQ(kavel_interpolation(ctx, plan.p, n, nullptr, fd.d, field.data(), out.data(), &fill), 0);
        ASSERT_EQ(cudaStreamSynchronize(ctx->stream), cudaSuccess);
        int in_span = 0;
        for (int k = 0; k < n; ++k) {
            const int4 ids = raw(plan.p->vertex_ids)[k];
            ASSERT_NE(ids.x, -1) << "axis " << axis << " point " << k;
            in_span += std::array<int32_t, 4>{ids.x, ids.y, ids.z, ids.w} == span;
            if (k > 0) {
                EXPECT_LT(std::fabs(out[size_t(k)] - out[size_t(k - 1)]), 0.05) << "axis " << axis << " point " << k;
            }
        }
        EXPECT_GT(in_span, 4) << "axis " << axis;
    }
}

TEST_F(interpolation_values, fill_value_outside_and_values_on_the_hull) {
    // A regular 3x3x3 grid of spacing 1 (dyadic coordinates: exact weights).
    const grid g = regular_grid(3, 3, 3);
    const float eps = 1.0f / 1024;
    const std::vector<float3> inside_hull = {
        {0, 0, 0}, {2, 2, 2}, {1, 1, 0}, {0.5f, 1.5f, 0}, {2, 0.5f, 1.25f}, {1.5f, 2, 0.75f}, {0.25f, 0.5f, 2}};
    const std::vector<float3> outside = {
        {2 + eps, 1, 1}, {-eps, 1, 1}, {1, 2 + eps, 1}, {1, 1, -eps}, {50, 50, 50}, {-3, -3, -3},
        {std::numeric_limits<float>::quiet_NaN(), 1, 1}};
    std::vector<float3> q = inside_hull;
    q.insert(q.end(), outside.begin(), outside.end());
    const int n = int(q.size());
    const int nc = 2;
    std::vector<std::complex<double>> field(size_t(nc * g.count()));
    for (int c = 0; c < nc; ++c)
        for (int64_t v = 0; v < g.count(); ++v) {
            const float3 x = g.vertices[size_t(v)];
            field[size_t(c * g.count() + v)] = {linear_field(c, x.x, x.y, x.z), -linear_field(c + 1, x.x, x.y, x.z)};
        }
    for (int mode : {0, 1}) {
        plan_owner plan;
        plan.p = make_plan(g, mode);
        desc fd({nc, g.nz, g.ny, g.nx}, KAVEL_TYPE_COMPLEX_FLOAT64);
        std::vector<std::complex<double>> out(size_t(nc * n), {9, 9});
        const std::complex<double> fill = {-0.0, std::numeric_limits<double>::infinity()};
        ASSERT_EQ(kavel_interpolation(ctx, plan.p, n, q.data(), fd.d, field.data(), out.data(), &fill), 0);
        for (int c = 0; c < nc; ++c) {
            for (size_t i = 0; i < inside_hull.size(); ++i) {
                const float3 p = q[i];
                const std::complex<double> got = out[size_t(c * n) + i];
                if (mode == 1) {
                    EXPECT_NEAR(got.real(), linear_field(c, p.x, p.y, p.z), 1e-12) << "mode 1 point " << i;
                    EXPECT_NEAR(got.imag(), -linear_field(c + 1, p.x, p.y, p.z), 1e-12) << "mode 1 point " << i;
                } else {
                    EXPECT_FALSE(std::isinf(got.imag())) << "mode 0 point " << i << " not found";
                }
            }
            for (size_t i = inside_hull.size(); i < size_t(n); ++i) {
                const std::complex<double> got = out[size_t(c * n) + i];
                EXPECT_EQ(std::memcmp(&got, &fill, sizeof fill), 0) << "mode " << mode << " point " << i;
            }
        }
    }
}

TEST_F(interpolation_values, element_types_sample_the_same_weights) {
    const grid g = curvilinear_grid(5, 4, 6);
    const auto pts = sample_points(g, 400, 3);
    const int n = int(pts.size());
    std::vector<float3> q;
    for (const auto& p : pts) q.push_back(make_float3(float(p[0]), float(p[1]), float(p[2])));
    const int nc = 2;
    const int64_t G = g.count();
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(-2, 2);
    std::vector<double> re(size_t(nc * G)), im(size_t(nc * G));
    for (auto& v : re) v = u(rng);
    for (auto& v : im) v = u(rng);

    plan_owner plan;
    plan.p = make_plan(g, 1);
    ASSERT_EQ(kavel_interpolation_preprocess(ctx, plan.p, n, q.data()), 0);
    const int4* ids = raw(plan.p->vertex_ids);
    const float4* w = raw(plan.p->weights);

    std::vector<float> ff(re.begin(), re.end());
    std::vector<float2> fc(re.size());
    std::vector<double2> dc(re.size());
    for (size_t k = 0; k < re.size(); ++k) {
        fc[k] = make_float2(float(re[k]), float(im[k]));
        dc[k] = make_double2(re[k], im[k]);
    }
    std::vector<float> of(size_t(nc * n));
    std::vector<float2> oc(size_t(nc * n));
    std::vector<double> od(size_t(nc * n));
    std::vector<double2> odc(size_t(nc * n));
    const float f_fill = 0.5f;
    const float2 c_fill = {1.5f, -2.5f};
    const double d_fill = 3.25;
    const double2 dc_fill = {-4.5, 5.5};
    desc d32({nc, g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT32), dc32({nc, g.nz, g.ny, g.nx}, KAVEL_TYPE_COMPLEX_FLOAT32),
        d64({nc, g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT64), dc64({nc, g.nz, g.ny, g.nx}, KAVEL_TYPE_COMPLEX_FLOAT64);
    ASSERT_EQ(kavel_interpolation(ctx, plan.p, n, nullptr, d32.d, ff.data(), of.data(), &f_fill), 0);
    ASSERT_EQ(kavel_interpolation(ctx, plan.p, n, nullptr, dc32.d, fc.data(), oc.data(), &c_fill), 0);
    ASSERT_EQ(kavel_interpolation(ctx, plan.p, n, nullptr, d64.d, re.data(), od.data(), &d_fill), 0);
    ASSERT_EQ(kavel_interpolation(ctx, plan.p, n, nullptr, dc64.d, dc.data(), odc.data(), &dc_fill), 0);
    ASSERT_EQ(cudaStreamSynchronize(ctx->stream), cudaSuccess);
    for (int c = 0; c < nc; ++c)
        for (int i = 0; i < n; ++i) {
            const size_t o = size_t(c * n + i);
            if (ids[i].x == -1) {
                EXPECT_EQ(of[o], f_fill);
                EXPECT_EQ(oc[o].x, c_fill.x);
                EXPECT_EQ(oc[o].y, c_fill.y);
                EXPECT_EQ(od[o], d_fill);
                EXPECT_EQ(odc[o].x, dc_fill.x);
                EXPECT_EQ(odc[o].y, dc_fill.y);
                continue;
            }
            const size_t b = size_t(c * G);
            const int32_t v[4] = {ids[i].x, ids[i].y, ids[i].z, ids[i].w};
            auto pick = [&](const auto& f) {
                return std::array<double, 4>{double(f[b + v[0]]), double(f[b + v[1]]), double(f[b + v[2]]),
                                             double(f[b + v[3]])};
            };
            const auto r = pick(re), m = pick(im);
            EXPECT_EQ(of[o], combine_f(w[i], ff[b + v[0]], ff[b + v[1]], ff[b + v[2]], ff[b + v[3]]));
            EXPECT_EQ(oc[o].x, combine_f(w[i], fc[b + v[0]].x, fc[b + v[1]].x, fc[b + v[2]].x, fc[b + v[3]].x));
            EXPECT_EQ(oc[o].y, combine_f(w[i], fc[b + v[0]].y, fc[b + v[1]].y, fc[b + v[2]].y, fc[b + v[3]].y));
            EXPECT_EQ(od[o], combine_d(w[i], r[0], r[1], r[2], r[3]));
            EXPECT_EQ(odc[o].x, combine_d(w[i], r[0], r[1], r[2], r[3]));
            EXPECT_EQ(odc[o].y, combine_d(w[i], m[0], m[1], m[2], m[3]));
            // And against the weights' meaning, in double.
            const double ref = double(w[i].x) * r[0] + double(w[i].y) * r[1] + double(w[i].z) * r[2] +
                               double(w[i].w) * r[3];
            EXPECT_NEAR(od[o], ref, 1e-12);
        }
}

TEST_F(interpolation_values, preprocessed_results_are_reused_and_replaced) {
    const grid g = regular_grid(4, 4, 4);
    std::vector<double> field(size_t(g.count()));
    for (int64_t v = 0; v < g.count(); ++v) {
        const float3 x = g.vertices[size_t(v)];
        field[size_t(v)] = linear_field(0, x.x, x.y, x.z);
    }
    auto value = [](float3 p) { return linear_field(0, p.x, p.y, p.z); };
    const std::vector<float3> a = {{0.5f, 0.5f, 0.5f}, {2.25f, 1.5f, 0.75f}, {10, 10, 10}};
    const std::vector<float3> b = {{1.5f, 2.5f, 0.25f}, {0.125f, 2.75f, 2.5f}, {1, 1, 1}};
    const std::vector<float3> c = {{2.5f, 2.5f, 2.5f}, {0.75f, 0.25f, 1.5f}};
    desc fd({g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT64);
    const double fill = -99;
    plan_owner plan;
    plan.p = make_plan(g, 1);
    EXPECT_FALSE(plan.p->preprocessed);
    EXPECT_EQ(plan.p->query_count, 0);

    std::vector<double> out(3);
    ASSERT_EQ(kavel_interpolation_preprocess(ctx, plan.p, 3, a.data()), 0);
    EXPECT_TRUE(plan.p->preprocessed);
    EXPECT_EQ(plan.p->query_count, 3);
    // Cached results serve a null query array, and also other points of the same count.
    for (const float3* pts : {static_cast<const float3*>(nullptr), b.data()}) {
        hg::clear_call_log();
        std::fill(out.begin(), out.end(), 0.0);
        ASSERT_EQ(kavel_interpolation(ctx, plan.p, 3, pts, fd.d, field.data(), out.data(), &fill), 0);
        EXPECT_EQ(hg::call_count("cudaMalloc"), 0);  // one kernel, no allocation
        EXPECT_EQ(hg::call_count("cudaLaunchKernel"), 1);
        ASSERT_EQ(cudaStreamSynchronize(ctx->stream), cudaSuccess);
        EXPECT_NEAR(out[0], value(a[0]), 1e-12);
        EXPECT_NEAR(out[1], value(a[1]), 1e-12);
        EXPECT_EQ(out[2], fill);
    }
    // Another count: the passed points are located; null is refused.
    std::vector<double> out2(2);
    ASSERT_EQ(kavel_interpolation(ctx, plan.p, 2, c.data(), fd.d, field.data(), out2.data(), &fill), 0);
    EXPECT_NEAR(out2[0], value(c[0]), 1e-12);
    EXPECT_NEAR(out2[1], value(c[1]), 1e-12);
    EXPECT_EQ(kavel_interpolation(ctx, plan.p, 2, nullptr, fd.d, field.data(), out2.data(), &fill),
              KAVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(plan.p->query_count, 3);  // interpolation leaves the plan alone

    // A second preprocessing replaces the first.
    ASSERT_EQ(kavel_interpolation_preprocess(ctx, plan.p, 2, c.data()), 0);
    EXPECT_EQ(plan.p->query_count, 2);
    std::fill(out2.begin(), out2.end(), 0.0);
    ASSERT_EQ(kavel_interpolation(ctx, plan.p, 2, nullptr, fd.d, field.data(), out2.data(), &fill), 0);
    ASSERT_EQ(cudaStreamSynchronize(ctx->stream), cudaSuccess);
    EXPECT_NEAR(out2[0], value(c[0]), 1e-12);
    EXPECT_NEAR(out2[1], value(c[1]), 1e-12);
    EXPECT_EQ(kavel_interpolation(ctx, plan.p, 3, nullptr, fd.d, field.data(), out.data(), &fill),
              KAVEL_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(kavel_interpolation_preprocess(ctx, plan.p, 3, b.data()), 0);
    ASSERT_EQ(kavel_interpolation(ctx, plan.p, 3, nullptr, fd.d, field.data(), out.data(), &fill), 0);
    ASSERT_EQ(cudaStreamSynchronize(ctx->stream), cudaSuccess);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[size_t(i)], value(b[size_t(i)]), 1e-12);
}

TEST_F(interpolation_values, a_grid_flat_along_one_axis_locates_nothing) {
    grid g = regular_grid(3, 3, 2);
    for (auto& v : g.vertices) v.z = 1.0f;
    const std::vector<float3> q = {{0.5f, 0.5f, 1.0f}, {1, 1, 1}, {1.5f, 0.25f, 1.0f}};
    std::vector<float> field(size_t(g.count()), 1.0f), out(3);
    const float fill = 8.0f;
    desc fd({g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT32);
    for (int mode : {0, 1}) {
        plan_owner plan;
        plan.p = make_plan(g, mode);
        ASSERT_EQ(kavel_interpolation(ctx, plan.p, 3, q.data(), fd.d, field.data(), out.data(), &fill), 0);
        for (float v : out) EXPECT_EQ(v, fill);
    }
}

TEST_F(interpolation_values, mirrored_grid_with_negative_determinants_locates_points) {
    // x mirrored: every tetrahedron is left-handed. Dyadic coordinates keep
    // the weights exact; at vertex a the zero numerators over a negative
    // determinant give -0 weights, which pass.
    grid g = regular_grid(3, 3, 3);
    for (auto& v : g.vertices) v.x = -v.x;
    const std::vector<float3> q = {{0, 0, 0}, {-0.25f, 0.25f, 0.25f}, {-1.5f, 0.75f, 1.25f}, {-0.5f, 1.5f, 0.5f}};
    std::vector<double> field(size_t(g.count()));
    for (int64_t v = 0; v < g.count(); ++v) {
        const float3 x = g.vertices[size_t(v)];
        field[size_t(v)] = linear_field(1, x.x, x.y, x.z);
    }
    plan_owner lin, near;
    lin.p = make_plan(g, 1);
    near.p = make_plan(g, 0);
    ASSERT_EQ(kavel_interpolation_preprocess(ctx, near.p, 4, q.data()), 0);
    EXPECT_EQ(raw(near.p->nearest)[0], 0);
    desc fd({g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT64);
    std::vector<double> out(4);
    const double fill = -1e9;
    ASSERT_EQ(kavel_interpolation(ctx, lin.p, 4, q.data(), fd.d, field.data(), out.data(), &fill), 0);
    for (size_t i = 0; i < q.size(); ++i)
        EXPECT_NEAR(out[i], linear_field(1, q[i].x, q[i].y, q[i].z), 1e-12) << "point " << i;
}

TEST_F(interpolation_values, determinant_threshold_scales_with_the_cell) {
    // Corner tetrahedra of a cell of edge h have determinant h^3: 1e-9 for
    // h = 1e-3 and 1e-15 for h = 1e-5. Both are far from flat for their
    // size, and both grids locate their points.
    for (const float h : {1e-3f, 1e-5f}) {
        const grid g = regular_grid(3, 3, 3, h);
        const std::vector<float3> q = {{0.3f * h, 0.2f * h, 0.1f * h}, {1.6f * h, 0.7f * h, 1.2f * h}};
        plan_owner plan;
        plan.p = make_plan(g, 0);
        ASSERT_EQ(kavel_interpolation_preprocess(ctx, plan.p, 2, q.data()), 0);
        for (int i = 0; i < 2; ++i) EXPECT_NE(raw(plan.p->nearest)[i], -1) << "h " << h << " point " << i;
    }
}

TEST_F(interpolation_values, linear_kernel_tests_the_first_id_and_widens_flushed_weights) {
    // Hand-built locations: only the first id decides the fill; a subnormal
    // float weight counts as zero in double precision.
    const std::vector<double2> field = {{1, -1}, {10, -10}, {100, -100}, {1000, -1000},  // channel 0
                                        {2, -2}, {20, -20}, {200, -200}, {2000, -2000}};  // channel 1
    const float sub = 1e-40f;
    const std::vector<int4> ids = {{0, 1, 2, 3}, {-1, 1, 2, 3}, {3, 3, 3, 3}, {1, 2, 3, 0}};
    const std::vector<float4> weights = {{0.25f, 0.5f, 0.125f, 0.125f}, {1, 0, 0, 0}, {1, 0, 0, 0}, {sub, 0, 0, sub}};
    const int n = 4, nc = 2;
    std::vector<double2> out(size_t(n * nc), make_double2(7, 7));
    const double2 fill = {-5, 5};
    kavel::launch_kernel(kavel::detail::interp_linear_kernel<double2>, dim3(1, nc), dim3(256), 0, ctx->stream,
                         static_cast<const double2*>(field.data()), out.data(), n, static_cast<const int4*>(ids.data()),
                         static_cast<const float4*>(weights.data()), nc, 4, fill);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(ctx->stream), cudaSuccess);
    for (int c = 0; c < nc; ++c) {
        const double s = c + 1;
        const double2* o = out.data() + c * n;
        EXPECT_EQ(o[0].x, s * (0.25 + 5 + 12.5 + 125));
        EXPECT_EQ(o[0].y, -s * (0.25 + 5 + 12.5 + 125));
        EXPECT_EQ(o[1].x, fill.x);
        EXPECT_EQ(o[1].y, fill.y);
        EXPECT_EQ(o[2].x, s * 1000);
        EXPECT_EQ(o[3].x, 0.0);
        EXPECT_EQ(o[3].y, 0.0);
    }
}

}  // namespace
