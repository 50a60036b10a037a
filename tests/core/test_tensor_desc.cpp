// Tensor descriptors and the layout predicates.
#include <gtest/gtest.h>

#include <vector>

#include "core/tensor_desc.h"
#include "host_alloc_fault.h"

namespace {

using shape_t = std::vector<int64_t>;

kavel_tensor_desc make(shape_t shape, shape_t strides) {
    return kavel_tensor_desc(std::move(shape), std::move(strides), KAVEL_TYPE_FLOAT32);
}

}  // namespace

TEST(CreateTensorDesc, ArgumentChecksInOrder) {
    const int64_t shape[2] = {2, 3};
    kavel_tensor_desc* const sentinel = reinterpret_cast<kavel_tensor_desc*>(0x1234);
    kavel_tensor_desc* out = sentinel;
    // Invalid arguments are 1 even when the type is invalid too.
    EXPECT_EQ(kavel_create_tensor_desc(nullptr, 2, shape, nullptr, 0), 1);
    EXPECT_EQ(kavel_create_tensor_desc(&out, 0, shape, nullptr, 1), 1);
    EXPECT_EQ(kavel_create_tensor_desc(&out, -1, shape, nullptr, 18), 1);
    EXPECT_EQ(kavel_create_tensor_desc(&out, 2, nullptr, nullptr, 1), 1);
    EXPECT_EQ(kavel_create_tensor_desc(&out, 2, shape, nullptr, 1), 3);
    EXPECT_EQ(kavel_create_tensor_desc(&out, 2, shape, nullptr, 18), 3);
    EXPECT_EQ(kavel_create_tensor_desc(&out, 2, shape, nullptr, -1), 3);
    EXPECT_EQ(out, sentinel);
    // Size-only codes are accepted.
    for (int type : {10, 11}) {
        ASSERT_EQ(kavel_create_tensor_desc(&out, 2, shape, nullptr, type), 0);
        EXPECT_EQ(out->type, type);
        EXPECT_EQ(kavel_destroy_tensor_desc(out), 0);
    }
    EXPECT_EQ(kavel_destroy_tensor_desc(nullptr), 0);
}

TEST(CreateTensorDesc, StoresShapeAndStrides) {
    const struct { shape_t shape; shape_t strides; bool given; shape_t expected; } cases[] = {
        {{2, 3, 4}, {}, false, {12, 4, 1}},
        {{7}, {}, false, {1}},
        {{5, 0, 3}, {}, false, {0, 3, 1}},
        {{2, -3}, {}, false, {-3, 1}},
        {{4, 2}, {-1, 0}, true, {-1, 0}},
        {{3, 5}, {1, 3}, true, {1, 3}},
    };
    for (const auto& c : cases) {
        kavel_tensor_desc* d = nullptr;
        ASSERT_EQ(kavel_create_tensor_desc(&d, static_cast<int64_t>(c.shape.size()), c.shape.data(),
                                           c.given ? c.strides.data() : nullptr, KAVEL_TYPE_COMPLEX_INT16),
                  0);
        EXPECT_EQ(d->shape, c.shape);
        EXPECT_EQ(d->strides, c.expected);
        EXPECT_EQ(d->type, KAVEL_TYPE_COMPLEX_INT16);
        EXPECT_EQ(d->rank(), static_cast<int64_t>(c.shape.size()));
        kavel_destroy_tensor_desc(d);
    }
}

TEST(CreateTensorDesc, HostMemoryExhausted) {
    const int64_t shape[3] = {2, 3, 4};
    const int64_t strides[3] = {1, 2, 6};
    kavel_tensor_desc* const sentinel = reinterpret_cast<kavel_tensor_desc*>(0x1234);
    // Fail each host allocation of the creation in turn, with and without
    // strides: the extents, then the record, then the strides are allocated.
    const std::vector<size_t> order{3 * sizeof(int64_t), sizeof(kavel_tensor_desc), 3 * sizeof(int64_t)};
    for (const int64_t* s : {static_cast<const int64_t*>(nullptr), strides}) {
        std::vector<size_t> sizes;
        for (int k = 1;; ++k) {
            kavel_tensor_desc* out = sentinel;
            host_alloc_fault fault(k);
            const int status = kavel_create_tensor_desc(&out, 3, shape, s, 0);
            const bool fired = fault.fired();
            fault.disarm();
            if (!fired) {
                ASSERT_EQ(status, 0);
                kavel_destroy_tensor_desc(out);
                break;
            }
            sizes.push_back(fault.failed_size());
            EXPECT_EQ(status, 10) << "allocation " << k;
            EXPECT_EQ(out, sentinel);
        }
        EXPECT_EQ(sizes, order) << (s ? "with strides" : "dense strides");
    }
    // A rank whose extents cannot be held at all.
    kavel_tensor_desc* out = sentinel;
    EXPECT_EQ(kavel_create_tensor_desc(&out, INT64_MAX, shape, nullptr, 0), 10);
    EXPECT_EQ(out, sentinel);
}

