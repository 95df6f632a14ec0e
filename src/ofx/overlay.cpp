/*
 * Draws the plugin's overlay with OpenGL and turns the host's pen actions into mouse events for
 * the plugin. The plugin counts y downwards from the top of the frame and the host upwards from
 * the bottom, so drawing and pen input both flip y by the frame height from frame_dims, and
 * neither goes ahead without it. During a draw or mouse call an OverlayScope sets the current
 * instance and an OFXOverlayHost, through which parameters are read and written at the time of
 * that call.
 */
#include "src/ofx/overlay.h"

#include <GL/gl.h>

#include <cmath>

#include "src/ofx/adapter_state.h"
#include "src/ofx/arb_frames.h"
#include "src/ofx/bridge.h"
#include "src/ofx/effect_instance.h"
#include "src/overlay_host.h"

namespace hostweave {
namespace ofx {

namespace {
void gl_color(float r, float g, float b, float a) { glColor4f(r, g, b, a); }
void gl_begin(unsigned mode) { glBegin(mode); }
void gl_end() { glEnd(); }
void gl_vertex(float x, float y) { glVertex2f(x, y); }
void gl_width(float w) { glLineWidth(w); }
const GlCalls kSystemGl{gl_color, gl_begin, gl_end, gl_vertex, gl_width};
GlCalls g_gl = kSystemGl;
}  // namespace

// Gives a reference, so a caller can replace entries of the table; the drawing methods here all go
// through it, and the change lasts until reset_gl_calls.
GlCalls& gl_calls() { return g_gl; }
void reset_gl_calls() { g_gl = kSystemGl; }

// Flips y before scaling: with a frame height of 1080, y 100 becomes 980.
void OFXOverlayContext::vertex(double x, double y) {
  g_gl.vertex2f(static_cast<float>(x / psx_), static_cast<float>((frame_height_ - y) / psy_));
}

void OFXOverlayContext::line(float x0, float y0, float x1, float y1, float r, float g, float b, float a, float) {
  g_gl.color4f(r, g, b, a);
  g_gl.begin(kGlLines);
  vertex(x0, y0);
  vertex(x1, y1);
  g_gl.end();
}

void OFXOverlayContext::circle(float cx, float cy, float radius, float r, float g, float b, float a, bool filled,
                               float) {
  g_gl.color4f(r, g, b, a);
  const double mx = cx / psx_, my = (frame_height_ - cy) / psy_;
  const double rx = radius / psx_, ry = radius / psy_;
  g_gl.begin(filled ? kGlTriangleFan : kGlLineLoop);
  // A triangle fan needs its centre as the first vertex.
  if (filled) g_gl.vertex2f(static_cast<float>(mx), static_cast<float>(my));
  // 36 steps of 10 degrees, with k = 36 repeating the start. The fan needs that point to close its
  // last slice; in a line loop it changes nothing.
  for (int k = 0; k <= 36; ++k) {
    const float ang = static_cast<float>(k) * 2.0f * static_cast<float>(M_PI) / 36.0f;
    g_gl.vertex2f(static_cast<float>(mx + std::cos(ang) * rx), static_cast<float>(my + std::sin(ang) * ry));
  }
  g_gl.end();
}

void OFXOverlayContext::rect(float x, float y, float w, float h, float r, float g, float b, float a, bool filled,
                             float width) {
  g_gl.color4f(r, g, b, a);
  const bool wide_outline = !filled && width > 1;
  // The width is GL state and would carry over to later drawing, so it is set back to 1
  // afterwards. Both calls stay outside begin and end, where GL does not allow them.
  if (wide_outline) g_gl.line_width(width);
  g_gl.begin(filled ? kGlQuads : kGlLineLoop);
  // The corners go round the edge in turn; a crossed order would draw a bow tie instead of a
  // rectangle.
  vertex(x, y);
  vertex(static_cast<double>(x) + w, y);
  vertex(static_cast<double>(x) + w, static_cast<double>(y) + h);
  vertex(x, static_cast<double>(y) + h);
  g_gl.end();
  if (wide_outline) g_gl.line_width(1);
}

// Flips y like vertex does: at scale 1 and height 1080, a pen at 980 gives y 100. No modifier keys
// are passed on.
OverlayMouseEvent pen_to_event(OverlayMouseEvent::Type type, double pen_x, double pen_y, double pixel_scale_x,
                               double pixel_scale_y, double frame_height) {
  OverlayMouseEvent ev;
  ev.type = type;
  ev.x = static_cast<float>(pen_x / pixel_scale_x);
  ev.y = static_cast<float>(frame_height - pen_y / pixel_scale_y);
  ev.modifiers = 0;
  return ev;
}

// Uses the region of the Source clip, and the project extent if that throws or is empty. The two
// outputs may have been written even when the result is false.
bool HostweaveOFXOverlayInteract::frame_dims(double time, double& width, double& height) {
  try {
    OFX::Clip* clip = effect_->fetchClip("Source");
    const OfxRectD r = clip->getRegionOfDefinition(time);
    width = r.x2 - r.x1;
    height = r.y2 - r.y1;
    if (width > 0 && height > 0) return true;
  } catch (...) {
  }
  try {
    const OfxPointD e = effect_->getProjectExtent();
    width = e.x;
    height = e.y;
    return width > 0 && height > 0;
  } catch (...) {
    return false;
  }
}

double OFXOverlayHost::time() { return time_; }

// Widens the single-number kinds to double, with booleans as 1 or 0. The output is written only on
// success.
bool OFXOverlayHost::read_value(const std::string& id, double& value) {
  const ParamDef* def = find_param(id);
  if (!effect_ || !def) return false;
  try {
    double v = 0;
    switch (def->type) {
      case ParamType::Float:
      case ParamType::Angle: v = effect_->fetchDoubleParam(id)->getValueAtTime(time_); break;
      case ParamType::Int: v = effect_->fetchIntParam(id)->getValueAtTime(time_); break;
      case ParamType::Bool: v = effect_->fetchBooleanParam(id)->getValueAtTime(time_) ? 1 : 0; break;
      case ParamType::Choice: v = effect_->fetchChoiceParam(id)->getValueAtTime(time_); break;
      default: return false;
    }
    value = v;
    return true;
  } catch (...) {
    return false;
  }
}

bool OFXOverlayHost::write_value(const std::string& id, double value) {
  if (!effect_) return false;
  // set_effect_param_value takes no instance, so the global is pointed at this one for the call.
  // The old value is put back because an OverlayScope further up may have set it.
  HostweaveOFXEffect* previous = g_current_ofx_effect;
  g_current_ofx_effect = effect_;
  const bool ok = set_effect_param_value(id, value);
  g_current_ofx_effect = previous;
  return ok;
}

// Writes at the overlay's time; kinds other than float, angle and integer go to write_value.
// Values that are not finite are refused first, as lround has no defined result for them.
bool OFXOverlayHost::key_value(const std::string& id, double value) {
  const ParamDef* def = find_param(id);
  if (!effect_ || !def || !std::isfinite(value)) return false;
  try {
    switch (def->type) {
      case ParamType::Float:
      case ParamType::Angle: effect_->fetchDoubleParam(id)->setValueAtTime(time_, value); return true;
      case ParamType::Int:
        // Rounds to the nearest integer, halves away from zero: 2.5 gives 3, where a plain cast
        // would give 2.
        effect_->fetchIntParam(id)->setValueAtTime(time_, static_cast<int>(std::lround(value)));
        return true;
      default: return write_value(id, value);
    }
  } catch (...) {
    return false;
  }
}

// A host that animates strings returns the record for the time directly; for others one string
// holds the records and arb_frames_value_at picks from it. Empty data counts as failure, and bytes
// is empty whenever the result is false.
bool OFXOverlayHost::read_arb(const std::string& id, std::vector<uint8_t>& bytes) {
  bytes.clear();
  if (!effect_) return false;
  try {
    OFX::StringParam* p = effect_->fetchStringParam(id);
    const std::string text =
        host_animates_strings() ? p->getValueAtTime(time_) : arb_frames_value_at(id, p->getValue(), time_);
    bytes = arb_base64_decode(text);
    return !bytes.empty();
  } catch (...) {
    bytes.clear();
    return false;
  }
}

bool OFXOverlayHost::write_arb(const std::string& id, const uint8_t* bytes, size_t size) {
  if (!effect_ || bytes == nullptr || size == 0) return false;
  try {
    OFX::StringParam* p = effect_->fetchStringParam(id);
    const std::string text = arb_base64_encode(bytes, size);
    // One record for every time: a packed host takes the plain text as
    // timeless; an animating host gets it at every key it already holds.
    const unsigned keys = host_animates_strings() ? p->getNumKeys() : 0;
    if (keys == 0) {
      p->setValue(text);
      return true;
    }
    // All key times are read before the first write, because a write can add a key and shift the
    // indexes. If time_ already has a key, the same text is just written there twice.
    std::vector<double> times;
    for (unsigned k = 0; k < keys; ++k) times.push_back(p->getKeyTime(k));
    times.push_back(time_);
    for (double t : times) p->setValueAtTime(t, text);
    return true;
  } catch (...) {
    return false;
  }
}

namespace {
// Sets the thread's current instance and overlay host for one overlay call
// and clears them again.
struct OverlayScope {
  Plugin* plugin;
  // Must stay above host_scope, which is built with its address; members are destroyed in reverse
  // order, so host outlives it.
  OFXOverlayHost host;
  OverlayHostScope host_scope;
  // The plugin must not be null. The effect may be, and the current instance is then null as well.
  OverlayScope(Plugin* p, HostweaveOFXEffect* e, double time) : plugin(p), host(e, time), host_scope(&host) {
    g_current_ofx_effect = e;
    plugin->current_instance = e ? e->instance_data() : nullptr;
  }
  // Runs even if the plugin throws, so no pointer to this instance is left behind after the call.
  ~OverlayScope() {
    plugin->current_instance = nullptr;
    g_current_ofx_effect = nullptr;
  }
};
}  // namespace

bool HostweaveOFXOverlayInteract::draw(const OFX::DrawArgs& args) {
  Plugin* plugin = GetPlugin();
  if (!plugin || !plugin->has_overlay()) return false;
  double w = 0, h = 0;
  if (!frame_dims(args.time, w, h)) return false;
  auto* effect = dynamic_cast<HostweaveOFXEffect*>(effect_);
  OverlayScope scope(plugin, effect, args.time);
  OFXOverlayContext ctx(static_cast<float>(w), static_cast<float>(h), args.pixelScale.x, args.pixelScale.y);
  plugin->draw_overlay(ctx);
  return true;
}

// Uses the plugin without a check, so callers must make sure it exists, as the three pen methods
// do. The result tells the host whether the plugin took the event.
bool HostweaveOFXOverlayInteract::dispatch_mouse(OverlayMouseEvent::Type type, const OFX::PenArgs& args) {
  double w = 0, h = 0;
  if (!frame_dims(args.time, w, h)) return false;
  Plugin* plugin = GetPlugin();
  const OverlayMouseEvent ev =
      pen_to_event(type, args.penPosition.x, args.penPosition.y, args.pixelScale.x, args.pixelScale.y, h);
  auto* effect = dynamic_cast<HostweaveOFXEffect*>(effect_);
  OverlayScope scope(plugin, effect, args.time);
  return plugin->on_overlay_mouse(ev);
}

bool HostweaveOFXOverlayInteract::penMotion(const OFX::PenArgs& args) {
  Plugin* plugin = GetPlugin();
  if (!plugin || !plugin->has_overlay()) return false;
  return dispatch_mouse(OverlayMouseEvent::Type::Move, args);
}
bool HostweaveOFXOverlayInteract::penDown(const OFX::PenArgs& args) {
  Plugin* plugin = GetPlugin();
  if (!plugin || !plugin->has_overlay()) return false;
  return dispatch_mouse(OverlayMouseEvent::Type::Down, args);
}
bool HostweaveOFXOverlayInteract::penUp(const OFX::PenArgs& args) {
  Plugin* plugin = GetPlugin();
  if (!plugin || !plugin->has_overlay()) return false;
  return dispatch_mouse(OverlayMouseEvent::Type::Up, args);
}

}  // namespace ofx
}  // namespace hostweave
