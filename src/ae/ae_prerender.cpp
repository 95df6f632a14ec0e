// Smart pre-render: the input area the effect needs, the neighbouring frames
// and layer parameters it reads, and the record handed to the matching render.
#include <algorithm>
#include <string>
#include <vector>

#include "src/ae/ae_footage.h"
#include "src/ae/ae_gpu.h"
#include "src/ae/ae_render.h"
#include "src/log.h"

namespace hostweave {
namespace ae {

// Handed to the host as a plain function pointer, hence the C linkage. The cast must name the type
// that HandleSmartPreRender allocates.
extern "C" void DeleteAEPreRenderData(void* data) { delete static_cast<AEPreRenderData*>(data); }

namespace {

// Collects what the effect supplies during its pre_render call: cache key bytes, which flush hands
// to the host, and a state object, which moves into the record for the render.
class AEPreRenderContext : public PreRenderContext {
public:
    AEPreRenderContext(PF_InData* in, PF_PreRenderExtra* extra) : in_(in), extra_(extra) {}
    // Early returns skip the explicit flush, so the destructor makes the key call for them.
    ~AEPreRenderContext() override {
        if (!flushed_) flush();
    }

    double current_time() override {
        return in_ == nullptr || in_->time_scale == 0 ? 0.0 : static_cast<double>(in_->current_time) / in_->time_scale;
    }
    int host_type() override { return 0; }
    void* ae_native_handle() override { return in_; }
    // Returns 0 for an unknown id or a parameter that is not a layer; index 0 is the effect's own
    // input.
    int ae_layer_param_index(const std::string& id) override {
        const int32_t index = param_host_index(id);
        const ParamDef* d = index < 0 ? nullptr : param_at_host_index(index);
        return d != nullptr && d->type == ParamType::Layer ? index : 0;
    }
    // Bytes are appended in call order, so the same values mixed in another order form a different
    // key.
    void mix_in_cache_key(const void* bytes, size_t n) override {
        if (bytes == nullptr || n == 0) return;
        const auto* b = static_cast<const uint8_t*>(bytes);
        key_.insert(key_.end(), b, b + n);
    }
    void log(LogLevel level, const std::string& text) override { diag::write(level, "[prerender] " + text); }
    std::string effect_layer_source_path() override { return ae_effect_layer_source_path(in_); }
    std::string layer_param_source_path(const std::string& id) override { return ae_layer_param_source_path(in_, id); }
    void set_request_state(std::shared_ptr<const void> state) override { state_ = std::move(state); }

