// Element sizes and status messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kavel.h"

TEST(TypeSize, EveryCodeAndTheGaps) {
    const struct { int code; uint64_t bytes; } cases[] = {
        {0, 4}, {2, 2}, {4, 8}, {6, 4}, {10, 4}, {11, 8}, {14, 2}, {15, 4}, {16, 8}, {17, 16},
        {1, 0}, {3, 0}, {5, 0}, {7, 0}, {8, 0}, {9, 0}, {12, 0}, {13, 0}, {18, 0}, {-1, 0},
        {INT32_MIN, 0}, {INT32_MAX, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(kavel_type_size(c.code), c.bytes) << "type " << c.code;
}

TEST(ErrorString, EveryMessage) {
    const struct { int code; const char* text; } cases[] = {
        {0, "Success"},
        {1, "Invalid argument"},
        {2, "Invalid dimensions"},
        {3, "Unsupported data type"},
        {4, "Null pointer argument"},
        {5, "Invalid handle"},
        {10, "Memory allocation failed"},
        {11, "Insufficient device memory"},
        {12, "Insufficient host memory"},
        {20, "Device not supported"},
        {21, "Insufficient compute capability"},
        {22, "Device not available"},
        {23, "Device mismatch"},
        {30, "CUDA driver error"},
        {31, "CUDA runtime error"},
        {32, "CUDA kernel launch failed"},
        {33, "CUDA synchronization failed"},
        {34, "CUDA memory copy failed"},
        {40, "cuBLAS library error"},
        {41, "cuSOLVER library error"},
        {42, "cuFFT library error"},
        {43, "NVTX error"},
        {50, "Algorithm execution failed"},
        {51, "Algorithm failed to converge"},
        {52, "Numerical instability detected"},
        {60, "Library not initialized"},
        {61, "Library already initialized"},
        {62, "Invalid library state"},
        {63, "Out of bounds index"},
        {100, "Internal error"},
        {101, "Unknown error"},
    };
    bool has_message[102] = {};
    for (const auto& c : cases) {
        EXPECT_STREQ(kavel_error_string(c.code), c.text) << "status " << c.code;
        has_message[c.code] = true;
    }
    // Every other value, returned codes 6, 7 and 13 included, takes the fallback.
    for (int code = -3; code <= 105; ++code) {
        if (code >= 0 && code <= 101 && has_message[code]) continue;
        EXPECT_STREQ(kavel_error_string(code), "Unrecognized error code") << "status " << code;
    }
    EXPECT_STREQ(kavel_error_string(INT32_MIN), "Unrecognized error code");
    EXPECT_STREQ(kavel_error_string(INT32_MAX), "Unrecognized error code");
}

TEST(ErrorString, StaticStorage) {
    EXPECT_EQ(kavel_error_string(23), kavel_error_string(23));
    EXPECT_EQ(kavel_error_string(6), kavel_error_string(102));
    EXPECT_NE(kavel_error_string(0), nullptr);
}
