// libFuzzer target over the public interface.
//
// The first input byte picks an operation from `operations` below; the rest
// of the input is read by that operation through FuzzedDataProvider. Every
// device array an operation passes is allocated to exactly the span its
// descriptor (or the documented row count) claims, so any access beyond it is
// an AddressSanitizer report. After each call the target checks:
//   - the status is one the function declares (its entry's `allowed` list,
//     all of them values of kavel_status);
//   - a call that is plainly invalid (the operation's own oracle) does not
//     succeed;
//   - no kernel failed (the device has no sticky error).
// A violation aborts, which libFuzzer reports as a crash with the input.
//
// Adding a function: write `void fuzz_<name>(input&)` that builds its
// arguments with the helpers (fuzz_descriptor, span_buffer, device_array),
// calls it once through `expect(...)`, and add one row to `operations`.
#include <fuzzer/FuzzedDataProvider.h>

#include <cuda_runtime_api.h>
#include <vector_types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "kavel.h"

namespace {

using input = FuzzedDataProvider;

// Largest device array an operation allocates, and a bound on the work a call
// may ask for (elements touched by packing and kernels); calls beyond it are
// skipped unless the oracle says they must be refused anyway.
constexpr uint64_t max_array_bytes = uint64_t(1) << 20;
constexpr uint64_t max_work = uint64_t(1) << 18;

const int declared_statuses[] = {0,  1,  2,  3,  4,  5,  6,  7,  10, 11, 12, 13, 20, 21, 22, 23, 30,
                                 31, 32, 33, 34, 40, 41, 42, 43, 50, 51, 52, 60, 61, 62, 63, 100, 101};

[[noreturn]] void finding(const char* function, const char* what, int status) {
    std::fprintf(stderr, "fuzz_api: %s: %s (status %d)\n", function, what, status);
    std::abort();
}

// Checks one call's status against the function's declared statuses and,
// when `invalid`, against success.
void expect(const char* function, int status, std::initializer_list<int> allowed, bool invalid) {
    if (std::find(std::begin(declared_statuses), std::end(declared_statuses), status) ==
        std::end(declared_statuses)) {
        finding(function, "status not declared in kavel.h", status);
    }
    if (std::find(allowed.begin(), allowed.end(), status) == allowed.end()) {
        finding(function, "status this function does not return", status);
    }
    if (invalid && status == 0) finding(function, "success on invalid input", status);
    // Kernels of the call have run (eager streams); a failed one leaves the
    // device with a sticky error.
    const cudaError_t device = cudaDeviceSynchronize();
    if (device != cudaSuccess) finding(function, "a kernel failed", int(device));
    (void)cudaGetLastError();
}

kavel_context* context() {
    static kavel_context* ctx = [] {
        kavel_context* c = nullptr;
        if (kavel_create(&c) != 0) finding("kavel_create", "no context", -1);
        return c;
    }();
    return ctx;
}

// ---- descriptors ----

int64_t pick_extent(input& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 15)) {
        case 0: return 0;
        case 1: return -in.ConsumeIntegralInRange<int64_t>(1, 3);
        case 2: return int64_t(1) << in.ConsumeIntegralInRange<int>(16, 62);
        case 3: return in.ConsumeIntegral<int64_t>();
        case 4: return 1;
        default: return in.ConsumeIntegralInRange<int64_t>(1, 40);
    }
}

int pick_type(input& in) {
    static const int types[] = {0, 2, 4, 6, 16, 17, 14, 15, 10, 11};
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) return in.ConsumeIntegral<int>();
    return types[in.ConsumeIntegralInRange<size_t>(0, sizeof types / sizeof types[0] - 1)];
}

// A descriptor made through the interface, with what was asked for kept
// beside it (the oracle and the buffer sizes are computed from it).
struct fuzz_descriptor {
    kavel_tensor_desc* desc = nullptr;
    std::vector<int64_t> shape, strides;
    int type = 0;

    fuzz_descriptor() = default;
    fuzz_descriptor(const fuzz_descriptor&) = delete;
    fuzz_descriptor& operator=(const fuzz_descriptor&) = delete;
    ~fuzz_descriptor() { kavel_destroy_tensor_desc(desc); }

    // Strides: dense (null), or per axis dense, zero, negative, small or any.
    void make(input& in, int64_t rank, int type_code, const std::vector<int64_t>& fixed_shape = {}) {
        type = type_code;
        shape.assign(fixed_shape.begin(), fixed_shape.begin() + std::min<int64_t>(int64_t(fixed_shape.size()), rank));
        while (int64_t(shape.size()) < rank) shape.push_back(pick_extent(in));
        const bool dense = in.ConsumeBool();
        strides.assign(size_t(rank), 0);
        int64_t place = 1;
        for (int64_t k = rank; k-- > 0;) {
            int64_t s = place;
            if (!dense) {
                switch (in.ConsumeIntegralInRange<int>(0, 7)) {
                    case 0: s = 0; break;
                    case 1: s = place == INT64_MIN ? INT64_MAX : -place; break;  // saturated
                    case 2: s = in.ConsumeIntegralInRange<int64_t>(-64, 64); break;
                    case 3: s = in.ConsumeIntegral<int64_t>(); break;
                    default: break;
                }
            }
            strides[size_t(k)] = s;
            place = int64_t(uint64_t(place) * uint64_t(shape[size_t(k)]));
        }
        if (dense) {
            strides.clear();
            place = 1;
            for (int64_t k = rank; k-- > 0;) {
                strides.insert(strides.begin(), place);
                place = int64_t(uint64_t(place) * uint64_t(shape[size_t(k)]));
            }
        }
        const int st = kavel_create_tensor_desc(&desc, rank, shape.data(), dense ? nullptr : strides.data(), type);
        expect("kavel_create_tensor_desc", st, {0, 3, 10}, kavel_type_size(type) == 0);
        if (st != 0) desc = nullptr;
    }

