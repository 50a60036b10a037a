// DAS algorithm 4 (sparse tensor cores): statuses and their order, the
// launch shape and packing, runtime failures with nothing leaked; images
// exactly on hand-built merge patterns (one shared index, eight distinct
// indices, pairs, taps outside the record) and with taps that do not count
// (bad delays, cone-rejected taps over NaN samples), the range of float16
// weights, against the double-precision reference and algorithm 1 within the
// operand precision (float16 / TF32), the beta rule, rank-3 data and canaries
// around the image.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "das/das_alg1_kernel.h"
#include "das/das_alg4_kernel.h"
#include "das_test_util.h"

using namespace das_test;
namespace hgt = hostgpu::testing;

namespace {

constexpr int kAlg4 = 4;


// Runs kavel_das with channel data of type T (complex float16 or float32) on
// `pr`. `image` holds frames * pitch values (in and out).
template <typename T>
int run(kavel_context* ctx, const problem& pr, std::vector<float2>& image, float2 beta, int mode, int algorithm) {
    std::vector<T> rf;
    for (const cplx& v : pr.rf) rf.push_back(to_elem<T>(v));
    std::vector<int64_t> rf_shape{pr.frames, pr.channels, pr.transmits, pr.samples};
    std::vector<int64_t> img_shape{pr.frames, pr.pixels}, img_strides{pr.pitch, 1};
    if (!pr.rank4) {
        rf_shape.erase(rf_shape.begin());
        img_shape = {pr.pixels};
        img_strides = {1};
    }
    desc rd(rf_shape, elem_info<T>::code), id(img_shape, KAVEL_TYPE_COMPLEX_FLOAT32, img_strides);
    if (image.size() < size_t(pr.frames) * pr.pitch) image.resize(size_t(pr.frames) * pr.pitch);
    const float4* dir = pr.directivity.empty() ? nullptr : pr.directivity.data();
    return kavel_das(ctx, pr.channel_pos.data(), dir, pr.phase, rd, rf.data(), pr.pixel_pos.data(),
                     pr.delays.data(), pr.weights.data(), &beta, id, image.data(), mode, algorithm);
}

// Channel data ramps of `frames` frames whose values are exact in float16.
void set_frames(problem& pr, int frames, unsigned seed) {
    std::mt19937 gen(seed);
    pr.frames = frames;
    pr.rf.assign(size_t(frames) * pr.channels * pr.transmits * pr.samples, cplx(0, 0));
    for (size_t rec = 0; rec < pr.rf.size() / pr.samples; ++rec) {
        const double a_re = int(gen() % 257) - 128, b_re = int(gen() % 41) - 20;
        const double a_im = int(gen() % 257) - 128, b_im = int(gen() % 41) - 20;
        for (int s = 0; s < pr.samples; ++s)
            pr.rf[rec * pr.samples + s] = cplx((a_re * 4 + b_re * s) / 1024.0, (a_im * 4 + b_im * s) / 1024.0);
    }
}

class das_alg4 : public das_fixture {};

// ---------------------------------------------------------------------------
// Statuses

TEST_F(das_alg4, CapabilityAndElementTypeDecideFirst) {
    // Descriptors that would fail every later check still get 21 below 8.0.
    struct row { int major, minor, type; bool bad_geometry; int expected; };
    const row rows[] = {
        {7, 5, 0, false, 21}, {7, 5, 2, false, 21}, {7, 5, 4, false, 21}, {7, 5, 6, false, 21},
        {7, 5, 4, true, 21},  {7, 5, 6, true, 21},  {7, 5, 16, false, 3}, {7, 5, 17, false, 3},
        {8, 0, 0, false, 3},  {8, 0, 2, true, 3},   {8, 0, 4, false, 0},  {8, 0, 6, false, 0},
        {8, 6, 6, false, 0},  {8, 0, 4, true, 2},   {8, 0, 16, false, 3},
    };
    std::vector<float3> pos(8, float3{0, 0, 1});
    std::vector<float> tables(64, 0.0f);
    std::vector<double2> data(256, double2{0, 0}), image(64, double2{0, 0});
    const double2 beta{0, 0};
    for (const row& r : rows) {
        EXPECT_EQ(kavel_destroy(ctx), 0);
        hgt::device_config dev;
        dev.major = r.major;
        dev.minor = r.minor;
        hgt::set_devices({dev});
        ASSERT_EQ(kavel_create(&ctx), 0);
        const int image_type = (r.type == 0 || r.type == 2) ? 0 : (r.type == 16 ? 16 : r.type == 17 ? 17 : 4);
        desc rd({2, 2, 1, 8}, r.type), id(r.bad_geometry ? std::vector<int64_t>{3, 4} : std::vector<int64_t>{2, 4},
                                          image_type);
        hgt::clear_call_log();
        EXPECT_EQ(kavel_das(ctx, pos.data(), nullptr, 0, rd, data.data(), pos.data(), tables.data(), tables.data(),
                            &beta, id, image.data(), 0, kAlg4), r.expected)
            << "capability " << r.major << "." << r.minor << " type " << r.type;
        if (r.expected != 0) {
            EXPECT_TRUE(calls_named("cudaLaunchKernel").empty());
        }
    }
    desc rd({2, 2, 1, 8}, 6), id({2, 4}, 4);
    EXPECT_EQ(kavel_das_sparse(ctx, pos.data(), nullptr, 0, rd, data.data(), pos.data(), tables.data(), tables.data(), 1,
                               nullptr, &beta, id, image.data(), 0, kAlg4), 1) << "the sparse form has no algorithm 4";
}

TEST_F(das_alg4, GeometryChannelLimitLayoutAndFrameCountInOrder) {
    std::vector<float3> pos(4097, float3{0, 0, 1});
    std::vector<float> tables(1 << 14, 0.0f);
    std::vector<float2> data(1 << 15, float2{0, 0}), image(1 << 14, float2{0, 0});
    const float2 beta{0, 0};
    struct row {
        std::vector<int64_t> rf_shape, rf_strides, img_shape, img_strides;
        int expected;
        const char* what;
    };
    const row rows[] = {
        {{2, 3, 1, 8}, {}, {3, 5}, {}, 2, "frame counts differ"},
        {{3, 1, 8}, {}, {5}, {}, 0, "rank 3 accepted"},
        {{3, 8}, {}, {5}, {}, 2, "rank 2"},
        {{2, 3, 1, 4}, {48, 16, 8, 2}, {2, 5}, {}, 1, "sample stride 2"},
        {{1, 4096, 1, 2}, {}, {1, 3}, {}, 0, "4096 channels"},
        {{1, 4097, 1, 2}, {}, {1, 3}, {}, 2, "4097 channels"},
        {{1, 4097, 1, 2}, {16388, 4, 4, 2}, {1, 3}, {}, 1, "the sample stride is checked before the channel limit"},
        {{2, 3, 2, 8}, {}, {2, 4, 5}, {20, 1, 4}, 2, "pixel axes not dense"},
        {{2, 3, 1, 8}, {}, {2, 5}, {3, 1}, 2, "frames overlap"},
        {{1, 3, 2, 8}, {}, {1, 5}, {4, 1}, 2, "table rows overlap (pitch below the pixel count)"},
        {{1, 3, 2, 8}, {}, {1, 5}, {int64_t(1) << 31, 1}, 2, "table pitch beyond int32"},
        {{1, 3, 1, 8}, {}, {1, 5}, {-4, 1}, 0, "one transmit: the pitch is never used"},
        {{0, 3, 1, 8}, {}, {0, 5}, {}, 1, "no frames: no frame-vector width"},
    };
    for (const row& r : rows) {
        desc rd(r.rf_shape, 4, r.rf_strides), id(r.img_shape, 4, r.img_strides);
        hgt::clear_call_log();
        const int expected = r.expected;
        EXPECT_EQ(kavel_das(ctx, pos.data(), nullptr, 0, rd, data.data(), pos.data(), tables.data(), tables.data(),
                            &beta, id, image.data(), 0, kAlg4), expected) << r.what;
        if (expected != 0) {
            EXPECT_TRUE(calls_named("cudaMemcpyToSymbolAsync").empty()) << r.what << ": table untouched";
            EXPECT_TRUE(calls_named("cudaLaunchKernel").empty()) << r.what;
        }
    }
}

// ---------------------------------------------------------------------------
// Launch shape and packing

TEST_F(das_alg4, LaunchShapeFollowsTypeModeAndFrames) {
    std::vector<float3> pos(256, float3{0, 0, 1});  // channels and pixels
    std::vector<float4> cone(16, float4{0, 0, 1, 0});
    std::vector<float> tables(1 << 12, 0.0f);
    std::vector<float2> data(1 << 14, float2{0, 0}), image(1 << 12, float2{0, 0});
    const float2 beta{0, 0};
    using K = const void*;
    auto k = [](auto f) { return reinterpret_cast<K>(f); };
    struct row {
        int type, mode, frames, pixels;
        bool cone;
        K kernel;
        unsigned block, grid_x, grid_y;
    };
    const row rows[] = {
        {6, 0, 12, 70, false, k(&das_alg4_kernel<__half2, float2, 16, 4, 8, 32, false>), 512, 1, 1},
        {6, 1, 12, 129, true, k(&das_alg4_kernel<__half2, float2, 16, 4, 8, 32, true>), 512, 2, 1},
        {6, 0, 7, 128, false, k(&das_alg4_kernel<__half2, float2, 16, 1, 8, 8, false>), 512, 1, 1},
        {6, 0, 6, 10, false, k(&das_alg4_kernel<__half2, float2, 16, 2, 8, 16, false>), 512, 1, 1},
        {6, 0, 64, 10, false, k(&das_alg4_kernel<__half2, float2, 16, 4, 8, 32, false>), 512, 1, 2},
        {4, 0, 12, 65, false, k(&das_alg4_kernel<float2, float2, 8, 2, 8, 16, false>), 256, 2, 1},
        {4, 2, 12, 64, true, k(&das_alg4_kernel<float2, float2, 8, 2, 8, 16, true>), 256, 1, 1},
        {4, 0, 9, 3, false, k(&das_alg4_kernel<float2, float2, 8, 1, 8, 8, false>), 256, 1, 2},
        {4, 1, 12, 3, false, k(&das_alg4_kernel<__half2, float2, 16, 4, 8, 32, false>), 512, 1, 1},
        {4, 1, 2, 3, false, k(&das_alg4_kernel<__half2, float2, 16, 2, 8, 16, false>), 512, 1, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "type " << r.type << " mode " << r.mode << " frames " << r.frames);
        // Dense channel data are packed all the same.
        desc rd({r.frames, 3, 2, 4}, r.type), id({r.frames, r.pixels}, 4);
        hgt::clear_call_log();
        ASSERT_EQ(kavel_das(ctx, pos.data(), r.cone ? cone.data() : nullptr, 0, rd, data.data(), pos.data(),
                            tables.data(), tables.data(), &beta, id, image.data(), r.mode, kAlg4), 0);
        const auto log = hgt::call_log();
        std::vector<std::string> order;
        for (const auto& c : log)
            if (c.name == "cudaMemcpyToSymbolAsync" || c.name == "cudaLaunchKernel" ||
                c.name == "cudaFuncSetCacheConfig")
                order.push_back(c.name);
        EXPECT_EQ(order, (std::vector<std::string>{"cudaMemcpyToSymbolAsync", "cudaLaunchKernel",
                                                   "cudaFuncSetCacheConfig", "cudaLaunchKernel"}))
            << "table, packing copy, cache preference, kernel";
        const auto sym = calls_named("cudaMemcpyToSymbolAsync");
        ASSERT_EQ(sym.size(), 1u);
        EXPECT_EQ(sym[0].bytes, 3u * 12u);
        EXPECT_EQ(sym[0].stream, ctx->stream);
        const auto launches = calls_named("cudaLaunchKernel");
        ASSERT_EQ(launches.size(), 2u);
        const auto& kl = launches[1];
        EXPECT_EQ(kl.function, r.kernel);
        EXPECT_EQ(kl.block.x, r.block);
        EXPECT_EQ(kl.grid.x, r.grid_x);
        EXPECT_EQ(kl.grid.y, r.grid_y);
        EXPECT_EQ(kl.shared_bytes, 0u);
        EXPECT_EQ(kl.stream, ctx->stream);
        EXPECT_EQ(hgt::func_cache_config(r.kernel), int(cudaFuncCachePreferL1));
    }
}

TEST_F(das_alg4, PackedCopyHoldsTheKernelsElementType) {
    // Records longer than the allocator's largest bin are allocated at their
    // exact size, which shows the element size of the packed copy.
    const int64_t samples = (int64_t(1) << 20) + 8;
    std::vector<float2> data(size_t(samples), float2{0, 0});
    std::vector<float3> pos(2, float3{0, 0, 1});
    std::vector<float> tables(4, 0.0f);
    std::vector<float2> image(4);
    const float2 beta{0, 0};
    struct row { int type, mode; size_t bytes; };
    for (const row& r : {row{4, 0, 8}, row{4, 1, 4}, row{6, 1, 4}, row{4, 2, 8}}) {
        desc rd({1, 1, samples}, r.type), id({1}, 4);
        hgt::clear_call_log();
        ASSERT_EQ(kavel_das(ctx, pos.data(), nullptr, 0, rd, data.data(), pos.data(), tables.data(), tables.data(),
                            &beta, id, image.data(), r.mode, kAlg4), 0);
        size_t largest = 0;
        for (const auto& c : hgt::call_log())
            if (c.name == "cudaMalloc" && c.bytes > largest) largest = c.bytes;
        EXPECT_EQ(largest, size_t(samples) * r.bytes) << "type " << r.type << " mode " << r.mode;
    }
}

// ---------------------------------------------------------------------------
// Runtime failures: 31, in order, nothing leaked, scratch always returned.

TEST_F(das_alg4, RuntimeFailuresAre31AndLeakNothing) {
    const size_t baseline = hgt::live_allocations();
    kavel_context* own = nullptr;
    ASSERT_EQ(kavel_create(&own), 0);
    std::vector<float3> pos(8, float3{0, 0, 1});
    std::vector<float> tables(64, 0.0f);
    std::vector<float2> data(256, float2{0, 0});
    const float2 beta{0, 0};
    desc rd({2, 3, 2, 8}, 4), id({2, 5}, 4), empty({2, 0}, 4);
    const std::vector<float2> sentinel(16, float2{7.0f, -7.0f});
    std::vector<float2> image = sentinel;
    auto das = [&](kavel_tensor_desc* img) {
        return kavel_das(own, pos.data(), nullptr, 0, rd, data.data(), pos.data(), tables.data(), tables.data(),
                         &beta, img, image.data(), 0, kAlg4);
    };
    ASSERT_EQ(das(id), 0);  // warms the caching allocator
    image = sentinel;
    const int mallocs = hgt::call_count("cudaMalloc");
    struct row { const char* call; int k; int error; int launches; };
    const row rows[] = {
        {"cudaMemcpyToSymbolAsync", 1, cudaErrorInvalidValue, 0},
        {"cudaLaunchKernel", 1, cudaErrorUnknown, 1},  // the packing copy
        {"cudaFuncSetCacheConfig", 1, cudaErrorUnknown, 1},
        {"cudaLaunchKernel", 2, cudaErrorLaunchOutOfResources, 2},
    };
    for (const row& r : rows) {
        const int launches = hgt::call_count("cudaLaunchKernel");
        hgt::fail_call(r.call, r.k, r.error);
        EXPECT_EQ(das(id), 31) << r.call;
        hgt::clear_faults();
        EXPECT_EQ(hgt::call_count("cudaLaunchKernel") - launches, r.launches) << r.call;
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << r.call << ": no error left latched";
        for (size_t i = 0; i < image.size(); ++i)
            ASSERT_EQ(std::memcmp(&image[i], &sentinel[i], sizeof(float2)), 0) << r.call << ": image written";
    }
    EXPECT_EQ(das(empty), 31) << "zero pixels: empty grid after packing";
    EXPECT_EQ(hgt::call_count("cudaMalloc"), mallocs) << "every scratch block went back to the cache";

    // A failing scratch allocation: drain the cache first so that one is made.
    EXPECT_EQ(kavel_destroy(own), 0);
    ASSERT_EQ(kavel_create(&own), 0);
    hgt::fail_call("cudaMalloc", 1, cudaErrorMemoryAllocation);
    hgt::fail_call("cudaMalloc", 2, cudaErrorMemoryAllocation);  // the allocator retries once
    EXPECT_EQ(das(id), 31) << "scratch allocation";
    hgt::clear_faults();
    EXPECT_EQ(das(id), 0);
    EXPECT_EQ(kavel_destroy(own), 0);
    EXPECT_EQ(hgt::live_allocations(), baseline);
}

// ---------------------------------------------------------------------------
// Images, exactly: hand-built merge patterns.
//
// Every pixel sits at the origin; the channels sit on the axes at distances 1
// to 16, so each squared distance, its reciprocal square root and the delay
// r + k + 0.625 are exact: pixel p of transmit b taps channel c at sample
// i = r_c + k(p, b) with fraction 0.625. Weights are powers of two, the phase
// is 0, and the channel data are small integers, so that every product and
// sum is exact in float32 with float16 or TF32 operands: the image must equal
// sum w * (0.375 x[i] + 0.625 x[i + 1]) bit for bit. Every sample that no
// valid tap uses holds +inf, so reading any other sample (a wrong slot, a
// stale index_table entry, a neighbouring channel, a tap outside the record)
// turns the result into inf or NaN, and metadata that selects the other
// sample of a slot pair gives a different exact value.

constexpr int kMergeSamples = 40;
const int kRadius[6] = {4, 2, 8, 1, 4, 16};
const float3 kChannelAt[6] = {{4, 0, 0}, {0, 2, 0}, {0, 0, 8}, {-1, 0, 0}, {0, -4, 0}, {0, 0, -16}};

struct merge_case {
    const char* what;
    int k[2][10];  // delay offset per transmit and pixel (10 pixels: one full warp and two more)
};

const merge_case kMergeCases[] = {
    {"one index shared by all pixels", {{9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2}}},
    {"eight distinct indices", {{1, 4, 7, 10, 13, 16, 19, 21, 0, 3}, {20, 18, 16, 14, 12, 10, 8, 6, 5, 4}}},
    {"two pixels on one sample", {{0, 1, 2, 3, 4, 1, 6, 7, 3, 3}, {7, 6, 5, 4, 3, 2, 1, 7, 0, 0}}},
    {"pairs", {{0, 0, 5, 5, 9, 9, 2, 2, 1, 2}, {3, 1, 3, 1, 3, 1, 3, 1, 6, 6}}},
    // stale index_table entries of transmit 0 point at +inf in transmit 1
    {"eight distinct then one shared", {{0, 2, 4, 6, 8, 10, 12, 14, 1, 3}, {5, 5, 5, 5, 5, 5, 5, 5, 5, 5}}},
    // i = r_c + k: -1 and below, 0, samples - 2, samples - 1 and beyond, by channel
    {"taps outside the record", {{-2, -1, 0, 22, 23, 24, 38, 39, -17, 31}, {-4, -3, 36, 37, 38, -30, 100, 6, 6, 7}}},
};

// Channel-data and image descriptors of one algorithm-4 form (rank-4 data
// [frames][channels][transmits][samples] and images [frames][pixels] at row
// pitch `pitch`, or rank-3 data and a one-frame image), with the samples held
// in the form's element type (6: complex float16, else complex float32).
struct form_operands {
    static std::vector<int64_t> rf_shape(bool rank4, int64_t frames, int64_t channels, int64_t transmits,
                                         int64_t samples) {
        if (rank4) return {frames, channels, transmits, samples};
        return {channels, transmits, samples};
    }
    desc rf, image;
    std::vector<__half2> h;
    std::vector<float2> f;
    const void* data = nullptr;
    form_operands(int type, bool rank4, int64_t frames, int64_t channels, int64_t transmits, int64_t samples,
                  int64_t pixels, int64_t pitch, const std::vector<cplx>& values)
        : rf(rf_shape(rank4, frames, channels, transmits, samples), type),
          image(rank4 ? std::vector<int64_t>{frames, pixels} : std::vector<int64_t>{pixels}, 4,
                rank4 ? std::vector<int64_t>{pitch, 1} : std::vector<int64_t>{1}) {
        for (const cplx& v : values) {
            h.push_back(to_elem<__half2>(v));
            f.push_back(to_elem<float2>(v));
        }
        data = type == 6 ? static_cast<const void*>(h.data()) : static_cast<const void*>(f.data());
    }
};

struct merge_setup {
    int frames, pixels = 10, pitch = 12, channels = 6, transmits = 2;
    std::vector<float3> channel_pos, pixel_pos;
    std::vector<float> delays, weights;
    std::vector<cplx> rf;  // [frames][channels][transmits][samples]
    std::vector<cplx> expected;  // [frames][pixels]
};

merge_setup make_merge(const merge_case& mc, int frames) {
    merge_setup m;
    m.frames = frames;
    m.channel_pos.assign(kChannelAt, kChannelAt + 6);
    m.pixel_pos.assign(m.pixels, float3{0, 0, 0});
    m.delays.assign(size_t(m.transmits) * m.pitch, 0.0f);
    m.weights.assign(size_t(m.transmits) * m.pitch, 0.0f);
    for (int b = 0; b < m.transmits; ++b)
        for (int p = 0; p < m.pixels; ++p) {
            m.delays[size_t(b) * m.pitch + p] = float(mc.k[b][p]) + 0.625f;
            m.weights[size_t(b) * m.pitch + p] = (p + b) % 3 == 0 ? 2.0f : ((p + b) % 3 == 1 ? 1.0f : 0.5f);
        }
    const double inf = std::numeric_limits<double>::infinity();
    m.rf.assign(size_t(frames) * m.channels * m.transmits * kMergeSamples, cplx(inf, inf));
    auto at = [&](int f, int c, int b, int s) -> cplx& {
        return m.rf[((size_t(f) * m.channels + c) * m.transmits + b) * kMergeSamples + s];
    };
    m.expected.assign(size_t(frames) * m.pixels, cplx(0, 0));
    for (int b = 0; b < m.transmits; ++b)
        for (int c = 0; c < m.channels; ++c)
            for (int p = 0; p < m.pixels; ++p) {
                const int i = kRadius[c] + mc.k[b][p];
                if (i < 0 || i > kMergeSamples - 2) continue;
                for (int f = 0; f < frames; ++f)
                    for (int s = i; s <= i + 1; ++s)
                        at(f, c, b, s) = cplx(((f * 7 + c * 5 + b * 3 + s) % 13) - 6, ((f * 3 + c + b * 5 + 2 * s) % 11) - 5);
            }
    for (int f = 0; f < frames; ++f)
        for (int p = 0; p < m.pixels; ++p)
            for (int b = 0; b < m.transmits; ++b)
                for (int c = 0; c < m.channels; ++c) {
                    const int i = kRadius[c] + mc.k[b][p];
                    if (i < 0 || i > kMergeSamples - 2) continue;
                    const double w = m.weights[size_t(b) * m.pitch + p];
                    m.expected[size_t(f) * m.pixels + p] += w * (0.375 * at(f, c, b, i) + 0.625 * at(f, c, b, i + 1));
                }
    return m;
}

// Image with canaries around it: `guard` values before and after, and the
// pitch padding between frames.
struct guarded_image {
    static constexpr size_t guard = 64;
    std::vector<float2> all;
    size_t size;
    explicit guarded_image(size_t n, float2 fill = float2{-3.5f, 9.25f}) : all(n + 2 * guard, fill), size(n) {}
    float2* data() { return all.data() + guard; }
    float2& operator[](size_t i) { return all[guard + i]; }
};

bool same_bits(float2 a, float2 b) { return std::memcmp(&a, &b, sizeof(float2)) == 0; }

TEST_F(das_alg4, MergePatternsGiveTheExactImage) {
    struct form { int type, mode, frames; bool rank4; };
    const form forms[] = {
        {6, 0, 4, true},   // float16 operands, M = 4: one block row of 32 frames, 4 written
        {4, 0, 2, true},   // TF32 operands, M = 2
        {4, 0, 1, false},  // TF32 operands, rank-3 data
        {4, 1, 3, true},   // float32 data held as float16, M = 1
    };
    const float2 canary{-3.5f, 9.25f};
    for (const form& fm : forms) {
        for (const merge_case& mc : kMergeCases) {
            SCOPED_TRACE(testing::Message() << mc.what << ", type " << fm.type << " mode " << fm.mode << " frames "
                                            << fm.frames << (fm.rank4 ? "" : " (rank 3)"));
            merge_setup m = make_merge(mc, fm.frames);
            if (!fm.rank4) {  // rank 3: the tables' row pitch is the pixel count
                std::vector<float> d(size_t(m.transmits) * m.pixels), w(d.size());
                for (int b = 0; b < m.transmits; ++b)
                    for (int p = 0; p < m.pixels; ++p) {
                        d[size_t(b) * m.pixels + p] = m.delays[size_t(b) * m.pitch + p];
                        w[size_t(b) * m.pixels + p] = m.weights[size_t(b) * m.pitch + p];
                    }
                m.delays = d;
                m.weights = w;
                m.pitch = m.pixels;
            }
            const form_operands op(fm.type, fm.rank4, m.frames, m.channels, m.transmits, kMergeSamples, m.pixels,
                                   m.pitch, m.rf);
            const kavel_tensor_desc *rd = op.rf, *id = op.image;
            const void* data = op.data;
            guarded_image image(size_t(m.frames) * m.pitch, canary);
            const float2 beta{0, 0};
            ASSERT_EQ(kavel_das(ctx, m.channel_pos.data(), nullptr, 0.0f, rd, data, m.pixel_pos.data(),
                                m.delays.data(), m.weights.data(), &beta, id, image.data(), fm.mode, kAlg4), 0);
            for (size_t i = 0; i < image.all.size(); ++i) {
                const bool inside = i >= image.guard && i < image.guard + image.size;
                const size_t e = i - image.guard;
                if (inside && int(e % m.pitch) < m.pixels) {
                    const cplx want = m.expected[(e / m.pitch) * m.pixels + e % m.pitch];
                    const float2 got = image.all[i];
                    ASSERT_TRUE(got.x == float(want.real()) && got.y == float(want.imag()))
                        << "frame " << e / m.pitch << " pixel " << e % m.pitch << ": got (" << got.x << ", "
                        << got.y << "), want " << want;
                } else {
                    ASSERT_TRUE(same_bits(image.all[i], canary)) << "canary at " << i << " overwritten";
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Taps that do not count add exactly nothing, as in algorithm 1: a delay of
// +-inf, or one whose sample index leaves the int32 range (the fraction is
// then infinite or beyond float16), and taps the directivity cone rejects,
// whose samples hold NaN.
//
// Five channels sit at (0, 0, 8), even pixels at the origin and odd pixels at
// (0, 0, 16): every distance is 8 and every cone cosine exactly 1, -1 or 0.
// Cones: channel 0 takes the odd pixels, 1 and 4 the even ones, 2 none (a
// cosine of 0 is not above 0), 3 all. Offsets as in the merge scenes, so a
// counting tap adds w * (0.375 x[i] + 0.625 x[i + 1]) exactly. Samples that a
// counting tap uses hold small integers, samples only rejected taps use NaN,
// all others +inf; groups of one index mix counting and rejected taps, with
// either one first.

constexpr int kTapSamples = 40;
constexpr int kBad = 1000;  // offset marker: the case's delay
const float4 kTapCones[5] = {{0, 0, 1, 0}, {0, 0, -1, 0}, {1, 0, 0, 0}, {0, 0, 1, -2}, {0, 0, -1, 0.5f}};
const int kTapOffsets[2][10] = {{3, 3, kBad, 7, 3, 12, 7, 20, 3, kBad}, {5, 9, 11, 9, 5, kBad, 14, 5, 30, -9}};

struct tap_scene {
    int frames, pitch, pixels = 10, channels = 5, transmits = 2;
    std::vector<float3> channel_pos, pixel_pos;
    std::vector<float4> cones;  // empty: no directivity
    std::vector<float> delays, weights;
    std::vector<cplx> rf;        // [frames][channels][transmits][samples]
    std::vector<cplx> expected;  // [frames][pixels]
};

tap_scene make_tap_scene(float bad_delay, bool cone, int frames, int pitch) {
    tap_scene sc;
    sc.frames = frames;
    sc.pitch = pitch;
    sc.channel_pos.assign(sc.channels, float3{0, 0, 8});
    for (int p = 0; p < sc.pixels; ++p) sc.pixel_pos.push_back(float3{0, 0, p % 2 ? 16.0f : 0.0f});
    if (cone) sc.cones.assign(kTapCones, kTapCones + sc.channels);
    sc.delays.assign(size_t(sc.transmits) * pitch, 0.0f);
    sc.weights.assign(sc.delays.size(), 0.0f);
    for (int b = 0; b < sc.transmits; ++b)
        for (int p = 0; p < sc.pixels; ++p) {
            const int k = kTapOffsets[b][p];
            sc.delays[size_t(b) * pitch + p] = k == kBad ? bad_delay : float(k) + 0.625f;
            sc.weights[size_t(b) * pitch + p] = (p + b) % 3 == 0 ? 2.0f : ((p + b) % 3 == 1 ? 1.0f : 0.5f);
        }
    // Per (channel, transmit, sample): 2 used by a counting tap, 1 by rejected taps only.
    std::vector<int> use(size_t(sc.channels) * sc.transmits * kTapSamples, 0);
    auto tap = [&](int c, int b, int p, int* i) {  // 0 outside the record, 1 rejected, 2 counts
        const double t = 8.0 + double(sc.delays[size_t(b) * pitch + p]);
        if (!(t >= 0 && t < kTapSamples - 1)) return 0;
        *i = int(std::floor(t));
        if (!cone) return 2;
        const double dz = sc.pixel_pos[p].z - 8.0;
        return dz / 8.0 * kTapCones[c].z > kTapCones[c].w ? 2 : 1;
    };
    for (int c = 0; c < sc.channels; ++c)
        for (int b = 0; b < sc.transmits; ++b)
            for (int p = 0; p < sc.pixels; ++p) {
                int i = 0;
                const int v = tap(c, b, p, &i);
                for (int s = i; v && s <= i + 1; ++s) {
                    int& u = use[(size_t(c) * sc.transmits + b) * kTapSamples + s];
                    u = std::max(u, v);
                }
            }
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    sc.rf.resize(size_t(frames) * use.size());
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < sc.channels; ++c)
            for (int b = 0; b < sc.transmits; ++b)
                for (int s = 0; s < kTapSamples; ++s) {
                    const size_t rec = (size_t(c) * sc.transmits + b) * kTapSamples + s;
                    sc.rf[size_t(f) * use.size() + rec] =
                        use[rec] == 2 ? cplx(((f * 7 + c * 5 + b * 3 + s) % 13) - 6, ((f * 3 + c + b * 5 + 2 * s) % 11) - 5)
                                      : (use[rec] == 1 ? cplx(nan, nan) : cplx(inf, inf));
                }
    sc.expected.assign(size_t(frames) * sc.pixels, cplx(0, 0));
    for (int f = 0; f < frames; ++f)
        for (int p = 0; p < sc.pixels; ++p)
            for (int b = 0; b < sc.transmits; ++b)
                for (int c = 0; c < sc.channels; ++c) {
                    int i = 0;
                    if (tap(c, b, p, &i) != 2) continue;
                    const cplx* x = &sc.rf[((size_t(f) * sc.channels + c) * sc.transmits + b) * kTapSamples];
                    sc.expected[size_t(f) * sc.pixels + p] +=
                        double(sc.weights[size_t(b) * pitch + p]) * (0.375 * x[i] + 0.625 * x[i + 1]);
                }
    return sc;
}

TEST_F(das_alg4, TapsThatDoNotCountAddNothing) {
    const float inf = std::numeric_limits<float>::infinity();
    struct tap_case { const char* what; float delay; bool cone; };
    const tap_case cases[] = {
        {"delay +inf", inf, false},
        {"delay -inf", -inf, false},
        {"delay 3e9 (index saturates at INT_MAX)", 3e9f, false},
        {"delay -3e9 (index saturates at INT_MIN)", -3e9f, false},
        {"delay 1e10", 1e10f, false},
        {"cone-rejected taps over NaN samples", 11.625f, true},
        {"delay +inf and cone-rejected taps", inf, true},
    };
    struct form { int type, mode, frames; bool rank4; };
    const form forms[] = {
        {6, 0, 4, true},   // complex float16: float16 operands, M = 4
        {4, 0, 2, true},   // complex float32: TF32 operands, M = 2
        {4, 2, 1, false},  // complex float32: TF32 operands, M = 1, rank-3 data
        {4, 1, 3, true},   // complex float32 held as float16 (precision mode 1), M = 1
    };
    for (const form& fm : forms) {
        for (const tap_case& tc : cases) {
            SCOPED_TRACE(testing::Message() << tc.what << ", type " << fm.type << " mode " << fm.mode << " frames "
                                            << fm.frames << (fm.rank4 ? "" : " (rank 3)"));
            const tap_scene sc = make_tap_scene(tc.delay, tc.cone, fm.frames, fm.rank4 ? 12 : 10);
            const form_operands op(fm.type, fm.rank4, sc.frames, sc.channels, sc.transmits, kTapSamples, sc.pixels,
                                   sc.pitch, sc.rf);
            const kavel_tensor_desc *rd = op.rf, *id = op.image;
            const void* data = op.data;
            const float4* cones = sc.cones.empty() ? nullptr : sc.cones.data();
            const float2 beta{0, 0};
            std::vector<float2> image4(size_t(sc.frames) * sc.pitch), image1(image4.size()), image2(image4.size());
            ASSERT_EQ(kavel_das(ctx, sc.channel_pos.data(), cones, 0.0f, rd, data, sc.pixel_pos.data(),
                                sc.delays.data(), sc.weights.data(), &beta, id, image4.data(), fm.mode, kAlg4), 0);
            const int mode1 = fm.type == 6 ? 0 : fm.mode;  // algorithms 1 and 2 read complex float16 natively
            ASSERT_EQ(kavel_das(ctx, sc.channel_pos.data(), cones, 0.0f, rd, data, sc.pixel_pos.data(),
                                sc.delays.data(), sc.weights.data(), &beta, id, image1.data(), mode1, 1), 0);
            if (fm.rank4) {  // algorithm 2 takes rank-4 data only
                ASSERT_EQ(kavel_das(ctx, sc.channel_pos.data(), cones, 0.0f, rd, data, sc.pixel_pos.data(),
                                    sc.delays.data(), sc.weights.data(), &beta, id, image2.data(), mode1, 2), 0);
            } else {
                image2 = image1;
            }
            for (int fr = 0; fr < sc.frames; ++fr)
                for (int p = 0; p < sc.pixels; ++p) {
                    const cplx want = sc.expected[size_t(fr) * sc.pixels + p];
                    const float2 got4 = image4[size_t(fr) * sc.pitch + p], got1 = image1[size_t(fr) * sc.pitch + p];
                    ASSERT_TRUE(got1.x == float(want.real()) && got1.y == float(want.imag()))
                        << "algorithm 1, frame " << fr << " pixel " << p << ": got (" << got1.x << ", " << got1.y
                        << "), want " << want;
                    ASSERT_TRUE(got4.x == got1.x && got4.y == got1.y)
                        << "frame " << fr << " pixel " << p << ": algorithm 4 (" << got4.x << ", " << got4.y
                        << "), algorithm 1 (" << got1.x << ", " << got1.y << ")";
                    const float2 got2 = image2[size_t(fr) * sc.pitch + p];
                    ASSERT_TRUE(got2.x == got1.x && got2.y == got1.y)
                        << "frame " << fr << " pixel " << p << ": algorithm 2 (" << got2.x << ", " << got2.y
                        << "), algorithm 1 (" << got1.x << ", " << got1.y << ")";
                }
        }
    }
}

// Weights in float16 (complex float16 data, precision mode 1): apodization of
// 2^17 overflows and the image is not finite; 2^-26 times the scene's weights
// (at most 2^-25) vanishes and the image is 0. TF32 operands keep both, as
// algorithm 1 does (the scene's sums are exact at any power-of-two scale).
TEST_F(das_alg4, Float16WeightsOverflowAndVanish) {
    struct row { int type, mode; double scale; int outcome; };  // 0: as algorithm 1, 1: not finite, 2: zero
    const row rows[] = {
        {6, 0, 0x1p17, 1}, {4, 1, 0x1p17, 1}, {4, 0, 0x1p17, 0}, {6, 0, 0x1p-26, 2}, {4, 1, 0x1p-26, 2},
        {4, 2, 0x1p-26, 0}, {6, 0, 0x1p13, 0}, {4, 1, 0x1p-13, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "type " << r.type << " mode " << r.mode << " scale " << r.scale);
        tap_scene sc = make_tap_scene(4.625f, false, 2, 12);
        for (float& w : sc.weights) w = float(w * r.scale);
        desc rd({sc.frames, sc.channels, sc.transmits, kTapSamples}, r.type), id({sc.frames, sc.pixels}, 4, {12, 1});
        std::vector<__half2> h;
        std::vector<float2> f;
        for (const cplx& v : sc.rf) {
            h.push_back(to_elem<__half2>(v));
            f.push_back(to_elem<float2>(v));
        }
        const void* data = r.type == 6 ? static_cast<const void*>(h.data()) : static_cast<const void*>(f.data());
        const float2 beta{0, 0};
        std::vector<float2> image4(size_t(sc.frames) * sc.pitch), image1(image4.size());
        ASSERT_EQ(kavel_das(ctx, sc.channel_pos.data(), nullptr, 0.0f, rd, data, sc.pixel_pos.data(),
                            sc.delays.data(), sc.weights.data(), &beta, id, image4.data(), r.mode, kAlg4), 0);
        ASSERT_EQ(kavel_das(ctx, sc.channel_pos.data(), nullptr, 0.0f, rd, data, sc.pixel_pos.data(),
                            sc.delays.data(), sc.weights.data(), &beta, id, image1.data(), r.type == 6 ? 0 : r.mode,
                            1), 0);
        for (int fr = 0; fr < sc.frames; ++fr)
            for (int p = 0; p < sc.pixels; ++p) {
                const float2 got4 = image4[size_t(fr) * sc.pitch + p], got1 = image1[size_t(fr) * sc.pitch + p];
                ASSERT_TRUE(std::isfinite(got1.x) && std::isfinite(got1.y) && got1.x != 0.0f);
                if (r.outcome == 0)
                    ASSERT_TRUE(got4.x == got1.x && got4.y == got1.y) << "frame " << fr << " pixel " << p;
                else if (r.outcome == 1)
                    ASSERT_FALSE(std::isfinite(got4.x) && std::isfinite(got4.y)) << "frame " << fr << " pixel " << p;
                else
                    ASSERT_TRUE(got4.x == 0.0f && got4.y == 0.0f) << "frame " << fr << " pixel " << p;
            }
    }
}

// ---------------------------------------------------------------------------
// The beta rule, with no valid tap (one sample per record): the image becomes
// beta * old, or 0 without reading old when both parts of beta are zero.

TEST_F(das_alg4, BetaRuleOnAnEmptySum) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct row { float2 beta; bool zero; };
    const row rows[] = {
        {{0.0f, 0.0f}, true},       {{-0.0f, 0.0f}, true},     {{0.0f, -0.0f}, true},
        {{1e-40f, -1e-41f}, true},  {{0.0f, 1.0f}, false},     {{0.5f, -0.25f}, false},
        {{nan, 0.0f}, false},       {{-2.0f, 3.0f}, false},
    };
    std::vector<float3> pos(3, float3{0, 0, 1}), pixels(5, float3{0, 0, 0});
    std::vector<float> tables(2 * 5, 0.5f);
    for (int type : {4, 6}) {
        std::vector<float2> data(2 * 3 * 2, float2{1.0f, 1.0f});
        desc rd({2, 3, 2, 1}, type), id({2, 5}, 4);
        for (const row& r : rows) {
            SCOPED_TRACE(testing::Message() << "type " << type << " beta (" << r.beta.x << ", " << r.beta.y << ")");
            std::vector<float2> image(10);
            for (int e = 0; e < 10; ++e) image[e] = r.zero ? float2{nan, nan} : float2{0.75f * e - 2.0f, 1.5f - e};
            const std::vector<float2> old = image;
            ASSERT_EQ(kavel_das(ctx, pos.data(), nullptr, 0.1f, rd, data.data(), pixels.data(), tables.data(),
                                tables.data(), &r.beta, id, image.data(), 0, kAlg4), 0);
            for (int e = 0; e < 10; ++e) {
                if (r.zero) {
                    EXPECT_TRUE(same_bits(image[e], float2{0.0f, 0.0f})) << "element " << e << " was read";
                    continue;
                }
                const float2 o = old[e], b = r.beta;
                const float re = std::fmaf(b.x, o.x, 0.0f) - b.y * o.y;
                const float im = std::fmaf(b.y, o.x, std::fmaf(b.x, o.y, 0.0f));
                EXPECT_TRUE(std::memcmp(&image[e].x, &re, 4) == 0 || (std::isnan(re) && std::isnan(image[e].x)))
                    << "element " << e << " real " << image[e].x << " want " << re;
                EXPECT_TRUE(std::memcmp(&image[e].y, &im, 4) == 0 || (std::isnan(im) && std::isnan(image[e].y)))
                    << "element " << e << " imaginary " << image[e].y << " want " << im;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Against the double-precision reference and algorithm 1.
//
// Operand precision: float16 operands round the weight W to float16 (2^-11
// relative), the fraction to float16 (2^-12 absolute) and each of (1 - f) W
// and f W once more (2^-11): the two products of a tap err by less than
// |w| (2^-10 + 2^-12) (|y0| + |y1|) < 2^-9 |w| (|y0| + |y1|). TF32 operands
// drop the low 13 mantissa bits of the weights and of the samples (below
// 2^-10 relative each, twice in each complex product): below 2^-8 of the same
// measure. The channel data of these problems are exact in float16.

template <typename T>
void check_against_reference_and_alg1(kavel_context* ctx, int mode, int frames, bool rank4, bool cone, bool with_beta,
                                      unsigned seed) {
    problem pr = make_problem(seed, false, cone, true);
    set_frames(pr, frames, seed + 1000);
    pr.rank4 = rank4;
    if (!rank4) {  // tables and image with a row pitch of the pixel count
        std::vector<float> d, w;
        for (int b = 0; b < pr.transmits; ++b)
            for (int p = 0; p < pr.pixels; ++p) {
                d.push_back(pr.delays[size_t(b) * pr.pitch + p]);
                w.push_back(pr.weights[size_t(b) * pr.pitch + p]);
            }
        pr.delays = d;
        pr.weights = w;
        pr.pitch = pr.pixels;
    }
    const bool half_operands = std::is_same<T, __half2>::value || mode == KAVEL_PRECISION_FLOAT16;
    const cplx beta = with_beta ? cplx(0.5, -0.25) : cplx(0, 0);
    std::vector<cplx> old(size_t(pr.frames) * pr.pixels);
    const float2 canary{1234.5f, -99.0f};
    guarded_image image4(size_t(pr.frames) * pr.pitch, canary);
    std::vector<float2> image1(size_t(pr.frames) * pr.pitch, canary);
    for (int f = 0; f < pr.frames; ++f)
        for (int p = 0; p < pr.pixels; ++p) {
            const cplx o(std::sin(0.37 * (f * 97 + p)), std::cos(0.21 * p));
            old[size_t(f) * pr.pixels + p] = o;
            image4[size_t(f) * pr.pitch + p] = image1[size_t(f) * pr.pitch + p] = to_elem<float2>(o);
        }
    const float2 b = to_elem<float2>(beta);

    std::vector<float2> out4(image4.all.begin() + image4.guard, image4.all.begin() + image4.guard + image4.size);
    ASSERT_EQ(run<T>(ctx, pr, out4, b, mode, kAlg4), 0);
    std::copy(out4.begin(), out4.end(), image4.data());
    // Algorithm 1 reads the same numbers (precision mode 1 is its way to read
    // complex float32 data as float16; complex float16 data it reads natively).
    ASSERT_EQ(run<T>(ctx, pr, image1, b, std::is_same<T, __half2>::value ? 0 : mode, 1), 0);

    das_ref::accuracy acc4, acc1;
    acc4.interpolation = half_operands ? 0x1p-9 : 0x1p-8;
    acc1.interpolation = half_operands ? 0x1p-10 : 0x1p-23;
    const das_ref::input in = reference_input(pr, true);
    const das_ref::output ref4 = das_ref::beamform(in, old, beta, !with_beta, acc4);
    const das_ref::output ref1 = das_ref::beamform(in, old, beta, !with_beta, acc1);

    int checked = 0, nonzero = 0;
    for (int f = 0; f < pr.frames; ++f)
        for (int p = 0; p < pr.pitch; ++p) {
            const float2 got4 = out4[size_t(f) * pr.pitch + p];
            if (p >= pr.pixels) {
                ASSERT_TRUE(same_bits(got4, canary)) << "padding between frames was written";
                continue;
            }
            const size_t e = size_t(f) * pr.pixels + p;
            if (ref4.ambiguous[e]) continue;
            ++checked;
            nonzero += std::abs(ref4.value[e]) > 0.1;
            const cplx g4 = from_elem(got4), g1 = from_elem(image1[size_t(f) * pr.pitch + p]);
            ASSERT_LE(std::abs(g4 - ref4.value[e]), ref4.tolerance[e])
                << "frame " << f << " pixel " << p << " got " << g4 << " reference " << ref4.value[e];
            ASSERT_LE(std::abs(g4 - g1), ref4.tolerance[e] + ref1.tolerance[e])
                << "frame " << f << " pixel " << p << " algorithm 4 " << g4 << " algorithm 1 " << g1;
        }
    for (size_t i = 0; i < image4.guard; ++i) {
        ASSERT_TRUE(same_bits(image4.all[i], canary));
        ASSERT_TRUE(same_bits(image4.all[image4.all.size() - 1 - i], canary));
    }
    EXPECT_GE(checked, pr.frames * pr.pixels * 9 / 10);
    EXPECT_GE(nonzero, checked / 2);
}

TEST_F(das_alg4, AgreesWithReferenceAndAlgorithm1) {
    struct row { bool half_data; int mode, frames; bool rank4, cone, beta; };
    const row rows[] = {
        {true, 0, 5, true, false, false},  {true, 1, 12, true, true, true},  {true, 0, 1, false, true, true},
        {false, 0, 6, true, true, true},   {false, 2, 5, true, false, false}, {false, 1, 2, true, false, true},
        {false, 0, 1, false, false, false},
    };
    unsigned seed = 11;
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << (r.half_data ? "complex float16" : "complex float32") << " mode " << r.mode
                                        << " frames " << r.frames << (r.rank4 ? "" : " rank 3") << " cone " << r.cone
                                        << " beta " << r.beta);
        if (r.half_data)
            check_against_reference_and_alg1<__half2>(ctx, r.mode, r.frames, r.rank4, r.cone, r.beta, seed++);
        else
            check_against_reference_and_alg1<float2>(ctx, r.mode, r.frames, r.rank4, r.cone, r.beta, seed++);
    }
}

// Two calls queued on one stream before either runs: each call's kernel must
// read its own channel positions, so the table is written in stream order.
TEST_F(das_alg4, TableWritesFollowStreamOrder) {
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    ASSERT_EQ(kavel_set_stream(ctx, stream), 0);
    hgt::set_deferred(true);
    merge_setup m = make_merge(kMergeCases[1], 2);
    std::vector<float2> data;
    for (const cplx& v : m.rf) data.push_back(to_elem<float2>(v));
    std::vector<float3> moved(m.channel_pos.size(), float3{0.0f, 0.0f, 0.25f});
    desc rd({m.frames, m.channels, m.transmits, kMergeSamples}, 4), id({m.frames, m.pixels}, 4, {m.pitch, 1});
    std::vector<float2> first(size_t(m.frames) * m.pitch), second(first.size());
    const float2 beta{0, 0};
    ASSERT_EQ(kavel_das(ctx, m.channel_pos.data(), nullptr, 0.0f, rd, data.data(), m.pixel_pos.data(),
                        m.delays.data(), m.weights.data(), &beta, id, first.data(), 0, kAlg4), 0);
    ASSERT_EQ(kavel_das(ctx, moved.data(), nullptr, 0.0f, rd, data.data(), m.pixel_pos.data(), m.delays.data(),
                        m.weights.data(), &beta, id, second.data(), 0, kAlg4), 0);
    EXPECT_EQ(hgt::call_count("cudaLaunchKernel"), 4);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    for (int f = 0; f < m.frames; ++f)
        for (int p = 0; p < m.pixels; ++p) {
            const cplx want = m.expected[size_t(f) * m.pixels + p];
            const float2 got = first[size_t(f) * m.pitch + p];
            ASSERT_TRUE(got.x == float(want.real()) && got.y == float(want.imag())) << "frame " << f << " pixel " << p;
        }
    hgt::set_deferred(false);
    ASSERT_EQ(kavel_set_stream(ctx, nullptr), 0);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

}  // namespace
