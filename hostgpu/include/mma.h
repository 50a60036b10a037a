// Warp matrix multiply-accumulate (nvcuda::wmma) for the host platform:
// the m16n16k16 shape with float16 A and B and float32 accumulators.
//
// Fragment layout. On the GPU the mapping of fragment elements to lanes is
// unspecified; code touches fragments only through fill/load/store and
// elementwise loops over x[0 .. num_elements). Here every fragment holds 8
// elements per lane: lane l holds elements 8*l .. 8*l+7 of its 16x16 tile
// taken in row-major order (row l/2, columns 8*(l%2) .. 8*(l%2)+7) for
// matrix_a and accumulator fragments, and in column-major order (column l/2,
// rows 8*(l%2) .. 8*(l%2)+7) for matrix_b fragments.
//
// load_matrix_sync and store_matrix_sync move each lane's own elements;
// mma_sync is a warp collective of the full warp: it gathers the 32 lanes'
// fragments, forms every element of D = A*B + C as the exact sum of its 16
// products and of C rounded once to float32 (the hardware's order and
// intermediate rounding are unspecified), and hands each lane its part.
#pragma once

#include <cuda_fp16.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace hostgpu {
namespace wmma_detail {

// One lane's registers for a 16x16x16 multiply-accumulate.
struct mma_lane_in {
    unsigned short a[8];  // binary16 bit patterns
    unsigned short b[8];
    float c[8];
};
struct mma_lane_out {
    float d[8];
};

// D = A*B + C over the 32 lanes' fragments (layout above), indexed by lane.
void mma_16x16x16_math(const mma_lane_in* lanes, mma_lane_out* d);

// The calling lane's part of a warp-wide mma_sync.
mma_lane_out mma_16x16x16(const mma_lane_in& in);

// The calling lane's lane index within its warp.
unsigned lane_id();

}  // namespace wmma_detail
}  // namespace hostgpu

namespace nvcuda {
namespace wmma {

struct matrix_a {};
struct matrix_b {};
struct accumulator {};
struct row_major {};
struct col_major {};

enum layout_t { mem_row_major, mem_col_major };

template <typename Use, int M, int N, int K, typename T, typename Layout = void>
class fragment;

namespace detail {
template <typename T>
struct fragment_storage {
    static constexpr int num_elements = 8;
    using element_type = T;
    using storage_element_type = T;
    T x[num_elements];
};
}  // namespace detail

template <typename Layout>
class fragment<matrix_a, 16, 16, 16, __half, Layout> : public detail::fragment_storage<__half> {};
template <typename Layout>
class fragment<matrix_b, 16, 16, 16, __half, Layout> : public detail::fragment_storage<__half> {};
template <>
class fragment<accumulator, 16, 16, 16, float, void> : public detail::fragment_storage<float> {};

template <typename Use, int M, int N, int K, typename T, typename Layout, typename V>
inline void fill_fragment(fragment<Use, M, N, K, T, Layout>& f, const V& value) {
    T v;
    if constexpr (std::is_same<V, T>::value) v = value;
    else v = static_cast<T>(static_cast<float>(value));
    for (int i = 0; i < f.num_elements; ++i) f.x[i] = v;
}

namespace detail {
// Tile coordinates of element i of lane `lane` (see the layout above).
inline void element_rc(bool column_order, unsigned lane, int i, int* row, int* col) {
    const int major = int(lane / 2), minor = int(8 * (lane % 2)) + i;
    if (column_order) {
        *col = major;
        *row = minor;
    } else {
        *row = major;
        *col = minor;
    }
}
template <typename Layout>
constexpr bool is_col_major() {
    return false;
}
template <>
constexpr bool is_col_major<col_major>() {
    return true;
}
}  // namespace detail

// A tile of float16 from memory: element (r, c) at p[r*ldm + c] (row_major)
// or p[c*ldm + r] (col_major).
template <typename Layout>
inline void load_matrix_sync(fragment<matrix_a, 16, 16, 16, __half, Layout>& f, const __half* p, unsigned ldm) {
    const unsigned lane = hostgpu::wmma_detail::lane_id();
    for (int i = 0; i < 8; ++i) {
        int r, c;
        detail::element_rc(false, lane, i, &r, &c);
        f.x[i] = detail::is_col_major<Layout>() ? p[size_t(c) * ldm + r] : p[size_t(r) * ldm + c];
    }
}
template <typename Layout>
inline void load_matrix_sync(fragment<matrix_b, 16, 16, 16, __half, Layout>& f, const __half* p, unsigned ldm) {
    const unsigned lane = hostgpu::wmma_detail::lane_id();
    for (int i = 0; i < 8; ++i) {
        int r, c;
        detail::element_rc(true, lane, i, &r, &c);
        f.x[i] = detail::is_col_major<Layout>() ? p[size_t(c) * ldm + r] : p[size_t(r) * ldm + c];
    }
}
inline void load_matrix_sync(fragment<accumulator, 16, 16, 16, float>& f, const float* p, unsigned ldm,
                             layout_t layout) {
    const unsigned lane = hostgpu::wmma_detail::lane_id();
    for (int i = 0; i < 8; ++i) {
        int r, c;
        detail::element_rc(false, lane, i, &r, &c);
        f.x[i] = layout == mem_col_major ? p[size_t(c) * ldm + r] : p[size_t(r) * ldm + c];
    }
}
inline void store_matrix_sync(float* p, const fragment<accumulator, 16, 16, 16, float>& f, unsigned ldm,
                              layout_t layout) {
    const unsigned lane = hostgpu::wmma_detail::lane_id();
    for (int i = 0; i < 8; ++i) {
        int r, c;
        detail::element_rc(false, lane, i, &r, &c);
        (layout == mem_col_major ? p[size_t(c) * ldm + r] : p[size_t(r) * ldm + c]) = f.x[i];
    }
}

// d = a*b + c, a warp collective of the full warp.
template <typename LayoutA, typename LayoutB>
inline void mma_sync(fragment<accumulator, 16, 16, 16, float>& d, const fragment<matrix_a, 16, 16, 16, __half, LayoutA>& a,
                     const fragment<matrix_b, 16, 16, 16, __half, LayoutB>& b,
                     const fragment<accumulator, 16, 16, 16, float>& c) {
    hostgpu::wmma_detail::mma_lane_in in;
    for (int i = 0; i < 8; ++i) {
        in.a[i] = __half_as_ushort(a.x[i]);
        in.b[i] = __half_as_ushort(b.x[i]);
        in.c[i] = c.x[i];
    }
    const hostgpu::wmma_detail::mma_lane_out out = hostgpu::wmma_detail::mma_16x16x16(in);
    for (int i = 0; i < 8; ++i) d.x[i] = out.d[i];
}

}  // namespace wmma
}  // namespace nvcuda
