/*
 * Plays the After Effects host for the adapter tests: it answers the effect's callbacks and suite
 * calls from the fields of a Host object and records what was asked. The constructor wires the
 * callbacks into the input record, and run() passes a command to EffectMain_impl, which comes back
 * through acquire() and the function tables. Those functions carry no object of their own, so they
 * reach their state through one global host. Opaque handles are addresses of fake objects or fixed
 * numbers, and must be cast back to the type they were made from. Live counters let tests check
 * that things were given back.
 */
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

// Set by the newest Host and again by each run(), and cleared when that host is destroyed. The
// callbacks use it unchecked, so they may be called only while a host is alive.
Host* g_host = nullptr;

// Code may read the block through the handle itself without locking, so the data pointer has to
// stay the first member.
struct HandleRec {
    void* data;  // first: a PF_Handle points at this pointer
    uint64_t size;
    Host* owner;  // the host that made it
};

// Locking gives out the address of the vector's storage, so the bytes must not be resized while a
// caller still holds that pointer.
struct MemRec {
    std::vector<uint8_t> bytes;
};

// A time with scale 0 counts as 0 seconds, which avoids a division by zero. 12 at scale 24 gives
// 0.5.
double secs(const A_Time& t) { return t.scale == 0 ? 0.0 : static_cast<double>(t.value) / t.scale; }

// ---- interaction callbacks ----
PF_Err cb_checkout(PF_ProgPtr, int32_t index, int32_t what_time, int32_t, uint32_t, PF_ParamDef* def) {
    Host& h = *g_host;
    // A test can make single parameters fail. A refused checkout is not counted, so checkouts and
    // checkins stay comparable.
    if (index < 0 || index >= static_cast<int>(h.params.size()) || h.failing_checkouts.count(index)) return 513;
    ++h.checkouts;
    // A value set for this parameter at this time wins over its plain definition. The raw time
    // value is the key and the scale is ignored, so 12/24 and 24/48 are different entries although
    // they are the same moment.
    auto at = h.params_at.find({index, what_time});
    *def = at != h.params_at.end() ? at->second : h.params[static_cast<size_t>(index)];
    return 0;
}
PF_Err cb_checkin(PF_ProgPtr, PF_ParamDef*) {
    ++g_host->checkins;
    return 0;
}
// Only appending, index -1, is accepted. The failure limit is compared with the current count,
// which includes the input layer at index 0: a limit of 3 refuses the third parameter the effect
// adds.
PF_Err cb_add_param(PF_ProgPtr, int32_t index, PF_ParamDef* def) {
    Host& h = *g_host;
    if (index != -1) return 516;
    if (static_cast<int>(h.params.size()) == h.add_param_fail_at) return 4;
    PF_ParamDef copy = *def;
    // A definition holds bare pointers to the caller's text, so the text is copied to outlive the
    // call. Each string has its own allocation because a short string keeps its characters inside
    // the object, and growing a vector of plain strings would move them.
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
// The host never asks the effect to stop through this callback; cancelling is simulated in
// a_update.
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
// Releases the memory without touching the owner's records. The Host destructor depends on this,
// since it walks open_handles while freeing and must not have entries erased under it.
void free_handle(PF_Handle h) {
    auto* rec = reinterpret_cast<HandleRec*>(h);
    std::free(rec->data);
    delete rec;
}
// The books are kept on the host that made the handle, which need not be the current one. The
// owner is read before the record is deleted, and must still be alive.
void h_dispose(PF_Handle h) {
    if (h == nullptr) return;
    Host* owner = reinterpret_cast<HandleRec*>(h)->owner;
    owner->open_handles.erase(h);
    free_handle(h);
    --owner->live_handles;
}
uint64_t h_size(PF_Handle h) { return Host::handle_size(h); }
// The buffer must hold 256 bytes: longer text is cut to 255 characters and a terminator.
PF_Err h_sprintf(char* buffer, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buffer, 256, format, ap);
    va_end(ap);
    return 0;
}

// ---- suites ----
// Streams: the effect's own parameters, layer streams, mask streams and the
// parameters of effects on other layers.
struct StreamRec {
    // The kind decides which fields count: Param uses index, LayerStream uses layer and which,
    // MaskStream uses mask and which, and OtherEffect uses effect and index.
    enum Kind { Param, LayerStream, MaskStream, OtherEffect } kind;
    int index = 0;
    Layer* layer = nullptr;
    int32_t which = 0;
    Mask* mask = nullptr;
    LayerEffect* effect = nullptr;
};

// Each request gets its own record, even for a stream that is already open. The set of open
// streams lets s_dispose_value recognise a value whose stream is already gone.
AEGP_StreamRefH new_stream(StreamRec rec) {
    ++g_host->live_streams;
    const AEGP_StreamRefH s = reinterpret_cast<AEGP_StreamRefH>(new StreamRec(rec));
    g_host->open_streams.insert(s);
    return s;
}
StreamRec* rec_of(AEGP_StreamRefH s) { return reinterpret_cast<StreamRec*>(s); }
// Gives -1 for anything but the effect's own parameters, so the dynamic flags of all other streams
// share one slot.
int index_of(AEGP_StreamRefH s) { return rec_of(s)->kind == StreamRec::Param ? rec_of(s)->index : -1; }

// Null means that this kind of stream cannot hold keys. A stream that merely has none gets an
// empty list, created on first use, so a lookup alone can add an entry to the host's keys.
std::vector<Key>* keys_of(AEGP_StreamRefH s) {
    StreamRec* r = rec_of(s);
    if (r->kind == StreamRec::Param) return &g_host->keys[r->index];
    if (r->kind == StreamRec::LayerStream) return &r->layer->keys[r->which];
    return nullptr;
}

// Markers live in a list of their own on the layer, so the keyframe functions that handle them
// test for this stream first.
bool is_marker(AEGP_StreamRefH s) {
    return rec_of(s)->kind == StreamRec::LayerStream && rec_of(s)->which == AEGP_LayerStream_MARKER;
}

// effect_layer is a position in the list, not a layer id.
Layer* effect_layer() { return g_host->layers[g_host->effect_layer].get(); }

// Layers that the fake knows; other handles are the effect's layer as seen
// by older tests (0x1000 + id).
Layer* known_layer(AEGP_LayerH h) {
    Layer* l = g_host->layer_of(h);
    // A handle of one of the host's layers gives that layer, another non-null handle gives the
    // effect's layer, and null stays null.
    if (l != nullptr) return l;
    return h != nullptr ? effect_layer() : nullptr;
}

// ---- suites ----
PF_Err u_register(AEGP_GlobalRefcon, const char*, AEGP_PluginID* id) {
    ++g_host->register_with_aegp_calls;
    *id = 77;
    return 0;
}
// Names and end marks go into one list, so a test can check the order and pairing of undo groups.
PF_Err u_start_undo(const char* name) {
    g_host->undo_groups.push_back(name);
    return 0;
}
PF_Err u_end_undo() {
    g_host->undo_groups.push_back("<end>");
    return 0;
}
PF_Err u_script(AEGP_PluginID, const char* script, uint8_t, AEGP_MemHandle* result, AEGP_MemHandle* error) {
    Host& h = *g_host;
    h.scripts.push_back(script);
    *result = make_mem_text(h.script_result);
    // Drops the zero byte that make_mem_text added, so the effect has to go by the handle's size
    // to find the end of the text.
    if (h.script_result_unterminated) reinterpret_cast<MemRec*>(*result)->bytes.pop_back();
    *error = h.script_error.empty() ? nullptr : make_mem_text(h.script_error);
    // The result handle is filled in even when an error code is returned, and the caller has to
    // free it in that case too.
    return h.script_err;
}
const AEGP_UtilitySuite6 kUtility{u_register, u_start_undo, u_end_undo, u_script};

// The hook is stored, not called, so the test decides when idle time happens.
PF_Err r_idle(AEGP_PluginID, AEGP_IdleHook hook, AEGP_IdleRefcon) {
    ++g_host->register_idle_calls;
    g_host->idle_hook = hook;
    return 0;
}
const AEGP_RegisterSuite5 kRegister{r_idle};

