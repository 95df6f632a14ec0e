#include "tests/src/ae/fake_ae_host.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "src/ae/ae_state.h"
#include "src/ae/ae_text.h"
#include "src/log.h"

namespace fakeae {

namespace {

Host* g_host = nullptr;

struct HandleRec {
    void* data;  // first: a PF_Handle points at this pointer
    uint64_t size;
};

AEGP_StreamRefH stream_of(int index) { return reinterpret_cast<AEGP_StreamRefH>(static_cast<uintptr_t>(index) + 1); }
int index_of(AEGP_StreamRefH s) { return static_cast<int>(reinterpret_cast<uintptr_t>(s) - 1); }

double secs(const A_Time& t) { return t.scale == 0 ? 0.0 : static_cast<double>(t.value) / t.scale; }

struct AddInfo {
    int index;
    std::vector<Key> pending;
};

// ---- interaction callbacks ----
PF_Err cb_checkout(PF_ProgPtr, int32_t index, int32_t, int32_t, uint32_t, PF_ParamDef* def) {
    Host& h = *g_host;
    if (index < 0 || index >= static_cast<int>(h.params.size()) || h.failing_checkouts.count(index)) return 513;
    ++h.checkouts;
    *def = h.params[static_cast<size_t>(index)];
    return 0;
}
PF_Err cb_checkin(PF_ProgPtr, PF_ParamDef*) {
    ++g_host->checkins;
    return 0;
}
PF_Err cb_add_param(PF_ProgPtr, int32_t index, PF_ParamDef* def) {
    Host& h = *g_host;
    if (index != -1) return 516;
    if (static_cast<int>(h.params.size()) == h.add_param_fail_at) return 4;
    PF_ParamDef copy = *def;
    auto keep = [&](const char* s) -> const char* {
        if (s == nullptr) return nullptr;
        h.strings.push_back(std::make_unique<std::string>(s));
        return h.strings.back()->c_str();
    };
    switch (copy.param_type) {
    case PF_Param_POPUP: copy.u.pd.namesptr = keep(copy.u.pd.namesptr); break;
    case PF_Param_BUTTON: copy.u.button_d.namesptr = keep(copy.u.button_d.namesptr); break;
    case PF_Param_CHECKBOX: copy.u.bd.nameptr = keep(copy.u.bd.nameptr); break;
    default: break;
    }
    h.params.push_back(copy);
    return 0;
}
PF_Err cb_abort(PF_ProgPtr) { return 0; }
PF_Err cb_progress(PF_ProgPtr, int32_t, int32_t) {
    ++g_host->progress_calls;
    return 0;
}
PF_Err cb_register_ui(PF_ProgPtr, PF_CustomUIInfo* info) {
    g_host->registered_ui = *info;
    ++g_host->register_ui_calls;
    return 0;
}

// ---- handles ----
PF_Handle h_new(uint64_t size) { return g_host->new_handle(size); }
void* h_lock(PF_Handle h) { return Host::handle_data(h); }
void h_unlock(PF_Handle) {}
void h_dispose(PF_Handle h) {
    if (h == nullptr) return;
    auto* rec = reinterpret_cast<HandleRec*>(h);
    std::free(rec->data);
    delete rec;
    --g_host->live_handles;
}
uint64_t h_size(PF_Handle h) { return Host::handle_size(h); }
PF_Err h_sprintf(char* buffer, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buffer, 256, format, ap);
    va_end(ap);
    return 0;
}

// ---- suites ----
PF_Err u_register(AEGP_GlobalRefcon, const char*, AEGP_PluginID* id) {
    ++g_host->register_with_aegp_calls;
    *id = 77;
    return 0;
}
PF_Err u_start_undo(const char* name) {
    g_host->undo_groups.push_back(name);
    return 0;
}
PF_Err u_end_undo() {
    g_host->undo_groups.push_back("<end>");
    return 0;
}
const AEGP_UtilitySuite6 kUtility{u_register, u_start_undo, u_end_undo};

PF_Err r_idle(AEGP_PluginID, AEGP_IdleHook hook, AEGP_IdleRefcon) {
    ++g_host->register_idle_calls;
    g_host->idle_hook = hook;
    return 0;
}
const AEGP_RegisterSuite5 kRegister{r_idle};

PF_Err pfi_layer(PF_ProgPtr, AEGP_LayerH* layer) {
    *layer = reinterpret_cast<AEGP_LayerH>(0x1000);
    return 0;
}
PF_Err pfi_effect(AEGP_PluginID, PF_ProgPtr, AEGP_EffectRefH* effect) {
    ++g_host->effect_refs_made;
    *effect = reinterpret_cast<AEGP_EffectRefH>(0x2000);
    return 0;
}
const AEGP_PFInterfaceSuite1 kPFInterface{pfi_layer, pfi_effect};

PF_Err e_dispose(AEGP_EffectRefH) {
    ++g_host->effect_refs_disposed;
    return 0;
}
const AEGP_EffectSuite4 kEffect{e_dispose};

PF_Err s_stream(AEGP_PluginID, AEGP_EffectRefH, int32_t index, AEGP_StreamRefH* s) {
    if (index <= 0 || index >= static_cast<int>(g_host->params.size())) return 513;
    *s = stream_of(index);
    return 0;
}
PF_Err s_dispose(AEGP_StreamRefH) { return 0; }
PF_Err s_value(AEGP_PluginID, AEGP_StreamRefH s, int32_t, const A_Time* t, uint8_t, AEGP_StreamValue2* v) {
    Host& h = *g_host;
    const int index = index_of(s);
    auto it = h.keys.find(index);
    if (it != h.keys.end() && !it->second.empty()) {
        const Key* best = &it->second.front();
        for (const Key& k : it->second) {
            if (secs(k.time) <= secs(*t) + 1e-9) best = &k;
        }
        *v = best->value;
        return 0;
    }
    auto sv = h.static_values.find(index);
    if (sv != h.static_values.end()) {
        *v = sv->second;
        return 0;
    }
    return 513;
}
PF_Err s_dispose_value(AEGP_StreamValue2*) { return 0; }
PF_Err s_set_value(AEGP_PluginID, AEGP_StreamRefH s, AEGP_StreamValue2* v) {
    g_host->static_values[index_of(s)] = *v;
    return 0;
}
const AEGP_StreamSuite5 kStream{s_stream, s_dispose, s_value, s_dispose_value, s_set_value};

PF_Err k_num(AEGP_StreamRefH s, int32_t* n) {
    *n = static_cast<int32_t>(g_host->keys[index_of(s)].size());
    return 0;
}
PF_Err k_time(AEGP_StreamRefH s, int32_t index, int32_t, A_Time* t) {
    auto& v = g_host->keys[index_of(s)];
    if (index < 0 || index >= static_cast<int>(v.size())) return 513;
    *t = v[static_cast<size_t>(index)].time;
    return 0;
}
PF_Err k_delete(AEGP_StreamRefH s, int32_t index) {
    auto& v = g_host->keys[index_of(s)];
    if (index < 0 || index >= static_cast<int>(v.size())) return 513;
    v.erase(v.begin() + index);
    return 0;
}
PF_Err k_start(AEGP_StreamRefH s, AEGP_AddKeyframesInfoH* info) {
    *info = reinterpret_cast<AEGP_AddKeyframesInfoH>(new AddInfo{index_of(s), {}});
    return 0;
}
PF_Err k_add(AEGP_AddKeyframesInfoH info, int32_t, const A_Time* t, int32_t* index) {
    auto* a = reinterpret_cast<AddInfo*>(info);
    a->pending.push_back(Key{*t, AEGP_StreamValue2{}});
    *index = static_cast<int32_t>(a->pending.size()) - 1;
    return 0;
}
PF_Err k_set(AEGP_AddKeyframesInfoH info, int32_t index, const AEGP_StreamValue2* v) {
    auto* a = reinterpret_cast<AddInfo*>(info);
    a->pending[static_cast<size_t>(index)].value = *v;
    return 0;
}
PF_Err k_end(uint8_t add, AEGP_AddKeyframesInfoH info) {
    std::unique_ptr<AddInfo> a(reinterpret_cast<AddInfo*>(info));
    if (!add) return 0;
    auto& v = g_host->keys[a->index];
    for (const Key& k : a->pending) {
        auto same = std::find_if(v.begin(), v.end(), [&](const Key& o) { return std::abs(secs(o.time) - secs(k.time)) < 1e-9; });
        if (same != v.end()) *same = k;
        else v.push_back(k);
    }
    std::sort(v.begin(), v.end(), [](const Key& x, const Key& y) { return secs(x.time) < secs(y.time); });
    return 0;
}
const AEGP_KeyframeSuite4 kKeyframe{k_num, k_time, k_delete, k_start, k_add, k_set, k_end};

PF_Err d_get(AEGP_StreamRefH s, uint32_t* flags) {
    *flags = g_host->dyn_flags[index_of(s)];
    return 0;
}
PF_Err d_set(AEGP_StreamRefH s, uint32_t flag, uint8_t, uint8_t set) {
    uint32_t& f = g_host->dyn_flags[index_of(s)];
    f = set ? (f | flag) : (f & ~flag);
    return 0;
}
const AEGP_DynamicStreamSuite4 kDynamic{d_get, d_set};

PF_Err l_duration(AEGP_LayerH, int32_t, A_Time* t) {
    *t = g_host->layer_duration;
    return 0;
}
PF_Err l_in(AEGP_LayerH, int32_t, A_Time* t) {
    *t = g_host->layer_in_point;
    return 0;
}
PF_Err l_source(AEGP_LayerH, AEGP_ItemH* item) {
    *item = reinterpret_cast<AEGP_ItemH>(0x3000);
    return 0;
}
PF_Err l_comp(AEGP_LayerH, AEGP_CompH* comp) {
    *comp = reinterpret_cast<AEGP_CompH>(0x4000);
    return 0;
}
PF_Err l_convert(AEGP_LayerH, const A_Time* c, A_Time* l) {
    *l = *c;
    return 0;
}
PF_Err l_from_id(AEGP_CompH, int32_t id, AEGP_LayerH* layer) {
    *layer = reinterpret_cast<AEGP_LayerH>(static_cast<uintptr_t>(0x1000 + id));
    return 0;
}
const AEGP_LayerSuite8 kLayer{l_duration, l_in, l_source, l_comp, l_convert, l_from_id};

PF_Err i_par(AEGP_ItemH, A_Ratio* r) {
    *r = A_Ratio{1, 1};
    return 0;
}
PF_Err i_dims(AEGP_ItemH, int32_t* w, int32_t* h) {
    *w = g_host->item_w;
    *h = g_host->item_h;
    return 0;
}
PF_Err i_time(AEGP_ItemH, A_Time* t) {
    *t = g_host->comp_time;
    return 0;
}
PF_Err i_type(AEGP_ItemH, int32_t* type) {
    *type = g_host->source_is_footage ? AEGP_ItemType_FOOTAGE : 2;
    return 0;
}
const AEGP_ItemSuite9 kItem{i_par, i_dims, i_time, i_type};

PF_Err c_item(AEGP_CompH, AEGP_ItemH* item) {
    *item = reinterpret_cast<AEGP_ItemH>(0x5000);
    return 0;
}
const AEGP_CompSuite11 kComp{c_item};

PF_Err pu_update(PF_ProgPtr, int32_t index, const PF_ParamDef* def) {
    g_host->update_param_ui_calls.push_back(index);
    g_host->params[static_cast<size_t>(index)].ui_flags = def->ui_flags;
    return 0;
}
const PF_ParamUtilsSuite3 kParamUtils{pu_update};

PF_Err a_create(const uint16_t*, const uint16_t*, uint8_t, PF_AppProgressDialogP* d) {
    ++g_host->dialog.created;
    *d = reinterpret_cast<PF_AppProgressDialogP>(0x6000);
    return 0;
}
PF_Err a_update(PF_AppProgressDialogP, int32_t count, int32_t total) {
    g_host->dialog.updates.emplace_back(count, total);
    return g_host->dialog.cancel ? hostweave::ae::kInterruptCancel : 0;
}
PF_Err a_dispose(PF_AppProgressDialogP) {
    ++g_host->dialog.disposed;
    return 0;
}
PF_Err a_invalidate(PF_ContextH, const PF_Rect*) {
    ++g_host->invalidations;
    return 0;
}
const PF_AppSuite4 kApp{a_create, a_update, a_dispose, a_invalidate};

PF_Err pw_new(PF_ProgPtr, int32_t w, int32_t h, uint8_t, uint32_t, PF_EffectWorld* world) {
    if (g_host->fail_new_world) return 4;
    auto made = std::make_unique<World>(w, h, 32);
    *world = made->def;
    g_host->host_worlds[made->def.data] = std::move(made);
    return 0;
}
PF_Err pw_dispose(PF_ProgPtr, PF_EffectWorld* world) {
    g_host->host_worlds.erase(world->data);
    return 0;
}
const PF_WorldSuite2 kPFWorld{pw_new, pw_dispose};

// In front: d = s + (1 - s.a) d; behind: d = d + (1 - d.a) s, on float ARGB.
PF_Err wt_transfer(PF_ProgPtr, int32_t, int32_t, int32_t, const PF_Rect*, const PF_EffectWorld* src,
                   const PF_CompositeMode* mode, const void*, int32_t, int32_t, PF_EffectWorld* dst) {
    ++g_host->transfers;
    for (int y = 0; y < dst->height; ++y) {
        const float* s = reinterpret_cast<const float*>(static_cast<const uint8_t*>(src->data) + y * src->rowbytes);
        float* d = reinterpret_cast<float*>(static_cast<uint8_t*>(dst->data) + y * dst->rowbytes);
        for (int x = 0; x < dst->width * 4; x += 4) {
            const bool front = mode->xfer == PF_Xfer_IN_FRONT;
            const float k = 1.f - (front ? s[x] : d[x]);
            for (int c = 0; c < 4; ++c) d[x + c] = front ? s[x + c] + k * d[x + c] : d[x + c] + k * s[x + c];
        }
    }
    return 0;
}
const PF_WorldTransformSuite1 kTransform{wt_transfer};

PF_Err gd_info(PF_ProgPtr, uint32_t, PF_GPUDeviceInfo* info) {
    info->device_framework = 1;
    info->devicePV = reinterpret_cast<void*>(0xD0);
    return 0;
}
PF_Err gd_world(PF_ProgPtr, PF_EffectWorld* world, void** pixels) {
    *pixels = world->data;
    return 0;
}
const PF_GPUDeviceSuite1 kGPUDevice{gd_info, gd_world};

PF_Err hp_tool(int32_t* tool) {
    *tool = g_host->current_tool;
    return 0;
}
const PF_HelperSuite1 kHelper{hp_tool};

PF_Err ro_new(AEGP_PluginID, AEGP_EffectRefH, AEGP_LayerRenderOptionsH* o) {
    ++g_host->options_out;
    *o = reinterpret_cast<AEGP_LayerRenderOptionsH>(0x7000);
    return 0;
}
PF_Err ro_time(AEGP_LayerRenderOptionsH, A_Time t) {
    g_host->render_time = t;
    return 0;
}
PF_Err ro_type(AEGP_LayerRenderOptionsH, int32_t type) {
    g_host->render_world_type = type;
    return 0;
}
PF_Err ro_down(AEGP_LayerRenderOptionsH, int16_t x, int16_t) {
    g_host->render_downsample = x;
    return 0;
}
PF_Err ro_dispose(AEGP_LayerRenderOptionsH) {
    --g_host->options_out;
    return 0;
}
const AEGP_LayerRenderOptionsSuite1 kRenderOptions{ro_new, ro_time, ro_type, ro_down, ro_dispose};

PF_Err rn_render(AEGP_LayerRenderOptionsH, void*, void*, AEGP_FrameReceiptH* r) {
    ++g_host->receipts_out;
    *r = reinterpret_cast<AEGP_FrameReceiptH>(0x8000);
    return 0;
}
PF_Err rn_world(AEGP_FrameReceiptH, AEGP_WorldH* w) {
    *w = reinterpret_cast<AEGP_WorldH>(&g_host->source_world);
    return 0;
}
PF_Err rn_checkin(AEGP_FrameReceiptH) {
    --g_host->receipts_out;
    return 0;
}
const AEGP_RenderSuite4 kRender{rn_render, rn_world, rn_checkin};

PF_Err w_size(AEGP_WorldH w, int32_t* width, int32_t* height) {
    *width = reinterpret_cast<World*>(w)->def.width;
    *height = reinterpret_cast<World*>(w)->def.height;
    return 0;
}
PF_Err w_rowbytes(AEGP_WorldH w, uint64_t* rb) {
    *rb = static_cast<uint64_t>(reinterpret_cast<World*>(w)->def.rowbytes);
    return 0;
}
PF_Err w_base8(AEGP_WorldH w, PF_Pixel** p) {
    *p = g_host->source_is_float ? nullptr : static_cast<PF_Pixel*>(reinterpret_cast<World*>(w)->def.data);
    return 0;
}
PF_Err w_base32(AEGP_WorldH w, float** p) {
    *p = g_host->source_is_float ? static_cast<float*>(reinterpret_cast<World*>(w)->def.data) : nullptr;
    return 0;
}
const AEGP_WorldSuite3 kWorld{w_size, w_rowbytes, w_base8, w_base32};

PF_Err f_main(AEGP_ItemH, AEGP_FootageH* f) {
    *f = reinterpret_cast<AEGP_FootageH>(0x9000);
    return 0;
}
PF_Err f_num(AEGP_FootageH, int32_t* n, int32_t* per) {
    *n = static_cast<int32_t>(g_host->footage_files.size());
    *per = 1;
    return 0;
}
PF_Err f_path(AEGP_PluginID, AEGP_FootageH, int32_t frame, int32_t, AEGP_MemHandle* mem) {
    g_host->asked_file = frame;
    if (frame < 0 || frame >= static_cast<int32_t>(g_host->footage_files.size())) return 513;
    auto* units = new std::vector<uint16_t>(ae_utf8_to_utf16(g_host->footage_files[static_cast<size_t>(frame)]));
    ++g_host->mem_handles_out;
    *mem = reinterpret_cast<AEGP_MemHandle>(units);
    return 0;
}
const AEGP_FootageSuite5 kFootage{f_main, f_num, f_path};

PF_Err m_lock(AEGP_MemHandle m, void** p) {
    *p = reinterpret_cast<std::vector<uint16_t>*>(m)->data();
    return 0;
}
PF_Err m_unlock(AEGP_MemHandle) { return 0; }
PF_Err m_free(AEGP_MemHandle m) {
    delete reinterpret_cast<std::vector<uint16_t>*>(m);
    --g_host->mem_handles_out;
    return 0;
}
PF_Err m_size(AEGP_MemHandle m, uint64_t* size) {
    *size = reinterpret_cast<std::vector<uint16_t>*>(m)->size() * 2;
    return 0;
}
const AEGP_MemorySuite1 kMemory{m_lock, m_unlock, m_free, m_size};

int32_t acquire(const char* name, int32_t, const void** suite) {
    Host& h = *g_host;
    *suite = nullptr;
    if (h.missing_suites.count(name)) return 1;
    static const std::map<std::string, const void*> table = {
        {hostweave::ae::kSuiteUtility, &kUtility},       {hostweave::ae::kSuiteRegister, &kRegister},
        {hostweave::ae::kSuitePFInterface, &kPFInterface}, {hostweave::ae::kSuiteEffect, &kEffect},
        {hostweave::ae::kSuiteStream, &kStream},         {hostweave::ae::kSuiteKeyframe, &kKeyframe},
        {hostweave::ae::kSuiteDynamicStream, &kDynamic}, {hostweave::ae::kSuiteLayer, &kLayer},
        {hostweave::ae::kSuiteItem, &kItem},             {hostweave::ae::kSuiteComp, &kComp},
        {hostweave::ae::kSuiteParamUtils, &kParamUtils}, {hostweave::ae::kSuiteApp, &kApp},
        {hostweave::ae::kSuiteLayerRenderOptions, &kRenderOptions}, {hostweave::ae::kSuiteRender, &kRender},
        {hostweave::ae::kSuiteWorld, &kWorld},           {hostweave::ae::kSuiteFootage, &kFootage},
        {hostweave::ae::kSuiteMemory, &kMemory},         {hostweave::ae::kSuiteHelper, &kHelper},
        {hostweave::ae::kSuitePFWorld, &kPFWorld},       {hostweave::ae::kSuiteWorldTransform, &kTransform},
        {hostweave::ae::kSuiteGPUDevice, &kGPUDevice},
    };
    auto it = table.find(name);
    if (it == table.end()) return 1;
    *suite = it->second;
    ++h.acquired[name];
    return 0;
}
int32_t release(const char* name, int32_t) {
    --g_host->acquired[name];
    return 0;
}

// ---- smart render callbacks ----
PF_Err pr_checkout(PF_ProgPtr, int32_t index, int32_t id, const PF_RenderRequest*, int32_t, int32_t, uint32_t,
                   PF_CheckoutResult* result) {
    g_host->layer_checkouts.emplace_back(index, id);
    if (index == 0 && id == 0) *result = g_host->checkout_result;
    return 0;
}
PF_Err pr_mix(PF_ProgPtr, uint32_t n, const void* buf) {
    ++g_host->mix_calls;
    const auto* b = static_cast<const uint8_t*>(buf);
    g_host->mixed_key.assign(b, b + (buf != nullptr ? n : 0));
    return 0;
}
PF_Err sr_checkout(PF_ProgPtr, int32_t id, PF_EffectWorld** world) {
    if (id == 0) {
        *world = &g_host->input_world.def;
        return 0;
    }
    auto it = g_host->layer_worlds.find(id);
    if (it == g_host->layer_worlds.end()) return 513;
    *world = &it->second->def;
    return 0;
}
PF_Err sr_checkin(PF_ProgPtr, int32_t id) {
    g_host->pixel_checkins.push_back(id);
    return 0;
}
PF_Err sr_output(PF_ProgPtr, PF_EffectWorld** world) {
    *world = &g_host->output_world.def;
    return 0;
}

}  // namespace

