/* OpenFX image-effect API: handles, the image-effect suite, actions, contexts,
 * pixel formats, and effect, clip and image properties. */
#ifndef KX2_OFX_ABI_IMAGE_EFFECT_H
#define KX2_OFX_ABI_IMAGE_EFFECT_H

#include "ofx_core.h"
#include "ofx_param.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Each handle points to its own incomplete struct type, so the compiler rejects a clip passed
   where an effect is expected, and nothing here can look inside one. A fetched image has no handle
   type of its own: it is an OfxPropertySetHandle. */
typedef struct OfxImageEffectStruct *OfxImageEffectHandle;
typedef struct OfxImageClipStruct *OfxImageClipHandle;
typedef struct OfxImageMemoryStruct *OfxImageMemoryHandle;

/* ---- API identity ------------------------------------------------------ */
#define kOfxImageEffectPluginApi "OfxImageEffectPluginAPI"
/* Goes into OfxPlugin.apiVersion, next to the API name in pluginApi. It is separate from the
   plug-in's own major and minor version. */
#define kOfxImageEffectPluginApiVersion 1

/* Pass this to fetchSuite with version 1 to obtain the OfxImageEffectSuiteV1 table below. */
#define kOfxImageEffectSuite "OfxImageEffectSuite"

/* ---- image-effect status codes --------------------------------------- */
#define kOfxStatErrImageFormat ((int)1000)
#define kOfxStatGPUOutOfMemory ((int)1001)
/* An alias with the same number, so one switch cannot have a case for both names. The same holds
   for the render-failed pair below. */
#define kOfxStatGLOutOfMemory kOfxStatGPUOutOfMemory
#define kOfxStatGPURenderFailed ((int)1002)
#define kOfxStatGLRenderFailed kOfxStatGPURenderFailed

/* ---- the suite ---------------------------------------------------------- */
typedef struct OfxImageEffectSuiteV1 {
  /* The host fills this table and callers reach each function by its position, so members must not
     be reordered, removed or inserted. */
  OfxStatus (*getPropertySet)(OfxImageEffectHandle imageEffect, OfxPropertySetHandle *propHandle);
  OfxStatus (*getParamSet)(OfxImageEffectHandle imageEffect, OfxParamSetHandle *paramSet);
  /* Used while describing the effect in a context; the returned property set is where the clip's
     supported components and other traits are declared. */
  OfxStatus (*clipDefine)(OfxImageEffectHandle imageEffect, const char *name, OfxPropertySetHandle *propertySet);
  /* Looks up, on an instance, a clip defined earlier under the same name. The propertySet argument
     may be null when only the clip handle is wanted. */
  OfxStatus (*clipGetHandle)(OfxImageEffectHandle imageEffect, const char *name, OfxImageClipHandle *clip,
                             OfxPropertySetHandle *propertySet);
  OfxStatus (*clipGetPropertySet)(OfxImageClipHandle clip, OfxPropertySetHandle *propHandle);
  /* kOfxStatFailed means "no image here": treat as transparent black. */
  OfxStatus (*clipGetImage)(OfxImageClipHandle clip, OfxTime time, const OfxRectD *region,
                            OfxPropertySetHandle *imageHandle);
  /* Call once for each image that clipGetImage delivered, and not after it failed. The pixel
     pointer read from the image's properties must not be used afterwards. */
  OfxStatus (*clipReleaseImage)(OfxPropertySetHandle imageHandle);
  /* Bounds are in canonical coordinates, so they do not shrink with the render scale; an image's
     own bounds are in pixels. */
  OfxStatus (*clipGetRegionOfDefinition)(OfxImageClipHandle clip, OfxTime time, OfxRectD *bounds);
  /* Returns a plain truth value, not an OfxStatus: nonzero means stop rendering. Comparing it with
     kOfxStatOK reads correctly only as "not aborted". */
  int (*abort)(OfxImageEffectHandle imageEffect);
  /* Yields a handle, not an address; lock it to get a pointer. The size is in bytes, so a 100 by
     50 RGBA float buffer needs 100 * 50 * 16 = 80000. */
  OfxStatus (*imageMemoryAlloc)(OfxImageEffectHandle instanceHandle, size_t nBytes,
                                OfxImageMemoryHandle *memoryHandle);
  OfxStatus (*imageMemoryFree)(OfxImageMemoryHandle memoryHandle);
  /* The pointer is good only while the lock is held. Locks nest, so each one needs its own unlock. */
  OfxStatus (*imageMemoryLock)(OfxImageMemoryHandle memoryHandle, void **returnedPtr);
  OfxStatus (*imageMemoryUnlock)(OfxImageMemoryHandle memoryHandle);
} OfxImageEffectSuiteV1;

