// kavel_truncate_rank: results against an independent double-precision
// projection, projector properties, the window rules, statuses and their
// order, the solver's verdict, failure paths with nothing leaked and the
// output untouched, and the one wait of the call.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/descriptors.h"
#include "core/core_fixture.h"
#include "kavel.h"
#include "reference/rank_window_reference.h"

// One test asks the solver for a host workspace that malloc cannot provide
// and expects status 10. Under AddressSanitizer such a malloc ends the process
// unless the allocator may answer null, as the C library does.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

using rank_ref::cplx;

template <typename T> struct elem;
template <> struct elem<float> {
    static constexpr int type = KAVEL_TYPE_FLOAT32;
    static constexpr bool complex = false;
    static constexpr double tol = 2e-4;
    static float make(cplx v) { return float(v.real()); }
    static cplx get(float v) { return v; }
};
template <> struct elem<double> {
    static constexpr int type = KAVEL_TYPE_FLOAT64;
    static constexpr bool complex = false;
    static constexpr double tol = 1e-11;
    static double make(cplx v) { return v.real(); }
    static cplx get(double v) { return v; }
};
template <> struct elem<std::complex<float>> {
    static constexpr int type = KAVEL_TYPE_COMPLEX_FLOAT32;
    static constexpr bool complex = true;
    static constexpr double tol = 2e-4;
    static std::complex<float> make(cplx v) { return {float(v.real()), float(v.imag())}; }
    static cplx get(std::complex<float> v) { return {v.real(), v.imag()}; }
};
template <> struct elem<std::complex<double>> {
    static constexpr int type = KAVEL_TYPE_COMPLEX_FLOAT64;
    static constexpr bool complex = true;
    static constexpr double tol = 1e-11;
    static std::complex<double> make(cplx v) { return v; }
    static cplx get(std::complex<double> v) { return v; }
};

// Orthonormal columns (count of them, each of length len) by Gram-Schmidt
// on random vectors; returned column-major.
std::vector<cplx> orthonormal(int len, int count, bool complex, std::mt19937& rng) {
    std::normal_distribution<double> g;
    std::vector<cplx> Q(size_t(len) * count);
    for (int c = 0; c < count; ++c) {
        cplx* q = &Q[size_t(c) * len];
        for (int i = 0; i < len; ++i) q[i] = cplx(g(rng), complex ? g(rng) : 0.0);
        for (int pass = 0; pass < 2; ++pass)
            for (int p = 0; p < c; ++p) {
                const cplx* o = &Q[size_t(p) * len];
                cplx dot = 0;
                for (int i = 0; i < len; ++i) dot += std::conj(o[i]) * q[i];
                for (int i = 0; i < len; ++i) q[i] -= dot * o[i];
            }
        double norm = 0;
        for (int i = 0; i < len; ++i) norm += std::norm(q[i]);
        for (int i = 0; i < len; ++i) q[i] /= std::sqrt(norm);
    }
    return Q;
}

// X = U diag(s) V^H, row-major n x m, with well separated singular values
// (so that every window edge is well defined).
std::vector<cplx> test_matrix(int n, int m, bool complex, std::mt19937& rng) {
    const int r = std::min(n, m);
    const auto U = orthonormal(n, r, complex, rng), V = orthonormal(m, r, complex, rng);
    std::vector<cplx> X(size_t(n) * m, 0.0);
    for (int k = 0; k < r; ++k) {
        const double s = 4.0 * std::pow(0.75, k);
        for (int i = 0; i < n; ++i)
            for (int l = 0; l < m; ++l) X[size_t(i) * m + l] += s * U[size_t(k) * n + i] * std::conj(V[size_t(k) * m + l]);
    }
    return X;
}

struct descs {
    kavel_test::desc in, out;
    descs(std::vector<int64_t> in_shape, int in_type, std::vector<int64_t> out_shape, int out_type)
        : in(in_shape, in_type), out(out_shape, out_type) {}
    descs(int64_t n, int64_t m, int type) : descs({n, m}, type, {n, m}, type) {}
};

