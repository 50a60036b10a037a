/*
 * kavel — GPU array imaging and tensor operations.
 *
 * Plain C interface (C99 and C++). Every function except kavel_type_size and
 * kavel_error_string returns a status code (KAVEL_STATUS_*), 0 meaning success.
 * Data pointers are device pointers; descriptors, scalars and label arrays live
 * in host memory and are read during the call only.
 *
 * Device pointers are never checked (only the interpolation functions refuse
 * null ones, with 4): a null, misaligned or wrong device pointer, or a buffer
 * shorter than its descriptor says, makes the kernel fault on the device. The
 * call that enqueued it may still return 0; the fault then surfaces as 31 from
 * later calls, and the device's context is unusable until the process resets
 * it. (The host flavour has no such protection: the process crashes.)
 */
#ifndef KAVEL_H
#define KAVEL_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(KAVEL_BUILDING)
#    define KAVEL_API __declspec(dllexport)
#  else
#    define KAVEL_API __declspec(dllimport)
#  endif
#else
#  define KAVEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* CUDA stream and event handles, declared the way the CUDA headers declare
 * them so callers need not include those headers. */
struct CUstream_st;
struct CUevent_st;
#if !defined(__DRIVER_TYPES_H__) && !defined(KAVEL_NO_CUDA_TYPEDEFS)
typedef struct CUstream_st* cudaStream_t;
typedef struct CUevent_st* cudaEvent_t;
#endif

/* CUDA vector types used in signatures; opaque here, layout-compatible with
 * CUDA's float3 / float4 (three and four consecutive floats). */
struct float3;
struct float4;

typedef struct kavel_context kavel_context;
typedef struct kavel_tensor_desc kavel_tensor_desc;
typedef struct kavel_contraction_plan kavel_contraction_plan;

typedef enum kavel_status {
    KAVEL_STATUS_SUCCESS = 0,
    KAVEL_STATUS_INVALID_ARGUMENT = 1,
    KAVEL_STATUS_INVALID_DIMENSIONS = 2,
    KAVEL_STATUS_UNSUPPORTED_DATA_TYPE = 3,
    KAVEL_STATUS_NULL_POINTER = 4,
    KAVEL_STATUS_INVALID_HANDLE = 5,
    KAVEL_STATUS_NOT_CONTIGUOUS = 6,
    KAVEL_STATUS_EXTENT_TOO_LARGE = 7,
    KAVEL_STATUS_ALLOCATION_FAILED = 10,
    KAVEL_STATUS_INSUFFICIENT_DEVICE_MEMORY = 11,
    KAVEL_STATUS_INSUFFICIENT_HOST_MEMORY = 12,
    KAVEL_STATUS_INVALID_DEVICE = 13,
    KAVEL_STATUS_DEVICE_NOT_SUPPORTED = 20,
    KAVEL_STATUS_INSUFFICIENT_COMPUTE_CAPABILITY = 21,
    KAVEL_STATUS_DEVICE_NOT_AVAILABLE = 22,
    KAVEL_STATUS_DEVICE_MISMATCH = 23,
    KAVEL_STATUS_CUDA_DRIVER_ERROR = 30,
    KAVEL_STATUS_CUDA_RUNTIME_ERROR = 31,
    KAVEL_STATUS_KERNEL_LAUNCH_FAILED = 32,
    KAVEL_STATUS_SYNCHRONIZATION_FAILED = 33,
    KAVEL_STATUS_MEMORY_COPY_FAILED = 34,
    KAVEL_STATUS_CUBLAS_ERROR = 40,
    KAVEL_STATUS_CUSOLVER_ERROR = 41,
    KAVEL_STATUS_CUFFT_ERROR = 42,
    KAVEL_STATUS_NVTX_ERROR = 43,
    KAVEL_STATUS_ALGORITHM_FAILED = 50,
    KAVEL_STATUS_NOT_CONVERGED = 51,
    KAVEL_STATUS_NUMERICAL_INSTABILITY = 52,
    KAVEL_STATUS_NOT_INITIALIZED = 60,
    KAVEL_STATUS_ALREADY_INITIALIZED = 61,
    KAVEL_STATUS_INVALID_STATE = 62,
    KAVEL_STATUS_OUT_OF_BOUNDS = 63,
    KAVEL_STATUS_INTERNAL_ERROR = 100,
    KAVEL_STATUS_UNKNOWN_ERROR = 101
} kavel_status;

typedef enum kavel_data_type {
    KAVEL_TYPE_FLOAT32 = 0,
    KAVEL_TYPE_FLOAT16 = 2,
    KAVEL_TYPE_COMPLEX_FLOAT32 = 4,
    KAVEL_TYPE_COMPLEX_FLOAT16 = 6,
    KAVEL_TYPE_INT32 = 10,          /* size only */
    KAVEL_TYPE_COMPLEX_INT32 = 11,  /* size only */
    KAVEL_TYPE_INT16 = 14,
    KAVEL_TYPE_COMPLEX_INT16 = 15,
    KAVEL_TYPE_FLOAT64 = 16,
    KAVEL_TYPE_COMPLEX_FLOAT64 = 17
} kavel_data_type;

