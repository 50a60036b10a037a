// Host platform: the runtime API plus everything device code sees (function
// qualifiers, built-in variables, barriers, warp collectives and intrinsics).
#pragma once

#include <cuda_runtime_api.h>
#include <vector_functions.h>
#include <hostgpu/device.h>
#include <hostgpu/intrinsics.h>
