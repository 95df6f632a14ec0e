/*
 * Renders an effect on the GPU in two ways that share the plugin's gpu_render and the same kind of
 * context. Device set-up stores the accepted framework in g_cached_gpu_framework;
 * HandleSmartRenderGpu later copies it into a context that points at the host's GPU worlds, and
 * device set-down resets it to 0. TryOwnGpuRender instead copies worlds that are already checked
 * out into plain pixel buffers and copies the result back after the render. Both fill times and
 * downsample factors before the parameters, because 2D points are scaled by those factors.
 */
#include "src/ae/ae_gpu.h"

#include <algorithm>

#include "src/ae/ae_pixels.h"

namespace hostweave {
namespace ae {

int32_t g_cached_gpu_framework = 0;

namespace {

// A zero denominator counts as full scale instead of dividing by zero. The cast comes before the
// division, so 1/2 gives 0.5 and not 0.
double ratio(const PF_RationalScale& r) { return r.den == 0 ? 1.0 : static_cast<double>(r.num) / r.den; }

// Times become seconds: current_time 45 at time_scale 30 is 1.5. With a zero time_scale both times
// keep what the context already holds.
void fill_times(PF_InData* in, GPURenderContext& ctx) {
    ctx.downsample_x = ratio(in->downsample_x);
    ctx.downsample_y = ratio(in->downsample_y);
    if (in->time_scale != 0) {
        ctx.current_time = static_cast<double>(in->current_time) / in->time_scale;
        ctx.time_step = static_cast<double>(in->time_step) / in->time_scale;
    }
}

// Counts a render for as long as the object lives, so early returns and exceptions also bring
// g_active_renders back down.
struct RenderCount {
    RenderCount() { g_active_renders.fetch_add(1); }
    ~RenderCount() { g_active_renders.fetch_sub(1); }
};

}  // namespace

// The downsample factors must already be in ctx. A parameter whose checkout fails gets no new map
// entry, so readers of the maps have to cope with a missing id.
void PopulateGpuCtxParams(PF_InData* in, GPURenderContext& ctx) {
    if (in == nullptr || in->inter.checkout_param == nullptr) return;
    const int32_t b = branding_rows();
    for (size_t k = 0; k < g_params.size(); ++k) {
        const ParamDef& d = g_params[k];
        PF_ParamDef def{};
        // Host index 0 is the input layer and the branding rows come next, hence the offset: with
        // b = 2 the first parameter, k = 0, is read at index 3.
        if (in->inter.checkout_param(in->effect_ref, static_cast<int32_t>(k) + 1 + b, in->current_time, in->time_step,
                                     in->time_scale, &def) != kErrNone) {
            continue;
        }
        switch (d.type) {
        case ParamType::Float: ctx.float_params[d.id] = def.u.fs_d.value; break;
        case ParamType::Int: ctx.int_params[d.id] = def.u.sd.value; break;
        case ParamType::Bool: ctx.int_params[d.id] = def.u.bd.value != 0 ? 1 : 0; break;
        // The host numbers popup entries from 1 while the context counts from 0, so the first
        // entry is stored as 0.
        case ParamType::Choice: ctx.int_params[d.id] = def.u.pd.value - 1; break;
        case ParamType::Color:
            ctx.float_params[d.id + "_r"] = def.u.cd.value.red / 255.0;
            ctx.float_params[d.id + "_g"] = def.u.cd.value.green / 255.0;
            ctx.float_params[d.id + "_b"] = def.u.cd.value.blue / 255.0;
            ctx.float_params[d.id + "_a"] = def.u.cd.value.alpha / 255.0;
            break;
        case ParamType::Point2D:
            // Host points are 16.16 fixed point: 6553600 is 100.0, and at half resolution it is
            // stored as 50.0. The 3D points below are stored as they come, without the downsample
            // factors.
            ctx.float_params[d.id + "_x"] = def.u.td.x_value / 65536.0 * ctx.downsample_x;
            ctx.float_params[d.id + "_y"] = def.u.td.y_value / 65536.0 * ctx.downsample_y;
            break;
        case ParamType::Point3D:
            ctx.float_params[d.id + "_x"] = def.u.point3d_d.x_value;
            ctx.float_params[d.id + "_y"] = def.u.point3d_d.y_value;
            ctx.float_params[d.id + "_z"] = def.u.point3d_d.z_value;
            break;
        case ParamType::Angle: ctx.float_params[d.id] = def.u.ad.value / 65536.0; break;
        default: break;
        }
        // Types that the switch ignores are checked in too, since they were checked out; only a
        // failed checkout skips this.
        if (in->inter.checkin_param != nullptr) in->inter.checkin_param(in->effect_ref, &def);
    }
}

PF_Err HandleGpuDeviceSetup(PF_OutData* out_data, PF_GPUDeviceSetupExtra* extra) {
    Plugin* p = ensure_plugin();
    if (p == nullptr || extra == nullptr || !p->supports_gpu() || !g_uses_ae_native_gpu) return kErrNone;
    const int32_t code = extra->what_gpu;
    const auto list = p->supported_gpu_frameworks();
    // A framework is taken only when its code is 1 to 3 and the plugin lists it. Refusal is not an
    // error: the output flag is simply not added, and the cached value stays as it was.
    if (code >= 1 && code <= 3 && std::find(list.begin(), list.end(), code) != list.end()) {
        g_cached_gpu_framework = code;
        if (out_data != nullptr) out_data->out_flags2 |= kOutFlag2SupportsGpuRenderF32;
    }
    return kErrNone;
}

PF_Err HandleGpuDeviceSetdown() {
    g_cached_gpu_framework = 0;
    return kErrNone;
}

PF_Err HandleSmartRenderGpu(PF_InData* in_data, PF_SmartRenderExtra* extra) {
    if (g_shutting_down) return kErrNone;
    if (in_data == nullptr || extra == nullptr || extra->cb == nullptr || extra->input == nullptr) {
        return kErrBadCallbackParam;
    }
    RenderCount count;
    SuiteRef<PF_GPUDeviceSuite1> gpu(in_data, kSuiteGPUDevice, kSuiteGPUDeviceVersion);
    if (gpu.error() != kErrNone) return gpu.error();
    if (!gpu) return kErrNone;
    const PF_ProgPtr ref = in_data->effect_ref;
    PF_EffectWorld* input = nullptr;
    PF_EffectWorld* output = nullptr;
    if (PF_Err err = extra->cb->checkout_layer_pixels(ref, 0, &input)) return err;
    const LayerCheckin input_checkin{extra, ref, 0};
    if (PF_Err err = extra->cb->checkout_output(ref, &output)) return err;
    if (input == nullptr || output == nullptr) return kErrNone;
    if (g_analysis_running) return kErrNone;
    Plugin* p = ensure_plugin();
    GPURenderContext ctx;
    gpu->GetGPUWorldData(ref, input, &ctx.input_pixels);
    gpu->GetGPUWorldData(ref, output, &ctx.output_pixels);
    PF_GPUDeviceInfo info{};
    if (gpu->GetDeviceInfo(ref, extra->input->device_index, &info) == kErrNone) {
        ctx.device = info.devicePV;
        ctx.context = info.contextPV;
        ctx.command_queue = info.command_queuePV;
    }
    ctx.framework = g_cached_gpu_framework;
    ctx.width = output->width;
    ctx.height = output->height;
    ctx.input_row_bytes = input->rowbytes;
    ctx.output_row_bytes = output->rowbytes;
    fill_times(in_data, ctx);
    PopulateGpuCtxParams(in_data, ctx);
    ctx.instance_data = ResolveInstanceData(ref, nullptr);
    if (p != nullptr) {
        p->current_instance = ctx.instance_data;
        // Resets current_instance even when gpu_render throws, so the plugin does not keep a
        // pointer to a block that sequence set-down may destroy later.
        struct Clear {
            Plugin* p;
            ~Clear() { p->current_instance = nullptr; }
        } clear{p};
        p->gpu_render(ctx);
    }
    return kErrNone;
}

bool TryOwnGpuRender(PF_InData* in_data, PF_SmartRenderExtra* extra, PF_EffectWorld* input, PF_EffectWorld* output) {
    Plugin* p = ensure_plugin();
    if (p == nullptr) return false;
    GPURenderContext ctx;
    fill_times(in_data, ctx);
    PopulateGpuCtxParams(in_data, ctx);
    // The effect decides with times and parameters filled in but sizes and pixels not yet set. A
    // refusal returns here, before any pixel is copied or the output touched.
    if (!p->use_gpu_for_current_render(ctx)) return false;
    const int ow = output->width, oh = output->height;
    std::vector<Pixel> in_px = WorldToPixels(input);
    int iw = input->width, ih = input->height;
    const auto* pre = extra->input != nullptr ? static_cast<const AEPreRenderData*>(extra->input->pre_render_data) : nullptr;
    if (pre != nullptr && pre->full_frame == 1 && (iw != ow || ih != oh)) {
        const bool world_origin = input->origin_x != 0 || input->origin_y != 0;
        // Offset of the input inside the output. The world's own origin wins unless both its parts
        // are 0; then the pre-render origin is used. With an origin of -20 and an output origin of
        // 30, px is -50, so input column 50 lands in output column 0.
        const int px = (world_origin ? input->origin_x : pre->origin_x) - in_data->output_origin_x;
        const int py = (world_origin ? input->origin_y : pre->origin_y) - in_data->output_origin_y;
        std::vector<Pixel> canvas(static_cast<size_t>(std::max(ow, 0)) * static_cast<size_t>(std::max(oh, 0)));
        for (int r = 0; r < ih; ++r) {
            for (int c = 0; c < iw; ++c) {
                const int y = py + r, x = px + c;
                // Input outside the output is dropped, and canvas cells that no input reaches keep
                // the initial value of Pixel.
                if (y >= 0 && y < oh && x >= 0 && x < ow) canvas[static_cast<size_t>(y) * ow + x] = in_px[static_cast<size_t>(r) * iw + c];
            }
        }
        in_px = std::move(canvas);
        iw = ow;
        ih = oh;
    }
    std::vector<Pixel> out_px(static_cast<size_t>(std::max(ow, 0)) * static_cast<size_t>(std::max(oh, 0)));
    ctx.framework = kGpuVulkan;
    ctx.width = ow;
    ctx.height = oh;
    ctx.input_pixels = in_px.data();
    ctx.output_pixels = out_px.data();
    // Rows are packed without padding. The canvas step above may have changed iw to ow, so the row
    // size has to be taken after it.
    ctx.input_row_bytes = iw * static_cast<int32_t>(sizeof(Pixel));
    ctx.output_row_bytes = ow * static_cast<int32_t>(sizeof(Pixel));
    std::vector<int32_t> aux_indices;
    // Auxiliary layers go back on every way out, exceptions included.
    struct AuxCheckin {
        PF_InData* in;
        PF_SmartRenderExtra* extra;
        std::vector<int32_t>& indices;
        ~AuxCheckin() {
            if (extra->cb->checkin_layer_pixels == nullptr) return;
            for (int32_t index : indices) extra->cb->checkin_layer_pixels(in->effect_ref, index);
        }
    } aux_checkin{in_data, extra, aux_indices};
    std::vector<std::vector<Pixel>> aux_pixels;
    for (const std::string& id : p->gpu_aux_layers()) {
        const int32_t index = param_host_index(id);
        PF_EffectWorld* world = nullptr;
        if (index < 0 || extra->cb->checkout_layer_pixels(in_data->effect_ref, index, &world) != kErrNone ||
            world == nullptr) {
            continue;
        }
        aux_pixels.push_back(WorldToPixels(world));
        GPURenderContext::AuxLayer aux;
        // The pointer stays valid while aux_pixels grows, because moving an inner vector keeps its
        // buffer. The inner vectors must not be resized before gpu_render returns.
        aux.pixels = aux_pixels.back().data();
        aux.width = world->width;
        aux.height = world->height;
        aux.row_bytes = world->width * static_cast<int32_t>(sizeof(Pixel));
        aux.valid = true;
        ctx.aux_layers[id] = aux;
        aux_indices.push_back(index);
    }
    ctx.instance_data = ResolveInstanceData(in_data->effect_ref, nullptr);
    p->current_instance = ctx.instance_data;
    struct Clear {
        Plugin* p;
        ~Clear() { p->current_instance = nullptr; }
    } clear{p};
    p->gpu_render(ctx);
    // Until this copy the host's output world is untouched; the render wrote only to out_px.
    PixelsToWorld(out_px.data(), ow, oh, ow, output);
    return true;
}

}  // namespace ae
}  // namespace hostweave
