// The viewer overlay of the OpenFX build (OpenGL immediate mode) and its
// interact, installed only for an effect that has an overlay.
#pragma once

#include "src/overlay_context.h"
#include "src/overlay_host.h"
#include "src/ofx/support/ofxs_effect.h"
#include "src/ofx/support/ofxs_interact.h"

namespace hostweave {
namespace ofx {

// The few OpenGL calls the overlay makes, as a table so that tests can watch
// them; bound to the system's libGL by default.
struct GlCalls {
  void (*color4f)(float r, float g, float b, float a);
  void (*begin)(unsigned mode);
  void (*end)();
  void (*vertex2f)(float x, float y);
  void (*line_width)(float w);
};
GlCalls& gl_calls();
void reset_gl_calls();  // back to libGL

// Mode numbers as OpenGL defines them.
constexpr unsigned kGlLines = 0x0001, kGlLineLoop = 0x0002, kGlTriangleFan = 0x0006, kGlQuads = 0x0007;

class OFXOverlayContext : public OverlayContext {
 public:
  OFXOverlayContext(float frame_width, float frame_height, double pixel_scale_x, double pixel_scale_y)
      : frame_width_(frame_width), frame_height_(frame_height), psx_(pixel_scale_x), psy_(pixel_scale_y) {}

  void line(float x0, float y0, float x1, float y1, float r, float g, float b, float a, float width) override;
  void circle(float cx, float cy, float radius, float r, float g, float b, float a, bool filled,
              float width) override;
  void rect(float x, float y, float w, float h, float r, float g, float b, float a, bool filled,
            float width) override;
  float comp_width() override { return frame_width_; }
  float comp_height() override { return frame_height_; }

 private:
  void vertex(double x, double y);

  float frame_width_, frame_height_;
  double psx_, psy_;
};

class HostweaveOFXEffect;

// Parameter access of one overlay call: values and keys at the call's time,
// arbitrary-data records in the instance's string parameters.
class OFXOverlayHost : public OverlayHost {
 public:
  OFXOverlayHost(HostweaveOFXEffect* effect, double time) : effect_(effect), time_(time) {}
  double time() override;
  bool read_value(const std::string& id, double& value) override;
  bool write_value(const std::string& id, double value) override;
  bool key_value(const std::string& id, double value) override;
  bool read_arb(const std::string& id, std::vector<uint8_t>& bytes) override;
  bool write_arb(const std::string& id, const uint8_t* bytes, size_t size) override;

 private:
  HostweaveOFXEffect* effect_;
  double time_;
};

class HostweaveOFXOverlayInteract : public OFX::OverlayInteract {
 public:
  HostweaveOFXOverlayInteract(OfxInteractHandle handle, OFX::ImageEffect* effect)
      : OFX::OverlayInteract(handle, effect) {}
  bool draw(const OFX::DrawArgs& args) override;
  bool penMotion(const OFX::PenArgs& args) override;
  bool penDown(const OFX::PenArgs& args) override;
  bool penUp(const OFX::PenArgs& args) override;

  bool frame_dims(double time, double& width, double& height);
  bool dispatch_mouse(OverlayMouseEvent::Type type, const OFX::PenArgs& args);
};

class HostweaveOFXOverlayDescriptor
    : public OFX::DefaultEffectOverlayDescriptor<HostweaveOFXOverlayDescriptor, HostweaveOFXOverlayInteract> {};

// The pen position in canonical coordinates to the overlay's frame pixels (y down).
OverlayMouseEvent pen_to_event(OverlayMouseEvent::Type type, double pen_x, double pen_y, double pixel_scale_x,
                               double pixel_scale_y, double frame_height);

}  // namespace ofx
}  // namespace hostweave
