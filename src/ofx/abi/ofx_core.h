/* OpenFX core ABI: status codes, handles, plain structs, the host and plug-in
 * records, and the names shared by every suite. Written for our own use from
 * the published ABI facts; binary-compatible with OpenFX 1.x hosts on LP64. */
#ifndef KX2_OFX_ABI_CORE_H
#define KX2_OFX_ABI_CORE_H

#include <limits.h>
#include <stddef.h>

#ifdef __cplusplus
/* C linkage stops C++ name mangling, so an exported function keeps the exact name that a host
   looks up with dlsym. */
#define OFX_ABI_EXTERN_C extern "C"
#else
#define OFX_ABI_EXTERN_C extern
#endif

/* Builds use -fvisibility=hidden; the entry points must stay visible. */
#define OFX_ABI_EXPORT OFX_ABI_EXTERN_C __attribute__((visibility("default")))

#ifdef __cplusplus
#define OFX_ABI_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
/* The C branch needs C11, and both branches need a string literal as the message. */
#define OFX_ABI_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- scalars ---------------------------------------------------------- */
typedef int OfxStatus;
/* A double, so a time can fall between frames, for example 12.5. */
typedef double OfxTime;

/* ---- status codes ----------------------------------------------------- */
#define kOfxStatOK 0
/* The cast makes this and the codes below unusable in a preprocessor #if, where int is not a type;
   compare them in ordinary code. */
#define kOfxStatFailed ((int)1)
#define kOfxStatErrFatal ((int)2)
#define kOfxStatErrUnknown ((int)3)
#define kOfxStatErrMissingHostFeature ((int)4)
#define kOfxStatErrUnsupported ((int)5)
#define kOfxStatErrExists ((int)6)
#define kOfxStatErrFormat ((int)7)
#define kOfxStatErrMemory ((int)8)
#define kOfxStatErrBadHandle ((int)9)
#define kOfxStatErrBadIndex ((int)10)
#define kOfxStatErrValue ((int)11)
#define kOfxStatReplyYes ((int)12)
#define kOfxStatReplyNo ((int)13)
/* The reply to an action the plug-in does not handle; the host then applies its own default
   behaviour. Returning kOfxStatOK instead would claim that the action was dealt with. */
#define kOfxStatReplyDefault ((int)14)
#define kOfxStatUnlicensed ((int)15)

/* ---- opaque handles ----------------------------------------------------- */
typedef struct OfxPropertySetStruct *OfxPropertySetHandle;

/* ---- plain structs ------------------------------------------------------ */
typedef struct OfxRangeI { int min, max; } OfxRangeI;
typedef struct OfxRangeD { double min, max; } OfxRangeD;
typedef struct OfxPointI { int x, y; } OfxPointI;
typedef struct OfxPointD { double x, y; } OfxPointD;
/* Half-open: x1 <= x < x2, y1 <= y < y2. */
typedef struct OfxRectI { int x1, y1, x2, y2; } OfxRectI;
/* Same corner order as OfxRectI, but in doubles, which suits canonical coordinates; OfxRectI suits
   pixel coordinates. */
typedef struct OfxRectD { double x1, y1, x2, y2; } OfxRectD;

/* Members follow the component order of an RGBA image in memory, so a row can be walked as an
   array of these. The suffix gives the sample type: B is unsigned char, S unsigned short, F float,
   D double. */
typedef struct OfxRGBAColourB { unsigned char r, g, b, a; } OfxRGBAColourB;
typedef struct OfxRGBAColourS { unsigned short r, g, b, a; } OfxRGBAColourS;
typedef struct OfxRGBAColourF { float r, g, b, a; } OfxRGBAColourF;
typedef struct OfxRGBAColourD { double r, g, b, a; } OfxRGBAColourD;
typedef struct OfxRGBColourB { unsigned char r, g, b; } OfxRGBColourB;
typedef struct OfxRGBColourS { unsigned short r, g, b; } OfxRGBColourS;
typedef struct OfxRGBColourF { float r, g, b; } OfxRGBColourF;
typedef struct OfxRGBColourD { double r, g, b; } OfxRGBColourD;

/* A pointer with an explicit length, so the data may contain zero bytes and need not end in one.
   The struct itself does nothing to free the data. */
typedef struct OfxBytes {
  const unsigned char *data;
  size_t length;
} OfxBytes;

/* Both ends of a rectangle set to these mean "infinite". */
#define kOfxFlagInfiniteMin INT_MIN
/* Test for these ends before computing a size: with 32-bit int, INT_MAX - INT_MIN would be
   4294967295, which overflows int. In an OfxRectD both values convert to double exactly, so an
   equality test works. */
