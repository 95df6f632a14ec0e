/* OpenFX interact suite, version 1, with the overlay actions and properties. */
#ifndef KX2_OFX_ABI_INTERACT_H
#define KX2_OFX_ABI_INTERACT_H

#include "ofx_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An opaque handle: the struct is only declared, so code can pass the pointer on but cannot look
   inside it or take its size. */
typedef struct OfxInteract *OfxInteractHandle;

#define kOfxInteractSuite "OfxInteractSuite"

/* A table of function pointers reached by position, not by name, so moving, inserting or retyping
   a member breaks calls across the binary boundary. */
typedef struct OfxInteractSuiteV1 {
  OfxStatus (*interactSwapBuffers)(OfxInteractHandle interactInstance);
  OfxStatus (*interactRedraw)(OfxInteractHandle interactInstance);
  OfxStatus (*interactGetPropertySet)(OfxInteractHandle interactInstance, OfxPropertySetHandle *property);
} OfxInteractSuiteV1;

/* Three 8-byte pointers make 24. A member added or dropped fails here, as does a target with
   4-byte pointers; two swapped members keep the size and pass. */
OFX_ABI_STATIC_ASSERT(sizeof(OfxInteractSuiteV1) == 24, "OfxInteractSuiteV1 layout");

/* The interact entry reuses the generic actions under these aliases. */
#define kOfxActionDescribeInteract kOfxActionDescribe
/* The alias yields the same string as the generic action, so the action text alone does not tell
   an interact call from an effect call. */
#define kOfxActionCreateInstanceInteract kOfxActionCreateInstance
#define kOfxActionDestroyInstanceInteract kOfxActionDestroyInstance

#define kOfxInteractActionDraw "OfxInteractActionDraw"
#define kOfxInteractActionPenMotion "OfxInteractActionPenMotion"
#define kOfxInteractActionPenDown "OfxInteractActionPenDown"
#define kOfxInteractActionPenUp "OfxInteractActionPenUp"
#define kOfxInteractActionKeyDown "OfxInteractActionKeyDown"
#define kOfxInteractActionKeyUp "OfxInteractActionKeyUp"
#define kOfxInteractActionKeyRepeat "OfxInteractActionKeyRepeat"
#define kOfxInteractActionGainFocus "OfxInteractActionGainFocus"
#define kOfxInteractActionLoseFocus "OfxInteractActionLoseFocus"

/* Property names are matched as text by both sides, so the string must stay exact while the macro
   name matters only to the compiler. */
#define kOfxInteractPropPixelScale "OfxInteractPropPixelScale"
#define kOfxInteractPropBackgroundColour "OfxInteractPropBackgroundColour"
#define kOfxInteractPropSuggestedColour "OfxInteractPropSuggestedColour"
#define kOfxInteractPropPenPosition "OfxInteractPropPenPosition"
#define kOfxInteractPropPenViewportPosition "OfxInteractPropPenViewportPosition"
#define kOfxInteractPropPenPressure "OfxInteractPropPenPressure"
#define kOfxInteractPropBitDepth "OfxInteractPropBitDepth"
#define kOfxInteractPropHasAlpha "OfxInteractPropHasAlpha"
#define kOfxInteractPropSlaveToParam "OfxInteractPropSlaveToParam"
#define kOfxInteractPropDrawContext "OfxInteractPropDrawContext"
/* These two values start with 'k' on purpose. */
#define kOfxPropKeySym "kOfxPropKeySym"
#define kOfxPropKeyString "kOfxPropKeyString"

#ifdef __cplusplus
}
#endif

#endif /* KX2_OFX_ABI_INTERACT_H */