/* precision_mode argument of the DAS functions */
typedef enum kavel_precision_mode {
    KAVEL_PRECISION_NATIVE = 0,   /* and every value other than 1 and 2 */
    KAVEL_PRECISION_FLOAT16 = 1,  /* (complex) float32 channel data held as (complex) float16 */
    KAVEL_PRECISION_FLOAT32 = 2   /* (complex) float64 channel data held as (complex) float32 */
} kavel_precision_mode;

/* algorithm argument of the DAS functions (0 also selects algorithm 1) */
typedef enum kavel_das_algorithm {
    KAVEL_DAS_ALG1 = 1,
    KAVEL_DAS_ALG2 = 2,
    KAVEL_DAS_ALG4 = 4
} kavel_das_algorithm;

/* ---- element types and status messages ---- */
/* Bytes per element of a kavel_data_type code: 4 (float32, int32), 2 (float16,
 * int16), 8 (complex float32, complex int32, float64), 4 (complex float16,
 * complex int16), 16 (complex float64); 0 for any other value. Complex values
 * are (real, imaginary) pairs, real part first. Never fails; any thread. */
KAVEL_API uint64_t kavel_type_size(int type);
/* Message of a status code: a static ASCII string that is never freed and
 * never null; "Unrecognized error code" for codes without a message (6, 7,
 * 13, negative or unknown values). Any thread. */
KAVEL_API const char* kavel_error_string(int status);

/* ---- tensor descriptors ---- */
/* A descriptor is a host object: the extents and the strides of a tensor and
 * its element type, without a data pointer. Data travel next to it as a device
 * pointer; the element at index (i0, ..., i[r-1]) lies at element offset
 * i0*strides[0] + ... + i[r-1]*strides[r-1] from that pointer.
 *
 * kavel_create_tensor_desc: out (host) receives the new descriptor; rank >= 1;
 * shape (host, rank int64 extents, outermost first); strides (host, rank int64
 * strides in ELEMENTS, not bytes, any sign, or NULL for dense row-major
 * strides: the last dimension contiguous); type: a kavel_data_type code. The
 * arrays are copied; nothing else is checked (extents, overlap).
 * Returns 0; 1 when out or shape is NULL or rank <= 0 (out untouched); 3 for
 * a type code of size 0; 10 when host memory runs out. */
KAVEL_API int kavel_create_tensor_desc(kavel_tensor_desc** out, int64_t rank, const int64_t* shape,
                                       const int64_t* strides, int type);
/* Releases a descriptor; NULL is accepted. Always 0. Operations copy the
 * descriptors they are given, so one may be destroyed as soon as the call that
 * used it has returned, even while its GPU work is pending. */
KAVEL_API int kavel_destroy_tensor_desc(kavel_tensor_desc* desc);

/* ---- library context ---- */
/* A context binds the library to the device that is current on the creating
 * thread and to one stream (the default stream until kavel_set_stream); it
 * holds the cuBLAS/cuSOLVER handles, a caching allocator for scratch memory
 * and a tracing domain. Use a context from one thread at a time, on a thread
 * whose current device is the context's: every operation checks it first
 * (31 when the current device cannot be read, 23 when it differs).
 *
 * kavel_create: out (host) receives the context. Returns 0; 4 for a NULL out;
 * 31 when the device or its properties cannot be read; 21 for a device below
 * compute capability 5.3; 40 / 41 when the cuBLAS / cuSOLVER handle cannot
 * be created; 12 when host memory runs out. On failure *out is NULL.
 * A context is created on any device from 5.3, but the library's GPU code is
 * built for 7.5 and above (CMAKE_CUDA_ARCHITECTURES; CUDA 13 compiles nothing
 * older): on a device below 7.5 the library's kernels have no code to run,
 * and every operation that launches one returns 31. */
KAVEL_API int kavel_create(kavel_context** out);
/* Releases the context and its cached scratch memory; the caller's stream is
 * not destroyed. Returns 0; 5 for NULL; 40 / 41 when destroying the cuBLAS /
 * cuSOLVER handle fails (the context is released all the same). */
KAVEL_API int kavel_destroy(kavel_context* ctx);
/* *out (host) = the context's stream (NULL: the default stream). Returns 0;
 * 5 for a NULL ctx; 4 for a NULL out. */
KAVEL_API int kavel_get_stream(kavel_context* ctx, struct CUstream_st** out);
/* Makes `stream` (a cudaStream_t, NULL for the default stream) the stream of
 * every later operation of the context; the caller keeps it alive. Returns 0;
 * 5 for a NULL ctx; 40 / 41 when binding it to the cuBLAS / cuSOLVER handle
 * fails (the context uses the new stream all the same). */
KAVEL_API int kavel_set_stream(kavel_context* ctx, struct CUstream_st* stream);

/* ---- devices and events ---- */
/* Device ordinals as the CUDA runtime numbers them; the current device is per
 * host thread. Events are cudaEvent_t handles owned by the caller. A failing
 * CUDA runtime call is 31 in every function below. */
/* *count (host) = number of devices. 4 for a NULL count. */
KAVEL_API int kavel_device_count(int* count);
/* *device (host) = the calling thread's current device; device must not be NULL. */
KAVEL_API int kavel_device_get(int* device);
/* Makes `device` current on the calling thread. 13 when it is negative or not
 * below the device count (the current device is unchanged). */