/* Thirteen function pointers of 8 bytes make 104. This catches an added or lost member, but not
   two that have changed places. */
OFX_ABI_STATIC_ASSERT(sizeof(OfxImageEffectSuiteV1) == 104, "OfxImageEffectSuiteV1 layout");

/* ---- actions ------------------------------------------------------------ */
#define kOfxImageEffectActionDescribeInContext "OfxImageEffectActionDescribeInContext"
#define kOfxImageEffectActionGetRegionOfDefinition "OfxImageEffectActionGetRegionOfDefinition"
/* The answer goes into the out arguments, one rectangle per input clip, under names built from the
   RoI_ prefix below. */
#define kOfxImageEffectActionGetRegionsOfInterest "OfxImageEffectActionGetRegionsOfInterest"
#define kOfxImageEffectActionGetTimeDomain "OfxImageEffectActionGetTimeDomain"
#define kOfxImageEffectActionGetFramesNeeded "OfxImageEffectActionGetFramesNeeded"
/* Answers use the Components_, Depth_ and PAR_ prefixes for each clip, plus properties for the
   output such as frame rate and premultiplication. */
#define kOfxImageEffectActionGetClipPreferences "OfxImageEffectActionGetClipPreferences"
/* To pass a clip through, reply kOfxStatOK with the clip's name in kOfxPropName and the time in
   kOfxPropTime; kOfxStatReplyDefault asks for a normal render. */
#define kOfxImageEffectActionIsIdentity "OfxImageEffectActionIsIdentity"
#define kOfxImageEffectActionRender "OfxImageEffectActionRender"
/* Begin and end bracket the render calls of a sequence, which may be a single frame. */
#define kOfxImageEffectActionBeginSequenceRender "OfxImageEffectActionBeginSequenceRender"
#define kOfxImageEffectActionEndSequenceRender "OfxImageEffectActionEndSequenceRender"

/* ---- contexts ------------------------------------------------------------- */
#define kOfxImageEffectContextGenerator "OfxImageEffectContextGenerator"
#define kOfxImageEffectContextFilter "OfxImageEffectContextFilter"
/* This context requires the SourceFrom and SourceTo clips and the Transition parameter, spelled
   exactly as defined below. */
#define kOfxImageEffectContextTransition "OfxImageEffectContextTransition"
#define kOfxImageEffectContextPaint "OfxImageEffectContextPaint"
#define kOfxImageEffectContextGeneral "OfxImageEffectContextGeneral"
/* Requires the Source clip and the SourceTime parameter, which tells the effect which source time
   to show. */
#define kOfxImageEffectContextRetimer "OfxImageEffectContextRetimer"

/* ---- standard clip and parameter names -------------------------------------- */
#define kOfxImageEffectOutputClipName "Output"
#define kOfxImageEffectSimpleSourceClipName "Source"
#define kOfxImageEffectTransitionSourceFromClipName "SourceFrom"
#define kOfxImageEffectTransitionSourceToClipName "SourceTo"
#define kOfxImageEffectTransitionParamName "Transition"
#define kOfxImageEffectRetimerParamName "SourceTime"

/* ---- pixel depths, components, premultiplication, fields ------------------- */
#define kOfxBitDepthNone "OfxBitDepthNone"
#define kOfxBitDepthByte "OfxBitDepthByte"
#define kOfxBitDepthShort "OfxBitDepthShort"
/* Half and short samples both take 2 bytes, so sample size cannot tell them apart; compare the
   depth string before interpreting data. */
#define kOfxBitDepthHalf "OfxBitDepthHalf"
#define kOfxBitDepthFloat "OfxBitDepthFloat"

#define kOfxImageComponentNone "OfxImageComponentNone"
#define kOfxImageComponentRGBA "OfxImageComponentRGBA"
#define kOfxImageComponentRGB "OfxImageComponentRGB"
/* One sample per pixel, against four for RGBA, so the pixel step must come from the component
   string as well as the depth. */
#define kOfxImageComponentAlpha "OfxImageComponentAlpha"

#define kOfxImageOpaque "OfxImageOpaque"
/* The value spells "AlphaPremultiplied", which the macro name does not; use the macro instead of
   retyping the string. */
#define kOfxImagePreMultiplied "OfxImageAlphaPremultiplied"
#define kOfxImageUnPreMultiplied "OfxImageAlphaUnPremultiplied"

