// Smart render: pass-through during analysis runs, otherwise the effect's
// render over float copies of the host's worlds.
#include "src/ae/ae_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "src/ae/ae_footage.h"
#include "src/ae/ae_gpu.h"
#include "src/ae/ae_pixels.h"
#include "src/log.h"

namespace hostweave {
namespace ae {

namespace {

// These counters cap diagnostic lines over all renders in the process. They are atomic because
// renders can overlap, and fetch_add returns the old value, so a limit of 200 lets exactly 200
// through.
std::atomic<int32_t> g_origin_lines{0};
std::atomic<int32_t> g_unmasked_lines{0};
std::atomic<int32_t> g_placement_checks{0};

// The stride equals the width because the vectors are packed. The image refers to the vector's
// storage: flush_output depends on the effect's writes landing in output_.
ImageBuf view(std::vector<Pixel>& px, int w, int h) { return ImageBuf::wrap(px.data(), w, h, w); }

// Width is not tested, because the pass-through that uses this copies whole rows by their byte
// size.
bool world_usable(const PF_LayerDef* w) {
    return w != nullptr && w->data != nullptr && w->height > 0 && w->rowbytes > 0;
}

}  // namespace

// Copies the input into float pixels and settles three sizes: the input crop, the output, and the
// full layer. The layer size starts as the input size and is replaced by the pre-render record
// when that holds positive values.
AERenderContext::AERenderContext(PF_LayerDef* input_world, PF_LayerDef* output_world, PF_InData* in_data,
                                 PF_SmartRenderExtra* extra, AEEffectCache& cache)
    : in_world_(input_world), out_world_(output_world), in_(in_data), extra_(extra), cache_(cache) {
    in_w_ = input_world != nullptr ? input_world->width : 0;
    in_h_ = input_world != nullptr ? input_world->height : 0;
    out_w_ = output_world != nullptr ? output_world->width : 0;
    out_h_ = output_world != nullptr ? output_world->height : 0;
    // Centres the input in the output: an output 120 wide over an input 100 wide gives an offset
    // of 10.
    off_x_ = (out_w_ - in_w_) / 2;
    off_y_ = (out_h_ - in_h_) / 2;
    comp_w_ = in_w_;
    comp_h_ = in_h_;
    // Borrowed from the host; the record is freed through the delete function set during
    // pre-render.
    if (extra != nullptr && extra->input != nullptr) pre_ = static_cast<const AEPreRenderData*>(extra->input->pre_render_data);
    if (pre_ != nullptr) {
        if (pre_->layer_width > 0) comp_w_ = pre_->layer_width;
        if (pre_->layer_height > 0) comp_h_ = pre_->layer_height;
    }
    input_ = WorldToPixels(input_world);
    full_frame_ = pre_ != nullptr ? pre_->full_frame : 0;
    // Has to come last, since it needs the converted input and the final layer size.
    if (full_frame_ == 1 && comp_w_ > 0 && comp_h_ > 0) place_full_frame();
}

// Turns the delivered crop into an image of the whole layer, so that the effect sees full-frame
// coordinates. Afterwards the input and output sizes both equal the layer size and the offsets are
// zero.
void AERenderContext::place_full_frame() {
    int ox = 0, oy = 0;
    // The world's own origin wins when either coordinate is nonzero; otherwise the corner recorded
    // during pre-render is used.
    if (in_world_ != nullptr && (in_world_->origin_x != 0 || in_world_->origin_y != 0)) {
        ox = in_world_->origin_x;
        oy = in_world_->origin_y;
    } else {
        ox = pre_->origin_x;
        oy = pre_->origin_y;
    }
    // An axis on which the crop already spans the layer needs no shift, whatever origin was
    // reported.
    if (in_w_ == comp_w_) ox = 0;
    if (in_h_ == comp_h_) oy = 0;
    // The size test comes first, so crops that fill the layer do not use up the line limit.
    if ((in_w_ != comp_w_ || in_h_ != comp_h_) && g_origin_lines.fetch_add(1) < 200) {
        char line[400];
        std::snprintf(line, sizeof(line),
                      "mask placement t=%ld: crop %dx%d world_origin(%d,%d) prerender_origin(%d,%d) "
                      "pre_effect_source_origin(%d,%d) output_origin(%d,%d) -> placed at (%d,%d) in %dx%d",
                      static_cast<long>(in_ != nullptr ? in_->current_time : 0), in_w_, in_h_,
                      in_world_ != nullptr ? in_world_->origin_x : 0, in_world_ != nullptr ? in_world_->origin_y : 0,
                      pre_->origin_x, pre_->origin_y, in_ != nullptr ? in_->pre_effect_source_origin_x : 0,
                      in_ != nullptr ? in_->pre_effect_source_origin_y : 0, in_ != nullptr ? in_->output_origin_x : 0,
                      in_ != nullptr ? in_->output_origin_y : 0, ox, oy, comp_w_, comp_h_);
        diag::write(LogLevel::Info, line);
    }
    // Canvas pixels that the crop does not cover keep their default value. Parts of the crop
    // outside the layer are dropped: with ox at -5, columns 0 to 4 are skipped and column 5 lands
    // at 0.
    std::vector<Pixel> canvas(static_cast<size_t>(comp_w_) * static_cast<size_t>(comp_h_));
    for (int r = 0; r < in_h_; ++r) {
        const int cy = r + oy;
        if (cy < 0 || cy >= comp_h_) continue;
        for (int c = 0; c < in_w_; ++c) {
            const int cx = ox + c;
            if (cx < 0 || cx >= comp_w_) continue;
            canvas[static_cast<size_t>(cy) * comp_w_ + cx] = input_[static_cast<size_t>(r) * in_w_ + c];
        }
    }
    // Saved before the members are overwritten, because the placement check still needs the size
    // of the crop.
    const int crop_w = in_w_, crop_h = in_h_;
    const bool differed = in_w_ != comp_w_ || in_h_ != comp_h_;
    input_ = std::move(canvas);
    in_w_ = out_w_ = comp_w_;
    in_h_ = out_h_ = comp_h_;
    off_x_ = off_y_ = 0;
    // Runs after the canvas has become input_, since the check indexes input_ with the layer's
    // width.
    if (differed && g_placement_checks.fetch_add(1) < 200) check_placement(ox, oy, crop_w, crop_h);
}

// A diagnostic that compares the placed crop with the layer's unmasked pixels and logs the
// verdict. It does not alter the input or the placement.
void AERenderContext::check_placement(int ox, int oy, int crop_w, int crop_h) {
    const long t = static_cast<long>(in_ != nullptr ? in_->current_time : 0);
    const ImageBuf un = input_unmasked();
    // A different size would make the coordinates incomparable, so the check is given up with a
    // warning.
    if (!un.valid || un.width != comp_w_ || un.height != comp_h_) {
        diag::write(LogLevel::Warn, "mask placement check skipped: unmasked " + std::to_string(un.width) + "x" +
                                        std::to_string(un.height) + " vs layer " + std::to_string(comp_w_) + "x" +
                                        std::to_string(comp_h_));
        return;
    }
    // Samples a grid of roughly 48 points along the shorter side: a 960 by 540 crop gives a step
    // of 11. Crops under 96 pixels on that side are sampled at every pixel.
    const int step = std::max(1, std::min(crop_w, crop_h) / 48);
    // Mean colour error between the placed crop and the unmasked layer shifted by (dx, dy).
    auto measure = [&](int dx, int dy, int& count) {
        double sum = 0.0;
        count = 0;
        for (int r = 0; r < crop_h; r += step) {
            for (int c = 0; c < crop_w; c += step) {
                const int py = oy + r, px = ox + c;
                const int uy = py + dy, ux = px + dx;
                // Points that fall outside the canvas, or outside the unmasked layer after the
                // shift, are left out of both the sum and the count.
                if (py < 0 || py >= comp_h_ || px < 0 || px >= comp_w_) continue;
                if (uy < 0 || uy >= un.height || ux < 0 || ux >= un.width) continue;
                const Pixel& a = input_[static_cast<size_t>(py) * comp_w_ + px];
                // Only practically opaque pixels are compared, since a mask changes the others.
                // The negated form also drops NaN alpha.
                if (!(a.a >= 0.999f)) continue;
                const Pixel& b = un.at(ux, uy);
                sum += std::fabs(a.r - b.r) + std::fabs(a.g - b.g) + std::fabs(a.b - b.b);
                ++count;
            }
        }
        // Averages over three colour channels. No samples also yields 0.0, so callers must look at
        // the count before trusting a low error.
        return count > 0 ? sum / (count * 3.0) : 0.0;
    };
    int count = 0;
    const double e = measure(0, 0, count);
    // Without an opaque sample the crop gives no evidence either way, so nothing is logged.
    if (count == 0) return;
    char line[256];
    if (e < 0.001) {
        std::snprintf(line, sizeof(line), "mask placement OK t=%ld (err %.5f over %d px)", t, e, count);
        diag::write(LogLevel::Info, line);
        return;
    }
    // Tries the 65 by 65 shifts within 32 pixels of the placed origin. A shift must keep more than
    // half of the original samples, or a sliver of overlap could win by chance. If none beats the
    // first error, the line reports +0,+0 and 0 px.
    double best = e;
    int best_dx = 0, best_dy = 0, best_count = 0;
    for (int dy = -32; dy <= 32; ++dy) {
        for (int dx = -32; dx <= 32; ++dx) {
            int n = 0;
            const double err = measure(dx, dy, n);
            if (n * 2 > count && err < best) {
                best = err;
                best_dx = dx;
                best_dy = dy;
                best_count = n;
            }
        }
    }
    // An error below 0.001 at another shift means the content is the same but displaced. Otherwise
    // the pixels themselves differ, and no shift explains it.
    std::snprintf(line, sizeof(line), "mask placement MISMATCH t=%ld: err %.5f at placed origin; best %+d,%+d err %.5f (%d px)%s",
                  t, e, best_dx, best_dy, best, best_count,
                  best < 0.001 ? " -> crop is offset" : " -> pixels differ (effect above this one?)");
    diag::write(LogLevel::Warn, line);
}

ImageBuf AERenderContext::input() { return view(input_, in_w_, in_h_); }

// Reads the layer through parameter 0 at the current time and keeps the copy for later calls.
// Whenever that yields no pixels it returns input() instead, so the caller must not assume the
// layer's size.
ImageBuf AERenderContext::input_unmasked() {
    if (unmasked_w_ > 0) return view(unmasked_, unmasked_w_, unmasked_h_);
    if (in_ == nullptr || in_->inter.checkout_param == nullptr) return input();
    PF_ParamDef def{};
    const PF_Err err = in_->inter.checkout_param(in_->effect_ref, 0, in_->current_time, in_->time_step, in_->time_scale, &def);
    if (err != kErrNone) {
        diag::write(LogLevel::Warn, "input_unmasked: PF_CHECKOUT_PARAM(0) err " + std::to_string(err) + ", using input()");
        return input();
    }
    if (def.u.ld.data != nullptr && def.u.ld.width > 0 && def.u.ld.height > 0) {
        // The pixels are copied and the size noted here, ahead of the check-in that gives the
        // world back.
        unmasked_ = WorldToPixels(&def.u.ld);
        unmasked_w_ = def.u.ld.width;
        unmasked_h_ = def.u.ld.height;
    }
    if (in_->inter.checkin_param != nullptr) in_->inter.checkin_param(in_->effect_ref, &def);
    // Nothing was stored, so the next call tries the host again.
    if (unmasked_w_ <= 0) return input();
    if (g_unmasked_lines.fetch_add(1) < 4) {
        diag::write(LogLevel::Info, "input_unmasked: " + std::to_string(unmasked_w_) + "x" + std::to_string(unmasked_h_) +
                                        " (input " + std::to_string(in_world_ != nullptr ? in_world_->width : 0) + "x" +
                                        std::to_string(in_world_ != nullptr ? in_world_->height : 0) + ", layer " +
                                        std::to_string(comp_w_) + "x" + std::to_string(comp_h_) + ")");
    }
    return view(unmasked_, unmasked_w_, unmasked_h_);
}

// The buffer is made on first use, and later calls return the same pixels. An effect that never
// asks for it leaves output_ empty, and flush_output then writes nothing to the host's world.
ImageBuf AERenderContext::output() {
    if (output_.empty() && out_w_ > 0 && out_h_ > 0) output_.assign(static_cast<size_t>(out_w_) * out_h_, Pixel{});
    return view(output_, out_w_, out_h_);
}

// Fetches the current frame of a layer parameter under the id registered in pre-render, which is
// the parameter's index. An unknown id, a parameter of another kind or a layer without pixels
// gives an empty image.
ImageBuf AERenderContext::get_layer(const std::string& id) {
    const int index = ae_layer_param_index(id);
    if (index <= 0 || extra_ == nullptr || extra_->cb == nullptr || extra_->cb->checkout_layer_pixels == nullptr ||
        in_ == nullptr) {
        return ImageBuf{};
    }
    PF_EffectWorld* world = nullptr;
    if (extra_->cb->checkout_layer_pixels(in_->effect_ref, index, &world) != kErrNone || world == nullptr ||
        world->data == nullptr) {
        return ImageBuf{};
    }
    // Noted as soon as the checkout has succeeded, so check_in_all can return it even if the
    // conversion throws.
    layer_ids_.push_back(static_cast<uint32_t>(index));
    auto& px = frames_["l_" + std::to_string(index)];
    px = WorldToPixels(world);
    return view(px, world->width, world->height);
}

// Reads a layer parameter at any time in seconds through a parameter checkout, which needs no
// preparation in pre-render. Results are kept under the id and the host time value, so repeated
// requests in one render are converted once.
ImageBuf AERenderContext::get_layer_at_time(const std::string& id, double time) {
    const int index = ae_layer_param_index(id);
    if (index <= 0 || in_ == nullptr || in_->inter.checkout_param == nullptr) return ImageBuf{};
    const A_Time comp = host_time(time, in_->time_scale == 0 ? 1u : in_->time_scale);
    const std::string key = id + "@t" + std::to_string(comp.value);
    // The vector does not know its width and height, so a stored frame counts as found when its
    // size entry exists too.
    auto it = frames_.find(key);
    auto size = layer_sizes_.find(key);
    if (it != frames_.end() && size != layer_sizes_.end()) return view(it->second, size->second.first, size->second.second);
    // Composition time is the fallback. When the suites are available and the conversion succeeds
    // with a nonzero scale, the layer's own time replaces it.
    A_Time t = comp;
    if (in_->pica_basicP != nullptr && g_aegp_plugin_id != 0) {
        SuiteRef<AEGP_PFInterfaceSuite1> pfi(in_, kSuitePFInterface, kSuitePFInterfaceVersion);
        SuiteRef<AEGP_LayerSuite8> layers(in_, kSuiteLayer, kSuiteLayerVersion);
        AEGP_LayerH layer = nullptr;
        A_Time lt{0, 0};
        if (pfi && layers && pfi->AEGP_GetEffectLayer(in_->effect_ref, &layer) == kErrNone && layer != nullptr &&
            layers->AEGP_ConvertCompToLayerTime(layer, &comp, &lt) == kErrNone && lt.scale != 0) {
            t = lt;
        }
    }
    PF_ParamDef def{};
    if (in_->inter.checkout_param(in_->effect_ref, index, t.value, in_->time_step, t.scale, &def) != kErrNone) {
        return ImageBuf{};
    }
    ImageBuf result;
    // A parameter of another kind or a layer without pixels leaves the result empty, and nothing
    // is stored for it.
    if (def.param_type == PF_Param_LAYER && def.u.ld.data != nullptr && def.u.ld.width > 0 && def.u.ld.height > 0) {
        auto& px = frames_[key];
        px = WorldToPixels(&def.u.ld);
        layer_sizes_[key] = {def.u.ld.width, def.u.ld.height};
        result = view(px, def.u.ld.width, def.u.ld.height);
    }
    // Reached on both outcomes of the test above, so the checkout is returned even when there was
    // no picture.
    if (in_->inter.checkin_param != nullptr) in_->inter.checkin_param(in_->effect_ref, &def);
    return result;
}

// An id of 0 stands for the layer that carries the effect. Any other id is looked up in that
// layer's parent composition. An empty string means the path could not be determined.
std::string AERenderContext::layer_source_path_by_id(uint32_t layer_id) {
    if (in_ == nullptr || in_->pica_basicP == nullptr || g_aegp_plugin_id == 0) return std::string();
    AEGP_LayerH layer = nullptr;
    {
        // The block ends the two suite references before layer_footage_path is called; only the
        // layer handle is carried out of it.
        SuiteRef<AEGP_PFInterfaceSuite1> pfi(in_, kSuitePFInterface, kSuitePFInterfaceVersion);
        SuiteRef<AEGP_LayerSuite8> layers(in_, kSuiteLayer, kSuiteLayerSourceVersion);
        AEGP_LayerH own = nullptr;
        AEGP_CompH comp = nullptr;
        if (!pfi || pfi->AEGP_GetEffectLayer(in_->effect_ref, &own) != kErrNone || own == nullptr) return std::string();
        layer = own;
        if (layer_id != 0) {
            // Cleared so that a failed lookup cannot leave the effect's own layer in place of the
            // one asked for.
            layer = nullptr;
            if (!layers || layers->AEGP_GetLayerFromLayerID == nullptr ||
                layers->AEGP_GetLayerParentComp(own, &comp) != kErrNone || comp == nullptr ||
                layers->AEGP_GetLayerFromLayerID(comp, static_cast<int32_t>(layer_id), &layer) != kErrNone) {
                return std::string();
            }
        }
    }
    return layer_footage_path(in_->pica_basicP, layer, 0);
}

std::string AERenderContext::effect_layer_source_path() { return ae_effect_layer_source_path(in_); }
std::string AERenderContext::layer_param_source_path(const std::string& id) {
    return ae_layer_param_source_path(in_, id);
}

// Gives the effect working images that live as long as the context. Each vector sits behind its
// own pointer, so adding another image does not move the earlier ones.
ImageBuf AERenderContext::alloc_image(int w, int h) {
    if (w <= 0 || h <= 0) return ImageBuf{};
    scratch_.push_back(std::make_unique<std::vector<Pixel>>(static_cast<size_t>(w) * static_cast<size_t>(h)));
    return view(*scratch_.back(), w, h);
}

// The shared path of the current-time getters. The first request for a parameter checks it out,
// and later ones reuse the stored copy until check_in_all returns it. A null result means an
// unknown id or a refused checkout; refusals are not remembered, so a later call asks again.
const PF_ParamDef* AERenderContext::checkout(const std::string& id) {
    const int32_t index = param_host_index(id);
    if (index < 0) return nullptr;
    auto it = params_.find(index);
    if (it != params_.end()) return &it->second;
    if (in_ == nullptr || in_->inter.checkout_param == nullptr) return nullptr;
    PF_ParamDef def{};
    if (in_->inter.checkout_param(in_->effect_ref, index, in_->current_time, in_->time_step, in_->time_scale, &def) !=
        kErrNone) {
        return nullptr;
    }
    return &params_.emplace(index, def).first->second;
}

// The current-time getters read the field for their own kind without testing param_type, so the id
// must name a parameter of that kind. A failed checkout gives a neutral default rather than an
// error.
double AERenderContext::get_float(const std::string& id) {
    const PF_ParamDef* d = checkout(id);
    return d != nullptr ? d->u.fs_d.value : 0.0;
}
int AERenderContext::get_int(const std::string& id) {
    const PF_ParamDef* d = checkout(id);
    return d != nullptr ? d->u.sd.value : 0;
}
bool AERenderContext::get_bool(const std::string& id) {
    const PF_ParamDef* d = checkout(id);
    return d != nullptr && d->u.bd.value != 0;
}
// The host counts choices from 1 and effects from 0, so a stored 3 returns 2. The failure value 0
// is the same as the first choice.
int AERenderContext::get_choice(const std::string& id) {
    const PF_ParamDef* d = checkout(id);
    return d != nullptr ? d->u.pd.value - 1 : 0;
}
// Eight-bit channels are scaled to the range 0 to 1. On failure the colour is opaque black, not
// transparent.
Pixel AERenderContext::get_color(const std::string& id) {
    const PF_ParamDef* d = checkout(id);
    if (d == nullptr) return Pixel{0.f, 0.f, 0.f, 1.f};
    const PF_Pixel& c = d->u.cd.value;
    return Pixel{c.red / 255.f, c.green / 255.f, c.blue / 255.f, c.alpha / 255.f};
}
// Coordinates are 16.16 fixed point: a stored 98304 is 1.5.
std::pair<double, double> AERenderContext::get_point2d(const std::string& id) {
    const PF_ParamDef* d = checkout(id);
    if (d == nullptr) return {0.0, 0.0};
    return {d->u.td.x_value / 65536.0, d->u.td.y_value / 65536.0};
}
// These values are already floating point. X and y are scaled to the current preview resolution,
// so 200 at half resolution returns 100, while z is left as it is.
std::tuple<double, double, double> AERenderContext::get_point3d(const std::string& id) {
    const PF_ParamDef* d = checkout(id);
    if (d == nullptr) return {0.0, 0.0, 0.0};
    return {d->u.point3d_d.x_value * downsample_x(), d->u.point3d_d.y_value * downsample_y(), d->u.point3d_d.z_value};
}
// Fixed-point degrees: 5898240 divided by 65536 is 90.
double AERenderContext::get_angle(const std::string& id) {
    const PF_ParamDef* d = checkout(id);
    return d != nullptr ? d->u.ad.value / 65536.0 : 0.0;
}

// Copies at most n bytes and still returns true when the stored block is shorter, in which case
// the tail of dst keeps what it held. The handle stays locked just for the copy.
bool AERenderContext::get_arbitrary_raw(const std::string& id, void* dst, size_t n) {
    const PF_ParamDef* d = checkout(id);
    const PF_UtilCallbacks* cb = handle_callbacks(in_);
    if (d == nullptr || d->u.arb_d.value == nullptr || cb == nullptr || dst == nullptr) return false;
    const PF_UtilCallbacks& u = *cb;
    const uint64_t size = u.host_get_handle_size(d->u.arb_d.value);
    if (size == 0) return false;
    void* p = u.host_lock_handle(d->u.arb_d.value);
    if (p == nullptr) return false;
    std::memcpy(dst, p, static_cast<size_t>(std::min<uint64_t>(size, n)));
    u.host_unlock_handle(d->u.arb_d.value);
    return true;
}

// Unlike the raw form, this takes the whole block and sizes out to fit. Clearing out first means a
// failure cannot leave old data behind.
bool AERenderContext::get_arbitrary_data(const std::string& id, std::vector<uint8_t>& out) {
    out.clear();
    const PF_ParamDef* d = checkout(id);
    const PF_UtilCallbacks* cb = handle_callbacks(in_);
    if (d == nullptr || d->u.arb_d.value == nullptr || cb == nullptr) return false;
    const PF_UtilCallbacks& u = *cb;
    const uint64_t size = u.host_get_handle_size(d->u.arb_d.value);
    if (size == 0) return false;
    void* p = u.host_lock_handle(d->u.arb_d.value);
    if (p == nullptr) return false;
    out.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + size);
    u.host_unlock_handle(d->u.arb_d.value);
    return true;
}

// Reads a parameter at a given time, bypassing the params_ cache, which holds current-time values.
// A time that is not finite is refused before it reaches host_time.
bool AERenderContext::value_at_time(const std::string& id, double time, PF_ParamDef& def) {
    const int32_t index = param_host_index(id);
    if (index < 0 || in_ == nullptr || in_->inter.checkout_param == nullptr || !std::isfinite(time)) return false;
    const A_Time t = host_time(time, in_->time_scale == 0 ? 1u : in_->time_scale);
    def = PF_ParamDef{};
    if (in_->inter.checkout_param(in_->effect_ref, index, t.value, in_->time_step, t.scale, &def) != kErrNone)
        return false;
    // Scalar values stay readable after the check-in.
    if (in_->inter.checkin_param != nullptr) in_->inter.checkin_param(in_->effect_ref, &def);
    return true;
}

// Angles and sliders read as the number the user sees (degrees for angles).
bool AERenderContext::get_float_at_time(const std::string& id, double time, double& v) {
    PF_ParamDef def{};
    if (!value_at_time(id, time, def)) return false;
    double value = 0.0;
    switch (def.param_type) {
    case PF_Param_FLOAT_SLIDER: value = def.u.fs_d.value; break;
    case PF_Param_ANGLE: value = def.u.ad.value / 65536.0; break;
    case PF_Param_SLIDER: value = def.u.sd.value; break;
    default: return false;
    }
    if (!std::isfinite(value)) return false;
    v = value;
    return true;
}

// X and y keep their old values when the call returns false.
bool AERenderContext::get_point2d_at_time(const std::string& id, double time, double& x, double& y) {
    PF_ParamDef def{};
    if (!value_at_time(id, time, def) || def.param_type != PF_Param_POINT) return false;
    x = def.u.td.x_value / 65536.0;
    y = def.u.td.y_value / 65536.0;
    return true;
}

// Does its own checkout instead of using value_at_time, because the handle's bytes must be copied
// before the parameter is checked in.
bool AERenderContext::get_arbitrary_data_at_time(const std::string& id, double time, std::vector<uint8_t>& out) {
    out.clear();
    const int32_t index = param_host_index(id);
    const PF_UtilCallbacks* cb = handle_callbacks(in_);
    if (index < 0 || in_ == nullptr || in_->inter.checkout_param == nullptr || cb == nullptr || !std::isfinite(time))
        return false;
    const A_Time t = host_time(time, in_->time_scale == 0 ? 1u : in_->time_scale);
    PF_ParamDef def{};
    if (in_->inter.checkout_param(in_->effect_ref, index, t.value, in_->time_step, t.scale, &def) != kErrNone)
        return false;
    if (def.u.arb_d.value != nullptr) {
        const uint64_t size = cb->host_get_handle_size(def.u.arb_d.value);
        const void* p = size > 0 ? cb->host_lock_handle(def.u.arb_d.value) : nullptr;
        if (p != nullptr) {
            out.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + size);
            cb->host_unlock_handle(def.u.arb_d.value);
        }
    }
    // Runs whether or not a block was found, so the checkout is balanced. An empty block counts as
    // failure.
    if (in_->inter.checkin_param != nullptr) in_->inter.checkin_param(in_->effect_ref, &def);
    return !out.empty();
}

