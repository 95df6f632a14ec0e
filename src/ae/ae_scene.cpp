// The render context's reach beyond the effect's own input: other layers'
// pixels by layer id, mask and text outlines, and the captured 3-D scene.
#include <cmath>

#include "src/ae/ae_layers.h"
#include "src/ae/ae_render.h"

namespace hostweave {
namespace ae {

namespace {

// Reads one outline through `vertex(i, v)`; open, segment count and the keep
// rules shared by masks and text.
template <class VertexFn>
bool read_outline(bool open, int32_t segments, VertexFn&& vertex, LayerPath& path) {
    // Path reading shared by masks and text: the callback fills six doubles per vertex, in the
    // order position, incoming tangent, outgoing tangent. An outline with no segments, which is
    // also how the callers report a failed segment query, is rejected before `path` is touched.
    if (segments <= 0) return false;
    // An open outline has one more vertex than it has segments, while in a closed one the last
    // segment returns to vertex 0. Three segments therefore mean four vertices when open and three
    // when closed.
    const int32_t count = open ? segments + 1 : segments;
    path.vertices.clear();
    for (int32_t i = 0; i < count; ++i) {
        double v[6];
        // A vertex the host fails to deliver is dropped and the rest are kept, so the result can
        // hold fewer than `count` vertices.
        if (!vertex(i, v)) continue;
        PathVertex2D pv;
        pv.x = static_cast<float>(v[0]);
        pv.y = static_cast<float>(v[1]);
        pv.in_tx = static_cast<float>(v[2]);
        pv.in_ty = static_cast<float>(v[3]);
        pv.out_tx = static_cast<float>(v[4]);
        pv.out_ty = static_cast<float>(v[5]);
        path.vertices.push_back(pv);
    }
    path.closed = !open;
    // A single surviving vertex draws nothing, so at least two are needed for the caller to keep
    // the path.
    return path.vertices.size() > 1;
}

}  // namespace

// Has the host render the layer, then copies the frame into tightly packed rows owned by this
// context. Any host failure on the way gives an empty ImageBuf and stores nothing, so a later call
// tries again.
ImageBuf AERenderContext::checkout_layer_pixels_by_id(uint32_t layer_id, double time, double) {
    auto px = id_frames_.find(layer_id);
    auto sz = id_sizes_.find(layer_id);
    if (px != id_frames_.end() && sz != id_sizes_.end()) {
        return ImageBuf::wrap(px->second.data(), sz->second.first, sz->second.second, sz->second.first);
    }
    AEGP_LayerH layer = resolve_layer(in_, layer_id);
    if (layer == nullptr) return ImageBuf{};
    SuiteRef<AEGP_LayerRenderOptionsSuite1> options(in_, kSuiteLayerRenderOptions, kSuiteLayerRenderOptionsByLayerVersion);
    SuiteRef<AEGP_RenderSuite4> render(in_, kSuiteRender, kSuiteRenderVersion);
    SuiteRef<AEGP_WorldSuite3> worlds(in_, kSuiteWorld, kSuiteWorldVersion);
    if (!options || !render || !worlds || options->AEGP_NewFromLayer == nullptr) return ImageBuf{};
    AEGP_LayerRenderOptionsH opts = nullptr;
    if (options->AEGP_NewFromLayer(g_aegp_plugin_id, layer, &opts) != kErrNone || opts == nullptr) return ImageBuf{};
    // Disposes the options on every return below. Locals are destroyed in reverse order, so the
    // frame receipt declared later is checked in first, then the options go, and the suite
    // references both guards depend on go last.
    struct OptionsGuard {
        const AEGP_LayerRenderOptionsSuite1* s;
        AEGP_LayerRenderOptionsH o;
        ~OptionsGuard() { s->AEGP_Dispose(o); }
    } options_guard{options.get(), opts};
    options->AEGP_SetTime(opts, command_time(in_, time));
    // The copy below reads four floats per pixel through AEGP_GetBaseAddr32, so the world type has
    // to stay 32-bit; changing it means changing the base address call, the 16-byte row check and
    // the loop together.
    options->AEGP_SetWorldType(opts, AEGP_WorldType_32);
    options->AEGP_SetDownsampleFactor(opts, 1, 1);
    AEGP_FrameReceiptH receipt = nullptr;
    if (render->AEGP_RenderAndCheckoutLayerFrame(opts, nullptr, nullptr, &receipt) != kErrNone || receipt == nullptr) {
        return ImageBuf{};
    }
    struct ReceiptGuard {
        const AEGP_RenderSuite4* s;
        AEGP_FrameReceiptH r;
        ~ReceiptGuard() { s->AEGP_CheckinFrame(r); }
    } receipt_guard{render.get(), receipt};
    // The world is reached through the receipt and its pixels are read only while the receipt is
    // checked out, which is why they are copied rather than wrapped in place.
    AEGP_WorldH world = nullptr;
    int32_t w = 0, h = 0;
    uint64_t row_bytes = 0;
    float* base = nullptr;
    // Evaluation stops at the first failure, so `world` is known to be non-null before it is
    // queried. The last test demands room for 16 bytes per pixel: a world 100 pixels wide needs
    // rows of at least 1600 bytes, or the copy would read past a row.
    if (render->AEGP_GetReceiptWorld(receipt, &world) != kErrNone || world == nullptr ||
        worlds->AEGP_GetSize(world, &w, &h) != kErrNone || w <= 0 || h <= 0 ||
        worlds->AEGP_GetRowBytes(world, &row_bytes) != kErrNone ||
        worlds->AEGP_GetBaseAddr32(world, &base) != kErrNone || base == nullptr ||
        row_bytes < static_cast<uint64_t>(w) * 16u) {
        return ImageBuf{};
    }
    std::vector<Pixel> pixels(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int32_t y = 0; y < h; ++y) {
        // Rows are stepped in bytes because the host may pad them; the destination has no padding
        // and steps by `w` pixels.
        const float* s = reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(base) + y * row_bytes);
        Pixel* d = pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
        // The host stores alpha first (ARGB) and Pixel takes it last, so source element 0 moves to
        // the end.
        for (int32_t x = 0; x < w; ++x, s += 4) d[x] = Pixel{s[1], s[2], s[3], s[0]};
    }
    // The pixels move into the member map before being wrapped, since the local vector ends with
    // this call. Map nodes stay put when other layers are added, so buffers returned earlier keep
    // pointing at valid storage.
    auto& stored = id_frames_[layer_id];
    stored = std::move(pixels);
    id_sizes_[layer_id] = {w, h};
    return ImageBuf::wrap(stored.data(), w, h, w);
}

// Reads each mask's outline stream at the given time. Masks that cannot be read are skipped, so an
// index in the result need not match the mask's index on the layer.
std::vector<LayerPath> AERenderContext::get_layer_mask_paths(uint32_t layer_id, double time) {
    std::vector<LayerPath> out;
    AEGP_LayerH layer = resolve_layer(in_, layer_id);
    if (layer == nullptr) return out;
    SuiteRef<AEGP_LayerMaskSuite6> masks(in_, kSuiteLayerMask, kSuiteLayerMaskVersion);
    SuiteRef<AEGP_MaskOutlineSuite3> outlines(in_, kSuiteMaskOutline, kSuiteMaskOutlineVersion);
    SuiteRef<AEGP_StreamSuite5> streams(in_, kSuiteStream, kSuiteStreamVersion);
    if (!masks || !outlines || !streams || streams->AEGP_GetNewMaskStream == nullptr) return out;
    const A_Time t = command_time(in_, time);
    int32_t n = 0;
    if (masks->AEGP_GetLayerNumMasks(layer, &n) != kErrNone) return out;
    for (int32_t i = 0; i < n; ++i) {
        AEGP_MaskRefH mask = nullptr;
        if (masks->AEGP_GetLayerMaskByIndex(layer, i, &mask) != kErrNone || mask == nullptr) continue;
        AEGP_StreamRefH s = nullptr;
        if (streams->AEGP_GetNewMaskStream(g_aegp_plugin_id, mask, AEGP_MaskStream_OUTLINE, &s) == kErrNone &&
            s != nullptr) {
            AEGP_StreamValue2 v{};
            if (streams->AEGP_GetNewStreamValue(g_aegp_plugin_id, s, AEGP_LTimeMode_CompTime, &t, 0, &v) == kErrNone) {
                AEGP_MaskOutlineValH outline = v.val.mask;
                uint8_t open = 0;
                int32_t segments = 0;
                outlines->AEGP_IsMaskOutlineOpen(outline, &open);
                if (outlines->AEGP_GetMaskOutlineNumSegments(outline, &segments) != kErrNone) segments = 0;
                LayerPath path;
                // Mask tangents are passed on exactly as the host gives them, unlike the text
                // outlines below, which need converting to offsets first.
                auto vertex = [&](int32_t k, double* o) {
                    AEGP_MaskVertex mv{};
                    if (outlines->AEGP_GetMaskOutlineVertexInfo(outline, k, &mv) != kErrNone) return false;
                    o[0] = mv.x, o[1] = mv.y, o[2] = mv.tan_in_x, o[3] = mv.tan_in_y, o[4] = mv.tan_out_x,
                    o[5] = mv.tan_out_y;
                    return true;
                };
                if (read_outline(open != 0, segments, vertex, path)) out.push_back(std::move(path));
                // The outline handle came out of this stream value, so the value is disposed only
                // after the vertices have been read; the stream and then the mask reference
                // follow.
                streams->AEGP_DisposeStreamValue(&v);
            }
            streams->AEGP_DisposeStream(s);
        }
        masks->AEGP_DisposeMask(mask);
    }
    return out;
}

// Text outlines are brought back to layer space by subtracting the layer's world origin and
// undoing its Z rotation and scale. Only those parts are undone; X and Y rotation are not
// considered.
std::vector<LayerPath> AERenderContext::get_layer_text_paths(uint32_t layer_id, double time) {
    std::vector<LayerPath> out;
    AEGP_LayerH layer = resolve_layer(in_, layer_id);
    if (layer == nullptr) return out;
    const A_Time t = command_time(in_, time);
    double ox = 0.0, oy = 0.0;
    {
        SuiteRef<AEGP_LayerSuite8> layers(in_, kSuiteLayer, kSuiteLayerServicesVersion);
        A_Matrix4 m{};
        if (layers && layers->AEGP_GetLayerToWorldXform != nullptr &&
            layers->AEGP_GetLayerToWorldXform(layer, &t, &m) == kErrNone) {
            // The translation sits in the fourth row of the matrix. It stays at zero when the host
            // cannot supply the transform.
            ox = m.mat[3][0];
            oy = m.mat[3][1];
        }
    }
    double sx = 1.0, sy = 1.0, theta = 0.0;
    AEGP_StreamValue2 v{};
    if (read_layer_stream(in_, layer, AEGP_LayerStream_SCALE, t, false, v)) {
        sx = v.val.three_d.x / 100.0;
        sy = v.val.three_d.y / 100.0;
    }
    // A scale near zero would make the matrix singular, so that axis is treated as unscaled
    // instead.
    if (std::fabs(sx) < 1e-6) sx = 1.0;
    if (std::fabs(sy) < 1e-6) sy = 1.0;
    if (read_layer_stream(in_, layer, AEGP_LayerStream_ROTATE_Z, t, false, v)) theta = v.val.one_d * M_PI / 180.0;
    // L = R(theta) * diag(sx, sy); its inverse undoes rotation and scale.
    const double c = std::cos(theta), s = std::sin(theta);
    // With 200% by 100% scale and a 90 degree rotation the matrix is [0 -1; 2 0] and its
    // determinant 2. The offset (0, 2) then maps back to (1, 0), one unit along the layer's own x
    // axis.
    const double l00 = c * sx, l01 = -s * sy, l10 = s * sx, l11 = c * sy;
    const double det = l00 * l11 - l01 * l10;
    // The determinant equals sx * sy, so two tiny scales can still fail this test: 0.00002 on both
    // axes gives 4e-10. Vertices then keep the host's coordinates, without even the origin
    // subtracted.
    const bool invert = std::fabs(det) > 1e-9;
    // The inputs are taken by value, so the same variables can serve as input and output, as the
    // tangent calls below do.
    auto apply_inverse = [&](double x, double y, double& rx, double& ry) {
        rx = (l11 * x - l01 * y) / det;
        ry = (-l10 * x + l00 * y) / det;
    };

    SuiteRef<AEGP_TextLayerSuite1> text(in_, kSuiteTextLayer, kSuiteTextLayerVersion);
    SuiteRef<PF_PathDataSuite1> paths(in_, kSuitePathData, kSuitePathDataVersion);
    if (!text || !paths) return out;
    AEGP_TextOutlinesH outlines = nullptr;
    if (text->AEGP_GetNewTextOutlines(layer, &t, &outlines) != kErrNone || outlines == nullptr) return out;
    int32_t n = 0;
    if (text->AEGP_GetNumTextOutlines(outlines, &n) != kErrNone) n = 0;
    for (int32_t i = 0; i < n; ++i) {
        PF_PathOutlinePtr path = nullptr;
        if (text->AEGP_GetIndexedTextOutline(outlines, i, &path) != kErrNone || path == nullptr) continue;
        uint8_t open = 0;
        int32_t segments = 0;
        paths->PF_PathIsOpen(in_->effect_ref, path, &open);
        if (paths->PF_PathNumSegments(in_->effect_ref, path, &segments) != kErrNone) segments = 0;
        auto vertex = [&](int32_t k, double* o) {
            PF_PathVertex pv{};
            if (paths->PF_PathVertexInfo(in_->effect_ref, path, k, &pv) != kErrNone) return false;
            // Text tangents arrive as absolute points and become offsets from their vertex: a
            // vertex at x 10 with a tangent point at 14 gives 4. Being differences, they need
            // rotation and scale undone but no origin subtracted.
            double in_dx = pv.tan_in_x - pv.x, in_dy = pv.tan_in_y - pv.y;
            double out_dx = pv.tan_out_x - pv.x, out_dy = pv.tan_out_y - pv.y;
            double x = pv.x, y = pv.y;
            if (invert) {
                apply_inverse(pv.x - ox, pv.y - oy, x, y);
                apply_inverse(in_dx, in_dy, in_dx, in_dy);
                apply_inverse(out_dx, out_dy, out_dx, out_dy);
            }
            o[0] = x, o[1] = y, o[2] = in_dx, o[3] = in_dy, o[4] = out_dx, o[5] = out_dy;
            return true;
        };
        LayerPath lp;
        if (read_outline(open != 0, segments, vertex, lp)) out.push_back(std::move(lp));
    }
    // The path pointers were obtained from this handle, so it is released only once the loop has
    // finished with them.
    text->AEGP_DisposeTextOutlines(outlines);
    return out;
}

// Falls back to the camera captured for the frame whenever the host cannot answer. If that capture
// has no valid camera, it is returned as it is and the host is not asked, so an invalid result
// stays invalid at every time.
CameraInfo AERenderContext::camera_info_at_time(double time) {
    if (!frame_.camera.valid || in_ == nullptr || in_->effect_ref == nullptr || in_->pica_basicP == nullptr) {
        return frame_.camera;
    }
    A_Time comp{0, 1};
    {
        SuiteRef<AEGP_PFInterfaceSuite1> pfi(in_, kSuitePFInterface, kSuitePFInterfaceVersion);
        const A_Time ht = command_time(in_, time);
        // The effect's time has to be converted to composition time first, because
        // effect_camera_at expects the latter.
        if (!pfi || pfi->AEGP_ConvertEffectToCompTime == nullptr ||
            pfi->AEGP_ConvertEffectToCompTime(in_->effect_ref, ht.value, ht.scale, &comp) != kErrNone) {
            return frame_.camera;
        }
    }
    const CameraInfo cam = effect_camera_at(in_, comp);
    return cam.valid ? cam : frame_.camera;
}

RenderContext::LayerPosition AERenderContext::get_layer_position(const std::string& name) {
    // Looks the name up without inserting it; an unknown name gives a default LayerPosition and
    // leaves the captured scene unchanged.
    auto it = frame_.positions.find(name);
    return it != frame_.positions.end() ? it->second : LayerPosition{};
}

}  // namespace ae
}  // namespace hostweave