PF_Err pfi_layer(PF_ProgPtr, AEGP_LayerH* layer) {
    *layer = g_host->handle_of(*effect_layer());
    return 0;
}
// The effect itself is known by the fixed value 0x2000, which own_effect() tests for. It has its
// own made and disposed counters, apart from the references to other effects.
PF_Err pfi_effect(AEGP_PluginID, PF_ProgPtr, AEGP_EffectRefH* effect) {
    ++g_host->effect_refs_made;
    *effect = reinterpret_cast<AEGP_EffectRefH>(0x2000);
    return 0;
}
// The offset is added in units of the requested scale: time 10 with offset 5 at scale 24 gives
// 15/24. A scale of 0 becomes 1, so the result can be divided.
PF_Err pfi_comp_time(PF_ProgPtr, int32_t what, uint32_t scale, A_Time* t) {
    *t = A_Time{what + g_host->comp_time_offset, scale == 0 ? 1u : scale};
    return 0;
}
PF_Err pfi_camera(PF_ProgPtr, const A_Time*, AEGP_LayerH* camera) {
    if (!g_host->has_camera || g_host->camera == nullptr) return 513;
    *camera = g_host->handle_of(*g_host->camera);
    return 0;
}
// Needs only has_camera, unlike pfi_camera, which also needs a camera layer. A test can therefore
// offer a view matrix without any layer behind it.
PF_Err pfi_camera_matrix(PF_ProgPtr, const A_Time*, A_Matrix4* m, double* d, int16_t* w, int16_t* h) {
    if (!g_host->has_camera) return 513;
    *m = g_host->camera_matrix;
    *d = g_host->camera_distance;
    *w = g_host->camera_plane_w;
    *h = g_host->camera_plane_h;
    return 0;
}
const AEGP_PFInterfaceSuite1 kPFInterface{pfi_layer, pfi_effect, pfi_comp_time, pfi_camera, pfi_camera_matrix};

bool own_effect(AEGP_EffectRefH e) { return e == reinterpret_cast<AEGP_EffectRefH>(0x2000); }

// The reference to another effect is only the address of an entry in its layer, so nothing is
// freed and just the count goes down.
PF_Err e_dispose(AEGP_EffectRefH e) {
    if (own_effect(e)) ++g_host->effect_refs_disposed;
    else --g_host->live_effects;
    return 0;
}
PF_Err e_num(AEGP_LayerH layer, int32_t* n) {
    *n = static_cast<int32_t>(known_layer(layer)->effects.size());
    return 0;
}
// The reference points into the layer's vector of effects, so it becomes invalid when that list is
// changed.
PF_Err e_by_index(AEGP_PluginID, AEGP_LayerH layer, int32_t i, AEGP_EffectRefH* e) {
    Layer* l = known_layer(layer);
    if (i < 0 || i >= static_cast<int32_t>(l->effects.size())) return 513;
    ++g_host->live_effects;
    *e = reinterpret_cast<AEGP_EffectRefH>(&l->effects[static_cast<size_t>(i)]);
    return 0;
}
// The key is the same pointer as the reference, which is how e_match finds the name again. It
// works only for references from e_by_index, because the effect's own reference is a number and
// not an address.
PF_Err e_key(AEGP_EffectRefH e, AEGP_InstalledEffectKey* key) {
    *key = reinterpret_cast<AEGP_InstalledEffectKey>(e);
    return 0;
}
PF_Err e_match(AEGP_InstalledEffectKey key, char* name) {
    const std::string& m = reinterpret_cast<LayerEffect*>(key)->match_name;
    // The caller's buffer needs 49 bytes, for 48 characters and the terminator. Longer names are
    // cut.
    std::snprintf(name, 49, "%s", m.c_str());
    return 0;
}
PF_Err e_flags(AEGP_EffectRefH e, int32_t* flags) {
    *flags = reinterpret_cast<LayerEffect*>(e)->active ? AEGP_EffectFlags_ACTIVE : 0;
    return 0;
}
PF_Err e_union(AEGP_PluginID, AEGP_EffectRefH e, int32_t index, int32_t* type, PF_ParamDefUnion*) {
    auto* fx = reinterpret_cast<LayerEffect*>(e);
    if (index < 0 || index >= static_cast<int32_t>(fx->params.size())) return 513;
    *type = fx->params[static_cast<size_t>(index)].popup ? PF_Param_POPUP : PF_Param_FLOAT_SLIDER;
    return 0;
}
const AEGP_EffectSuite4 kEffect{e_dispose, e_num, e_by_index, e_key, e_match, e_flags, e_union};