// Overwrites the parameter's existing block in place; the block is not resized. Extra source bytes
// are dropped, and with a shorter source the rest of the block stays as it was. A parameter
// without a block gives false.
bool AERenderContext::set_arbitrary_raw(const std::string& id, const void* src, size_t n) {
    const int32_t index = param_host_index(id);
    if (index < 0 || in_ == nullptr || in_->inter.checkout_param == nullptr || handle_callbacks(in_) == nullptr ||
        src == nullptr) {
        return false;
    }
    PF_ParamDef def{};
    if (in_->inter.checkout_param(in_->effect_ref, index, in_->current_time, in_->time_step, in_->time_scale, &def) !=
        kErrNone) {
        return false;
    }
    bool ok = false;
    const PF_UtilCallbacks& u = *handle_callbacks(in_);
    PF_Handle h = def.u.arb_d.value;
    const uint64_t size = h != nullptr ? u.host_get_handle_size(h) : 0;
    if (size > 0) {
        if (void* p = u.host_lock_handle(h)) {
            std::memcpy(p, src, static_cast<size_t>(std::min<uint64_t>(size, n)));
            u.host_unlock_handle(h);
            // Set before the check-in because that call passes def back to the host.
            def.uu.change_flag = PF_ChangeFlag_CHANGED_VALUE;
            ok = true;
        }
    }
    if (in_->inter.checkin_param != nullptr) in_->inter.checkin_param(in_->effect_ref, &def);
    return ok;
}

