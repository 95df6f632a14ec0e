// The overlay context of one draw event: the effect draws in layer pixels (or
// control-local pixels in the effect-controls window) and this context turns
// that into strokes and fills of the host's drawing suites.
#pragma once

#include "src/ae/ae_state.h"
#include "src/overlay_context.h"

namespace hostweave {
namespace ae {

class AEOverlayContext : public OverlayContext {
public:
    AEOverlayContext(PF_InData* in_data, PF_EventExtra* event, bool effect_controls);
    ~AEOverlayContext() override = default;
    AEOverlayContext(const AEOverlayContext&) = delete;
    AEOverlayContext& operator=(const AEOverlayContext&) = delete;

    void line(float x0, float y0, float x1, float y1, float r, float g, float b, float a, float width) override;
    void lines(const float* segments, int n, float r, float g, float b, float a, float width) override;
    void circle(float cx, float cy, float radius, float r, float g, float b, float a, bool filled,
                float width) override;
    void rect(float x, float y, float w, float h, float r, float g, float b, float a, bool filled,
              float width) override;
    void fill_poly(const float* points, int n, float r, float g, float b, float a) override;
    void text(float x, float y, const std::string& s, float r, float g, float b, float a) override;
    float comp_width() override { return width_; }
    float comp_height() override { return height_; }

    // True when every drawing object and suite is there.
    bool ready() const;

private:
    DRAWBOT_PointF32 to_frame(float x, float y);
    // Strokes (pen of `width`) or fills the path built by `build`.
    template <class Build>
    void draw_path(float r, float g, float b, float a, bool filled, float width, Build&& build);

    PF_InData* in_;
    PF_EventExtra* event_;
    bool ecw_;
    float origin_x_ = 0.f, origin_y_ = 0.f, width_ = 0.f, height_ = 0.f;
    float device_scale_ = 1.f;
    bool scale_known_ = false;
    SuiteRef<DRAWBOT_DrawbotSuite1> draw_;
    SuiteRef<DRAWBOT_SupplierSuite1> supplier_suite_;
    SuiteRef<DRAWBOT_SurfaceSuite2> surface_suite_;
    SuiteRef<DRAWBOT_PathSuite1> path_suite_;
    DRAWBOT_DrawRef ref_ = nullptr;
    DRAWBOT_SupplierRef supplier_ = nullptr;
    DRAWBOT_SurfaceRef surface_ = nullptr;
};

}  // namespace ae
}  // namespace hostweave