class TruncateRank : public context_test {
protected:
    template <typename T>
    int run(const std::vector<cplx>& X, int n, int m, int begin, int end, std::vector<T>* out) {
        std::vector<T> in(X.size());
        for (size_t i = 0; i < X.size(); ++i) in[i] = elem<T>::make(X[i]);
        out->assign(X.size(), elem<T>::make(cplx(-123.0, 0.0)));
        descs d(n, m, elem<T>::type);
        const int status = kavel_truncate_rank(ctx, d.in, in.data(), begin, end, d.out, out->data());
        EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
        return status;
    }

    // Largest |out - expected| over the elements.
    template <typename T> static double max_error(const std::vector<T>& out, const std::vector<cplx>& expected) {
        double worst = 0;
        for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(elem<T>::get(out[i]) - expected[i]));
        return worst;
    }

    template <typename T> void against_reference() {
        struct shape { int n, m; };
        for (shape s : {shape{6, 10}, shape{8, 5}}) {
            const auto X = test_matrix(s.n, s.m, elem<T>::complex, rng);
            const int r = std::min(s.n, s.m);
            // Windows inside the nonzero spectrum, the whole range, and (n > m)
            // the null space, which is orthogonal to X whatever basis it gets.
            const int windows[][2] = {{0, s.n}, {0, 1}, {1, 3}, {r - 1, r}, {2, 2}, {0, r}, {r, s.n}};
            for (const auto& w : windows) {
                std::vector<T> out;
                ASSERT_EQ(run(X, s.n, s.m, w[0], w[1], &out), KAVEL_STATUS_SUCCESS);
                const auto want = rank_ref::project(X, s.n, s.m, w[0], w[1]);
                EXPECT_LT(max_error(out, want), elem<T>::tol)
                    << "n " << s.n << " m " << s.m << " window [" << w[0] << ", " << w[1] << ")";
            }
        }
    }

    std::mt19937 rng{2024};
};

TEST_F(TruncateRank, EveryTypeAgreesWithTheDoubleReference) {
    against_reference<float>();
    against_reference<double>();
    against_reference<std::complex<float>>();
    against_reference<std::complex<double>>();
}

TEST_F(TruncateRank, ProjectorProperties) {
    using T = std::complex<float>;
    const int n = 7, m = 12, w0 = 1, w1 = 4;
    const auto X = test_matrix(n, m, true, rng);
    std::vector<T> out;
    ASSERT_EQ(run(X, n, m, w0, w1, &out), KAVEL_STATUS_SUCCESS);
    std::vector<cplx> once(out.size());
    for (size_t i = 0; i < out.size(); ++i) once[i] = elem<T>::get(out[i]);

    // The result has rank w1 - w0: exactly the window's eigenvalues survive,
    // the others vanish.
    const auto before = rank_ref::gram_eigenvalues(X, n, m), after = rank_ref::gram_eigenvalues(once, n, m);
    for (int r = 0; r < n; ++r) {
        const double want = r < w1 - w0 ? before[w0 + r] : 0.0;
        EXPECT_NEAR(after[r], want, 1e-4 * before[0]) << "rank " << r;
    }
    // Projecting again onto everything the first projection kept changes nothing.
    std::vector<T> twice;
    ASSERT_EQ(run(once, n, m, 0, w1 - w0, &twice), KAVEL_STATUS_SUCCESS);
    EXPECT_LT(max_error(twice, once), 2e-4);
    // The whole window reproduces the input.
    std::vector<T> all;
    ASSERT_EQ(run(X, n, m, 0, n, &all), KAVEL_STATUS_SUCCESS);
    EXPECT_LT(max_error(all, X), 2e-4);
    // An empty window gives exact zeros.
    std::vector<T> none;
    ASSERT_EQ(run(X, n, m, 3, 3, &none), KAVEL_STATUS_SUCCESS);
    for (const T& v : none) ASSERT_EQ(v, T(0.0f, 0.0f));
    // Dropping the conjugation would not be noticed by a real matrix: this one
    // is genuinely complex, and its projection differs from the transposed one.
    std::vector<cplx> conj_x(X.size());
    for (size_t i = 0; i < X.size(); ++i) conj_x[i] = std::conj(X[i]);
    const auto wrong = rank_ref::project(conj_x, n, m, w0, w1);
    double gap = 0;
    for (size_t i = 0; i < wrong.size(); ++i) gap = std::max(gap, std::abs(std::conj(wrong[i]) - once[i]));
    EXPECT_LT(gap, 2e-4);  // conj(P(conj X)) = P(X): a consistency check of the reference itself
    EXPECT_GT(max_error(out, wrong), 1e-2);
}