    // With FUZZ_API_VERBOSE set, each descriptor is printed (to replay a finding).
    void print(const char* what) const {
        if (std::getenv("FUZZ_API_VERBOSE") == nullptr) return;
        std::fprintf(stderr, "%s: type %d shape", what, type);
        for (int64_t e : shape) std::fprintf(stderr, " %lld", static_cast<long long>(e));
        std::fprintf(stderr, " strides");
        for (int64_t e : strides) std::fprintf(stderr, " %lld", static_cast<long long>(e));
        std::fprintf(stderr, "\n");
    }
    bool any_negative() const {
        return std::any_of(shape.begin(), shape.end(), [](int64_t e) { return e < 0; });
    }
    bool empty() const {
        return std::any_of(shape.begin(), shape.end(), [](int64_t e) { return e == 0; });
    }
    // Element count, or -1 when it is negative or does not fit 63 bits.
    int64_t count() const {
        if (any_negative()) return -1;
        int64_t n = 1;
        for (int64_t e : shape) {
            if (__builtin_mul_overflow(n, e, &n)) return -1;
        }
        return n;
    }
};

// Memory covering exactly the elements a strided layout reaches: `base`
// points at element 0, which may lie inside the block (negative strides).
struct span_buffer {
    char* block = nullptr;
    void* base = nullptr;
    bool ok = false;  // the span was computable and within the cap

    span_buffer() = default;
    span_buffer(const span_buffer&) = delete;
    span_buffer& operator=(const span_buffer&) = delete;
    ~span_buffer() { std::free(block); }

    void allocate_bytes(input& in, uint64_t bytes, uint64_t offset_bytes) {
        block = static_cast<char*>(std::malloc(bytes == 0 ? 0 : bytes));
        if (bytes != 0 && block == nullptr) return;
        // Contents from the input where it lasts, otherwise a pattern.
        const std::vector<uint8_t> fill = in.ConsumeBytes<uint8_t>(std::min<uint64_t>(bytes, 256));
        for (uint64_t i = 0; i < bytes; ++i) block[i] = fill.empty() ? char(i * 37) : char(fill[i % fill.size()]);
        base = block + offset_bytes;
        ok = true;
    }

    // Elements reached by a descriptor; a descriptor without elements gets a
    // block of 0 bytes (every access is a report).
    void cover(input& in, const std::vector<int64_t>& shape, const std::vector<int64_t>& strides,
               uint64_t element_bytes) {
        if (element_bytes == 0) return allocate_bytes(in, 0, 0);
        __int128 low = 0, high = 0;
        for (size_t k = 0; k < shape.size(); ++k) {
            if (shape[k] < 0) return;
            if (shape[k] == 0) return allocate_bytes(in, 0, 0);
        }
        for (size_t k = 0; k < shape.size(); ++k) {
            // Far beyond the cap either way; keeps the sums below in range.
            if (shape[k] > (int64_t(1) << 40) || strides[k] > (int64_t(1) << 40) || strides[k] < -(int64_t(1) << 40)) {
                if (shape[k] > 1) return;
            }
            const __int128 reach = __int128(shape[k] - 1) * strides[k];
            (reach < 0 ? low : high) += reach;
        }
        const __int128 bytes = (high - low + 1) * __int128(element_bytes);
        if (bytes > __int128(max_array_bytes)) return;
        allocate_bytes(in, uint64_t(bytes), uint64_t(-low) * element_bytes);
    }

    // A plain array of `count` elements.
    void array(input& in, int64_t count, uint64_t element_bytes) {
        if (count < 0 || __int128(count) * element_bytes > __int128(max_array_bytes)) return;
        allocate_bytes(in, uint64_t(count) * element_bytes, 0);
    }
};

// ---- operations ----

void fuzz_create_tensor_desc(input& in) {
    // Rank, shape and strides straight from the input, including null arrays.
    const int64_t rank = in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(-2, 12) : in.ConsumeIntegral<int64_t>();
    const int type = pick_type(in);
    const bool null_shape = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    const bool null_strides = in.ConsumeBool();
    const size_t n = size_t(std::clamp<int64_t>(rank, 0, 12));
    std::vector<int64_t> shape(n + 1), strides(n + 1);
    for (size_t k = 0; k < n; ++k) {
        shape[k] = pick_extent(in);
        strides[k] = in.ConsumeIntegral<int64_t>();
    }
    // Ranks above 12 would need the caller's arrays to be that long: the
    // call is made only where the arrays cover the rank.
    const bool covered = rank <= 12;
    const bool invalid = rank <= 0 || null_shape || kavel_type_size(type) == 0;
    if (!covered && !invalid) return;
    kavel_tensor_desc* desc = nullptr;
    const int st = kavel_create_tensor_desc(in.ConsumeBool() ? nullptr : &desc, rank,
                                            null_shape ? nullptr : shape.data(),
                                            null_strides ? nullptr : strides.data(), type);
    expect("kavel_create_tensor_desc", st, {0, 1, 3, 10}, invalid);
    if (st == 0) kavel_destroy_tensor_desc(desc);
}

void fuzz_contiguous_copy(input& in) {
    fuzz_descriptor src, dst;
    const int64_t rank = in.ConsumeIntegralInRange<int64_t>(1, 6);
    src.make(in, rank, pick_type(in));
    // Mostly the source's shape (the only valid case), sometimes another.
    const int64_t dst_rank = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? in.ConsumeIntegralInRange<int64_t>(1, 6) : rank;
    dst.make(in, dst_rank, pick_type(in), in.ConsumeIntegralInRange<int>(0, 7) == 0 ? std::vector<int64_t>{} : src.shape);
    const bool null_src_desc = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    const bool null_dst_desc = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    const kavel_tensor_desc* sd = null_src_desc ? nullptr : src.desc;
    const kavel_tensor_desc* dd = null_dst_desc ? nullptr : dst.desc;

    span_buffer a, b;
    a.cover(in, src.shape, src.strides, kavel_type_size(src.type));
    b.cover(in, dst.shape, dst.strides, kavel_type_size(dst.type));

    const bool invalid = sd == nullptr || dd == nullptr || src.shape != dst.shape || src.any_negative() ||
                         kavel_type_size(src.type) == 0 || kavel_type_size(dst.type) == 0 || src.empty();
    const int64_t n = src.count();
    const bool small = a.ok && b.ok && n >= 0 && uint64_t(n) <= max_work;
    if (!small && !invalid) return;
    src.print("src");
    dst.print("dst");
    const int st = kavel_contiguous_copy(context(), sd, a.base, dd, b.base);
    expect("kavel_contiguous_copy", st, {0, 2, 3, 4, 10, 31}, invalid);
}