#define kOfxImageFieldNone "OfxFieldNone"
#define kOfxImageFieldLower "OfxFieldLower"
#define kOfxImageFieldUpper "OfxFieldUpper"
#define kOfxImageFieldBoth "OfxFieldBoth"
/* Single and Doubled describe how a clip's fields are extracted: as a half-height image, or with
   each line doubled to full height. */
#define kOfxImageFieldSingle "OfxFieldSingle"
#define kOfxImageFieldDoubled "OfxFieldDoubled"

/* ---- render thread safety ----------------------------------------------------- */
#define kOfxImageEffectRenderUnsafe "OfxImageEffectRenderUnsafe"
/* One render at a time per instance, though different instances may render together. FullySafe
   also permits simultaneous renders of one instance, so shared instance state then needs its own
   locking. */
#define kOfxImageEffectRenderInstanceSafe "OfxImageEffectRenderInstanceSafe"
#define kOfxImageEffectRenderFullySafe "OfxImageEffectRenderFullySafe"

/* ---- host native origin (values start with 'k' on purpose) --------------------- */
#define kOfxHostNativeOriginBottomLeft "kOfxImageEffectHostPropNativeOriginBottomLeft"
#define kOfxHostNativeOriginTopLeft "kOfxImageEffectHostPropNativeOriginTopLeft"
#define kOfxHostNativeOriginCenter "kOfxImageEffectHostPropNativeOriginCenter"
/* Longer spellings of the same three values, so either set of names matches what a host reports. */
#define kOfxImageEffectHostPropNativeOriginBottomLeft kOfxHostNativeOriginBottomLeft
#define kOfxImageEffectHostPropNativeOriginTopLeft kOfxHostNativeOriginTopLeft
#define kOfxImageEffectHostPropNativeOriginCenter kOfxHostNativeOriginCenter

/* ---- unlicensed behaviour --------------------------------------------------------- */
#define kOfxUnlicensedContinue "OfxUnlicensedContinue"
#define kOfxUnlicensedFail "OfxUnlicensedFail"

/* ---- host properties ---------------------------------------------------------------- */
#define kOfxImageEffectHostPropIsBackground "OfxImageEffectHostPropIsBackground"
#define kOfxImageEffectPropSupportsOverlays "OfxImageEffectPropSupportsOverlays"
#define kOfxImageEffectPropSupportsMultiResolution "OfxImageEffectPropSupportsMultiResolution"
#define kOfxImageEffectPropSupportsTiles "OfxImageEffectPropSupportsTiles"
/* Needed on the effect and on each clip read at other times; without it, only the current frame
   may be fetched. */
#define kOfxImageEffectPropTemporalClipAccess "OfxImageEffectPropTemporalClipAccess"
#define kOfxImageEffectPropSupportedComponents "OfxImageEffectPropSupportedComponents"
#define kOfxImageEffectPropSupportedContexts "OfxImageEffectPropSupportedContexts"
#define kOfxImageEffectPropSupportedPixelDepths "OfxImageEffectPropSupportedPixelDepths"
/* The value lacks the "Supports" found in the macro name, unlike the PARs property that follows. */
#define kOfxImageEffectPropSupportsMultipleClipDepths "OfxImageEffectPropMultipleClipDepths"
#define kOfxImageEffectPropSupportsMultipleClipPARs "OfxImageEffectPropSupportsMultipleClipPARs"
#define kOfxImageEffectPropSetableFrameRate "OfxImageEffectPropSetableFrameRate"
#define kOfxImageEffectPropSetableFielding "OfxImageEffectPropSetableFielding"
#define kOfxImageEffectInstancePropSequentialRender "OfxImageEffectInstancePropSequentialRender"
#define kOfxImageEffectPropRenderQualityDraft "OfxImageEffectPropRenderQualityDraft"
#define kOfxImageEffectHostPropNativeOrigin "OfxImageEffectHostPropNativeOrigin"

/* ---- effect descriptor properties ----------------------------------------------------- */
#define kOfxImageEffectPluginPropGrouping "OfxImageEffectPluginPropGrouping"
#define kOfxImageEffectPluginPropSingleInstance "OfxImageEffectPluginPropSingleInstance"
#define kOfxImageEffectPluginRenderThreadSafety "OfxImageEffectPluginRenderThreadSafety"
/* When set, the host may split one frame into several render windows and run them at once, so it
   belongs with FullySafe rendering. */
#define kOfxImageEffectPluginPropHostFrameThreading "OfxImageEffectPluginPropHostFrameThreading"
#define kOfxImageEffectPluginPropFieldRenderTwiceAlways "OfxImageEffectPluginPropFieldRenderTwiceAlways"
/* Names a parameter whose change makes the host ask for clip preferences again; without it, such a
   change may leave old preferences in force. */
