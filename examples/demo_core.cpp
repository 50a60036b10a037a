#include "demo_core.h"

#include <cuda_runtime.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>

#include "kavel.h"

namespace demo {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The pulse is cut where its Gaussian envelope falls below exp(-8) (-70 dB).
constexpr double kPulseHalfWidthSigmas = 4.0;

double deg2rad(double deg) { return deg * kPi / 180.0; }

// Lateral weight of a steered plane wave: 1 across the aperture, a raised-cosine
// roll-off over the outer tenth at each end, 0 beyond. `u` is where the ray
// through the point, tilted by the steering angle, leaves the array.
double footprint(double u, double x_first, double x_last) {
    double width = x_last - x_first;
    double edge = 0.1 * width;
    double inside = std::min(u - x_first, x_last - u);
    if (inside <= 0) return 0.0;
    if (edge <= 0 || inside >= edge) return 1.0;
    return 0.5 * (1.0 - std::cos(kPi * inside / edge));
}

// Time (in samples) at which the plane wave steered by `angle` reaches (x, z):
// elements fire in turn so the wavefront leaves the array at that angle, the
// first element firing at time 0.
double plane_wave_arrival(double x, double z, double sin_a, double cos_a, double first_fire) {
    return x * sin_a + z * cos_a - first_fire;
}

struct Scatterer {
    double x, z, amplitude;  // samples of travel, linear amplitude
};

// splitmix64: decorrelates the seeds of the per-frame and per-channel streams.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Normal deviates from a 64-bit generator (Box-Muller), identical on every
// platform, unlike std::normal_distribution.
struct Gaussian {
    std::mt19937_64 gen;
    explicit Gaussian(uint64_t seed) : gen(seed) {}
    double uniform() { return double(gen() >> 11) * (1.0 / 9007199254740992.0); }
    double operator()() {
        double u1 = uniform(), u2 = uniform();
        return std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(2.0 * kPi * u2);
    }
};

std::vector<Scatterer> medium(const Config& cfg, const Acquisition& acq) {
    std::vector<Scatterer> s;
    const double u = acq.unit_mm;
    for (const Target& t : cfg.targets) s.push_back({t.x_mm / u, t.z_mm / u, t.amplitude});
    const double w = cfg.x_max_mm - cfg.x_min_mm, h = cfg.z_max_mm - cfg.z_min_mm;
    const long count = std::lround(cfg.speckle_density_per_mm2 * w * h);
    Gaussian rng(mix(cfg.seed));
    for (long i = 0; i < count; ++i) {
        double x = cfg.x_min_mm + w * rng.uniform();
        double z = cfg.z_min_mm + h * rng.uniform();
        double a = cfg.speckle_amplitude * rng();
        bool in_cyst = false;
        for (const Cyst& c : cfg.cysts)
            in_cyst |= (x - c.x_mm) * (x - c.x_mm) + (z - c.z_mm) * (z - c.z_mm) < c.radius_mm * c.radius_mm;
        if (!in_cyst) s.push_back({x / u, z / u, a});
    }
    return s;
}

}  // namespace

std::vector<Target> Config::default_targets() {
    // A column of points down the middle, a row across at 20 mm, and two
    // points off-axis where the steered waves overlap less.
    return {{0, 8, 1}, {0, 14, 1}, {0, 20, 1}, {0, 26, 1}, {0, 32, 1},
            {-10, 20, 1}, {-5, 20, 1}, {5, 20, 1}, {10, 20, 1},
            {8, 10, 1}, {8, 30, 1}};
}

std::vector<Cyst> Config::default_cysts() { return {{-7.0, 28.0, 3.0}}; }