#define kOfxFlagInfiniteMax INT_MAX

/* ---- host and plug-in records -------------------------------------------- */
typedef struct OfxHost {
  OfxPropertySetHandle host;
  /* Takes the host member above as its first argument. The result is null when the host lacks that
     suite at that version; otherwise cast it to the struct matching both name and version, since
     nothing checks the cast. */
  const void *(*fetchSuite)(OfxPropertySetHandle host, const char *suiteName, int suiteVersion);
} OfxHost;

/* A function type, not a pointer type, hence the star on mainEntry below. The action decides what
   the untyped handle is and which argument sets are supplied, so read the action first. */
typedef OfxStatus(OfxPluginEntryPoint)(const char *action, const void *handle,
                                       OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs);

typedef struct OfxPlugin {
  const char *pluginApi;
  int apiVersion;
  const char *pluginIdentifier;
  unsigned int pluginVersionMajor;
  unsigned int pluginVersionMinor;
  /* The host calls this before it sends any action through mainEntry, so the pointer must be kept
     for later suite fetches. */
  void (*setHost)(OfxHost *host);
  OfxPluginEntryPoint *mainEntry;
} OfxPlugin;

/* The exported entry points, as function types for dlsym users. */
typedef int(OfxGetNumberOfPluginsFn)(void);
/* Valid indices run from 0 to one less than the number returned by OfxGetNumberOfPlugins. */
typedef OfxPlugin *(OfxGetPluginFn)(int nth);
typedef OfxStatus(OfxSetHostFn)(const OfxHost *host);

#define kOfxGetNumberOfPluginsSymbol "OfxGetNumberOfPlugins"
#define kOfxGetPluginSymbol "OfxGetPlugin"
/* An optional entry point: a dlsym user must accept a null result for it, and a plug-in cannot
   count on the host calling it. */
#define kOfxSetHostSymbol "OfxSetHost"

/* ---- generic actions ------------------------------------------------------ */
#define kOfxActionLoad "OfxActionLoad"
/* Action names arrive as strings from another binary, so match them with strcmp, not by pointer.
   Load comes first, then describe, then instances are created and destroyed, and unload comes
   last. */
#define kOfxActionDescribe "OfxActionDescribe"
#define kOfxActionUnload "OfxActionUnload"
#define kOfxActionPurgeCaches "OfxActionPurgeCaches"
#define kOfxActionSyncPrivateData "OfxActionSyncPrivateData"
#define kOfxActionCreateInstance "OfxActionCreateInstance"
#define kOfxActionDestroyInstance "OfxActionDestroyInstance"
#define kOfxActionInstanceChanged "OfxActionInstanceChanged"
/* Begin and end bracket one or more InstanceChanged calls, so costly updates can wait for the end. */
#define kOfxActionBeginInstanceChanged "OfxActionBeginInstanceChanged"
#define kOfxActionEndInstanceChanged "OfxActionEndInstanceChanged"
#define kOfxActionBeginInstanceEdit "OfxActionBeginInstanceEdit"
#define kOfxActionEndInstanceEdit "OfxActionEndInstanceEdit"
#define kOfxActionOpenGLContextAttached "OfxActionOpenGLContextAttached"
/* This value really begins with 'k', unlike its Attached partner. Hosts send this exact string, so
   making the pair uniform would stop the action from matching. */
#define kOfxActionOpenGLContextDetached "kOfxActionOpenGLContextDetached"

/* ---- object types (OfxPropType values) ----------------------------------- */
#define kOfxTypeImageEffectHost "OfxTypeImageEffectHost"
#define kOfxTypeImageEffect "OfxTypeImageEffect"
#define kOfxTypeImageEffectInstance "OfxTypeImageEffectInstance"
#define kOfxTypeClip "OfxTypeClip"
#define kOfxTypeImage "OfxTypeImage"
#define kOfxTypeParameter "OfxTypeParameter"
#define kOfxTypeParameterInstance "OfxTypeParameterInstance"

/* ---- general properties ---------------------------------------------------- */
#define kOfxPropAPIVersion "OfxPropAPIVersion"
#define kOfxPropTime "OfxPropTime"
#define kOfxPropIsInteractive "OfxPropIsInteractive"
#define kOfxPluginPropFilePath "OfxPluginPropFilePath"
/* A pointer slot for the plug-in's own per-instance state. The host only stores it, so the plug-in
   must free the state when the instance is destroyed. */
