// Slot offsets of our own OpenFX declarations, against the published layout.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "src/ofx/abi/ofx_abi.h"

namespace {

// Pins the binary layout and the constants of the OpenFX declarations, so that a reordered slot or
// a changed string fails here and not as a wrong call between host and plug-in. One test compares
// struct offsets, the other compares strings and status codes; both walk a local table and share
// no state.
TEST(OfxAbiLayout, SuiteSlotsSitAtTheirOffsets) {
  struct Slot {
    size_t offset, expected;
    const char *name;
  };
  // In the suites an offset is the slot number times eight, so the table holds for 64-bit
  // pointers: propGetPointer at 64 has eight entries before it. One entry added or dropped earlier
  // shifts every later slot. OfxPlugin's mainEntry reaches 40 only with the alignment padding
  // after its int version.
  const Slot slots[] = {
      {offsetof(OfxPropertySuiteV1, propSetPointer), 0, "propSetPointer"},
      {offsetof(OfxPropertySuiteV1, propGetPointer), 64, "propGetPointer"},
      {offsetof(OfxPropertySuiteV1, propGetDimension), 136, "propGetDimension"},
      {offsetof(OfxParameterSuiteV1, paramGetValue), 32, "paramGetValue"},
      {offsetof(OfxParameterSuiteV1, paramSetValueAtTime), 72, "paramSetValueAtTime"},
      {offsetof(OfxParameterSuiteV1, paramEditEnd), 136, "paramEditEnd"},
      {offsetof(OfxImageEffectSuiteV1, clipGetImage), 40, "clipGetImage"},
      {offsetof(OfxImageEffectSuiteV1, abort), 64, "abort"},
      {offsetof(OfxImageEffectSuiteV1, imageMemoryUnlock), 96, "imageMemoryUnlock"},
      {offsetof(OfxMultiThreadSuiteV1, multiThreadIsSpawnedThread), 24, "multiThreadIsSpawnedThread"},
      {offsetof(OfxMultiThreadSuiteV1, mutexTryLock), 64, "mutexTryLock"},
      {offsetof(OfxMessageSuiteV2, clearPersistentMessage), 16, "clearPersistentMessage"},
      {offsetof(OfxProgressSuiteV2, progressEnd), 16, "progressEnd"},
      {offsetof(OfxInteractSuiteV1, interactGetPropertySet), 16, "interactGetPropertySet"},
      {offsetof(OfxTimeLineSuiteV1, getTimeBounds), 16, "getTimeBounds"},
      {offsetof(OfxMemorySuiteV1, memoryFree), 8, "memoryFree"},
      {offsetof(OfxPlugin, mainEntry), 40, "OfxPlugin::mainEntry"},
      {offsetof(OfxHost, fetchSuite), 8, "OfxHost::fetchSuite"},
  };
  // EXPECT lets the loop go on after a mismatch, and the name tells which slot moved.
  for (const Slot &s : slots) EXPECT_EQ(s.offset, s.expected) << s.name;
}

TEST(OfxAbiLayout, NamesThatDoNotFollowTheMacroRule) {
  struct Pair {
    const char *value, *expected;
  };
  // The value cannot be derived from the macro's name: kOfxImageFieldNone reads OfxFieldNone,
  // while kOfxPropKeySym keeps its leading k.
  const Pair pairs[] = {
      {kOfxImageEffectPluginApi, "OfxImageEffectPluginAPI"},
      {kOfxImageEffectPropSupportsMultipleClipDepths, "OfxImageEffectPropMultipleClipDepths"},
      {kOfxImageEffectPropProjectPixelAspectRatio, "OfxImageEffectPropPixelAspectRatio"},
      {kOfxImagePreMultiplied, "OfxImageAlphaPremultiplied"},
      {kOfxImageUnPreMultiplied, "OfxImageAlphaUnPremultiplied"},
      {kOfxImageFieldNone, "OfxFieldNone"},
      {kOfxHostNativeOriginBottomLeft, "kOfxImageEffectHostPropNativeOriginBottomLeft"},
      {kOfxParamPropUseHostOverlayHandle, "kOfxParamPropUseHostOverlayHandle"},
      {kOfxParamPropCustomInterpCallbackV1, "OfxParamPropCustomCallbackV1"},
      {kOfxPropKeySym, "kOfxPropKeySym"},
      {kOfxActionOpenGLContextDetached, "kOfxActionOpenGLContextDetached"},
      {kOfxOpenGLRenderSuite, "OfxImageEffectOpenGLRenderSuite"},
      {kOfxActionDescribeInteract, "OfxActionDescribe"},
      {kOfxImageEffectSimpleSourceClipName, "Source"},
      {kOfxImageEffectRetimerParamName, "SourceTime"},
  };
  // Compares characters; comparing the pointers would say nothing about the text.
  for (const Pair &p : pairs) EXPECT_STREQ(p.value, p.expected);
  EXPECT_EQ(kOfxStatReplyDefault, 14);
  EXPECT_EQ(kOfxStatErrImageFormat, 1000);
  // Compares the two names with each other, so they must stay interchangeable whatever the number
  // is.
  EXPECT_EQ(kOfxStatGLRenderFailed, kOfxStatGPURenderFailed);
}

}  // namespace