// Converts a time to a whole number of frames from the current one and returns the neighbour
// prepared in pre-render. With a step of 0.04 s, a time 0.08 s earlier gives -2.
ImageBuf AERenderContext::get_frame_at_time(double t) {
    if (!g_has_temporal || extra_ == nullptr || extra_->cb == nullptr || extra_->cb->checkout_layer_pixels == nullptr) {
        return ImageBuf{};
    }
    const double step = time_step();
    if (!(step > 0.0)) return ImageBuf{};
    const double q = std::round((t - current_time()) / step);
    // Checked before the cast, since converting NaN or an out-of-range double to int is undefined.
    if (!(q > -1e6 && q < 1e6)) return ImageBuf{};
    const int k = static_cast<int>(q);
    if (k == 0) return input();
    Plugin* p = ensure_plugin();
    const auto range = p != nullptr ? p->temporal_range() : std::pair<int, int>{0, 0};
    // Pre-render registered no frames outside this range, so there is no id to ask for.
    if (k < -range.first || k > range.second) return ImageBuf{};
    // Must match the id built in HandleSmartPreRender: with 2 frames back, offset -2 is 65536 and
    // offset 1 is 65539.
    const int32_t id = 65536 + range.first + k;
    PF_EffectWorld* world = nullptr;
    if (extra_->cb->checkout_layer_pixels(in_->effect_ref, id, &world) != kErrNone || world == nullptr ||
        world->data == nullptr) {
        return ImageBuf{};
    }
    if (std::find(layer_ids_.begin(), layer_ids_.end(), static_cast<uint32_t>(id)) == layer_ids_.end()) {
        layer_ids_.push_back(static_cast<uint32_t>(id));
    }
    const std::string key = "t_" + std::to_string(id);
    auto it = frames_.find(key);
    // The pixels are converted on the first request for this frame and reused by later ones.
    if (it == frames_.end()) it = frames_.emplace(key, WorldToPixels(world)).first;
    return view(it->second, world->width, world->height);
}

