/* OpenFX message suite, versions 1 and 2 (v2 starts with the v1 member). */
#ifndef KX2_OFX_ABI_MESSAGE_H
#define KX2_OFX_ABI_MESSAGE_H

#include "ofx_core.h"

#ifdef __cplusplus
extern "C" {
#endif

#define kOfxMessageSuite "OfxMessageSuite"

#define kOfxMessageFatal "OfxMessageFatal"
#define kOfxMessageError "OfxMessageError"
#define kOfxMessageWarning "OfxMessageWarning"
#define kOfxMessageMessage "OfxMessageMessage"
#define kOfxMessageLog "OfxMessageLog"
#define kOfxMessageQuestion "OfxMessageQuestion"

/* `format` is a printf format: pass "%s" and the text so a '%' in it is literal. */
typedef struct OfxMessageSuiteV1 {
  OfxStatus (*message)(void *handle, const char *messageType, const char *messageId, const char *format, ...);
} OfxMessageSuiteV1;

typedef struct OfxMessageSuiteV2 {
  OfxStatus (*message)(void *handle, const char *messageType, const char *messageId, const char *format, ...);
  OfxStatus (*setPersistentMessage)(void *handle, const char *messageType, const char *messageId,
                                    const char *format, ...);
  OfxStatus (*clearPersistentMessage)(void *handle);
} OfxMessageSuiteV2;

OFX_ABI_STATIC_ASSERT(sizeof(OfxMessageSuiteV1) == 8, "OfxMessageSuiteV1 layout");
OFX_ABI_STATIC_ASSERT(sizeof(OfxMessageSuiteV2) == 24, "OfxMessageSuiteV2 layout");

#ifdef __cplusplus
}
#endif

#endif /* KX2_OFX_ABI_MESSAGE_H */
