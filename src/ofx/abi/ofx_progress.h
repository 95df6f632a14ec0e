/* OpenFX progress suite (versions 1 and 2) and time-line suite (version 1). */
#ifndef KX2_OFX_ABI_PROGRESS_H
#define KX2_OFX_ABI_PROGRESS_H

#include "ofx_core.h"

#ifdef __cplusplus
extern "C" {
#endif

#define kOfxProgressSuite "OfxProgressSuite"
#define kOfxTimeLineSuite "OfxTimeLineSuite"

/* progressUpdate answers kOfxStatReplyNo when the user cancelled. */
typedef struct OfxProgressSuiteV1 {
  OfxStatus (*progressStart)(void *effectInstance, const char *label);
  /* progress runs from 0 to 1. The returned status has to be read on each call, since a cancel
     arrives only there. */
  OfxStatus (*progressUpdate)(void *effectInstance, double progress);
  OfxStatus (*progressEnd)(void *effectInstance);
} OfxProgressSuiteV1;

/* Differs from version 1 only by the extra messageId of progressStart. Both tables are 24 bytes,
   so a pointer cast to the wrong version passes the size checks and the mismatch shows only in the
   call's arguments. */
typedef struct OfxProgressSuiteV2 {
  OfxStatus (*progressStart)(void *effectInstance, const char *message, const char *messageId);
  OfxStatus (*progressUpdate)(void *effectInstance, double progress);
  OfxStatus (*progressEnd)(void *effectInstance);
} OfxProgressSuiteV2;

typedef struct OfxTimeLineSuiteV1 {
  OfxStatus (*getTime)(void *instance, double *time);
  OfxStatus (*gotoTime)(void *instance, double time);
  /* Both ends come back through pointers, so use them only after the status reports success. */
  OfxStatus (*getTimeBounds)(void *instance, double *firstTime, double *lastTime);
} OfxTimeLineSuiteV1;

OFX_ABI_STATIC_ASSERT(sizeof(OfxProgressSuiteV1) == 24, "OfxProgressSuiteV1 layout");
OFX_ABI_STATIC_ASSERT(sizeof(OfxProgressSuiteV2) == 24, "OfxProgressSuiteV2 layout");
OFX_ABI_STATIC_ASSERT(sizeof(OfxTimeLineSuiteV1) == 24, "OfxTimeLineSuiteV1 layout");

#ifdef __cplusplus
}
#endif

#endif /* KX2_OFX_ABI_PROGRESS_H */