World::World(int w, int h, int depth, int pad_bytes) {
    const int bpp = depth == 32 ? 16 : depth == 16 ? 8 : 4;
    def.width = w;
    def.height = h;
    def.rowbytes = w * bpp + pad_bytes;
    bytes.assign(static_cast<size_t>(def.rowbytes) * static_cast<size_t>(std::max(h, 0)), 0);
    def.data = bytes.empty() ? nullptr : bytes.data();
    def.extent_hint = PF_Rect{0, 0, w, h};
}

Host::Host() {
    g_host = this;
    utils = PF_UtilCallbacks{h_new, h_lock, h_unlock, h_dispose, h_size, h_sprintf};
    basic = SPBasicSuite{acquire, release};
    in.inter = PF_InteractCallbacks{cb_checkout, cb_checkin, cb_add_param, cb_abort, cb_progress, cb_register_ui};
    in.utils = &utils;
    in.effect_ref = reinterpret_cast<PF_ProgPtr>(0x100);
    in.appl_id = 0x46584654;  // 'FXTC'
    in.current_time = 0;
    in.time_step = 1;
    in.time_scale = 24;
    in.width = 64;
    in.height = 48;
    in.downsample_x = PF_RationalScale{1, 1};
    in.downsample_y = PF_RationalScale{1, 1};
    in.pixel_aspect_ratio = PF_RationalScale{1, 1};
    in.pica_basicP = &basic;
    PF_ParamDef layer{};
    layer.param_type = PF_Param_LAYER;
    params.push_back(layer);
}