// The element type of the image and of beta that goes with channel data.
int das_image_type(int rf_type) { return rf_type == 2 ? 0 : rf_type == 6 ? 4 : rf_type; }

void fuzz_das_common(input& in, bool sparse) {
    static const int rf_types[] = {0, 2, 4, 6, 16, 17};
    const bool rank4 = in.ConsumeBool();
    int rf_type = rf_types[in.ConsumeIntegralInRange<int>(0, 5)];
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) rf_type = pick_type(in);
    int image_type = das_image_type(rf_type);
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) image_type = pick_type(in);

    fuzz_descriptor rf, image;
    const int64_t rf_rank = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? in.ConsumeIntegralInRange<int64_t>(1, 6)
                                                                        : (rank4 ? 4 : 3);
    rf.make(in, rf_rank, rf_type);
    // The image: [frames][pixel extents...] with rank-4 data, mostly with the
    // frame count of the data.
    const int64_t pixel_rank = in.ConsumeIntegralInRange<int64_t>(1, 3);
    std::vector<int64_t> image_shape;
    if (rank4 && rf_rank == 4 && in.ConsumeIntegralInRange<int>(0, 7) != 0) image_shape.push_back(rf.shape[0]);
    image.make(in, int64_t(image_shape.size()) + pixel_rank, image_type, image_shape);

    const bool null_rf_desc = in.ConsumeIntegralInRange<int>(0, 31) == 0;
    const bool null_image_desc = in.ConsumeIntegralInRange<int>(0, 31) == 0;
    const bool null_beta = in.ConsumeIntegralInRange<int>(0, 31) == 0;
    const bool directivity = in.ConsumeBool();
    const int mode = in.ConsumeIntegralInRange<int>(-1, 3);
    // Algorithms 0 / 1 / 2 / 4 (2 and 4: dense calls of float32, float16 and
    // complex data), sometimes any small code.
    static const int algorithms[] = {0, 1, 2, 4};
    int algorithm = algorithms[in.ConsumeIntegralInRange<int>(0, 3)];
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) algorithm = in.ConsumeIntegralInRange<int>(-2, 6);
    const int entries = sparse ? (in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(-1, 4) : in.ConsumeIntegral<int>())
                               : 0;
    const float phase = in.ConsumeFloatingPoint<float>();

    // Sizes the arrays must cover, from the documented layout.
    const bool shaped = (rf.shape.size() == 3 || rf.shape.size() == 4) && !rf.any_negative() && !image.any_negative();
    const size_t a = rf.shape.size() == 4 ? 1 : 0;
    const int64_t channels = shaped ? rf.shape[a] : 0;
    const int64_t transmits = shaped ? rf.shape[a + 1] : 0;
    const int64_t frames = shaped && a == 1 ? rf.shape[0] : 1;
    // Pixel count, saturated far above anything allocated (-1: a negative extent).
    int64_t pixels = 1;
    for (size_t k = a; k < image.shape.size() && pixels >= 0; ++k) {
        pixels = image.shape[k] < 0 ? -1 : int64_t(std::min<__int128>(__int128(pixels) * image.shape[k], int64_t(1) << 40));
    }
    const int64_t pitch = a == 1 && !image.strides.empty() ? image.strides[0] : pixels;
    const int64_t rows = sparse ? entries : transmits;
    int64_t table = 0;
    if (rows > 0 && pixels > 0) {
        const __int128 last = __int128(rows - 1) * pitch + pixels;
        table = (pitch < 0 || last > (int64_t(1) << 40)) ? -1 : int64_t(last);
    }

    span_buffer rf_mem, image_mem, channel_pos, cone, pixel_pos, delays, weights, indices;
    rf_mem.cover(in, rf.shape, rf.strides, kavel_type_size(rf.type));
    image_mem.cover(in, image.shape, image.strides, kavel_type_size(image.type));
    channel_pos.array(in, channels, sizeof(float3));
    if (directivity) cone.array(in, channels, sizeof(float4));
    pixel_pos.array(in, pixels, sizeof(float3));
    delays.array(in, table, sizeof(float));
    weights.array(in, table, sizeof(float));
    if (sparse) indices.array(in, table, sizeof(int32_t));
    unsigned char beta[16] = {};
    const std::vector<uint8_t> beta_bytes = in.ConsumeBytes<uint8_t>(16);
    if (!beta_bytes.empty()) std::memcpy(beta, beta_bytes.data(), beta_bytes.size());

    const bool known_type = rf_type == 0 || rf_type == 2 || rf_type == 4 || rf_type == 6 || rf_type == 16 ||
                            rf_type == 17;
    const bool invalid = null_rf_desc || null_image_desc || null_beta || !known_type ||
                         image_type != das_image_type(rf_type) || (rf_rank != 3 && rf_rank != 4) ||
                         rf.any_negative() || image.any_negative() || pixels == 0 ||
                         (sparse && entries <= 0) ||
                         (algorithm != 0 && algorithm != 1 &&
                          (sparse || (algorithm != 2 && algorithm != 4) || rf_type == 16 || rf_type == 17));
    // Work: packing plus kernel taps, bounded by the cap.
    const int64_t rf_count = rf.count();
    auto clamp = [](int64_t v) { return __int128(std::clamp<int64_t>(v, 0, int64_t(1) << 30)); };
    const __int128 work = clamp(rf_count) + clamp(frames) * clamp(pixels) * clamp(rows) * clamp(channels);
    const bool covered = rf_mem.ok && image_mem.ok && channel_pos.ok && (!directivity || cone.ok) && pixel_pos.ok &&
                         delays.ok && weights.ok && (!sparse || indices.ok) && rf_count >= 0 && table >= 0;
    if (!(covered && work <= __int128(max_work)) && !invalid) return;

    rf.print("rf");
    image.print("image");
    if (std::getenv("FUZZ_API_VERBOSE") != nullptr) {
        std::fprintf(stderr, "sparse %d entries %d mode %d algorithm %d directivity %d table %lld pixels %lld\n",
                     sparse, entries, mode, algorithm, directivity, static_cast<long long>(table),
                     static_cast<long long>(pixels));
    }
    const kavel_tensor_desc* rd = null_rf_desc ? nullptr : rf.desc;
    const kavel_tensor_desc* id = null_image_desc ? nullptr : image.desc;
    const void* b = null_beta ? nullptr : beta;
    const auto* cp = static_cast<const float3*>(channel_pos.base);
    const auto* dir = directivity ? static_cast<const float4*>(cone.base) : nullptr;
    const auto* pp = static_cast<const float3*>(pixel_pos.base);
    const auto* td = static_cast<const float*>(delays.base);
    const auto* ap = static_cast<const float*>(weights.base);
    if (sparse) {
        const int st = kavel_das_sparse(context(), cp, dir, phase, rd, rf_mem.base, pp, td, ap, entries,
                                        static_cast<const int32_t*>(indices.base), b, id, image_mem.base, mode,
                                        algorithm);
        expect("kavel_das_sparse", st, {0, 1, 2, 3, 4, 10, 31}, invalid);
    } else {
        const int st = kavel_das(context(), cp, dir, phase, rd, rf_mem.base, pp, td, ap, b, id, image_mem.base, mode,
                                 algorithm);
        expect("kavel_das", st, {0, 1, 2, 3, 4, 10, 31}, invalid);
    }
}

