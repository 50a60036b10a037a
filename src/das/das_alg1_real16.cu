// Algorithm-1 launchers and kernels for channel data read as float16 (float16 data, and float32 data in precision mode 1).
#include "das/das_alg1_launch.h"

KAVEL_DAS_ALG1_INSTANTIATE(float, __half, float)
KAVEL_DAS_ALG1_INSTANTIATE(__half, __half, float)