TEST_F(TruncateRank, SingleRowWindows) {
    const std::vector<cplx> X = {{1.5, 0}, {-2.0, 0}, {0.25, 0}};
    struct window_case { int begin, end; bool keeps; };
    for (window_case c : {window_case{0, 1, true}, window_case{0, 0, false}, window_case{1, 1, false}}) {
        std::vector<double> out;
        ASSERT_EQ(run(X, 1, 3, c.begin, c.end, &out), KAVEL_STATUS_SUCCESS);
        for (int l = 0; l < 3; ++l) EXPECT_NEAR(out[l], c.keeps ? X[l].real() : 0.0, 1e-14) << c.begin << c.end;
    }
}

TEST_F(TruncateRank, StridesAreNotConsultedTheBuffersAreDense) {
    const int n = 3, m = 4;
    const auto X = test_matrix(n, m, false, rng);
    std::vector<double> in(X.size()), out(X.size(), -1.0);
    for (size_t i = 0; i < X.size(); ++i) in[i] = X[i].real();
    const int64_t shape[2] = {n, m}, odd[2] = {1, n};  // column-major strides, ignored
    kavel_tensor_desc *a = nullptr, *b = nullptr;
    ASSERT_EQ(kavel_create_tensor_desc(&a, 2, shape, odd, KAVEL_TYPE_FLOAT64), 0);
    ASSERT_EQ(kavel_create_tensor_desc(&b, 2, shape, odd, KAVEL_TYPE_FLOAT64), 0);
    ASSERT_EQ(kavel_truncate_rank(ctx, a, in.data(), 0, n, b, out.data()), KAVEL_STATUS_SUCCESS);
    ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], in[i], 1e-12);
    kavel_destroy_tensor_desc(a);
    kavel_destroy_tensor_desc(b);
}