KAVEL_API int kavel_device_set(int device);
/* *event (host) = a new event with timing enabled. 4 for a NULL event. */
KAVEL_API int kavel_event_create(struct CUevent_st** event);
/* Destroys an event; NULL is accepted (0). */
KAVEL_API int kavel_event_destroy(struct CUevent_st* event);
/* Records `event` after the work enqueued so far on the context's stream.
 * 5 for a NULL ctx; 1 for a NULL event; then 31 / 23 from the device check. */
KAVEL_API int kavel_event_record(kavel_context* ctx, struct CUevent_st* event);
/* Blocks until the work the event captured has completed. 1 for a NULL event. */
KAVEL_API int kavel_event_synchronize(struct CUevent_st* event);
/* *ms (host) = milliseconds between two completed records. 4 for a NULL ms
 * (tested first); 1 for a NULL start or end. */
KAVEL_API int kavel_event_elapsed_time(struct CUevent_st* start, struct CUevent_st* end, float* ms);

/* ---- strided copy with element conversion ---- */
/* Copies the tensor that src_desc describes at `src` (device memory, any
 * strides, negative and zero included) into `dst` (device memory) in the dense
 * row-major layout of the same shape, converting the element type, on the
 * context's stream; returns without waiting. dst_desc must have the same shape
 * and dense row-major strides. Pairs (source -> destination): every type to
 * itself (float32, float16, complex float32, complex float16, int16, complex
 * int16, float64, complex float64); float32 -> float16 (round to nearest
 * even) and -> float64; float16 -> float32; complex float32 -> complex
 * float16 and -> complex float64; complex float16 -> complex float32; int16
 * -> float32 (the integer value); complex int16 -> complex float32; float64 ->
 * float32; complex float64 -> complex float32. Float32 subnormals become zero.
 * Pointers must be aligned to the element size (8 bytes for complex float32,
 * 16 for complex float64); src must stay unchanged until the stream has run
 * the copy.
 * Returns, first failure first: 5 (NULL ctx); 31 / 23 (device check);
 * 4 (NULL descriptor); 2 (ranks or extents differ, dst_desc not dense
 * row-major, or the source cannot be indexed with signed 32-bit offsets);
 * 3 (an unsupported type pair); 10 (host memory); 31 (scratch memory, upload
 * or launch failed, including an empty tensor, whose grid the runtime refuses). */
KAVEL_API int kavel_contiguous_copy(kavel_context* ctx, const kavel_tensor_desc* src_desc, const void* src,
                                    const kavel_tensor_desc* dst_desc, void* dst);

/* ---- gather and scatter along one axis, with element conversion ----
 * Both copy the slices of a tensor along dimension `axis` (0 = outermost) by a
 * device array of int32 positions, converting each element from the source
 * type to the destination type. Type pairs (source -> destination codes):
 * 0->0, 0->2, 2->0, 2->2, 4->4, 4->6, 6->4, 6->6, 14->14, 14->0, 15->15,
 * 15->4, 16->16, 17->17, with the conversions of kavel_contiguous_copy.
 * Descriptors are host memory, read during the call only; src, dst and
 * indices are device memory, aligned to the full element size; src and
 * indices must not overlap dst. The work is enqueued on the context's stream
 * and the call returns without waiting. Index values are not checked: each
 * must lie in [0, extent along `axis`) of the tensor it addresses.
 * Calls of one function on different streams or contexts of one device must
 * not overlap in time (they share one set of per-device tables); a gather
 * and a scatter may.
 *
 * kavel_gather: dst[c] = convert(src[c with c[axis] = indices[c[axis]]]) for
 * every coordinate c of the destination, which is dense row-major.
 *   src_desc/src: source of any strides (negative and zero included);
 *   dst_desc/dst: destination, dense row-major; along every dimension but
 *     `axis` its extent is at most the source's (the leading part is read);
 *   index_count: entries of `indices`, equal to the destination extent along
 *     `axis`; indices[j] is the source position of destination position j.
 * kavel_scatter: dst[c with c[axis] = indices[c[axis]]] = convert(src[c]) for
 * every coordinate c of the source, which is dense row-major; destination
 * elements whose position along `axis` no index names keep their contents.
 *   dst_desc/dst: destination of any strides; along every dimension but
 *     `axis` its extent is at least the source's;
 *   indices: one destination position per source position along `axis`
 *     (source extent along `axis` entries); of repeated positions one
 *     source slice's value is kept, never a sum.
 * Statuses, checked in this order: 5 null ctx; 31 current device
 * unreadable, 23 it is not the context's device; 4 null src_desc or
 * dst_desc; 3 type pair not listed; 2 ranks differ; 1 axis outside
 * [0, rank); 2 (gather only) destination extent along axis != index_count;
 * 2 the row-major side (gather: destination, scatter: source) not dense;
 * 2 a negative extent, or either tensor with more than 2147483647 elements
 * or an element offset beyond 2147483647; 2 the row-major side longer than
 * the other tensor along a dimension but `axis`, or non-empty while the
 * other tensor has extent 0 along `axis`; 31 rank above 16, an
 * empty tensor (the runtime refuses the empty launch), or a failing runtime
 * call (table upload, launch, earlier device fault); 10 host memory
 * exhausted (descriptor copies, host tables); 0 otherwise, nothing written
 * on any failure. */
