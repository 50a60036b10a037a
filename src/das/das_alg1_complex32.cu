// Algorithm-1 launchers and kernels for complex float32 channel data.
#include "das/das_alg1_launch.h"

KAVEL_DAS_ALG1_INSTANTIATE(float2, float2, float2)