// Host time is an integer count of units, with time_scale units to the second: 48 at a scale of 24
// is 2 seconds. The cast keeps the fraction.
double AERenderContext::current_time() {
    return in_ == nullptr || in_->time_scale == 0 ? 0.0 : static_cast<double>(in_->current_time) / in_->time_scale;
}
double AERenderContext::time_step() {
    return in_ == nullptr || in_->time_scale == 0 ? 1.0 / 30.0 : static_cast<double>(in_->time_step) / in_->time_scale;
}
// The inverse of time_step; a zero or negative step gives 30 instead of a division by zero or a
// negative rate.
double AERenderContext::frame_rate() {
    const double s = time_step();
    return s > 0.0 ? 1.0 / s : 30.0;
}
// The preview reduction as a factor: 1 over 2 gives 0.5. A zero denominator counts as full
// resolution.
double AERenderContext::downsample_x() {
    return in_ == nullptr || in_->downsample_x.den == 0 ? 1.0 : static_cast<double>(in_->downsample_x.num) / in_->downsample_x.den;
}
double AERenderContext::downsample_y() {
    return in_ == nullptr || in_->downsample_y.den == 0 ? 1.0 : static_cast<double>(in_->downsample_y.num) / in_->downsample_y.den;
}
double AERenderContext::pixel_aspect_ratio() {
    return in_ == nullptr || in_->pixel_aspect_ratio.den == 0
               ? 1.0
               : static_cast<double>(in_->pixel_aspect_ratio.num) / in_->pixel_aspect_ratio.den;
}
// The output world decides when there is one, as that is where the result is stored.
int AERenderContext::host_bit_depth() {
    const PF_LayerDef* w = out_world_ != nullptr ? out_world_ : in_world_;
    if (w == nullptr || w->width == 0) return 8;
    return world_depth(*w);
}
// Returns true to continue, the opposite sense of AEProgressDialog::update. The fraction becomes
// whole percent, so 0.379 is sent as 37; negative and NaN values become 0 and large ones stop at
// 100.
bool AERenderContext::progress(double fraction) {
    if (in_ == nullptr || in_->inter.progress == nullptr) return true;
    const double v = std::trunc(fraction * 100.0);
    const int32_t cur = v > 0.0 ? static_cast<int32_t>(std::min(v, 100.0)) : 0;
    return in_->inter.progress(in_->effect_ref, cur, 100) == kErrNone;
}
bool AERenderContext::is_cancelled() {
    // Tested before the host is asked, so a running effect can stop during shutdown without
    // another host call.
    if (g_shutting_down) return true;
    if (in_ == nullptr || in_->inter.abort == nullptr) return false;
    return in_->inter.abort(in_->effect_ref) != kErrNone;
}
void AERenderContext::request_ui_refresh() {
    SuiteRef<PF_AdvAppSuite2> app(in_, kSuiteAdvApp, kSuiteAdvAppVersion);
    if (app && app->PF_RefreshAllWindows != nullptr) app->PF_RefreshAllWindows();
}
// Zero means there is no such layer parameter, and the layer getters above treat it as failure.
int AERenderContext::ae_layer_param_index(const std::string& id) {
    const int32_t index = param_host_index(id);
    const ParamDef* d = index < 0 ? nullptr : param_at_host_index(index);
    return d != nullptr && d->type == ParamType::Layer ? index : 0;
}
// Returns the object the effect stored during pre_render. The shared pointer keeps it alive for as
// long as the caller holds it.
std::shared_ptr<const void> AERenderContext::request_state() {
    return pre_ != nullptr ? pre_->request_state : std::shared_ptr<const void>();
}
void AERenderContext::log(LogLevel level, const std::string& text) { diag::write(level, text); }