TEST_F(TruncateRank, RefusalsInOrderWithNothingDoneAndTheOutputUntouched) {
    const int64_t big = int64_t(1) << 31;
    struct refusal {
        const char* what;
        std::vector<int64_t> in_shape;
        int in_type;
        std::vector<int64_t> out_shape;
        int out_type;
        int begin, end;
        int status;
    };
    const refusal cases[] = {
        {"types differ", {3, 4}, KAVEL_TYPE_FLOAT32, {3, 4}, KAVEL_TYPE_FLOAT64, 0, 1, 3},
        {"types differ before a bad rank", {3}, KAVEL_TYPE_FLOAT32, {3, 4}, KAVEL_TYPE_FLOAT64, 0, 1, 3},
        {"float16", {3, 4}, KAVEL_TYPE_FLOAT16, {3, 4}, KAVEL_TYPE_FLOAT16, 0, 1, 3},
        {"complex float16", {3, 4}, KAVEL_TYPE_COMPLEX_FLOAT16, {3, 4}, KAVEL_TYPE_COMPLEX_FLOAT16, 0, 1, 3},
        {"int32", {3, 4}, KAVEL_TYPE_INT32, {3, 4}, KAVEL_TYPE_INT32, 0, 1, 3},
        {"rank 1", {3}, KAVEL_TYPE_FLOAT32, {3}, KAVEL_TYPE_FLOAT32, 0, 1, 2},
        {"rank 3", {3, 4, 1}, KAVEL_TYPE_FLOAT32, {3, 4, 1}, KAVEL_TYPE_FLOAT32, 0, 1, 2},
        {"output rank differs", {3, 4}, KAVEL_TYPE_FLOAT32, {3, 4, 1}, KAVEL_TYPE_FLOAT32, 0, 1, 2},
        {"rows differ", {3, 4}, KAVEL_TYPE_FLOAT32, {2, 4}, KAVEL_TYPE_FLOAT32, 0, 1, 2},
        {"columns differ", {3, 4}, KAVEL_TYPE_FLOAT32, {3, 5}, KAVEL_TYPE_FLOAT32, 0, 1, 2},
        {"n too large", {big, 4}, KAVEL_TYPE_FLOAT32, {big, 4}, KAVEL_TYPE_FLOAT32, 0, 1, 2},
        {"m too large", {3, big}, KAVEL_TYPE_FLOAT32, {3, big}, KAVEL_TYPE_FLOAT32, 0, 1, 2},
        {"negative n", {-3, 4}, KAVEL_TYPE_FLOAT32, {-3, 4}, KAVEL_TYPE_FLOAT32, 0, 0, 2},
        {"negative m", {3, -4}, KAVEL_TYPE_FLOAT32, {3, -4}, KAVEL_TYPE_FLOAT32, 0, 1, 2},
        {"bad shape before a bad window", {3, 4}, KAVEL_TYPE_FLOAT32, {3, 5}, KAVEL_TYPE_FLOAT32, -1, 9, 2},
        {"negative start", {3, 4}, KAVEL_TYPE_FLOAT32, {3, 4}, KAVEL_TYPE_FLOAT32, -1, 2, 1},
        {"end beyond n", {3, 4}, KAVEL_TYPE_FLOAT32, {3, 4}, KAVEL_TYPE_FLOAT32, 0, 4, 1},
        {"start beyond n", {3, 4}, KAVEL_TYPE_FLOAT32, {3, 4}, KAVEL_TYPE_FLOAT32, 4, 4, 1},
        {"negative end", {3, 4}, KAVEL_TYPE_FLOAT32, {3, 4}, KAVEL_TYPE_FLOAT32, 0, -1, 1},
    };
    std::vector<double> in(64, 1.0), out(64, 7.0);
    for (const refusal& c : cases) {
        hg::clear_call_log();
        descs d(c.in_shape, c.in_type, c.out_shape, c.out_type);
        EXPECT_EQ(kavel_truncate_rank(ctx, d.in, in.data(), c.begin, c.end, d.out, out.data()), c.status) << c.what;
        for (const auto& call : hg::call_log())
            EXPECT_TRUE(call.name == "cudaGetDevice") << c.what << ": " << call.name << " before refusing";
    }
    for (double v : out) ASSERT_EQ(v, 7.0);

    descs d(3, 4, KAVEL_TYPE_FLOAT32);
    EXPECT_EQ(kavel_truncate_rank(nullptr, nullptr, in.data(), 0, 1, d.out, out.data()), KAVEL_STATUS_INVALID_HANDLE);
    EXPECT_EQ(kavel_truncate_rank(ctx, nullptr, in.data(), 0, 1, d.out, out.data()), KAVEL_STATUS_NULL_POINTER);
    EXPECT_EQ(kavel_truncate_rank(ctx, d.in, in.data(), 0, 1, nullptr, out.data()), KAVEL_STATUS_NULL_POINTER);
    // Null descriptors come before the device check, the device check before
    // the types.
    kavel_context* other = nullptr;
    hg::set_devices({{}, {}});
    ASSERT_EQ(kavel_create(&other), 0);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(kavel_truncate_rank(other, nullptr, in.data(), 0, 1, d.out, out.data()), KAVEL_STATUS_NULL_POINTER);
    descs mixed({3, 4}, KAVEL_TYPE_FLOAT32, {3, 4}, KAVEL_TYPE_FLOAT64);
    EXPECT_EQ(kavel_truncate_rank(other, mixed.in, in.data(), 0, 1, mixed.out, out.data()),
              KAVEL_STATUS_DEVICE_MISMATCH);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(kavel_destroy(other), 0);
    for (double v : out) ASSERT_EQ(v, 7.0);
}