KAVEL_API int kavel_gather(kavel_context* ctx, const kavel_tensor_desc* src_desc, const void* src,
                           const kavel_tensor_desc* dst_desc, void* dst, int axis, int64_t index_count,
                           const int32_t* indices);
KAVEL_API int kavel_scatter(kavel_context* ctx, const kavel_tensor_desc* src_desc, const void* src,
                            const kavel_tensor_desc* dst_desc, void* dst, int axis, const int32_t* indices);

/* ---- delay-and-sum beamforming ---- */
/* kavel_das: every pixel of every frame sums, over every transmit b and every
 * receive channel a, the channel data of (b, a) linearly interpolated at the
 * delay t = |pixel - channel a| + tx_delays[b][pixel], weighted by
 * apodization[b][pixel]; the image receives that sum (beta zero) or the sum
 * plus beta times its previous value. Work is enqueued on the context's stream.
 *
 * Units: every length and every delay is in SAMPLES OF TRAVEL (one unit = the
 * distance sound travels in one sampling period = sound speed / sampling
 * rate); there is no sound speed or sampling rate in the interface. A tap
 * counts when 0 <= floor(t) < samples - 1 and it passes the directivity test;
 * a tap that does not count (an infinite delay's included) adds nothing,
 * whatever its samples hold.
 *
 * Arguments (device memory unless noted; arrays aligned to their element size):
 *  ctx                  the context (its device must be current).
 *  channel_positions    one float3 (x, y, z) per receive channel.
 *  channel_directivity  one float4 per channel, 16-byte aligned: (nx, ny, nz) the
 *                       element's unit normal, w the acceptance cosine; a tap
 *                       counts only when the cosine of the angle between the
 *                       normal and the vector from the channel to the pixel is
 *                       greater than w. NULL: no directivity test.
 *  phase_per_sample     radians per sample of delay, complex data only: a tap's
 *                       weight is apodization * exp(i * phase_per_sample * t)
 *                       (2*pi*f_demod/f_s undoes demodulation by exp(-i*2*pi*f_demod*t)).
 *  rf_desc, rf          channel data, [channels][transmits][samples] (rank 3, one
 *                       frame) or [frames][channels][transmits][samples] (rank 4).
 *                       Samples must be contiguous (stride 1); other strides are
 *                       free (non-dense data is packed into scratch first):
 *                       data recorded transmit-major, [transmits][channels]
 *                       [samples], is described with its real strides
 *                       (shape {C, T, S}, strides {S, C*S, 1}), never as dense.
 *                       Element types: float32, float16, complex float32,
 *                       complex float16, float64, complex float64.
 *  pixel_positions      one float3 per pixel (the image points of one frame).
 *  tx_delays            float32, tx_delays[b][pixel]: delay in samples from the
 *                       start of the recording of transmit b to the wave's arrival
 *                       at the pixel. One row per transmit; rows lie P elements
 *                       apart, P = the image's leading stride (rank-4 data) or
 *                       the pixel count (rank-3 data): build the table at the
 *                       image's frame stride, not at the pixel count, when
 *                       frames are padded.
 *  apodization          float32, apodization[b][pixel], same layout as tx_delays.
 *  beta                 HOST pointer to one value OF THE IMAGE TYPE: float for
 *                       float32 and float16 data, two floats (re, im) for
 *                       complex float32 and complex float16, double for float64,
 *                       two doubles for complex float64. Zero: the image is
 *                       overwritten and never read.
 *  image_desc, image    image, [frames][pixel extents...] (rank-4 data; the
 *                       pixels of a frame are one run of `pixels` consecutive
 *                       elements, frames the leading stride apart) or [pixel
 *                       extents...] (rank-3 data). Type: float32 for float32
 *                       and float16 data, complex float32 for complex float32
 *                       and complex float16, float64 / complex float64 for
 *                       float64 / complex float64.
 *  precision_mode       KAVEL_PRECISION_FLOAT16: (complex) float32 data are read as
 *                       (complex) float16; KAVEL_PRECISION_FLOAT32: (complex)
 *                       float64 data are read as (complex) float32; any other
 *                       value: the data's own type. The image type never changes.
 *  algorithm            0 or KAVEL_DAS_ALG1: a thread per pixel, every type.
 *                       KAVEL_ALG1_TILE_SIZE (1, 2, 4, 8, 16) sets the frames
 *                       per GPU thread (default: the largest power of two <=
 *                       frames, at most 16; 8 for complex float64 and in
 *                       kavel_das_sparse).
 *                       KAVEL_DAS_ALG2: warp-cooperative; float32, float16 and
 *                       their complex types, rank-4 data, at most 4096
 *                       channels and 32767 samples; KAVEL_ALG2_M (pixels per
 *                       warp, lower bound, default 2) and KAVEL_ALG2_N (frames
 *                       per block row, upper bound, default 64) are read on
 *                       every call.
 *                       KAVEL_DAS_ALG4: sparse tensor cores; complex float32
 *                       and complex float16 data, compute capability 8.0 or
 *                       higher, at most 4096 channels. Complex float16 data,
 *                       and complex float32 data in precision mode 1, hold a
 *                       tap's weight apodization * exp(i * phase) in float16
 *                       (and its interpolation weights (1 - frac) and frac
 *                       times it as float16 products): parts of magnitude
 *                       65520 or more overflow (the pixel becomes inf or
 *                       NaN), parts below 2^-14 (6.1e-5) lose precision and
 *                       those of 2^-25 or less vanish. Complex float32 data
 *                       in other modes keep float32's range (TF32). Pixels
 *                       are formed in groups of eight, 8k to 8k + 7: a NaN or
 *                       infinite sample that a counting tap of one of them
 *                       reads can make the others NaN in that frame (it meets
 *                       their zero weights in the tensor-core products).
 *
 * Returns, in the order checked: 5 (NULL ctx); 31 / 23 (device check);
 * 4 (NULL descriptor or NULL beta); 3 (unsupported channel-data type, an image
 * type other than the one above, or an algorithm other than 0 / 1 for float64
 * types); 2 (a tensor that cannot be indexed with signed 32-bit offsets);
 * 1 (unknown algorithm code); 2 (channel-data rank not 3 / 4, image rank or
 * leading extent not matching the frames); 1 (samples not contiguous); 1 / 2
 * (KAVEL_ALG1_TILE_SIZE not a number or not a power of two / 0 or above 16);
 * 3 (precision_mode 1 with float16, complex float16, float64 or complex
 * float64 data; algorithm 4 takes complex float16 data in any mode);
 * 2 (layout, when there are pixels and frames: the image's pixel axes not one
 * dense run per frame, axes of extent 1 aside; several frames whose image
 * leading stride is below the pixel count, i.e. overlapping frames; several
 * transmits with a table row pitch P below the pixel count or a last table
 * index (transmits - 1) * P + pixels - 1 above 2147483647); 10 (host memory);
 * 31 (scratch memory, packing or launch failed, including zero pixels or
 * frames, or more tiles of frames than the grid allows). Algorithms 2 and 4
 * also return: 21 (algorithm 4 on a device below compute capability 8.0,
 * before the rank checks); 3 (algorithm 4 with real data); 2 (more than
 * 4096 channels; algorithm 2: rank-3 data, more than 32767 samples, frames
 * rounded up to N beyond 2147483647); 1 (no accepted (M, N) for the frame
 * count under KAVEL_ALG2_M / KAVEL_ALG2_N, e.g. 33 to 48 frames with the
 * defaults, and zero frames: no frame grouping exists). 0 means the work was
 * enqueued; the image is complete when the stream has run it. */