void fuzz_das(input& in) { fuzz_das_common(in, false); }
void fuzz_das_sparse(input& in) { fuzz_das_common(in, true); }

// ---- gather / scatter ----

// True about once in `n` draws; false once the input is used up (the
// provider then returns the range's low end), so that short inputs take the
// common paths.
bool rarely(input& in, int n) { return in.ConsumeIntegralInRange<int>(0, n - 1) == n - 1; }

bool listed_axis_pair(int from, int to) {
    static const int pairs[][2] = {{0, 0},  {0, 2},  {2, 0},   {2, 2},  {4, 4},   {4, 6},   {6, 4},
                                   {6, 6},  {14, 14}, {14, 0}, {15, 15}, {15, 4}, {16, 16}, {17, 17}};
    for (const auto& p : pairs) {
        if (p[0] == from && p[1] == to) return true;
    }
    return false;
}

// One of the listed pairs mostly, any two types sometimes.
void pick_axis_pair(input& in, int* from, int* to) {
    static const int pairs[][2] = {{0, 0},  {0, 2},  {2, 0},   {2, 2},  {4, 4},   {4, 6},   {6, 4},
                                   {6, 6},  {14, 14}, {14, 0}, {15, 15}, {15, 4}, {16, 16}, {17, 17}};
    if (rarely(in, 8)) {
        *from = pick_type(in);
        *to = pick_type(in);
        return;
    }
    const auto& p = pairs[in.ConsumeIntegralInRange<size_t>(0, sizeof pairs / sizeof pairs[0] - 1)];
    *from = p[0];
    *to = p[1];
}

// Gather (scatter = false): the destination is the dense side; scatter: the
// source. The other side mostly has the dense side's shape grown along some
// dimensions. Index values always lie inside the addressed extent (the
// caller's precondition).
void fuzz_axis_copy(input& in, bool scatter) {
    int from = 0, to = 0;
    pick_axis_pair(in, &from, &to);
    const int64_t rank = in.ConsumeIntegralInRange<int64_t>(1, 5);
    fuzz_descriptor row_major, other;
    // The dense side: dense strides mostly.
    row_major.make(in, rank, scatter ? from : to);
    // Grown by 0..3, saturated at INT64_MAX (extents near it stay huge).
    std::vector<int64_t> grown = row_major.shape;
    for (int64_t& e : grown) {
        if (e >= 0 && rarely(in, 4)) {
            const int64_t more = in.ConsumeIntegralInRange<int64_t>(0, 3);
            e = e > INT64_MAX - more ? INT64_MAX : e + more;
        }
    }
    const bool same_rank = !rarely(in, 16);
    other.make(in, same_rank ? rank : in.ConsumeIntegralInRange<int64_t>(1, 5), scatter ? to : from,
               rarely(in, 8) ? std::vector<int64_t>{} : grown);
    const fuzz_descriptor& src = scatter ? row_major : other;
    const fuzz_descriptor& dst = scatter ? other : row_major;

    int axis = in.ConsumeIntegralInRange<int>(0, int(rank) - 1);
    if (rarely(in, 16)) axis = in.ConsumeIntegral<int>();
    const bool axis_ok = axis >= 0 && axis < int(rank) && size_t(axis) < other.shape.size();
    // Gather: one index per destination position along the axis.
    int64_t index_count = axis_ok ? dst.shape[size_t(axis)] : 0;
    if (!scatter && rarely(in, 16)) index_count = pick_extent(in);
    const int64_t entries = scatter ? (axis_ok ? src.shape[size_t(axis)] : 0) : index_count;
    const int64_t addressed = axis_ok ? (scatter ? dst.shape[size_t(axis)] : src.shape[size_t(axis)]) : 0;
    const bool null_src_desc = rarely(in, 32);
    const bool null_dst_desc = rarely(in, 32);

    span_buffer a, b, indices;
    a.cover(in, src.shape, src.strides, kavel_type_size(src.type));
    b.cover(in, dst.shape, dst.strides, kavel_type_size(dst.type));
    if (entries >= 0 && uint64_t(entries) * 4 <= max_array_bytes) {
        indices.array(in, entries, sizeof(int32_t));
        auto* idx = static_cast<int32_t*>(indices.base);
        for (int64_t j = 0; indices.ok && j < entries; ++j) {
            idx[j] = addressed > 0 ? int32_t(uint32_t(idx[j]) % uint64_t(std::min<int64_t>(addressed, INT32_MAX))) : 0;
        }
    } else {
        indices.array(in, 0, sizeof(int32_t));
    }

    bool larger = false;  // the dense side longer than the other off the axis
    if (axis_ok && src.shape.size() == dst.shape.size()) {
        for (size_t k = 0; k < row_major.shape.size(); ++k) {
            if (int(k) != axis && row_major.shape[k] > other.shape[k]) larger = true;
        }
    }
    const bool invalid = null_src_desc || null_dst_desc || !listed_axis_pair(from, to) ||
                         src.shape.size() != dst.shape.size() || axis < 0 || axis >= int(rank) ||
                         (!scatter && axis_ok && index_count != dst.shape[size_t(axis)]) || src.any_negative() ||
                         dst.any_negative() || larger || row_major.empty() ||
                         (axis_ok && addressed == 0);
    const int64_t n = row_major.count();
    const bool small = a.ok && b.ok && indices.ok && n >= 0 && uint64_t(n) <= max_work;
    if (!small && !invalid) return;
    src.print("src");
    dst.print("dst");
    const kavel_tensor_desc* sd = null_src_desc ? nullptr : src.desc;
    const kavel_tensor_desc* dd = null_dst_desc ? nullptr : dst.desc;
    const auto* idx = static_cast<const int32_t*>(indices.base);
    if (scatter) {
        const int st = kavel_scatter(context(), sd, a.base, dd, b.base, axis, idx);
        expect("kavel_scatter", st, {0, 1, 2, 3, 4, 10, 31}, invalid);
    } else {
        const int st = kavel_gather(context(), sd, a.base, dd, b.base, axis, index_count, idx);
        expect("kavel_gather", st, {0, 1, 2, 3, 4, 10, 31}, invalid);
    }
}

