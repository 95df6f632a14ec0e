/* A plug-in that misbehaves on request (environment variable KX2_ROGUE), so the
 * host's checks and reports can be seen to work:
 *   crash      dereferences null in Describe
 *   overrun    writes one pixel past the end of the output's bottom row
 *   leak       fetches the source image and never releases it
 *   values     sets NaN and out-of-range values, posts a message without a handle
 *   norender   answers Render with kOfxStatReplyDefault */
#include <stdlib.h>
#include <string.h>

#include "src/ofx/abi/ofx_abi.h"

static OfxHost *g_host;
static const OfxPropertySuiteV1 *g_prop;
static const OfxParameterSuiteV1 *g_param;
static const OfxImageEffectSuiteV1 *g_effect;
static const OfxMessageSuiteV1 *g_msg;

static int rogue(const char *what) {
  const char *v = getenv("KX2_ROGUE");
  return v && !strcmp(v, what);
}

static void set_host(OfxHost *host) { g_host = host; }

/* Read through a volatile pointer, so the compiler cannot see that it is null:
 * a store through a known null is undefined, and GCC at -O1 (the sanitizer
 * builds) dropped it, leaving a "crash" plug-in that never crashed. The fault
 * is the point here, so the undefined-behaviour check stays out. */
static volatile int *volatile g_nowhere = NULL;
__attribute__((no_sanitize("undefined"))) static void write_through_null(void) { *g_nowhere = 1; }

static OfxStatus describe(OfxImageEffectHandle effect) {
  OfxPropertySetHandle props;
  if (rogue("crash")) {
    write_through_null();
  }
  g_effect->getPropertySet(effect, &props);
  g_prop->propSetString(props, kOfxImageEffectPropSupportedContexts, 0, kOfxImageEffectContextFilter);
  g_prop->propSetString(props, kOfxImageEffectPropSupportedPixelDepths, 0, kOfxBitDepthByte);
  return kOfxStatOK;
}

static OfxStatus describe_in_context(OfxImageEffectHandle effect) {
  OfxPropertySetHandle clip, p;
  OfxParamSetHandle set;
  g_effect->clipDefine(effect, kOfxImageEffectSimpleSourceClipName, &clip);
  g_prop->propSetString(clip, kOfxImageEffectPropSupportedComponents, 0, kOfxImageComponentRGBA);
  g_effect->clipDefine(effect, kOfxImageEffectOutputClipName, &clip);
  g_prop->propSetString(clip, kOfxImageEffectPropSupportedComponents, 0, kOfxImageComponentRGBA);
  g_effect->getParamSet(effect, &set);
  g_param->paramDefine(set, kOfxParamTypeDouble, "level", &p);
  g_prop->propSetDouble(p, kOfxParamPropMin, 0, 0.0);
  g_prop->propSetDouble(p, kOfxParamPropMax, 0, 1.0);
  g_param->paramDefine(set, kOfxParamTypePushButton, "go", &p);
  return kOfxStatOK;
}

static OfxStatus instance_changed(OfxImageEffectHandle effect) {
  OfxParamSetHandle set;
  OfxParamHandle level;
  if (!rogue("values")) return kOfxStatReplyDefault;
  g_effect->getParamSet(effect, &set);
  g_param->paramGetHandle(set, "level", &level, NULL);
  if (g_param->paramSetValue(level, 0.0 / 0.0) != kOfxStatErrValue) return kOfxStatFailed;
  g_param->paramSetValue(level, 7.0);
  g_msg->message(NULL, kOfxMessageMessage, NULL, "%s", "no handle");
  return kOfxStatOK;
}

static OfxStatus render(OfxImageEffectHandle effect, OfxPropertySetHandle in_args) {
  OfxImageClipHandle src, dst;
  OfxPropertySetHandle img = NULL;
  double t = 0;
  void *data = NULL;
  int bounds[4], row_bytes = 0;
  if (rogue("norender")) return kOfxStatReplyDefault;
  g_prop->propGetDouble(in_args, kOfxPropTime, 0, &t);
  g_effect->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName, &src, NULL);
  g_effect->clipGetHandle(effect, kOfxImageEffectOutputClipName, &dst, NULL);
  if (rogue("leak")) g_effect->clipGetImage(src, t, NULL, &img);
  if (rogue("overrun") && g_effect->clipGetImage(dst, t, NULL, &img) == kOfxStatOK) {
    g_prop->propGetPointer(img, kOfxImagePropData, 0, &data);
    g_prop->propGetIntN(img, kOfxImagePropBounds, 4, bounds);
    g_prop->propGetInt(img, kOfxImagePropRowBytes, 0, &row_bytes);
    memset((char *)data + (bounds[2] - bounds[0]) * 4, 0xff, 4);
    g_effect->clipReleaseImage(img);
  }
  return kOfxStatOK;
}

static OfxStatus main_entry(const char *action, const void *handle, OfxPropertySetHandle in_args,
                            OfxPropertySetHandle out_args) {
  OfxImageEffectHandle effect = (OfxImageEffectHandle)handle;
  (void)out_args;
  if (!strcmp(action, kOfxActionLoad)) {
    g_prop = (const OfxPropertySuiteV1 *)g_host->fetchSuite(g_host->host, kOfxPropertySuite, 1);
    g_param = (const OfxParameterSuiteV1 *)g_host->fetchSuite(g_host->host, kOfxParameterSuite, 1);
    g_effect = (const OfxImageEffectSuiteV1 *)g_host->fetchSuite(g_host->host, kOfxImageEffectSuite, 1);
    g_msg = (const OfxMessageSuiteV1 *)g_host->fetchSuite(g_host->host, kOfxMessageSuite, 1);
    return kOfxStatOK;
  }
  if (!strcmp(action, kOfxActionDescribe)) return describe(effect);
  if (!strcmp(action, kOfxImageEffectActionDescribeInContext)) return describe_in_context(effect);
  if (!strcmp(action, kOfxActionInstanceChanged)) return instance_changed(effect);
  if (!strcmp(action, kOfxImageEffectActionRender)) return render(effect, in_args);
  return kOfxStatReplyDefault;
}

static OfxPlugin g_plugin = {kOfxImageEffectPluginApi, kOfxImageEffectPluginApiVersion, "org.kadrix.test.rogue",
                             1, 0, set_host, main_entry};

OFX_ABI_EXPORT int OfxGetNumberOfPlugins(void) { return 1; }
OFX_ABI_EXPORT OfxPlugin *OfxGetPlugin(int nth) { return nth == 0 ? &g_plugin : NULL; }