// Index 0 is refused for the effect's own parameters and for other effects alike, so usable
// streams start at 1.
PF_Err s_stream(AEGP_PluginID, AEGP_EffectRefH e, int32_t index, AEGP_StreamRefH* s) {
    if (!own_effect(e)) {
        auto* fx = reinterpret_cast<LayerEffect*>(e);
        if (index <= 0 || index >= static_cast<int32_t>(fx->params.size())) return 513;
        StreamRec r{StreamRec::OtherEffect};
        r.index = index;
        r.effect = fx;
        *s = new_stream(r);
        return 0;
    }
    if (index <= 0 || index >= static_cast<int>(g_host->params.size())) return 513;
    StreamRec r{StreamRec::Param};
    r.index = index;
    *s = new_stream(r);
    return 0;
}
// The stream leaves the open set before its record is deleted; from then on its handle may be
// compared but not followed.
PF_Err s_dispose(AEGP_StreamRefH s) {
    g_host->open_streams.erase(s);
    delete rec_of(s);
    --g_host->live_streams;
    return 0;
}
// Holds the last key at or before the asked time and does not interpolate. With keys at 0/24 and
// 12/24, time 6/24 gives the first and 12/24 the second; a time before all keys gives the first
// key. The small tolerance absorbs rounding between different scales. The keys must be in time
// order, which k_end provides.
bool value_from_keys(const std::vector<Key>* keys, const A_Time* t, AEGP_StreamValue2* v) {
    if (keys == nullptr || keys->empty()) return false;
    const Key* best = &keys->front();
    for (const Key& k : *keys) {
        if (secs(k.time) <= secs(*t) + 1e-9) best = &k;
    }
    *v = best->value;
    return true;
}
PF_Err stream_value(AEGP_StreamRefH s, const A_Time* t, AEGP_StreamValue2* v) {
    Host& h = *g_host;
    StreamRec* r = rec_of(s);
    // Keys win over the stored value. Only a stream without keys goes on to the switch below.
    if (value_from_keys(keys_of(s), t, v)) return 0;
    switch (r->kind) {
    case StreamRec::Param: {
        auto sv = h.static_values.find(r->index);
        if (sv == h.static_values.end()) return 513;
        *v = sv->second;
        return 0;
    }
    case StreamRec::LayerStream: {
        auto sv = r->layer->streams.find(r->which);
        if (sv == r->layer->streams.end()) return 513;
        *v = sv->second;
        return 0;
    }
    case StreamRec::MaskStream:
        if (r->which == AEGP_MaskStream_OUTLINE) {
            // The outline stays counted as live until s_dispose_value gets it back.
            ++h.live_outlines;
            v->streamH = s;  // the value is given back before its stream
            v->val.mask = reinterpret_cast<AEGP_MaskOutlineValH>(r->mask);
            return 0;
        } else {
            auto m = r->mask->streams.find(r->which);
            if (m == r->mask->streams.end()) return 513;
            v->val.one_d = m->second;
            return 0;
        }
    case StreamRec::OtherEffect:
        *v = r->effect->params[static_cast<size_t>(r->index)].value;
        return 0;
    }
    return 513;
}
// A value read from a stream belongs to that stream, whatever stream stored it.
PF_Err s_value(AEGP_PluginID, AEGP_StreamRefH s, int32_t, const A_Time* t, uint8_t, AEGP_StreamValue2* v) {
    const PF_Err err = stream_value(s, t, v);
    if (err == 0) v->streamH = s;
    return err;
}
PF_Err s_dispose_value(AEGP_StreamValue2* v) {
    // For a value handed back after its stream, only the mistake is counted. The stream's record
    // is already deleted, so it must not be read to find out what kind it was.
    if (v->streamH != nullptr && g_host->open_streams.count(v->streamH) == 0) {
        ++g_host->values_after_stream;
        return 0;
    }
    StreamRec* r = v->streamH != nullptr ? rec_of(v->streamH) : nullptr;
    if (r != nullptr && r->kind == StreamRec::MaskStream && r->which == AEGP_MaskStream_OUTLINE) --g_host->live_outlines;
    return 0;
}
// The value a stream keeps: as After Effects does through the effect's
// arbitrary-data copy, an arbitrary-data parameter keeps its own copy of the
// handle, and the caller still owns the one it passed.
AEGP_StreamValue2 kept_value(AEGP_StreamRefH s, const AEGP_StreamValue2& v) {
    AEGP_StreamValue2 kept = v;
    const StreamRec* r = rec_of(s);
    // The index is checked first because it selects an entry of params. Other kinds of value are
    // kept as a plain copy.
    if (r->kind == StreamRec::Param && r->index > 0 && r->index < static_cast<int>(g_host->params.size()) &&
        g_host->params[static_cast<size_t>(r->index)].param_type == PF_Param_ARBITRARY_DATA)
        kept.val.arbH = g_host->copy_handle(v.val.arbH);
    return kept;
}
// Keys are left alone, so on a keyed stream the new value is not what s_value returns. A replaced
// arbitrary-data handle is not freed here: it stays among the host's open handles until the host
// is destroyed.
PF_Err s_set_value(AEGP_PluginID, AEGP_StreamRefH s, AEGP_StreamValue2* v) {
    StreamRec* r = rec_of(s);
    if (r->kind == StreamRec::Param) g_host->static_values[r->index] = kept_value(s, *v);
    else if (r->kind == StreamRec::LayerStream) r->layer->streams[r->which] = *v;
    else return 513;
    return 0;
}
PF_Err s_layer_stream(AEGP_PluginID, AEGP_LayerH layer, int32_t which, AEGP_StreamRefH* s) {
    Layer* l = known_layer(layer);
    if (l == nullptr) return 513;
    StreamRec r{StreamRec::LayerStream};
    r.layer = l;
    r.which = which;
    *s = new_stream(r);
    return 0;
}
PF_Err s_mask_stream(AEGP_PluginID, AEGP_MaskRefH mask, int32_t which, AEGP_StreamRefH* s) {
    StreamRec r{StreamRec::MaskStream};
    r.mask = reinterpret_cast<Mask*>(mask);
    r.which = which;
    *s = new_stream(r);
    return 0;
}
PF_Err s_expr_state(AEGP_PluginID, AEGP_StreamRefH s, uint8_t on) {
    StreamRec* r = rec_of(s);
    if (r->kind != StreamRec::LayerStream) return 513;
    r->layer->expression_on[r->which] = on != 0;
    return 0;
}
// The text has no length argument, so it must end with a zero unit.
PF_Err s_expr(AEGP_PluginID, AEGP_StreamRefH s, const uint16_t* text) {
    StreamRec* r = rec_of(s);
    if (r->kind != StreamRec::LayerStream) return 513;
    size_t n = 0;
    while (text[n] != 0) ++n;
    r->layer->expressions[r->which] = ae_utf16_to_utf8(text, n);
    return 0;
}
PF_Err s_num_params(AEGP_EffectRefH e, int32_t* n) {
    *n = own_effect(e) ? static_cast<int32_t>(g_host->params.size())
                       : static_cast<int32_t>(reinterpret_cast<LayerEffect*>(e)->params.size());
    return 0;
}
// The effect's own streams, and those of layers and masks, report one-dimensional; a test can
// choose the type only for parameters of other effects.
PF_Err s_type(AEGP_StreamRefH s, int32_t* type) {
    StreamRec* r = rec_of(s);
    *type = r->kind == StreamRec::OtherEffect ? r->effect->params[static_cast<size_t>(r->index)].stream_type
                                              : AEGP_StreamType_OneD;
    return 0;
}
const AEGP_StreamSuite5 kStream{s_stream,       s_dispose,     s_value,     s_dispose_value, s_set_value,
                                s_layer_stream, s_mask_stream, s_expr_state, s_expr,         s_num_params,
                                s_type};

PF_Err k_num(AEGP_StreamRefH s, int32_t* n) {
    if (is_marker(s)) {
        *n = static_cast<int32_t>(rec_of(s)->layer->markers.size());
        return 0;
    }
    std::vector<Key>* k = keys_of(s);
    *n = k != nullptr ? static_cast<int32_t>(k->size()) : 0;
    return 0;
}
PF_Err k_time(AEGP_StreamRefH s, int32_t index, int32_t, A_Time* t) {
    std::vector<Key>* v = keys_of(s);
    if (v == nullptr || index < 0 || index >= static_cast<int>(v->size())) return 513;
    *t = (*v)[static_cast<size_t>(index)].time;
    return 0;
}
// Later keys move down by one. A loop that deletes all keys must run from the end or keep deleting
// index 0.
PF_Err k_delete(AEGP_StreamRefH s, int32_t index) {
    std::vector<Key>* v = keys_of(s);
    if (v == nullptr || index < 0 || index >= static_cast<int>(v->size())) return 513;
    v->erase(v->begin() + index);
    return 0;
}
// Collects new keys between k_start and k_end. The stream's own list is not touched until the
// batch is ended.
struct AddInfo {
    AEGP_StreamRefH stream;
    std::vector<Key> pending;
};
// Two failures can be simulated: refuse_start_keys refuses the batch itself, while refuse_keys
// lets it open and then refuses each key. In the second case the caller still has to end the batch
// to free it.
PF_Err k_start(AEGP_StreamRefH s, AEGP_AddKeyframesInfoH* info) {
    if (g_host->refuse_start_keys || keys_of(s) == nullptr) return 513;
    *info = reinterpret_cast<AEGP_AddKeyframesInfoH>(new AddInfo{s, {}});
    return 0;
}
PF_Err k_add(AEGP_AddKeyframesInfoH info, int32_t, const A_Time* t, int32_t* index) {
    if (g_host->refuse_keys) return 513;
    auto* a = reinterpret_cast<AddInfo*>(info);
    // The returned index counts within this batch, not within the stream, and k_set expects
    // exactly this number.
    a->pending.push_back(Key{*t, AEGP_StreamValue2{}});
    *index = static_cast<int32_t>(a->pending.size()) - 1;
    return 0;
}
PF_Err k_set(AEGP_AddKeyframesInfoH info, int32_t index, const AEGP_StreamValue2* v) {
    auto* a = reinterpret_cast<AddInfo*>(info);
    // The index is used unchecked. Arbitrary data is copied here, so the caller keeps its own
    // handle and has to dispose of it.
    a->pending[static_cast<size_t>(index)].value = kept_value(a->stream, *v);
    return 0;
}
PF_Err k_end(uint8_t add, AEGP_AddKeyframesInfoH info) {
    // Takes the batch back, so it is freed whether the keys are committed or dropped.
    std::unique_ptr<AddInfo> a(reinterpret_cast<AddInfo*>(info));
    if (!add) return 0;
    // The stream must still be open here, as its record is read to find the key list. The list
    // exists because k_start refuses streams that cannot hold keys.
    auto& v = *keys_of(a->stream);
    for (const Key& k : a->pending) {
        // A key at the same moment replaces the old one: 12/24 and 24/48 are both 0.5 s, so only
        // the later addition remains.
        auto same = std::find_if(v.begin(), v.end(), [&](const Key& o) { return std::abs(secs(o.time) - secs(k.time)) < 1e-9; });
        if (same != v.end()) *same = k;
        else v.push_back(k);
    }
    // Keys come in any order, but value_from_keys and callers going by index need them sorted by
    // time.
    std::sort(v.begin(), v.end(), [](const Key& x, const Key& y) { return secs(x.time) < secs(y.time); });
    return 0;
}
// Works for marker streams only. The time is ignored and the new marker goes at the end, so
// indices follow the order of creation.
PF_Err k_insert(AEGP_StreamRefH s, int32_t, const A_Time*, int32_t* index) {
    if (!is_marker(s)) return 513;
    rec_of(s)->layer->markers.push_back(Marker{});
    *index = static_cast<int32_t>(rec_of(s)->layer->markers.size()) - 1;
    return 0;
}
PF_Err k_set_value(AEGP_StreamRefH s, int32_t index, const AEGP_StreamValue2* v) {
    if (!is_marker(s) || v->val.markerP == nullptr) return 513;
    auto& m = rec_of(s)->layer->markers;
    if (index < 0 || index >= static_cast<int32_t>(m.size())) return 513;
    // The marker is copied, so the caller still owns the one it passed and must dispose of it.
    m[static_cast<size_t>(index)] = *reinterpret_cast<Marker*>(v->val.markerP);
    return 0;
}
PF_Err k_get_value(AEGP_PluginID, AEGP_StreamRefH s, int32_t index, AEGP_StreamValue2* v) {
    if (!is_marker(s)) return 513;
    auto& m = rec_of(s)->layer->markers;
    if (index < 0 || index >= static_cast<int32_t>(m.size())) return 513;
    // Hands out the address of the stored marker, not a copy. It must not be disposed of, and it
    // becomes invalid when markers are added to the layer.
    v->val.markerP = reinterpret_cast<AEGP_MarkerValP>(&m[static_cast<size_t>(index)]);
    return 0;
}
const AEGP_KeyframeSuite4 kKeyframe{k_num, k_time, k_delete, k_start, k_add, k_set, k_end, k_insert, k_set_value,
                                    k_get_value};