TEST_F(TruncateRank, ReversedWindowAndSolverVerdictAfterTheEigensolver) {
    const auto X = test_matrix(4, 6, false, rng);
    std::vector<float> out;
    EXPECT_EQ(run(X, 4, 6, 3, 1, &out), KAVEL_STATUS_CUBLAS_ERROR);
    EXPECT_EQ(hg::call_count("cusolverDnXsyevd"), 1);
    for (float v : out) ASSERT_EQ(v, -123.0f);

    hg::set_solver_info(2);  // no convergence
    EXPECT_EQ(run(X, 4, 6, 0, 2, &out), KAVEL_STATUS_CUSOLVER_ERROR);
    for (float v : out) ASSERT_EQ(v, -123.0f);
    hg::set_solver_info(-7);  // an illegal parameter, as the solver reports it
    EXPECT_EQ(run(X, 4, 6, 0, 2, &out), KAVEL_STATUS_CUSOLVER_ERROR);
    for (float v : out) ASSERT_EQ(v, -123.0f);
}

// The context's cuBLAS handle is shared: whatever pointer mode an earlier call
// left on it (a contraction whose switch back from its device-mode dot product
// failed leaves device mode), the three products read their scalars from the
// host, eagerly and with the work deferred.
TEST_F(TruncateRank, ProductsRunInHostPointerModeWhateverTheHandleWasLeftIn) {
    const int n = 4, m = 6;
    const auto X = test_matrix(n, m, true, rng);
    std::vector<std::complex<double>> in(X.size());
    for (size_t i = 0; i < X.size(); ++i) in[i] = X[i];
    descs d(n, m, KAVEL_TYPE_COMPLEX_FLOAT64);
    const auto want = rank_ref::project(X, n, m, 1, 3);
    for (bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred" : "eager");
        ASSERT_EQ(cublasSetPointerMode_v2(ctx->blas, CUBLAS_POINTER_MODE_DEVICE), CUBLAS_STATUS_SUCCESS);
        hg::set_deferred(deferred);
        hg::clear_call_log();
        std::vector<std::complex<double>> out(X.size(), {-9.0, 9.0});
        ASSERT_EQ(kavel_truncate_rank(ctx, d.in, in.data(), 1, 3, d.out, out.data()), KAVEL_STATUS_SUCCESS);
        ASSERT_EQ(cudaStreamSynchronize(ctx->stream), cudaSuccess);
        hg::set_deferred(false);
        EXPECT_LT(max_error(out, want), 1e-11);
        std::vector<std::string> products;
        for (const auto& call : hg::call_log())
            if (call.name == "cublasZgemm_v2" || call.name == "cublasZherk_v2" || call.name == "cublasZhemm_v2") {
                products.push_back(call.name);
                EXPECT_EQ(call.pointer_mode, CUBLAS_POINTER_MODE_HOST) << call.name;
            }
        EXPECT_EQ(products, (std::vector<std::string>{"cublasZgemm_v2", "cublasZherk_v2", "cublasZhemm_v2"}));
    }
}

// An empty matrix (no rows, no columns, or neither) has nothing to project:
// every window inside [0, n] gives 0 at once, with no platform call beyond the
// device check and nothing written; a window outside [0, n] is still 1 and a
// reversed one still 40. Every element type.
TEST_F(TruncateRank, EmptyMatrixReturnsAtOnceForEveryWindow) {
    struct window_case { int begin, end, status; };
    struct shape_case { int64_t n, m; std::vector<window_case> windows; };
    const std::vector<window_case> no_rows = {{0, 0, 0}, {0, 1, 1}, {1, 1, 1}, {-1, 0, 1}, {0, -1, 1}};
    const shape_case shapes[] = {
        {0, 5, no_rows},
        {0, 0, no_rows},
        {3, 0, {{0, 0, 0}, {0, 3, 0}, {3, 3, 0}, {1, 2, 0}, {0, 1, 0}, {2, 1, 40}, {3, 0, 40},
                {-1, 0, 1}, {0, 4, 1}, {4, 4, 1}, {-1, 3, 1}}},
    };
    const int types[] = {KAVEL_TYPE_FLOAT32, KAVEL_TYPE_COMPLEX_FLOAT32, KAVEL_TYPE_FLOAT64,
                         KAVEL_TYPE_COMPLEX_FLOAT64};
    const std::vector<double> guard(16, 7.5);
    std::vector<double> in(16, 1.0), out = guard;
    for (int type : types)
        for (const shape_case& sc : shapes)
            for (const window_case& w : sc.windows) {
                SCOPED_TRACE(testing::Message() << "type " << type << ", " << sc.n << " x " << sc.m << ", window ["
                                                << w.begin << ", " << w.end << ")");
                descs d(sc.n, sc.m, type);
                hg::clear_call_log();
                EXPECT_EQ(kavel_truncate_rank(ctx, d.in, in.data(), w.begin, w.end, d.out, out.data()), w.status);
                for (const auto& call : hg::call_log()) EXPECT_EQ(call.name, "cudaGetDevice");
                EXPECT_EQ(out, guard);
            }
    EXPECT_EQ(hg::live_allocations(), before.allocations);
}