void AERenderContext::composite_over(const ImageBuf& src, const ImageBuf& dst, ImageBuf& out) {
    ae_transfer_rect(src, dst, out, PF_Xfer_IN_FRONT);
}
// Here dst is both an input and the target, so the transfer must read it before writing the
// result.
void AERenderContext::composite_behind(const ImageBuf& src, ImageBuf& dst) {
    ae_transfer_rect(src, dst, dst, PF_Xfer_BEHIND);
}

// Composites over the common top-left rectangle with the host's transfer function, working in
// temporary float worlds. If the worlds or the function are unavailable, software_transfer does
// the same job.
void AERenderContext::ae_transfer_rect(const ImageBuf& src, const ImageBuf& dst, ImageBuf& out, int mode) {
    if (!src.usable() || !dst.usable() || !out.usable()) return;
    const int w = std::min({src.width, dst.width, out.width});
    const int h = std::min({src.height, dst.height, out.height});
    if (w < 1 || h < 1) return;
    SuiteRef<PF_WorldSuite2> worlds(in_, kSuitePFWorld, kSuitePFWorldVersion);
    // A suite that reports an error is thrown as a PF_Err, whereas a suite lacking the needed
    // function falls back to the CPU.
    if (worlds.error() != kErrNone) throw static_cast<PF_Err>(kErrMissingSuite);
    if (!worlds || worlds->PF_NewWorld == nullptr) {
        software_transfer(src, dst, out, mode);
        return;
    }
    PF_EffectWorld a{}, b{};
    if (worlds->PF_NewWorld(in_->effect_ref, w, h, 1, PF_PixelFormat_ARGB128, &a) != kErrNone) {
        software_transfer(src, dst, out, mode);
        return;
    }
    if (worlds->PF_NewWorld(in_->effect_ref, w, h, 1, PF_PixelFormat_ARGB128, &b) != kErrNone) {
        // The first world already exists at this point and has to be released before leaving.
        worlds->PF_DisposeWorld(in_->effect_ref, &a);
        software_transfer(src, dst, out, mode);
        return;
    }
    // The worlds are w by h, so PixelsToWorld copies just the common rectangle. World a holds the
    // source; b holds the destination and receives the result.
    PixelsToWorld(src.data, src.width, src.height, src.stride, &a);
    PixelsToWorld(dst.data, dst.width, dst.height, dst.stride, &b);
    {
        SuiteRef<PF_WorldTransformSuite1> xform(in_, kSuiteWorldTransform, kSuiteWorldTransformVersion);
        if (xform.error() != kErrNone) {
            // The worlds are plain structs without a destructor to release them, so both are
            // disposed by hand before the throw.
            worlds->PF_DisposeWorld(in_->effect_ref, &a);
            worlds->PF_DisposeWorld(in_->effect_ref, &b);
            throw static_cast<PF_Err>(kErrMissingSuite);
        }
        if (!xform || xform->transfer_rect == nullptr) {
            software_transfer(src, dst, out, mode);
        } else {
            const PF_CompositeMode cm{mode, 0, 255, 0, 1};
            xform->transfer_rect(in_->effect_ref, 1, 0, 0, &a.extent_hint, &a, &cm, nullptr, 0, 0, &b);
            const std::vector<Pixel> result = WorldToPixels(&b);
            for (int y = 0; y < h && !result.empty(); ++y) {
                // Steps through the result by the width of b but copies w pixels, leaving anything
                // in out beyond the common rectangle unchanged.
                std::copy_n(result.data() + static_cast<size_t>(y) * static_cast<size_t>(b.width), w, out.row(y));
            }
        }
    }
    worlds->PF_DisposeWorld(in_->effect_ref, &a);
    worlds->PF_DisposeWorld(in_->effect_ref, &b);
}