KAVEL_API int kavel_das(kavel_context* ctx, const struct float3* channel_positions,
                        const struct float4* channel_directivity, float phase_per_sample,
                        const kavel_tensor_desc* rf_desc, const void* rf,
                        const struct float3* pixel_positions, const float* tx_delays,
                        const float* apodization, const void* beta, const kavel_tensor_desc* image_desc,
                        void* image, int precision_mode, int algorithm);

/* kavel_das_sparse: as kavel_das, but each pixel sums its own list of
 * `entries_per_pixel` (>= 1, else 1) transmits: tx_indices (device, int32,
 * tx_indices[entry][pixel]) names the transmit of each entry, and tx_delays and
 * apodization hold one row per entry instead of per transmit (same row pitch).
 * An index outside [0, transmits) contributes nothing; a transmit listed twice
 * counts twice. algorithm must be 0 or 1 (else 1, after the type checks);
 * entries_per_pixel < 1 is 1, after the geometry checks. The table layout
 * refusals (2) count entries instead of transmits: with two or more entries,
 * a row pitch P below the pixel count, or (entries_per_pixel - 1) * P +
 * pixels - 1 above 2147483647. */
KAVEL_API int kavel_das_sparse(kavel_context* ctx, const struct float3* channel_positions,
                               const struct float4* channel_directivity, float phase_per_sample,
                               const kavel_tensor_desc* rf_desc, const void* rf,
                               const struct float3* pixel_positions, const float* tx_delays,
                               const float* apodization, int entries_per_pixel, const int32_t* tx_indices,
                               const void* beta, const kavel_tensor_desc* image_desc, void* image,
                               int precision_mode, int algorithm);

/* ---- rank-window projection ----
 * kavel_truncate_rank: out = U_w U_w^H X, where X is the n x m matrix `in` and
 * U_w holds the eigenvectors of its Gram matrix R = (1/m) X X^H whose ranks r,
 * counted from the largest eigenvalue (rank 0), satisfy rank_begin <= r < rank_end.
 * These are X's left singular vectors: the call keeps the singular components of
 * X ranked inside the window and removes the others.
 *   in_desc, out_desc  rank 2, the same shape [n][m] and the same element type:
 *                      KAVEL_TYPE_FLOAT32, _COMPLEX_FLOAT32, _FLOAT64 or
 *                      _COMPLEX_FLOAT64; n, m <= 2147483647. Both buffers are
 *                      read and written as dense row-major n x m (element (i, l)
 *                      at i*m + l); the descriptors' strides are not consulted.
 *   in, out            device memory; they must not overlap. They are not
 *                      checked for null.
 *   rank_begin, rank_end  the window, 0 <= rank_begin <= rank_end <= n.
 * The call waits once on the context's stream (for the eigensolver's verdict, so
 * also for the caller's earlier work there); the two final products are queued on
 * the stream, and `out` is complete when the stream reaches them. `out` is
 * written only by the last product: every failure leaves it untouched.
 * An empty matrix (n or m of 0) has nothing to project: after the checks below
 * the call returns 0 for any window inside [0, n] without touching the device,
 * and writes nothing (a window outside [0, n] is still 1, a reversed one 40).
 * Equal eigenvalues at a window edge leave the kept subspace to the solver's
 * choice of basis.
 * The Gram matrix is formed in the data's own type: float32 data whose squared
 * magnitudes leave the float32 range give a wrong projection or 41 -- |x|
 * below about 1e-19 (squares below the normal float32 range), or a row whose
 * m squared magnitudes sum above about 3e38 (|x| above about 1e19 / sqrt(m)).
 * Scale such data, or use float64.
 * Returns 0; 5 null ctx; 4 null descriptor; 23/31 the current device is not the
 * context's / cannot be read; 3 types differ or are not supported; 2 a rank other
 * than 2, shapes differ, or n or m negative or above 2147483647; 1 a window
 * outside [0, n]; 31 scratch memory, the status copy or the synchronisation
 * failed; 10 the solver's host workspace could not be allocated; 41 the
 * eigensolver failed or did not converge; 40 a cuBLAS call failed (a product,
 * or setting the context's cuBLAS handle to host pointer mode), including a
 * reversed window (rank_begin > rank_end), which is refused after the
 * eigensolver has run (at once for an empty matrix). */