std::string prepare(const Config& cfg, Acquisition* acq) {
    if (cfg.elements < 1 || cfg.transmits < 1 || cfg.frames < 1 || cfg.nx < 1 || cfg.nz < 1)
        return "elements, transmits, frames and the pixel grid must be at least 1";
    if (!(cfg.sampling_frequency_mhz > 0) || !(cfg.sound_speed_m_s > 0) || !(cfg.center_frequency_mhz > 0) ||
        !(cfg.bandwidth > 0) || !(cfg.pitch_mm > 0))
        return "frequencies, bandwidth, pitch and sound speed must be positive";
    if (!(cfg.x_max_mm > cfg.x_min_mm) || !(cfg.z_max_mm > cfg.z_min_mm) || !(cfg.z_min_mm > 0))
        return "the image region must be non-empty and in front of the array (z > 0)";
    if (!(cfg.max_angle_deg >= 0 && cfg.max_angle_deg < 60)) return "steering angles must lie within 60 degrees";
    if (int64_t(cfg.nx) * cfg.nz * cfg.transmits >= (int64_t(1) << 31))
        return "pixels x transmits must stay below 2^31 (the tables are indexed with 32-bit integers)";

    Acquisition& a = *acq;
    a = Acquisition();
    a.channels = cfg.elements;
    a.transmits = cfg.transmits;
    a.frames = cfg.frames;
    a.nx = cfg.nx;
    a.nz = cfg.nz;
    // Millimetres travelled in one sampling period: c [m/s] * 1e3 / (fs [MHz] * 1e6).
    a.unit_mm = cfg.sound_speed_m_s / (cfg.sampling_frequency_mhz * 1e3);
    const double u = a.unit_mm;
    // Gaussian envelope whose spectrum is -6 dB at +-bandwidth/2 around the centre:
    // sigma_t = sqrt(2 ln 2) / (pi B f0), here in samples.
    a.pulse_sigma = std::sqrt(2.0 * std::log(2.0)) / (kPi * cfg.bandwidth * cfg.center_frequency_mhz) *
                    cfg.sampling_frequency_mhz;
    // The library multiplies the sample interpolated at delay t by exp(+i p t).
    // Demodulation by exp(-i 2 pi fd t) leaves an echo centred at tau with phase
    // -2 pi fd tau, so p = +2 pi fd / fs rotates every tap back to phase 0.
    a.phase_per_sample = float(2.0 * kPi * cfg.demodulation_frequency_mhz / cfg.sampling_frequency_mhz);

    const int C = a.channels, T = a.transmits;
    const int64_t P = a.pixels();
    a.channel_positions.resize(size_t(C) * 3);
    a.channel_directivity.resize(size_t(C) * 4);
    // An element accepts echoes within atan(1 / (2 F)) of its normal, which
    // gives every pixel a receive aperture of depth / F.
    a.use_directivity = cfg.f_number > 0;
    const double acceptance = a.use_directivity ? std::cos(std::atan(0.5 / cfg.f_number)) : -1.0;
    for (int e = 0; e < C; ++e) {
        double x = (e - 0.5 * (C - 1)) * cfg.pitch_mm / u;
        float* p = &a.channel_positions[size_t(e) * 3];
        p[0] = float(x), p[1] = 0.0f, p[2] = 0.0f;
        float* d = &a.channel_directivity[size_t(e) * 4];
        d[0] = 0.0f, d[1] = 0.0f, d[2] = 1.0f, d[3] = float(acceptance);
    }
    const double x_first = a.channel_positions[0], x_last = a.channel_positions[size_t(C - 1) * 3];

    const double dx = (cfg.x_max_mm - cfg.x_min_mm) / cfg.nx, dz = (cfg.z_max_mm - cfg.z_min_mm) / cfg.nz;
    a.pixel_positions.resize(size_t(P) * 3);
    for (int iz = 0; iz < cfg.nz; ++iz)
        for (int ix = 0; ix < cfg.nx; ++ix) {
            float* p = &a.pixel_positions[(size_t(iz) * cfg.nx + ix) * 3];
            p[0] = float((cfg.x_min_mm + (ix + 0.5) * dx) / u);
            p[1] = 0.0f;
            p[2] = float((cfg.z_min_mm + (iz + 0.5) * dz) / u);
        }

    a.angles_deg.resize(T);
    for (int t = 0; t < T; ++t)
        a.angles_deg[t] = T == 1 ? 0.0 : -cfg.max_angle_deg + 2.0 * cfg.max_angle_deg * t / (T - 1);

    // The recording starts shortly before the earliest echo from the image
    // region and ends after the latest; the start becomes the t0 offset of
    // the delay table.
    const double margin = kPulseHalfWidthSigmas * a.pulse_sigma + 2.0;
    double earliest = 1e300, latest = 0;
    const double corners_x[2] = {cfg.x_min_mm / u, cfg.x_max_mm / u};
    const double corners_z[2] = {cfg.z_min_mm / u, cfg.z_max_mm / u};
    for (int t = 0; t < T; ++t) {
        double s = std::sin(deg2rad(a.angles_deg[t])), c = std::cos(deg2rad(a.angles_deg[t]));
        double first_fire = std::min(x_first * s, x_last * s);
        for (double x : corners_x)
            for (double z : corners_z) {
                double tx = plane_wave_arrival(x, z, s, c, first_fire);
                double far = std::max(std::hypot(x - x_first, z), std::hypot(x - x_last, z));
                earliest = std::min(earliest, tx + corners_z[0]);
                latest = std::max(latest, tx + far);
            }
    }
    a.record_start = std::max(0.0, std::floor(earliest - margin));
    const double samples = std::ceil(latest + margin - a.record_start);
    if (samples * C * T * cfg.frames >= 2147483647.0) return "channel data must hold fewer than 2^31 samples";
    a.samples = int(samples);

    a.tx_delays.resize(size_t(T) * P);
    a.apodization.resize(size_t(T) * P);
    for (int t = 0; t < T; ++t) {
        double s = std::sin(deg2rad(a.angles_deg[t])), c = std::cos(deg2rad(a.angles_deg[t]));
        double first_fire = std::min(x_first * s, x_last * s);
        for (int64_t p = 0; p < P; ++p) {
            double x = a.pixel_positions[size_t(p) * 3], z = a.pixel_positions[size_t(p) * 3 + 2];
            a.tx_delays[size_t(t) * P + p] = float(plane_wave_arrival(x, z, s, c, first_fire) - a.record_start);
            a.apodization[size_t(t) * P + p] = float(footprint(x - z * s / c, x_first, x_last));
        }
    }
    return std::string();
}