// Results are keyed by the current time as well as by name and hash. The cache belongs to the
// effect instance and outlives this context, so a later render can find them.
std::shared_ptr<void> AERenderContext::compute_cached_impl(const std::string& name, uint64_t hash,
                                                           const std::function<std::shared_ptr<void>()>& factory) {
    return cache_.get_or_compute(current_time(), name, hash, factory);
}

// Writes the effect's image to the host once rendering is over. In full-frame mode output_ covers
// the whole layer while the host's world may be a window of it, so that window is cut out first.
void AERenderContext::flush_output() {
    if (output_.empty() || out_world_ == nullptr) return;
    if (full_frame_ != 1) {
        PixelsToWorld(output_.data(), out_w_, out_h_, out_w_, out_world_);
        return;
    }
    const int ww = out_world_->width;
    const int wh = out_world_->height;
    if (ww <= 0 || wh <= 0) return;
    // The origin is the window's position in the layer: with an origin of 100, 50 the world's
    // first pixel comes from column 100, row 50 of output_.
    const int ox = in_ != nullptr ? in_->output_origin_x : 0;
    const int oy = in_ != nullptr ? in_->output_origin_y : 0;
    std::vector<Pixel> buf(static_cast<size_t>(ww) * static_cast<size_t>(wh));
    for (int r = 0; r < wh; ++r) {
        const int cr = oy + r;
        if (cr < 0 || cr >= out_h_) continue;
        // The bounds keep ox + c inside output_. With ox at -10 copying starts at column 10, and
        // the columns before it keep default pixels.
        for (int c = std::max(0, -ox); c < std::min(out_w_ - ox, ww); ++c) {
            buf[static_cast<size_t>(r) * ww + c] = output_[static_cast<size_t>(cr) * out_w_ + ox + c];
        }
    }
    PixelsToWorld(buf.data(), ww, wh, ww, out_world_);
}

