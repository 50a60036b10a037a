// CUDA's built-in vector types for the host platform: the complete set, with
// the sizes and alignments the CUDA programming guide lists, plus dim3.
#ifndef __VECTOR_TYPES_H__
#define __VECTOR_TYPES_H__

#include "host_defines.h"


struct __align__(1) char1 { signed char x; };
struct __align__(2) char2 { signed char x; signed char y; };
struct __align__(1) char3 { signed char x; signed char y; signed char z; };
struct __align__(4) char4 { signed char x; signed char y; signed char z; signed char w; };

struct __align__(1) uchar1 { unsigned char x; };
struct __align__(2) uchar2 { unsigned char x; unsigned char y; };
struct __align__(1) uchar3 { unsigned char x; unsigned char y; unsigned char z; };
struct __align__(4) uchar4 { unsigned char x; unsigned char y; unsigned char z; unsigned char w; };

struct __align__(2) short1 { short x; };
struct __align__(4) short2 { short x; short y; };
struct __align__(2) short3 { short x; short y; short z; };
struct __align__(8) short4 { short x; short y; short z; short w; };

struct __align__(2) ushort1 { unsigned short x; };
struct __align__(4) ushort2 { unsigned short x; unsigned short y; };
struct __align__(2) ushort3 { unsigned short x; unsigned short y; unsigned short z; };
struct __align__(8) ushort4 { unsigned short x; unsigned short y; unsigned short z; unsigned short w; };

struct __align__(4) int1 { int x; };
struct __align__(8) int2 { int x; int y; };
struct __align__(4) int3 { int x; int y; int z; };
struct __align__(16) int4 { int x; int y; int z; int w; };

struct __align__(4) uint1 { unsigned int x; };
struct __align__(8) uint2 { unsigned int x; unsigned int y; };
struct __align__(4) uint3 { unsigned int x; unsigned int y; unsigned int z; };
struct __align__(16) uint4 { unsigned int x; unsigned int y; unsigned int z; unsigned int w; };

struct __align__(sizeof(long)) long1 { long x; };
struct __align__(2 * sizeof(long)) long2 { long x; long y; };
struct __align__(sizeof(long)) long3 { long x; long y; long z; };
struct __align__(16) long4 { long x; long y; long z; long w; };

struct __align__(sizeof(long)) ulong1 { unsigned long x; };
struct __align__(2 * sizeof(long)) ulong2 { unsigned long x; unsigned long y; };
struct __align__(sizeof(long)) ulong3 { unsigned long x; unsigned long y; unsigned long z; };
struct __align__(16) ulong4 { unsigned long x; unsigned long y; unsigned long z; unsigned long w; };

struct __align__(8) longlong1 { long long x; };
struct __align__(16) longlong2 { long long x; long long y; };
struct __align__(8) longlong3 { long long x; long long y; long long z; };
struct __align__(16) longlong4 { long long x; long long y; long long z; long long w; };

struct __align__(8) ulonglong1 { unsigned long long x; };
struct __align__(16) ulonglong2 { unsigned long long x; unsigned long long y; };
struct __align__(8) ulonglong3 { unsigned long long x; unsigned long long y; unsigned long long z; };
struct __align__(16) ulonglong4 { unsigned long long x; unsigned long long y; unsigned long long z; unsigned long long w; };

struct __align__(4) float1 { float x; };
struct __align__(8) float2 { float x; float y; };
struct __align__(4) float3 { float x; float y; float z; };
struct __align__(16) float4 { float x; float y; float z; float w; };

struct __align__(8) double1 { double x; };
struct __align__(16) double2 { double x; double y; };
struct __align__(8) double3 { double x; double y; double z; };
struct __align__(16) double4 { double x; double y; double z; double w; };

// 32-byte and 16-byte aligned four-component 64-bit vectors (CUDA 13).
struct __align__(16) long4_16a { long x; long y; long z; long w; };
struct __align__(32) long4_32a { long x; long y; long z; long w; };
struct __align__(16) ulong4_16a { unsigned long x; unsigned long y; unsigned long z; unsigned long w; };
struct __align__(32) ulong4_32a { unsigned long x; unsigned long y; unsigned long z; unsigned long w; };
struct __align__(16) longlong4_16a { long long x; long long y; long long z; long long w; };
struct __align__(32) longlong4_32a { long long x; long long y; long long z; long long w; };
struct __align__(16) ulonglong4_16a { unsigned long long x; unsigned long long y; unsigned long long z; unsigned long long w; };
struct __align__(32) ulonglong4_32a { unsigned long long x; unsigned long long y; unsigned long long z; unsigned long long w; };
struct __align__(16) double4_16a { double x; double y; double z; double w; };
struct __align__(32) double4_32a { double x; double y; double z; double w; };

typedef struct char1 char1;
typedef struct char2 char2;
typedef struct char3 char3;
typedef struct char4 char4;
typedef struct uchar1 uchar1;
typedef struct uchar2 uchar2;
typedef struct uchar3 uchar3;
typedef struct uchar4 uchar4;
typedef struct short1 short1;
typedef struct short2 short2;
typedef struct short3 short3;
typedef struct short4 short4;
typedef struct ushort1 ushort1;
typedef struct ushort2 ushort2;
typedef struct ushort3 ushort3;
typedef struct ushort4 ushort4;
typedef struct int1 int1;
typedef struct int2 int2;
typedef struct int3 int3;
typedef struct int4 int4;
typedef struct uint1 uint1;
typedef struct uint2 uint2;
typedef struct uint3 uint3;
typedef struct uint4 uint4;
typedef struct long1 long1;
typedef struct long2 long2;
typedef struct long3 long3;
typedef struct long4 long4;
typedef struct ulong1 ulong1;
typedef struct ulong2 ulong2;
typedef struct ulong3 ulong3;
typedef struct ulong4 ulong4;
typedef struct longlong1 longlong1;
typedef struct longlong2 longlong2;
typedef struct longlong3 longlong3;
typedef struct longlong4 longlong4;
typedef struct ulonglong1 ulonglong1;
typedef struct ulonglong2 ulonglong2;
typedef struct ulonglong3 ulonglong3;
typedef struct ulonglong4 ulonglong4;
typedef struct float1 float1;
typedef struct float2 float2;
typedef struct float3 float3;
typedef struct float4 float4;
typedef struct double1 double1;
typedef struct double2 double2;
typedef struct double3 double3;
typedef struct double4 double4;
typedef struct long4_16a long4_16a;
typedef struct long4_32a long4_32a;
typedef struct ulong4_16a ulong4_16a;
typedef struct ulong4_32a ulong4_32a;
typedef struct longlong4_16a longlong4_16a;
typedef struct longlong4_32a longlong4_32a;
typedef struct ulonglong4_16a ulonglong4_16a;
typedef struct ulonglong4_32a ulonglong4_32a;
typedef struct double4_16a double4_16a;
typedef struct double4_32a double4_32a;

#ifdef __cplusplus
// Grid and block extents. Unspecified components are 1; constexpr so that
// built-in variables of this type can be constant-initialised.
struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
    constexpr operator uint3() const { return uint3{x, y, z}; }
};
#else
typedef struct dim3 { unsigned int x, y, z; } dim3;
#endif

#endif  // __VECTOR_TYPES_H__
