/* A small pass-through filter written straight against the C ABI: it lets the
 * test host's load, describe, render, button and string-storage paths be
 * checked without the C++ adapter. */
#include <GL/gl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "src/ofx/abi/ofx_abi.h"

/* set_host() stores the host, then on_load() fetches the suites from it. The other actions use
   these pointers without checking them, so load has to succeed first. */
static OfxHost *g_host;
static const OfxPropertySuiteV1 *g_prop;
static const OfxParameterSuiteV1 *g_param;
static const OfxImageEffectSuiteV1 *g_effect;
static const OfxMessageSuiteV1 *g_msg;
/* The one suite that may be NULL after a successful load; code that uses it has to check. */
static const OfxProgressSuiteV1 *g_progress;

/* Handles looked up once by create_instance(), so that render() need not search by name. The block
   hangs on the effect's instance data property and is freed by destroy_instance(). */
typedef struct Instance {
  OfxImageClipHandle source, output;
  OfxParamHandle gain, count, mode, record, note, fail;
} Instance;

static void set_host(OfxHost *host) { g_host = host; }

/* Gives NULL when the property cannot be read or holds no instance; render() and
   instance_changed() answer that with a bad-handle status. */
static Instance *instance_of(OfxImageEffectHandle effect) {
  OfxPropertySetHandle props;
  void *p = NULL;
  if (g_effect->getPropertySet(effect, &props) != kOfxStatOK) return NULL;
  if (g_prop->propGetPointer(props, kOfxPropInstanceData, 0, &p) != kOfxStatOK) return NULL;
  return (Instance *)p;
}

static OfxStatus on_load(void) {
  g_prop = (const OfxPropertySuiteV1 *)g_host->fetchSuite(g_host->host, kOfxPropertySuite, 1);
  g_param = (const OfxParameterSuiteV1 *)g_host->fetchSuite(g_host->host, kOfxParameterSuite, 1);
  g_effect = (const OfxImageEffectSuiteV1 *)g_host->fetchSuite(g_host->host, kOfxImageEffectSuite, 1);
  g_msg = (const OfxMessageSuiteV1 *)g_host->fetchSuite(g_host->host, kOfxMessageSuite, 1);
  g_progress = (const OfxProgressSuiteV1 *)g_host->fetchSuite(g_host->host, kOfxProgressSuite, 1);
  /* The progress suite is left out of the test, as only the "work" button needs it. */
  return g_prop && g_param && g_effect && g_msg ? kOfxStatOK : kOfxStatErrMissingHostFeature;
}

/* The overlay draws a red box over (4,4)-(12,10) and reports pen presses. */
static OfxStatus overlay_entry(const char *action, const void *handle, OfxPropertySetHandle in_args,
                               OfxPropertySetHandle out_args) {
  (void)handle;
  (void)out_args;
  if (!strcmp(action, kOfxInteractActionDraw)) {
    glColor4f(1.f, 0.f, 0.f, 1.f);
    glBegin(GL_QUADS);
    glVertex2f(4.f, 4.f);
    glVertex2f(12.f, 4.f);
    glVertex2f(12.f, 10.f);
    glVertex2f(4.f, 10.f);
    glEnd();
    return kOfxStatOK;
  }
  if (!strcmp(action, kOfxInteractActionPenDown)) {
    void *effect = NULL;
    double pos[2] = {0, 0};
    /* The handle given to an overlay belongs to the interact, so the effect that message() needs
       is read from the arguments. */
    g_prop->propGetPointer(in_args, kOfxPropEffectInstance, 0, &effect);
    g_prop->propGetDoubleN(in_args, kOfxInteractPropPenPosition, 2, pos);
    g_msg->message(effect, kOfxMessageLog, "pen", "down at %g,%g", pos[0], pos[1]);
    return kOfxStatOK;
  }
  return kOfxStatReplyDefault;
}

