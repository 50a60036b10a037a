// kavel_contraction: results against the double einsum reference for every
// supported type, random label orders and strided inputs; the dot product
// and batched paths; float16 accumulation; stream order; statuses; plans
// reused and executed on another context; faults with nothing leaked and the
// handle's pointer mode restored.
#include <cmath>
#include <cstring>

#include "contraction_test_util.h"

using namespace contraction_test;

namespace {

// Host images of device arrays of one element type, read and written as
// complex doubles.
struct typed_buffer {
    int type;
    std::vector<unsigned char> bytes;
    typed_buffer(int t, size_t n) : type(t), bytes(n * kavel_type_size(t)) {}
    size_t size() const { return bytes.size() / kavel_type_size(type); }
    void* data() { return bytes.data(); }
    cplx get(size_t i) const {
        const unsigned char* p = bytes.data() + i * kavel_type_size(type);
        switch (type) {
        case 0: { float f; std::memcpy(&f, p, 4); return f; }
        case 2: { __half h; std::memcpy(&h, p, 2); return __half2float(h); }
        case 4: { float f[2]; std::memcpy(f, p, 8); return {f[0], f[1]}; }
        case 16: { double d; std::memcpy(&d, p, 8); return d; }
        default: { double d[2]; std::memcpy(d, p, 16); return {d[0], d[1]}; }
        }
    }
    void set(size_t i, cplx v) {
        unsigned char* p = bytes.data() + i * kavel_type_size(type);
        switch (type) {
        case 0: { const float f = float(v.real()); std::memcpy(p, &f, 4); return; }
        case 2: { const __half h = __float2half(float(v.real())); std::memcpy(p, &h, 2); return; }
        case 4: { const float f[2] = {float(v.real()), float(v.imag())}; std::memcpy(p, f, 8); return; }
        case 16: { const double d = v.real(); std::memcpy(p, &d, 8); return; }
        default: { const double d[2] = {v.real(), v.imag()}; std::memcpy(p, d, 16); return; }
        }
    }
    std::vector<cplx> values() const {
        std::vector<cplx> out(size());
        for (size_t i = 0; i < size(); ++i) out[i] = get(i);
        return out;
    }
};

bool complex_type(int type) { return type == 4 || type == 17; }

// Multiples of 1/4 in [-1, 1]: every product and every partial sum of the
// small contractions below is exact in float16, float32 and float64.
void fill_exact(typed_buffer& buf, std::mt19937& rng) {
    std::uniform_int_distribution<int> u(-4, 4);
    for (size_t i = 0; i < buf.size(); ++i) buf.set(i, cplx(u(rng) / 4.0, complex_type(buf.type) ? u(rng) / 4.0 : 0.0));
}

// Strides of a shape stored in a random dimension order with some padding;
// returns the element span to allocate.
shape_t scattered_strides(const shape_t& shape, std::mt19937& rng, size_t& span) {
    std::vector<size_t> order(shape.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::uniform_int_distribution<int64_t> pad(0, 1);
    shape_t strides(shape.size());
    int64_t next = 1 + pad(rng);
    span = 1;
    for (size_t d : order) {
        strides[d] = next;
        span += size_t((shape[d] - 1) * next);
        next *= shape[d] + pad(rng);
    }
    return strides;
}

class contraction_exec_test : public context_test {
protected:
    // Plans and executes one problem; A laid out with `a_strides` (dense when
    // empty). Returns the status of the execution; C in `c`.
    int run(const problem& p, int type, const typed_buffer& a, const shape_t& a_strides, const typed_buffer& b,
            typed_buffer& c, kavel_contraction_plan** keep = nullptr) {
        desc da(p.sa, type, a_strides), db(p.sb, type), dc(p.sc, type);
        kavel_contraction_plan* plan = nullptr;
        const int created = kavel_create_contraction(ctx, &plan, da, p.la.data(), db, p.lb.data(), dc, p.lc.data());
        EXPECT_EQ(created, 0);
        if (created != 0) return created;
        const int status = kavel_contraction(ctx, plan, a.bytes.data(), b.bytes.data(), c.data());
        if (keep)
            *keep = plan;
        else
            EXPECT_EQ(kavel_destroy_contraction(ctx, plan), 0);
        return status;
    }
    cublasPointerMode_t pointer_mode() const {
        cublasPointerMode_t mode = CUBLAS_POINTER_MODE_DEVICE;
        EXPECT_EQ(cublasGetPointerMode_v2(ctx->blas, &mode), CUBLAS_STATUS_SUCCESS);
        return mode;
    }
};

TEST_F(contraction_exec_test, MatchesEinsumForEveryTypeOverRandomLayouts) {
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> group(0, 2);
    for (int type : {0, 2, 4, 16, 17}) {
        int runs = 0;
        for (int trial = 0; runs < 30; ++trial) {
            const int nb = group(rng), nk = group(rng), nm = group(rng), nn = group(rng);
            if (nb + nk + nm == 0 || nb + nk + nn == 0 || nb + nm + nn == 0) continue;
            const problem p = random_problem(rng, nb, nk, nm, nn, 3);
            SCOPED_TRACE(testing::Message() << "type " << type << " trial " << trial << " groups " << nb << nk << nm
                                            << nn);
            const bool strided = trial % 2 == 1;
            size_t span = size_t(element_count(p.sa));
            const shape_t a_strides = strided ? scattered_strides(p.sa, rng, span) : dense_strides(p.sa);
            typed_buffer a(type, span), b(type, size_t(element_count(p.sb))), c(type, size_t(element_count(p.sc)));
            fill_exact(a, rng);
            fill_exact(b, rng);
            for (size_t i = 0; i < c.size(); ++i) c.set(i, cplx(NAN, NAN));
            ASSERT_EQ(run(p, type, a, strided ? a_strides : shape_t{}, b, c), 0);
            const std::vector<cplx> expected =
                reference_einsum(p, a.values(), a_strides, b.values(), dense_strides(p.sb));
            for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(c.get(i), expected[i]) << "element " << i;
            ++runs;
        }
    }
}

// Values that are not exact: the float32 products stay within the error
// bound of k rounded additions.
TEST_F(contraction_exec_test, LargerFloatContractionsWithinTheRoundingBound) {
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const problem problems[] = {
        {{1, 2, 3}, {1, 3, 4}, {1, 2, 4}, {4, 24, 40}, {4, 40, 16}, {4, 24, 16}},   // bij,bjk->bik
        {{2, 4, 3}, {3, 5}, {5, 4, 2}, {12, 10, 36}, {36, 8}, {8, 10, 12}},        // ikj,jl->lki
    };
    for (const problem& p : problems) {
        typed_buffer a(0, size_t(element_count(p.sa))), b(0, size_t(element_count(p.sb))),
            c(0, size_t(element_count(p.sc)));
        for (size_t i = 0; i < a.size(); ++i) a.set(i, u(rng));
        for (size_t i = 0; i < b.size(); ++i) b.set(i, u(rng));
        ASSERT_EQ(run(p, 0, a, {}, b, c), 0);
        std::vector<cplx> abs_a = a.values(), abs_b = b.values();
        for (auto& v : abs_a) v = std::abs(v);
        for (auto& v : abs_b) v = std::abs(v);
        const std::vector<cplx> expected =
            reference_einsum(p, a.values(), dense_strides(p.sa), b.values(), dense_strides(p.sb));
        const std::vector<cplx> magnitude = reference_einsum(p, abs_a, dense_strides(p.sa), abs_b, dense_strides(p.sb));
        const double k = 40;
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_NEAR(c.get(i).real(), expected[i].real(), (k + 1) * std::ldexp(1.0, -24) * magnitude[i].real())
                << i;
    }
}

TEST_F(contraction_exec_test, ScalarResultGoesThroughTheDotProductInStreamOrder) {
    // A[x,k] with x of extent 1, B[k], C[x].
    const problem p{{5, 3}, {3}, {5}, {1, 6}, {6}, {1}};
    for (int type : {0, 2, 4, 16, 17}) {
        SCOPED_TRACE(type);
        std::mt19937 rng(type);
        typed_buffer a(type, 6), b(type, 6), c(type, 1);
        fill_exact(a, rng);
        fill_exact(b, rng);
        c.set(0, 42.0);
        cplx expected = 0.0;
        for (size_t i = 0; i < 6; ++i) expected += a.get(i) * b.get(i);  // never conjugated
        hg::clear_call_log();
        hg::set_deferred(true);
        kavel_contraction_plan* plan = nullptr;
        ASSERT_EQ(run(p, type, a, {}, b, c, &plan), 0);
        EXPECT_EQ(c.get(0), cplx(42.0)) << "enqueued, not waited for";
        ASSERT_EQ(cudaStreamSynchronize(ctx->stream), cudaSuccess);
        hg::set_deferred(false);
        EXPECT_EQ(c.get(0), expected);
        EXPECT_EQ(hg::call_count("cublasDotEx_64"), 1);
        EXPECT_EQ(hg::call_count("cublasGemmEx_64") + hg::call_count("cublasGemmStridedBatchedEx_64"), 0);
        EXPECT_EQ(pointer_mode(), CUBLAS_POINTER_MODE_HOST);
        kavel_destroy_contraction(ctx, plan);
    }
    // m = n = 1 with a batch: the strided batched product, never the dot.
    const problem batched{{7, 3}, {7, 3}, {7}, {4, 5}, {4, 5}, {4}};
    std::mt19937 rng(9);
    typed_buffer a(16, 20), b(16, 20), c(16, 4);
    fill_exact(a, rng);
    fill_exact(b, rng);
    hg::clear_call_log();
    ASSERT_EQ(run(batched, 16, a, {}, b, c), 0);
    EXPECT_EQ(hg::call_count("cublasDotEx_64"), 0);
    EXPECT_EQ(hg::call_count("cublasGemmStridedBatchedEx_64"), 1);
    const auto expected =
        reference_einsum(batched, a.values(), dense_strides(batched.sa), b.values(), dense_strides(batched.sb));
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(c.get(i), expected[i]);
}

// 1 + 4 * 2^-12: the float16 matrix products accumulate in float16 and lose
// every small addend; the float16 dot product executes in float32.
TEST_F(contraction_exec_test, Float16ProductsAccumulateInFloat16) {
    typed_buffer a(2, 10), b(2, 5), c(2, 2);
    const double row[5] = {1.0, std::ldexp(1.0, -12), std::ldexp(1.0, -12), std::ldexp(1.0, -12),
                           std::ldexp(1.0, -12)};
    for (size_t i = 0; i < 5; ++i) {
        a.set(i, row[i]);
        a.set(5 + i, row[i]);
        b.set(i, 1.0);
    }
    ASSERT_EQ(run({{1, 3}, {3}, {1}, {2, 5}, {5}, {2}}, 2, a, {}, b, c), 0);
    EXPECT_EQ(c.get(0), cplx(1.0));
    EXPECT_EQ(c.get(1), cplx(1.0));
    ASSERT_EQ(run({{1, 3}, {3}, {1}, {1, 5}, {5}, {1}}, 2, a, {}, b, c), 0);
    EXPECT_EQ(c.get(0), cplx(1.0 + std::ldexp(1.0, -10)));
}

TEST_F(contraction_exec_test, StatusesAndUnsupportedTypes) {
    const problem p{{1, 3}, {3, 2}, {1, 2}, {2, 3}, {3, 2}, {2, 2}};
    desc a(p.sa, 0), b(p.sb, 0), c(p.sc, 0);
    kavel_contraction_plan* plan = nullptr;
    ASSERT_EQ(kavel_create_contraction(ctx, &plan, a, p.la.data(), b, p.lb.data(), c, p.lc.data()), 0);
    EXPECT_EQ(kavel_contraction(nullptr, nullptr, nullptr, nullptr, nullptr), 5);
    EXPECT_EQ(kavel_contraction(ctx, nullptr, nullptr, nullptr, nullptr), 4);
    hg::fail_call("cudaGetDevice", 1, cudaErrorUnknown);
    EXPECT_EQ(kavel_contraction(ctx, plan, nullptr, nullptr, nullptr), 31);
    hg::set_devices({hg::device_config{}, hg::device_config{}});
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(kavel_contraction(ctx, plan, nullptr, nullptr, nullptr), 23);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    kavel_destroy_contraction(ctx, plan);

    // Plans over types without a typed product exist; executing them is 3,
    // with nothing enqueued.
    for (int type : {14, 15, 6, 10, 11}) {
        SCOPED_TRACE(type);
        desc ta(p.sa, type), tb(p.sb, type), tc(p.sc, type);
        ASSERT_EQ(kavel_create_contraction(ctx, &plan, ta, p.la.data(), tb, p.lb.data(), tc, p.lc.data()), 0);
        std::vector<unsigned char> buf(256);
        hg::clear_call_log();
        EXPECT_EQ(kavel_contraction(ctx, plan, buf.data(), buf.data(), buf.data()), 3);
        for (const auto& r : hg::call_log()) EXPECT_EQ(r.name, "cudaGetDevice");
        kavel_destroy_contraction(ctx, plan);
    }

    // A strided A beyond 32-bit indexing: its copy refuses with 2 before any
    // product is issued.
    desc huge({2, 3}, 0, {int64_t(1) << 31, 1});
    ASSERT_EQ(kavel_create_contraction(ctx, &plan, huge, p.la.data(), b, p.lb.data(), c, p.lc.data()), 0);
    ASSERT_TRUE(plan->copy_a);
    std::vector<float> small(16, 0.0f);
    hg::clear_call_log();
    EXPECT_EQ(kavel_contraction(ctx, plan, small.data(), small.data(), small.data()), 2);
    EXPECT_EQ(hg::call_count("cublasGemmEx_64"), 0);
    kavel_destroy_contraction(ctx, plan);
}

TEST_F(contraction_exec_test, LaterCopyBeyond32BitIndexingRefusesBeforeAnyCopy) {
    // A broadcast A (stride 0 on both axes) whose permuting copy is large,
    // and a strided B whose copy refuses 32-bit indexing: the call ends with
    // B's 2 before A is copied or anything else is issued.
    const problem p{{1, 3}, {3, 2}, {1, 2}, {4096, 4096}, {4096, 2}, {4096, 2}};
    desc a(p.sa, 0, {0, 0}), b(p.sb, 0, {int64_t(1) << 20, int64_t(1) << 20}), c(p.sc, 0);
    kavel_contraction_plan* plan = nullptr;
    ASSERT_EQ(kavel_create_contraction(ctx, &plan, a, p.la.data(), b, p.lb.data(), c, p.lc.data()), 0);
    ASSERT_TRUE(plan->copy_a);
    ASSERT_TRUE(plan->copy_b);
    std::vector<float> small(16, 0.0f), out(4096 * 2, 7.0f);
    hg::clear_call_log();
    EXPECT_EQ(kavel_contraction(ctx, plan, small.data(), small.data(), out.data()), 2);
    for (const char* call : {"cudaMalloc", "cudaMemcpyAsync", "cudaLaunchKernel", "cublasGemmEx_64",
                             "cublasGemmStridedBatchedEx_64"})
        EXPECT_EQ(hg::call_count(call), 0) << call;
    EXPECT_EQ(out[0], 7.0f);
    kavel_destroy_contraction(ctx, plan);
}

TEST_F(contraction_exec_test, PlanReusedAndExecutedOnAnotherContextsStream) {
    // ikj,jl->lki: every operand is permute-copied.
    const problem p{{2, 4, 3}, {3, 5}, {5, 4, 2}, {3, 2, 4}, {4, 3}, {3, 2, 3}};
    desc da(p.sa, 17), db(p.sb, 17), dc(p.sc, 17);
    kavel_contraction_plan* plan = nullptr;
    ASSERT_EQ(kavel_create_contraction(ctx, &plan, da, p.la.data(), db, p.lb.data(), dc, p.lc.data()), 0);
    const int64_t m = plan->m, n = plan->n, lda = plan->lda;
    const shape_t perm_c = plan->perm_c;
    std::mt19937 rng(8);
    for (int round = 0; round < 5; ++round) {
        typed_buffer a(17, 24), b(17, 12), c(17, 18);
        fill_exact(a, rng);
        fill_exact(b, rng);
        ASSERT_EQ(kavel_contraction(ctx, plan, a.data(), b.data(), c.data()), 0);
        const auto expected = reference_einsum(p, a.values(), dense_strides(p.sa), b.values(), dense_strides(p.sb));
        for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(c.get(i), expected[i]) << round;
    }
    EXPECT_EQ(plan->m, m);
    EXPECT_EQ(plan->n, n);
    EXPECT_EQ(plan->lda, lda);
    EXPECT_EQ(plan->perm_c, perm_c);

    // Another context with its own stream executes the plan on that stream.
    kavel_context* other = nullptr;
    ASSERT_EQ(kavel_create(&other), 0);
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    ASSERT_EQ(kavel_set_stream(other, stream), 0);
    typed_buffer a(17, 24), b(17, 12), c(17, 18);
    fill_exact(a, rng);
    fill_exact(b, rng);
    hg::set_deferred(true);
    hg::clear_call_log();
    ASSERT_EQ(kavel_contraction(other, plan, a.data(), b.data(), c.data()), 0);
    for (const auto& r : hg::call_log())
        if (r.name == "cudaLaunchKernel" || r.name.rfind("cublasGemm", 0) == 0) {
            EXPECT_EQ(r.stream, stream) << r.name;
        }
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    hg::set_deferred(false);
    const auto expected = reference_einsum(p, a.values(), dense_strides(p.sa), b.values(), dense_strides(p.sb));
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(c.get(i), expected[i]);
    EXPECT_EQ(kavel_destroy(other), 0);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    kavel_destroy_contraction(nullptr, plan);
}

// Each launch, upload and library call of an execution failed in turn: its
// status, the result copy skipped after a failed product, the handle back in
// host pointer mode, nothing leaked.
TEST_F(contraction_exec_test, FaultsReturnTheirStatusRestoreThePointerModeAndLeakNothing) {
    struct config { const char* what; problem p; };
    const config configs[] = {
        {"ikj,jl->lki", {{2, 4, 3}, {3, 5}, {5, 4, 2}, {3, 2, 4}, {4, 3}, {3, 2, 3}}},
        {"bik,kbj->jbi", {{6, 2, 3}, {3, 6, 5}, {5, 6, 2}, {2, 3, 4}, {4, 2, 3}, {3, 2, 3}}},
        {"xk,k->x", {{5, 3}, {3}, {5}, {1, 6}, {6}, {1}}},
    };
    for (const config& cf : configs) {
        SCOPED_TRACE(cf.what);
        desc da(cf.p.sa, 16), db(cf.p.sb, 16), dc(cf.p.sc, 16);
        kavel_contraction_plan* plan = nullptr;
        ASSERT_EQ(kavel_create_contraction(ctx, &plan, da, cf.p.la.data(), db, cf.p.lb.data(), dc, cf.p.lc.data()), 0);
        std::vector<double> a(size_t(element_count(cf.p.sa)), 1.0), b(size_t(element_count(cf.p.sb)), 1.0),
            c(size_t(element_count(cf.p.sc)), -1.0);
        hg::clear_call_log();
        ASSERT_EQ(kavel_contraction(ctx, plan, a.data(), b.data(), c.data()), 0);
        std::map<std::string, int> calls;
        for (const auto& r : hg::call_log())
            if (r.name == "cudaLaunchKernel" || r.name == "cudaMemcpyAsync" || r.name.rfind("cublas", 0) == 0)
                ++calls[r.name];
        calls["cudaGetDevice"] = 1;  // the device check (the caching allocator's own queries may fail harmlessly)
        EXPECT_EQ(calls["cudaLaunchKernel"], int(plan->copy_a) + int(plan->copy_b) + int(plan->copy_c));
        for (const auto& entry : calls)
            for (int k = 1; k <= entry.second; ++k) {
                SCOPED_TRACE(testing::Message() << entry.first << " #" << k);
                const bool blas = entry.first.rfind("cublas", 0) == 0;
                std::fill(c.begin(), c.end(), -1.0);
                hg::fail_call(entry.first, k, blas ? int(CUBLAS_STATUS_EXECUTION_FAILED) : int(cudaErrorLaunchFailure));
                EXPECT_EQ(kavel_contraction(ctx, plan, a.data(), b.data(), c.data()), blas ? 40 : 31);
                hg::clear_faults();
                if (blas && entry.first != "cublasSetPointerMode_v2") {
                    EXPECT_EQ(c, std::vector<double>(c.size(), -1.0)) << "no result after a failed product";
                }
                // Only a failure of the reset itself leaves device pointer mode.
                const bool reset_failed = entry.first == "cublasSetPointerMode_v2" && k == 2;
                EXPECT_EQ(pointer_mode(), reset_failed ? CUBLAS_POINTER_MODE_DEVICE : CUBLAS_POINTER_MODE_HOST);
                if (reset_failed) {
                    ASSERT_EQ(cublasSetPointerMode_v2(ctx->blas, CUBLAS_POINTER_MODE_HOST), 0);
                }
                EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            }
        // The plan still works.
        ASSERT_EQ(kavel_contraction(ctx, plan, a.data(), b.data(), c.data()), 0);
        const std::vector<cplx> expected = reference_einsum(
            cf.p, std::vector<cplx>(a.size(), 1.0), dense_strides(cf.p.sa), std::vector<cplx>(b.size(), 1.0),
            dense_strides(cf.p.sb));
        for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c[i], expected[i].real());
        kavel_destroy_contraction(ctx, plan);
    }
}

}  // namespace