#define kOfxImageEffectPropClipPreferencesSlaveParam "OfxImageEffectPropClipPreferencesSlaveParam"
#define kOfxImageEffectPluginPropOverlayInteractV1 "OfxImageEffectPluginPropOverlayInteractV1"
#define kOfxImageEffectPluginPropOverlayInteractV2 "OfxImageEffectPluginPropOverlayInteractV2"
#define kOfxImageEffectPluginPropObsolete "OfxImageEffectPluginPropObsolete"

/* ---- effect instance properties --------------------------------------------------------- */
#define kOfxImageEffectPropContext "OfxImageEffectPropContext"
#define kOfxImageEffectPropPluginHandle "OfxImageEffectPropPluginHandle"
#define kOfxImageEffectPropProjectSize "OfxImageEffectPropProjectSize"
#define kOfxImageEffectPropProjectOffset "OfxImageEffectPropProjectOffset"
#define kOfxImageEffectPropProjectExtent "OfxImageEffectPropProjectExtent"
/* The value has no "Project" in it, and differs from kOfxImagePropPixelAspectRatio, which is used
   for clips and images. */
#define kOfxImageEffectPropProjectPixelAspectRatio "OfxImageEffectPropPixelAspectRatio"
#define kOfxImageEffectInstancePropEffectDuration "OfxImageEffectInstancePropEffectDuration"
#define kOfxImageEffectPropFrameRate "OfxImageEffectPropFrameRate"

/* ---- clip properties ----------------------------------------------------------------------- */
#define kOfxImageClipPropOptional "OfxImageClipPropOptional"
#define kOfxImageClipPropIsMask "OfxImageClipPropIsMask"
#define kOfxImageClipPropFieldExtraction "OfxImageClipPropFieldExtraction"
#define kOfxImageEffectPropPixelDepth "OfxImageEffectPropPixelDepth"
#define kOfxImageEffectPropComponents "OfxImageEffectPropComponents"
/* The unmapped properties give the clip's format before the host converts it; the pixels actually
   delivered follow kOfxImageEffectPropPixelDepth and kOfxImageEffectPropComponents. */
#define kOfxImageClipPropUnmappedPixelDepth "OfxImageClipPropUnmappedPixelDepth"
#define kOfxImageClipPropUnmappedComponents "OfxImageClipPropUnmappedComponents"
#define kOfxImageEffectPropPreMultiplication "OfxImageEffectPropPreMultiplication"
#define kOfxImagePropPixelAspectRatio "OfxImagePropPixelAspectRatio"
#define kOfxImageEffectPropFrameRange "OfxImageEffectPropFrameRange"
#define kOfxImageClipPropFieldOrder "OfxImageClipPropFieldOrder"
/* Check this for an optional clip before fetching from it, since the clip's handle exists even
   when nothing is attached. */
#define kOfxImageClipPropConnected "OfxImageClipPropConnected"
#define kOfxImageEffectPropUnmappedFrameRange "OfxImageEffectPropUnmappedFrameRange"
#define kOfxImageEffectPropUnmappedFrameRate "OfxImageEffectPropUnmappedFrameRate"
#define kOfxImageClipPropContinuousSamples "OfxImageClipPropContinuousSamples"

/* ---- image properties ------------------------------------------------------------------------- */
#define kOfxImagePropData "OfxImagePropData"
/* The data pointer addresses pixel (x1, y1) of these bounds, so subtract that corner first. With
   bounds 10, 20, 110, 70, RGBA float and 1600 row bytes, pixel (12, 23) lies 3 * 1600 + 2 * 16 =
   4832 bytes in. */
#define kOfxImagePropBounds "OfxImagePropBounds"
/* May be larger than the bounds when the host supplies a tile, so never use it to limit memory
   access. */
#define kOfxImagePropRegionOfDefinition "OfxImagePropRegionOfDefinition"
/* Signed: may be negative and may include padding. */
#define kOfxImagePropRowBytes "OfxImagePropRowBytes"
#define kOfxImagePropField "OfxImagePropField"
#define kOfxImagePropUniqueIdentifier "OfxImagePropUniqueIdentifier"

/* ---- action argument properties ---------------------------------------------------------------- */
#define kOfxImageEffectPropRenderScale "OfxImageEffectPropRenderScale"
/* The half-open pixel rectangle to fill. It can be smaller than the output image, and pixels
   outside it must be left alone because another call may own them. */