void simulate(const Config& cfg, Acquisition* acq) {
    Acquisition& a = *acq;
    const int C = a.channels, T = a.transmits, S = a.samples, F = a.frames;
    a.rf.assign(size_t(F) * C * T * S, std::complex<float>(0, 0));

    const double w0 = 2.0 * kPi * cfg.center_frequency_mhz / cfg.sampling_frequency_mhz;  // rad per sample
    const double wd = 2.0 * kPi * cfg.demodulation_frequency_mhz / cfg.sampling_frequency_mhz;
    const double sigma = a.pulse_sigma, half = kPulseHalfWidthSigmas * sigma;
    const double lambda = a.samples > 0 ? 2.0 * kPi / w0 : 1.0;  // wavelength in samples of travel
    const double width = cfg.element_width_mm / a.unit_mm;
    const double x_first = a.channel_positions[0], x_last = a.channel_positions[size_t(C - 1) * 3];

    // The scatterers (the same phantom in every frame), and per (transmit,
    // scatterer) the plane wave's arrival time and the amplitude it leaves there.
    const std::vector<Scatterer> scat = medium(cfg, a);
    const size_t n = scat.size();
    std::vector<double> arrival(size_t(T) * n), weight(size_t(T) * n);
    for (int t = 0; t < T; ++t) {
        double s = std::sin(deg2rad(a.angles_deg[t])), c = std::cos(deg2rad(a.angles_deg[t]));
        double first_fire = std::min(x_first * s, x_last * s);
        for (size_t k = 0; k < n; ++k) {
            const Scatterer& q = scat[k];
            arrival[t * n + k] = plane_wave_arrival(q.x, q.z, s, c, first_fire) - a.record_start;
            weight[t * n + k] = q.amplitude * footprint(q.x - q.z * s / c, x_first, x_last);
        }
    }
    const double rot_r = std::cos(w0 - wd), rot_i = std::sin(w0 - wd);  // phase advance per sample
    const double step = std::exp(-1.0 / (sigma * sigma));
    const double noise_sd = cfg.noise_amplitude / std::sqrt(2.0);        // per component

    // Each worker owns whole channels, so the result does not depend on the
    // number of workers.
    auto channel_work = [&](int e) {
        const double ex = a.channel_positions[size_t(e) * 3];
        std::vector<double> re(S), im(S), rx(n), gain(n);
        // Receive path of every scatterer to this element: distance and the
        // element's directivity (soft baffle: cos(angle) times the aperture
        // factor of an element of finite width).
        for (size_t k = 0; k < n; ++k) {
            double dxk = scat[k].x - ex, dzk = scat[k].z;
            double r = std::sqrt(dxk * dxk + dzk * dzk);
            double cosine = dzk / r, sine = std::fabs(dxk) / r;
            double arg = kPi * width * sine / lambda;
            rx[k] = r;
            gain[k] = cosine * (arg > 1e-12 ? std::sin(arg) / arg : 1.0);
        }
        // Independent channel noise per frame and element.
        std::vector<Gaussian> noise;
        for (int f = 0; f < F; ++f) noise.emplace_back(mix(cfg.seed * 7919ull + uint64_t(f) * 65537ull + uint64_t(e)));
        for (int t = 0; t < T; ++t) {
            std::fill(re.begin(), re.end(), 0.0);
            std::fill(im.begin(), im.end(), 0.0);
            const double* arr = &arrival[size_t(t) * n];
            const double* wt = &weight[size_t(t) * n];
            for (size_t k = 0; k < n; ++k) {
                const double amp = wt[k] * gain[k];
                if (amp == 0.0) continue;
                const double tau = arr[k] + rx[k];  // echo centre, samples after the record start
                const int n0 = std::max(0, int(std::ceil(tau - half)));
                const int n1 = std::min(S - 1, int(std::floor(tau + half)));
                if (n0 > n1) continue;
                // Demodulated echo: env(n - tau) exp(i (w0 (n - tau) - wd n)); the
                // Gaussian and the phase advance by recurrences along n.
                const double d = n0 - tau;
                double g = amp * std::exp(-d * d / (2 * sigma * sigma));
                double ratio = std::exp(-(2 * d + 1) / (2 * sigma * sigma));
                const double phase = w0 * d - wd * n0;
                double pr = std::cos(phase), pi = std::sin(phase);
                for (int i = n0; i <= n1; ++i) {
                    re[i] += g * pr;
                    im[i] += g * pi;
                    g *= ratio;
                    ratio *= step;
                    const double nr = pr * rot_r - pi * rot_i;
                    pi = pr * rot_i + pi * rot_r;
                    pr = nr;
                }
            }
            for (int f = 0; f < F; ++f) {
                std::complex<float>* out = &a.rf[((size_t(f) * C + e) * T + t) * S];
                for (int i = 0; i < S; ++i) {
                    double nr = noise_sd > 0 ? noise_sd * noise[f]() : 0.0;
                    double ni = noise_sd > 0 ? noise_sd * noise[f]() : 0.0;
                    out[i] = std::complex<float>(float(re[i] + nr), float(im[i] + ni));
                }
            }
        }
    };

    unsigned workers = std::max(1u, std::min(std::thread::hardware_concurrency(), 16u));
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w)
        pool.emplace_back([&, w] {
            for (int e = int(w); e < C; e += int(workers)) channel_work(e);
        });
    for (std::thread& th : pool) th.join();
}