KAVEL_API int kavel_truncate_rank(kavel_context* ctx, const kavel_tensor_desc* in_desc, const void* in,
                                  int32_t rank_begin, int32_t rank_end, const kavel_tensor_desc* out_desc,
                                  void* out);

/* ---- Green's-function operator ---- */
/* kavel_greens: out[b][t][k] = sum over s of G_k(t, s) * in[b][s][k], with
 * G_k(t, s) = exp(+i*kappa_k*r) / r and r = |target_t - source_s| (no 4*pi
 * factor; kappa_k in radians per position unit, used unscaled).
 *   ctx               library context; work is queued on its stream and the
 *                     call returns without waiting.
 *   source_positions  device, S float3 (x, y, z) points.
 *   wavenumbers       device, K float32 wavenumbers kappa_k.
 *   in_desc           host, rank 3 [B][S][K], dense row-major, type
 *                     KAVEL_TYPE_COMPLEX_FLOAT32 or KAVEL_TYPE_COMPLEX_FLOAT16.
 *   in                device, the amplitudes described by in_desc.
 *   target_positions  device, T float3 points.
 *   out_desc          host, rank 3 [B][T][K], dense row-major,
 *                     KAVEL_TYPE_COMPLEX_FLOAT32.
 *   out               device, the result; written only by the last step, so
 *                     untouched whenever the call fails.
 * Devices of compute capability 7.0 or higher use tensor cores: G and the
 * input are rounded to float16 (complex float32 input is converted first),
 * products accumulate in float32. Below 7.0 a scalar float32 kernel is used;
 * the default build has GPU code for 7.5 and above only, so on a device below
 * 7.5 the call returns 31 (no code to run) unless the library was built for
 * that device's architecture. A target on a source gives NaN for that target
 * and wavenumber. The data pointers are not checked for null.
 * Returns, checked in this order: 5 null ctx; 4 null in_desc or out_desc;
 * 31 or 23 from the device check; 3 unsupported in or out type; 2 rank not 3
 * or B or K differing between the descriptors; 7 an extent above 2147483647;
 * 6 a descriptor that is not dense row-major; 2 a negative extent, or B*S*K
 * or B*T*K above 2147483647; then 31 when scratch memory, a launch or a copy fails -- this
 * includes B, T or K of 0 (an empty grid), K above 65535, B above 2,097,120
 * (scalar) or 1,048,560 (tensor cores), and S of 0 with complex float32 input
 * on tensor cores (nothing to convert); 10 when host memory runs out.
 * S of 0 otherwise gives an all-zero out. */
KAVEL_API int kavel_greens(kavel_context* ctx, const struct float3* source_positions, const float* wavenumbers,
                           const kavel_tensor_desc* in_desc, const void* in, const struct float3* target_positions,
                           const kavel_tensor_desc* out_desc, void* out);

/* ---- tensor contraction ----
 * C[labels of C] = sum over the contracted labels of A[labels of A] * B[labels of B],
 * with plain products (complex values are never conjugated). Each int32 label
 * names one index; a label of A and B absent from C is summed over, a label of
 * A, B and C is a batch index, a label of exactly one of A and B must be in C.
 * Labels within one operand must be distinct. */

/* Plans C = A * B. ctx: context (null: 5). out (host): receives the plan.
 * desc_a, desc_b, desc_c (host): the operands; one element type for all
 * three; C dense row-major; A and B any strides. modes_a, modes_b, modes_c
 * (host int32 arrays, as many entries as the rank of their descriptor): the
 * labels. Takes device workspaces for the permuting copies from ctx's caching
 * allocator (ctx must outlive the plan). Returns 0; 5 ctx null; 4 any other
 * pointer null; 31/23 device check; 2 C not dense row-major or an extent
 * below 1; 3 element types differ; (*out untouched so far, null from here)
 * 10 host memory; 1 a label of C in neither input, a free label missing from
 * C, a label summed over one operand only, a label repeated within one
 * operand, or unequal extents of one label; 2 sizes beyond 64 bits; 100 no
 * arrangement found; 31 a workspace cannot be taken. Blocks no device work. */