// Returns the layers and parameters the context still holds. Both lists are emptied, so a second
// call has nothing to return. Pointers obtained from checkout are invalid afterwards.
void AERenderContext::check_in_all() {
    if (in_ == nullptr) return;
    if (extra_ != nullptr && extra_->cb != nullptr && extra_->cb->checkin_layer_pixels != nullptr) {
        for (uint32_t id : layer_ids_) extra_->cb->checkin_layer_pixels(in_->effect_ref, static_cast<int32_t>(id));
    }
    layer_ids_.clear();
    if (in_->inter.checkin_param != nullptr) {
        for (auto& e : params_) in_->inter.checkin_param(in_->effect_ref, &e.second);
    }
    params_.clear();
}

// Checks out the input and output worlds, then takes one of three routes: a plain copy during
// analysis, the effect's own GPU render, or the CPU render through AERenderContext.
PF_Err HandleSmartRender(PF_InData* in_data, PF_SmartRenderExtra* extra) {
    if (g_shutting_down) return kErrNone;
    if (in_data == nullptr || extra == nullptr || extra->cb == nullptr || extra->cb->checkout_layer_pixels == nullptr ||
        extra->cb->checkout_output == nullptr) {
        return kErrBadCallbackParam;
    }
    // Keeps the active count raised until the function ends, whichever return is taken and even if
    // the effect throws.
    struct Count {
        Count() { g_active_renders.fetch_add(1); }
        ~Count() { g_active_renders.fetch_sub(1); }
    } count;
    const PF_ProgPtr ref = in_data->effect_ref;
    PF_EffectWorld* input = nullptr;
    PF_EffectWorld* output = nullptr;
    PF_Err err = extra->cb->checkout_layer_pixels(ref, 0, &input);
    if (err == kErrNone && input == nullptr) err = kErrBadCallbackParam;
    if (err != kErrNone) return err;
    // Created after the checkout has succeeded and declared ahead of ctx, so it outlives the
    // context that refers to the input world.
    const LayerCheckin input_checkin{extra, ref, 0};
    err = extra->cb->checkout_output(ref, &output);
    if (err == kErrNone && output == nullptr) err = kErrBadCallbackParam;
    if (err != kErrNone) return err;

    // While an analysis runs, frames pass through without loading or calling the effect. Without a
    // usable input the output is cleared, so no stale pixels show.
    if (g_analysis_running) {
        if (world_usable(output)) {
            if (world_usable(input)) {
                const int rows = std::min(input->height, output->height);
                // The two worlds may have different row sizes. Each keeps its own step, and the
                // copy is limited to the shorter row.
                const int bytes = std::min(input->rowbytes, output->rowbytes);
                for (int i = 0; i < rows; ++i) {
                    std::memcpy(static_cast<uint8_t*>(output->data) + static_cast<ptrdiff_t>(i) * output->rowbytes,
                                static_cast<const uint8_t*>(input->data) + static_cast<ptrdiff_t>(i) * input->rowbytes,
                                static_cast<size_t>(bytes));
                }
            } else {
                std::memset(output->data, 0, static_cast<size_t>(output->height) * static_cast<size_t>(output->rowbytes));
            }
        }
        return kErrNone;
    }

    Plugin* p = ensure_plugin();
    if (p == nullptr) return kErrInternalStructDamaged;
    EnsureParamsCached();
    // A true result means the output is finished. Otherwise control falls through to the CPU path
    // below.
    if (p->supports_gpu() && !g_uses_ae_native_gpu && TryOwnGpuRender(in_data, extra, input, output)) return kErrNone;
    AEEffectCache* cache = nullptr;
    {
        // The lock covers finding or creating the slot, not the render. The cache sits behind a
        // unique_ptr, so its address holds when other instances add entries to the map.
        std::lock_guard<std::mutex> lock(effect_caches_mutex());
        auto& slot = g_effect_caches[ref];
        if (!slot) slot = std::make_unique<AEEffectCache>();
        cache = slot.get();
    }
    AERenderContext ctx(input, output, in_data, extra, *cache);
    // Layers and parameters checked out through the context go back even
    // when the effect throws.
    struct ContextCheckin {
        AERenderContext& ctx;
        ~ContextCheckin() { ctx.check_in_all(); }
    } context_checkin{ctx};
    // Instance data and the camera transform must be in place before render, which may read them.
    ctx.set_instance_data(ResolveInstanceData(ref, nullptr));
    if (p->uses_3d_camera()) ctx.set_frame_transform(CaptureFrameTransform(in_data));
    p->render(ctx);
    // Skipped when render throws, so a half-drawn image is not copied to the host.
    ctx.flush_output();
    return kErrNone;
}

}  // namespace ae
}  // namespace hostweave
