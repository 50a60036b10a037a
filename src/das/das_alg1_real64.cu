// Algorithm-1 launchers and kernels for float64 channel data.
#include "das/das_alg1_launch.h"

KAVEL_DAS_ALG1_INSTANTIATE(double, double, double)
