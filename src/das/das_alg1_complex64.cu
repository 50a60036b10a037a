// Algorithm-1 launchers and kernels for complex float64 channel data.
#include "das/das_alg1_launch.h"

KAVEL_DAS_ALG1_INSTANTIATE(double2, double2, double2)