KAVEL_API int kavel_create_contraction(kavel_context* ctx, kavel_contraction_plan** out,
                                       const kavel_tensor_desc* desc_a, const int32_t* modes_a,
                                       const kavel_tensor_desc* desc_b, const int32_t* modes_b,
                                       const kavel_tensor_desc* desc_c, const int32_t* modes_c);

/* Executes a plan on the context's stream without waiting: a, b (device, laid
 * out as the plan's descriptors say), c (device, dense row-major, written
 * whole). Element types float32, float16 (matrix products accumulate in
 * float16, a plain dot product in float32), complex float32, float64, complex
 * float64. Returns 0; 5 ctx null; 4 plan null; 31/23 device check; 3 another
 * element type (complex float16 included); 2 an operand or the result
 * beyond 32-bit indexing (nothing computed); 31 a runtime failure; 40 a
 * cuBLAS call failed (the product, or setting the pointer mode of the
 * context's cuBLAS handle); 10 host memory. A failed execution leaves nothing
 * behind that affects later calls in the context. Executions of a plan that
 * holds workspaces must not overlap on the device. */
KAVEL_API int kavel_contraction(kavel_context* ctx, const kavel_contraction_plan* plan, const void* a,
                                const void* b, void* c);

/* Releases a plan (null accepted; ctx not used) and returns its workspaces to
 * the creating context's allocator, in that context's stream order. Call it
 * after the plan's executions on other streams have completed. Returns 0. */
KAVEL_API int kavel_destroy_contraction(kavel_context* ctx, kavel_contraction_plan* plan);

/* ---- grid-to-point interpolation ----
 * A plan holds a structured grid of nx x ny x nz vertices (vertex (x, y, z) at
 * index x + nx*(y + ny*z)), split into six tetrahedra per cell, with a
 * bridge across every face between two cells (below), and entered into a
 * spatial hash. Fields given on the vertices are sampled at query points by
 * the vertex with the largest barycentric weight in the containing
 * tetrahedron (mode 0) or by barycentric interpolation (any other mode);
 * points outside the grid receive a fill value. A plan keeps no context and
 * is used by one call at a time. Device arrays are plain runtime allocations
 * on the calling thread's current device; array fills, uploads, sorts and
 * searches run on the legacy default stream and the calling thread waits for
 * them. These functions make no device check. */
typedef struct kavel_interpolation_plan kavel_interpolation_plan;

/* Working range of point location. Each tetrahedron is measured once, when
 * the plan is made, in double precision on the float32 vertex positions:
 * its determinant det, the doubled areas |F_k| of its faces (so its heights
 * are |det| / |F_k|), P = |e1| |e2| |e3| (the edges from its first vertex),
 * its longest edge Lmax, and m = its largest vertex coordinate magnitude +
 * Lmax.
 *  - Flat: its smallest height is at most 2^-22 * m (coordinate rounding),
 *    or its determinant is not finite, or its float32 determinant
 *    overflows (coordinates beyond about 1e12). A flat tetrahedron holds no
 *    point.
 *  - Accurate: its float32 barycentric weights move the answer by at most
 *    36 * 2^-24 * Lmax * P / |det| to first order, and they decide when
 *    that is at most 2^-12 * Lmax (P <= 2^12/36 * |det|, about 114 |det|)
 *    and the float32 determinant is a normal number. This holds for every
 *    tetrahedron of box cells up to an aspect ratio of 10 (P / |det| is at
 *    most about 2 for a cube and 1 + a^2 for aspect ratio a). Needles and plates of higher aspect ratio,
 *    and the thin tetrahedra spanned by nearly planar cell faces, are
 *    located with weights computed in double precision instead.
 * The tests scale with the grid, so the answers do not depend on its units.
 *
 * A point goes to the first tetrahedron of its lattice cell (in index
 * order) that holds it: by its float32 weights all >= 0 where those are
 * accurate, by its double-precision weights otherwise (a point that the
 * float32 weights of such a tetrahedron cannot place far from it is decided
 * in double precision, in the same order). A point that no tetrahedron
 * holds, but that lies within the acceptance distance 2^-20 * m of one (a
 * crack of rounding between neighbours, or the gap left by a flat
 * tetrahedron, at most a quarter of that thick), goes to the tetrahedron
 * closest to it, with the weights of that tetrahedron's point closest to it
 * (on a face, edge or vertex; >= 0, summing to one). So every point inside
 * a grid within the working range receives a value: answers place their
 * point within 2^-12 of the longest edge of the answering tetrahedron
 * (float32 weights), within a few float32 roundings (double-precision
 * weights), or within the acceptance distance, whatever the cells' aspect
 * ratio. Values stay within those of the four vertices, and a field linear
 * in the positions is reproduced to that accuracy. A point beyond the
 * grid's boundary receives the fill value unless it lies within the
 * acceptance distance of a boundary face (or, next to a face bent by less
 * than the flatness threshold, within that bend): about 2^-20 * (the
 * coordinates' magnitude + the cell's longest edge). Points outside the
 * lattice, with a NaN coordinate, or only in flat tetrahedra receive the
 * fill value; cells of edge from 1e-10 to 1e9 are located, with vertex and
 * query coordinates up to 1e12 in magnitude and cell heights above about
 * 2^-22 of the coordinates' magnitude. */

