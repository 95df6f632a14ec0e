/*
 * Draws an effect's overlay with the host's Drawbot suites. The constructor gathers the suites,
 * the drawing reference, the supplier and the surface; a failure there leaves a null that ready()
 * reports, and drawing calls then do nothing. Shapes go through draw_path, which owns the path and
 * its pen or brush while a callback adds the geometry, whereas text makes its own font and brush.
 * Coordinates pass through to_frame, which also looks up the device scale that circle needs.
 */
#include "src/ae/ae_overlay.h"

#include <cmath>
#include <vector>

namespace hostweave {
namespace ae {

namespace {

// Converts to 16.16 fixed point, rounding to the nearest step: 1.5 becomes 98304. Values that
// don't fit 32 bits give 0, as 40000 would, and so does NaN, because the test is written to fail
// for it.
PF_Fixed to_fixed(double v) {
    const double r = std::round(v * 65536.0);
    if (!(r > -2147483648.0 && r < 2147483647.0)) return 0;
    return static_cast<PF_Fixed>(r);
}

}  // namespace

AEOverlayContext::AEOverlayContext(PF_InData* in_data, PF_EventExtra* event, bool effect_controls)
    : in_(in_data),
      event_(event),
      ecw_(effect_controls),
      draw_(in_data, kSuiteDrawbot, kSuiteDrawbotVersion),
      supplier_suite_(in_data, kSuiteDrawbotSupplier, kSuiteDrawbotSupplierVersion),
      surface_suite_(in_data, kSuiteDrawbotSurface, kSuiteDrawbotSurfaceVersion),
      path_suite_(in_data, kSuiteDrawbotPath, kSuiteDrawbotPathVersion) {
    {
        SuiteRef<PF_EffectCustomUISuite1> ui(in_data, kSuiteCustomUI, kSuiteCustomUIVersion);
        if (ui && ui->PF_GetDrawingReference != nullptr && event != nullptr &&
            ui->PF_GetDrawingReference(event->contextH, &ref_) != kErrNone) {
            // The reference is reset on failure, so that the supplier and surface are not
            // requested from a half-filled value.
            ref_ = nullptr;
        }
    }
    if (ref_ != nullptr && draw_) {
        if (draw_->GetSupplier(ref_, &supplier_) != kErrNone) supplier_ = nullptr;
        if (draw_->GetSurface(ref_, &surface_) != kErrNone) surface_ = nullptr;
    }
    if (ecw_ && event != nullptr) {
        // In the effect-controls window the control's frame gives both offset and size: left 20
        // and right 220 make origin_x_ 20 and width_ 200. Otherwise the origin stays 0 and the
        // size comes from in_data.
        const PF_Rect& f = event->effect_win.current_frame;
        origin_x_ = static_cast<float>(f.left);
        origin_y_ = static_cast<float>(f.top);
        width_ = static_cast<float>(f.right - f.left);
        height_ = static_cast<float>(f.bottom - f.top);
    } else if (in_data != nullptr) {
        width_ = static_cast<float>(in_data->width);
        height_ = static_cast<float>(in_data->height);
    }
}

bool AEOverlayContext::ready() const {
    // draw_ needs no test here, because supplier_ and surface_ can be non-null only if that suite
    // was acquired.
    return ref_ != nullptr && supplier_ != nullptr && surface_ != nullptr && supplier_suite_ && surface_suite_ &&
           path_suite_;
}

DRAWBOT_PointF32 AEOverlayContext::to_frame(float x, float y) {
    // Control-local points need only the frame's offset: with origin_x_ 20, x 5 becomes 25. The
    // device scale is not looked up on this path and stays 1.
    if (ecw_) return DRAWBOT_PointF32{x + origin_x_, y + origin_y_};
    if (!scale_known_) {
        // Marked as known before the query, so the host is asked once per context; if the query
        // fails, the scale stays 1.
        scale_known_ = true;
        float s = 1.f;
        if (surface_suite_ && surface_suite_->GetDeviceScaleFactor != nullptr && surface_ != nullptr &&
            surface_suite_->GetDeviceScaleFactor(surface_, &s) == kErrNone && s > 0.f) {
            device_scale_ = s;
        }
    }
    PF_FixedPoint p{to_fixed(x), to_fixed(y)};
    // The host callback rewrites p in place, in fixed point. Without a callback the point comes
    // back unchanged except for fixed-point rounding.
    if (event_ != nullptr && event_->cbs.source_to_frame != nullptr) event_->cbs.source_to_frame(event_->cbs.refcon, &p);
    return DRAWBOT_PointF32{static_cast<float>(p.x / 65536.0), static_cast<float>(p.y / 65536.0)};
}

// The callback runs only once the context is ready and a path exists, so it may use path_suite_
// without checks. It must only add geometry, since painting and release happen here.
template <class Build>
void AEOverlayContext::draw_path(float r, float g, float b, float a, bool filled, float width, Build&& build) {
    if (!ready()) return;
    DRAWBOT_PathRef path = nullptr;
    if (supplier_suite_->NewPath(supplier_, &path) != kErrNone || path == nullptr) return;
    build(path);
    const DRAWBOT_ColorRGBA colour{r, g, b, a};
    if (filled) {
        DRAWBOT_BrushRef brush = nullptr;
        if (supplier_suite_->NewBrush(supplier_, &colour, &brush) == kErrNone && brush != nullptr) {
            // With the even-odd rule, an area that the outline encloses twice is left unfilled.
            surface_suite_->FillPath(surface_, brush, path, kDRAWBOT_FillType_EvenOdd);
            supplier_suite_->ReleaseObject(brush);
        }
    } else {
        DRAWBOT_PenRef pen = nullptr;
        if (supplier_suite_->NewPen(supplier_, &colour, width, &pen) == kErrNone && pen != nullptr) {
            surface_suite_->StrokePath(surface_, pen, path);
            supplier_suite_->ReleaseObject(pen);
        }
    }
    // The path is released even when no pen or brush could be made, after the painting that uses
    // it.
    supplier_suite_->ReleaseObject(path);
}

void AEOverlayContext::line(float x0, float y0, float x1, float y1, float r, float g, float b, float a, float width) {
    draw_path(r, g, b, a, false, width, [&](DRAWBOT_PathRef path) {
        const DRAWBOT_PointF32 p0 = to_frame(x0, y0), p1 = to_frame(x1, y1);
        path_suite_->MoveTo(path, p0.x, p0.y);
        path_suite_->LineTo(path, p1.x, p1.y);
    });
}

void AEOverlayContext::lines(const float* segments, int n, float r, float g, float b, float a, float width) {
    if (segments == nullptr || n <= 0) return;
    // All segments share one path and are stroked once with one pen. Each takes four floats, x0 y0
    // x1 y1, so segment 2 starts at index 8.
    draw_path(r, g, b, a, false, width, [&](DRAWBOT_PathRef path) {
        for (int i = 0; i < n; ++i) {
            const float* s = segments + 4 * static_cast<ptrdiff_t>(i);
            const DRAWBOT_PointF32 p0 = to_frame(s[0], s[1]), p1 = to_frame(s[2], s[3]);
            path_suite_->MoveTo(path, p0.x, p0.y);
            path_suite_->LineTo(path, p1.x, p1.y);
        }
    });
}

void AEOverlayContext::circle(float cx, float cy, float radius, float r, float g, float b, float a, bool filled,
                              float width) {
    draw_path(r, g, b, a, filled, width, [&](DRAWBOT_PathRef path) {
        // Must come before the radius is used, because to_frame is what fills device_scale_. Only
        // the centre follows the view's mapping; a radius of 4 at device scale 2 is drawn as 8,
        // whatever the zoom.
        const DRAWBOT_PointF32 c = to_frame(cx, cy);
        path_suite_->AddArc(path, &c, radius * device_scale_, 0.f, 360.f);
        path_suite_->Close(path);
    });
}

void AEOverlayContext::rect(float x, float y, float w, float h, float r, float g, float b, float a, bool filled,
                            float width) {
    draw_path(r, g, b, a, filled, width > 0.f ? width : 1.f, [&](DRAWBOT_PathRef path) {
        const DRAWBOT_PointF32 p0 = to_frame(x, y), p1 = to_frame(x + w, y + h);
        // Taking minimum and absolute difference keeps the box valid when w or h is negative or
        // the mapping flips an axis: corners at 10 and 6 give a start of 6 and a size of 4.
        const DRAWBOT_RectF32 box{std::min(p0.x, p1.x), std::min(p0.y, p1.y), std::fabs(p1.x - p0.x),
                                  std::fabs(p1.y - p0.y)};
        path_suite_->AddRect(path, &box);
    });
}

void AEOverlayContext::fill_poly(const float* points, int n, float r, float g, float b, float a) {
    // Fewer than three points enclose no area, so nothing is drawn.
    if (points == nullptr || n < 3) return;
    draw_path(r, g, b, a, true, 1.f, [&](DRAWBOT_PathRef path) {
        for (int i = 0; i < n; ++i) {
            const DRAWBOT_PointF32 p = to_frame(points[2 * i], points[2 * i + 1]);
            if (i == 0) path_suite_->MoveTo(path, p.x, p.y);
            else path_suite_->LineTo(path, p.x, p.y);
        }
        path_suite_->Close(path);
    });
}

void AEOverlayContext::text(float x, float y, const std::string& s, float r, float g, float b, float a) {
    if (!ready()) return;
    uint8_t supported = 0;
    if (supplier_suite_->SupportsText == nullptr || supplier_suite_->SupportsText(supplier_, &supported) != kErrNone ||
        !supported) {
        return;
    }
    float size = 12.f;
    // The size is set again on failure, because the call may have changed it.
    if (supplier_suite_->GetDefaultFontSize(supplier_, &size) != kErrNone || !(size > 0.f)) size = 12.f;
    DRAWBOT_FontRef font = nullptr;
    if (supplier_suite_->NewDefaultFont(supplier_, size, &font) != kErrNone || font == nullptr) return;
    const DRAWBOT_ColorRGBA colour{r, g, b, a};
    DRAWBOT_BrushRef brush = nullptr;
    if (supplier_suite_->NewBrush(supplier_, &colour, &brush) == kErrNone && brush != nullptr) {
        std::vector<uint16_t> wide;
        wide.reserve(s.size() + 1);
        // Each byte becomes one UTF-16 unit, so ASCII comes out as written. Reading it as unsigned
        // char keeps byte 0xE9 at 0x00E9 instead of sign-extending it.
        for (unsigned char c : s) wide.push_back(c);
        // DrawString gets no length, so the text must end with a zero unit.
        wide.push_back(0);
        const DRAWBOT_PointF32 at = to_frame(x, y);
        surface_suite_->DrawString(surface_, brush, font, wide.data(), &at, kDRAWBOT_TextAlignment_Left,
                                   kDRAWBOT_TextTruncation_None, 0.f);
        supplier_suite_->ReleaseObject(brush);
    }
    supplier_suite_->ReleaseObject(font);
}

}  // namespace ae
}  // namespace hostweave