PF_Err d_get(AEGP_StreamRefH s, uint32_t* flags) {
    *flags = g_host->dyn_flags[index_of(s)];
    return 0;
}
// Changes only the given bits and keeps the others: flags 5 with flag 4 cleared leave 1.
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
// The effect layer's source is the item of the older tests (0x3000); other
// layers' sources are the layers themselves.
AEGP_ItemH legacy_item() { return reinterpret_cast<AEGP_ItemH>(0x3000); }
AEGP_ItemH comp_item() { return reinterpret_cast<AEGP_ItemH>(0x5000); }
// The two fixed item values have no layer object behind them. They must be sorted out here before
// an item is followed as a pointer.
Layer* item_layer(AEGP_ItemH item) {
    return item == legacy_item() || item == comp_item() ? nullptr : reinterpret_cast<Layer*>(item);
}
PF_Err l_source(AEGP_LayerH layer, AEGP_ItemH* item) {
    Layer* l = known_layer(layer);
    if (l == effect_layer()) {
        *item = legacy_item();
        return 0;
    }
    if (!l->has_source) return 513;
    *item = reinterpret_cast<AEGP_ItemH>(l);
    return 0;
}
PF_Err l_comp(AEGP_LayerH, AEGP_CompH* comp) {
    *comp = reinterpret_cast<AEGP_CompH>(0x4000);
    return 0;
}
// Composition time and layer time are the same in this host, so a layer's start offset plays no
// part.
PF_Err l_convert(AEGP_LayerH, const A_Time* c, A_Time* l) {
    *l = *c;
    return 0;
}
PF_Err l_from_id(AEGP_CompH, int32_t id, AEGP_LayerH* layer) {
    if (Layer* l = g_host->layer_by_id(id)) {
        *layer = g_host->handle_of(*l);
        return 0;
    }
    // With the effect's layer as the only one, an unknown id still gets a made-up handle, which
    // known_layer() maps back to that layer. Once a test adds layers, an unknown id is an error.
    if (g_host->layers.size() > 1) return 513;
    *layer = reinterpret_cast<AEGP_LayerH>(static_cast<uintptr_t>(0x1000 + id));
    return 0;
}
PF_Err l_world(AEGP_LayerH layer, const A_Time* t, A_Matrix4* m) {
    Layer* l = known_layer(layer);
    // The matrix is looked up by the raw time value, ignoring the scale, and a time without an
    // entry gets the layer's fixed matrix.
    auto it = l->world_at.find(t->value);
    *m = it != l->world_at.end() ? it->second : l->world;
    return 0;
}
PF_Err l_num(AEGP_CompH, int32_t* n) {
    *n = static_cast<int32_t>(g_host->layers.size());
    return 0;
}
PF_Err l_by_index(AEGP_CompH, int32_t i, AEGP_LayerH* layer) {
    if (i < 0 || i >= static_cast<int32_t>(g_host->layers.size())) return 513;
    *layer = g_host->handle_of(*g_host->layers[static_cast<size_t>(i)]);
    return 0;
}
PF_Err l_type(AEGP_LayerH layer, int32_t* type) {
    *type = known_layer(layer)->object_type;
    return 0;
}
PF_Err l_is3d(AEGP_LayerH layer, uint8_t* on) {
    *on = known_layer(layer)->is_3d ? 1 : 0;
    return 0;
}
PF_Err l_active(AEGP_LayerH layer, int32_t, const A_Time*, uint8_t* on) {
    *on = known_layer(layer)->video_active ? 1 : 0;
    return 0;
}
PF_Err l_id(AEGP_LayerH layer, int32_t* id) {
    *id = known_layer(layer)->id;
    return 0;
}
// Both names are new memory handles that the caller must free, even if it wants only one of them.
PF_Err l_name(AEGP_PluginID, AEGP_LayerH layer, AEGP_MemHandle* name, AEGP_MemHandle* source) {
    Layer* l = known_layer(layer);
    *name = make_mem_utf16(l->name);
    *source = make_mem_utf16(l->source_name);
    return 0;
}
PF_Err l_index(AEGP_LayerH layer, int32_t* index) {
    Layer* l = known_layer(layer);
    for (size_t i = 0; i < g_host->layers.size(); ++i) {
        if (g_host->layers[i].get() == l) {
            *index = static_cast<int32_t>(i);
            return 0;
        }
    }
    return 513;
}
PF_Err l_set_flag(AEGP_LayerH layer, int32_t flag, uint8_t on) {
    Layer* l = known_layer(layer);
    l->flags = on ? (l->flags | flag) : (l->flags & ~flag);
    // l_is3d reads the separate field, so it has to follow the flag.
    if (flag == AEGP_LayerFlag_LAYER_IS_3D) l->is_3d = on != 0;
    return 0;
}
// Matte id 0 means that the layer has none. That case, and an id no layer has, succeed with a null
// handle; only the test's switch makes the query fail.
PF_Err l_matte(AEGP_LayerH layer, AEGP_LayerH* matte) {
    if (g_host->fail_matte_query) return 513;
    const int32_t id = known_layer(layer)->track_matte;
    Layer* m = id != 0 ? g_host->layer_by_id(id) : nullptr;
    *matte = m != nullptr ? g_host->handle_of(*m) : nullptr;
    return 0;
}
const AEGP_LayerSuite8 kLayer{l_duration, l_in,   l_source, l_comp,  l_convert, l_from_id, l_world,   l_num,
                              l_by_index, l_type, l_is3d,   l_active, l_id,     l_name,    l_index,   l_set_flag,
                              l_matte};

PF_Err i_par(AEGP_ItemH, A_Ratio* r) {
    *r = A_Ratio{1, 1};
    return 0;
}
PF_Err i_dims(AEGP_ItemH item, int32_t* w, int32_t* h) {
    if (Layer* l = item_layer(item)) {
        *w = l->source_w;
        *h = l->source_h;
        return 0;
    }
    *w = g_host->item_w;
    *h = g_host->item_h;
    return 0;
}
PF_Err i_time(AEGP_ItemH, A_Time* t) {
    *t = g_host->comp_time;
    return 0;
}
PF_Err i_type(AEGP_ItemH item, int32_t* type) {
    if (Layer* l = item_layer(item)) {
        *type = l->source_type;
        return 0;
    }
    *type = g_host->source_is_footage ? AEGP_ItemType_FOOTAGE : 2;
    return 0;
}
// Only the composition item has a name here; asking for the name of a source item is an error.
PF_Err i_name(AEGP_PluginID, AEGP_ItemH item, AEGP_MemHandle* name) {
    if (item != comp_item()) return 513;
    *name = make_mem_utf16(g_host->comp_name);
    return 0;
}
const AEGP_ItemSuite9 kItem{i_par, i_dims, i_time, i_type, i_name};

