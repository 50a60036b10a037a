// The B-mode demo's building blocks: a simulated plane-wave acquisition with a
// linear array, the tables kavel_das takes, the beamforming call itself, and
// the envelope detection, log compression and PNG output of the image.
//
// Lengths handed to kavel are in samples of travel: one unit is the distance
// sound travels in one sampling period (c / fs). The simulation works in the
// same unit, so the channel data and the tables agree by construction.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace demo {

// A point reflector of the simulated medium (millimetres, linear amplitude).
struct Target {
    double x_mm;
    double z_mm;
    double amplitude;
};

// A circular region without speckle scatterers (an anechoic cyst).
struct Cyst {
    double x_mm;
    double z_mm;
    double radius_mm;
};

struct Config {
    // Probe: a linear array centred on x = 0, along x, facing +z.
    int elements = 128;
    double pitch_mm = 0.3;
    double element_width_mm = 0.27;
    double center_frequency_mhz = 5.0;
    double bandwidth = 0.6;             // fractional -6 dB bandwidth of the echo
    double sound_speed_m_s = 1540.0;

    // Acquisition: steered plane waves, complex baseband (IQ) channel data.
    double sampling_frequency_mhz = 20.0;
    double demodulation_frequency_mhz = 5.0;
    int transmits = 7;
    double max_angle_deg = 12.0;        // angles evenly from -max to +max
    int frames = 4;                     // acquisitions of the same phantom, independent noise

    // Image: nx x nz pixel centres over [x_min, x_max] x [z_min, z_max].
    int nx = 256;
    int nz = 256;
    double x_min_mm = -16.0, x_max_mm = 16.0;
    double z_min_mm = 4.0, z_max_mm = 36.0;
    double f_number = 1.0;              // receive aperture through the elements' acceptance cone

    // Medium.
    std::vector<Target> targets = default_targets();
    std::vector<Cyst> cysts = default_cysts();
    double speckle_density_per_mm2 = 20.0;
    double speckle_amplitude = 0.02;   // rms amplitude of one speckle scatterer
    double noise_amplitude = 0.002;     // rms of the complex channel noise per sample
    uint64_t seed = 1;

    static std::vector<Target> default_targets();
    static std::vector<Cyst> default_cysts();
};

// Everything kavel_das reads, in host memory, lengths in samples of travel.
struct Acquisition {
    int channels = 0, transmits = 0, samples = 0, frames = 0, nx = 0, nz = 0;
    double unit_mm = 0;                  // millimetres per sample of travel
    double record_start = 0;             // time of sample 0, in samples after the first element fires
    double pulse_sigma = 0;              // Gaussian envelope standard deviation, in samples
    float phase_per_sample = 0;          // radians per sample of delay
    std::vector<double> angles_deg;      // steering angle per transmit
    std::vector<float> channel_positions;    // [channels][3]
    std::vector<float> channel_directivity;  // [channels][4]: normal, acceptance cosine
    bool use_directivity = true;             // false: kavel_das gets no directivity (every tap counts)
    std::vector<float> pixel_positions;      // [nz * nx][3], row-major (z outer)
    std::vector<float> tx_delays;            // [transmits][pixels]
    std::vector<float> apodization;          // [transmits][pixels]
    std::vector<std::complex<float>> rf;     // [frames][channels][transmits][samples]
    int64_t pixels() const { return int64_t(nx) * nz; }
    int64_t taps() const { return pixels() * channels * transmits * frames; }
};

// Builds the geometry and the delay/apodization tables (no channel data).
// Returns an empty string, or why the configuration is unusable.
std::string prepare(const Config& cfg, Acquisition* acq);

// Fills acq->rf with the simulated echoes of the targets and the speckle
// scatterers (the same phantom in every frame) plus independent channel noise
// per frame. Deterministic for a seed, whatever the number of threads.
void simulate(const Config& cfg, Acquisition* acq);

struct BeamformResult {
    std::vector<std::complex<float>> image;  // [frames][nz][nx]
    float milliseconds = 0;                  // mean time of one kavel_das call, from kavel events
    int status = 0;                          // kavel status of the first failing call
    std::string failed_call;                 // its name, when status != 0
};

// Uploads the acquisition with cudaMalloc/cudaMemcpy, runs `warmup` untimed and
// `repeat` timed kavel_das calls (complex float32 data, phase rotation and
// directivity) and downloads the images.
BeamformResult beamform(const Acquisition& acq, int algorithm, int warmup, int repeat);

// |IQ| of one frame.
std::vector<float> envelope(const BeamformResult& result, const Acquisition& acq, int frame);

// 20 log10(env / max) clipped to [-dynamic_range_db, 0], mapped to 0..255.
std::vector<uint8_t> log_compress(const std::vector<float>& env, double dynamic_range_db);

// Writes an 8-bit grayscale PNG; returns an empty string or the error.
std::string write_png(const std::string& path, const std::vector<uint8_t>& gray, int width, int height);

// How well the point targets show in an envelope image.
struct TargetReport {
    struct Peak {
        int ix, iz;             // brightest local maximum assigned to the target
        double target_ix, target_iz;  // the target's position in pixel units
        double db;              // peak level relative to the background median
        bool located;           // peak within one pixel of the target in x and z
    };
    std::vector<Peak> peaks;    // one per target inside the image, in target order
    double background_median = 0;
    int targets_in_image = 0;
    bool brightest_are_targets = false;  // the k brightest local maxima are the k targets
};
TargetReport analyse_targets(const Config& cfg, const Acquisition& acq, const std::vector<float>& env);

}  // namespace demo
