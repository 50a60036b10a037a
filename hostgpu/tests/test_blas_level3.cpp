// cuBLAS level-3 products and the 64-bit eigensolver of the host platform,
// against plain double-precision loops: operations, triangles, sides, leading
// dimensions, scalars in both pointer modes, stream order, argument refusal.
#include <cublas_v2.h>
#include <cuda_runtime_api.h>
#include <cusolverDn.h>
#include <gtest/gtest.h>
#include <hostgpu/testing.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace ht = hostgpu::testing;

namespace {

using cd = std::complex<double>;

// Recomputes cuBLAS level-3 products and the Xsyevd eigensolver in std::complex<double> loops and
// compares element by element, padding included. traits converts each of the four element types to
// and from cd, and the overloaded gemm, rank_k and sym wrappers pick the S/D/C/Z entry point by
// pointer type, so each templated checker serves all four types. The Level3 fixture gives each
// test fresh handles and one fixed-seed generator that its checkers draw from in turn, so
// reordering the calls changes every later matrix. Other tests pass hand-picked arguments and use
// the ht controls to check refusals, pointer mode, deferred stream work and the call log.
template <typename T> struct traits;
template <> struct traits<float> {
    using real = float;
    // Decides whether random_matrix draws an imaginary part and whether alpha and beta get nonzero
    // imaginary parts; check_rank_k also uses it to pick CUBLAS_OP_C over CUBLAS_OP_T.
    static constexpr bool complex = false;
    // Tolerance unit, scaled per check: 8*(k+2)*scale in check_gemm, 64 in rank-update and symm
    // checks, 200*n in check_syevd.
    static constexpr double eps = 6e-8;
    // Keeps only the real part, so a complex value passed to a real type loses its imaginary part
    // without notice.
    static float make(cd v) { return float(v.real()); }
    // Widens to cd with a zero imaginary part so every reference sum is done in double complex.
    static cd get(float v) { return v; }
};
template <> struct traits<double> {
    using real = double;
    static constexpr bool complex = false;
    static constexpr double eps = 1.2e-16;
    static double make(cd v) { return v.real(); }
    static cd get(double v) { return v; }
};
template <> struct traits<cuComplex> {
    using real = float;
    static constexpr bool complex = true;
    static constexpr double eps = 6e-8;
    // Each part is narrowed to float separately.
    static cuComplex make(cd v) { return {float(v.real()), float(v.imag())}; }
    static cd get(cuComplex v) { return {v.x, v.y}; }
};
template <> struct traits<cuDoubleComplex> {
    using real = double;
    static constexpr bool complex = true;
    static constexpr double eps = 1.2e-16;
    static cuDoubleComplex make(cd v) { return {v.real(), v.imag()}; }
    static cd get(cuDoubleComplex v) { return {v.x, v.y}; }
};

// Typed entry points, so one test body serves the four element types.
cublasStatus_t gemm(cublasHandle_t h, cublasOperation_t a, cublasOperation_t b, int m, int n, int k, const float* al,
                    const float* A, int lda, const float* B, int ldb, const float* be, float* C, int ldc) {
    // Overload resolution on the element pointer type selects Sgemm, Dgemm, Cgemm or Zgemm;
    // arguments pass through unchanged.
    return cublasSgemm_v2(h, a, b, m, n, k, al, A, lda, B, ldb, be, C, ldc);
}
cublasStatus_t gemm(cublasHandle_t h, cublasOperation_t a, cublasOperation_t b, int m, int n, int k, const double* al,
                    const double* A, int lda, const double* B, int ldb, const double* be, double* C, int ldc) {
    return cublasDgemm_v2(h, a, b, m, n, k, al, A, lda, B, ldb, be, C, ldc);
}
cublasStatus_t gemm(cublasHandle_t h, cublasOperation_t a, cublasOperation_t b, int m, int n, int k,
                    const cuComplex* al, const cuComplex* A, int lda, const cuComplex* B, int ldb,
                    const cuComplex* be, cuComplex* C, int ldc) {
    return cublasCgemm_v2(h, a, b, m, n, k, al, A, lda, B, ldb, be, C, ldc);
}
cublasStatus_t gemm(cublasHandle_t h, cublasOperation_t a, cublasOperation_t b, int m, int n, int k,
                    const cuDoubleComplex* al, const cuDoubleComplex* A, int lda, const cuDoubleComplex* B, int ldb,
                    const cuDoubleComplex* be, cuDoubleComplex* C, int ldc) {
    return cublasZgemm_v2(h, a, b, m, n, k, al, A, lda, B, ldb, be, C, ldc);
}
cublasStatus_t rank_k(cublasHandle_t h, cublasFillMode_t u, cublasOperation_t t, int n, int k, const float* al,
                      const float* A, int lda, const float* be, float* C, int ldc) {
    // Real types go to syrk, complex ones to herk, whose alpha and beta are real
    // (traits<T>::real), matching the scalar type check_rank_k passes.
    return cublasSsyrk_v2(h, u, t, n, k, al, A, lda, be, C, ldc);
}
cublasStatus_t rank_k(cublasHandle_t h, cublasFillMode_t u, cublasOperation_t t, int n, int k, const double* al,
                      const double* A, int lda, const double* be, double* C, int ldc) {
    return cublasDsyrk_v2(h, u, t, n, k, al, A, lda, be, C, ldc);
}
cublasStatus_t rank_k(cublasHandle_t h, cublasFillMode_t u, cublasOperation_t t, int n, int k, const float* al,
                      const cuComplex* A, int lda, const float* be, cuComplex* C, int ldc) {
    return cublasCherk_v2(h, u, t, n, k, al, A, lda, be, C, ldc);
}
cublasStatus_t rank_k(cublasHandle_t h, cublasFillMode_t u, cublasOperation_t t, int n, int k, const double* al,
                      const cuDoubleComplex* A, int lda, const double* be, cuDoubleComplex* C, int ldc) {
    return cublasZherk_v2(h, u, t, n, k, al, A, lda, be, C, ldc);
}
cublasStatus_t sym(cublasHandle_t h, cublasSideMode_t s, cublasFillMode_t u, int m, int n, const float* al,
                   const float* A, int lda, const float* B, int ldb, const float* be, float* C, int ldc) {
    // Real types go to symm, complex ones to hemm.
    return cublasSsymm_v2(h, s, u, m, n, al, A, lda, B, ldb, be, C, ldc);
}
cublasStatus_t sym(cublasHandle_t h, cublasSideMode_t s, cublasFillMode_t u, int m, int n, const double* al,
                   const double* A, int lda, const double* B, int ldb, const double* be, double* C, int ldc) {
    return cublasDsymm_v2(h, s, u, m, n, al, A, lda, B, ldb, be, C, ldc);
}
cublasStatus_t sym(cublasHandle_t h, cublasSideMode_t s, cublasFillMode_t u, int m, int n, const cuComplex* al,
                   const cuComplex* A, int lda, const cuComplex* B, int ldb, const cuComplex* be, cuComplex* C,
                   int ldc) {
    return cublasChemm_v2(h, s, u, m, n, al, A, lda, B, ldb, be, C, ldc);
}
cublasStatus_t sym(cublasHandle_t h, cublasSideMode_t s, cublasFillMode_t u, int m, int n, const cuDoubleComplex* al,
                   const cuDoubleComplex* A, int lda, const cuDoubleComplex* B, int ldb, const cuDoubleComplex* be,
                   cuDoubleComplex* C, int ldc) {
    return cublasZhemm_v2(h, s, u, m, n, al, A, lda, B, ldb, be, C, ldc);
}

// count covers ld times columns, so padding rows are filled with random values too and any write
// to them shows up against the saved copy.
template <typename T> std::vector<T> random_matrix(size_t count, std::mt19937& rng) {
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<T> v(count);
    // Each part is uniform in [-1, 1); real types draw one value per element, complex types two.
    for (auto& x : v) x = traits<T>::make(traits<T>::complex ? cd(d(rng), d(rng)) : cd(d(rng), 0.0));
    return v;
}

// Element (r, c) of op(X) for a column-major X with leading dimension ld.
template <typename T> cd op_at(const std::vector<T>& X, int ld, cublasOperation_t op, int r, int c) {
    // Column-major: element (r, c) of X sits at c*ld + r; the size_t cast keeps the product out of
    // int range. For T and C the indices swap, so with ld = 10, r = 2, c = 3 the read is X[23].
    if (op == CUBLAS_OP_N) return traits<T>::get(X[size_t(c) * ld + r]);
    const cd v = traits<T>::get(X[size_t(r) * ld + c]);
    // Only CUBLAS_OP_C conjugates; CUBLAS_OP_T returns the swapped element as is.
    return op == CUBLAS_OP_C ? std::conj(v) : v;
}

class Level3 : public ::testing::Test {
protected:
    void SetUp() override {
        // ht::reset runs before the handles are created and again after they are destroyed, so
        // each test begins and ends with that state reset.
        ht::reset();
        ASSERT_EQ(cublasCreate_v2(&blas), CUBLAS_STATUS_SUCCESS);
        ASSERT_EQ(cusolverDnCreate(&solver), CUSOLVER_STATUS_SUCCESS);
    }
    void TearDown() override {
        EXPECT_EQ(cublasDestroy_v2(blas), CUBLAS_STATUS_SUCCESS);
        EXPECT_EQ(cusolverDnDestroy(solver), CUSOLVER_STATUS_SUCCESS);
        ht::reset();
    }
    cublasHandle_t blas = nullptr;
    cusolverDnHandle_t solver = nullptr;
    // Fixed seed, so every run draws the same matrices.
    std::mt19937 rng{12345};
};

// Covers all nine (ta, tb) pairs from N, T and C, each with fresh A, B and C.
template <typename T> void check_gemm(cublasHandle_t h, std::mt19937& rng) {
    const int m = 7, n = 5, k = 6, pad = 3;
    const cublasOperation_t ops[] = {CUBLAS_OP_N, CUBLAS_OP_T, CUBLAS_OP_C};
    for (cublasOperation_t ta : ops)
        for (cublasOperation_t tb : ops) {
            // ar by ac is A as stored: m by k for N, k by m otherwise. With ta = T that is 6 by 7,
            // and lda = 9.
            const int ar = ta == CUBLAS_OP_N ? m : k, ac = ta == CUBLAS_OP_N ? k : m;
            const int br = tb == CUBLAS_OP_N ? k : n, bc = tb == CUBLAS_OP_N ? n : k;
            // Every leading dimension exceeds its row count (lda by 3, ldb by 1, ldc by 2), so the
            // product must respect ld strides and leave padding alone.
            const int lda = ar + pad, ldb = br + 1, ldc = m + 2;
            auto A = random_matrix<T>(size_t(lda) * ac, rng), B = random_matrix<T>(size_t(ldb) * bc, rng);
            auto C = random_matrix<T>(size_t(ldc) * n, rng);
            // The saved input feeds the beta term and the padding comparison.
            const auto C0 = C;
            // Complex types get alpha = 0.75 - 0.5i and beta = -1.25 + 0.25i; real types get only
            // the real parts.
            const T alpha = traits<T>::make(cd(0.75, traits<T>::complex ? -0.5 : 0.0));
            const T beta = traits<T>::make(cd(-1.25, traits<T>::complex ? 0.25 : 0.0));
            ASSERT_EQ(gemm(h, ta, tb, m, n, k, &alpha, A.data(), lda, B.data(), ldb, &beta, C.data(), ldc),
                      CUBLAS_STATUS_SUCCESS);
            // Walks every stored slot of C, padding included: with ldc = 9, slot 20 is row 2 of
            // column 2.
            for (int c = 0; c < ldc * n; ++c) {
                const int r = c % ldc, col = c / ldc;
                if (r >= m) {  // padding rows are never written
                    EXPECT_EQ(traits<T>::get(C[c]), traits<T>::get(C0[c]));
                    continue;
                }
                cd want = traits<T>::get(beta) * traits<T>::get(C0[c]);
                // scale adds up the magnitude of every term, so the bound follows the size of the
                // terms rather than of a result that may cancel to near zero.
                double scale = std::abs(want);
                for (int l = 0; l < k; ++l) {
                    const cd p = traits<T>::get(alpha) * op_at(A, lda, ta, r, l) * op_at(B, ldb, tb, l, col);
                    want += p;
                    scale += std::abs(p);
                }
                // With k = 6 the bound is 64 * eps * scale.
                EXPECT_NEAR(std::abs(traits<T>::get(C[c]) - want), 0.0, 8 * (k + 2) * traits<T>::eps * scale)
                    << "op " << ta << "," << tb << " at " << r << "," << col;
            }
        }
}

TEST_F(Level3, GemmEveryTypeAndOperationAgainstDoubleLoops) {
    check_gemm<float>(blas, rng);
    check_gemm<double>(blas, rng);
    check_gemm<cuComplex>(blas, rng);
    check_gemm<cuDoubleComplex>(blas, rng);
}

// Checks the 3m variant against the same complex product, with C filled with NaN and beta = 0.
TEST_F(Level3, Cgemm3mMatchesTheComplexProductAndBetaZeroNeverReadsC) {
    const int m = 9, n = 4, k = 11;
    // Under CUBLAS_OP_C A is stored k by m, so lda = k; B is k by n with ldb = k.
    auto A = random_matrix<cuComplex>(size_t(k) * m, rng), B = random_matrix<cuComplex>(size_t(k) * n, rng);
    std::vector<cuComplex> C(size_t(m) * n, {std::nanf(""), std::nanf("")}), R(C.size());
    const cuComplex alpha{0.5f, 0.0f}, beta{0.0f, 0.0f};
    ASSERT_EQ(cublasCgemm3m(blas, CUBLAS_OP_C, CUBLAS_OP_N, m, n, k, &alpha, A.data(), k, B.data(), k, &beta, C.data(),
                            m),
              CUBLAS_STATUS_SUCCESS);
    for (int col = 0; col < n; ++col)
        for (int r = 0; r < m; ++r) {
            cd want = 0;
            // 0.5 is alpha; beta is zero, so no C term enters the reference.
            for (int l = 0; l < k; ++l) want += 0.5 * op_at(A, k, CUBLAS_OP_C, r, l) * op_at(B, k, CUBLAS_OP_N, l, col);
            const cd got = traits<cuComplex>::get(C[size_t(col) * m + r]);
            // A NaN here means C was read despite beta = 0; ASSERT stops at the first one.
            ASSERT_TRUE(std::isfinite(got.real()) && std::isfinite(got.imag()));
            // A fixed absolute bound of 1e-5 is used here instead of the eps-scaled one.
            EXPECT_NEAR(std::abs(got - want), 0.0, 1e-5);
        }
    // Expects exactly one call under this name to have been counted during the test.
    EXPECT_EQ(ht::call_count("cublasCgemm3m"), 1);
}

// For both triangles and both operations, checks that syrk/herk writes only its triangle of C and
// gets the right values there.
template <typename T> void check_rank_k(cublasHandle_t h, std::mt19937& rng) {
    using S = typename traits<T>::real;
    const int n = 6, k = 4, ldc = n + 1;
    // herk refuses CUBLAS_OP_T (see the refusal test), so complex types use CUBLAS_OP_C.
    const cublasOperation_t transposed = traits<T>::complex ? CUBLAS_OP_C : CUBLAS_OP_T;
    for (cublasFillMode_t uplo : {CUBLAS_FILL_MODE_UPPER, CUBLAS_FILL_MODE_LOWER})
        for (cublasOperation_t t : {CUBLAS_OP_N, transposed}) {
            // A is stored n by k for N and k by n otherwise, with two padding rows.
            const int lda = (t == CUBLAS_OP_N ? n : k) + 2, cols = t == CUBLAS_OP_N ? k : n;
            auto A = random_matrix<T>(size_t(lda) * cols, rng);
            auto C = random_matrix<T>(size_t(ldc) * n, rng);
            const auto C0 = C;
            // alpha and beta are of the real type for both syrk and herk.
            const S alpha = S(1.5), beta = S(0.5);
            ASSERT_EQ(rank_k(h, uplo, t, n, k, &alpha, A.data(), lda, &beta, C.data(), ldc), CUBLAS_STATUS_SUCCESS);
            for (int col = 0; col < n; ++col)
                for (int r = 0; r < ldc; ++r) {
                    const size_t at = size_t(col) * ldc + r;
                    // The padding row (r == n) is never in the triangle and must stay as it was.
                    const bool in_triangle = r < n && (uplo == CUBLAS_FILL_MODE_UPPER ? r <= col : r >= col);
                    if (!in_triangle) {
                        EXPECT_EQ(traits<T>::get(C[at]), traits<T>::get(C0[at])) << r << "," << col;
                        continue;
                    }
                    // op(A) op(A)^H: the product with the other operand conjugated.
                    cd want = double(beta) * traits<T>::get(C0[at]);
                    // herk keeps the diagonal real, so the imaginary part of beta times the old
                    // diagonal is dropped from the reference.
                    if (r == col && traits<T>::complex) want = want.real();
                    for (int l = 0; l < k; ++l)
                        want += double(alpha) * op_at(A, lda, t, r, l) * std::conj(op_at(A, lda, t, col, l));
                    // Absolute bound; entries lie in [-1, 1) and k = 4, so the sums stay small.
                    EXPECT_NEAR(std::abs(traits<T>::get(C[at]) - want), 0.0, 64 * traits<T>::eps);
                    if (r == col && traits<T>::complex) {
                        // herk must write an exact zero imaginary part on the diagonal.
                        EXPECT_EQ(traits<T>::get(C[at]).imag(), 0.0);
                    }
                }
        }
}

TEST_F(Level3, SyrkAndHerkWriteOnlyTheirTriangle) {
    check_rank_k<float>(blas, rng);
    check_rank_k<double>(blas, rng);
    check_rank_k<cuComplex>(blas, rng);
    check_rank_k<cuDoubleComplex>(blas, rng);
}

// For both sides and both triangles, checks symm/hemm against a reference built only from the
// stored triangle of A.
template <typename T> void check_sym(cublasHandle_t h, std::mt19937& rng) {
    const int m = 5, n = 7;
    for (cublasSideMode_t side : {CUBLAS_SIDE_LEFT, CUBLAS_SIDE_RIGHT})
        for (cublasFillMode_t uplo : {CUBLAS_FILL_MODE_UPPER, CUBLAS_FILL_MODE_LOWER}) {
            // A is m by m on the left, n by n on the right; on the left na = 5, lda = 6, ldb = 7,
            // ldc = 6.
            const int na = side == CUBLAS_SIDE_LEFT ? m : n, lda = na + 1, ldb = m + 2, ldc = m + 1;
            auto A = random_matrix<T>(size_t(lda) * na, rng);
            // The other triangle holds NaN: it must never be read.
            for (int col = 0; col < na; ++col)
                for (int r = 0; r < na; ++r)
                    if (uplo == CUBLAS_FILL_MODE_UPPER ? r > col : r < col)
                        A[size_t(col) * lda + r] = traits<T>::make(cd(std::nan(""), 0.0));
            // Rebuilds element (r, c) of the full symmetric or Hermitian A from the stored
            // triangle, mirroring and conjugating the rest, so the NaNs never reach the reference.
            auto full = [&](int r, int c) {
                const bool stored = uplo == CUBLAS_FILL_MODE_UPPER ? r <= c : r >= c;
                // For complex types the diagonal is taken as real, and its imaginary part is
                // ignored.
                if (r == c && traits<T>::complex) return cd(traits<T>::get(A[size_t(c) * lda + r]).real(), 0.0);
                return stored ? traits<T>::get(A[size_t(c) * lda + r]) : std::conj(traits<T>::get(A[size_t(r) * lda + c]));
            };
            auto B = random_matrix<T>(size_t(ldb) * n, rng);
            // C starts as NaN and beta is zero, so any read of C would show up in the result.
            std::vector<T> C(size_t(ldc) * n, traits<T>::make(cd(std::nan(""), 0.0)));
            // alpha = 2 + i for complex types, 2 for real ones.
            const T alpha = traits<T>::make(cd(2.0, traits<T>::complex ? 1.0 : 0.0)), beta = traits<T>::make(0.0);
            ASSERT_EQ(sym(h, side, uplo, m, n, &alpha, A.data(), lda, B.data(), ldb, &beta, C.data(), ldc),
                      CUBLAS_STATUS_SUCCESS);
            for (int col = 0; col < n; ++col)
                for (int r = 0; r < m; ++r) {
                    cd want = 0;
                    // Left side computes A times B with A m by m; right side computes B times A
                    // with A n by n.
                    if (side == CUBLAS_SIDE_LEFT)
                        for (int l = 0; l < m; ++l) want += full(r, l) * traits<T>::get(B[size_t(col) * ldb + l]);
                    else
                        for (int l = 0; l < n; ++l) want += traits<T>::get(B[size_t(l) * ldb + r]) * full(l, col);
                    // alpha scales the finished sum once rather than each term.
                    want *= traits<T>::get(alpha);
                    EXPECT_NEAR(std::abs(traits<T>::get(C[size_t(col) * ldc + r]) - want), 0.0, 64 * traits<T>::eps)
                        << "side " << side << " uplo " << uplo << " at " << r << "," << col;
                }
        }
}

TEST_F(Level3, SymmAndHemmReadOnlyTheirTriangle) {
    check_sym<float>(blas, rng);
    check_sym<double>(blas, rng);
    check_sym<cuComplex>(blas, rng);
    check_sym<cuDoubleComplex>(blas, rng);
}

// beta = 0: C need not hold valid values, so NaN there never reaches the
// result, for every product and also for a rank update of count 0 (which
// writes exact zeros into its triangle).
template <typename T> void check_beta_zero_ignores_c(cublasHandle_t h, std::mt19937& rng) {
    using S = typename traits<T>::real;
    // All three products read A and B with leading dimension n; only the gemm uses k, through op
    // T.
    const int n = 5, k = 3;
    // For complex types both parts are NaN, so a read of C would spoil either part.
    const T nan = traits<T>::make(cd(std::nan(""), traits<T>::complex ? std::nan("") : 0.0));
    const auto A = random_matrix<T>(size_t(n) * n, rng), B = random_matrix<T>(size_t(n) * n, rng);
    const T one = traits<T>::make(1.0), zero = traits<T>::make(0.0);
    const S real_one = S(1), real_zero = S(0);
    // upper_only limits the check to rows 0..col, the triangle the upper rank update writes.
    auto finite = [](const std::vector<T>& C, bool upper_only, int ld, const char* what) {
        for (int col = 0; col < n; ++col)
            for (int r = 0; r < (upper_only ? col + 1 : n); ++r) {
                const cd v = traits<T>::get(C[size_t(col) * ld + r]);
                EXPECT_TRUE(std::isfinite(v.real()) && std::isfinite(v.imag())) << what << " at " << r << "," << col;
            }
    };
    std::vector<T> C(size_t(n) * n, nan);
    ASSERT_EQ(gemm(h, CUBLAS_OP_T, CUBLAS_OP_N, n, n, k, &one, A.data(), n, B.data(), n, &zero, C.data(), n),
              CUBLAS_STATUS_SUCCESS);
    // Synchronizes before reading C, in case the work was queued rather than run at the call.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    finite(C, false, n, "gemm");
    // Runs the rank update with count k and then with count 0; both must overwrite the NaNs in the
    // triangle.
    for (int count : {k, 0}) {
        // C is refilled with NaN before each pass so the earlier result cannot hide a read.
        std::fill(C.begin(), C.end(), nan);
        ASSERT_EQ(rank_k(h, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, n, count, &real_one, A.data(), n, &real_zero,
                         C.data(), n),
                  CUBLAS_STATUS_SUCCESS);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        finite(C, true, n, count ? "rank update" : "empty rank update");
        // With count 0 and beta 0, every entry of the triangle must be exactly zero.
        if (count == 0) {
            for (int col = 0; col < n; ++col)
                for (int r = 0; r <= col; ++r) {
                    EXPECT_EQ(traits<T>::get(C[size_t(col) * n + r]), cd(0.0));
                }
        }
    }
    std::fill(C.begin(), C.end(), nan);
    // Right-side, upper-triangle symm/hemm over the full random A; the lower part of A goes
    // unread.
    ASSERT_EQ(sym(h, CUBLAS_SIDE_RIGHT, CUBLAS_FILL_MODE_UPPER, n, n, &one, A.data(), n, B.data(), n, &zero,
                  C.data(), n),
              CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    finite(C, false, n, "symm/hemm");
}

TEST_F(Level3, BetaZeroNeverReadsC) {
    check_beta_zero_ignores_c<float>(blas, rng);
    check_beta_zero_ignores_c<double>(blas, rng);
    check_beta_zero_ignores_c<cuComplex>(blas, rng);
    check_beta_zero_ignores_c<cuDoubleComplex>(blas, rng);
}

// Each refused call must return INVALID_VALUE and leave C at its -7 sentinel.
TEST_F(Level3, BadArgumentsAreRefusedAndNothingIsComputed) {
    std::vector<float> A(64, 1.0f), C(64, -7.0f);
    const float one = 1.0f, zero = 0.0f;
    struct gemm_case { cublasOperation_t ta; int m, n, k, lda, ldb, ldc; };
    // Fields are ta, m, n, k, lda, ldb, ldc; tb is always N. In the T case A is stored k by m = 3
    // by 2, so lda = 2 is too small. The last case passes an operation value outside the enum.
    const gemm_case gemm_cases[] = {
        {CUBLAS_OP_N, -1, 2, 2, 2, 2, 2}, {CUBLAS_OP_N, 2, -1, 2, 2, 2, 2}, {CUBLAS_OP_N, 2, 2, -1, 2, 2, 2},
        {CUBLAS_OP_N, 3, 2, 2, 2, 2, 3},  // lda < m
        {CUBLAS_OP_T, 2, 2, 3, 2, 3, 2},  // lda < k for op T
        {CUBLAS_OP_N, 2, 2, 3, 2, 2, 2},  // ldb < k
        {CUBLAS_OP_N, 3, 2, 2, 3, 2, 2},  // ldc < m
        {cublasOperation_t(7), 2, 2, 2, 2, 2, 2},
    };
    // A serves as both operands; 64 floats cover every case.
    for (const auto& c : gemm_cases)
        EXPECT_EQ(cublasSgemm_v2(blas, c.ta, CUBLAS_OP_N, c.m, c.n, c.k, &one, A.data(), c.lda, A.data(), c.ldb, &zero,
                                 C.data(), c.ldc),
                  CUBLAS_STATUS_INVALID_VALUE)
            << c.m << " " << c.n << " " << c.k << " " << c.lda << " " << c.ldb << " " << c.ldc;
    EXPECT_EQ(cublasSsyrk_v2(blas, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, 2, -1, &one, A.data(), 2, &zero, C.data(), 2),
              CUBLAS_STATUS_INVALID_VALUE);  // a negative rank-update count
    // syrk takes only the upper or lower fill mode, not full.
    EXPECT_EQ(cublasSsyrk_v2(blas, CUBLAS_FILL_MODE_FULL, CUBLAS_OP_N, 2, 1, &one, A.data(), 2, &zero, C.data(), 2),
              CUBLAS_STATUS_INVALID_VALUE);
    // The float buffers are reinterpreted as 32 complex values, enough for a 2 by 2 call.
    EXPECT_EQ(cublasCherk_v2(blas, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_T, 2, 1, &one,
                             reinterpret_cast<const cuComplex*>(A.data()), 2, &zero,
                             reinterpret_cast<cuComplex*>(C.data()), 2),
              CUBLAS_STATUS_INVALID_VALUE);  // herk takes N or C only
    // On the right side A is n by n = 3 by 3, so lda = 2 is refused.
    EXPECT_EQ(cublasSsymm_v2(blas, CUBLAS_SIDE_RIGHT, CUBLAS_FILL_MODE_UPPER, 2, 3, &one, A.data(), 2, A.data(), 2,
                             &zero, C.data(), 2),
              CUBLAS_STATUS_INVALID_VALUE);  // lda < n on the right
    // 2 is not a valid side value.
    EXPECT_EQ(cublasSsymm_v2(blas, cublasSideMode_t(2), CUBLAS_FILL_MODE_UPPER, 2, 2, &one, A.data(), 2, A.data(), 2,
                             &zero, C.data(), 2),
              CUBLAS_STATUS_INVALID_VALUE);
    // A null alpha is refused.
    EXPECT_EQ(cublasSgemm_v2(blas, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, nullptr, A.data(), 2, A.data(), 2, &zero,
                             C.data(), 2),
              CUBLAS_STATUS_INVALID_VALUE);
    // No refused call may have written C.
    for (float v : C) ASSERT_EQ(v, -7.0f);

    // Dead handles and injected faults.
    cublasHandle_t dead = nullptr;
    // Creating and then destroying a handle leaves a handle value that is no longer live.
    ASSERT_EQ(cublasCreate_v2(&dead), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cublasDestroy_v2(dead), CUBLAS_STATUS_SUCCESS);
    // A product on the destroyed handle must report NOT_INITIALIZED.
    EXPECT_EQ(cublasSgemm_v2(dead, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &one, A.data(), 2, A.data(), 2, &zero, C.data(),
                             2),
              CUBLAS_STATUS_NOT_INITIALIZED);
    // With this setup, the following Ssymm call is expected to return EXECUTION_FAILED and leave C
    // untouched.
    ht::fail_call("cublasSsymm_v2", 1, CUBLAS_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(cublasSsymm_v2(blas, CUBLAS_SIDE_LEFT, CUBLAS_FILL_MODE_UPPER, 2, 2, &one, A.data(), 2, A.data(), 2,
                             &zero, C.data(), 2),
              CUBLAS_STATUS_EXECUTION_FAILED);
    for (float v : C) ASSERT_EQ(v, -7.0f);
    // Empty products succeed without touching C.
    EXPECT_EQ(cublasSgemm_v2(blas, CUBLAS_OP_N, CUBLAS_OP_N, 0, 2, 2, &one, A.data(), 1, A.data(), 2, &zero, C.data(),
                             1),
              CUBLAS_STATUS_SUCCESS);
    for (float v : C) ASSERT_EQ(v, -7.0f);
}

// Shows that host-mode scalars are read at the call, device-mode scalars when the queued work
// runs, and nothing runs before the stream is synchronized.
TEST_F(Level3, ScalarsFollowThePointerModeAndWorkRunsInStreamOrder) {
    cudaStream_t stream;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    ASSERT_EQ(cublasSetStream_v2(blas, stream), CUBLAS_STATUS_SUCCESS);
    // Deferred mode is expected to hold the work until the stream is synchronized, as the check on
    // C[0] relies on.
    ht::set_deferred(true);
    const float A[1] = {3.0f}, B[1] = {2.0f};
    // Each call writes its own slot so both results stay visible.
    float C[2] = {0.0f, 0.0f};
    float alpha = 1.0f, beta = 0.0f;
    // Host mode: alpha is read at the call.
    ASSERT_EQ(cublasSgemm_v2(blas, CUBLAS_OP_N, CUBLAS_OP_N, 1, 1, 1, &alpha, A, 1, B, 1, &beta, &C[0], 1),
              CUBLAS_STATUS_SUCCESS);
    // Device mode: alpha is read when the work runs.
    ASSERT_EQ(cublasSetPointerMode_v2(blas, CUBLAS_POINTER_MODE_DEVICE), CUBLAS_STATUS_SUCCESS);
    // In device mode &alpha is taken as a device pointer, so its value is read only when the work
    // runs.
    ASSERT_EQ(cublasSgemm_v2(blas, CUBLAS_OP_N, CUBLAS_OP_N, 1, 1, 1, &alpha, A, 1, B, 1, &beta, &C[1], 1),
              CUBLAS_STATUS_SUCCESS);
    // Changed after both calls: the host-mode call already holds 1 (3 * 2 * 1 = 6), the
    // device-mode call will read 10 (3 * 2 * 10 = 60).
    alpha = 10.0f;
    // The first call was issued in host mode yet has still not run.
    EXPECT_EQ(C[0], 0.0f);  // queued, not run
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(C[0], 6.0f);
    EXPECT_EQ(C[1], 60.0f);
    // Deferral is switched off before the stream is destroyed.
    ht::set_deferred(false);
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// The call log carries the pointer mode each scalar-taking product was called
// in (also when an injected fault fails the call), and -1 for every other call.
TEST_F(Level3, CallLogRecordsThePointerModeOfEachProduct) {
    // Single-element operands; the results are not checked, only the log.
    const float A[1] = {3.0f}, B[1] = {2.0f};
    float C[1] = {0.0f};
    const float one = 1.0f, zero = 0.0f;
    // The _64 dot takes an int64_t count.
    const int64_t k = 1;
    // Six scalar-taking products, each expected to return 0, CUBLAS_STATUS_SUCCESS.
    auto products = [&] {
        EXPECT_EQ(cublasSgemm_v2(blas, CUBLAS_OP_N, CUBLAS_OP_N, 1, 1, 1, &one, A, 1, B, 1, &zero, C, 1), 0);
        EXPECT_EQ(cublasSsyrk_v2(blas, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, 1, 1, &one, A, 1, &zero, C, 1), 0);
        EXPECT_EQ(cublasSsymm_v2(blas, CUBLAS_SIDE_LEFT, CUBLAS_FILL_MODE_UPPER, 1, 1, &one, A, 1, B, 1, &zero, C, 1), 0);
        EXPECT_EQ(cublasGemmEx_64(blas, CUBLAS_OP_N, CUBLAS_OP_N, 1, 1, 1, &one, A, CUDA_R_32F, 1, B, CUDA_R_32F, 1,
                                  &zero, C, CUDA_R_32F, 1, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT),
                  0);
        EXPECT_EQ(cublasGemmStridedBatchedEx_64(blas, CUBLAS_OP_N, CUBLAS_OP_N, 1, 1, 1, &one, A, CUDA_R_32F, 1, 1, B,
                                                CUDA_R_32F, 1, 1, &zero, C, CUDA_R_32F, 1, 1, 1, CUBLAS_COMPUTE_32F,
                                                CUBLAS_GEMM_DEFAULT),
                  0);
        EXPECT_EQ(cublasDotEx_64(blas, k, A, CUDA_R_32F, 1, B, CUDA_R_32F, 1, C, CUDA_R_32F, CUDA_R_32F), 0);
    };
    // Must list the products in the order the lambda calls them.
    const std::vector<std::string> names = {"cublasSgemm_v2", "cublasSsyrk_v2", "cublasSsymm_v2", "cublasGemmEx_64",
                                            "cublasGemmStridedBatchedEx_64", "cublasDotEx_64"};
    for (cublasPointerMode_t mode : {CUBLAS_POINTER_MODE_HOST, CUBLAS_POINTER_MODE_DEVICE}) {
        // The mode is set before the log is cleared, so the set call itself never appears in the
        // compared log.
        ASSERT_EQ(cublasSetPointerMode_v2(blas, mode), CUBLAS_STATUS_SUCCESS);
        ht::clear_call_log();
        products();
        // Adds a failing Sgemm to show a failed call is still logged with its pointer mode.
        ht::fail_call("cublasSgemm_v2", 1, CUBLAS_STATUS_EXECUTION_FAILED);
        EXPECT_EQ(cublasSgemm_v2(blas, CUBLAS_OP_N, CUBLAS_OP_N, 1, 1, 1, &one, A, 1, B, 1, &zero, C, 1),
                  CUBLAS_STATUS_EXECUTION_FAILED);
        const std::vector<ht::call_record> log = ht::call_log();
        std::vector<std::string> logged;
        for (const ht::call_record& r : log) {
            // Entries named cublas... must carry the mode the handle was in; every other entry
            // must carry -1.
            if (r.name.rfind("cublas", 0) == 0) {
                logged.push_back(r.name);
                EXPECT_EQ(r.pointer_mode, int(mode)) << r.name;
            } else {
                EXPECT_EQ(r.pointer_mode, -1) << r.name;
            }
        }
        std::vector<std::string> want = names;
        want.push_back("cublasSgemm_v2");
        // Expected log: the six products, then the injected failing Sgemm.
        EXPECT_EQ(logged, want);
    }
    // Calls without scalars, and products on a handle that is not live.
    ht::clear_call_log();
    cublasPointerMode_t mode = CUBLAS_POINTER_MODE_HOST;
    // Set and get take no scalars, so both are logged with -1.
    ASSERT_EQ(cublasSetPointerMode_v2(blas, CUBLAS_POINTER_MODE_HOST), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cublasGetPointerMode_v2(blas, &mode), CUBLAS_STATUS_SUCCESS);
    // Null-handle products are refused and, like set and get, must log -1.
    EXPECT_EQ(cublasSgemm_v2(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, 1, 1, 1, &one, A, 1, B, 1, &zero, C, 1),
              CUBLAS_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(cublasDotEx_64(nullptr, k, A, CUDA_R_32F, 1, B, CUDA_R_32F, 1, C, CUDA_R_32F, CUDA_R_32F),
              CUBLAS_STATUS_NOT_INITIALIZED);
    const std::vector<ht::call_record> log = ht::call_log();
    // Four entries: set, get and the two null-handle products.
    ASSERT_EQ(log.size(), 4u);
    for (const ht::call_record& r : log) EXPECT_EQ(r.pointer_mode, -1) << r.name;
}

// ---- the eigensolver ----

cudaDataType matrix_type(float) { return CUDA_R_32F; }
// Overloads selected by a value-initialized dummy of the element type, as in matrix_type(T{}).
cudaDataType matrix_type(double) { return CUDA_R_64F; }
cudaDataType matrix_type(cuComplex) { return CUDA_C_32F; }
cudaDataType matrix_type(cuDoubleComplex) { return CUDA_C_64F; }

// Builds a Hermitian (or symmetric) matrix, passes only one triangle to Xsyevd, and checks
// ascending eigenvalues and orthonormal eigenvectors against the full matrix.
template <typename T> void check_syevd(cusolverDnHandle_t h, std::mt19937& rng, cublasFillMode_t uplo) {
    using R = typename traits<T>::real;
    const int n = 9, lda = n + 2;
    // W always holds the real type, even for complex A.
    const cudaDataType at = matrix_type(T{}), wt = matrix_type(R{});
    // A Hermitian matrix, of which only the triangle `uplo` is passed; the
    // other triangle holds garbage.
    auto X = random_matrix<T>(size_t(n) * n, rng);
    // H = X + X^H is Hermitian; for real types H(r, c) = X(r, c) + X(c, r), which is symmetric.
    std::vector<cd> H(size_t(n) * n);
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < n; ++r) {
            const cd v = traits<T>::get(X[size_t(c) * n + r]) + std::conj(traits<T>::get(X[size_t(r) * n + c]));
            H[size_t(c) * n + r] = v;
        }
    // The unpassed triangle and the padding rows hold 1e30, so any read of them would wreck the
    // residuals.
    std::vector<T> A(size_t(lda) * n, traits<T>::make(cd(1e30, 0.0)));
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < n; ++r)
            if (uplo == CUBLAS_FILL_MODE_UPPER ? r <= c : r >= c) A[size_t(c) * lda + r] = traits<T>::make(H[size_t(c) * n + r]);
    std::vector<R> W(n);
    // host_bytes starts at 1 so the zero check proves the query wrote it.
    size_t dev_bytes = 0, host_bytes = 1;
    ASSERT_EQ(cusolverDnXsyevd_bufferSize(h, nullptr, CUSOLVER_EIG_MODE_VECTOR, uplo, n, at, A.data(), lda, wt,
                                          W.data(), at, &dev_bytes, &host_bytes),
              CUSOLVER_STATUS_SUCCESS);
    EXPECT_EQ(host_bytes, 0u);
    std::vector<char> work(dev_bytes);
    // Starts at -99 so the zero check proves the solver wrote info.
    int info = -99;
    // One byte short of the queried workspace is refused.
    EXPECT_EQ(cusolverDnXsyevd(h, nullptr, CUSOLVER_EIG_MODE_VECTOR, uplo, n, at, A.data(), lda, wt, W.data(), at,
                               work.data(), dev_bytes - 1, nullptr, 0, &info),
              CUSOLVER_STATUS_INVALID_VALUE);
    // The short-workspace call runs first, so this call relies on it having left A untouched; on
    // success A's first n rows of each column hold an eigenvector.
    ASSERT_EQ(cusolverDnXsyevd(h, nullptr, CUSOLVER_EIG_MODE_VECTOR, uplo, n, at, A.data(), lda, wt, W.data(), at,
                               work.data(), dev_bytes, nullptr, 0, &info),
              CUSOLVER_STATUS_SUCCESS);
    EXPECT_EQ(info, 0);
    // For n = 9 this is 1800 eps.
    const double tol = 200 * traits<T>::eps * n;
    for (int j = 0; j < n; ++j) {
        if (j > 0) {
            // Each eigenvalue must be no smaller than the one before it.
            EXPECT_LE(W[j - 1], W[j]) << "eigenvalues ascend";
        }
        // H v = w v, |v| = 1, and columns orthogonal.
        for (int r = 0; r < n; ++r) {
            cd hv = 0;
            // Row r of H times eigenvector j, taken from column j of the overwritten A.
            for (int l = 0; l < n; ++l) hv += H[size_t(l) * n + r] * traits<T>::get(A[size_t(j) * lda + l]);
            // The residual |H v - w v| gets four times the orthonormality bound.
            EXPECT_NEAR(std::abs(hv - double(W[j]) * traits<T>::get(A[size_t(j) * lda + r])), 0.0, 4 * tol);
        }
        // i runs to j so each pair is checked once, including the unit norm when i == j.
        for (int i = 0; i <= j; ++i) {
            cd dot = 0;
            for (int l = 0; l < n; ++l)
                dot += std::conj(traits<T>::get(A[size_t(i) * lda + l])) * traits<T>::get(A[size_t(j) * lda + l]);
            EXPECT_NEAR(std::abs(dot - (i == j ? 1.0 : 0.0)), 0.0, tol);
        }
    }
}

TEST_F(Level3, EigensolverAscendingOrthonormalEigenvectorsFromOneTriangle) {
    // Both triangles for every type, drawing from the same generator in turn.
    for (cublasFillMode_t uplo : {CUBLAS_FILL_MODE_UPPER, CUBLAS_FILL_MODE_LOWER}) {
        check_syevd<float>(solver, rng, uplo);
        check_syevd<double>(solver, rng, uplo);
        check_syevd<cuComplex>(solver, rng, uplo);
        check_syevd<cuDoubleComplex>(solver, rng, uplo);
    }
}

TEST_F(Level3, EigensolverRefusalsInfoAndWorkspaces) {
    // A is the 2 by 2 symmetric [[2, 1], [1, 2]], whose eigenvalues are 1 and 3.
    double A[4] = {2, 1, 1, 2}, W[2] = {0, 0};
    size_t dev = 0, host = 0;
    // Fixes vector mode and the upper triangle; a, w and c are the types of A, W and the compute
    // type.
    auto query = [&](cudaDataType a, cudaDataType w, cudaDataType c, int64_t n, int64_t lda) {
        return cusolverDnXsyevd_bufferSize(solver, nullptr, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, n, a, A,
                                           lda, w, W, c, &dev, &host);
    };
    EXPECT_EQ(query(CUDA_R_64F, CUDA_R_64F, CUDA_R_64F, 2, 2), CUSOLVER_STATUS_SUCCESS);
    // Complex A with a complex W is refused as not supported.
    EXPECT_EQ(query(CUDA_C_32F, CUDA_C_32F, CUDA_C_32F, 2, 2), CUSOLVER_STATUS_NOT_SUPPORTED);  // complex W
    // Half-precision A and W are refused even with a float compute type.
    EXPECT_EQ(query(CUDA_R_16F, CUDA_R_16F, CUDA_R_32F, 2, 2), CUSOLVER_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(query(CUDA_R_64F, CUDA_R_64F, CUDA_R_64F, -1, 2), CUSOLVER_STATUS_INVALID_VALUE);
    // lda = 1 is below n = 2.
    EXPECT_EQ(query(CUDA_R_64F, CUDA_R_64F, CUDA_R_64F, 2, 1), CUSOLVER_STATUS_INVALID_VALUE);
    // A 2^40 by 2^40 problem is refused as not supported rather than as an invalid value.
    EXPECT_EQ(query(CUDA_R_64F, CUDA_R_64F, CUDA_R_64F, int64_t(1) << 40, int64_t(1) << 40),
              CUSOLVER_STATUS_NOT_SUPPORTED);  // beyond what the CPU LAPACK can index
    // n = 0 with lda = 1 is accepted.
    EXPECT_EQ(query(CUDA_R_64F, CUDA_R_64F, CUDA_R_64F, 0, 1), CUSOLVER_STATUS_SUCCESS);

    // The info value the test control sets reaches the device word; the host
    // workspace the control asks for is then required.
    ASSERT_EQ(query(CUDA_R_64F, CUDA_R_64F, CUDA_R_64F, 2, 2), CUSOLVER_STATUS_SUCCESS);
    // Sized from the device bytes of the query made before the controls change.
    std::vector<char> work(dev);
    // With this control set, the test expects the solver to report info = 3 while still returning
    // eigenvalues.
    ht::set_solver_info(3);
    // With this control, the test expects the workspace query to ask for 64 host bytes.
    ht::set_solver_host_workspace(64);
    // The query is repeated so host reflects the new host workspace size.
    ASSERT_EQ(query(CUDA_R_64F, CUDA_R_64F, CUDA_R_64F, 2, 2), CUSOLVER_STATUS_SUCCESS);
    EXPECT_EQ(host, 64u);
    int info = 0;
    char host_work[64];
    // 63 host bytes, one short of the queried 64, is refused.
    EXPECT_EQ(cusolverDnXsyevd(solver, nullptr, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, 2, CUDA_R_64F, A, 2,
                               CUDA_R_64F, W, CUDA_R_64F, work.data(), dev, host_work, 63, &info),
              CUSOLVER_STATUS_INVALID_VALUE);
    // The exact host workspace is accepted.
    ASSERT_EQ(cusolverDnXsyevd(solver, nullptr, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, 2, CUDA_R_64F, A, 2,
                               CUDA_R_64F, W, CUDA_R_64F, work.data(), dev, host_work, 64, &info),
              CUSOLVER_STATUS_SUCCESS);
    // info carries the controlled value even though the call succeeded.
    EXPECT_EQ(info, 3);
    // The eigenvalues of [[2, 1], [1, 2]] come back ascending, 1 then 3.
    EXPECT_DOUBLE_EQ(W[0], 1.0);
    EXPECT_DOUBLE_EQ(W[1], 3.0);

    // The next Xsyevd call is expected to fail with INTERNAL_ERROR, even with valid arguments and
    // full workspaces.
    ht::fail_call("cusolverDnXsyevd", 1, CUSOLVER_STATUS_INTERNAL_ERROR);
    EXPECT_EQ(cusolverDnXsyevd(solver, nullptr, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, 2, CUDA_R_64F, A, 2,
                               CUDA_R_64F, W, CUDA_R_64F, work.data(), dev, host_work, 64, &info),
              CUSOLVER_STATUS_INTERNAL_ERROR);
}

}  // namespace