PF_Err c_item(AEGP_CompH, AEGP_ItemH* item) {
    *item = comp_item();
    return 0;
}
// The new id is one above the highest in use: after 1 and 4 comes 5. Adding a layer leaves earlier
// handles valid, because each layer is allocated on its own. The log entry is the kind, a colon,
// the name and the details, as in "solid:Floor 100x50 rgb(1,0,0)".
Layer& new_comp_layer(const uint16_t* name, int32_t type, const std::string& kind, const std::string& extra) {
    size_t n = 0;
    while (name[n] != 0) ++n;
    int32_t id = 1;
    for (const auto& l : g_host->layers) id = std::max(id, l->id + 1);
    Layer& l = g_host->add_layer(id, ae_utf16_to_utf8(name, n));
    l.object_type = type;
    l.has_source = false;
    g_host->created.push_back(kind + ":" + l.name + extra);
    return l;
}
PF_Err c_null(const uint16_t* name, AEGP_CompH, const A_Time*, AEGP_LayerH* layer) {
    *layer = g_host->handle_of(new_comp_layer(name, AEGP_ObjectType_AV, "null", ""));
    return 0;
}
std::string at(A_FloatPoint c) {
    char b[64];
    std::snprintf(b, sizeof(b), " (%g,%g)", c.x, c.y);
    return b;
}
PF_Err c_camera(const uint16_t* name, A_FloatPoint c, AEGP_CompH, AEGP_LayerH* layer) {
    Layer& l = new_comp_layer(name, AEGP_ObjectType_CAMERA, "camera", at(c));
    // A new camera starts out looking at its point of interest, so an effect that wants to steer
    // it freely has to clear this flag.
    l.flags = AEGP_LayerFlag_LOOK_AT_POI;
    *layer = g_host->handle_of(l);
    return 0;
}
PF_Err c_light(const uint16_t* name, A_FloatPoint c, AEGP_CompH, AEGP_LayerH* layer) {
    Layer& l = new_comp_layer(name, AEGP_ObjectType_LIGHT, "light", at(c));
    l.light_type = AEGP_LightType_POINT;
    *layer = g_host->handle_of(l);
    return 0;
}
PF_Err c_solid(const uint16_t* name, int32_t w, int32_t h, const AEGP_ColorVal* colour, AEGP_CompH, const A_Time*,
               AEGP_LayerH* layer) {
    char b[96];
    std::snprintf(b, sizeof(b), " %dx%d rgb(%g,%g,%g)", w, h, colour->red, colour->green, colour->blue);
    *layer = g_host->handle_of(new_comp_layer(name, AEGP_ObjectType_AV, "solid", b));
    return 0;
}
const AEGP_CompSuite11 kComp{c_item, c_null, c_camera, c_light, c_solid};

PF_Err cam_type(AEGP_LayerH layer, int32_t* type) {
    *type = known_layer(layer)->camera_type;
    return 0;
}
const AEGP_CameraSuite2 kCamera{cam_type};

PF_Err li_get(AEGP_LayerH layer, int32_t* type) {
    Layer* l = known_layer(layer);
    // A negative type means that the layer is not a light.
    if (l->light_type < 0) return 513;
    *type = l->light_type;
    return 0;
}
PF_Err li_set(AEGP_LayerH layer, int32_t type) {
    known_layer(layer)->light_type = type;
    return 0;
}
const AEGP_LightSuite3 kLight{li_get, li_set};

// The marker belongs to the caller until mk_dispose. Markers stored in a layer are copies and are
// not part of this count.
PF_Err mk_new(AEGP_MarkerValP* m) {
    ++g_host->live_markers;
    *m = reinterpret_cast<AEGP_MarkerValP>(new Marker);
    return 0;
}
PF_Err mk_dispose(AEGP_MarkerValP m) {
    --g_host->live_markers;
    delete reinterpret_cast<Marker*>(m);
    return 0;
}
// The length is passed in, so the text needs no terminating zero.
PF_Err mk_set(AEGP_MarkerValP m, int32_t, const uint16_t* text, int32_t n) {
    reinterpret_cast<Marker*>(m)->comment = ae_utf16_to_utf8(text, static_cast<size_t>(n));
    return 0;
}
PF_Err mk_get(AEGP_PluginID, AEGP_MarkerValP m, int32_t, AEGP_MemHandle* text) {
    *text = make_mem_utf16(reinterpret_cast<Marker*>(m)->comment);
    return 0;
}
const AEGP_MarkerSuite3 kMarker{mk_new, mk_dispose, mk_set, mk_get};

PF_Err lm_num(AEGP_LayerH layer, int32_t* n) {
    *n = static_cast<int32_t>(known_layer(layer)->masks.size());
    return 0;
}
PF_Err lm_by_index(AEGP_LayerH layer, int32_t i, AEGP_MaskRefH* mask) {
    Layer* l = known_layer(layer);
    // An unreadable mask is still included in lm_num, so a caller meets an error in the middle of
    // its loop and has to cope with it.
    if (i < 0 || i >= static_cast<int32_t>(l->masks.size()) || l->masks[static_cast<size_t>(i)].unreadable) return 513;
    ++g_host->live_masks;
    *mask = reinterpret_cast<AEGP_MaskRefH>(&l->masks[static_cast<size_t>(i)]);
    return 0;
}
PF_Err lm_dispose(AEGP_MaskRefH) {
    --g_host->live_masks;
    return 0;
}
PF_Err lm_invert(AEGP_MaskRefH m, uint8_t* on) {
    *on = reinterpret_cast<Mask*>(m)->invert ? 1 : 0;
    return 0;
}
PF_Err lm_mode(AEGP_MaskRefH m, int32_t* mode) {
    *mode = reinterpret_cast<Mask*>(m)->mode;
    return 0;
}
const AEGP_LayerMaskSuite6 kLayerMask{lm_num, lm_by_index, lm_dispose, lm_invert, lm_mode};

// A test can force the number by setting segments to 0 or more. Otherwise four vertices give four
// segments when closed and three when open, and an open mask without vertices gives 0, not -1.
int32_t segments_of(const Mask& m) {
    if (m.segments >= 0) return m.segments;
    const int32_t n = static_cast<int32_t>(m.vertices.size());
    return m.open ? std::max(0, n - 1) : n;
}
PF_Err mo_open(AEGP_MaskOutlineValH o, uint8_t* open) {
    *open = reinterpret_cast<Mask*>(o)->open ? 1 : 0;
    return 0;
}
PF_Err mo_segments(AEGP_MaskOutlineValH o, int32_t* n) {
    *n = segments_of(*reinterpret_cast<Mask*>(o));
    return 0;
}
// A closed outline's last segment ends at vertex 0 again.
PF_Err mo_vertex(AEGP_MaskOutlineValH o, int32_t i, AEGP_MaskVertex* v) {
    const Mask& m = *reinterpret_cast<Mask*>(o);
    const int32_t n = static_cast<int32_t>(m.vertices.size());
    // Index n is allowed only for a closed outline, where the remainder turns it into 0: with four
    // vertices, index 4 is vertex 0 again. An empty mask is refused before the remainder by zero
    // could be taken.
    if (i < 0 || n == 0 || i > n || (i == n && m.open)) return 513;
    *v = m.vertices[static_cast<size_t>(i % n)];
    return 0;
}
const AEGP_MaskOutlineSuite3 kMaskOutline{mo_open, mo_segments, mo_vertex};

// The outline handle is the layer itself. Text and mask outlines share one live counter.
PF_Err tl_new(AEGP_LayerH layer, const A_Time*, AEGP_TextOutlinesH* o) {
    Layer* l = known_layer(layer);
    if (!l->has_text) return 513;
    ++g_host->live_outlines;
    *o = reinterpret_cast<AEGP_TextOutlinesH>(l);
    return 0;
}
PF_Err tl_dispose(AEGP_TextOutlinesH) {
    --g_host->live_outlines;
    return 0;
}
PF_Err tl_num(AEGP_TextOutlinesH o, int32_t* n) {
    *n = static_cast<int32_t>(reinterpret_cast<Layer*>(o)->text.size());
    return 0;
}
PF_Err tl_path(AEGP_TextOutlinesH o, int32_t i, PF_PathOutlinePtr* p) {
    Layer* l = reinterpret_cast<Layer*>(o);
    if (i < 0 || i >= static_cast<int32_t>(l->text.size())) return 513;
    *p = reinterpret_cast<PF_PathOutlinePtr>(&l->text[static_cast<size_t>(i)]);
    return 0;
}
const AEGP_TextLayerSuite1 kTextLayer{tl_new, tl_dispose, tl_num, tl_path};

