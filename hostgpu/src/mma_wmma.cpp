// nvcuda::wmma m16n16k16 multiply-accumulate: exact products and sums,
// rounded once to float32. See mma.h for the fragment layout.
#include <mma.h>

#include <hostgpu/device.h>
#include <hostgpu/warp.h>

#include "mma_exact.h"

namespace hostgpu {
namespace wmma_detail {

// Each lane holds eight consecutive elements of one row of A and C, namely row lane/2 starting at
// column 8*(lane%2). It also holds the same span of one column of B. For example, lane 5 carries
// row 2, columns 8 to 15.
void mma_16x16x16_math(const mma_lane_in* lanes, mma_lane_out* d) {
    double a[16][16], b[16][16];
    float c[16][16];
    for (int lane = 0; lane < 32; ++lane) {
        const int major = lane / 2, minor0 = 8 * (lane % 2);
        for (int i = 0; i < 8; ++i) {
            a[major][minor0 + i] = fp16::to_float(lanes[lane].a[i]);  // row-major
            b[minor0 + i][major] = fp16::to_float(lanes[lane].b[i]);  // column-major
            c[major][minor0 + i] = lanes[lane].c[i];
        }
    }
    for (int lane = 0; lane < 32; ++lane) {
        const int row = lane / 2, col0 = 8 * (lane % 2);
        for (int i = 0; i < 8; ++i) {
            mma_detail::exact_sum sum;
            // Sixteen exact products plus the addend are summed with no intermediate rounding.
            for (int k = 0; k < 16; ++k) sum.add(a[row][k] * b[k][col0 + i]);  // exact in double
            sum.add(c[row][col0 + i]);
            d[lane].d[i] = sum.round_to_float();
        }
    }
}

mma_lane_out mma_16x16x16(const mma_lane_in& in) {
    return warp_collective<mma_lane_in, mma_lane_out>(
        0xFFFFFFFFu, in, [](const mma_lane_in* ins, mma_lane_out* outs, unsigned) { mma_16x16x16_math(ins, outs); },
        "nvcuda::wmma::mma_sync");
}

unsigned lane_id() {
    // Threads are numbered linearly with x varying fastest and then split into groups of 32. For
    // example, with blockDim (16,4,1), thread (3,2,0) is 35, which is lane 3.
    const unsigned linear = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
    return linear % 32u;
}

}  // namespace wmma_detail
}  // namespace hostgpu