TEST_F(TruncateRank, HostWorkspaceOfTheSolver) {
    const auto X = test_matrix(4, 6, true, rng);
    // A host workspace is taken when the solver asks for one, and handed over.
    hg::set_solver_host_workspace(256);
    std::vector<std::complex<double>> out;
    EXPECT_EQ(run(X, 4, 6, 0, 2, &out), KAVEL_STATUS_SUCCESS);
    EXPECT_LT(max_error(out, rank_ref::project(X, 4, 6, 0, 2)), 1e-11);
    // One that cannot be allocated is 10, before any product.
    hg::set_solver_host_workspace(size_t(1) << 62);
    hg::clear_call_log();
    EXPECT_EQ(run(X, 4, 6, 0, 2, &out), KAVEL_STATUS_ALLOCATION_FAILED);
    EXPECT_EQ(hg::call_count("cublasZgemm_v2"), 0);
    for (const auto& v : out) ASSERT_EQ(v, std::complex<double>(-123.0, 0.0));
}

// Every platform call of the operation failing in turn: its status, the
// output untouched, and (fixture) every block and handle given back.
TEST_F(TruncateRank, FailingPlatformCallsLeaveNothingBehind) {
    struct fault { const char* call; int k; int error; int status; };
    const fault faults[] = {
        {"cudaMalloc", 1, cudaErrorMemoryAllocation, 31},  // Gram buffer
        {"cudaMalloc", 2, cudaErrorMemoryAllocation, 31},  // projector
        {"cudaMalloc", 3, cudaErrorMemoryAllocation, 31},  // eigenvalues
        {"cusolverDnXsyevd_bufferSize", 1, CUSOLVER_STATUS_INTERNAL_ERROR, 41},
        {"cudaMalloc", 4, cudaErrorMemoryAllocation, 31},  // device workspace
        {"cublasSetPointerMode_v2", 1, CUBLAS_STATUS_EXECUTION_FAILED, 40},
        {"cublasCgemm3m", 1, CUBLAS_STATUS_EXECUTION_FAILED, 40},
        {"cudaMalloc", 5, cudaErrorMemoryAllocation, 31},  // solver status word
        {"cusolverDnXsyevd", 1, CUSOLVER_STATUS_EXECUTION_FAILED, 41},
        {"cudaMemcpyAsync", 1, cudaErrorLaunchFailure, 31},
        {"cudaStreamSynchronize", 1, cudaErrorLaunchFailure, 31},
        {"cublasCherk_v2", 1, CUBLAS_STATUS_EXECUTION_FAILED, 40},
        {"cublasChemm_v2", 1, CUBLAS_STATUS_EXECUTION_FAILED, 40},
    };
    const int n = 5, m = 7;
    const auto X = test_matrix(n, m, true, rng);
    std::vector<std::complex<float>> in(X.size());
    for (size_t i = 0; i < X.size(); ++i) in[i] = elem<std::complex<float>>::make(X[i]);
    descs d(n, m, KAVEL_TYPE_COMPLEX_FLOAT32);
    for (const fault& f : faults) {
        // A fresh context each time, so that no block is cached yet.
        kavel_context* fresh = nullptr;
        ASSERT_EQ(kavel_create(&fresh), 0);
        std::vector<std::complex<float>> out(X.size(), {-5.0f, 5.0f});
        hg::fail_call(f.call, f.k, f.error);
        // The caching allocator answers an out-of-memory failure by freeing its
        // cached blocks and trying once more: fail the retry too.
        if (f.error == cudaErrorMemoryAllocation) hg::fail_call(f.call, f.k + 1, f.error);
        EXPECT_EQ(kavel_truncate_rank(fresh, d.in, in.data(), 0, 2, d.out, out.data()), f.status)
            << f.call << " #" << f.k;
        hg::clear_faults();
        EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
        for (const auto& v : out) ASSERT_EQ(v, std::complex<float>(-5.0f, 5.0f)) << f.call;
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << f.call << " left an error latched";
        EXPECT_EQ(kavel_destroy(fresh), 0);
        EXPECT_EQ(hg::live_allocations(), before.allocations + 0) << f.call << " leaked";
    }
}

