// The demo on a small phantom: the point targets must come out as the
// brightest spots of the B-mode image, at their simulated positions, well
// above the speckle; and the image must reach the PNG intact.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "demo_core.h"
#include "kavel.h"

namespace {

demo::Config small_config() {
    demo::Config cfg;
    cfg.elements = 64;
    cfg.transmits = 3;
    cfg.max_angle_deg = 8.0;
    cfg.frames = 2;
    cfg.nx = 64;
    cfg.nz = 64;
    cfg.x_min_mm = -6.0, cfg.x_max_mm = 6.0;   // 0.1875 mm pixels
    cfg.z_min_mm = 5.0, cfg.z_max_mm = 17.0;
    // Off the pixel centres on purpose, and one near the edge of the region.
    cfg.targets = {{0.0, 8.0, 1.0}, {-3.1, 11.3, 1.0}, {2.9, 12.05, 1.0}, {0.4, 15.5, 0.7}, {-5.2, 6.4, 1.0}};
    cfg.cysts = {{3.0, 7.5, 1.5}};
    cfg.speckle_density_per_mm2 = 20.0;
    return cfg;
}

TEST(Demo, PointTargetsAreTheBrightestSpotsAtTheirPositions) {
    const demo::Config cfg = small_config();
    demo::Acquisition acq;
    ASSERT_EQ(demo::prepare(cfg, &acq), "");
    demo::simulate(cfg, &acq);
    demo::BeamformResult result = demo::beamform(acq, KAVEL_DAS_ALG1, 0, 1);
    ASSERT_EQ(result.status, 0) << result.failed_call << ": " << kavel_error_string(result.status);
    EXPECT_GT(result.milliseconds, 0.0f);

    for (int frame = 0; frame < acq.frames; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        demo::TargetReport report = demo::analyse_targets(cfg, acq, demo::envelope(result, acq, frame));
        ASSERT_EQ(report.targets_in_image, int(cfg.targets.size()));
        ASSERT_GT(report.background_median, 0.0);
        EXPECT_TRUE(report.brightest_are_targets);
        for (size_t i = 0; i < report.peaks.size(); ++i) {
            const auto& p = report.peaks[i];
            SCOPED_TRACE("target " + std::to_string(i));
            EXPECT_TRUE(p.located) << "peak at (" << p.ix << ", " << p.iz << "), target at (" << p.target_ix
                                   << ", " << p.target_iz << ")";
            EXPECT_GE(p.db, 20.0);
        }
    }
}

// The phase rotation has to undo the demodulation: with the opposite sign the
// targets no longer add up coherently and sink towards the speckle.
TEST(Demo, PhaseRotationSignMatchesTheDemodulation) {
    demo::Config cfg = small_config();
    cfg.frames = 1;
    demo::Acquisition acq;
    ASSERT_EQ(demo::prepare(cfg, &acq), "");
    demo::simulate(cfg, &acq);
    demo::BeamformResult right = demo::beamform(acq, KAVEL_DAS_ALG1, 0, 1);
    acq.phase_per_sample = -acq.phase_per_sample;
    demo::BeamformResult wrong = demo::beamform(acq, KAVEL_DAS_ALG1, 0, 1);
    ASSERT_EQ(right.status, 0);
    ASSERT_EQ(wrong.status, 0);
    std::vector<float> env_right = demo::envelope(right, acq, 0), env_wrong = demo::envelope(wrong, acq, 0);
    for (const auto& p : demo::analyse_targets(cfg, acq, env_right).peaks) {
        size_t at = size_t(p.iz) * acq.nx + size_t(p.ix);
        EXPECT_GT(env_right[at], 5.0f * env_wrong[at]);
    }
}

TEST(Demo, LogCompressionAndPngRoundTrip) {
    // 60 dB range: the peak is white, -20 dB two thirds up, -60 dB and below black.
    std::vector<float> env = {1.0f, 0.1f, 1e-3f, 1e-4f, 0.0f, 0.5f};
    std::vector<uint8_t> gray = demo::log_compress(env, 60.0);
    EXPECT_EQ(gray, (std::vector<uint8_t>{255, 170, 0, 0, 0, 229}));
    EXPECT_EQ(demo::log_compress({0.0f, 0.0f}, 60.0), (std::vector<uint8_t>{0, 0}));

    const std::string path = ::testing::TempDir() + "kavel_demo_roundtrip.png";
    ASSERT_EQ(demo::write_png(path, gray, 3, 2), "");
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
    EXPECT_EQ(image.width, 3u);
    EXPECT_EQ(image.height, 2u);
    image.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> back(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr));
    EXPECT_EQ(back, gray);
    std::remove(path.c_str());

    EXPECT_NE(demo::write_png(path, gray, 4, 2), "");                       // size mismatch
    EXPECT_NE(demo::write_png("/nonexistent-dir/x.png", gray, 3, 2), "");   // unwritable
}

}  // namespace