/* Linear mode is continuous inside each cell but not across the faces
 * between cells: every cell is split alike, so two neighbouring cells
 * triangulate their shared face along different diagonals (faces normal to
 * x, y and z alike), and a field that is not linear on the face jumps there.
 * On a regular grid, f = y*z across a face normal to x (x*z normal to y, x*y
 * normal to z) takes, at the centre of a unit face, 1/2 from the cell on the
 * lower side and 0 from the cell on the upper side. A field linear in the
 * positions is reproduced (up to rounding) without seams. On a curved grid a
 * face whose four vertices are not coplanar lies between the two cells'
 * triangulations of it. Where they part, the tetrahedron spanned by the
 * face's four vertices fills the gap (the sixth tetrahedron of the lower cell
 * for a face normal to z; a bridge, tested after every tetrahedron of the
 * cells, for faces normal to x and y), and the values pass continuously
 * across it; where they overlap, the cell on the lower side wins. A face
 * bent by less than the flatness threshold leaves its gap to the acceptance
 * distance above. */
typedef enum kavel_interpolation_mode {
    KAVEL_INTERPOLATION_NEAREST = 0,
    KAVEL_INTERPOLATION_LINEAR = 1 /* and every other non-zero value */
} kavel_interpolation_mode;

/* Creates a plan over nx*ny*nz vertex positions `vertices` (device, float3
 * x, y, z, x fastest), copied into the plan. Blocks until the spatial hash is
 * built. *out receives the plan (null on every failure, which leaves nothing
 * allocated; its old value is never released). Returns 5 (ctx null), 4 (out
 * or vertices null), 2 (an extent below 1; a vertex count, the tetrahedron
 * count (six per cell and one bridge per interior face normal to x or y) or
 * the number of (hash cell, tetrahedron) pairs beyond 2147483647),
 * 10 (host memory), 31 (runtime failure, including an extent of 1, which
 * leaves no cells).
 * The spatial hash is a fixed lattice of 128 x 128 x 128 cells over the
 * bounding box of all vertices, and a lookup tests every tetrahedron entered
 * in the point's lattice cell. A vertex far from the rest stretches the box
 * and crowds the rest of the grid into a few lattice cells: every lookup
 * there tests nearly all tetrahedra and is slow. The tetrahedra that reach
 * such a vertex also cover much of the lattice, which costs time and memory
 * at creation (2 beyond 2147483647 pairs, as above). So do cells that are
 * long compared with a lattice cell (1/128 of the box) in a direction
 * oblique to the axes: a sector of 8 range samples and 256 x 256 angles,
 * whose cells are range-step needles, makes about 1.2e9 pairs (about 350
 * per tetrahedron, some 20 GB with the sort's temporaries; 31 where the
 * device memory runs out); with 16 range samples, 0.45e9. */
KAVEL_API int kavel_create_interpolation_plan(kavel_context* ctx, kavel_interpolation_plan** out, int64_t nx,
                                              int64_t ny, int64_t nz, const struct float3* vertices, int mode);

/* Locates n query points (host, float3) in the plan's grid and caches the
 * result in the plan, replacing the previous one. Blocks until done; waits
 * first for the context's stream, where an interpolation may still read the
 * cached results. Returns 5, 4 (plan or queries null), 2 (n < 1 or
 * n > 2147483647), 10 (host memory, or the upload of the points failed), 31
 * (runtime failure). A call refused with 5, 4 or 2 leaves the plan as it was,
 * its cached result included; after 10 or 31 the plan holds no cached result
 * (the previous one is dropped). */
KAVEL_API int kavel_interpolation_preprocess(kavel_context* ctx, kavel_interpolation_plan* plan, int64_t n,
                                             const struct float3* queries);

/* Samples `field` (device; shape (nz, ny, nx) or (nc, nz, ny, nx), dense
 * row-major, channels first; float32, complex float32, float64 or complex
 * float64) at n points into `out` (device, nc*n elements of the field's type,
 * out[c*n + i]). `fill` (host, one element) is written for points in no
 * tetrahedron. When the plan holds cached results for n points they are used
 * and `queries` is not read, even when it points at other points; the call
 * then only enqueues its kernel on the context's stream. Otherwise `queries`
 * (host, n float3) is located first and the call returns after its kernel
 * has completed. Returns 5, 4 (plan, field_desc, field, out or fill null),
 * 1 (queries null and no cached result for n points), 2 (n < 1 or beyond
 * 2147483647; field rank or shape not matching the plan; strides not dense
 * row-major; n*nc or nx*ny*nz*nc beyond 2147483647), 3 (element type),
 * 10 (host memory or upload of the points), 31 (runtime failure, including
 * nc = 0 or nc > 65535). The call never changes the plan: after any failure
 * it holds the cached result it held before. */
KAVEL_API int kavel_interpolation(kavel_context* ctx, kavel_interpolation_plan* plan, int64_t n,
                                  const struct float3* queries, const kavel_tensor_desc* field_desc,
                                  const void* field, void* out, const void* fill);

/* Releases a plan and its device arrays. ctx is not used. A null plan
 * returns 0; 100 when a device release failed (the plan is gone anyway). */
KAVEL_API int kavel_destroy_interpolation_plan(kavel_context* ctx, kavel_interpolation_plan* plan);

#ifdef __cplusplus
}
#endif

#endif /* KAVEL_H */