static OfxStatus describe(OfxImageEffectHandle effect) {
  OfxPropertySetHandle props;
  int overlays = 0;
  g_effect->getPropertySet(effect, &props);
  /* overlays stays 0 if the host does not know the property, and the overlay is then not offered. */
  g_prop->propGetInt(g_host->host, kOfxImageEffectPropSupportsOverlays, 0, &overlays);
  if (overlays) g_prop->propSetPointer(props, kOfxImageEffectPluginPropOverlayInteractV1, 0, (void *)overlay_entry);
  g_prop->propSetString(props, kOfxPropLabel, 0, "Pass Through");
  g_prop->propSetString(props, kOfxImageEffectPluginPropGrouping, 0, "Kadrix2 Tests");
  g_prop->propSetString(props, kOfxImageEffectPropSupportedContexts, 0, kOfxImageEffectContextFilter);
  g_prop->propSetString(props, kOfxImageEffectPropSupportedContexts, 1, kOfxImageEffectContextGeneral);
  /* These are the depths bytes_per_component() can size; for any other, view_of() fails and
     render() reports a format error. */
  g_prop->propSetString(props, kOfxImageEffectPropSupportedPixelDepths, 0, kOfxBitDepthByte);
  g_prop->propSetString(props, kOfxImageEffectPropSupportedPixelDepths, 1, kOfxBitDepthShort);
  g_prop->propSetString(props, kOfxImageEffectPropSupportedPixelDepths, 2, kOfxBitDepthFloat);
  g_prop->propSetInt(props, kOfxImageEffectPropSupportsTiles, 0, 0);
  /* This holds because render() keeps its working state in locals and only reads the shared suite
     pointers. Writable statics there would break the promise. */
  g_prop->propSetString(props, kOfxImageEffectPluginRenderThreadSafety, 0, kOfxImageEffectRenderFullySafe);
  return kOfxStatOK;
}

/* Defines a parameter with its label and hands back its property set, so that the caller can add
   ranges, defaults and flags. Gives NULL if the host refuses the definition. */
static OfxPropertySetHandle define(OfxParamSetHandle set, const char *type, const char *name, const char *label) {
  OfxPropertySetHandle p = NULL;
  if (g_param->paramDefine(set, type, name, &p) != kOfxStatOK) return NULL;
  g_prop->propSetString(p, kOfxPropLabel, 0, label);
  return p;
}

static OfxStatus describe_in_context(OfxImageEffectHandle effect) {
  OfxPropertySetHandle clip, p;
  OfxParamSetHandle set;
  g_effect->clipDefine(effect, kOfxImageEffectSimpleSourceClipName, &clip);
  g_prop->propSetString(clip, kOfxImageEffectPropSupportedComponents, 0, kOfxImageComponentRGBA);
  /* A one-component source is accepted because render() spreads it over four components. */
  g_prop->propSetString(clip, kOfxImageEffectPropSupportedComponents, 1, kOfxImageComponentAlpha);
  g_effect->clipDefine(effect, kOfxImageEffectOutputClipName, &clip);
  /* RGBA only, since render() writes four components to every output pixel. */
  g_prop->propSetString(clip, kOfxImageEffectPropSupportedComponents, 0, kOfxImageComponentRGBA);

  g_effect->getParamSet(effect, &set);
  /* The page names its children before they are defined further down, so the names must match
     those definitions. */
  p = define(set, kOfxParamTypePage, "Controls", "Controls");
  g_prop->propSetString(p, kOfxParamPropPageChild, 0, "gain");
  g_prop->propSetString(p, kOfxParamPropPageChild, 1, "mode");
  g_prop->propSetString(p, kOfxParamPropPageChild, 2, "store");

  p = define(set, kOfxParamTypeDouble, "gain", "Gain");
  g_prop->propSetDouble(p, kOfxParamPropDefault, 0, 1.0);
  g_prop->propSetDouble(p, kOfxParamPropMin, 0, 0.0);
  g_prop->propSetDouble(p, kOfxParamPropMax, 0, 4.0);
  g_prop->propSetString(p, kOfxParamPropHint, 0, "Multiplies the colour");

  p = define(set, kOfxParamTypeInteger, "count", "Count");
  g_prop->propSetInt(p, kOfxParamPropMin, 0, 0);
  g_prop->propSetInt(p, kOfxParamPropMax, 0, 1000);

  /* The option index is the parameter's value: render() sees 0 for copy and 1 for invert. */
  p = define(set, kOfxParamTypeChoice, "mode", "Mode");
  g_prop->propSetString(p, kOfxParamPropChoiceOption, 0, "copy");
  g_prop->propSetString(p, kOfxParamPropChoiceOption, 1, "invert");

  /* Hidden from the user; when it is set, render() returns kOfxStatFailed, which exercises the
     host's failure path. */
  p = define(set, kOfxParamTypeBoolean, "fail", "Fail Render");
  g_prop->propSetInt(p, kOfxParamPropSecret, 0, 1);

  p = define(set, kOfxParamTypeGroup, "storage", "Storage");
  p = define(set, kOfxParamTypeString, "record", "Record");
  g_prop->propSetString(p, kOfxParamPropParent, 0, "storage");
  /* The "store" button writes one value per frame, so this string has to be able to vary over
     time. */
  g_prop->propSetInt(p, kOfxParamPropAnimates, 0, 1);
  p = define(set, kOfxParamTypeString, "note", "Note");
  g_prop->propSetString(p, kOfxParamPropParent, 0, "storage");
  /* Not editable by the user; the "store" button writes its outcome here. */
  g_prop->propSetInt(p, kOfxParamPropEnabled, 0, 0);

  p = define(set, kOfxParamTypePushButton, "store", "Store Records");
  p = define(set, kOfxParamTypePushButton, "work", "Long Work");
  (void)p;
  return kOfxStatOK;
}

