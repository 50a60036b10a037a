// Shared fixture of the core tests: a fresh platform, one context, and a leak
// check of device memory and library handles when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <hostgpu/testing.h>

#include "core/context.h"

namespace hg = hostgpu::testing;

// Platform resources that a test must give back.
struct live_resources {
    size_t allocations = hg::live_allocations();
    int blas = hg::live_blas_handles();
    int solver = hg::live_solver_handles();
    int streams = hg::live_streams();
    int events = hg::live_events();

    void expect_unchanged() const {
        EXPECT_EQ(hg::live_allocations(), allocations);
        EXPECT_EQ(hg::live_blas_handles(), blas);
        EXPECT_EQ(hg::live_solver_handles(), solver);
        EXPECT_EQ(hg::live_streams(), streams);
        EXPECT_EQ(hg::live_events(), events);
    }
};

class platform_test : public ::testing::Test {
protected:
    void SetUp() override {
        hg::reset();
        (void)cudaGetLastError();
        before = live_resources();
    }
    void TearDown() override {
        hg::reset();
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "a failure was left latched";
        before.expect_unchanged();
    }
    live_resources before;
};

class context_test : public platform_test {
protected:
    void SetUp() override {
        platform_test::SetUp();
        ASSERT_EQ(kavel_create(&ctx), KAVEL_STATUS_SUCCESS);
    }
    void TearDown() override {
        if (ctx != nullptr) {
            EXPECT_EQ(kavel_destroy(ctx), KAVEL_STATUS_SUCCESS);
        }
        ctx = nullptr;
        platform_test::TearDown();
    }
    kavel_context* ctx = nullptr;
};
