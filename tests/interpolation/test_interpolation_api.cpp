// Check order and status codes of the four interpolation functions, failure
// paths by fault injection (nothing leaked), and ordering on other streams.
#include <algorithm>
#include <cstring>
#include <string>

#include <omp.h>

#include "core/host_alloc_fault.h"
#include "interp_test_util.h"

using namespace interp_test;
using kavel::detail::raw;

namespace {

class interpolation_api : public context_test {
protected:
    void SetUp() override {
        context_test::SetUp();
        // Flat along z: every tetrahedron covers one layer of hash cells, so
        // the hash stays small and plans are quick to build. Statuses, calls
        // and resources are what these tests look at.
        g = curvilinear_grid(5, 4, 3);
        for (auto& v : g.vertices) v.z = 0.5f;
        field.assign(size_t(2 * g.count()), 1.0f);
        for (size_t v = 0; v < field.size(); ++v) field[v] = float(v % 17) * 0.25f;
        for (int i = 0; i < 40; ++i) {
            const auto p = curvilinear_map(0.1 * i, 0.07 * i, 0.05 * i);
            q.push_back(to_float3(p));
        }
        q.push_back(make_float3(40, 40, 40));
        out.assign(2 * q.size(), 0.0f);
    }
    kavel_interpolation_plan* make_plan(int mode) {
        kavel_interpolation_plan* p = nullptr;
        EXPECT_EQ(kavel_create_interpolation_plan(ctx, &p, g.nx, g.ny, g.nz, g.vertices.data(), mode), 0);
        return p;
    }
    int64_t n() const { return int64_t(q.size()); }