    void flush() {
        // Set first so the destructor does not send the key a second time. With no bytes collected
        // the host gets size 0 and a null pointer.
        flushed_ = true;
        if (extra_ != nullptr && extra_->cb != nullptr && extra_->cb->GuidMixInPtr != nullptr && in_ != nullptr) {
            extra_->cb->GuidMixInPtr(in_->effect_ref, static_cast<uint32_t>(key_.size()),
                                     key_.empty() ? nullptr : key_.data());
        }
    }
    std::shared_ptr<const void> take_state() { return std::move(state_); }

private:
    PF_InData* in_;
    PF_PreRenderExtra* extra_;
    std::vector<uint8_t> key_;
    std::shared_ptr<const void> state_;
    bool flushed_ = false;
};

// Counts a render as active for the length of a scope, so every return path lowers the count
// again.
struct RenderCount {
    RenderCount() { g_active_renders.fetch_add(1); }
    ~RenderCount() { g_active_renders.fetch_sub(1); }
};

// The host's own value of a record is not zero.
bool raw_nonzero(const PF_ParamDef& def) {
    switch (def.param_type) {
    case PF_Param_FLOAT_SLIDER: return def.u.fs_d.value != 0.0;
    case PF_Param_SLIDER: return def.u.sd.value != 0;
    case PF_Param_CHECKBOX: return def.u.bd.value != 0;
    case PF_Param_POPUP: return def.u.pd.value != 0;
    case PF_Param_ANGLE: return def.u.ad.value != 0;
    default: return false;
    }
}

bool rect_empty(const PF_Rect& r) { return r.right <= r.left || r.bottom <= r.top; }

}  // namespace

// Settles the request rectangle first, then checks out the input, the layer parameters and the
// neighbouring frames with it. The effect's own pre_render runs after that, and the record for
// HandleSmartRender is filled last.
PF_Err HandleSmartPreRender(PF_InData* in_data, PF_PreRenderExtra* extra) {
    if (in_data == nullptr || extra == nullptr || extra->input == nullptr || extra->output == nullptr ||
        extra->cb == nullptr || extra->cb->checkout_layer == nullptr) {
        return kErrBadCallbackParam;
    }
    // Built before the shutdown test, so even that early return passes through the destructor's
    // flush.
    AEPreRenderContext ctx(in_data, extra);
    if (g_shutting_down) return kErrNone;
    RenderCount count;
    EnsureParamsCached();
    Plugin* p = ensure_plugin();
    if (p == nullptr) return kErrInternalStructDamaged;
    PF_PreRenderOutput& out = *extra->output;
    const PF_ProgPtr ref = in_data->effect_ref;

    PF_RenderRequest req = extra->input->output_request;
    // The request is widened to all four channels, whatever the host asked for. The same copy
    // serves the layer and neighbour checkouts below.
    req.channel_mask = PF_ChannelMask_ALPHA | PF_ChannelMask_RED | PF_ChannelMask_GREEN | PF_ChannelMask_BLUE;
    req.preserve_rgb_of_zero_alpha = 0;
    const Margins m = p->border_expansion();
    const bool expand = m.left > 0 || m.top > 0 || m.right > 0 || m.bottom > 0;
    // The input must reach beyond the requested output by the margins: a left edge of 0 with a
    // margin of 10 becomes -10.
    if (expand) {
        req.rect.left -= m.left;
        req.rect.top -= m.top;
        req.rect.right += m.right;
        req.rect.bottom += m.bottom;
    }

    PF_Err err = kErrNone;
    bool full = false;
    // Each successful checkout must be matched by a checkin of the same def.
    auto checkout = [&](int32_t index, PF_ParamDef& def) {
        if (in_data->inter.checkout_param == nullptr) return kErrBadCallbackParam;
        return in_data->inter.checkout_param(ref, index, in_data->current_time, in_data->time_step,
                                             in_data->time_scale, &def);
    };
    auto checkin = [&](PF_ParamDef& def) {
        return in_data->inter.checkin_param != nullptr ? in_data->inter.checkin_param(ref, &def) : kErrNone;
    };
    const std::string ff_id = p->full_frame_cpu_render_param();
    const int32_t ff_index = ff_id.empty() ? -1 : param_host_index(ff_id);
    if (ff_index >= 0) {
        PF_ParamDef def{};
        err = checkout(ff_index, def);
        if (err == kErrNone) {
            full = raw_nonzero(def);
            err = checkin(def);
        }
    }
    // Each pair holds a parameter id and a zero-based choice. Host popups count from 1, so a
    // choice of 2 matches a stored value of 3. Other kinds switch full frame on when nonzero.
    // After the first error the remaining entries are skipped.
    for (const auto& pair : p->full_frame_output_params()) {
        const int32_t index = param_host_index(pair.first);
        if (index < 0 || err != kErrNone) continue;
        PF_ParamDef def{};
        const PF_Err e = checkout(index, def);
        if (e != kErrNone) {
            err = e;
            continue;
        }
        if (def.param_type == PF_Param_POPUP) {
            full = full || def.u.pd.value == pair.second + 1;
        } else {
            full = full || raw_nonzero(def);
        }
        err = checkin(def);
    }
    // Replaces the whole rectangle, including any margins added above.
    if (full) req.rect = PF_Rect{0, 0, in_data->width, in_data->height};

    // Stays false when the input checkout fails, and the record then gets an origin of 0, 0.
    bool ok = false;
    PF_CheckoutResult result{};
    if (err == kErrNone) {
        err = extra->cb->checkout_layer(ref, 0, 0, &req, in_data->current_time, in_data->time_step,
                                        in_data->time_scale, &result);
        if (err == kErrNone) {
            // With no input pixels the empty rectangles are passed on, and neither the effect's
            // pre_render nor the record creation below takes place.
            if (rect_empty(result.result_rect)) {
                out.result_rect = result.result_rect;
                out.max_result_rect = result.max_result_rect;
                return kErrNone;
            }
            ok = true;
            if (expand) {
                out.result_rect = PF_Rect{result.result_rect.left - m.left, result.result_rect.top - m.top,
                                          result.result_rect.right + m.right, result.result_rect.bottom + m.bottom};
                out.max_result_rect =
                    PF_Rect{result.max_result_rect.left - m.left, result.max_result_rect.top - m.top,
                            result.max_result_rect.right + m.right, result.max_result_rect.bottom + m.bottom};
                // This assigns the flags, so it has to come before the GPU flag is added with an
                // or further down.
                out.flags = PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS;
            } else if (full) {
                // The output is the request clipped to the layer: on a 1920 wide layer, -10 to 500
                // becomes 0 to 500. If nothing is left, the whole layer is reported.
                PF_Rect r = extra->input->output_request.rect;
                r.left = std::max(r.left, 0);
                r.top = std::max(r.top, 0);
                r.right = std::min(r.right, in_data->width);
                r.bottom = std::min(r.bottom, in_data->height);
                const PF_Rect whole{0, 0, in_data->width, in_data->height};
                out.result_rect = rect_empty(r) ? whole : r;
                out.max_result_rect = whole;
            } else {
                out.result_rect = result.result_rect;
                out.max_result_rect = result.max_result_rect;
            }
            if (g_uses_ae_native_gpu && !g_analysis_running) {
                GPURenderContext gctx;
                gctx.downsample_x = in_data->downsample_x.den == 0 ? 1.0 : static_cast<double>(in_data->downsample_x.num) / in_data->downsample_x.den;
                gctx.downsample_y = in_data->downsample_y.den == 0 ? 1.0 : static_cast<double>(in_data->downsample_y.num) / in_data->downsample_y.den;
                PopulateGpuCtxParams(in_data, gctx);
                if (p->use_gpu_for_current_render(gctx)) out.flags |= PF_RenderOutputFlag_GPU_RENDER_POSSIBLE;
            }
        }
    }
    // The parameter index doubles as the checkout id, and get_layer asks for the pixels under that
    // id.
    for (int32_t index : g_layer_param_indices) {
        PF_CheckoutResult r{};
        extra->cb->checkout_layer(ref, index, index, &req, in_data->current_time, in_data->time_step,
                                  in_data->time_scale, &r);
    }
    // Neighbour ids start at 65536, apart from the parameter indices. With a range of 2 back and 1
    // ahead, k runs from -2 to 1 and the ids are 65536, 65537 and 65539. Offset 0 is skipped
    // because the input already has id 0. get_frame_at_time must use the same formula.
    if (g_has_temporal) {
        const auto range = p->temporal_range();
        for (int k = -range.first; k <= range.second; ++k) {
            if (k == 0) continue;
            PF_CheckoutResult r{};
            extra->cb->checkout_layer(ref, 0, 65536 + range.first + k, &req, in_data->current_time + k * in_data->time_step,
                                      in_data->time_step, in_data->time_scale, &r);
        }
    }
    p->pre_render(ctx);
    ctx.flush();
    // A record already present is kept. Otherwise the host receives the new one together with the
    // function that deletes it.
    if (out.pre_render_data == nullptr) {
        auto* data = new AEPreRenderData;
        data->layer_width = in_data->width;
        data->layer_height = in_data->height;
        data->full_frame = full ? 1 : 0;
        // Top-left corner of the delivered crop within the layer; place_full_frame uses it when
        // the input world carries no origin of its own.
        data->origin_x = ok ? result.result_rect.left : 0;
        data->origin_y = ok ? result.result_rect.top : 0;
        // Taken after pre_render, since that is where the effect sets it.
        data->request_state = ctx.take_state();
        out.pre_render_data = data;
        out.delete_pre_render_data_func = &DeleteAEPreRenderData;
    }
    return err;
}

}  // namespace ae
}  // namespace hostweave