PF_Err pd_open(PF_ProgPtr, PF_PathOutlinePtr p, uint8_t* open) {
    *open = reinterpret_cast<TextPath*>(p)->open ? 1 : 0;
    return 0;
}
PF_Err pd_segments(PF_ProgPtr, PF_PathOutlinePtr p, int32_t* n) {
    const TextPath& t = *reinterpret_cast<TextPath*>(p);
    const int32_t v = static_cast<int32_t>(t.vertices.size());
    *n = t.open ? std::max(0, v - 1) : v;
    return 0;
}
PF_Err pd_vertex(PF_ProgPtr, PF_PathOutlinePtr p, int32_t i, PF_PathVertex* v) {
    const TextPath& t = *reinterpret_cast<TextPath*>(p);
    // Unlike mo_vertex, a closed path does not wrap here: the index one past the last vertex is an
    // error.
    if (i < 0 || i >= static_cast<int32_t>(t.vertices.size())) return 513;
    *v = t.vertices[static_cast<size_t>(i)];
    return 0;
}
const PF_PathDataSuite1 kPathData{pd_open, pd_segments, pd_vertex};

// Only the interface flags are taken over; other changes in the passed definition are ignored. The
// index is used unchecked and must be that of an existing parameter.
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
// The step is recorded before the cancel answer, so a test also sees the update at which the run
// was stopped.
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
    // Host-made worlds are 32-bit float whatever format was asked for.
    auto made = std::make_unique<World>(w, h, 32);
    *world = made->def;
    // The caller receives a copy of the description, so the pixel address is what pw_dispose can
    // use to find the world again.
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
    // The loops follow the destination's size, so the source must be at least as large. Each row
    // is found through its own world's rowbytes, and the two may be padded differently.
    for (int y = 0; y < dst->height; ++y) {
        const float* s = reinterpret_cast<const float*>(static_cast<const uint8_t*>(src->data) + y * src->rowbytes);
        float* d = reinterpret_cast<float*>(static_cast<uint8_t*>(dst->data) + y * dst->rowbytes);
        for (int x = 0; x < dst->width * 4; x += 4) {
            const bool front = mode->xfer == PF_Xfer_IN_FRONT;
            // Alpha is channel 0 and is itself overwritten in the first step of the loop below, so
            // the weight is computed beforehand. With a source alpha of 0.25 in front, k is 0.75
            // and a destination alpha of 1 becomes 0.25 + 0.75 * 1 = 1.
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
// The "device" pixels are the world's ordinary memory, so tests can read what a GPU path would be
// given.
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

// The layer chosen by the latest render options, or null for the effect's own input. There is one
// such slot, so making new options changes what an earlier set would deliver.
Layer* g_rendering_layer = nullptr;
PF_Err ro_new(AEGP_PluginID, AEGP_EffectRefH, AEGP_LayerRenderOptionsH* o) {
    g_rendering_layer = nullptr;
    ++g_host->options_out;
    *o = reinterpret_cast<AEGP_LayerRenderOptionsH>(0x7000);
    return 0;
}
PF_Err ro_time(AEGP_LayerRenderOptionsH, A_Time t) {
    g_host->render_time = t;
    return 0;
}
// Type, time and downsampling are stored on the host and not per options object, so a test can
// read the last ones asked for.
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
PF_Err ro_from_layer(AEGP_PluginID, AEGP_LayerH layer, AEGP_LayerRenderOptionsH* o) {
    g_rendering_layer = known_layer(layer);
    ++g_host->options_out;
    *o = reinterpret_cast<AEGP_LayerRenderOptionsH>(0x7001);
    return 0;
}
const AEGP_LayerRenderOptionsSuite1 kRenderOptions{ro_new, ro_time, ro_type, ro_down, ro_dispose, ro_from_layer};

// Draws nothing and only counts. Which pixels belong to the receipt is decided in rn_world, from
// the layer and time set by then.
PF_Err rn_render(AEGP_LayerRenderOptionsH, void*, void*, AEGP_FrameReceiptH* r) {
    ++g_host->receipts_out;
    ++g_host->frames_rendered;
    *r = reinterpret_cast<AEGP_FrameReceiptH>(0x8000);
    return 0;
}
// Without a list of frames the single source world serves for all times. Otherwise the time
// becomes the nearest frame and is kept in range: at 24 fps with four frames, 2/24 gives frame 2,
// 10/24 gives frame 3 and a negative time gives frame 0.
World* upstream_frame() {
    Host& h = *g_host;
    if (h.source_frames.empty()) return &h.source_world;
    const double fps = h.in.time_step == 0 ? 0.0 : static_cast<double>(h.in.time_scale) / h.in.time_step;
    const double f = std::round(secs(h.render_time) * fps);
    const double last = static_cast<double>(h.source_frames.size() - 1);
    return h.source_frames[static_cast<size_t>(f > 0.0 ? std::min(f, last) : 0.0)].get();
}
PF_Err rn_world(AEGP_FrameReceiptH, AEGP_WorldH* w) {
    *w = reinterpret_cast<AEGP_WorldH>(g_rendering_layer != nullptr ? &g_rendering_layer->frame : upstream_frame());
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
// For another layer the depth of its frame decides. For the effect's own input the host's flag
// decides alone, so a test that supplies float frames must also set it. The two pixel getters use
// this answer in opposite ways, so the wrong one returns null.
bool float_world(AEGP_WorldH w) {
    return g_rendering_layer != nullptr ? reinterpret_cast<World*>(w)->def.depth == 32 : g_host->source_is_float;
}
PF_Err w_base8(AEGP_WorldH w, PF_Pixel** p) {
    *p = float_world(w) ? nullptr : static_cast<PF_Pixel*>(reinterpret_cast<World*>(w)->def.data);
    return 0;
}
PF_Err w_base32(AEGP_WorldH w, float** p) {
    *p = float_world(w) ? static_cast<float*>(reinterpret_cast<World*>(w)->def.data) : nullptr;
    return 0;
}
const AEGP_WorldSuite3 kWorld{w_size, w_rowbytes, w_base8, w_base32};

PF_Err f_main(AEGP_ItemH item, AEGP_FootageH* f) {
    *f = item_layer(item) != nullptr ? reinterpret_cast<AEGP_FootageH>(item) : reinterpret_cast<AEGP_FootageH>(0x9000);
    return 0;
}
// The count is that of the effect layer's files, whichever footage is asked about.
PF_Err f_num(AEGP_FootageH, int32_t* n, int32_t* per) {
    *n = static_cast<int32_t>(g_host->footage_files.size());
    *per = 1;
    return 0;
}
// Footage of another layer is the layer itself and has one path for all frames. The fixed value
// 0x9000 stands for the effect's own source, which has a path per frame.
PF_Err f_path(AEGP_PluginID, AEGP_FootageH f, int32_t frame, int32_t, AEGP_MemHandle* mem) {
    if (f != reinterpret_cast<AEGP_FootageH>(0x9000)) {
        Layer* l = reinterpret_cast<Layer*>(f);
        if (l->footage_path.empty()) return 513;
        *mem = make_mem_utf16(l->footage_path);
        return 0;
    }
    // Noted before the range check, so a test also sees a request for a frame that does not exist.
    g_host->asked_file = frame;
    if (frame < 0 || frame >= static_cast<int32_t>(g_host->footage_files.size())) return 513;
    *mem = make_mem_utf16(g_host->footage_files[static_cast<size_t>(frame)]);
    return 0;
}
PF_Err f_signature(AEGP_FootageH, int32_t* signature) {
    if (g_host->fail_signature_query) return 513;
    *signature = g_host->footage_signature;
    return 0;
}
const AEGP_FootageSuite5 kFootage{f_main, f_num, f_path, f_signature};

PF_Err m_lock(AEGP_MemHandle m, void** p) {
    *p = reinterpret_cast<MemRec*>(m)->bytes.data();
    return 0;
}
// Locking does not move or pin anything, so there is nothing to undo.
PF_Err m_unlock(AEGP_MemHandle) { return 0; }
PF_Err m_free(AEGP_MemHandle m) {
    delete reinterpret_cast<MemRec*>(m);
    --g_host->mem_handles_out;
    return 0;
}
PF_Err m_size(AEGP_MemHandle m, uint64_t* size) {
    *size = reinterpret_cast<MemRec*>(m)->bytes.size();
    return 0;
}
const AEGP_MemorySuite1 kMemory{m_lock, m_unlock, m_free, m_size};

// The same functions as in the utility callbacks, so a handle made through one route can be
// released through the other.
const PF_HandleSuite1 kHandle{h_new, h_lock, h_unlock, h_dispose, h_size};

PF_Err adv_touch() {
    ++g_host->touch_calls;
    return 0;
}
const PF_AdvItemSuite1 kAdvItem{adv_touch};
PF_Err adv_refresh() {
    ++g_host->refresh_calls;
    return 0;
}
const PF_AdvAppSuite2 kAdvApp{adv_refresh};

// Drawing: every call is written down as text; objects are counted.
void op(const std::string& line) { g_host->draw.ops.push_back(line); }
// The %g format drops trailing zeros, so 2.0 is written as "2" and expected texts stay short.
std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof(b), "%g", v);
    return b;
}
PF_Err ui_ref(PF_ContextH, DRAWBOT_DrawRef* d) {
    *d = reinterpret_cast<DRAWBOT_DrawRef>(0xDB0);
    return 0;
}
const PF_EffectCustomUISuite1 kCustomUI{ui_ref};
PF_Err db_supplier(DRAWBOT_DrawRef, DRAWBOT_SupplierRef* s) {
    *s = reinterpret_cast<DRAWBOT_SupplierRef>(0xDB1);
    return 0;
}
PF_Err db_surface(DRAWBOT_DrawRef, DRAWBOT_SurfaceRef* s) {
    *s = reinterpret_cast<DRAWBOT_SurfaceRef>(0xDB2);
    return 0;
}
const DRAWBOT_DrawbotSuite1 kDrawbot{db_supplier, db_surface};
// Pens, brushes, fonts and paths are each a single allocated int, whatever their type. That is why
// sp_release can delete any of them in the same way.
template <class T>
T new_object() {
    ++g_host->draw.live_objects;
    return reinterpret_cast<T>(new int(0));
}
PF_Err sp_pen(DRAWBOT_SupplierRef, const DRAWBOT_ColorRGBA* c, float size, DRAWBOT_PenRef* pen) {
    op("pen " + num(size) + " a=" + num(c->alpha));
    *pen = new_object<DRAWBOT_PenRef>();
    return 0;
}
PF_Err sp_brush(DRAWBOT_SupplierRef, const DRAWBOT_ColorRGBA* c, DRAWBOT_BrushRef* brush) {
    op("brush r=" + num(c->red));
    *brush = new_object<DRAWBOT_BrushRef>();
    return 0;
}
// Lets a test run the drawing code on a host that cannot draw text.
PF_Err sp_text(DRAWBOT_SupplierRef, uint8_t* on) {
    *on = g_host->draw.supports_text ? 1 : 0;
    return 0;
}
PF_Err sp_font_size(DRAWBOT_SupplierRef, float* size) {
    *size = g_host->draw.default_font_size;
    return 0;
}
PF_Err sp_font(DRAWBOT_SupplierRef, float size, DRAWBOT_FontRef* font) {
    op("font " + num(size));
    *font = new_object<DRAWBOT_FontRef>();
    return 0;
}
PF_Err sp_path(DRAWBOT_SupplierRef, DRAWBOT_PathRef* path) {
    *path = new_object<DRAWBOT_PathRef>();
    return 0;
}
PF_Err sp_release(DRAWBOT_ObjectRef o) {
    delete static_cast<int*>(o);
    --g_host->draw.live_objects;
    return 0;
}
const DRAWBOT_SupplierSuite1 kSupplier{sp_pen, sp_brush, sp_text, sp_font_size, sp_font, sp_path, sp_release};
PF_Err sf_stroke(DRAWBOT_SurfaceRef, DRAWBOT_PenRef, DRAWBOT_PathRef) {
    op("stroke");
    return 0;
}
PF_Err sf_fill(DRAWBOT_SurfaceRef, DRAWBOT_BrushRef, DRAWBOT_PathRef, int32_t) {
    op("fill");
    return 0;
}
PF_Err sf_string(DRAWBOT_SurfaceRef, DRAWBOT_BrushRef, DRAWBOT_FontRef, const uint16_t* text, const DRAWBOT_PointF32* at,
                 int32_t, int32_t, float) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    // Writes down the number of UTF-16 units and not the text, so a character outside the basic
    // plane counts as two: "string 5 at 10,20".
    op("string " + std::to_string(n) + " at " + num(at->x) + "," + num(at->y));
    return 0;
}
PF_Err sf_scale(DRAWBOT_SurfaceRef, float* scale) {
    *scale = g_host->draw.device_scale;
    return 0;
}
const DRAWBOT_SurfaceSuite2 kSurface{sf_stroke, sf_fill, sf_string, sf_scale};
PF_Err pa_move(DRAWBOT_PathRef, float x, float y) {
    op("move " + num(x) + "," + num(y));
    return 0;
}
PF_Err pa_line(DRAWBOT_PathRef, float x, float y) {
    op("line " + num(x) + "," + num(y));
    return 0;
}
PF_Err pa_arc(DRAWBOT_PathRef, const DRAWBOT_PointF32* c, float r, float start, float sweep) {
    op("arc " + num(c->x) + "," + num(c->y) + " r=" + num(r) + " " + num(start) + "+" + num(sweep));
    return 0;
}
PF_Err pa_rect(DRAWBOT_PathRef, const DRAWBOT_RectF32* r) {
    op("rect " + num(r->left) + "," + num(r->top) + " " + num(r->width) + "x" + num(r->height));
    return 0;
}
PF_Err pa_close(DRAWBOT_PathRef) {
    op("close");
    return 0;
}
const DRAWBOT_PathSuite1 kPath{pa_move, pa_line, pa_arc, pa_rect, pa_close};

