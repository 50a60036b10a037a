// Strided copy into the dense row-major layout of the source's shape, with
// element conversion, enqueued on the context's stream.
#pragma once

#include <cuda_fp16.h>

#include "context.h"
#include "tensor_desc.h"

// Copies the strided source view `src_desc` (its type field is not read: In
// decides) into `dst` as dense row-major Out elements. Instantiated for the
// eighteen supported (In, Out) pairs only. The caller has run check_device.
//
// Returns 2 when fits_int32_indexing(src_desc) is false (or the rank exceeds
// 2147483647), before anything is allocated or traced; 31 when a scratch block,
// an upload or the launch fails (an extent of 0 is an empty grid, which the
// runtime refuses); 10 when host memory runs out; otherwise 0 without waiting
// for the copy. Pointers must be aligned to the full element size.
template <typename In, typename Out>
int contiguous_copy_impl(kavel_context* ctx, const kavel_tensor_desc& src_desc, const In* src, Out* dst);