// The typed cuBLAS call itself, per element type and path: the data type for
// both operands and the result, the compute type (float16 accumulates in
// float16), the algorithm (default for one product, default tensor-op for a
// batch), host scalars for the products and a device result for the dot
// product, plain (not conjugated) operations, and the plan's sizes.
TEST_F(contraction_exec_test, EachPathIssuesTheDocumentedTypedCall) {
    namespace hg = hostgpu::testing;
    const struct {
        int type, data, compute, dot_execution;
    } types[] = {
        {0, CUDA_R_32F, CUBLAS_COMPUTE_32F, CUDA_R_32F},
        {2, CUDA_R_16F, CUBLAS_COMPUTE_16F, CUDA_R_32F},  // cuBLAS's float16 dot runs in float
        {4, CUDA_C_32F, CUBLAS_COMPUTE_32F, CUDA_C_32F},
        {16, CUDA_R_64F, CUBLAS_COMPUTE_64F, CUDA_R_64F},
        {17, CUDA_C_64F, CUBLAS_COMPUTE_64F, CUDA_C_64F},
    };
    // i,k * k,j -> i,j (one product), b,i,k * b,k,j -> b,i,j (a batch), and
    // x,k * k -> x with x of extent 1 (the dot product).
    const problem gemm{{0, 1}, {1, 2}, {0, 2}, {2, 3}, {3, 4}, {2, 4}};
    const problem batched{{9, 0, 1}, {9, 1, 2}, {9, 0, 2}, {5, 2, 3}, {5, 3, 4}, {5, 2, 4}};
    const problem dot{{0, 1}, {1}, {0}, {1, 6}, {6}, {1}};
    for (const auto& t : types) {
        SCOPED_TRACE(testing::Message() << "type " << t.type);
        for (const problem* p : {&gemm, &batched, &dot}) {
            typed_buffer a(t.type, size_t(element_count(p->sa))), b(t.type, size_t(element_count(p->sb))),
                c(t.type, size_t(element_count(p->sc)));
            kavel_contraction_plan* plan = nullptr;
            ASSERT_EQ(run(*p, t.type, a, {}, b, c, &plan), 0);
            ASSERT_FALSE(plan->copy_a || plan->copy_b || plan->copy_c);
            const hg::blas_ex_call call = hg::last_blas_ex_call();
            ASSERT_NE(call.name, nullptr);
            const void* first = plan->swap_operands ? b.data() : a.data();
            const void* second = plan->swap_operands ? a.data() : b.data();
            EXPECT_EQ(call.a, first);
            EXPECT_EQ(call.b, second);
            EXPECT_EQ(call.c, static_cast<const void*>(c.data()));
            EXPECT_EQ(call.a_type, t.data);
            EXPECT_EQ(call.b_type, t.data);
            EXPECT_EQ(call.c_type, t.data);
            if (p == &dot) {
                EXPECT_STREQ(call.name, "cublasDotEx_64");
                EXPECT_EQ(call.n, plan->k);
                EXPECT_EQ(call.incx, 1);
                EXPECT_EQ(call.incy, 1);
                EXPECT_EQ(call.compute, t.dot_execution);
                EXPECT_EQ(call.pointer_mode, CUBLAS_POINTER_MODE_DEVICE);
            } else {
                const bool is_batch = p == &batched;
                EXPECT_STREQ(call.name, is_batch ? "cublasGemmStridedBatchedEx_64" : "cublasGemmEx_64");
                EXPECT_EQ(call.algo, is_batch ? CUBLAS_GEMM_DEFAULT_TENSOR_OP : CUBLAS_GEMM_DEFAULT);
                EXPECT_EQ(call.compute, t.compute);
                EXPECT_EQ(call.pointer_mode, CUBLAS_POINTER_MODE_HOST);
                EXPECT_EQ(call.transa, plan->transa ? CUBLAS_OP_T : CUBLAS_OP_N);
                EXPECT_EQ(call.transb, plan->transb ? CUBLAS_OP_T : CUBLAS_OP_N);
                EXPECT_EQ(call.m, plan->m);
                EXPECT_EQ(call.n, plan->n);
                EXPECT_EQ(call.k, plan->k);
                EXPECT_EQ(call.lda, plan->lda);
                EXPECT_EQ(call.ldb, plan->ldb);
                EXPECT_EQ(call.ldc, plan->ldc);
                if (is_batch) {
                    EXPECT_EQ(call.stride_a, plan->stride_a);
                    EXPECT_EQ(call.stride_b, plan->stride_b);
                    EXPECT_EQ(call.stride_c, plan->stride_c);
                    EXPECT_EQ(call.batch, plan->batch_count);
                }
            }
            EXPECT_EQ(pointer_mode(), CUBLAS_POINTER_MODE_HOST);
            EXPECT_EQ(kavel_destroy_contraction(ctx, plan), 0);
        }
    }
}