void fuzz_gather(input& in) { fuzz_axis_copy(in, false); }
void fuzz_scatter(input& in) { fuzz_axis_copy(in, true); }

// ---- rank-window projection ----

void fuzz_truncate_rank(input& in) {
    static const int types[] = {0, 4, 16, 17};
    const int type = rarely(in, 8) ? pick_type(in) : types[in.ConsumeIntegralInRange<int>(0, 3)];
    const int out_type = rarely(in, 16) ? pick_type(in) : type;
    const int64_t rank = rarely(in, 16) ? in.ConsumeIntegralInRange<int64_t>(1, 4) : 2;
    fuzz_descriptor x, y;
    // Small matrices mostly: the eigensolver runs on the host platform.
    std::vector<int64_t> shape;
    if (!rarely(in, 4)) {
        shape = {in.ConsumeIntegralInRange<int64_t>(0, 12), in.ConsumeIntegralInRange<int64_t>(0, 12)};
    }
    x.make(in, rank, type, shape);
    y.make(in, rarely(in, 16) ? in.ConsumeIntegralInRange<int64_t>(1, 4) : rank, out_type,
           rarely(in, 16) ? std::vector<int64_t>{} : x.shape);
    const int64_t n = x.shape.size() == 2 ? x.shape[0] : 0;
    int32_t begin = in.ConsumeIntegralInRange<int32_t>(-1, 13);
    int32_t end = in.ConsumeIntegralInRange<int32_t>(-1, 13);
    if (rarely(in, 16)) begin = in.ConsumeIntegral<int32_t>();
    if (rarely(in, 16)) end = in.ConsumeIntegral<int32_t>();
    const bool null_in_desc = rarely(in, 32);
    const bool null_out_desc = rarely(in, 32);

    // Both buffers are dense n x m whatever the strides say.
    const int64_t count = x.count();
    span_buffer a, b;
    a.array(in, count, kavel_type_size(type));
    b.array(in, count, kavel_type_size(type));
    const bool known = type == 0 || type == 4 || type == 16 || type == 17;
    const bool invalid = null_in_desc || null_out_desc || !known || type != out_type || x.shape.size() != 2 ||
                         x.shape != y.shape || x.any_negative() || begin < 0 || end < 0 || int64_t(begin) > n ||
                         int64_t(end) > n || begin > end;
    const int64_t m = x.shape.size() == 2 ? x.shape[1] : 0;
    const bool small = a.ok && b.ok && count >= 0 && n <= 64 && m <= 4096 &&
                       __int128(n) * n * (n + m) <= __int128(max_work);
    if (!small && !invalid) return;
    x.print("in");
    y.print("out");
    const int st = kavel_truncate_rank(context(), null_in_desc ? nullptr : x.desc, a.base, begin, end,
                                       null_out_desc ? nullptr : y.desc, b.base);
    expect("kavel_truncate_rank", st, {0, 1, 2, 3, 4, 10, 31, 40, 41}, invalid);
}

// ---- Green's-function operator ----