static OfxStatus create_instance(OfxImageEffectHandle effect) {
  OfxPropertySetHandle props;
  OfxParamSetHandle set;
  Instance *in = (Instance *)calloc(1, sizeof *in);
  if (!in) return kOfxStatErrMemory;
  g_effect->getPropertySet(effect, &props);
  g_effect->getParamSet(effect, &set);
  /* The names must match those in describe_in_context(). One missing handle fails the whole
     creation, and the block is freed before the effect has been given a pointer to it. */
  if (g_effect->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName, &in->source, NULL) != kOfxStatOK ||
      g_effect->clipGetHandle(effect, kOfxImageEffectOutputClipName, &in->output, NULL) != kOfxStatOK ||
      g_param->paramGetHandle(set, "gain", &in->gain, NULL) != kOfxStatOK ||
      g_param->paramGetHandle(set, "count", &in->count, NULL) != kOfxStatOK ||
      g_param->paramGetHandle(set, "mode", &in->mode, NULL) != kOfxStatOK ||
      g_param->paramGetHandle(set, "record", &in->record, NULL) != kOfxStatOK ||
      g_param->paramGetHandle(set, "note", &in->note, NULL) != kOfxStatOK ||
      g_param->paramGetHandle(set, "fail", &in->fail, NULL) != kOfxStatOK) {
    free(in);
    return kOfxStatFailed;
  }
  g_prop->propSetPointer(props, kOfxPropInstanceData, 0, in);
  return kOfxStatOK;
}

static OfxStatus destroy_instance(OfxImageEffectHandle effect) {
  OfxPropertySetHandle props;
  /* free() accepts NULL, so an effect without an instance needs no special case. */
  free(instance_of(effect));
  g_effect->getPropertySet(effect, &props);
  /* Leaves no pointer to the freed block behind; a later instance_of() gives NULL. */
  g_prop->propSetPointer(props, kOfxPropInstanceData, 0, NULL);
  return kOfxStatOK;
}

/* Logs every change with its reason, then acts on two buttons: "store" fills the string parameters
   and "work" runs a progress bar that can be cancelled. */
static OfxStatus instance_changed(OfxImageEffectHandle effect, OfxPropertySetHandle in_args) {
  Instance *in = instance_of(effect);
  char *name = NULL, *reason = NULL;
  if (!in) return kOfxStatErrBadHandle;
  g_prop->propGetString(in_args, kOfxPropName, 0, &name);
  g_prop->propGetString(in_args, kOfxPropChangeReason, 0, &reason);
  g_msg->message(effect, kOfxMessageLog, "changed", "%s %s", name, reason);
  if (!strcmp(name, "store")) {
    OfxPropertySetHandle props;
    double duration = 0;
    char text[64];
    int t;
    g_effect->getPropertySet(effect, &props);
    g_prop->propGetDouble(props, kOfxImageEffectInstancePropEffectDuration, 0, &duration);
    /* A duration of 3 stores "frame 0", "frame 1" and "frame 2" at times 0, 1 and 2; a fraction is
       cut off, and 0 stores nothing. */
    for (t = 0; t < (int)duration; ++t) {
      snprintf(text, sizeof text, "frame %d", t);
      g_param->paramSetValueAtTime(in->record, (double)t, text);
    }
    /* The value travels as a variadic argument, so its C type must fit the parameter: int for an
       integer, a char pointer for a string. Hence the cast. */
    g_param->paramSetValue(in->count, (int)duration);
    snprintf(text, sizeof text, "stored %d", (int)duration);
    g_param->paramSetValue(in->note, text);
  } else if (!strcmp(name, "work") && g_progress) {
    int k;
    if (g_progress->progressStart(effect, "Long Work") == kOfxStatOK) {
      for (k = 1; k <= 4; ++k) {
        /* Reports 0.25, 0.5, 0.75 and 1. kOfxStatReplyNo is the host's request to cancel; the
           break still leads to progressEnd(), which pairs with the successful start. */
        if (g_progress->progressUpdate(effect, k / 4.0) == kOfxStatReplyNo) {
          g_msg->message(effect, kOfxMessageWarning, "work", "%s", "cancelled");
          break;
        }
      }
      g_progress->progressEnd(effect);
    }
  }
  return kOfxStatOK;
}