// A suite can be missing because a test listed it or because the table lacks it; both return 1 and
// leave the pointer null. Only a success is counted, so a caller must release only what it really
// got. The requested version is ignored.
int32_t acquire(const char* name, int32_t, const void** suite) {
    Host& h = *g_host;
    *suite = nullptr;
    if (h.missing_suites.count(name)) return 1;
    // Built on the first call and shared by all hosts, which works because the tables are
    // constants and hold no host of their own.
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
        {hostweave::ae::kSuiteGPUDevice, &kGPUDevice},   {hostweave::ae::kSuiteCamera, &kCamera},
        {hostweave::ae::kSuiteLight, &kLight},           {hostweave::ae::kSuiteMarker, &kMarker},
        {hostweave::ae::kSuiteLayerMask, &kLayerMask},   {hostweave::ae::kSuiteMaskOutline, &kMaskOutline},
        {hostweave::ae::kSuiteTextLayer, &kTextLayer},   {hostweave::ae::kSuitePathData, &kPathData},
        {hostweave::ae::kSuiteHandle, &kHandle},         {hostweave::ae::kSuiteAdvItem, &kAdvItem},
        {hostweave::ae::kSuiteAdvApp, &kAdvApp},         {hostweave::ae::kSuiteCustomUI, &kCustomUI},
        {hostweave::ae::kSuiteDrawbot, &kDrawbot},       {hostweave::ae::kSuiteDrawbotSupplier, &kSupplier},
        {hostweave::ae::kSuiteDrawbotSurface, &kSurface}, {hostweave::ae::kSuiteDrawbotPath, &kPath},
    };
    auto it = table.find(name);
    if (it == table.end()) return 1;
    *suite = it->second;
    ++h.acquired[name];
    return 0;
}
// The count per name returns to 0 when acquires and releases balance, and goes negative after one
// release too many.
int32_t release(const char* name, int32_t) {
    --g_host->acquired[name];
    return 0;
}