void fuzz_greens(input& in) {
    const int in_type = rarely(in, 8) ? pick_type(in) : (in.ConsumeBool() ? 4 : 6);
    const int out_type = rarely(in, 16) ? pick_type(in) : 4;
    const int64_t rank = rarely(in, 16) ? in.ConsumeIntegralInRange<int64_t>(1, 4) : 3;
    fuzz_descriptor x, y;
    x.make(in, rank, in_type);
    // [B][T][K] with the input's B and K mostly.
    std::vector<int64_t> out_shape;
    if (x.shape.size() == 3 && !rarely(in, 8)) out_shape = {x.shape[0], pick_extent(in), x.shape[2]};
    y.make(in, rarely(in, 16) ? in.ConsumeIntegralInRange<int64_t>(1, 4) : 3, out_type,
           out_shape);
    const bool shaped = x.shape.size() == 3 && y.shape.size() == 3;
    const int64_t sources = shaped ? x.shape[1] : 0;
    const int64_t targets = shaped ? y.shape[1] : 0;
    const int64_t wavenumbers = shaped ? x.shape[2] : 0;
    const bool null_in_desc = rarely(in, 32);
    const bool null_out_desc = rarely(in, 32);

    span_buffer a, b, source_pos, target_pos, kappa;
    a.cover(in, x.shape, x.strides, kavel_type_size(x.type));
    b.cover(in, y.shape, y.strides, kavel_type_size(y.type));
    source_pos.array(in, sources, sizeof(float3));
    target_pos.array(in, targets, sizeof(float3));
    kappa.array(in, wavenumbers, sizeof(float));

    const bool invalid = null_in_desc || null_out_desc || (in_type != 4 && in_type != 6) || out_type != 4 || !shaped ||
                         x.any_negative() || y.any_negative() || x.shape[0] != y.shape[0] ||
                         x.shape[2] != y.shape[2] || x.shape[0] == 0 || targets == 0 || wavenumbers == 0;
    auto clamp = [](int64_t v) { return __int128(std::clamp<int64_t>(v, 0, int64_t(1) << 30)); };
    const __int128 work = shaped ? clamp(x.shape[0]) * clamp(targets) * (clamp(sources) + 1) * clamp(wavenumbers) : 0;
    const bool small = a.ok && b.ok && source_pos.ok && target_pos.ok && kappa.ok && work <= __int128(max_work);
    if (!small && !invalid) return;
    x.print("in");
    y.print("out");
    const int st = kavel_greens(context(), static_cast<const float3*>(source_pos.base),
                                static_cast<const float*>(kappa.base), null_in_desc ? nullptr : x.desc, a.base,
                                static_cast<const float3*>(target_pos.base), null_out_desc ? nullptr : y.desc, b.base);
    expect("kavel_greens", st, {0, 2, 3, 4, 6, 7, 10, 31}, invalid);
}

// ---- tensor contraction ----

// Plans one contraction, runs it when planned, destroys the plan. Labels are
// drawn from a few named indices, each with one extent, so that most inputs
// are valid contractions (batch, free and summed labels in any order).
void fuzz_contraction(input& in) {
    static const int types[] = {0, 2, 4, 16, 17};
    const int type = rarely(in, 8) ? pick_type(in) : types[in.ConsumeIntegralInRange<int>(0, 4)];
    const int labels = in.ConsumeIntegralInRange<int>(1, 6);
    std::vector<int64_t> extent(static_cast<size_t>(labels));
    for (int64_t& e : extent) e = rarely(in, 16) ? pick_extent(in) : in.ConsumeIntegralInRange<int64_t>(1, 6);
    // Each label: in A, B and/or C (bits 1, 2, 4); valid roles are A+B
    // (summed), A+C, B+C (free), A+B+C (batch).
    std::vector<int32_t> modes[3];
    for (int l = 0; l < labels; ++l) {
        static const int roles[] = {3, 5, 6, 7};
        int role = roles[in.ConsumeIntegralInRange<int>(0, 3)];
        if (rarely(in, 16)) role = in.ConsumeIntegralInRange<int>(0, 7);
        for (int o = 0; o < 3; ++o) {
            if (role & (1 << o)) modes[o].push_back(int32_t(100 + l));
        }
    }
    // Operands of rank 0 get one extra label of extent 1 that all three share.
    bool fix = false;
    for (auto& m : modes) fix = fix || m.empty();
    if (fix) {
        extent.push_back(1);
        for (auto& m : modes) m.push_back(int32_t(100 + labels));
    }
    for (auto& m : modes) {
        // Shuffle the order, sometimes repeat or invent a label.
        for (size_t k = m.size(); k > 1; --k) std::swap(m[k - 1], m[in.ConsumeIntegralInRange<size_t>(0, k - 1)]);
        if (rarely(in, 32)) m.back() = in.ConsumeBool() ? m.front() : in.ConsumeIntegral<int32_t>();
    }
    const auto label_extent = [&](int32_t label) -> int64_t {
        const int64_t k = int64_t(label) - 100;
        return k >= 0 && k < int64_t(extent.size()) ? extent[size_t(k)] : in.ConsumeIntegralInRange<int64_t>(1, 3);
    };
    fuzz_descriptor d[3];
    for (int o = 0; o < 3; ++o) {
        std::vector<int64_t> shape;
        for (int32_t label : modes[o]) shape.push_back(label_extent(label));
        const int t = rarely(in, 32) ? pick_type(in) : type;
        d[o].make(in, int64_t(shape.size()), t, shape);
    }
    // Oracle: the documented label and shape rules.
    bool invalid = d[0].type != d[1].type || d[1].type != d[2].type || kavel_type_size(d[0].type) == 0;
    std::vector<std::pair<int32_t, int64_t>> seen;
    for (int o = 0; o < 3; ++o) {
        for (size_t k = 0; k < modes[o].size(); ++k) {
            const int32_t label = modes[o][k];
            const int64_t e = d[o].shape[k];
            if (e < 1) invalid = true;
            if (std::count(modes[o].begin(), modes[o].end(), label) > 1) invalid = true;
            for (const auto& s : seen) {
                if (s.first == label && s.second != e) invalid = true;
            }
            seen.emplace_back(label, e);
        }
    }
    for (int32_t label : modes[0]) {
        const bool in_b = std::count(modes[1].begin(), modes[1].end(), label) > 0;
        const bool in_c = std::count(modes[2].begin(), modes[2].end(), label) > 0;
        if (!in_b && !in_c) invalid = true;
    }
    for (int32_t label : modes[1]) {
        if (std::count(modes[0].begin(), modes[0].end(), label) == 0 &&
            std::count(modes[2].begin(), modes[2].end(), label) == 0)
            invalid = true;
    }
    for (int32_t label : modes[2]) {
        if (std::count(modes[0].begin(), modes[0].end(), label) == 0 &&
            std::count(modes[1].begin(), modes[1].end(), label) == 0)
            invalid = true;
    }
    const bool null_pointer = rarely(in, 32);

    span_buffer mem[3];
    for (int o = 0; o < 3; ++o) mem[o].cover(in, d[o].shape, d[o].strides, kavel_type_size(d[o].type));
    // Work: the product of every distinct label's extent.
    __int128 work = 1;
    for (const auto& s : seen) {
        bool first = true;
        for (const auto& t : seen) {
            if (&t == &s) break;
            if (t.first == s.first) first = false;
        }
        if (first) work *= std::clamp<int64_t>(s.second, 0, int64_t(1) << 30);
        if (work > __int128(max_work)) break;
    }
    const bool small = mem[0].ok && mem[1].ok && mem[2].ok && work <= __int128(max_work);
    if (!small && !invalid && !null_pointer) return;
    for (int o = 0; o < 3; ++o) d[o].print(o == 0 ? "a" : o == 1 ? "b" : "c");

    kavel_contraction_plan* plan = nullptr;
    const int st = kavel_create_contraction(context(), null_pointer ? nullptr : &plan, d[0].desc, modes[0].data(),
                                            d[1].desc, modes[1].data(), d[2].desc, modes[2].data());
    expect("kavel_create_contraction", st, {0, 1, 2, 3, 4, 5, 10, 31, 100},
           invalid || null_pointer || !d[0].desc || !d[1].desc || !d[2].desc);
    if (st != 0) return;
    if (small) {
        const int run = kavel_contraction(context(), plan, mem[0].base, mem[1].base, mem[2].base);
        expect("kavel_contraction", run, {0, 2, 3, 4, 10, 31, 40}, d[0].type == 6);
    }
    expect("kavel_destroy_contraction", kavel_destroy_contraction(context(), plan), {0}, false);
}