BeamformResult beamform(const Acquisition& a, int algorithm, int warmup, int repeat) {
    BeamformResult result;
    const int64_t P = a.pixels();
    const size_t rf_bytes = a.rf.size() * sizeof(std::complex<float>);
    const size_t image_bytes = size_t(P) * a.frames * sizeof(std::complex<float>);
    const size_t table_bytes = size_t(P) * a.transmits * sizeof(float);

    kavel_context* ctx = nullptr;
    kavel_tensor_desc* rf_desc = nullptr;
    kavel_tensor_desc* image_desc = nullptr;
    cudaEvent_t start = nullptr, stop = nullptr;
    void *d_rf = nullptr, *d_image = nullptr, *d_channels = nullptr, *d_directivity = nullptr;
    void *d_pixels = nullptr, *d_delays = nullptr, *d_apod = nullptr;

    // Records the first failure; later steps are skipped once one has failed.
    auto kavel_call = [&](int status, const char* what) {
        if (result.status == 0 && status != 0) {
            result.status = status;
            result.failed_call = what;
        }
        return result.status == 0;
    };
    auto cuda_call = [&](cudaError_t err, const char* what) {
        if (result.status == 0 && err != cudaSuccess) {
            result.status = KAVEL_STATUS_CUDA_RUNTIME_ERROR;
            result.failed_call = std::string(what) + " (" + cudaGetErrorString(err) + ")";
        }
        return result.status == 0;
    };

    // Channel data [frames][channels][transmits][samples] and image
    // [frames][nz][nx], both complex float32 and densely stored.
    const int64_t rf_shape[4] = {a.frames, a.channels, a.transmits, a.samples};
    const int64_t rf_strides[4] = {int64_t(a.channels) * a.transmits * a.samples, int64_t(a.transmits) * a.samples,
                                   a.samples, 1};
    const int64_t image_shape[3] = {a.frames, a.nz, a.nx};
    const int64_t image_strides[3] = {P, a.nx, 1};
    const float beta[2] = {0.0f, 0.0f};  // overwrite the image

    kavel_call(kavel_create(&ctx), "kavel_create") &&
        kavel_call(kavel_create_tensor_desc(&rf_desc, 4, rf_shape, rf_strides, KAVEL_TYPE_COMPLEX_FLOAT32),
                   "kavel_create_tensor_desc") &&
        kavel_call(kavel_create_tensor_desc(&image_desc, 3, image_shape, image_strides, KAVEL_TYPE_COMPLEX_FLOAT32),
                   "kavel_create_tensor_desc") &&
        cuda_call(cudaMalloc(&d_rf, rf_bytes), "cudaMalloc") &&
        cuda_call(cudaMalloc(&d_image, image_bytes), "cudaMalloc") &&
        cuda_call(cudaMalloc(&d_channels, a.channel_positions.size() * sizeof(float)), "cudaMalloc") &&
        cuda_call(cudaMalloc(&d_directivity, a.channel_directivity.size() * sizeof(float)), "cudaMalloc") &&
        cuda_call(cudaMalloc(&d_pixels, a.pixel_positions.size() * sizeof(float)), "cudaMalloc") &&
        cuda_call(cudaMalloc(&d_delays, table_bytes), "cudaMalloc") &&
        cuda_call(cudaMalloc(&d_apod, table_bytes), "cudaMalloc") &&
        cuda_call(cudaMemcpy(d_rf, a.rf.data(), rf_bytes, cudaMemcpyHostToDevice), "cudaMemcpy") &&
        cuda_call(cudaMemcpy(d_channels, a.channel_positions.data(), a.channel_positions.size() * sizeof(float),
                             cudaMemcpyHostToDevice), "cudaMemcpy") &&
        cuda_call(cudaMemcpy(d_directivity, a.channel_directivity.data(),
                             a.channel_directivity.size() * sizeof(float), cudaMemcpyHostToDevice), "cudaMemcpy") &&
        cuda_call(cudaMemcpy(d_pixels, a.pixel_positions.data(), a.pixel_positions.size() * sizeof(float),
                             cudaMemcpyHostToDevice), "cudaMemcpy") &&
        cuda_call(cudaMemcpy(d_delays, a.tx_delays.data(), table_bytes, cudaMemcpyHostToDevice), "cudaMemcpy") &&
        cuda_call(cudaMemcpy(d_apod, a.apodization.data(), table_bytes, cudaMemcpyHostToDevice), "cudaMemcpy") &&
        kavel_call(kavel_event_create(&start), "kavel_event_create") &&
        kavel_call(kavel_event_create(&stop), "kavel_event_create");

    // Without a receive cone the directivity pointer is null, which switches
    // the test off inside the kernel.
    const bool directivity = a.use_directivity;
    auto das = [&]() {
        return kavel_call(
            kavel_das(ctx, static_cast<const float3*>(d_channels),
                      directivity ? static_cast<const float4*>(d_directivity) : nullptr, a.phase_per_sample,
                      rf_desc, d_rf, static_cast<const float3*>(d_pixels), static_cast<const float*>(d_delays),
                      static_cast<const float*>(d_apod), beta, image_desc, d_image, KAVEL_PRECISION_NATIVE,
                      algorithm),
            "kavel_das");
    };
    for (int i = 0; i < warmup && result.status == 0; ++i) das();
    if (result.status == 0) {
        // Events recorded on the context's stream bracket the timed calls; the
        // host waits for the second one before reading the time or the image.
        kavel_call(kavel_event_record(ctx, start), "kavel_event_record");
        for (int i = 0; i < repeat && result.status == 0; ++i) das();
        float ms = 0;
        kavel_call(kavel_event_record(ctx, stop), "kavel_event_record") &&
            kavel_call(kavel_event_synchronize(stop), "kavel_event_synchronize") &&
            kavel_call(kavel_event_elapsed_time(start, stop, &ms), "kavel_event_elapsed_time");
        result.milliseconds = ms / float(std::max(repeat, 1));
    }
    if (result.status == 0) {
        result.image.resize(size_t(P) * a.frames);
        cuda_call(cudaMemcpy(result.image.data(), d_image, image_bytes, cudaMemcpyDeviceToHost), "cudaMemcpy");
    }

    (void)kavel_event_destroy(start);
    (void)kavel_event_destroy(stop);
    for (void* p : {d_rf, d_image, d_channels, d_directivity, d_pixels, d_delays, d_apod})
        if (p) (void)cudaFree(p);
    (void)kavel_destroy_tensor_desc(rf_desc);
    (void)kavel_destroy_tensor_desc(image_desc);
    if (ctx) (void)kavel_destroy(ctx);
    if (result.status != 0) result.image.clear();
    return result;
}