/* Gives 0 for an unknown depth, which view_of() turns into a failure. */
static size_t bytes_per_component(const char *depth) {
  if (!strcmp(depth, kOfxBitDepthByte)) return 1;
  if (!strcmp(depth, kOfxBitDepthShort)) return 2;
  if (!strcmp(depth, kOfxBitDepthFloat)) return 4;
  return 0;
}

/* What pixel(), component() and put() need to know about a host image. It only borrows the data,
   so it must not be used after the image is released. */
typedef struct ImageView {
  OfxPropertySetHandle handle;
  char *data;
  /* x1, y1, x2, y2, with the upper edges exclusive. */
  int bounds[4];
  /* Distance between row starts, which may include padding or be negative, so it stays signed. */
  int row_bytes;
  size_t bpc;
  int comps; /* 4 for RGBA, 1 for Alpha */
} ImageView;

/* Returns 1 only if every property could be read, the data pointer is set and the depth is known.
   After a 0 the view may be partly filled and must not be used. */
static int view_of(OfxPropertySetHandle img, ImageView *v) {
  char *depth = NULL, *components = NULL;
  void *data = NULL;
  v->handle = img;
  if (g_prop->propGetString(img, kOfxImageEffectPropComponents, 0, &components) != kOfxStatOK) return 0;
  v->comps = !strcmp(components, kOfxImageComponentAlpha) ? 1 : 4;
  if (g_prop->propGetPointer(img, kOfxImagePropData, 0, &data) != kOfxStatOK || !data) return 0;
  if (g_prop->propGetIntN(img, kOfxImagePropBounds, 4, v->bounds) != kOfxStatOK) return 0;
  if (g_prop->propGetInt(img, kOfxImagePropRowBytes, 0, &v->row_bytes) != kOfxStatOK) return 0;
  if (g_prop->propGetString(img, kOfxImageEffectPropPixelDepth, 0, &depth) != kOfxStatOK) return 0;
  v->bpc = bytes_per_component(depth);
  v->data = (char *)data;
  return v->bpc != 0;
}

/* Coordinates are absolute, so the bounds' origin is subtracted. With bounds starting at (10,20),
   byte RGBA and 400 bytes per row, pixel (12,21) lies at 400 + 2 * 4 = 408. Nothing is
   range-checked, so the caller must stay inside the bounds. */
static char *pixel(const ImageView *v, int x, int y) {
  return v->data + (ptrdiff_t)(y - v->bounds[1]) * v->row_bytes +
         (ptrdiff_t)(x - v->bounds[0]) * v->comps * (ptrdiff_t)v->bpc;
}

/* Brings the integer depths to 0..1; float values pass unchanged and may lie outside that range. */
static float component(const ImageView *v, const char *p, int c) {
  if (v->bpc == 1) return ((const unsigned char *)p)[c] / 255.f;
  if (v->bpc == 2) return ((const unsigned short *)p)[c] / 65535.f;
  return ((const float *)p)[c];
}

/* The reverse of component(). Floats are stored unclamped, while integers are clamped first, since
   an out-of-range value would not fit, and then rounded: 0.5 in bytes gives 127.5 + 0.5 = 128. */
static void put(const ImageView *v, char *p, int c, float x) {
  if (v->bpc == 4) {
    ((float *)p)[c] = x;
    return;
  }
  if (x < 0) x = 0;
  if (x > 1) x = 1;
  if (v->bpc == 1) ((unsigned char *)p)[c] = (unsigned char)(x * 255.f + 0.5f);
  else ((unsigned short *)p)[c] = (unsigned short)(x * 65535.f + 0.5f);
}