    grid g{0, 0, 0, {}};
    std::vector<float> field;
    std::vector<float3> q;
    std::vector<float> out;
    const float fill = -1.0f;
};

TEST_F(interpolation_api, plan_creation_checks_in_order) {
    const float3* v = g.vertices.data();
    kavel_interpolation_plan* sentinel = reinterpret_cast<kavel_interpolation_plan*>(&field);
    const struct {
        const char* what;
        bool null_ctx, null_out, null_vertices;
        int64_t nx, ny, nz;
        int status;
    } cases[] = {
        {"null context first", true, true, true, 0, 0, 0, KAVEL_STATUS_INVALID_HANDLE},
        {"null out before null vertices", false, true, true, 0, 0, 0, KAVEL_STATUS_NULL_POINTER},
        {"null vertices before extents", false, false, true, 0, 0, 0, KAVEL_STATUS_NULL_POINTER},
        {"nx below 1", false, false, false, 0, 4, 3, KAVEL_STATUS_INVALID_DIMENSIONS},
        {"ny below 1", false, false, false, 5, -1, 3, KAVEL_STATUS_INVALID_DIMENSIONS},
        {"nz below 1", false, false, false, 5, 4, 0, KAVEL_STATUS_INVALID_DIMENSIONS},
    };
    for (const auto& c : cases) {
        kavel_interpolation_plan* p = sentinel;
        EXPECT_EQ(kavel_create_interpolation_plan(c.null_ctx ? nullptr : ctx, c.null_out ? nullptr : &p, c.nx, c.ny,
                                                  c.nz, c.null_vertices ? nullptr : v, 1),
                  c.status)
            << c.what;
        if (!c.null_out && !c.null_ctx) {
            EXPECT_EQ(p, nullptr) << c.what;
        }
    }
    EXPECT_EQ(hg::call_count("cudaMalloc"), 0);
    plan_owner plan;
    plan.p = sentinel;
    ASSERT_EQ(kavel_create_interpolation_plan(ctx, &plan.p, g.nx, g.ny, g.nz, v, 3), 0);
    EXPECT_EQ(plan.p->mode, 3);
    EXPECT_EQ(plan.p->nx, 5);
    EXPECT_EQ(plan.p->ny, 4);
    EXPECT_EQ(plan.p->nz, 3);
    EXPECT_FALSE(plan.p->preprocessed);
}

TEST_F(interpolation_api, preprocess_checks_in_order) {
    plan_owner plan;
    plan.p = make_plan(1);
    EXPECT_EQ(kavel_interpolation_preprocess(nullptr, nullptr, 0, nullptr), KAVEL_STATUS_INVALID_HANDLE);
    EXPECT_EQ(kavel_interpolation_preprocess(ctx, nullptr, 0, q.data()), KAVEL_STATUS_NULL_POINTER);
    EXPECT_EQ(kavel_interpolation_preprocess(ctx, plan.p, 0, nullptr), KAVEL_STATUS_NULL_POINTER);
    EXPECT_EQ(kavel_interpolation_preprocess(ctx, plan.p, 0, q.data()), KAVEL_STATUS_INVALID_DIMENSIONS);
    EXPECT_EQ(kavel_interpolation_preprocess(ctx, plan.p, -5, q.data()), KAVEL_STATUS_INVALID_DIMENSIONS);
    EXPECT_EQ(kavel_interpolation_preprocess(ctx, plan.p, int64_t(1) << 31, q.data()),
              KAVEL_STATUS_INVALID_DIMENSIONS);
    EXPECT_FALSE(plan.p->preprocessed);
    EXPECT_EQ(kavel_interpolation_preprocess(ctx, plan.p, n(), q.data()), 0);
    EXPECT_TRUE(plan.p->preprocessed);
}

TEST_F(interpolation_api, interpolation_checks_in_order) {
    plan_owner plan;
    plan.p = make_plan(1);
    desc ok({2, g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT32);
    desc rank3({g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT32);
    desc rank2({g.ny, g.nx}, KAVEL_TYPE_FLOAT32);
    desc rank5({1, 2, g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT32);
    desc swapped({2, g.nz, g.nx, g.ny}, KAVEL_TYPE_FLOAT32);
    desc half_bad_shape({2, g.nz, g.ny, g.nx + 1}, KAVEL_TYPE_FLOAT16);
    desc half({2, g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT16);
    desc int16({g.nz, g.ny, g.nx}, KAVEL_TYPE_INT16);
    const int64_t G = g.count();
    desc strided({2, g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT32, {2 * G, g.ny * g.nx, g.nx, 1});
    desc padded({2, g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT32, {G, g.ny * g.nx, g.nx + 1, 1});
    // Extents of 1 take any stride.
    desc unit_channel({1, g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT32, {12345, g.ny * g.nx, g.nx, 1});
    std::vector<float> big(size_t(65536 * G));
    desc many({65536, g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT32);
    desc none({0, g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT32);
    desc too_many({40000000, g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT32);  // G * nc beyond 2^31

    float* f = field.data();
    float* o = out.data();
    const float3* Q = q.data();
    const int64_t N = n();
    const struct {
        const char* what;
        kavel_context* c;
        kavel_interpolation_plan* p;
        int64_t n;
        const float3* q;
        const kavel_tensor_desc* d;
        const void* field;
        void* out;
        const void* fill;
        int status;
    } cases[] = {
        {"null context", nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 5},
        {"null plan", ctx, nullptr, N, Q, ok.d, f, o, &fill, 4},
        {"null desc", ctx, plan.p, N, Q, nullptr, f, o, &fill, 4},
        {"null field", ctx, plan.p, N, Q, ok.d, nullptr, o, &fill, 4},
        {"null out", ctx, plan.p, N, Q, ok.d, f, nullptr, &fill, 4},
        {"null fill", ctx, plan.p, N, Q, ok.d, f, o, nullptr, 4},
        {"null queries, not preprocessed: before n", ctx, plan.p, 0, nullptr, ok.d, f, o, &fill, 1},
        {"n below 1", ctx, plan.p, 0, Q, ok.d, f, o, &fill, 2},
        {"n beyond 32 bits", ctx, plan.p, int64_t(1) << 31, Q, ok.d, f, o, &fill, 2},
        {"rank 2", ctx, plan.p, N, Q, rank2.d, f, o, &fill, 2},
        {"rank 5", ctx, plan.p, N, Q, rank5.d, f, o, &fill, 2},
        {"swapped axes", ctx, plan.p, N, Q, swapped.d, f, o, &fill, 2},
        {"shape before type", ctx, plan.p, N, Q, half_bad_shape.d, f, o, &fill, 2},
        {"float16", ctx, plan.p, N, Q, half.d, f, o, &fill, 3},
        {"int16", ctx, plan.p, N, Q, int16.d, f, o, &fill, 3},
        {"channel stride not dense", ctx, plan.p, N, Q, strided.d, f, o, &fill, 2},
        {"padded rows", ctx, plan.p, N, Q, padded.d, f, o, &fill, 2},
        {"G x channels beyond 32 bits", ctx, plan.p, N, Q, too_many.d, f, o, &fill, 2},
        {"no channels: empty grid", ctx, plan.p, N, Q, none.d, f, o, &fill, 31},
        {"65536 channels: too many grid rows", ctx, plan.p, N, Q, many.d, big.data(), o, &fill, 31},
        {"rank 3", ctx, plan.p, N, Q, rank3.d, f, o, &fill, 0},
        {"unit channel with any stride", ctx, plan.p, N, Q, unit_channel.d, f, o, &fill, 0},
        {"rank 4", ctx, plan.p, N, Q, ok.d, f, o, &fill, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kavel_interpolation(c.c, c.p, c.n, c.q, c.d, c.field, c.out, c.fill), c.status) << c.what;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    // Preprocessed for N points: null queries need n == N, tested after n < 1.
    ASSERT_EQ(kavel_interpolation_preprocess(ctx, plan.p, N, Q), 0);
    EXPECT_EQ(kavel_interpolation(ctx, plan.p, 0, nullptr, ok.d, f, o, &fill), 2);
    EXPECT_EQ(kavel_interpolation(ctx, plan.p, N - 1, nullptr, ok.d, f, o, &fill), 1);
    EXPECT_EQ(kavel_interpolation(ctx, plan.p, N, nullptr, ok.d, f, o, &fill), 0);
    EXPECT_EQ(cudaStreamSynchronize(ctx->stream), cudaSuccess);
}

TEST_F(interpolation_api, refused_grid_uploads_and_locates_nothing) {
    // A field without channels, or with more than 65535, is a grid the
    // runtime refuses: 31 before the points are uploaded or located, in both
    // modes, however many points the call names (n x channels within 2^31).
    std::vector<float3> points(1 << 18, q[0]);
    std::vector<float> big(size_t(65536 * g.count()));
    desc none({0, g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT32), many({65536, g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT32);
    const struct {
        const char* what;
        int mode;
        int64_t n;
        const kavel_tensor_desc* d;
        const void* field;
    } cases[] = {
        {"no channels, nearest", 0, 1 << 18, none.d, field.data()},
        {"no channels, linear", 1, 1 << 18, none.d, field.data()},
        {"65536 channels, nearest", 0, 32767, many.d, big.data()},
        {"65536 channels, linear", 1, 32767, many.d, big.data()},
    };
    for (const auto& c : cases) {
        plan_owner plan;
        plan.p = make_plan(c.mode);
        const size_t allocations = hg::live_allocations();
        hg::clear_call_log();
        EXPECT_EQ(kavel_interpolation(ctx, plan.p, c.n, points.data(), c.d, c.field, out.data(),
                                      &fill),
                  31)
            << c.what;
        for (const char* call : {"cudaMalloc", "cudaMemcpy", "cudaMemcpyAsync", "cudaLaunchKernel"})
            EXPECT_EQ(hg::call_count(call), 0) << c.what << ": " << call;
        EXPECT_EQ(hg::live_allocations(), allocations) << c.what;
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.what;
    }
}

TEST_F(interpolation_api, launch_shapes_and_streams) {
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    ASSERT_EQ(kavel_set_stream(ctx, stream), 0);
    plan_owner plan;
    hg::clear_call_log();
    plan.p = make_plan(1);
    const int64_t cells = (g.nx - 1) * (g.ny - 1) * (g.nz - 1);
    std::vector<std::pair<unsigned, unsigned>> launches;
    for (const auto& r : hg::call_log())
        if (r.name == "cudaLaunchKernel") {
            EXPECT_EQ(r.stream, stream);
            EXPECT_EQ(r.block.x, 256u);
            EXPECT_EQ(r.block.y * r.block.z, 1u);
            EXPECT_EQ(r.shared_bytes, 0u);
            launches.push_back({r.grid.x, r.grid.y});
        }
    // Tetrahedra: six per cell and a bridge per interior face normal to x or y.
    const int64_t tetrahedra =
        6 * cells + (g.nx - 2) * (g.ny - 1) * (g.nz - 1) + (g.nx - 1) * (g.ny - 2) * (g.nz - 1);
    const unsigned t_blocks = unsigned((tetrahedra + 255) / 256), cell_blocks = unsigned((cells + 255) / 256);
    // Tetrahedra, quantised vertices, classification per tetrahedron, gap
    // entries per cell, boxes, pairs, gap pairs (four per cell).
    const std::vector<std::pair<unsigned, unsigned>> expected = {
        {cell_blocks, 1}, {unsigned((g.count() + 255) / 256), 1}, {t_blocks, 1}, {cell_blocks, 1}, {t_blocks, 1},
        {t_blocks, 1}, {unsigned((4 * cells + 255) / 256), 1}};
    EXPECT_EQ(launches, expected);

    std::vector<float3> many(600, q[0]);
    std::vector<float> o(2 * many.size());
    desc fd({2, g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT32);
    hg::clear_call_log();
    ASSERT_EQ(kavel_interpolation(ctx, plan.p, 600, many.data(), fd.d, field.data(), o.data(), &fill), 0);
    launches.clear();
    for (const auto& r : hg::call_log())
        if (r.name == "cudaLaunchKernel") {
            EXPECT_EQ(r.stream, stream);
            launches.push_back({r.grid.x, r.grid.y});
        }
    const std::vector<std::pair<unsigned, unsigned>> sampling = {{3, 1}, {3, 1}, {3, 2}};
    EXPECT_EQ(launches, sampling);
    plan.reset();
    ASSERT_EQ(kavel_set_stream(ctx, nullptr), 0);
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST_F(interpolation_api, a_deferred_non_blocking_stream_is_ordered_with_the_thrust_steps) {
    g = curvilinear_grid(5, 4, 3);  // a grid with volume: points are located
    // Reference results on the default stream, eagerly.
    desc fd({2, g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT32);
    std::vector<float> expected(out.size());
    std::vector<int32_t> expected_start;
    {
        plan_owner plan;
        plan.p = make_plan(1);
        ASSERT_EQ(kavel_interpolation(ctx, plan.p, n(), q.data(), fd.d, field.data(), expected.data(), &fill), 0);
        expected_start.assign(raw(plan.p->hash.cell_start), raw(plan.p->hash.cell_start) + plan.p->hash.cell_start.size());
    }
    // Queued work runs only at synchronisation points, on a stream that the
    // legacy default stream does not wait for.
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(kavel_set_stream(ctx, stream), 0);
    hg::set_deferred(true);
    for (int mode : {0, 1}) {
        plan_owner plan;
        plan.p = make_plan(mode);
        ASSERT_NE(plan.p, nullptr);
        EXPECT_EQ(std::vector<int32_t>(raw(plan.p->hash.cell_start), raw(plan.p->hash.cell_start) + expected_start.size()),
                  expected_start);
        std::vector<float> a(out.size(), 5.0f), b(out.size(), 5.0f), c(out.size(), 5.0f);
        ASSERT_EQ(kavel_interpolation(ctx, plan.p, n(), q.data(), fd.d, field.data(), a.data(), &fill), 0);
        ASSERT_EQ(kavel_interpolation_preprocess(ctx, plan.p, n(), q.data()), 0);
        ASSERT_EQ(kavel_interpolation(ctx, plan.p, n(), nullptr, fd.d, field.data(), b.data(), &fill), 0);
        // Preprocessing again while the cached interpolation is still queued.
        ASSERT_EQ(kavel_interpolation_preprocess(ctx, plan.p, 3, q.data() + 20), 0);
        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        ASSERT_EQ(kavel_interpolation_preprocess(ctx, plan.p, n(), q.data()), 0);
        ASSERT_EQ(kavel_interpolation(ctx, plan.p, n(), nullptr, fd.d, field.data(), c.data(), &fill), 0);
        plan.reset();  // frees after the queued kernel has run
        if (mode == 1) {
            EXPECT_EQ(a, expected);
            EXPECT_EQ(b, expected);
            EXPECT_EQ(c, expected);
        } else {
            EXPECT_EQ(a, b);
            EXPECT_EQ(a, c);
        }
    }
    hg::set_deferred(false);
    ASSERT_EQ(kavel_set_stream(ctx, nullptr), 0);
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST_F(interpolation_api, destruction) {
    EXPECT_EQ(kavel_destroy_interpolation_plan(ctx, nullptr), 0);
    EXPECT_EQ(kavel_destroy_interpolation_plan(nullptr, nullptr), 0);
    kavel_interpolation_plan* p = make_plan(1);
    ASSERT_EQ(kavel_interpolation_preprocess(ctx, p, n(), q.data()), 0);
    EXPECT_EQ(kavel_destroy_interpolation_plan(nullptr, p), 0);

    // A failing release is reported as an internal error; the record is gone
    // and the other arrays are released.
    p = make_plan(1);
    ASSERT_EQ(kavel_interpolation_preprocess(ctx, p, n(), q.data()), 0);
    void* first = raw(p->weights);
    hg::fail_call("cudaFree", 1, cudaErrorInvalidValue);
    EXPECT_EQ(kavel_destroy_interpolation_plan(ctx, p), KAVEL_STATUS_INTERNAL_ERROR);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaFree(first), cudaSuccess);  // the block the failed release kept
}

TEST_F(interpolation_api, host_memory_failures_give_10) {
    {
        kavel_interpolation_plan* p = reinterpret_cast<kavel_interpolation_plan*>(&field);
        host_alloc_fault fault(1);
        EXPECT_EQ(kavel_create_interpolation_plan(ctx, &p, g.nx, g.ny, g.nz, g.vertices.data(), 1),
                  KAVEL_STATUS_ALLOCATION_FAILED);
        EXPECT_TRUE(fault.fired());
        EXPECT_EQ(fault.failed_size(), sizeof(kavel_interpolation_plan));
        EXPECT_EQ(p, nullptr);
    }
    plan_owner plan;
    plan.p = make_plan(0);
    desc fd({2, g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT32);
    {
        host_alloc_fault fault(1);  // the copy of the field's shape
        EXPECT_EQ(kavel_interpolation(ctx, plan.p, n(), q.data(), fd.d, field.data(), out.data(), &fill),
                  KAVEL_STATUS_ALLOCATION_FAILED);
        EXPECT_TRUE(fault.fired());
    }
    // The first upload into a plan allocates its point array: a refusal is 10.
    hg::fail_call("cudaMalloc", 1, cudaErrorMemoryAllocation);
    EXPECT_EQ(kavel_interpolation_preprocess(ctx, plan.p, n(), q.data()), KAVEL_STATUS_ALLOCATION_FAILED);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_FALSE(plan.p->preprocessed);
    EXPECT_EQ(kavel_interpolation_preprocess(ctx, plan.p, n(), q.data()), 0);
    // A failing preprocessing leaves the plan not preprocessed, whatever it held.
    hg::fail_call("cudaLaunchKernel", 2, cudaErrorLaunchOutOfResources);
    EXPECT_EQ(kavel_interpolation_preprocess(ctx, plan.p, n(), q.data()), KAVEL_STATUS_CUDA_RUNTIME_ERROR);
    EXPECT_FALSE(plan.p->preprocessed);
    EXPECT_EQ(kavel_interpolation(ctx, plan.p, n(), nullptr, fd.d, field.data(), out.data(), &fill),
              KAVEL_STATUS_INVALID_ARGUMENT);
}

TEST_F(interpolation_api, preprocessing_refused_by_its_checks_keeps_the_cache_and_a_later_failure_drops_it) {
    g = curvilinear_grid(5, 4, 3);  // a grid with volume: points are located
    desc fd({2, g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT32);
    std::vector<float3> more(q.begin(), q.end());
    more.insert(more.end(), q.begin(), q.end());  // more points than the plan's array holds
    const struct {
        const char* what;
        bool null_ctx, null_queries;
        int64_t count;
        const char* failing;  // platform call failed (first of its name), or null
        int k;
        int status;
    } cases[] = {
        {"null context", true, false, 2 * n(), nullptr, 0, KAVEL_STATUS_INVALID_HANDLE},
        {"null queries", false, true, 2 * n(), nullptr, 0, KAVEL_STATUS_NULL_POINTER},
        {"n below 1", false, false, 0, nullptr, 0, KAVEL_STATUS_INVALID_DIMENSIONS},
        {"n beyond 32 bits", false, false, int64_t(1) << 31, nullptr, 0, KAVEL_STATUS_INVALID_DIMENSIONS},
        {"wait for the stream", false, false, 2 * n(), "cudaStreamSynchronize", 1, KAVEL_STATUS_CUDA_RUNTIME_ERROR},
        {"allocation of the points", false, false, 2 * n(), "cudaMalloc", 1, KAVEL_STATUS_ALLOCATION_FAILED},
        {"upload of the points", false, false, 2 * n(), "cudaMemcpy", 1, KAVEL_STATUS_ALLOCATION_FAILED},
        {"query kernel", false, false, 2 * n(), "cudaLaunchKernel", 2, KAVEL_STATUS_CUDA_RUNTIME_ERROR},
    };
    for (int mode : {0, 1}) {
        plan_owner plan;
        plan.p = make_plan(mode);
        std::vector<float> expected(out.size());
        ASSERT_EQ(kavel_interpolation(ctx, plan.p, n(), q.data(), fd.d, field.data(), expected.data(), &fill), 0);
        for (const auto& c : cases) {
            // Cached results for the n points, in an array that holds no more.
            kavel::detail::release(plan.p->queries);
            ASSERT_EQ(kavel_interpolation_preprocess(ctx, plan.p, n(), q.data()), 0);
            if (c.failing != nullptr) hg::fail_call(c.failing, c.k, cudaErrorMemoryAllocation);
            EXPECT_EQ(kavel_interpolation_preprocess(c.null_ctx ? nullptr : ctx, plan.p, c.count,
                                                     c.null_queries ? nullptr : more.data()),
                      c.status)
                << c.what;
            hg::clear_faults();
            EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.what;
            std::fill(out.begin(), out.end(), 0.0f);
            const int st = kavel_interpolation(ctx, plan.p, n(), nullptr, fd.d, field.data(), out.data(), &fill);
            EXPECT_EQ(cudaStreamSynchronize(ctx->stream), cudaSuccess);
            if (c.failing == nullptr) {
                // Refused: the results for the n points are still cached.
                EXPECT_TRUE(plan.p->preprocessed) << c.what;
                EXPECT_EQ(st, 0) << c.what;
                EXPECT_EQ(out, expected) << c.what;
            } else {
                EXPECT_FALSE(plan.p->preprocessed) << c.what;
                EXPECT_EQ(st, KAVEL_STATUS_INVALID_ARGUMENT) << c.what;
            }
        }
    }
}

// Runs `op` once to log its platform calls, then once per call with that call
// failing; every run must end with its status, nothing latched and nothing
// leaked.
template <typename Op, typename Check>
void inject_every_call(Op&& op, Check&& check) {
    // The first run may leave arrays in a plan that later runs reuse.
    ASSERT_EQ(op(), 0);
    hg::clear_call_log();
    const size_t base = hg::live_allocations();
    ASSERT_EQ(op(), 0);
    const auto log = hg::call_log();
    ASSERT_EQ(hg::live_allocations(), base);
    std::map<std::string, int> seen;
    for (const auto& r : log) {
        const int k = ++seen[r.name];
        if (r.name == "cudaFree") continue;  // release failures are not reported
        hg::clear_faults();
        const int error = r.name == "cudaMalloc" ? cudaErrorMemoryAllocation : cudaErrorUnknown;
        hg::fail_call(r.name, k, error);
        const int st = op();
        hg::clear_faults();
        check(r.name, k, st);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << r.name << " #" << k;
        EXPECT_EQ(hg::live_allocations(), base) << r.name << " #" << k;
    }
}

TEST_F(interpolation_api, plan_creation_fails_cleanly_at_every_platform_call) {
    kavel_interpolation_plan* p = nullptr;
    int calls = 0;
    inject_every_call(
        [&] {
            p = reinterpret_cast<kavel_interpolation_plan*>(&calls);
            const int st = kavel_create_interpolation_plan(ctx, &p, g.nx, g.ny, g.nz, g.vertices.data(), 1);
            if (st == 0) EXPECT_EQ(kavel_destroy_interpolation_plan(ctx, p), 0);
            else EXPECT_EQ(p, nullptr);
            return st;
        },
        [&](const std::string& name, int k, int st) {
            ++calls;
            // Only the final wait before the temporary vertices go is not on the working path.
            if (name == "cudaStreamSynchronize" && st == 0) return;
            EXPECT_EQ(st, KAVEL_STATUS_CUDA_RUNTIME_ERROR) << name << " #" << k;
        });
    EXPECT_GT(calls, 10);
}

TEST_F(interpolation_api, preprocessing_and_interpolation_fail_cleanly_at_every_platform_call) {
    for (int mode : {0, 1}) {
        plan_owner plan;
        plan.p = make_plan(mode);
        desc fd({2, g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT32);
        // Preprocessing: the upload reports 10, the rest 31;
        // a failure leaves the plan not preprocessed.
        int memcpy_seen = 0;
        inject_every_call([&] { return kavel_interpolation_preprocess(ctx, plan.p, n(), q.data()); },
                          [&](const std::string& name, int k, int st) {
                              if (name == "cudaMemcpy") ++memcpy_seen;
                              if (name == "cudaStreamSynchronize" && st == 0) return;  // a fence's wait
                              // The plan's point array already has room: no allocation uploads.
                              EXPECT_EQ(st, name == "cudaMemcpy" ? 10 : 31) << name << " #" << k;
                              EXPECT_FALSE(plan.p->preprocessed);
                          });
        EXPECT_EQ(memcpy_seen, 1);
        // Interpolation of new points (the plan's cache holds another count).
        ASSERT_EQ(kavel_interpolation_preprocess(ctx, plan.p, 2, q.data()), 0);
        inject_every_call(
            [&] {
                std::fill(out.begin(), out.end(), 0.0f);
                return kavel_interpolation(ctx, plan.p, n(), q.data(), fd.d, field.data(), out.data(), &fill);
            },
            [&](const std::string& name, int k, int st) {
                if (name == "cudaStreamSynchronize" && st == 0) return;
                const bool upload = name == "cudaMemcpy" || (name == "cudaMalloc" && k == 1);
                EXPECT_EQ(st, upload ? 10 : 31) << name << " #" << k;
            });
        EXPECT_TRUE(plan.p->preprocessed);
        EXPECT_EQ(plan.p->query_count, 2);
    }
}


// Fails the host allocations of one call in turn (operator new on the calling
// thread: the library's own, Thrust's and the host platform's, whose kernel
// launches allocate their launch records): for k = 1, 2, ... `prepare` runs,
// then `call` with its k-th allocation failing, then `after(k, status)`, until
// the call makes fewer than k allocations. No exception may leave the call.
// Returns the number of allocations swept.
template <typename Prepare, typename Call, typename After>
int fail_each_host_allocation(const std::string& what, Prepare&& prepare, Call&& call, After&& after) {
    int k = 1;
    for (;; ++k) {
        prepare();
        int st = -1;
        bool fired = false, escaped = false;
        {
            host_alloc_fault fault(k);
            try {
                st = call();
            } catch (...) {
                escaped = true;
            }
            fired = fault.fired();
        }
        EXPECT_FALSE(escaped) << what << ": an exception left the call at host allocation " << k;
        if (!fired) {
            EXPECT_EQ(st, 0) << what << ": with no allocation left to fail";
            after(0, st);
            return k - 1;
        }
        after(k, st);
    }
}

// A failure must be a status the header lists for the call, and a host
// allocation failing can only be 10 (host memory) or 31 (a runtime call the
// platform could not make). The platform's test bookkeeping (call log, call
// counts) drops its record instead of failing, so a few runs succeed.
void expect_documented_failure(const std::string& what, int k, int st) {
    EXPECT_TRUE(st == 0 || st == KAVEL_STATUS_ALLOCATION_FAILED || st == KAVEL_STATUS_CUDA_RUNTIME_ERROR)
        << what << ": host allocation " << k << " fails: status " << st;
}

TEST_F(interpolation_api, host_allocation_failures_end_in_a_status_and_leak_nothing) {
    // Thrust's steps on one OpenMP thread: the sweeps make some five hundred
    // calls, which stay quick on a busy machine. The calling thread makes the
    // same allocations either way.
    struct one_thread {
        int before = omp_get_max_threads();
        one_thread() { omp_set_num_threads(1); }
        ~one_thread() { omp_set_num_threads(before); }
    } scoped;
    desc fd({2, g.nz, g.ny, g.nx}, KAVEL_TYPE_FLOAT32);
    const grid flat = g;
    const grid solid = curvilinear_grid(5, 4, 3);  // a grid with volume: points are located
    const size_t base = hg::live_allocations();
    auto sampled = [&](kavel_interpolation_plan* p, const float3* points) {
        std::vector<float> o(out.size(), 7.0f);
        EXPECT_EQ(kavel_interpolation(ctx, p, n(), points, fd.d, field.data(), o.data(), &fill), 0);
        EXPECT_EQ(cudaStreamSynchronize(ctx->stream), cudaSuccess);
        return o;
    };
    for (int mode : {0, 1}) {
        const std::string m = mode == 0 ? "nearest" : "linear";
        int tens = 0;
        auto at = [](const std::string& what, int k) { return what + ": host allocation " + std::to_string(k); };

        // Plan creation (over the flat grid, whose hash is quick to build):
        // *out null after a failure, nothing left allocated.
        g = flat;
        std::vector<float> expected(out.size());
        {
            plan_owner plan;
            plan.p = make_plan(mode);
            expected = sampled(plan.p, q.data());
        }
        kavel_interpolation_plan* p = nullptr;
        std::string what = m + " plan creation";
        int swept = fail_each_host_allocation(
            what, [&] { p = reinterpret_cast<kavel_interpolation_plan*>(&tens); },
            [&] { return kavel_create_interpolation_plan(ctx, &p, g.nx, g.ny, g.nz, g.vertices.data(), mode); },
            [&](int k, int st) {
                expect_documented_failure(what, k, st);
                tens += k > 0 && st == KAVEL_STATUS_ALLOCATION_FAILED;
                if (st != 0) {
                    EXPECT_EQ(p, nullptr) << at(what, k);
                } else if (p != nullptr) {
                    EXPECT_EQ(sampled(p, q.data()), expected) << at(what, k);
                    EXPECT_EQ(kavel_destroy_interpolation_plan(ctx, p), 0);
                }
                EXPECT_EQ(cudaGetLastError(), cudaSuccess) << at(what, k);
                EXPECT_EQ(hg::live_allocations(), base) << at(what, k);
            });
        EXPECT_GT(swept, 10) << what;

        // The other calls on a plan over the solid grid.
        g = solid;
        plan_owner plan;
        plan.p = make_plan(mode);
        expected = sampled(plan.p, q.data());
        ASSERT_NE(expected, std::vector<float>(out.size(), fill));
        ASSERT_EQ(kavel_interpolation_preprocess(ctx, plan.p, n(), q.data()), 0);
        const size_t held = hg::live_allocations();

        // Preprocessing into a plan that holds results for 2 other points in
        // an array of 2 (so the upload allocates): a failure drops them, and
        // preprocessing again recovers.
        what = m + " preprocessing";
        swept = fail_each_host_allocation(
            what,
            [&] {
                kavel::detail::release(plan.p->queries);
                ASSERT_EQ(kavel_interpolation_preprocess(ctx, plan.p, 2, q.data() + 5), 0);
            },
            [&] { return kavel_interpolation_preprocess(ctx, plan.p, n(), q.data()); },
            [&](int k, int st) {
                expect_documented_failure(what, k, st);
                tens += k > 0 && st == KAVEL_STATUS_ALLOCATION_FAILED;
                EXPECT_EQ(cudaGetLastError(), cudaSuccess) << at(what, k);
                if (st != 0) {
                    EXPECT_FALSE(plan.p->preprocessed) << at(what, k);
                    EXPECT_EQ(kavel_interpolation(ctx, plan.p, 2, nullptr, fd.d, field.data(), out.data(), &fill),
                              KAVEL_STATUS_INVALID_ARGUMENT)
                        << at(what, k);
                    ASSERT_EQ(kavel_interpolation_preprocess(ctx, plan.p, n(), q.data()), 0);
                }
                EXPECT_TRUE(plan.p->preprocessed) << at(what, k);
                EXPECT_EQ(sampled(plan.p, nullptr), expected) << at(what, k);
                EXPECT_EQ(hg::live_allocations(), held) << at(what, k);
            });
        EXPECT_GT(swept, 3) << what;

        // Interpolations from the cache (preprocessed for these n points) and
        // of points the call locates (the cache holds 2 other points): a
        // failure leaves the cache as it was and the temporaries released,
        // and the next call on the plan succeeds.
        for (const bool cached : {true, false}) {
            what = m + (cached ? " interpolation from the cache" : " interpolation of new points");
            const int64_t cache_count = cached ? n() : 2;
            ASSERT_EQ(kavel_interpolation_preprocess(ctx, plan.p, cache_count, q.data()), 0);
            swept = fail_each_host_allocation(
                what, [&] { std::fill(out.begin(), out.end(), 7.0f); },
                [&] {
                    const int st = kavel_interpolation(ctx, plan.p, n(), cached ? nullptr : q.data(), fd.d,
                                                       field.data(), out.data(), &fill);
                    (void)cudaStreamSynchronize(ctx->stream);
                    return st;
                },
                [&](int k, int st) {
                    expect_documented_failure(what, k, st);
                    tens += k > 0 && st == KAVEL_STATUS_ALLOCATION_FAILED;
                    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << at(what, k);
                    EXPECT_EQ(hg::live_allocations(), held) << at(what, k);
                    if (st == 0) {
                        EXPECT_EQ(out, expected) << at(what, k);
                    }
                    EXPECT_TRUE(plan.p->preprocessed) << at(what, k);
                    EXPECT_EQ(plan.p->query_count, cache_count) << at(what, k);
                    EXPECT_EQ(sampled(plan.p, q.data()), expected) << at(what, k);
                });
            EXPECT_GT(swept, cached ? 1 : 3) << what;
        }
        plan.reset();
        EXPECT_EQ(hg::live_allocations(), base) << m;
        // Host memory running out is reported as such somewhere in every call.
        EXPECT_GT(tens, 4) << m;
    }
}

}  // namespace
