// kavel_das / kavel_das_sparse: order of checks and statuses, dispatch table,
// geometry, frames per thread, precision modes, layout refusals, and what the
// launcher enqueues (packing copies, launch shape, cache preference).
#include <climits>

#include "das/das_alg1_kernel.h"
#include "das/das_geometry.h"
#include "das_test_util.h"

using namespace das_test;
namespace hgt = hostgpu::testing;

namespace {

// Device arrays large enough for every small call below.
struct buffers {
    // Every vector is sized so that all the calls below stay inside it. The rf and image arrays
    // hold double2, the widest element the tests use, so 65536 of them cover any element type.
    std::vector<float3> positions = std::vector<float3>(4096, float3{0.0f, 0.0f, 1.0f});
    std::vector<float4> cone = std::vector<float4>(64, float4{0.0f, 0.0f, 1.0f, 0.0f});
    std::vector<float> tables = std::vector<float>(1 << 16, 0.0f);
    std::vector<int32_t> indices = std::vector<int32_t>(1 << 16, 0);
    std::vector<double2> rf = std::vector<double2>(1 << 16, double2{0.0, 0.0});
    std::vector<double2> image = std::vector<double2>(1 << 16, double2{0.0, 0.0});
    // Used as beta whenever a test passes none. This keeps beta non-null unless a test calls the
    // API directly with nullptr.
    double2 zero{0.0, 0.0};
};

// Wraps the two entry points around one set of buffers, so each test only supplies descriptors,
// mode, algorithm and, for the sparse form, an entry count.
class das_api : public das_fixture {
protected:
    // Both position arguments get the same array, and both table arguments get the same table. The
    // cone array is passed only when directivity is asked for; otherwise that argument is null.
    int das(kavel_tensor_desc* rf, kavel_tensor_desc* image, int mode = 0, int algorithm = 1,
            const void* beta = nullptr, bool directivity = false) {
        return kavel_das(ctx, b.positions.data(), directivity ? b.cone.data() : nullptr, 0.0f, rf, b.rf.data(),
                         b.positions.data(), b.tables.data(), b.tables.data(), beta ? beta : &b.zero, image,
                         b.image.data(), mode, algorithm);
    }
    // entries is the length of the index list, whose indices are all 0. The sparse form never gets
    // a cone array.
    int sparse(kavel_tensor_desc* rf, kavel_tensor_desc* image, int entries = 1, int mode = 0, int algorithm = 1,
               const void* beta = nullptr) {
        return kavel_das_sparse(ctx, b.positions.data(), nullptr, 0.0f, rf, b.rf.data(), b.positions.data(),
                                b.tables.data(), b.tables.data(), entries, b.indices.data(), beta ? beta : &b.zero,
                                image, b.image.data(), mode, algorithm);
    }
    buffers b;
};

// Maps a channel-data element type to the image type the API accepts for it. Float16 (2) writes
// float32 (0), and complex float16 (6) writes complex float32 (4); every other type writes its own
// type. For example, image_type(6) is 4.
int image_type(int rf_type) { return rf_type == 2 ? 0 : rf_type == 6 ? 4 : rf_type; }

// A null context gives 5 even when every other argument is null. A failed device query gives 31,
// and a wrong current device gives 23; both come before the descriptor checks, which give 4.
TEST_F(das_api, ContextDeviceAndNullChecksComeFirstInOrder) {
    EXPECT_EQ(kavel_das(nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, 0, 1), 5);
    EXPECT_EQ(kavel_das_sparse(nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                               nullptr, nullptr, nullptr, nullptr, 0, 1), 5);

    // Rank-4 data are [frames][channels][transmits][samples]: here 1 frame, 2 channels, 1 transmit
    // and 8 samples. The image has 1 frame of 3 pixels.
    desc rf({1, 2, 1, 8}, 0), image({1, 3}, 0);
    EXPECT_EQ(das(nullptr, image), 4);
    EXPECT_EQ(das(rf, nullptr), 4);
    // Called directly, because the wrapper would replace the null beta with &b.zero.
    EXPECT_EQ(kavel_das(ctx, nullptr, nullptr, 0, rf, nullptr, nullptr, nullptr, nullptr, nullptr, image, nullptr, 0,
                        1), 4) << "null beta";
    EXPECT_EQ(kavel_das_sparse(ctx, nullptr, nullptr, 0, rf, nullptr, nullptr, nullptr, nullptr, 1, nullptr, nullptr,
                               image, nullptr, 0, 1), 4) << "null beta";

    // The second argument is the ordinal of the call to fail. Failing the first cudaGetDevice
    // yields 31 although both descriptors are null, so the device query runs before the null
    // checks.
    hgt::fail_call("cudaGetDevice", 1, cudaErrorUnknown);
    EXPECT_EQ(das(nullptr, nullptr), 31);

    // With two devices, making device 1 current leaves it different from the context's device.
    // Both entry points then give 23 before looking at their null descriptors.
    hgt::set_devices({hgt::device_config{}, hgt::device_config{}});
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(das(nullptr, nullptr), 23) << "device check before the descriptor check";
    EXPECT_EQ(kavel_das_sparse(ctx, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                               nullptr, nullptr, nullptr, 0, 1), 23);
    // Restores device 0 so the later tests run on the context's device.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

// Types 10, 14 and 15 are refused with 3. A data/image pair that does not follow image_type is
// also refused with 3, for example half data with a half image, or float32 data with a float64
// image. Type 14 stays 3 at 2^31 samples, so the type check comes before the size check. A
// 2^31-sample record with the unknown algorithm code 3 gives 2, so the size check comes before the
// code check.
TEST_F(das_api, ElementTypesThenIndexingThenAlgorithmCode) {
    struct row { int rf_type, image_type; int64_t samples; int algorithm; int expected; };
    const row rows[] = {
        {14, 14, 8, 1, 3},  {10, 0, 8, 1, 3},   {15, 4, 8, 1, 3},   {2, 2, 8, 1, 3},     // type checks
        {6, 6, 8, 1, 3},    {0, 16, 8, 1, 3},   {17, 4, 8, 1, 3},   {2, 0, 8, 1, 0},
        {6, 4, 8, 1, 0},    {14, 14, int64_t(1) << 31, 1, 3},                            // type before size
        {0, 0, int64_t(1) << 31, 3, 2},                                                   // size before code
    };
    for (const row& r : rows) {
        desc rf({1, 2, 1, r.samples}, r.rf_type), image({1, 3}, r.image_type);
        EXPECT_EQ(das(rf, image, 0, r.algorithm), r.expected) << r.rf_type << " " << r.image_type;
    }
    // An image of 2^31 pixels exceeds 32-bit indexing and is refused with 2.
    desc rf({1, 2, 1, 8}, 0), huge_image({1, int64_t(1) << 31}, 0);
    EXPECT_EQ(das(rf, huge_image), 2);
}

// Codes 0 and 1 run for every type in both forms. The sparse form refuses every other code with 1,
// even for float64 data.
TEST_F(das_api, DispatchTableOfAlgorithmCodes) {
    for (int type : {0, 2, 4, 6, 16, 17}) {
        desc rf({1, 2, 1, 8}, type), image({1, 3}, image_type(type));
        const bool wide = type == 16 || type == 17;
        for (int algorithm : {-1, 0, 1, 2, 3, 4, 5, 100}) {
            int dense = 0;
            // The expected dense status for codes other than 0 and 1 is 1 for the narrow types and
            // 3 for float64 (16, 17). Code 2 runs on the narrow types. Code 4 runs only on the
            // complex narrow types (4, 6) and gives 3 for real data. For example, type 16 with
            // code 5 gives 3, type 0 with code 5 gives 1, and type 4 with code 4 gives 0.
            if (algorithm != 0 && algorithm != 1) dense = wide ? 3 : 1;
            if (algorithm == 2 && !wide) dense = 0;
            if (algorithm == 4 && !wide) dense = (type == 4 || type == 6) ? 0 : 3;  // complex data only
            EXPECT_EQ(das(rf, image, 0, algorithm), dense) << "type " << type << " algorithm " << algorithm;
            EXPECT_EQ(sparse(rf, image, 1, 0, algorithm), (algorithm == 0 || algorithm == 1) ? 0 : 1)
                << "type " << type << " algorithm " << algorithm;
        }
    }
}

TEST_F(das_api, GeometryFromDescriptors) {
    // Builds a type-0 descriptor with dense strides unless strides are given.
    auto make = [](std::vector<int64_t> shape, std::vector<int64_t> strides = {}) {
        if (strides.empty()) strides = kavel::dense_strides(shape);
        return kavel_tensor_desc(std::move(shape), std::move(strides), 0);
    };
    das_geometry g;
    // Rank-3 data {4,3,16} are 4 channels, 3 transmits and 16 samples in a single frame. The frame
    // stride is 0, while the image frame stride is still the 10*20 = 200 pixels.
    EXPECT_EQ(get_das_geometry(make({4, 3, 16}), make({10, 20}), &g), 0);
    EXPECT_EQ((std::vector<int>{g.samples, g.transmits, g.channels, g.frames, g.pixels, g.frame_stride,
                                g.image_frame_stride, g.has_frame_axis}),
              (std::vector<int>{16, 3, 4, 1, 200, 0, 200, 0}));

    g = das_geometry();
    // With a frame axis the dense strides are 4*3*16 = 192 per frame, 3*16 = 48 per channel, 16
    // per transmit and 1 per sample.
    EXPECT_EQ(get_das_geometry(make({2, 4, 3, 16}), make({2, 10, 20}), &g), 0);
    EXPECT_EQ((std::vector<int>{g.frames, g.pixels, g.image_frame_stride, g.frame_stride, g.has_frame_axis,
                                g.channel_stride, g.transmit_stride, g.sample_stride}),
              (std::vector<int>{2, 200, 200, 192, 1, 48, 16, 1}));

    // An image frame count (3) that differs from the data's (2) is refused with 2. So is a rank-1
    // image for rank-4 data.
    EXPECT_EQ(get_das_geometry(make({2, 4, 3, 16}), make({3, 10, 20}), &g), 2);
    EXPECT_EQ(get_das_geometry(make({2, 4, 3, 16}), make({2}), &g), 2);

    // Data of rank 2 or rank 5 are refused with 2. The output struct is left as it was: the -7
    // sentinel survives.
    for (auto rank_bad : {std::vector<int64_t>{4, 16}, std::vector<int64_t>{1, 2, 4, 3, 16}}) {
        das_geometry untouched;
        untouched.samples = -7;
        EXPECT_EQ(get_das_geometry(make(rank_bad), make({10}), &untouched), 2);
        EXPECT_EQ(untouched.samples, -7);
    }

    g = das_geometry();
    // A sample stride of 2 gives 1 (samples not contiguous). The geometry is still filled in, so
    // status 1 comes after the geometry is read.
    EXPECT_EQ(get_das_geometry(make({4, 3, 16}, {96, 32, 2}), make({10, 20}), &g), 1);
    EXPECT_EQ((std::vector<int>{g.samples, g.channel_stride, g.transmit_stride, g.sample_stride, g.pixels}),
              (std::vector<int>{16, 96, 32, 2, 200}));

    EXPECT_EQ(get_das_geometry(make({4, 3, 16}), make({1, 10, 20}), &g), 0);
    EXPECT_EQ(g.pixels, 200) << "rank-3 data: the leading image extent is a pixel extent";
}

// Each row sets or unsets KAVEL_ALG1_TILE_SIZE, runs one call, and expects either exactly one
// launch or none. Examples of the row count: 40 frames in 3 rows is N = 16, and 40 frames in 5
// rows is N = 8. With the variable unset, dense type-0 data take N = 16, while sparse calls and
// type 17 take N = 8. " 8", "+4" and "16x" are accepted as 8, 4 and 16. Zero frames give 2.
TEST_F(das_api, FramesPerThreadFromEnvironmentOrFrameCount) {
    // Grid rows = ceil(frames / N) reveal the tile size chosen.
    struct row { const char* env; int frames; bool sparse; int type; int expected; int grid_y; };
    const row rows[] = {
        {"12", 40, false, 0, 1, 0},  {"abc", 40, false, 0, 1, 0}, {"-4", 40, false, 0, 1, 0},
        {"", 40, false, 0, 1, 0},    {"0", 40, false, 0, 2, 0},   {"32", 40, false, 0, 2, 0},
        {"99999999999", 40, false, 0, 1, 0}, {"-2147483648", 40, false, 0, 2, 0},
        {"16x", 40, false, 0, 0, 3}, {" 8", 40, false, 0, 0, 5},  {"+4", 40, false, 0, 0, 10},
        {"8", 3, false, 0, 0, 1},    {"16", 40, true, 0, 0, 3},
        {nullptr, 40, false, 0, 0, 3}, {nullptr, 40, true, 0, 0, 5},   {nullptr, 40, false, 17, 0, 5},
        {nullptr, 40, true, 17, 0, 5}, {nullptr, 40, false, 16, 0, 3}, {nullptr, 1, false, 0, 0, 1},
        {nullptr, 3, false, 0, 0, 2},  {nullptr, 5, false, 0, 0, 2},   {nullptr, 15, false, 0, 0, 2},
        {nullptr, 16, false, 0, 0, 1}, {nullptr, 0, false, 0, 2, 0},   {nullptr, 0, true, 0, 2, 0},
    };
    for (const row& r : rows) {
        // Each row sets the variable, or removes it when env is null, so no row inherits the
        // previous one's value.
        if (r.env) setenv("KAVEL_ALG1_TILE_SIZE", r.env, 1); else unsetenv("KAVEL_ALG1_TILE_SIZE");
        desc rf({r.frames, 2, 1, 8}, r.type), image({r.frames, 3}, image_type(r.type));
        hgt::clear_call_log();
        const int st = r.sparse ? sparse(rf, image) : das(rf, image);
        EXPECT_EQ(st, r.expected) << (r.env ? r.env : "unset") << " frames " << r.frames;
        if (r.expected == 0) {
            // When the call succeeds, exactly one kernel is launched, with no packing launch, and
            // grid.y shows N.
            ASSERT_EQ(launches().size(), 1u);
            EXPECT_EQ(launches()[0].grid.y, unsigned(r.grid_y)) << (r.env ? r.env : "unset") << " frames " << r.frames;
        } else {
            // A refused call must not launch anything.
            EXPECT_TRUE(launches().empty());
        }
    }
    // Rank-3 data have no frame axis, so the grid has a single row whatever the tile.
    unsetenv("KAVEL_ALG1_TILE_SIZE");
    desc rank3({2, 1, 8}, 0), image({3}, 0);
    hgt::clear_call_log();
    EXPECT_EQ(das(rank3, image), 0);
    EXPECT_EQ(launches().at(0).grid.y, 1u);
}

TEST_F(das_api, EntryChecksInOrder) {
    // Geometry is checked before the entry count, so rank-5 data give 2 even with 0 entries. A
    // count of 0 or a negative count gives 1.
    desc rank5({1, 1, 2, 1, 8}, 0), image({3}, 0), rf({2, 1, 8}, 0);
    EXPECT_EQ(sparse(rank5, image, 0), 2) << "geometry before the entry count";
    EXPECT_EQ(sparse(rf, image, 0), 1);
    EXPECT_EQ(sparse(rf, image, -3), 1);
    // Strides {16,16,2} put the samples 2 apart, which is refused with 1.
    desc strided({2, 1, 8}, 0, {16, 16, 2});
    EXPECT_EQ(das(strided, image), 1) << "time samples not contiguous";

    // A bad tile wins over a refused precision mode.
    desc half({2, 1, 8}, 2);
    // Tile "3" is refused with 1 even though mode 1 on half data would give 3. Tile "2" is
    // accepted, so the mode refusal then shows as 3.
    setenv("KAVEL_ALG1_TILE_SIZE", "3", 1);
    EXPECT_EQ(das(half, image, 1), 1);
    setenv("KAVEL_ALG1_TILE_SIZE", "2", 1);
    EXPECT_EQ(das(half, image, 1), 3);
    unsetenv("KAVEL_ALG1_TILE_SIZE");
    // Mode 1 is refused with 3 for half, complex half and both float64 types, in the dense and
    // sparse forms alike. Modes 2 and 7 run on all four.
    for (int type : {2, 6, 16, 17}) {
        desc d({2, 1, 8}, type), img({3}, image_type(type));
        EXPECT_EQ(das(d, img, 1), 3) << type;
        EXPECT_EQ(sparse(d, img, 1, 1), 3) << type;
        EXPECT_EQ(das(d, img, 2), 0) << type;
        EXPECT_EQ(das(d, img, 7), 0) << type;
    }
}

TEST_F(das_api, LayoutRefusals) {
    // Rank-3 data: 2 channels, 3 transmits, 8 samples, one frame.
    desc rf3({2, 3, 8}, 0);
    struct row { std::vector<int64_t> shape, strides; bool rank4; int expected; const char* what; };
    // An image whose 20-pixel rows are 40 apart, or whose pixels are column-major, is refused with
    // 2. An axis of extent 1 may have any stride. Frames may be padded (500 ≥ 200) but may not
    // overlap (100), sit at stride 0 or run backwards. A grid with no pixels is refused with 31.
    const row rows[] = {
        {{10, 20}, {40, 1}, false, 2, "rows of the pixel grid apart"},
        {{10, 20}, {1, 10}, false, 2, "column-major pixels"},
        {{1, 10, 20}, {0, 20, 1}, false, 0, "extent-1 axis with any stride"},
        {{2, 10, 20}, {400, 40, 1}, true, 2, "pixel axes of a frame not dense"},
        {{2, 10, 20}, {500, 20, 1}, true, 0, "padding between frames"},
        {{2, 10, 20}, {100, 20, 1}, true, 2, "frames overlap"},
        {{2, 10, 20}, {0, 20, 1}, true, 2, "frame stride 0"},
        {{2, 10, 20}, {-200, 20, 1}, true, 2, "negative frame stride"},
        {{2, 0, 20}, {7, 20, 1}, true, 31, "no pixels: empty grid"},
        {{0, 20}, {3, 1}, false, 31, "no pixels: empty grid"},
        {{-3}, {1}, false, 2, "negative extent"},
    };
    for (const row& r : rows) {
        desc image(r.shape, 0, r.strides);
        if (r.rank4) {
            // Rank-4 data get the image's frame count, so the frame axes agree.
            desc rf4({r.shape[0], 3, 1, 8}, 0);
            EXPECT_EQ(das(rf4, image), r.expected) << r.what;
        } else {
            EXPECT_EQ(das(rf3, image), r.expected) << r.what;
        }
    }

    // Per-pixel tables whose last index (rows - 1) * pitch + pixels - 1 exceeds 2^31 - 1.
    desc many_tx({1, 20000, 2}, 0), big_image({200000}, 0);
    EXPECT_EQ(das(many_tx, big_image), 2);
    // The pitch is INT_MAX - 100 = 2147483547. With 2 transmits the last index is 2147483547 + 199
    // = 2147483746, which is past INT_MAX and gives 2.
    desc one_frame({1, 1, 2, 8}, 0), far_rows({1, 200}, 0, {int64_t(INT_MAX) - 100, 1});
    EXPECT_EQ(das(one_frame, far_rows), 2) << "2 transmits at a pitch near 2^31";
    desc one_tx({1, 1, 1, 8}, 0);
    EXPECT_EQ(das(one_tx, far_rows), 0) << "one row: the pitch is never used";
    desc small({2, 1, 8}, 0), image({200}, 0);
    // INT_MAX/200 + 1 = 10737419 entries make that many rows of 200 pixels. The last index is
    // 10737418*200 + 199 = 2,147,483,799, which exceeds INT_MAX, so the call gives 2.
    EXPECT_EQ(sparse(small, image, INT_MAX / 200 + 1), 2);

    // With one frame the image's leading stride is still the row pitch of the
    // tables: with two or more rows, rows that overlap or lie before the
    // tables are refused (they would read outside or alias rows).
    desc two_tx({1, 3, 2, 8}, 0);
    // For 200 pixels a frame, a pitch below 200 (0, -200 or 199) would alias or precede table rows
    // when there are two rows. A pitch of 200 or more runs.
    const struct { int64_t pitch; int expected; } pitches[] = {{0, 2}, {-200, 2}, {199, 2}, {200, 0}, {250, 0}};
    for (const auto& p : pitches) {
        desc one_frame_image({1, 10, 20}, 0, {p.pitch, 20, 1});
        EXPECT_EQ(das(two_tx, one_frame_image), p.expected) << "pitch " << p.pitch;
        EXPECT_EQ(das(one_tx, one_frame_image), 0) << "one row, pitch " << p.pitch;
        // The sparse form counts its list entries as rows, whatever the transmits.
        EXPECT_EQ(sparse(one_tx, one_frame_image, 2), p.expected) << "two entries, pitch " << p.pitch;
        EXPECT_EQ(sparse(two_tx, one_frame_image, 1), 0) << "one entry, pitch " << p.pitch;
    }
}

TEST_F(das_api, LayoutRefusalsAreTheSameForEveryAlgorithm) {
    // Complex float16 channel data, which algorithms 1, 2 and 4 all take.
    struct row { int64_t frames, transmits; std::vector<int64_t> shape, strides; int expected; const char* what; };
    // 2^32. A pitch of wide + 200 has 200 as its low 32 bits, so only a full 64-bit check refuses
    // it.
    const int64_t wide = int64_t(1) << 32;
    // The final row lets one transmit through at that pitch. With 3 transmits, a pitch of 2^62
    // puts the last row at 2*2^62 = 2^63, which does not fit in int64.
    const row rows[] = {
        {2, 2, {2, 10, 20}, {400, 40, 1}, 2, "pixel axes of a frame not dense"},
        {2, 2, {2, 10, 20}, {500, 20, 1}, 0, "padding between frames"},
        {2, 2, {2, 10, 20}, {100, 20, 1}, 2, "frames overlap"},
        {2, 2, {2, 10, 20}, {-200, 20, 1}, 2, "negative frame stride"},
        {1, 2, {1, 10, 20}, {0, 20, 1}, 2, "one frame, table rows overlap"},
        {1, 2, {1, 10, 20}, {-200, 20, 1}, 2, "one frame, table rows before the tables"},
        {1, 2, {1, 10, 20}, {199, 20, 1}, 2, "one frame, pitch one short"},
        {1, 2, {1, 10, 20}, {250, 20, 1}, 0, "one frame, padded rows"},
        {1, 2, {1, 200}, {int64_t(INT_MAX) - 100, 1}, 2, "last table index beyond 2^31 - 1"},
        {1, 2, {1, 10, 20}, {wide + 200, 20, 1}, 2, "pitch beyond 32 bits (its low half would pass)"},
        {1, 2, {1, 10, 20}, {200 - wide, 20, 1}, 2, "negative pitch beyond 32 bits"},
        {1, 3, {1, 10, 20}, {int64_t(1) << 62, 20, 1}, 2, "pitch whose last row offset leaves 64 bits"},
        {1, 1, {1, 10, 20}, {wide + 200, 20, 1}, 0, "one row: the pitch is never used"},
    };
    for (const row& r : rows) {
        // Complex float16 data with a complex float32 image; each row is run with algorithms 1, 2
        // and 4.
        desc rf({r.frames, 3, r.transmits, 8}, 6), image(r.shape, 4, r.strides);
        for (int algorithm : {1, 2, 4})
            EXPECT_EQ(das(rf, image, 0, algorithm), r.expected) << r.what << ", algorithm " << algorithm;
    }
}

TEST_F(das_api, PackingOnlyWhenLayoutOrTypeRequires) {
    // [frames 2][channels 4][transmits 3][samples 16]
    struct row { std::vector<int64_t> shape, strides; int type, mode; bool packed; const char* what; };
    // Packing is expected for exchanged axes, a negative channel stride, padded frames, and every
    // converting mode even on dense data. An extent-1 transmit axis or a single frame keeps the
    // unpacked path whatever its stride.
    const row rows[] = {
        {{2, 4, 3, 16}, {}, 0, 0, false, "dense"},
        {{2, 4, 3, 16}, {192, 16, 64, 1}, 0, 0, true, "transmit and channel axes exchanged"},
        {{2, 4, 1, 16}, {64, 16, 999, 1}, 0, 0, false, "transmit axis of extent 1"},
        {{2, 4, 3, 16}, {192, -48, 16, 1}, 0, 0, true, "negative channel stride"},
        {{2, 4, 3, 16}, {200, 48, 16, 1}, 0, 0, true, "padded frames"},
        {{1, 4, 3, 16}, {5, 48, 16, 1}, 0, 0, false, "one frame, any frame stride"},
        {{2, 4, 3, 16}, {}, 0, 1, true, "float32 read as float16"},
        {{2, 4, 3, 16}, {}, 4, 1, true, "complex float32 read as complex float16"},
        {{2, 4, 3, 16}, {}, 16, 2, true, "float64 read as float32"},
        {{2, 4, 3, 16}, {}, 17, 2, true, "complex float64 read as complex float32"},
        {{2, 4, 3, 16}, {}, 2, 0, false, "float16 native"},
    };
    for (const row& r : rows) {
        desc rf(r.shape, r.type, r.strides), image({r.shape[0], 5}, image_type(r.type));
        // With a channel stride of -48, channels 1 to 3 lie up to 144 elements before the base.
        // Starting 1000 double2 elements in keeps them inside b.rf.
        const void* data = b.rf.data() + (r.strides.size() && r.strides[1] < 0 ? 1000 : 0);
        hgt::clear_call_log();
        const int st = kavel_das(ctx, b.positions.data(), nullptr, 0.0f, rf, data, b.positions.data(),
                                 b.tables.data(), b.tables.data(), &b.zero, image, b.image.data(), r.mode, 1);
        EXPECT_EQ(st, 0) << r.what;
        const auto l = launches();
        // A packed call launches the packing copy and then the DAS kernel; an unpacked call
        // launches the DAS kernel alone.
        ASSERT_EQ(l.size(), r.packed ? 2u : 1u) << r.what;
        const auto& k = l.back();
        // 128 threads along x cover the 5 pixels in one block. The kernel runs on the context's
        // stream without dynamic shared memory.
        EXPECT_EQ(k.block.x, 128u);
        EXPECT_EQ(k.block.y * k.block.z, 1u);
        EXPECT_EQ(k.grid.x, 1u);
        EXPECT_EQ(k.grid.y, 1u) << "2 frames, N = 2";
        EXPECT_EQ(k.stream, ctx->stream);
        EXPECT_EQ(k.shared_bytes, 0u);
        // The cache preference is set for the launched kernel just before the launch.
        const auto log = hgt::call_log();
        // The last cudaLaunchKernel in the log is the DAS kernel. Stepping back over any
        // cudaGetLastError calls must land on cudaFuncSetCacheConfig for that same kernel, set to
        // prefer L1.
        size_t launch_at = 0;
        for (size_t i = 0; i < log.size(); ++i)
            if (log[i].name == "cudaLaunchKernel") launch_at = i;
        size_t before = launch_at;
        while (before > 0 && log[before - 1].name == "cudaGetLastError") --before;
        ASSERT_GE(before, 1u);
        EXPECT_EQ(log[before - 1].name, "cudaFuncSetCacheConfig");
        EXPECT_EQ(log[before - 1].function, k.function);
        EXPECT_EQ(hgt::func_cache_config(k.function), int(cudaFuncCachePreferL1));
    }
}

TEST_F(das_api, ConvertingModesPackIntoScratchOfTheReadType) {
    // Records longer than the allocator's largest bin are allocated at their
    // exact size, which shows the element size of the packed copy: dense data
    // is still packed, at element count x sizeof(read type).
    const int64_t samples = (int64_t(1) << 20) + 8;
    std::vector<double2> rf(size_t(samples), double2{0.0, 0.0});
    struct row { int type, mode; size_t read_bytes; const char* what; };
    const row rows[] = {
        {0, 1, 2, "float32 read as float16"},
        {4, 1, 4, "complex float32 read as complex float16"},
        {16, 2, 4, "float64 read as float32"},
        {17, 2, 8, "complex float64 read as complex float32"},
    };
    for (const row& r : rows) {
        desc rd({1, 1, samples}, r.type), image({1}, image_type(r.type));
        hgt::clear_call_log();
        ASSERT_EQ(kavel_das(ctx, b.positions.data(), nullptr, 0.0f, rd, rf.data(), b.positions.data(),
                            b.tables.data(), b.tables.data(), &b.zero, image, b.image.data(), r.mode, 1),
                  0) << r.what;
        // The largest cudaMalloc is the packed copy. Its size is samples × read-element bytes: 2
        // for float16, 4 for complex float16 or float32, 8 for complex float32.
        size_t largest = 0;
        for (const auto& call : hgt::call_log())
            if (call.name == "cudaMalloc" && call.bytes > largest) largest = call.bytes;
        EXPECT_EQ(largest, size_t(samples) * r.read_bytes) << r.what;
        EXPECT_EQ(launches().size(), 2u) << r.what;
    }
}

TEST_F(das_api, KernelVariantFollowsDirectivityAndPrecision) {
    // The image has 130 pixels per frame; with 128 threads per block that needs ceil(130/128) = 2
    // blocks along x.
    desc rf({4, 2, 1, 8}, 0), image({4, 130}, 0);
    desc rf64({4, 2, 1, 8}, 16), image64({4, 130}, 16);
    struct row { kavel_tensor_desc *r, *i; int mode; bool dir; const void* kernel; };
    // The first template argument follows the mode: __half under mode 1, float under mode 2 for
    // float64 data, otherwise the data type. The second is the image's precision, and the last is
    // true only with a cone array.
    const row rows[] = {
        {rf, image, 0, false, reinterpret_cast<const void*>(&das_alg1_kernel<float, float, 4, false, false>)},
        {rf, image, 0, true, reinterpret_cast<const void*>(&das_alg1_kernel<float, float, 4, false, true>)},
        {rf, image, 1, false, reinterpret_cast<const void*>(&das_alg1_kernel<__half, float, 4, false, false>)},
        {rf64, image64, 2, false, reinterpret_cast<const void*>(&das_alg1_kernel<float, double, 4, false, false>)},
        {rf64, image64, 0, true, reinterpret_cast<const void*>(&das_alg1_kernel<double, double, 4, false, true>)},
    };
    for (const row& r : rows) {
        hgt::clear_call_log();
        EXPECT_EQ(das(r.r, r.i, r.mode, 1, nullptr, r.dir), 0);
        ASSERT_FALSE(launches().empty());
        EXPECT_EQ(launches().back().function, r.kernel);
        EXPECT_EQ(launches().back().grid.x, 2u) << "130 pixels";
    }
}

TEST_F(das_api, RuntimeFailuresAreReportedAs31) {
    desc rf({2, 2, 1, 8}, 0), image({2, 3}, 0);
    // Exchanged channel and transmit strides, so this call always packs.
    desc transposed({2, 2, 3, 8}, 0, {48, 8, 16, 1});

    // A failed cache preference ends the call with 31 before any launch.
    hgt::fail_call("cudaFuncSetCacheConfig", 1, cudaErrorUnknown);
    hgt::clear_call_log();
    EXPECT_EQ(das(rf, image), 31);
    EXPECT_TRUE(launches().empty()) << "no launch after a failed cache preference";

    hgt::fail_call("cudaLaunchKernel", 1, cudaErrorLaunchOutOfResources);
    EXPECT_EQ(das(rf, image), 31);
    // The first launch of a packing call is the copy, so failing it fails the call.
    hgt::fail_call("cudaLaunchKernel", 1, cudaErrorUnknown);
    EXPECT_EQ(das(transposed, image), 31) << "the packing copy fails";
    hgt::clear_faults();

    // An error latched by earlier, unrelated work is not this call's failure.
    EXPECT_NE(cudaSetDevice(99), cudaSuccess);
    EXPECT_EQ(das(rf, image), 0);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    // 65536 rows of blocks exceed the grid limit in y; N = 16 brings them within it.
    std::vector<float> big_image(size_t(65536) * 3);
    desc many({65536, 1, 1, 2}, 0), many_image({65536, 3}, 0);
    setenv("KAVEL_ALG1_TILE_SIZE", "1", 1);
    auto run = [&] {
        return kavel_das(ctx, b.positions.data(), nullptr, 0.0f, many, b.rf.data(), b.positions.data(),
                         b.tables.data(), b.tables.data(), &b.zero, many_image, big_image.data(), 0, 1);
    };
    EXPECT_EQ(run(), 31);
    setenv("KAVEL_ALG1_TILE_SIZE", "16", 1);
    EXPECT_EQ(run(), 0);
}

TEST_F(das_api, EmptyOrOversizedGridIsRefusedBeforePacking) {
    // Broadcast channel data (frame, channel and transmit axes of stride 0)
    // whose packed copy would take gigabytes: a grid the runtime refuses ends
    // the call with 31 before anything is allocated, copied or launched.
    struct row {
        std::vector<int64_t> rf_shape, rf_strides, image_shape;
        int rf_type, mode, entries;
        const char* tile;
        const char* what;
    };
    // 167^4 = 777,796,321 elements. At 4 bytes for complex float16 a packed copy would take about
    // 3.1 GB.
    const int64_t n = 167;
    // Each row fails only at its grid: zero pixels, zero frames, or 65536 rows with tile 1. Rows 1
    // and 2 would pack, one through strided transmits and one through mode 1.
    const row rows[] = {
        {{n, n, n, n}, {0, 0, n, 1}, {n, 0}, 6, 0, 0, nullptr, "complex float16, zero pixels"},
        {{n, n, n, n}, {0, 0, 0, 1}, {n, 0}, 0, 1, 0, nullptr, "float32 to float16 always packs, zero pixels"},
        {{n, n, n}, {0, 0, 1}, {0}, 4, 0, 0, nullptr, "rank 3, zero pixels"},
        {{n, n, n}, {0, 0, 1}, {0, 4}, 16, 0, 1, nullptr, "sparse, zero pixels"},
        {{0, n, n, n}, {0, 0, 0, 1}, {0, 3}, 0, 0, 0, "1", "zero frames"},
        {{65536, 32, 64, 8}, {0, 0, 0, 1}, {65536, 1}, 0, 0, 0, "1", "65536 rows of blocks"},
    };
    for (const row& r : rows) {
        if (r.tile) setenv("KAVEL_ALG1_TILE_SIZE", r.tile, 1);
        desc rf(r.rf_shape, r.rf_type, r.rf_strides), image(r.image_shape, image_type(r.rf_type));
        // One element more than the leading extent, so the {0} image still gets a non-empty array.
        std::vector<double2> big_image(r.image_shape[0] + 1);
        hgt::clear_call_log();
        const int st = r.entries > 0
            ? kavel_das_sparse(ctx, b.positions.data(), nullptr, 0.0f, rf, b.rf.data(), b.positions.data(),
                               b.tables.data(), b.tables.data(), r.entries, b.indices.data(), &b.zero, image,
                               big_image.data(), r.mode, 1)
            : kavel_das(ctx, b.positions.data(), nullptr, 0.0f, rf, b.rf.data(), b.positions.data(), b.tables.data(),
                        b.tables.data(), &b.zero, image, big_image.data(), r.mode, 1);
        EXPECT_EQ(st, 31) << r.what;
        // None of these runtime calls may appear, so the refusal comes before any allocation,
        // copy, cache setting or launch.
        for (const char* call : {"cudaMalloc", "cudaMemcpyAsync", "cudaLaunchKernel", "cudaFuncSetCacheConfig"})
            EXPECT_EQ(hgt::call_count(call), 0) << r.what << ": " << call;
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << r.what;
        unsetenv("KAVEL_ALG1_TILE_SIZE");
    }
    // Nothing allocated by the rows is left live.
    EXPECT_EQ(hgt::live_allocations(), 0u);
}

TEST_F(das_api, FrameInnermostAlgorithmsRefuseAnEmptyOrOversizedGridBeforePacking) {
    // Algorithms 2 and 4 always pack the channel data with the frame axis
    // innermost: broadcast data (stride-0 frame and channel axes) would pack
    // to gigabytes. A grid the runtime refuses ends the call before the
    // channel table is uploaded and before anything is allocated, packed or
    // launched, with the status the call gave before: 31 from the launch, or
    // 2 when the data exceed 32-bit indexing (refused first, as ever).
    struct row {
        std::vector<int64_t> rf_shape, rf_strides, image_shape;
        int rf_type, mode, algorithm, expected;
        const char* what;
    };
    // 167*4096*167*167 = 19,076,968,448 elements, beyond 2^31, which gives 2 before the grid
    // check. 4194241*2*2*64 = 1,073,725,696 fits, so that row reaches the grid refusal (31).
    // 4194241*4*4*64 = 4,294,902,784 does not fit and gives 2.
    const int64_t n = 167, many = 524281;
    const row rows[] = {
        {{n, n, n, n}, {0, 0, n, 1}, {n, 0}, 6, 0, 2, 31, "algorithm 2, complex float16, zero pixels"},
        {{n, n, n, n}, {0, 0, 0, 1}, {n, 0}, 0, 1, 2, 31, "algorithm 2, float32 held as float16, zero pixels"},
        {{n, n, n, n}, {0, 0, n, 1}, {n, 0, 3}, 4, 0, 2, 31, "algorithm 2, complex float32, zero pixels"},
        {{n, 4096, n, n}, {0, 0, 0, 1}, {n, 0}, 0, 0, 2, 2, "algorithm 2, zero pixels, data beyond 2^31 elements"},
        {{4194241, 2, 2, 64}, {0, 0, 0, 1}, {4194241, 1}, 0, 0, 2, 31, "algorithm 2, 65536 rows of blocks"},
        {{4194241, 4, 4, 64}, {0, 0, 0, 1}, {4194241, 1}, 0, 0, 2, 2, "algorithm 2, 65536 rows, beyond 2^31"},
        {{n, n, n, n}, {0, 0, n, 1}, {n, 0}, 4, 0, 4, 31, "algorithm 4, complex float32, zero pixels"},
        {{n, n, n, n}, {0, 0, n, 1}, {n, 0}, 4, 1, 4, 31, "algorithm 4, complex float32 held as float16, zero pixels"},
        {{n, n, n, n}, {0, 0, 0, 1}, {n, 0}, 6, 0, 4, 31, "algorithm 4, complex float16, zero pixels"},
        {{n, 4096, n, n}, {0, 0, 0, 1}, {n, 0}, 6, 0, 4, 2, "algorithm 4, zero pixels, data beyond 2^31 elements"},
        {{many, 16, 16, 16}, {0, 0, 0, 1}, {many, 1}, 4, 0, 4, 31, "algorithm 4, one frame a row, 65536 rows"},
        {{2 * many, 8, 16, 16}, {0, 0, 0, 1}, {2 * many, 1}, 6, 0, 4, 31, "algorithm 4, two frames a row, 65536 rows"},
        {{n, n, n, n}, {0, 0, 0, 1}, {n, 0}, 6, 0, 1, 31, "algorithm 1, zero pixels"},
        {{n, 4096, n, n}, {0, 0, 0, 1}, {n, 0}, 6, 0, 1, 2, "algorithm 1 packs, zero pixels, beyond 2^31 elements"},
    };
    for (const row& r : rows) {
        desc rf(r.rf_shape, r.rf_type, r.rf_strides), image(r.image_shape, image_type(r.rf_type));
        hgt::clear_call_log();
        EXPECT_EQ(das(rf, image, r.mode, r.algorithm), r.expected) << r.what;
        // cudaMemcpyToSymbolAsync is checked too, so the channel table is not uploaded either.
        for (const char* call : {"cudaMalloc", "cudaMemcpyAsync", "cudaMemcpyToSymbolAsync", "cudaLaunchKernel",
                                 "cudaFuncSetCacheConfig"})
            EXPECT_EQ(hgt::call_count(call), 0) << r.what << ": " << call;
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << r.what;
    }
    EXPECT_EQ(hgt::live_allocations(), 0u);

    // The same broadcast data with pixels still run.
    desc small({8, 2, 1, 8}, 4, {0, 8, 8, 1}), one_pixel({8, 1}, 4);
    for (int algorithm : {1, 2, 4}) EXPECT_EQ(das(small, one_pixel, 0, algorithm), 0) << algorithm;
}

TEST_F(das_api, ScratchIsReturnedOnEveryPath) {
    desc transposed({2, 2, 3, 8}, 0, {48, 8, 16, 1}), image({2, 3}, 0), empty_image({2, 0}, 0);
    // The first call fills the caching allocator, so later calls of the same shape need no new
    // cudaMalloc.
    ASSERT_EQ(das(transposed, image), 0);  // warms the caching allocator
    const int mallocs = hgt::call_count("cudaMalloc");
    for (int i = 0; i < 3; ++i) {
        // The empty-grid failure alternates with successful calls; the cudaMalloc count must stay
        // unchanged throughout.
        EXPECT_EQ(das(transposed, empty_image), 31) << "zero pixels: empty grid";
        EXPECT_EQ(das(transposed, image), 0);
    }
    EXPECT_EQ(hgt::call_count("cudaMalloc"), mallocs) << "every scratch block went back to the cache";
}


// A cudaMalloc failing with an error other than out-of-memory, at each of the
// four blocks of a packing call (the packed data, then the copy's three index
// arrays): 31 with nothing enqueued and every block that was taken cached with
// its event, in eager and in deferred mode; the next call packs and runs.
TEST_F(das_api, FailedScratchIsNeverANullBlock) {
    desc transposed({2, 2, 3, 8}, 0, {48, 8, 16, 1}), image({2, 3}, 0);
    for (const bool deferred : {false, true}) {
        for (int k = 1; k <= 4; ++k) {
            SCOPED_TRACE(testing::Message() << (deferred ? "deferred" : "eager") << ", block " << k);
            // A fresh context each time starts the allocator cache empty, so only this iteration's
            // blocks are counted.
            ASSERT_EQ(kavel_destroy(ctx), 0);
            ASSERT_EQ(kavel_create(&ctx), 0);
            hgt::set_deferred(deferred);
            const size_t allocations = hgt::live_allocations();
            const int events = hgt::live_events();
            // Failing the k-th cudaMalloc leaves the k - 1 blocks already taken live, each with
            // one event.
            hgt::fail_call("cudaMalloc", k, cudaErrorInvalidValue);
            hgt::clear_call_log();
            EXPECT_EQ(das(transposed, image), 31);
            EXPECT_TRUE(launches().empty());
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            EXPECT_EQ(hgt::live_allocations(), allocations + size_t(k - 1));
            EXPECT_EQ(hgt::live_events(), events + (k - 1));
            // Synchronizing before and after the retry lets the retry pack and run on a device
            // with no work left from the failed call.
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            EXPECT_EQ(das(transposed, image), 0);
            EXPECT_EQ(launches().size(), 2u) << "the packing copy and the DAS kernel";
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            // Deferred mode is switched off again so the next iteration and later tests start in
            // eager mode.
            hgt::set_deferred(false);
        }
    }
}

}  // namespace