TEST(TensorDesc, InternalConstructors) {
    shape_t shape{2, 3};
    const int64_t* storage = shape.data();
    kavel_tensor_desc dense(std::move(shape), KAVEL_TYPE_FLOAT16);
    EXPECT_EQ(dense.shape.data(), storage);  // taken over, not copied
    EXPECT_EQ(dense.strides, (shape_t{3, 1}));
    EXPECT_EQ(dense.type, KAVEL_TYPE_FLOAT16);
    kavel_tensor_desc copy = dense;
    EXPECT_EQ(copy.shape, dense.shape);
    EXPECT_NE(copy.shape.data(), dense.shape.data());
}

TEST(DenseStrides, WrapsWithoutTest) {
    EXPECT_EQ(kavel::dense_strides({}), shape_t{});
    EXPECT_EQ(kavel::dense_strides({5, 0, 3}), (shape_t{0, 3, 1}));
    // 2^32 * 2^32 wraps to 0 in 64 bits.
    EXPECT_EQ(kavel::dense_strides({3, int64_t(1) << 32, int64_t(1) << 32}),
              (shape_t{0, int64_t(1) << 32, 1}));
}

TEST(FitsInt32Indexing, Cases) {
    const int64_t big = int64_t(1) << 40;
    const struct { shape_t shape; shape_t strides; bool fits; } cases[] = {
        {{2147483647}, {1}, true},
        {{2147483648}, {1}, false},                      // count
        {{3}, {1073741824}, false},                      // span 2^31
        {{1}, {big}, true},                              // extent 1 adds nothing
        {{4, 0}, {0, 1}, true},                          // count 0, span 0
        {{2}, {-2147483647}, true},
        {{2}, {-2147483648}, false},
        {{46341, 46341}, {46341, 1}, false},             // count 2147488281
        {{46340, 46340}, {46340, 1}, true},
        {{2, 2}, {1073741823, 1}, true},                 // span 1073741824
        {{3, 2}, {1073741823, 1}, true},                 // span 2147483647
        {{3, 3}, {1073741823, 1}, false},                // span 2147483648
        {{0, 3}, {INT64_MIN, 1}, true},                  // empty dimension, any stride
        // Negative extents describe no tensor.
        {{-1}, {1}, false},
        {{-1, -1}, {1, 1}, false},
        {{4, -2, 0}, {1, 1, 1}, false},
        // Products and spans that overflow 64 bits are refused, not wrapped.
        {{int64_t(1) << 32, int64_t(1) << 32}, {0, 0}, false},        // wraps to count 0
        {{int64_t(1) << 32, int64_t(1) << 32, 3}, {0, 0, 0}, false},  // wraps to 0 mid-product
        {{int64_t(1) << 32, int64_t(1) << 31, 0}, {0, 0, 1}, true},   // exactly empty
        {{2}, {INT64_MIN}, false},                                    // |stride| overflows
        {{3}, {int64_t(1) << 62}, false},                             // (extent-1)*|stride| overflows
        {{2, 2}, {INT64_MAX, INT64_MAX}, false},                      // sum overflows
        {{INT64_MAX}, {1}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fits_int32_indexing(make(c.shape, c.strides)), c.fits)
            << "shape[0] " << c.shape[0] << " rank " << c.shape.size();
    }
}

TEST(IsDenseRowMajor, Cases) {
    const struct { shape_t shape; shape_t strides; bool dense; } cases[] = {
        {{2, 3}, {3, 1}, true},
        {{1, 3}, {0, 1}, false},
        {{1, 3}, {3, 1}, true},
        {{3, 1}, {1, 1}, true},
        {{3, 1}, {1, 7}, false},
        {{5, 0, 3}, {0, 3, 1}, true},
        {{2, 3}, {1, 2}, false},
        {{2, 3}, {-3, -1}, false},
        {{}, {}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_dense_row_major(make(c.shape, c.strides)), c.dense) << "rank " << c.shape.size();
    }
}