// ---- smart render callbacks ----
PF_Err pr_checkout(PF_ProgPtr, int32_t index, int32_t id, const PF_RenderRequest*, int32_t, int32_t, uint32_t,
                   PF_CheckoutResult* result) {
    g_host->layer_checkouts.emplace_back(index, id);
    // Only the effect's own input gets a result. For other checkouts the record stays as the
    // caller left it.
    if (index == 0 && id == 0) *result = g_host->checkout_result;
    return 0;
}
PF_Err pr_mix(PF_ProgPtr, uint32_t n, const void* buf) {
    ++g_host->mix_calls;
    const auto* b = static_cast<const uint8_t*>(buf);
    // Each call replaces the key, so the test sees the last one mixed in. A null buffer gives an
    // empty key, whatever length came with it.
    g_host->mixed_key.assign(b, b + (buf != nullptr ? n : 0));
    return 0;
}
PF_Err sr_checkout(PF_ProgPtr, int32_t id, PF_EffectWorld** world) {
    // Id 0 is the effect's own input. Other ids must have been given a world by the test,
    // otherwise the checkout fails.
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

// Four channels of 4, 2 or 1 bytes make 16, 8 or 4 bytes a pixel: 10 pixels at 16 bits with 8
// bytes of padding give rows of 88 bytes. Depths other than 16 and 32 count as 8. Without any
// bytes the data pointer is null. It points into the object's own buffer, so a copied World would
// still refer to the original's pixels.
World::World(int w, int h, int depth, int pad_bytes) {
    const int bpp = depth == 32 ? 16 : depth == 16 ? 8 : 4;
    def.width = w;
    def.height = h;
    def.rowbytes = w * bpp + pad_bytes;
    def.depth = depth == 32 || depth == 16 ? depth : 8;
    bytes.assign(static_cast<size_t>(def.rowbytes) * static_cast<size_t>(std::max(h, 0)), 0);
    def.data = bytes.empty() ? nullptr : bytes.data();
    def.extent_hint = PF_Rect{0, 0, w, h};
}

// Making a host also makes it the current one. The input record keeps pointers to members of this
// object, so a Host must stay where it was built.
Host::Host() {
    g_host = this;
    utils = PF_UtilCallbacks{h_new, h_lock, h_unlock, h_dispose, h_size, h_sprintf};
    basic = SPBasicSuite{acquire, release};
    in.inter = PF_InteractCallbacks{cb_checkout, cb_checkin, cb_add_param, cb_abort, cb_progress, cb_register_ui};
    in.utils = &utils;
    in.effect_ref = reinterpret_cast<PF_ProgPtr>(0x100);
    in.appl_id = 0x46584654;  // 'FXTC'
    in.current_time = 0;
    // One tick per frame at 24 ticks a second, so time values and frame numbers are the same by
    // default.
    in.time_step = 1;
    in.time_scale = 24;
    in.width = 64;
    in.height = 48;
    in.downsample_x = PF_RationalScale{1, 1};
    in.downsample_y = PF_RationalScale{1, 1};
    in.pixel_aspect_ratio = PF_RationalScale{1, 1};
    in.pica_basicP = &basic;
    // The input layer takes index 0, which is why the effect's own parameters start at 1.
    PF_ParamDef layer{};
    layer.param_type = PF_Param_LAYER;
    params.push_back(layer);
    // There is always at least the effect's own layer, with id 1, so effect_layer() has an entry
    // to return.
    Layer& own = add_layer(1, "");
    own.source_name = "plate.mov";
}

// The returned reference stays valid when more layers are added, because the list holds pointers
// to separate objects.
Layer& Host::add_layer(int32_t id, const std::string& name) {
    layers.push_back(std::make_unique<Layer>());
    layers.back()->id = id;
    layers.back()->name = name;
    return *layers.back();
}

Layer* Host::layer_by_id(int32_t id) {
    for (auto& l : layers) {
        if (l->id == id) return l.get();
    }
    return nullptr;
}

// Handles are compared and not followed, so made-up values may be passed in and simply give null.
Layer* Host::layer_of(AEGP_LayerH h) const {
    for (const auto& l : layers) {
        if (reinterpret_cast<AEGP_LayerH>(l.get()) == h) return l.get();
    }
    return nullptr;
}

// The size in bytes is twice the number of UTF-16 units. The caller owns the handle and has to
// free it through the memory suite.
AEGP_MemHandle make_mem_utf16(const std::string& utf8) {
    const std::vector<uint16_t> units = ae_utf8_to_utf16(utf8);
    auto* rec = new MemRec;
    rec->bytes.resize(units.size() * 2);
    std::memcpy(rec->bytes.data(), units.data(), rec->bytes.size());
    ++g_host->mem_handles_out;
    return reinterpret_cast<AEGP_MemHandle>(rec);
}

AEGP_MemHandle make_mem_text(const std::string& text) {
    auto* rec = new MemRec;
    rec->bytes.assign(text.begin(), text.end());
    rec->bytes.push_back(0);
    ++g_host->mem_handles_out;
    return reinterpret_cast<AEGP_MemHandle>(rec);
}

// Frees what is still open, including the copies made for stored values and keys. The global is
// cleared only if it still points here, so destroying an older host does not cut off a newer one.
Host::~Host() {
    for (PF_Handle h : open_handles) free_handle(h);
    if (g_host == this) g_host = nullptr;
}

Host* Host::current() { return g_host; }

// A size of 0 still gets one byte, so the data pointer is normally not null while the handle
// reports size 0. New memory is zeroed.
PF_Handle Host::new_handle(uint64_t size) {
    if (fail_alloc) return nullptr;
    auto* rec = new HandleRec{std::calloc(size == 0 ? 1 : size, 1), size, this};
    ++live_handles;
    const PF_Handle h = reinterpret_cast<PF_Handle>(rec);
    open_handles.insert(h);
    return h;
}
// The copy belongs to the host and not to the effect, so live_handles does not count it. It is
// listed as open so that the destructor frees it. The simulated allocation failure does not apply
// here.
PF_Handle Host::copy_handle(PF_Handle h) {
    if (h == nullptr) return nullptr;
    const uint64_t size = handle_size(h);
    auto* rec = new HandleRec{std::calloc(size == 0 ? 1 : size, 1), size, this};
    if (size > 0) std::memcpy(rec->data, handle_data(h), size);
    const PF_Handle copy = reinterpret_cast<PF_Handle>(rec);
    open_handles.insert(copy);
    return copy;
}
uint64_t Host::handle_size(PF_Handle h) { return h == nullptr ? 0 : reinterpret_cast<HandleRec*>(h)->size; }
void* Host::handle_data(PF_Handle h) { return h == nullptr ? nullptr : reinterpret_cast<HandleRec*>(h)->data; }

// Makes this host current before each command, so tests can switch between several. The output
// record is not cleared, so flags and messages stay until the test resets them.
PF_Err Host::run(PF_Cmd cmd, void* extra) {
    g_host = this;
    return hostweave::ae::EffectMain_impl(cmd, &in, &out, nullptr, extra);
}

// The records are members of the host and are rebuilt on each call. The returned pointer therefore
// stays usable, but a second call overwrites what the first one described.
PF_PreRenderExtra* Host::prerender_extra(PF_Rect request) {
    pre_in = PF_PreRenderInput{};
    pre_in.output_request.rect = request;
    pre_out = PF_PreRenderOutput{};
    pre_cb = PF_PreRenderCallbacks{pr_checkout, pr_mix};
    pre_extra = PF_PreRenderExtra{&pre_in, &pre_out, &pre_cb};
    return &pre_extra;
}

// Takes the data that pre-render left behind, which the test has to carry over itself.
PF_SmartRenderExtra* Host::render_extra(void* pre_render_data) {
    sr_in = PF_SmartRenderInput{};
    sr_in.pre_render_data = pre_render_data;
    sr_cb = PF_SmartRenderCallbacks{sr_checkout, sr_checkin, sr_output};
    sr_extra = PF_SmartRenderExtra{&sr_in, &sr_cb};
    return &sr_extra;
}

// Searches by the id stored in the definition and skips the input layer at 0. An unknown id gives
// -1.
int Host::index_of_id(int32_t host_id) const {
    for (size_t i = 1; i < params.size(); ++i) {
        if (params[i].uu.id == host_id) return static_cast<int>(i);
    }
    return -1;
}

// Each call adds a line of its own before reading the whole file, so tests should count particular
// phrases and not compare the log's length. A file that cannot be opened gives empty text.
std::string log_text() {
    hostweave::diag::write(hostweave::LogLevel::Info, "log_text probe");
    const std::string path = hostweave::diag::detail::state().path;
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace fakeae