// ---- grid-to-point interpolation ----

// Building a plan's spatial hash costs seconds under the sanitizers whatever
// the grid (it scans 2^21 hash cells, and sorts about 12 million (hash cell,
// tetrahedron) pairs for a grid that fills its box), so a process spends at
// most this long building plans; inputs beyond it skip the build. Skipping only
// ever hides a call, and a reproducer run on its own has the whole budget.
constexpr double plan_build_budget_seconds = 25;
double plan_build_seconds = 0;

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A plan over a fixed 3 x 3 x 3 grid of unit spacing (three far corners), made once. Every input
// that uses it starts by locating the same single point in it, so the cached
// result it holds does not depend on earlier inputs.
kavel_interpolation_plan* shared_interpolation_plan() {
    static kavel_interpolation_plan* plan = [] {
        const double start = seconds_now();
        float grid[27][3];
        for (int i = 0; i < 27; ++i) {
            grid[i][0] = float(i % 3), grid[i][1] = float(i / 3 % 3), grid[i][2] = float(i / 9);
        }
        // Three far corners stretch the box along x, y and z: each
        // tetrahedron then covers few hash cells (the far ones span one axis
        // only), which keeps the build cheap while the cells near the origin
        // keep their volume.
        grid[2][0] = grid[6][1] = grid[18][2] = 1000.0f;
        void* vertices = nullptr;
        if (cudaMalloc(&vertices, sizeof grid) != cudaSuccess ||
            cudaMemcpy(vertices, grid, sizeof grid, cudaMemcpyHostToDevice) != cudaSuccess)
            finding("kavel_create_interpolation_plan", "no device memory for the shared grid", -1);
        kavel_interpolation_plan* p = nullptr;
        const int st = kavel_create_interpolation_plan(context(), &p, 3, 3, 3, static_cast<const float3*>(vertices), 1);
        if (st != 0) finding("kavel_create_interpolation_plan", "no shared plan", st);
        cudaFree(vertices);
        plan_build_seconds += seconds_now() - start;
        return p;
    }();
    const float point[3] = {0.5f, 0.5f, 0.5f};
    const int st = kavel_interpolation_preprocess(context(), plan, 1, reinterpret_cast<const float3*>(point));
    expect("kavel_interpolation_preprocess", st, {0}, false);
    return plan;
}

