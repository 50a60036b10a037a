// Strided copy into the dense row-major layout of the source's shape, with
// element conversion, enqueued on the context's stream.
#pragma once

#include "context.h"
#include "tensor_desc.h"

// Copies the strided source view `src_desc` (its type field is not read: In
// decides) into `dst` as dense row-major Out elements. Instantiated for the
// eighteen supported (In, Out) pairs only. The caller has run check_device.
template <typename In, typename Out>
int contiguous_copy_impl(kavel_context* ctx, const kavel_tensor_desc& src_desc, const In* src, Out* dst);
