/*
 * Drives a plug-in's overlay: describes and instantiates it, sends it pen and draw actions, and
 * blends what it drew over a frame. One process-wide state holds the entry point, property sets,
 * GL context and pixel buffer, so a single overlay can be live at a time. The GL library has to be
 * loaded before overlay_begin for a context to be made; without one the draw action is still sent,
 * but the frame stays as it was. Pen and draw calls belong between overlay_begin and overlay_end,
 * and failures come back as false with a message.
 */
#include "tools/ofxhost/overlay.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

#include "tools/ofxhost/diag.h"

namespace ofxhost {
namespace {

// OSMesa and the few GL calls the host itself makes, bound at run time so the
// host needs no GL library unless overlays are asked for.
struct OffscreenGl {
  void *lib = nullptr;
  void *(*create)(unsigned, int, int, int, void *) = nullptr;
  unsigned char (*make_current)(void *, void *, unsigned, int, int) = nullptr;
  void (*destroy)(void *) = nullptr;
  void (*viewport)(int, int, int, int) = nullptr;
  void (*matrix_mode)(unsigned) = nullptr;
  void (*load_identity)() = nullptr;
  void (*ortho)(double, double, double, double, double, double) = nullptr;
  void (*clear_color)(float, float, float, float) = nullptr;
  void (*clear)(unsigned) = nullptr;
  void (*finish)() = nullptr;
  bool ready = false;
};

OffscreenGl &gl() {
  static OffscreenGl g;
  return g;
}

constexpr unsigned kRGBA = 0x1908, kUnsignedByte = 0x1401, kProjection = 0x1701, kModelView = 0x1700,
                   kColorBufferBit = 0x4000;

// A null instance is how the pen and draw functions recognise that no overlay is live. The pixels
// are the memory GL renders into, so they must not be resized between binding the context and
// reading the result.
struct OverlayState {
  OfxPluginEntryPoint *entry = nullptr;
  PropertySet *descriptor = nullptr;
  PropertySet *instance = nullptr;
  void *context = nullptr;
  std::vector<unsigned char> pixels;
};

OverlayState &state() {
  static OverlayState s;
  return s;
}

// Starts from a failed status, so an exception thrown by the plug-in is reported and then handled
// by callers like any other failure. The handle is passed on as it is, while the optional
// in-arguments are converted first.
OfxStatus call_overlay(const char *action, PropertySet *handle, PropertySet *in) {
  OverlayState &o = state();
  ActionScope scope(action);
  trace("-> overlay %s", action);
  OfxStatus st = kOfxStatFailed;
  try {
    st = o.entry(action, handle, in ? handle_of(in) : nullptr, nullptr);
  } catch (const std::exception &e) {
    warn("an exception escaped the overlay during %s: %s", action, e.what());
  } catch (...) {
    warn("an exception escaped the overlay during %s", action);
  }
  trace("<- overlay %s = %s", action, status_name(st));
  return st;
}

// Returns a new property set that the caller must delete once the action has returned. Pixel scale
// and render scale are fixed at 1, so one canonical unit is one pixel.
PropertySet *common_args(Session &s, double t) {
  PropertySet *in = new_property_set("interact inArgs");
  define_pointer(*in, kOfxPropEffectInstance, s.instance.get());
  define_double(*in, kOfxInteractPropPixelScale, {1.0, 1.0}, 2);
  define_double(*in, kOfxInteractPropBackgroundColour, {0.0, 0.0, 0.0}, 3);
  define_double(*in, kOfxPropTime, {t});
  define_double(*in, kOfxImageEffectPropRenderScale, {1.0, 1.0}, 2);
  return in;
}

template <class F>
void bind(F &f, const char *name) {
  // A symbol the library lacks leaves the pointer null, which the ready check in
  // preload_offscreen_gl picks up.
  f = reinterpret_cast<F>(dlsym(gl().lib, name));
}

}  // namespace

void preload_offscreen_gl() {
  OffscreenGl &g = gl();
  // A second call does nothing once the library is loaded; after a failed load it tries again.
  if (g.lib) return;
  for (const char *name : {"libOSMesa.so.8", "libOSMesa.so.6", "libOSMesa.so"}) {
    // RTLD_GLOBAL makes the GL symbols visible to libraries loaded later, so a plug-in can resolve
    // its own GL calls against this copy.
    g.lib = dlopen(name, RTLD_NOW | RTLD_GLOBAL);
    if (g.lib) break;
  }
  if (!g.lib) {
    warn("libOSMesa is not installed: overlays get Draw without a GL context and nothing is laid over frames");
    return;
  }
  bind(g.create, "OSMesaCreateContextExt");
  bind(g.make_current, "OSMesaMakeCurrent");
  bind(g.destroy, "OSMesaDestroyContext");
  bind(g.viewport, "glViewport");
  bind(g.matrix_mode, "glMatrixMode");
  bind(g.load_identity, "glLoadIdentity");
  bind(g.ortho, "glOrtho");
  bind(g.clear_color, "glClearColor");
  bind(g.clear, "glClear");
  bind(g.finish, "glFinish");
  // All ten entry points are required, so code that holds a context can call them without further
  // null checks.
  g.ready = g.create && g.make_current && g.destroy && g.viewport && g.matrix_mode && g.load_identity && g.ortho &&
            g.clear_color && g.clear && g.finish;
  if (!g.ready) warn("libOSMesa lacks the calls the host needs; overlays are drawn without a GL context");
}

// A return of true with present false means the effect has no overlay, which is not an error.
// False means that describing or creating it failed; what was built by then stays in the state
// until overlay_end.
bool overlay_begin(Session &s, bool &present, std::string &err) {
  OverlayState &o = state();
  present = false;
  o.entry = reinterpret_cast<OfxPluginEntryPoint *>(
      get_pointer(*s.instance->props, kOfxImageEffectPluginPropOverlayInteractV1));
  if (!o.entry) return true;
  present = true;
  o.descriptor = new_property_set("interact descriptor");
  define_int(*o.descriptor, kOfxInteractPropBitDepth, {8});
  define_int(*o.descriptor, kOfxInteractPropHasAlpha, {1});
  OfxStatus st = call_overlay(kOfxActionDescribe, o.descriptor, nullptr);
  // The default reply says the overlay did not handle the action, which is acceptable here.
  if (st != kOfxStatOK && st != kOfxStatReplyDefault) {
    err = std::string("overlay ") + kOfxActionDescribe + " returned " + status_name(st);
    return false;
  }
  o.instance = new_property_set("interact instance");
  PropertySet &p = *o.instance;
  define_pointer(p, kOfxPropEffectInstance, s.instance.get(), true);
  define_pointer(p, kOfxPropInstanceData, nullptr);
  define_double(p, kOfxInteractPropPixelScale, {1.0, 1.0}, 2, true);
  define_double(p, kOfxInteractPropBackgroundColour, {0.0, 0.0, 0.0}, 3, true);
  define_double(p, kOfxInteractPropSuggestedColour, {1.0, 1.0, 0.0}, 3, true);
  define_int(p, kOfxInteractPropBitDepth, {8}, 1, true);
  define_int(p, kOfxInteractPropHasAlpha, {1}, 1, true);
  define_string(p, kOfxInteractPropSlaveToParam, {}, 0);
  st = call_overlay(kOfxActionCreateInstance, o.instance, nullptr);
  if (st != kOfxStatOK && st != kOfxStatReplyDefault) {
    err = std::string("overlay ") + kOfxActionCreateInstance + " returned " + status_name(st);
    return false;
  }
  OffscreenGl &g = gl();
  if (g.ready) {
    // No depth, stencil or accumulation bits are requested, so overlays get a colour buffer only.
    o.context = g.create(kRGBA, 0, 0, 0, nullptr);
    if (!o.context) warn("OSMesa could not create a context; overlays are drawn without one");
  }
  return true;
}

namespace {

// One pen action at canonical (x, y), time t; prints what the overlay did.
bool send_pen(Session &s, const char *action, double t, double x, double y, std::string &err) {
  PropertySet *in = common_args(s, t);
  define_double(*in, kOfxInteractPropPenPosition, {x, y}, 2);
  // At a scale of 1 the viewport position is the canonical one rounded: 10.6, 20.2 becomes 11, 20.
  define_int(*in, kOfxInteractPropPenViewportPosition, {int(std::lround(x)), int(std::lround(y))}, 2);
  // strcmp gives 0 only for pen up, so down and motion report full pressure and up reports none.
  define_double(*in, kOfxInteractPropPenPressure, {strcmp(action, kOfxInteractActionPenUp) ? 1.0 : 0.0});
  OfxStatus st = call_overlay(action, state().instance, in);
  delete_property_set(in);
  // Skips the common prefix to print just "PenDown" or the like; an action passed here must start
  // with it.
  printf("pen %s at %g,%g -> %s\n", action + strlen("OfxInteractAction"), x, y,
         st == kOfxStatOK ? "consumed" : st == kOfxStatReplyDefault ? "passed on" : status_name(st));
  if (st != kOfxStatOK && st != kOfxStatReplyDefault) {
    err = std::string("overlay ") + action + " returned " + status_name(st);
    return false;
  }
  return true;
}

}  // namespace

bool overlay_drag(Session &s, double t, double x0, double y0, double x1, double y1, std::string &err) {
  if (!state().instance) {
    err = "--drag needs an effect with an overlay and --overlays";
    return false;
  }
  for (int k = 0; k <= 5; ++k) {
    const char *action = k == 0 ? kOfxInteractActionPenDown : k == 5 ? kOfxInteractActionPenUp : kOfxInteractActionPenMotion;
    // The fractions run 0, 0.25, 0.5, 0.75, 1, 1. A drag from x 0 to 100 presses at 0, moves to
    // 25, 50, 75 and 100, and releases at 100, where the last motion ended.
    const double u = std::min(1.0, k / 4.0);
    if (!send_pen(s, action, t, x0 + (x1 - x0) * u, y0 + (y1 - y0) * u, err)) return false;
  }
  fflush(stdout);
  return true;
}

bool overlay_pen(Session &s, double x, double y, std::string &err) {
  if (!state().instance) {
    err = "--pen needs an effect with an overlay and --overlays";
    return false;
  }
  for (const char *action : {kOfxInteractActionPenDown, kOfxInteractActionPenMotion, kOfxInteractActionPenUp})
    if (!send_pen(s, action, config().current_time, x, y, err)) return false;
  fflush(stdout);
  return true;
}

// Counts in covered the pixels the overlay touched; it stays 0 when there is no overlay, no
// context or only a default reply.
bool overlay_draw(Session &s, double t, FloatImage &frame, int &covered, std::string &err) {
  OverlayState &o = state();
  OffscreenGl &g = gl();
  covered = 0;
  if (!o.instance) return true;
  const bool drawing = o.context != nullptr;
  if (drawing) {
    // Resizing may move the buffer, which is why the context is bound to it anew for each draw.
    o.pixels.assign(static_cast<size_t>(frame.width) * frame.height * 4, 0);
    if (!g.make_current(o.context, o.pixels.data(), kUnsignedByte, frame.width, frame.height)) {
      err = "OSMesa could not bind the overlay buffer";
      return false;
    }
    // The projection maps GL coordinates to canonical image coordinates.
    g.viewport(0, 0, frame.width, frame.height);
    g.matrix_mode(kProjection);
    g.load_identity();
    // One GL unit is one pixel with the origin at the bottom left: in a 640 by 480 frame, (640,
    // 480) is the top right corner.
    g.ortho(0, frame.width, 0, frame.height, -1, 1);
    g.matrix_mode(kModelView);
    g.load_identity();
    // Clearing to zero lets the blend below tell drawn pixels from untouched ones by their bytes.
    g.clear_color(0, 0, 0, 0);
    g.clear(kColorBufferBit);
  }
  PropertySet *in = common_args(s, t);
  OfxStatus st = call_overlay(kOfxInteractActionDraw, o.instance, in);
  delete_property_set(in);
  if (st != kOfxStatOK && st != kOfxStatReplyDefault) {
    err = std::string("overlay ") + kOfxInteractActionDraw + " returned " + status_name(st);
    return false;
  }
  // A default reply means the overlay drew nothing of its own, so the frame is left alone.
  if (!drawing || st != kOfxStatOK) return true;
  // Pending GL commands must complete before the buffer is read directly.
  g.finish();
  // GL rows run bottom to top; the frame's rows top to bottom.
  for (int y = 0; y < frame.height; ++y) {
    const unsigned char *src = o.pixels.data() + static_cast<size_t>(y) * frame.width * 4;
    // With a height of 480, GL row 0 lands in frame row 479.
    float *dst = frame.rgba.data() + static_cast<size_t>(frame.height - 1 - y) * frame.width * 4;
    for (int x = 0; x < frame.width; ++x) {
      const float a = src[4 * x + 3] / 255.f;
      // Any nonzero byte counts, so colour written with alpha 0 is seen, but black with alpha 0
      // looks the same as the cleared background.
      const bool touched = src[4 * x] | src[4 * x + 1] | src[4 * x + 2] | src[4 * x + 3];
      if (!touched) continue;
      ++covered;
      const float cover = a > 0.f ? a : 1.f;  // a drawing that leaves alpha at 0 still shows
      for (int c = 0; c < 3; ++c) {
        // The drawn colour is weighted by its coverage here: white with alpha 128 has a cover of
        // about 0.5 and lifts a frame value of 0.2 to about 0.6.
        dst[4 * x + c] = dst[4 * x + c] * (1.f - cover) + src[4 * x + c] / 255.f * cover;
      }
      // Taking the maximum means an overlay can raise the frame's alpha but never lower it.
      dst[4 * x + 3] = std::max(dst[4 * x + 3], cover);
    }
  }
  return true;
}

void overlay_end(Session &) {
  OverlayState &o = state();
  if (o.instance) {
    // The plug-in is told first, while its instance properties, the descriptor and the GL context
    // still exist; its status is ignored because teardown goes on regardless.
    call_overlay(kOfxActionDestroyInstance, o.instance, nullptr);
    delete_property_set(o.instance);
    o.instance = nullptr;
  }
  delete_property_set(o.descriptor);
  o.descriptor = nullptr;
  if (o.context) {
    gl().destroy(o.context);
    o.context = nullptr;
  }
  // Cleared last, since call_overlay needs the entry point for the destroy action above.
  o.entry = nullptr;
}

}  // namespace ofxhost
