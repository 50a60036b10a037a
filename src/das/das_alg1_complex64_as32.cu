// Algorithm-1 launchers and kernels for complex float64 channel data read as complex float32 (precision mode 2).
#include "das/das_alg1_launch.h"

KAVEL_DAS_ALG1_INSTANTIATE(double2, float2, double2)