static OfxStatus render(OfxImageEffectHandle effect, OfxPropertySetHandle in_args) {
  Instance *in = instance_of(effect);
  double t = 0, gain = 1;
  int window[4], mode = 0, fail = 0, x, y, c;
  char *record = NULL;
  OfxPropertySetHandle src_img = NULL, dst_img = NULL;
  ImageView src, dst;
  OfxStatus st = kOfxStatOK;
  if (!in) return kOfxStatErrBadHandle;
  g_prop->propGetDouble(in_args, kOfxPropTime, 0, &t);
  g_prop->propGetIntN(in_args, kOfxImageEffectPropRenderWindow, 4, window);
  /* Each result comes back through a variadic pointer, so its type must fit the parameter: double
     for gain, int for the choice and the boolean, char pointer for the string. */
  g_param->paramGetValueAtTime(in->gain, t, &gain);
  g_param->paramGetValueAtTime(in->mode, t, &mode);
  g_param->paramGetValueAtTime(in->fail, t, &fail);
  g_param->paramGetValueAtTime(in->record, t, &record);
  /* Logged ahead of the fail check, so a render that is made to fail still shows in the log. */
  g_msg->message(effect, kOfxMessageLog, "render", "t=%g record='%s'", t, record ? record : "");
  if (fail) return kOfxStatFailed;
  if (g_effect->clipGetImage(in->output, t, NULL, &dst_img) != kOfxStatOK) return kOfxStatFailed;
  if (g_effect->clipGetImage(in->source, t, NULL, &src_img) != kOfxStatOK) {
    /* The output image is already held here and has to be given back before leaving. */
    g_effect->clipReleaseImage(dst_img);
    return kOfxStatFailed;
  }
  /* Both images need the same depth because the plain copy below moves raw bytes. A mismatch still
     passes through the releases at the end. */
  if (!view_of(src_img, &src) || !view_of(dst_img, &dst) || src.bpc != dst.bpc) {
    st = kOfxStatErrImageFormat;
  } else {
    /* The window's upper edges are exclusive, and it has to lie within the output's bounds, as
       only the source is checked per pixel. */
    for (y = window[1]; y < window[3]; ++y) {
      for (x = window[0]; x < window[2]; ++x) {
        char *d = pixel(&dst, x, y);
        const char *s;
        /* Where the source has no pixel, the output becomes transparent black. */
        if (x < src.bounds[0] || x >= src.bounds[2] || y < src.bounds[1] || y >= src.bounds[3]) {
          memset(d, 0, 4 * dst.bpc);
          continue;
        }
        s = pixel(&src, x, y);
        if (src.comps == 1) { /* a mask shows as grey */
          for (c = 0; c < 4; ++c) put(&dst, d, c, component(&src, s, 0));
          continue;
        }
        /* With nothing to change, the bytes are copied as they are, which avoids any conversion
           through float. */
        if (gain == 1.0 && mode == 0) {
          memcpy(d, s, 4 * dst.bpc);
          continue;
        }
        /* Gain comes before the inversion: 0.2 with gain 2 gives 0.4, or 0.6 when inverted. Alpha
           is carried over without either. */
        for (c = 0; c < 3; ++c) {
          float v = component(&src, s, c) * (float)gain;
          put(&dst, d, c, mode == 1 ? 1.f - v : v);
        }
        put(&dst, d, 3, component(&src, s, 3));
      }
    }
  }
  g_effect->clipReleaseImage(src_img);
  g_effect->clipReleaseImage(dst_img);
  return st;
}

/* Routes each host action to its handler. Load has to come first because it fetches the suites;
   actions not listed here get the default reply. */
static OfxStatus main_entry(const char *action, const void *handle, OfxPropertySetHandle in_args,
                            OfxPropertySetHandle out_args) {
  /* Only meaningful for actions on an effect; load never looks at it. */
  OfxImageEffectHandle effect = (OfxImageEffectHandle)handle;
  (void)out_args;
  if (!strcmp(action, kOfxActionLoad)) return on_load();
  if (!strcmp(action, kOfxActionDescribe)) return describe(effect);
  if (!strcmp(action, kOfxImageEffectActionDescribeInContext)) return describe_in_context(effect);
  if (!strcmp(action, kOfxActionCreateInstance)) return create_instance(effect);
  if (!strcmp(action, kOfxActionDestroyInstance)) return destroy_instance(effect);
  if (!strcmp(action, kOfxActionInstanceChanged)) return instance_changed(effect, in_args);
  if (!strcmp(action, kOfxImageEffectActionRender)) return render(effect, in_args);
  if (!strcmp(action, kOfxActionSyncPrivateData)) {
    g_msg->message(effect, kOfxMessageLog, "sync", "%s", "private data synced");
    return kOfxStatOK;
  }
  return kOfxStatReplyDefault;
}

/* The host hands itself over through set_host before it sends actions to main_entry. The record is
   static because OfxGetPlugin() gives out its address. */
static OfxPlugin g_plugin = {kOfxImageEffectPluginApi, kOfxImageEffectPluginApiVersion,
                             "org.kadrix.test.passthrough", 1, 0, set_host, main_entry};

OFX_ABI_EXPORT int OfxGetNumberOfPlugins(void) { return 1; }
OFX_ABI_EXPORT OfxPlugin *OfxGetPlugin(int nth) { return nth == 0 ? &g_plugin : NULL; }
