// Host-side tensor descriptor and the layout predicates every operation uses.
#pragma once

#include <cstdint>
#include <vector>

#include "kavel.h"

struct kavel_tensor_desc {
    std::vector<int64_t> shape;    // extents, outermost first
    std::vector<int64_t> strides;  // element strides, same length as shape
    int32_t type = 0;              // kavel_data_type code

    kavel_tensor_desc() = default;
    // Takes both arrays over.
    kavel_tensor_desc(std::vector<int64_t>&& shape_, std::vector<int64_t>&& strides_, int32_t type_);
    // Takes the shape over and gives it dense row-major strides.
    kavel_tensor_desc(std::vector<int64_t>&& shape_, int32_t type_);

    int64_t rank() const { return static_cast<int64_t>(shape.size()); }
};

namespace kavel {

// Dense row-major strides of a shape (signed 64-bit, wrapping, no overflow test).
std::vector<int64_t> dense_strides(const std::vector<int64_t>& shape);

}  // namespace kavel

// True when every element count and every element offset of the descriptor fits
// in a signed 32-bit integer: the element count (product of the extents) and the
// span (sum over extents above 1 of (extent - 1) * |stride|) are both at most
// 2147483647. Computed exactly: a negative extent, or a count or span that
// leaves the signed 64-bit range, gives false.
bool fits_int32_indexing(const kavel_tensor_desc& desc);

// True when the strides are exactly the dense row-major strides of the shape.
bool is_dense_row_major(const kavel_tensor_desc& desc);
