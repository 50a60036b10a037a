// Algorithm-1 launchers and kernels for channel data read as complex float16 (complex float16 data, and complex float32 data in precision mode 1).
#include "das/das_alg1_launch.h"

KAVEL_DAS_ALG1_INSTANTIATE(float2, __half2, float2)
KAVEL_DAS_ALG1_INSTANTIATE(__half2, __half2, float2)
