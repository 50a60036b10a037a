// Compiler glue shared by the host platform's headers. Function qualifiers
// (__host__, __device__, __global__, ...) belong to hostgpu/device.h.
#ifndef HOSTGPU_HOST_DEFINES_H
#define HOSTGPU_HOST_DEFINES_H

#ifndef __align__
#define __align__(n) __attribute__((aligned(n)))
#endif

#endif  // HOSTGPU_HOST_DEFINES_H