#define kOfxPropInstanceData "OfxPropInstanceData"
#define kOfxPropType "OfxPropType"
#define kOfxPropName "OfxPropName"
#define kOfxPropVersion "OfxPropVersion"
#define kOfxPropVersionLabel "OfxPropVersionLabel"
#define kOfxPropPluginDescription "OfxPropPluginDescription"
#define kOfxPropLabel "OfxPropLabel"
#define kOfxPropShortLabel "OfxPropShortLabel"
#define kOfxPropLongLabel "OfxPropLongLabel"
#define kOfxPropIcon "OfxPropIcon"
#define kOfxPropChangeReason "OfxPropChangeReason"
#define kOfxPropEffectInstance "OfxPropEffectInstance"
#define kOfxPropHostOSHandle "OfxPropHostOSHandle"
#define kOfxPropParamSetNeedsSyncing "OfxPropParamSetNeedsSyncing"

/* ---- change reasons ---------------------------------------------------------- */
#define kOfxChangeUserEdited "OfxChangeUserEdited"
/* Lets an InstanceChanged handler recognise changes it caused by setting parameters itself, and so
   avoid reacting to them in a loop. */
#define kOfxChangePluginEdited "OfxChangePluginEdited"
#define kOfxChangeTime "OfxChangeTime"

/* ---- layout checks (LP64) ---------------------------------------------------- */
OFX_ABI_STATIC_ASSERT(sizeof(OfxRangeI) == 8, "OfxRangeI layout");
OFX_ABI_STATIC_ASSERT(sizeof(OfxRangeD) == 16, "OfxRangeD layout");
OFX_ABI_STATIC_ASSERT(sizeof(OfxPointI) == 8, "OfxPointI layout");
OFX_ABI_STATIC_ASSERT(sizeof(OfxPointD) == 16, "OfxPointD layout");
OFX_ABI_STATIC_ASSERT(sizeof(OfxRectI) == 16, "OfxRectI layout");
OFX_ABI_STATIC_ASSERT(sizeof(OfxRectD) == 32, "OfxRectD layout");
OFX_ABI_STATIC_ASSERT(sizeof(OfxRGBAColourB) == 4, "OfxRGBAColourB layout");
OFX_ABI_STATIC_ASSERT(sizeof(OfxRGBAColourS) == 8, "OfxRGBAColourS layout");
OFX_ABI_STATIC_ASSERT(sizeof(OfxRGBAColourF) == 16, "OfxRGBAColourF layout");
OFX_ABI_STATIC_ASSERT(sizeof(OfxRGBAColourD) == 32, "OfxRGBAColourD layout");
/* Three bytes with no tail padding, so consecutive RGB pixels lie 3 bytes apart. */
OFX_ABI_STATIC_ASSERT(sizeof(OfxRGBColourB) == 3, "OfxRGBColourB layout");
OFX_ABI_STATIC_ASSERT(sizeof(OfxRGBColourS) == 6, "OfxRGBColourS layout");
OFX_ABI_STATIC_ASSERT(sizeof(OfxRGBColourF) == 12, "OfxRGBColourF layout");
OFX_ABI_STATIC_ASSERT(sizeof(OfxRGBColourD) == 24, "OfxRGBColourD layout");
OFX_ABI_STATIC_ASSERT(sizeof(OfxBytes) == 16, "OfxBytes layout");
OFX_ABI_STATIC_ASSERT(sizeof(OfxHost) == 16, "OfxHost layout");
OFX_ABI_STATIC_ASSERT(offsetof(OfxHost, fetchSuite) == 8, "OfxHost layout");
OFX_ABI_STATIC_ASSERT(sizeof(OfxPlugin) == 48, "OfxPlugin layout");
/* The int occupies bytes 8 to 11; four bytes of padding follow, so that the next pointer starts at
   16. */
OFX_ABI_STATIC_ASSERT(offsetof(OfxPlugin, apiVersion) == 8, "OfxPlugin layout");
OFX_ABI_STATIC_ASSERT(offsetof(OfxPlugin, pluginIdentifier) == 16, "OfxPlugin layout");
OFX_ABI_STATIC_ASSERT(offsetof(OfxPlugin, pluginVersionMajor) == 24, "OfxPlugin layout");
OFX_ABI_STATIC_ASSERT(offsetof(OfxPlugin, pluginVersionMinor) == 28, "OfxPlugin layout");
OFX_ABI_STATIC_ASSERT(offsetof(OfxPlugin, setHost) == 32, "OfxPlugin layout");
/* Size alone would not reveal two swapped members of equal size, such as setHost and mainEntry;
   the offset checks do. */
OFX_ABI_STATIC_ASSERT(offsetof(OfxPlugin, mainEntry) == 40, "OfxPlugin layout");

#ifdef __cplusplus
}
#endif

#endif /* KX2_OFX_ABI_CORE_H */