// A dot product whose switch back to host pointer mode fails (40) leaves the
// context's handle in device pointer mode. The next matrix product in that
// context passes alpha and beta from its own frame: it must still run in host
// pointer mode and compute the right result, eagerly and with the work
// deferred (where device-mode scalars would be read from a dead frame).
TEST_F(contraction_exec_test, ProductAfterAFailedSwitchBackRunsInHostPointerMode) {
    const problem dot{{0, 1}, {1}, {0}, {1, 6}, {6}, {1}};
    const problem gemm{{0, 1}, {1, 2}, {0, 2}, {2, 3}, {3, 4}, {2, 4}};
    const problem batched{{9, 0, 1}, {9, 1, 2}, {9, 0, 2}, {5, 2, 3}, {5, 3, 4}, {5, 2, 4}};
    std::mt19937 rng(77);
    for (int type : {4, 16}) {
        for (const problem* p : {&gemm, &batched}) {
            for (bool deferred : {false, true}) {
                SCOPED_TRACE(testing::Message() << "type " << type << (p == &gemm ? " gemm" : " batched")
                                                << (deferred ? " deferred" : " eager"));
                typed_buffer da(type, 6), db(type, 6), dc(type, 1);
                fill_exact(da, rng);
                fill_exact(db, rng);
                hg::fail_call("cublasSetPointerMode_v2", 2, CUBLAS_STATUS_EXECUTION_FAILED);  // the switch back
                ASSERT_EQ(run(dot, type, da, {}, db, dc), KAVEL_STATUS_CUBLAS_ERROR);
                hg::clear_faults();
                ASSERT_EQ(pointer_mode(), CUBLAS_POINTER_MODE_DEVICE);

                typed_buffer a(type, size_t(element_count(p->sa))), b(type, size_t(element_count(p->sb))),
                    c(type, size_t(element_count(p->sc)));
                fill_exact(a, rng);
                fill_exact(b, rng);
                for (size_t i = 0; i < c.size(); ++i) c.set(i, cplx(-99.0, 0.0));
                hg::set_deferred(deferred);
                hg::clear_call_log();
                ASSERT_EQ(run(*p, type, a, {}, b, c), 0);
                ASSERT_EQ(cudaStreamSynchronize(ctx->stream), cudaSuccess);
                hg::set_deferred(false);
                const std::vector<cplx> expected =
                    reference_einsum(*p, a.values(), dense_strides(p->sa), b.values(), dense_strides(p->sb));
                for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(c.get(i), expected[i]) << "element " << i;
                const char* product = p == &gemm ? "cublasGemmEx_64" : "cublasGemmStridedBatchedEx_64";
                int products = 0;
                for (const auto& r : hg::call_log())
                    if (r.name == product) {
                        ++products;
                        EXPECT_EQ(r.pointer_mode, CUBLAS_POINTER_MODE_HOST);
                    }
                EXPECT_EQ(products, 1);
                EXPECT_EQ(pointer_mode(), CUBLAS_POINTER_MODE_HOST);
            }
        }
    }
}