std::vector<float> envelope(const BeamformResult& result, const Acquisition& a, int frame) {
    const int64_t P = a.pixels();
    std::vector<float> env(size_t(P), 0.0f);
    if (result.image.size() < size_t(P) * (frame + 1)) return env;
    for (int64_t p = 0; p < P; ++p) env[size_t(p)] = std::abs(result.image[size_t(frame) * P + p]);
    return env;
}

std::vector<uint8_t> log_compress(const std::vector<float>& env, double dynamic_range_db) {
    float peak = 0;
    for (float v : env) peak = std::max(peak, v);
    std::vector<uint8_t> gray(env.size(), 0);
    if (!(peak > 0)) return gray;
    for (size_t i = 0; i < env.size(); ++i) {
        double db = env[i] > 0 ? 20.0 * std::log10(double(env[i]) / peak) : -1e9;
        double level = (db + dynamic_range_db) / dynamic_range_db;  // 0 at the floor, 1 at the peak
        gray[i] = uint8_t(std::lround(255.0 * std::clamp(level, 0.0, 1.0)));
    }
    return gray;
}

std::string write_png(const std::string& path, const std::vector<uint8_t>& gray, int width, int height) {
    if (width < 1 || height < 1 || gray.size() != size_t(width) * height) return "image size mismatch";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return "cannot open " + path + " for writing";
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, nullptr);
        std::fclose(file);
        return "libpng could not start";
    }
    // libpng reports errors by longjmp; nothing with a destructor lives
    // between here and the end of the writing.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return "libpng failed while writing " + path;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int row = 0; row < height; ++row)
        png_write_row(png, const_cast<png_bytep>(gray.data() + size_t(row) * width));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    if (std::fclose(file) != 0) return "error closing " + path;
    return std::string();
}

