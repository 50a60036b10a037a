// Algorithm-1 launchers and kernels for float64 channel data read as float32 (precision mode 2).
#include "das/das_alg1_launch.h"

KAVEL_DAS_ALG1_INSTANTIATE(double, float, double)