Host::~Host() {
    if (g_host == this) g_host = nullptr;
}

Host* Host::current() { return g_host; }

PF_Handle Host::new_handle(uint64_t size) {
    if (fail_alloc) return nullptr;
    auto* rec = new HandleRec{std::calloc(size == 0 ? 1 : size, 1), size};
    ++live_handles;
    return reinterpret_cast<PF_Handle>(rec);
}
uint64_t Host::handle_size(PF_Handle h) { return h == nullptr ? 0 : reinterpret_cast<HandleRec*>(h)->size; }
void* Host::handle_data(PF_Handle h) { return h == nullptr ? nullptr : reinterpret_cast<HandleRec*>(h)->data; }

PF_Err Host::run(PF_Cmd cmd, void* extra) {
    g_host = this;
    return hostweave::ae::EffectMain_impl(cmd, &in, &out, nullptr, extra);
}

PF_PreRenderExtra* Host::prerender_extra(PF_Rect request) {
    pre_in = PF_PreRenderInput{};
    pre_in.output_request.rect = request;
    pre_out = PF_PreRenderOutput{};
    pre_cb = PF_PreRenderCallbacks{pr_checkout, pr_mix};
    pre_extra = PF_PreRenderExtra{&pre_in, &pre_out, &pre_cb};
    return &pre_extra;
}

PF_SmartRenderExtra* Host::render_extra(void* pre_render_data) {
    sr_in = PF_SmartRenderInput{};
    sr_in.pre_render_data = pre_render_data;
    sr_cb = PF_SmartRenderCallbacks{sr_checkout, sr_checkin, sr_output};
    sr_extra = PF_SmartRenderExtra{&sr_in, &sr_cb};
    return &sr_extra;
}

int Host::index_of_id(int32_t host_id) const {
    for (size_t i = 1; i < params.size(); ++i) {
        if (params[i].uu.id == host_id) return static_cast<int>(i);
    }
    return -1;
}

std::string log_text() {
    hostweave::diag::write(hostweave::LogLevel::Info, "log_text probe");
    const std::string path = hostweave::diag::detail::state().path;
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace fakeae
