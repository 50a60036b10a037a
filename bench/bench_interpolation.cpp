// Grid-to-point interpolation on a 64^3 curvilinear grid with 10^6 query
// points: plan creation (vertices/s), point location (queries/s) and sampling
// from cached locations (query-channels/s); and point location on grids of
// thin cells (needles, a sector from just in front of its apex). When python3
// with SciPy is available, the same queries also go through scipy.interpolate's
// LinearNDInterpolator (Delaunay triangulation of the vertices, then linear
// interpolation) and the run reports the ratio of the two end-to-end times;
// without Python or SciPy that comparison is skipped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <cuda_runtime.h>

#include "core/context.h"
#include "kavel.h"

namespace {

constexpr int kGrid = 64;
constexpr int kQueries = 1000000;
constexpr int kChannels = 4;

// Sheared, bent and rotated lattice of spacing about 1/64.
float3 map_point(double u, double v, double w) {
    const double h = 1.0 / (kGrid - 1);
    u *= h, v *= h, w *= h;
    const double x = u + 0.2 * v + 0.05 * std::sin(3.0 * v + w);
    const double y = v + 0.1 * w + 0.04 * std::cos(2.5 * u);
    const double z = w + 0.1 * u + 0.03 * std::sin(2.0 * u + 1.5 * v);
    const double a = 0.5;
    return make_float3(float(std::cos(a) * x - std::sin(a) * y), float(std::sin(a) * x + std::cos(a) * y), float(z));
}

struct problem {
    std::vector<float3> vertices, queries;
    std::vector<float> field;  // kChannels x 64^3, channels first
    problem() {
        for (int z = 0; z < kGrid; ++z)
            for (int y = 0; y < kGrid; ++y)
                for (int x = 0; x < kGrid; ++x) vertices.push_back(map_point(x, y, z));
        std::mt19937 rng(42);
        std::uniform_real_distribution<double> u(0.0, kGrid - 1.0);
        for (int i = 0; i < kQueries; ++i) queries.push_back(map_point(u(rng), u(rng), u(rng)));
        field.resize(size_t(kChannels) * vertices.size());
        for (int c = 0; c < kChannels; ++c)
            for (size_t v = 0; v < vertices.size(); ++v) {
                const float3 p = vertices[v];
                field[c * vertices.size() + v] = float(c + 1) * p.x - 2.0f * p.y + 0.5f * float(c) * p.z;
            }
    }
};

const problem& the_problem() {
    static const problem p;
    return p;
}

struct session {
    kavel_context* ctx = nullptr;
    session() {
        if (kavel_create(&ctx) != 0) std::abort();
    }
    ~session() { kavel_destroy(ctx); }
};

kavel_interpolation_plan* create_plan(kavel_context* ctx, int mode) {
    const problem& p = the_problem();
    kavel_interpolation_plan* plan = nullptr;
    if (kavel_create_interpolation_plan(ctx, &plan, kGrid, kGrid, kGrid, p.vertices.data(), mode) != 0) std::abort();
    return plan;
}

void bm_plan_creation(benchmark::State& state) {
    session s;
    const problem& p = the_problem();
    for (auto _ : state) {
        kavel_interpolation_plan* plan = create_plan(s.ctx, 1);
        kavel_destroy_interpolation_plan(s.ctx, plan);
    }
    state.counters["vertices/s"] =
        benchmark::Counter(double(p.vertices.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Argument: mode (0 nearest, 1 linear).
void bm_point_location(benchmark::State& state) {
    session s;
    const problem& p = the_problem();
    kavel_interpolation_plan* plan = create_plan(s.ctx, int(state.range(0)));
    for (auto _ : state)
        if (kavel_interpolation_preprocess(s.ctx, plan, kQueries, p.queries.data()) != 0) state.SkipWithError("failed");
    state.counters["queries/s"] = benchmark::Counter(double(kQueries) * double(state.iterations()),
                                                     benchmark::Counter::kIsRate);
    kavel_destroy_interpolation_plan(s.ctx, plan);
}

// Thin cells, linear mode, 2^18 queries at random interior points (argument):
//  0: a rotated lattice of 32^3 vertices whose cells are needles of
//     1 x 1 x 100 (spacing 1e-3), the cells of a polar or boundary-layer grid;
//  1: a sector volume of 16 x 96 x 96 vertices (range x azimuth x elevation,
//     +-35 degrees) whose first range sample lies 0.1 range step in front of
//     the apex: the cells near the apex are needles.
struct thin_problem {
    int nx, ny, nz;
    std::vector<float3> vertices, queries;
};

thin_problem make_thin_problem(int kind) {
    thin_problem t;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    if (kind == 0) {
        t.nx = t.ny = t.nz = 32;
        const double h = 1e-3, c = std::cos(0.7), s = std::sin(0.7);
        auto at = [&](double i, double j, double k) {
            const double x = h * i, y = h * j, z = 100 * h * k;  // needles along z
            const double x1 = c * x - s * z, z1 = s * x + c * z;  // rotated about y, then about z
            return make_float3(float(0.01 + c * x1 - s * y), float(-0.02 + s * x1 + c * y), float(0.03 + z1));
        };
        for (int k = 0; k < t.nz; ++k)
            for (int j = 0; j < t.ny; ++j)
                for (int i = 0; i < t.nx; ++i) t.vertices.push_back(at(i, j, k));
        for (int q = 0; q < (1 << 18); ++q) t.queries.push_back(at(31 * u(rng), 31 * u(rng), 31 * u(rng)));
    } else {
        t.nx = 16, t.ny = t.nz = 96;
        const double dr = 1e-3, r0 = 0.1 * dr, a = 35.0 * 3.14159265358979 / 180.0;
        auto at = [&](double i, double j, double k) {
            const double r = r0 + dr * i, st = std::sin(-a + 2 * a * j / (t.ny - 1)),
                         sp = std::sin(-a + 2 * a * k / (t.nz - 1));
            return make_float3(float(r * st), float(r * sp), float(r * std::sqrt(1 - st * st - sp * sp)));
        };
        for (int k = 0; k < t.nz; ++k)
            for (int j = 0; j < t.ny; ++j)
                for (int i = 0; i < t.nx; ++i) t.vertices.push_back(at(i, j, k));
        // Half the points within 4 range steps of the apex, half anywhere.
        for (int q = 0; q < (1 << 18); ++q)
            t.queries.push_back(at((q % 2 ? 15 : 4) * u(rng), (t.ny - 1) * u(rng), (t.nz - 1) * u(rng)));
    }
    return t;
}

void bm_thin_location(benchmark::State& state) {
    session s;
    const thin_problem t = make_thin_problem(int(state.range(0)));
    kavel_interpolation_plan* plan = nullptr;
    if (kavel_create_interpolation_plan(s.ctx, &plan, t.nx, t.ny, t.nz, t.vertices.data(), 1) != 0) std::abort();
    const int64_t n = int64_t(t.queries.size());
    for (auto _ : state)
        if (kavel_interpolation_preprocess(s.ctx, plan, n, t.queries.data()) != 0) state.SkipWithError("failed");
    state.counters["queries/s"] = benchmark::Counter(double(n) * double(state.iterations()), benchmark::Counter::kIsRate);
    kavel_destroy_interpolation_plan(s.ctx, plan);
}

// Argument: mode. Sampling of a 4-channel float32 field from cached locations.
void bm_interpolation(benchmark::State& state) {
    session s;
    const problem& p = the_problem();
    kavel_interpolation_plan* plan = create_plan(s.ctx, int(state.range(0)));
    if (kavel_interpolation_preprocess(s.ctx, plan, kQueries, p.queries.data()) != 0) std::abort();
    kavel_tensor_desc* desc = nullptr;
    const int64_t shape[4] = {kChannels, kGrid, kGrid, kGrid};
    kavel_create_tensor_desc(&desc, 4, shape, nullptr, KAVEL_TYPE_FLOAT32);
    float *field = nullptr, *out = nullptr;
    cudaMalloc(reinterpret_cast<void**>(&field), p.field.size() * sizeof(float));
    cudaMalloc(reinterpret_cast<void**>(&out), size_t(kChannels) * kQueries * sizeof(float));
    cudaMemcpy(field, p.field.data(), p.field.size() * sizeof(float), cudaMemcpyHostToDevice);
    const float fill = 0.0f;
    cudaStream_t stream = nullptr;
    kavel_get_stream(s.ctx, &stream);
    for (auto _ : state) {
        if (kavel_interpolation(s.ctx, plan, kQueries, nullptr, desc, field, out, &fill) != 0)
            state.SkipWithError("failed");
        cudaStreamSynchronize(stream);
    }
    state.counters["query-channels/s"] = benchmark::Counter(double(kQueries) * kChannels * double(state.iterations()),
                                                            benchmark::Counter::kIsRate);
    cudaFree(out);
    cudaFree(field);
    kavel_destroy_tensor_desc(desc);
    kavel_destroy_interpolation_plan(s.ctx, plan);
}

bool scipy_available() { return std::system("python3 -c 'import numpy, scipy.interpolate' >/dev/null 2>&1") == 0; }

template <typename T>
void write_file(const std::string& path, const std::vector<T>& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size() * sizeof(T)));
}

// End to end for one field channel: kavel (plan, location, sampling) against
// SciPy (triangulation, location, interpolation), wall-clock seconds each.
void bm_scipy_comparison(benchmark::State& state) {
    const problem& p = the_problem();
    const std::string dir = "/tmp/kavel_bench_interp_" + std::to_string(getpid());
    if (std::system(("mkdir -p " + dir).c_str()) != 0) {
        state.SkipWithError("no scratch folder");
        return;
    }
    write_file(dir + "/vertices.f32", p.vertices);
    write_file(dir + "/queries.f32", p.queries);
    write_file(dir + "/field.f32", std::vector<float>(p.field.begin(), p.field.begin() + p.vertices.size()));
    const std::string script =
        "import sys, time, numpy as np\n"
        "from scipy.interpolate import LinearNDInterpolator\n"
        "d = sys.argv[1]\n"
        "v = np.fromfile(d + '/vertices.f32', dtype=np.float32).reshape(-1, 3).astype(np.float64)\n"
        "q = np.fromfile(d + '/queries.f32', dtype=np.float32).reshape(-1, 3).astype(np.float64)\n"
        "f = np.fromfile(d + '/field.f32', dtype=np.float32).astype(np.float64)\n"
        "t0 = time.perf_counter()\n"
        "r = LinearNDInterpolator(v, f, fill_value=0.0)(q)\n"
        "print(time.perf_counter() - t0)\n";
    std::ofstream(dir + "/compare.py") << script;

    session s;
    kavel_tensor_desc* desc = nullptr;
    const int64_t shape[3] = {kGrid, kGrid, kGrid};
    kavel_create_tensor_desc(&desc, 3, shape, nullptr, KAVEL_TYPE_FLOAT32);
    std::vector<float> out(kQueries);
    const float fill = 0.0f;
    cudaStream_t stream = nullptr;
    kavel_get_stream(s.ctx, &stream);
    double kavel_seconds = 0, scipy_seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        kavel_interpolation_plan* plan = create_plan(s.ctx, 1);
        if (kavel_interpolation(s.ctx, plan, kQueries, p.queries.data(), desc, p.field.data(), out.data(), &fill) != 0)
            state.SkipWithError("failed");
        cudaStreamSynchronize(stream);
        kavel_destroy_interpolation_plan(s.ctx, plan);
        kavel_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

        FILE* py = popen(("python3 " + dir + "/compare.py " + dir).c_str(), "r");
        double seconds = 0;
        if (py == nullptr || std::fscanf(py, "%lf", &seconds) != 1) state.SkipWithError("SciPy run failed");
        if (py != nullptr) pclose(py);
        scipy_seconds += seconds;
    }
    kavel_destroy_tensor_desc(desc);
    std::system(("rm -rf " + dir).c_str());
    state.counters["kavel_s"] = kavel_seconds / double(state.iterations());
    state.counters["scipy_s"] = scipy_seconds / double(state.iterations());
    state.counters["scipy/kavel"] = kavel_seconds > 0 ? scipy_seconds / kavel_seconds : 0.0;
}

}  // namespace

BENCHMARK(bm_plan_creation)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(bm_point_location)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(bm_thin_location)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(bm_interpolation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (scipy_available())
        benchmark::RegisterBenchmark("bm_scipy_comparison", bm_scipy_comparison)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->UseRealTime();
    else
        std::fprintf(stderr, "bench_interpolation: python3 with SciPy not found; the SciPy comparison is skipped\n");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
