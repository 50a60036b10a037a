// kavel demo: simulates a plane-wave acquisition of a phantom with a linear
// array, beamforms it with kavel_das and writes a B-mode PNG.
//
//   kavel_demo [--output bmode.png] [--pixels 256x256] [--frames 4] [--large] ...
//
// Run with --help for every option.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "demo_core.h"
#include "kavel.h"

namespace {

void usage(const char* argv0) {
    std::printf(
        "usage: %s [options]\n"
        "  --output PATH        PNG to write (default bmode.png)\n"
        "  --pixels NXxNZ       image grid (default 256x256)\n"
        "  --elements N         array elements (default 128)\n"
        "  --transmits N        plane waves (default 7)\n"
        "  --angle DEG          largest steering angle (default 12)\n"
        "  --frames N           frames beamformed in one call (default 4)\n"
        "  --fnumber F          receive f-number through the elements' acceptance cone;\n"
        "                       0 passes no directivity (default 1)\n"
        "  --dynamic-range DB   log-compression range (default 60)\n"
        "  --algorithm A        kavel_das algorithm code (default 1)\n"
        "  --warmup N           untimed calls before timing (default %d)\n"
        "  --repeat N           timed calls (default 1)\n"
        "  --seed N             speckle seed (default 1)\n"
        "  --large              512x512 pixels, 15 plane waves, 16 frames (a GPU-sized run)\n",
        argv0, KAVEL_DEMO_DEFAULT_WARMUP);
}

// 38800000 -> "38.8 M"
std::string si(double v) {
    const char* prefix[] = {"", "k", "M", "G", "T"};
    int k = 0;
    while (v >= 1000.0 && k < 4) v /= 1000.0, ++k;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g %s", v, prefix[k]);
    return buf;
}

bool parse_int(const char* s, int lo, int* out) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (!s[0] || *end || v < lo || v > 1000000000) return false;
    *out = int(v);
    return true;
}

