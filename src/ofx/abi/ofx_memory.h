/* OpenFX memory suite, version 1. */
#ifndef KX2_OFX_ABI_MEMORY_H
#define KX2_OFX_ABI_MEMORY_H

#include "ofx_core.h"

#ifdef __cplusplus
extern "C" {
#endif

#define kOfxMemorySuite "OfxMemorySuite"

typedef struct OfxMemorySuiteV1 {
  OfxStatus (*memoryAlloc)(void *handle, size_t nBytes, void **allocatedData);
  /* Takes the block's address by value, so the caller's own pointer keeps its old value after the
     call and must not be used again. */
  OfxStatus (*memoryFree)(void *allocatedData);
} OfxMemorySuiteV1;

OFX_ABI_STATIC_ASSERT(sizeof(OfxMemorySuiteV1) == 16, "OfxMemorySuiteV1 layout");

#ifdef __cplusplus
}
#endif

#endif /* KX2_OFX_ABI_MEMORY_H */
