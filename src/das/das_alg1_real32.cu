// Algorithm-1 launchers and kernels for float32 channel data read as float32.
#include "das/das_alg1_launch.h"

KAVEL_DAS_ALG1_INSTANTIATE(float, float, float)