TargetReport analyse_targets(const Config& cfg, const Acquisition& a, const std::vector<float>& env) {
    TargetReport report;
    const int nx = a.nx, nz = a.nz;
    const double dx = (cfg.x_max_mm - cfg.x_min_mm) / nx, dz = (cfg.z_max_mm - cfg.z_min_mm) / nz;
    auto at = [&](int ix, int iz) { return env[size_t(iz) * nx + ix]; };

    // Targets in pixel units (pixel i has its centre at index i).
    struct Spot { double fx, fz; };
    std::vector<Spot> spots;
    for (const Target& t : cfg.targets) {
        double fx = (t.x_mm - cfg.x_min_mm) / dx - 0.5, fz = (t.z_mm - cfg.z_min_mm) / dz - 0.5;
        if (fx >= 0 && fx <= nx - 1 && fz >= 0 && fz <= nz - 1) spots.push_back({fx, fz});
    }
    report.targets_in_image = int(spots.size());

    // Background: pixels farther than 2 mm from every target.
    std::vector<float> background;
    for (int iz = 0; iz < nz; ++iz)
        for (int ix = 0; ix < nx; ++ix) {
            bool near = false;
            for (const Spot& s : spots)
                near |= std::hypot((ix - s.fx) * dx, (iz - s.fz) * dz) < 2.0;
            if (!near) background.push_back(at(ix, iz));
        }
    if (!background.empty()) {
        auto mid = background.begin() + background.size() / 2;
        std::nth_element(background.begin(), mid, background.end());
        report.background_median = *mid;
    }

    // Local maxima (strictly above the four neighbours, at least as high as
    // the diagonal ones), brightest first.
    struct Max { float v; int ix, iz; };
    std::vector<Max> maxima;
    for (int iz = 0; iz < nz; ++iz)
        for (int ix = 0; ix < nx; ++ix) {
            float v = at(ix, iz);
            bool is_max = v > 0;
            for (int oz = -1; oz <= 1 && is_max; ++oz)
                for (int ox = -1; ox <= 1 && is_max; ++ox) {
                    int jx = ix + ox, jz = iz + oz;
                    if ((ox == 0 && oz == 0) || jx < 0 || jz < 0 || jx >= nx || jz >= nz) continue;
                    float w = at(jx, jz);
                    is_max = (ox == 0 || oz == 0) ? v > w : v >= w;
                }
            if (is_max) maxima.push_back({v, ix, iz});
        }
    std::sort(maxima.begin(), maxima.end(), [](const Max& l, const Max& r) { return l.v > r.v; });

    // Each target takes the brightest maximum within 3 pixels of it.
    const double median = report.background_median;
    std::vector<bool> taken(maxima.size(), false);
    for (const Spot& s : spots) {
        TargetReport::Peak peak{-1, -1, s.fx, s.fz, -1e9, false};
        for (size_t m = 0; m < maxima.size(); ++m) {
            if (taken[m] || std::fabs(maxima[m].ix - s.fx) > 3 || std::fabs(maxima[m].iz - s.fz) > 3) continue;
            taken[m] = true;
            peak.ix = maxima[m].ix, peak.iz = maxima[m].iz;
            peak.db = median > 0 ? 20.0 * std::log10(maxima[m].v / median) : 1e9;
            peak.located = std::fabs(peak.ix - s.fx) <= 1.0 && std::fabs(peak.iz - s.fz) <= 1.0;
            break;
        }
        report.peaks.push_back(peak);
    }
    // The k brightest maxima of the whole image must be exactly the k peaks
    // assigned to the targets.
    bool all = !spots.empty() && maxima.size() >= spots.size();
    for (size_t m = 0; all && m < spots.size(); ++m) all = taken[m];
    report.brightest_are_targets = all;
    return report;
}

}  // namespace demo
