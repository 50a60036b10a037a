// Delay-and-sum reference in double precision, written plainly from the tap
// rule: distance with its floor, delay, sample index and fraction, validity,
// directivity cone, phase rotation, linear interpolation, accumulation and the
// beta rule. It also returns, per image element, an error bound for a float32
// implementation that uses an approximate reciprocal square root, sine and
// cosine, and flags elements whose taps lie so close to a validity boundary
// (first or last sample, acceptance cosine) that the rounding of the
// implementation may decide either way.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

namespace das_ref {

using cplx = std::complex<double>;

struct input {
    int samples = 0, transmits = 0, channels = 0, frames = 0, pixels = 0;
    int pitch = 0;                        // row pitch of the tables and frame pitch of the image
    std::vector<double> channel_pos;      // 3 per channel
    std::vector<double> directivity;      // 4 per channel, empty = no cone
    std::vector<double> pixel_pos;        // 3 per pixel
    std::vector<double> delays, weights;  // per (row, pixel), rows `pitch` apart
    std::vector<int32_t> tx_index;        // per (row, pixel); empty = dense form
    int rows = 0;                         // transmits (dense) or entries per pixel (sparse)
    double phase_per_sample = 0;
    bool complex_data = false;
    std::vector<cplx> rf;  // [frames][channels][transmits][samples]
};

// Accuracy of the arithmetic being checked.
struct accuracy {
    double interpolation = 0x1p-23;  // relative error of one interpolation, in units of |y0| + |y1|
    double accumulation = 0x1p-24;   // unit roundoff of the accumulator type
};

struct output {
    std::vector<cplx> value;        // [frames][pixels]
    std::vector<double> tolerance;  // bound on |implementation - value|
    std::vector<char> ambiguous;    // a tap of this element sits on a validity boundary
};

inline output beamform(const input& in, const std::vector<cplx>& old_image, cplx beta, bool beta_is_zero,
                       const accuracy& acc) {
    output out;
    const size_t n = size_t(in.frames) * in.pixels;
    out.value.assign(n, cplx(0, 0));
    out.tolerance.assign(n, 0.0);
    out.ambiguous.assign(n, 0);

    for (int f = 0; f < in.frames; ++f) {
        for (int p = 0; p < in.pixels; ++p) {
            cplx sum(0, 0);
            double magnitude = 0;  // sum of |term|
            double geometry_error = 0;
            int taps = 0;
            bool ambiguous = false;
            for (int r = 0; r < in.rows; ++r) {
                const size_t cell = size_t(r) * in.pitch + p;
                const int b = in.tx_index.empty() ? r : in.tx_index[cell];
                if (b < 0 || b >= in.transmits) continue;
                const double delay = in.delays[cell];
                const double w = in.weights[cell];
                for (int a = 0; a < in.channels; ++a) {
                    const double dx = in.pixel_pos[3 * p] - in.channel_pos[3 * a];
                    const double dy = in.pixel_pos[3 * p + 1] - in.channel_pos[3 * a + 1];
                    const double dz = in.pixel_pos[3 * p + 2] - in.channel_pos[3 * a + 2];
                    const double r2 = std::max(dx * dx + dy * dy + dz * dz, 1e-7);
                    const double dist = std::sqrt(r2);
                    const double t = dist + delay;
                    // Error of the float32 delay: the approximate reciprocal
                    // square root (a few ulp), the roundings of the squared
                    // distance and of the final fused multiply-add.
                    const double dt = dist * 0x1p-20 + (std::fabs(t) + std::fabs(delay)) * 0x1p-23;

                    if (std::fabs(t) <= dt || std::fabs(t - (in.samples - 1)) <= dt) ambiguous = true;
                    const double i = std::floor(t);
                    if (!(i >= 0 && i < in.samples - 1)) continue;

                    if (!in.directivity.empty()) {
                        const double* d = &in.directivity[4 * a];
                        const double cosine = (dx * d[0] + dy * d[1] + dz * d[2]) / dist;
                        if (std::fabs(cosine - d[3]) <= 0x1p-19 * (1 + std::fabs(cosine))) ambiguous = true;
                        if (!(cosine > d[3])) continue;
                    }

                    const size_t base = ((size_t(f) * in.channels + a) * in.transmits + b) * in.samples + size_t(i);
                    const cplx y0 = in.rf[base], y1 = in.rf[base + 1];
                    const double frac = t - i;
                    const cplx v = y0 + frac * (y1 - y0);
                    cplx weight = w;
                    double weight_error = 0;
                    if (in.complex_data) {
                        const double theta = in.phase_per_sample * t;
                        weight = w * cplx(std::cos(theta), std::sin(theta));
                        // approximate sine/cosine (about 2^-21 absolute for
                        // |theta| <= pi), the delay error carried by the phase,
                        // and the rounding of theta and of the products.
                        weight_error = std::fabs(w) * (0x1p-20 + std::fabs(in.phase_per_sample) * dt +
                                                       std::fabs(theta) * 0x1p-23);
                    }
                    const cplx term = weight * v;
                    sum += term;
                    ++taps;
                    magnitude += std::abs(term);
                    const double slope = std::abs(y1 - y0);
                    geometry_error += std::fabs(w) * (slope * dt +
                                                      acc.interpolation * (std::abs(y0) + std::abs(y1) + std::abs(v))) +
                                      weight_error * std::abs(v);
                }
            }
            const size_t e = size_t(f) * in.pixels + p;
            double old_term = 0;
            if (!beta_is_zero) {
                sum += beta * old_image[e];
                old_term = std::abs(beta * old_image[e]);
            }
            out.value[e] = sum;
            // Each tap rounds the running sum (a few operations for complex
            // data); partial sums never exceed the sum of the magnitudes.
            out.tolerance[e] = geometry_error + 4.0 * (taps + 2) * acc.accumulation * (magnitude + old_term) + 1e-300;
            out.ambiguous[e] = ambiguous;
        }
    }
    return out;
}

}  // namespace das_ref