#define kOfxImageEffectPropRenderWindow "OfxImageEffectPropRenderWindow"
#define kOfxImageEffectPropFieldToRender "OfxImageEffectPropFieldToRender"
#define kOfxImageEffectPropRegionOfDefinition "OfxImageEffectPropRegionOfDefinition"
#define kOfxImageEffectPropRegionOfInterest "OfxImageEffectPropRegionOfInterest"
#define kOfxImageEffectPropFrameStep "OfxImageEffectPropFrameStep"
#define kOfxImageEffectPropSequentialRenderStatus "OfxImageEffectPropSequentialRenderStatus"
#define kOfxImageEffectPropInteractiveRenderStatus "OfxImageEffectPropInteractiveRenderStatus"
#define kOfxImageEffectPropThumbnailRender "OfxImageEffectPropThumbnailRender"
#define kOfxImageEffectPropNoSpatialAwareness "OfxImageEffectPropNoSpatialAwareness"
/* Set in the clip preferences when output changes over time even with constant parameters and
   inputs; otherwise a host may reuse one frame for all times. */
#define kOfxImageEffectFrameVarying "OfxImageEffectFrameVarying"
#define kOfxImageEffectPropBehaviourWhenUnlicensed "OfxImageEffectPropBehaviourWhenUnlicensed"

/* Per-clip names: the prefix followed directly by the clip name. */
#define kOfxImageClipPropRoI_ "OfxImageClipPropRoI_"
/* For the clip "Source" the full name is "OfxImageClipPropFrameRange_Source". Literal clip names
   can be joined by the compiler; names known only at run time need a string built first. */
#define kOfxImageClipPropFrameRange_ "OfxImageClipPropFrameRange_"
#define kOfxImageClipPropComponents_ "OfxImageClipPropComponents_"
#define kOfxImageClipPropDepth_ "OfxImageClipPropDepth_"
#define kOfxImageClipPropPAR_ "OfxImageClipPropPAR_"
#define kOfxImageClipPropPreferredColourspaces_ "OfxImageClipPropPreferredColourspaces_"

/* ---- GPU names a host may hand over; recognised and ignored ---------------------------------------- */
#define kOfxImageEffectPropOpenGLRenderSupported "OfxImageEffectPropOpenGLRenderSupported"
/* The Supported names state a capability, while the Enabled names tell whether one particular
   render uses that GPU path. */
#define kOfxImageEffectPropOpenGLEnabled "OfxImageEffectPropOpenGLEnabled"
#define kOfxImageEffectPropOpenGLTextureIndex "OfxImageEffectPropOpenGLTextureIndex"
#define kOfxImageEffectPropOpenGLTextureTarget "OfxImageEffectPropOpenGLTextureTarget"
#define kOfxOpenGLPropPixelDepth "OfxOpenGLPropPixelDepth"
#define kOfxImageEffectPropCPURenderSupported "OfxImageEffectPropCPURenderSupported"
#define kOfxImageEffectPropCudaRenderSupported "OfxImageEffectPropCudaRenderSupported"
#define kOfxImageEffectPropCudaEnabled "OfxImageEffectPropCudaEnabled"
#define kOfxImageEffectPropCudaStreamSupported "OfxImageEffectPropCudaStreamSupported"
#define kOfxImageEffectPropCudaStream "OfxImageEffectPropCudaStream"
#define kOfxImageEffectPropMetalRenderSupported "OfxImageEffectPropMetalRenderSupported"
#define kOfxImageEffectPropMetalEnabled "OfxImageEffectPropMetalEnabled"
#define kOfxImageEffectPropMetalCommandQueue "OfxImageEffectPropMetalCommandQueue"
#define kOfxImageEffectPropOpenCLRenderSupported "OfxImageEffectPropOpenCLRenderSupported"
/* Covers OpenCL images, whereas the RenderSupported name above covers OpenCL buffers, so the two
   are not interchangeable. */
#define kOfxImageEffectPropOpenCLSupported "OfxImageEffectPropOpenCLSupported"
#define kOfxImageEffectPropOpenCLEnabled "OfxImageEffectPropOpenCLEnabled"
#define kOfxImageEffectPropOpenCLCommandQueue "OfxImageEffectPropOpenCLCommandQueue"
#define kOfxImageEffectPropOpenCLImage "OfxImageEffectPropOpenCLImage"

/* Suites we never fetch but may be asked about. */
#define kOfxOpenGLRenderSuite "OfxImageEffectOpenGLRenderSuite"
#define kOfxParametricParameterSuite "OfxParametricParameterSuite"
#define kOfxDrawSuite "OfxDrawSuite"

#ifdef __cplusplus
}
#endif

#endif /* KX2_OFX_ABI_IMAGE_EFFECT_H */