// Creates a plan over a tiny grid (about one input in eight; otherwise the
// shared plan above is used: building the spatial hash sorts millions of
// pairs whatever the grid), locates points in it (sometimes first through the
// preprocessing call), samples a field and destroys the plan.
void fuzz_interpolation(input& in) {
    const bool fresh = rarely(in, 8);
    kavel_interpolation_plan* plan = nullptr;
    int64_t e[3] = {3, 3, 3};
    span_buffer vertices;
    if (fresh) {
        for (int64_t& x : e) x = rarely(in, 16) ? pick_extent(in) : in.ConsumeIntegralInRange<int64_t>(2, 4);
        const bool extents_ok = e[0] >= 1 && e[1] >= 1 && e[2] >= 1 && e[0] <= 64 && e[1] <= 64 && e[2] <= 64;
        const int64_t count = extents_ok ? e[0] * e[1] * e[2] : 0;
        vertices.array(in, count, sizeof(float3));
        // A regular grid mostly (spacing 1, a little jitter from the input),
        // raw input floats sometimes (NaN, infinities, huge coordinates).
        // Every vertex lies in the plane z = 0: a flat grid enters each
        // tetrahedron into one layer of hash cells, which makes the build
        // about four times cheaper than for a grid with volume (the shared
        // plan has volume).
        if (vertices.ok) {
            auto* v = static_cast<float*>(vertices.base);
            const bool regular = !rarely(in, 4);
            for (int64_t i = 0; i < count; ++i) {
                const int64_t x = i % e[0], y = (i / e[0]) % e[1];
                if (regular) {
                    v[3 * i] = float(x) + (v[3 * i] > 0 ? 0.01f : 0.0f);
                    v[3 * i + 1] = float(y);
                }
                v[3 * i + 2] = 0.0f;
            }
        }
        const bool null_out = rarely(in, 32);
        const bool invalid = e[0] < 1 || e[1] < 1 || e[2] < 1 || e[0] == 1 || e[1] == 1 || e[2] == 1 || null_out;
        if (!vertices.ok && !invalid) return;
        if (!invalid && plan_build_seconds > plan_build_budget_seconds) return;
        const double start = seconds_now();
        const int st = kavel_create_interpolation_plan(context(), null_out ? nullptr : &plan, e[0], e[1], e[2],
                                                       static_cast<const float3*>(vertices.base),
                                                       in.ConsumeIntegralInRange<int>(0, 2));
        plan_build_seconds += seconds_now() - start;
        expect("kavel_create_interpolation_plan", st, {0, 2, 4, 5, 10, 31}, invalid);
        if (st != 0) return;
        if (plan == nullptr) finding("kavel_create_interpolation_plan", "success without a plan", st);
    } else {
        plan = shared_interpolation_plan();
    }
    const auto release = [&] {
        if (fresh) expect("kavel_destroy_interpolation_plan", kavel_destroy_interpolation_plan(context(), plan), {0}, false);
    };

    int64_t n = rarely(in, 16) ? pick_extent(in) : in.ConsumeIntegralInRange<int64_t>(1, 64);
    span_buffer queries;
    const int64_t query_count = n >= 0 && n <= 4096 ? n : 0;
    queries.array(in, query_count, sizeof(float3));
    if (queries.ok && in.ConsumeBool()) {
        // Points in and around the grid's box: each coordinate from one byte.
        auto* q = static_cast<float*>(queries.base);
        for (int64_t i = 0; i < 3 * query_count; ++i) {
            uint32_t bits;
            std::memcpy(&bits, &q[i], sizeof bits);
            q[i] = (float(bits & 0xff) / 255.0f * 1.2f - 0.1f) * float(std::max<int64_t>(e[i % 3] - 1, 1));
        }
    }
    const bool queries_cover = n >= 1 && n <= 4096;
    if (in.ConsumeBool()) {
        const bool null_queries = rarely(in, 16);
        const bool invalid = n < 1 || null_queries;
        if (queries_cover || invalid) {
            const int st = kavel_interpolation_preprocess(context(), plan, n,
                                                          null_queries ? nullptr : static_cast<const float3*>(queries.base));
            expect("kavel_interpolation_preprocess", st, {0, 2, 4, 5, 10, 31}, invalid);
        }
    }

    // The field: [nc][nz][ny][nx] or [nz][ny][nx] of the plan's grid mostly.
    static const int types[] = {0, 4, 16, 17};
    const int type = rarely(in, 8) ? pick_type(in) : types[in.ConsumeIntegralInRange<int>(0, 3)];
    const bool channels = in.ConsumeBool();
    std::vector<int64_t> shape;
    if (channels) shape.push_back(rarely(in, 8) ? pick_extent(in) : in.ConsumeIntegralInRange<int64_t>(1, 3));
    shape.insert(shape.end(), {e[2], e[1], e[0]});
    fuzz_descriptor field;
    const bool reshape = rarely(in, 16);
    field.make(in, reshape ? in.ConsumeIntegralInRange<int64_t>(1, 5) : int64_t(shape.size()), type,
               reshape ? std::vector<int64_t>{} : shape);
    const int64_t nc = channels && field.shape.size() == 4 ? field.shape[0] : 1;
    span_buffer values, out;
    values.array(in, field.count(), kavel_type_size(type));
    out.array(in, nc >= 0 && n >= 0 ? std::min<__int128>(__int128(nc) * n, int64_t(1) << 40) : -1, kavel_type_size(type));
    unsigned char fill[16] = {};
    const std::vector<uint8_t> fill_bytes = in.ConsumeBytes<uint8_t>(16);
    if (!fill_bytes.empty()) std::memcpy(fill, fill_bytes.data(), fill_bytes.size());
    const bool null_queries = rarely(in, 16);
    const bool null_fill = rarely(in, 32);
    const bool known = type == 0 || type == 4 || type == 16 || type == 17;
    const bool invalid = n < 1 || null_fill || field.desc == nullptr || !known || field.any_negative() || nc == 0 ||
                         (!reshape && field.shape != shape);
    const bool small = values.ok && out.ok && queries_cover && field.count() >= 0 &&
                       uint64_t(field.count()) + uint64_t(nc) * uint64_t(n) <= max_work;
    if (small || invalid) {
        field.print("field");
        const int st = kavel_interpolation(context(), plan, n, null_queries ? nullptr : static_cast<const float3*>(queries.base),
                                           field.desc, values.base, out.base, null_fill ? nullptr : fill);
        expect("kavel_interpolation", st, {0, 1, 2, 3, 4, 5, 10, 31}, invalid);
    }
    release();
}

// One row per public function under the fuzzer. The first input byte selects
// the row (modulo the table size), so the seed corpus names its row by it.
struct operation {
    const char* name;
    void (*run)(input&);
};
const operation operations[] = {
    {"kavel_create_tensor_desc", fuzz_create_tensor_desc},  // 0
    {"kavel_contiguous_copy", fuzz_contiguous_copy},        // 1
    {"kavel_das", fuzz_das},                                // 2
    {"kavel_das_sparse", fuzz_das_sparse},                  // 3
    {"kavel_gather", fuzz_gather},                          // 4
    {"kavel_scatter", fuzz_scatter},                        // 5
    {"kavel_truncate_rank", fuzz_truncate_rank},            // 6
    {"kavel_greens", fuzz_greens},                          // 7
    {"kavel_create_contraction", fuzz_contraction},         // 8 (plan, run, destroy)
    {"kavel_create_interpolation_plan", fuzz_interpolation}, // 9 (plan, locate, sample, destroy)
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const operation& op = operations[data[0] % (sizeof operations / sizeof operations[0])];
    input in(data + 1, size - 1);
    op.run(in);
    return 0;
}