bool parse_double(const char* s, double* out) {
    char* end = nullptr;
    double v = std::strtod(s, &end);
    if (!s[0] || *end || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    demo::Config cfg;
    std::string output = "bmode.png";
    double dynamic_range = 60.0;
    int algorithm = KAVEL_DAS_ALG1, warmup = KAVEL_DEMO_DEFAULT_WARMUP, repeat = 1;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        int seed = 0;
        if (arg == "--help" || arg == "-h") {
            usage(argv[0]);
            return 0;
        } else if (arg == "--large") {
            cfg.nx = cfg.nz = 512;
            cfg.transmits = 15;
            cfg.frames = 16;
            continue;
        } else if (!value) {
            ok = false;
        } else if (arg == "--output") {
            output = value;
        } else if (arg == "--pixels") {
            int nx = 0, nz = 0;
            ok = std::sscanf(value, "%dx%d", &nx, &nz) == 2 && nx > 0 && nz > 0;
            cfg.nx = nx, cfg.nz = nz;
        } else if (arg == "--elements") {
            ok = parse_int(value, 1, &cfg.elements);
        } else if (arg == "--transmits") {
            ok = parse_int(value, 1, &cfg.transmits);
        } else if (arg == "--angle") {
            ok = parse_double(value, &cfg.max_angle_deg);
        } else if (arg == "--frames") {
            ok = parse_int(value, 1, &cfg.frames);
        } else if (arg == "--fnumber") {
            ok = parse_double(value, &cfg.f_number) && cfg.f_number >= 0;
        } else if (arg == "--dynamic-range") {
            ok = parse_double(value, &dynamic_range) && dynamic_range > 0;
        } else if (arg == "--algorithm") {
            ok = parse_int(value, 0, &algorithm);
        } else if (arg == "--warmup") {
            ok = parse_int(value, 0, &warmup);
        } else if (arg == "--repeat") {
            ok = parse_int(value, 1, &repeat);
        } else if (arg == "--seed") {
            ok = parse_int(value, 0, &seed);
            cfg.seed = uint64_t(seed);
        } else {
            std::fprintf(stderr, "unknown option %s (try --help)\n", arg.c_str());
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "bad or missing value for %s (try --help)\n", arg.c_str());
            return 2;
        }
        ++i;
    }

    demo::Acquisition acq;
    std::string problem = demo::prepare(cfg, &acq);
    if (!problem.empty()) {
        std::fprintf(stderr, "configuration: %s\n", problem.c_str());
        return 2;
    }

    const double cone_deg = cfg.f_number > 0 ? std::atan(0.5 / cfg.f_number) * 57.29577951308232 : 90.0;
    long speckle = std::lround(cfg.speckle_density_per_mm2 * (cfg.x_max_mm - cfg.x_min_mm) *
                               (cfg.z_max_mm - cfg.z_min_mm));
    std::printf("kavel demo: plane-wave B-mode of a simulated phantom\n");
    std::printf("  probe        %d elements, pitch %.2f mm, %.1f MHz, %.0f%% bandwidth\n", cfg.elements,
                cfg.pitch_mm, cfg.center_frequency_mhz, 100 * cfg.bandwidth);
    std::printf("  transmits    %d plane waves from %.1f to %.1f deg\n", cfg.transmits, acq.angles_deg.front(),
                acq.angles_deg.back());
    std::printf("  channel data complex baseband (IQ) at %.1f MHz, demodulated at %.1f MHz, %d samples per record\n",
                cfg.sampling_frequency_mhz, cfg.demodulation_frequency_mhz, acq.samples);
    std::printf("  units        1 sample of travel = %.4f mm; record starts %.0f samples after the first firing;\n"
                "               phase_per_sample = %.6f rad\n",
                acq.unit_mm, acq.record_start, double(acq.phase_per_sample));
    std::printf("  medium       %zu point targets, ~%ld speckle scatterers per frame, %zu anechoic cyst(s)\n",
                cfg.targets.size(), speckle, cfg.cysts.size());
    std::printf("  image        %d x %d pixels over x %.1f..%.1f mm, z %.1f..%.1f mm\n", cfg.nx, cfg.nz,
                cfg.x_min_mm, cfg.x_max_mm, cfg.z_min_mm, cfg.z_max_mm);
    if (cfg.f_number > 0)
        std::printf("  receive      f-number %.2f: elements accept echoes within %.1f deg of their normal\n",
                    cfg.f_number, cone_deg);
    else
        std::printf("  receive      every element, no directivity\n");
    std::printf("  frames       %d (the same phantom, independent noise), beamformed in one kavel_das call\n", cfg.frames);
    std::fflush(stdout);

    auto t0 = std::chrono::steady_clock::now();
    demo::simulate(cfg, &acq);
    double sim_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("simulated %.1f MB of channel data in %.2f s\n",
                double(acq.rf.size()) * sizeof(acq.rf[0]) / 1e6, sim_s);
    std::fflush(stdout);

    demo::BeamformResult result = demo::beamform(acq, algorithm, warmup, repeat);
    if (result.status != 0) {
        std::fprintf(stderr, "%s failed: status %d (%s)\n", result.failed_call.c_str(), result.status,
                     kavel_error_string(result.status) ? kavel_error_string(result.status) : "no message");
        return 1;
    }
    const double taps = double(acq.taps());
    std::printf("kavel_das (algorithm %d, complex float32): %.2f ms per call%s\n", algorithm,
                double(result.milliseconds), repeat > 1 ? " (mean)" : "");
    std::printf("throughput: %staps/s (%staps = %lld pixels x %d channels x %d transmits x %d frames)\n",
                si(result.milliseconds > 0 ? taps / (result.milliseconds * 1e-3) : 0.0).c_str(), si(taps).c_str(),
                static_cast<long long>(acq.pixels()), acq.channels, acq.transmits, acq.frames);

    std::vector<float> env = demo::envelope(result, acq, 0);
    demo::TargetReport report = demo::analyse_targets(cfg, acq, env);
    int located = 0;
    double lo = 1e9, hi = -1e9;
    for (const auto& p : report.peaks) {
        located += p.located;
        lo = std::min(lo, p.db);
        hi = std::max(hi, p.db);
    }
    std::printf("point targets: %d of %d found within one pixel of their positions, %.1f to %.1f dB above the "
                "speckle median\n",
                located, report.targets_in_image, lo, hi);

    std::string err = demo::write_png(output, demo::log_compress(env, dynamic_range), acq.nx, acq.nz);
    if (!err.empty()) {
        std::fprintf(stderr, "PNG: %s\n", err.c_str());
        return 1;
    }
    std::printf("wrote %s (frame 0, %d x %d, %.0f dB dynamic range)\n", output.c_str(), acq.nx, acq.nz,
                dynamic_range);
    return 0;
}
