// Tensor descriptors: creation, destruction and the layout predicates.
#include "tensor_desc.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

kavel_tensor_desc::kavel_tensor_desc(std::vector<int64_t>&& shape_, std::vector<int64_t>&& strides_, int32_t type_)
    : shape(std::move(shape_)), strides(std::move(strides_)), type(type_) {}

kavel_tensor_desc::kavel_tensor_desc(std::vector<int64_t>&& shape_, int32_t type_)
    : shape(std::move(shape_)), strides(kavel::dense_strides(shape)), type(type_) {}

namespace {

// Signed 64-bit product with two's-complement wrap-around (no undefined
// behaviour on overflow).
int64_t wrapping_mul(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

}  // namespace

namespace kavel {

std::vector<int64_t> dense_strides(const std::vector<int64_t>& shape) {
    std::vector<int64_t> strides(shape.size());
    int64_t expected = 1;
    for (size_t k = shape.size(); k-- > 0;) {
        strides[k] = expected;
        expected = wrapping_mul(expected, shape[k]);
    }
    return strides;
}

}  // namespace kavel

bool fits_int32_indexing(const kavel_tensor_desc& desc) {
    constexpr int64_t limit = 2147483647;
    // A negative extent describes no valid tensor; refusing it keeps the
    // element count and every index derived from it non-negative.
    bool empty = false;
    for (int64_t extent : desc.shape) {
        if (extent < 0) return false;
        if (extent == 0) empty = true;
    }
    // Exact element count: 0 when any extent is 0, otherwise the product,
    // refused as soon as it leaves the signed 64-bit range.
    if (!empty) {
        int64_t count = 1;
        for (int64_t extent : desc.shape) {
            if (__builtin_mul_overflow(count, extent, &count)) return false;
        }
        if (count > limit) return false;
    }
    // Largest absolute element offset reachable, whatever the stride signs.
    int64_t span = 0;
    for (size_t k = 0; k < desc.shape.size(); ++k) {
        const int64_t extent = desc.shape[k];
        if (extent <= 1) continue;
        const int64_t stride = k < desc.strides.size() ? desc.strides[k] : 0;
        if (stride == INT64_MIN) return false;
        const int64_t magnitude = stride < 0 ? -stride : stride;
        int64_t reach = 0;
        if (__builtin_mul_overflow(extent - 1, magnitude, &reach)) return false;
        if (__builtin_add_overflow(span, reach, &span)) return false;
    }
    return span <= limit;
}

bool is_dense_row_major(const kavel_tensor_desc& desc) {
    if (desc.strides.size() != desc.shape.size()) return false;
    int64_t expected = 1;
    for (size_t k = desc.shape.size(); k-- > 0;) {
        if (desc.strides[k] != expected) return false;
        expected = wrapping_mul(expected, desc.shape[k]);
    }
    return true;
}

KAVEL_API int kavel_create_tensor_desc(kavel_tensor_desc** out, int64_t rank, const int64_t* shape,
                                       const int64_t* strides, int type) {
    if (out == nullptr || rank <= 0 || shape == nullptr) return KAVEL_STATUS_INVALID_ARGUMENT;
    if (kavel_type_size(type) == 0) return KAVEL_STATUS_UNSUPPORTED_DATA_TYPE;
    try {
        // A rank beyond what a vector can hold is host memory exhausted too.
        if (static_cast<uint64_t>(rank) > std::vector<int64_t>().max_size()) throw std::bad_alloc();
        const auto n = static_cast<size_t>(rank);
        // The extents, then the record, then the strides; a failure at any
        // step releases what the earlier ones took.
        std::vector<int64_t> extents(shape, shape + n);
        if (strides == nullptr) {
            *out = new kavel_tensor_desc(std::move(extents), type);
            return KAVEL_STATUS_SUCCESS;
        }
        std::unique_ptr<kavel_tensor_desc> desc(new kavel_tensor_desc());
        desc->strides.assign(strides, strides + n);
        desc->shape = std::move(extents);
        desc->type = type;
        *out = desc.release();
        return KAVEL_STATUS_SUCCESS;
    } catch (const std::bad_alloc&) {
        return KAVEL_STATUS_ALLOCATION_FAILED;
    } catch (const std::length_error&) {
        return KAVEL_STATUS_ALLOCATION_FAILED;
    }
}

KAVEL_API int kavel_destroy_tensor_desc(kavel_tensor_desc* desc) {
    delete desc;
    return KAVEL_STATUS_SUCCESS;
}