// The platform calls of one projection in their order: the three buffers,
// the workspace query, the device workspace, host pointer mode for the
// products' scalars, the Gram product, the status
// word, the solver, the 4-byte status copy and the wait, the projector and
// the result product.
TEST_F(TruncateRank, PlatformCallsInTheirOrder) {
    const int n = 4, m = 6;
    const auto X = test_matrix(n, m, false, rng);
    std::vector<float> in(X.size()), out(X.size());
    for (size_t i = 0; i < X.size(); ++i) in[i] = float(X[i].real());
    descs d(n, m, KAVEL_TYPE_FLOAT32);
    kavel_context* fresh = nullptr;  // no block cached yet: every buffer is a cudaMalloc
    ASSERT_EQ(kavel_create(&fresh), 0);
    hg::clear_call_log();
    ASSERT_EQ(kavel_truncate_rank(fresh, d.in, in.data(), 1, 3, d.out, out.data()), KAVEL_STATUS_SUCCESS);
    std::vector<std::string> calls;
    for (const auto& call : hg::call_log()) {
        const std::string& name = call.name;
        if (name == "cudaMalloc" || name == "cudaMemcpyAsync" || name == "cudaStreamSynchronize" ||
            name.rfind("cusolverDnX", 0) == 0 || (name.rfind("cublas", 0) == 0 && name.find("Stream") == std::string::npos))
            calls.push_back(name);
        if (name == "cudaMemcpyAsync") {
            EXPECT_EQ(call.bytes, sizeof(int));
            EXPECT_EQ(call.stream, fresh->stream);
        }
    }
    const std::vector<std::string> expected = {
        "cudaMalloc",  // Gram buffer
        "cudaMalloc",  // projector
        "cudaMalloc",  // eigenvalues
        "cusolverDnXsyevd_bufferSize",
        "cudaMalloc",  // device workspace
        "cublasSetPointerMode_v2",
        "cublasSgemm_v2",
        "cudaMalloc",  // solver status word
        "cusolverDnXsyevd",
        "cudaMemcpyAsync",
        "cudaStreamSynchronize",
        "cublasSsyrk_v2",
        "cublasSsymm_v2",
    };
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    EXPECT_EQ(kavel_destroy(fresh), 0);
}

TEST_F(TruncateRank, WaitsOnceAndQueuesTheFinalProducts) {
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(kavel_set_stream(ctx, stream), 0);
    hg::set_deferred(true);
    const int n = 4, m = 6;
    const auto X = test_matrix(n, m, false, rng);
    std::vector<double> in(X.size()), out(X.size(), -9.0);
    for (size_t i = 0; i < X.size(); ++i) in[i] = X[i].real();
    descs d(n, m, KAVEL_TYPE_FLOAT64);
    hg::clear_call_log();
    ASSERT_EQ(kavel_truncate_rank(ctx, d.in, in.data(), 1, 3, d.out, out.data()), KAVEL_STATUS_SUCCESS);
    EXPECT_EQ(hg::call_count("cudaStreamSynchronize"), 1);
    for (double v : out) ASSERT_EQ(v, -9.0);  // the last two products are still queued
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_LT(max_error(out, rank_ref::project(X, n, m, 1, 3)), 1e-11);
    for (const auto& call : hg::call_log()) {
        // The products (not the handle settings) are stream work.
        if (call.name.rfind("cublas", 0) == 0 && call.name.find("Stream") == std::string::npos &&
            call.name.find("PointerMode") == std::string::npos) {
            EXPECT_EQ(call.stream, stream) << call.name;
        }
    }
    hg::set_deferred(false);
    ASSERT_EQ(kavel_set_stream(ctx, nullptr), 0);
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

}  // namespace
