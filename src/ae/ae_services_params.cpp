// Host services over the effect's own parameter streams.
#include <algorithm>
#include <cstring>

#include "src/ae/ae_services.h"

namespace hostweave {
namespace ae {
namespace host {

namespace {

// A zero time_scale becomes 1, so the host never gets a time with a zero divisor. For example,
// current_time 48 at scale 24 is two seconds.
A_Time effect_time(const PF_InData* in) { return A_Time{in->current_time, in->time_scale == 0 ? 1u : in->time_scale}; }

// The effect's parameter stream by id with the effect reference it came from;
// both go back to the host when the object goes.
class ParamStream {
public:
    // Takes the references in two steps, first the effect and then its stream, and stops at the
    // first failure. Both handles start out null, so an early return leaves an object whose ok()
    // is false and whose destructor releases just what was obtained.
    ParamStream(PF_InData* in, int32_t index)
        : pfi_(in, kSuitePFInterface, kSuitePFInterfaceVersion),
          streams_(in, kSuiteStream, kSuiteStreamVersion),
          effects_(in, kSuiteEffect, kSuiteEffectVersion) {
        // Index 0 is what param_index gives for an unknown id, so it is refused here. A null
        // record leaves pfi_ empty, so in is not dereferenced below in that case.
        if (index <= 0 || !pfi_) return;
        // The handle is reset on an error, so that the destructor does not dispose of something a
        // failed call may have written.
        if (pfi_->AEGP_GetNewEffectForEffect(g_aegp_plugin_id, in->effect_ref, &effect_) != kErrNone) effect_ = nullptr;
        if (effect_ == nullptr || !streams_) return;
        if (streams_->AEGP_GetNewEffectStreamByIndex(g_aegp_plugin_id, effect_, index, &stream_) != kErrNone) {
            stream_ = nullptr;
        }
    }
    // The stream goes back before the effect it was taken from. The suite members are destroyed
    // after this body, so their function tables are still held here. stream_ is set only when
    // streams_ was found, while effects_ may be absent on its own and needs its own test.
    ~ParamStream() {
        if (stream_ != nullptr) streams_->AEGP_DisposeStream(stream_);
        if (effect_ != nullptr && effects_) effects_->AEGP_DisposeEffect(effect_);
    }
    // A copy would hold the same two references and give them back to the host a second time.
    ParamStream(const ParamStream&) = delete;
    ParamStream& operator=(const ParamStream&) = delete;

    // True also implies that streams_ was acquired, which is why read and write call through it
    // without another test.
    bool ok() const { return stream_ != nullptr; }
    AEGP_StreamRefH stream() const { return stream_; }
    // Fetches the value at t, hands it to use and returns what use returned. The value is disposed
    // of right afterwards, so use must copy out whatever it needs and keep no handle from it.
    template <class Use>
    bool read(const A_Time& t, int32_t mode, Use&& use) {
        if (!ok()) return false;
        AEGP_StreamValue2 v{};
        // The 0 is the pre_expression argument, which asks for the value with the parameter's
        // expression applied.
        if (streams_->AEGP_GetNewStreamValue(g_aegp_plugin_id, stream_, mode, &t, 0, &v) != kErrNone) return false;
        const bool r = use(v);
        streams_->AEGP_DisposeStreamValue(&v);
        return r;
    }
    // v is passed by value, so binding it to this stream leaves the caller's copy unchanged.
    bool write(AEGP_StreamValue2 v) {
        if (!ok()) return false;
        v.streamH = stream_;
        return streams_->AEGP_SetStreamValue(g_aegp_plugin_id, stream_, &v) == kErrNone;
    }

private:
    SuiteRef<AEGP_PFInterfaceSuite1> pfi_;
    SuiteRef<AEGP_StreamSuite5> streams_;
    SuiteRef<AEGP_EffectSuite4> effects_;
    AEGP_EffectRefH effect_ = nullptr;
    AEGP_StreamRefH stream_ = nullptr;
};

// One-shot read at the effect's current time. The guards run before the id lookup, and use is not
// called when the guards, the lookup or the host call fails, so a caller's output keeps its
// earlier contents.
template <class Use>
bool read_now(PF_InData* in, const std::string& id, Use&& use) {
    if (!service_guards(in)) return false;
    const int32_t index = param_index(id);
    if (index <= 0) return false;
    ParamStream s(in, index);
    return s.read(effect_time(in), AEGP_LTimeMode_CompTime, use);
}

// The counterpart of read_now for constant values. The temporary ParamStream lives until the end
// of the return statement, so its references are released after the write has finished.
bool write_now(PF_InData* in, const std::string& id, const AEGP_StreamValue2& v) {
    if (!service_guards(in)) return false;
    const int32_t index = param_index(id);
    if (index <= 0) return false;
    return ParamStream(in, index).write(v);
}

// Adds one key at the effect's current time; false when the host refused it.
bool add_key_now(PF_InData* in, ParamStream& s, AEGP_StreamValue2 v) {
    SuiteRef<AEGP_KeyframeSuite4> keys(in, kSuiteKeyframe, kSuiteKeyframeVersion);
    if (!keys || !s.ok()) return false;
    AEGP_AddKeyframesInfoH info = nullptr;
    // A successful start opens a batch that has to be closed with AEGP_EndAddKeyframes. Do not put
    // a return between here and that call.
    if (keys->AEGP_StartAddKeyframes(s.stream(), &info) != kErrNone || info == nullptr) return false;
    const A_Time t = effect_time(in);
    // Receives the new key's position inside the batch, which AEGP_SetAddKeyframe needs to attach
    // the value.
    int32_t index = -1;
    const bool added = keys->AEGP_AddKeyframes(info, AEGP_LTimeMode_CompTime, &t, &index) == kErrNone;
    if (added) {
        v.streamH = s.stream();
        keys->AEGP_SetAddKeyframe(info, index, &v);
    }
    keys->AEGP_EndAddKeyframes(1, info);
    return added;
}

// Copies min(size, count) bytes to the block and clears the rest of it.
void fill_block(void* block, uint64_t size, const void* data, size_t count) {
    // The minimum is taken in 64 bits, before narrowing to size_t. A 16-byte block given 10 bytes
    // gets those 10 and 6 zeros; an 8-byte block given 10 takes the first 8.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, count));
    std::memcpy(block, data, n);
    if (n < size) std::memset(static_cast<uint8_t*>(block) + n, 0, static_cast<size_t>(size - n));
}

}  // namespace

// Common precondition of the stream services. The plug-in id stays 0 until one has been assigned,
// and AEGP calls need it. The null test comes first because the other tests read the record.
bool service_guards(const PF_InData* in) {
    return in != nullptr && in->appl_id != kApplIdPremiere && in->pica_basicP != nullptr && g_aegp_plugin_id != 0;
}

// Gives 0 for an unknown id, where param_host_index gives -1. Callers here test for index <= 0,
// which covers both conventions.
int32_t param_index(const std::string& id) {
    auto it = g_param_index.find(id);
    return it != g_param_index.end() ? it->second : 0;
}

// Finds the host index, then maps it back to the definition to check its type. An unknown id and a
// parameter that is not a layer both give 0.
int32_t layer_param_index(const std::string& id) {
    const int32_t index = param_index(id);
    const ParamDef* d = index > 0 ? param_at_host_index(index) : nullptr;
    return d != nullptr && d->type == ParamType::Layer ? index : 0;
}

// May create the effect object as a side effect. The array is indexed by host index, the same
// number param_index returns.
PF_ParamDef** event_params() {
    Plugin* p = ensure_plugin();
    return p != nullptr ? static_cast<PF_ParamDef**>(p->host_event_params) : nullptr;
}

int64_t aegp_plugin_id() { return static_cast<int64_t>(g_aegp_plugin_id); }

// Reads the one_d member whatever the stream's type is, so the id must name a scalar parameter. On
// failure value is left as it was.
bool read_effect_param_value(PF_InData* in, const std::string& id, double& value) {
    return read_now(in, id, [&](const AEGP_StreamValue2& v) {
        value = v.val.one_d;
        return true;
    });
}

double get_effect_param_value(PF_InData* in, const std::string& id, double fallback) {
    double out = fallback;
    return read_effect_param_value(in, id, out) ? out : fallback;
}

// The remaining bytes of the value are zeroed, and the stream handle is filled in later by
// ParamStream::write.
bool set_effect_param_value(PF_InData* in, const std::string& id, double value) {
    AEGP_StreamValue2 v{};
    v.val.one_d = value;
    return write_now(in, id, v);
}

// Alpha is dropped, so rgb needs room for three doubles. They are written together on success and
// not at all on failure.
bool get_effect_param_color(PF_InData* in, const std::string& id, double* rgb) {
    if (rgb == nullptr) return false;
    return read_now(in, id, [&](const AEGP_StreamValue2& v) {
        rgb[0] = v.val.color.red;
        rgb[1] = v.val.color.green;
        rgb[2] = v.val.color.blue;
        return true;
    });
}

bool set_effect_param_color(PF_InData* in, const std::string& id, double r, double g, double b) {
    AEGP_StreamValue2 v{};
    // AEGP_ColorVal starts with alpha, here fixed at 1. Red 1, green 0.5 and blue 0 are stored as
    // {1, 1, 0.5, 0}.
    v.val.color = AEGP_ColorVal{1.0, r, g, b};
    return write_now(in, id, v);
}

bool get_effect_param_point2d(PF_InData* in, const std::string& id, double* xy) {
    if (xy == nullptr) return false;
    return read_now(in, id, [&](const AEGP_StreamValue2& v) {
        xy[0] = v.val.two_d.x;
        xy[1] = v.val.two_d.y;
        return true;
    });
}

bool get_effect_param_point3d(PF_InData* in, const std::string& id, double* xyz) {
    if (xyz == nullptr) return false;
    return read_now(in, id, [&](const AEGP_StreamValue2& v) {
        xyz[0] = v.val.three_d.x;
        xyz[1] = v.val.three_d.y;
        xyz[2] = v.val.three_d.z;
        return true;
    });
}

// Fills three_d rather than two_d. x and y lie at the same offsets in both, so a reader of either
// finds them, and z is a defined 0.
bool set_effect_param_point2d(PF_InData* in, const std::string& id, double x, double y) {
    AEGP_StreamValue2 v{};
    v.val.three_d.x = x;
    v.val.three_d.y = y;
    v.val.three_d.z = 0.0;
    return write_now(in, id, v);
}

// Keeps an animated point animated: a stream that has keys gets a key at the current time, and one
// without keys gets a plain constant value.
bool set_effect_param_point2d_at_time(PF_InData* in, const std::string& id, double x, double y) {
    if (!service_guards(in)) return false;
    const int32_t index = param_index(id);
    if (index <= 0) return false;
    ParamStream s(in, index);
    if (!s.ok()) return false;
    AEGP_StreamValue2 v{};
    v.val.three_d.x = x;
    v.val.three_d.y = y;
    // Stays 0 when the keyframe suite is missing or the count fails, which leads to the constant
    // write below.
    int32_t n = 0;
    {
        // The inner block releases this suite before add_key_now acquires its own reference to it.
        SuiteRef<AEGP_KeyframeSuite4> keys(in, kSuiteKeyframe, kSuiteKeyframeVersion);
        if (keys && keys->AEGP_GetStreamNumKFs(s.stream(), &n) != kErrNone) n = 0;
    }
    return n > 0 ? add_key_now(in, s, v) : s.write(v);
}

// Adds a key even when the stream has none yet, so a constant parameter becomes animated. An
// unusable stream is caught by add_key_now's own ok() test.
bool key_effect_param_value(PF_InData* in, const std::string& id, double value) {
    if (!service_guards(in)) return false;
    const int32_t index = param_index(id);
    if (index <= 0) return false;
    ParamStream s(in, index);
    AEGP_StreamValue2 v{};
    v.val.one_d = value;
    return add_key_now(in, s, v);
}

// Needs just the record, no suite and no plug-in id. Either output may be null, and a zero scale
// is reported as 1, as in effect_time.
bool effect_current_time(const PF_InData* in, int64_t* value, int64_t* scale) {
    if (in == nullptr) return false;
    if (value != nullptr) *value = static_cast<int64_t>(in->current_time);
    if (scale != nullptr) *scale = in->time_scale == 0 ? 1 : static_cast<int64_t>(in->time_scale);
    return true;
}

bool effect_arb_data(PF_InData* in, const std::string& id, std::vector<uint8_t>& bytes) {
    // Cleared before any check, so a failed call leaves an empty vector and not the bytes of an
    // earlier one.
    bytes.clear();
    // Arbitrary data is read in Premiere Pro too.
    if (in == nullptr || in->pica_basicP == nullptr || g_aegp_plugin_id == 0) return false;
    const int32_t index = param_index(id);
    if (index <= 0) return false;
    ParamStream s(in, index);
    SuiteRef<PF_HandleSuite1> handles(in, kSuiteHandle, kSuiteHandleVersion);
    if (!handles) return false;
    // The value is read at layer time 0 and not at the current time.
    return s.read(A_Time{0, 1}, AEGP_LTimeMode_LayerTime, [&](const AEGP_StreamValue2& v) {
        PF_Handle h = v.val.arbH;
        const void* p = h != nullptr ? handles->host_lock_handle(h) : nullptr;
        if (p == nullptr) return false;
        const uint64_t n = handles->host_get_handle_size(h);
        // Copied while the handle is locked, because read disposes of the value as soon as this
        // function returns.
        if (n > 0) bytes.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
        handles->host_unlock_handle(h);
        // An empty block counts as a failure, so a true result means at least one byte.
        return n > 0;
    });
}

bool set_effect_arb_data(PF_InData* in, const std::string& id, const void* data, size_t count) {
    if (data == nullptr || in == nullptr || count == 0 || in->appl_id == kApplIdPremiere) return false;
    if (in->pica_basicP == nullptr || g_aegp_plugin_id == 0) return false;
    const int32_t index = param_index(id);
    if (index <= 0) return false;
    bool ok = false;
    SuiteRef<AEGP_UtilitySuite6> util(in, kSuiteUtility, kSuiteUtilityVersion);
    SuiteRef<PF_HandleSuite1> handles(in, kSuiteHandle, kSuiteHandleVersion);
    {
        // This scope gives the stream and effect references back before the event's parameter
        // array is touched.
        ParamStream s(in, index);
        if (handles && s.ok()) {
            s.read(A_Time{0, 1}, AEGP_LTimeMode_LayerTime, [&](const AEGP_StreamValue2& v) {
                PF_Handle h = v.val.arbH;
                void* p = h != nullptr ? handles->host_lock_handle(h) : nullptr;
                if (p == nullptr) return false;
                // The block keeps its size. It is edited in place inside the value the host
                // returned, and the same handle is then written back to the stream.
                fill_block(p, handles->host_get_handle_size(h), data, count);
                handles->host_unlock_handle(h);
                // The group makes the edit a single undo step under this name. Start and end use
                // the same conditions, so they stay paired.
                if (util && util->AEGP_StartUndoGroup != nullptr) util->AEGP_StartUndoGroup("Quill: edit mesh");
                AEGP_StreamValue2 w = v;
                // ok carries the outcome of the write; the function's own return value is ignored
                // by this caller.
                ok = s.write(w);
                if (util && util->AEGP_EndUndoGroup != nullptr) util->AEGP_EndUndoGroup();
                return true;
            });
        }
    }
    // Inside an event the host's own copy of the parameter takes the bytes too.
    PF_ParamDef** params = handles ? event_params() : nullptr;
    if (params != nullptr && params[index] != nullptr && params[index]->u.arb_d.value != nullptr) {
        PF_Handle h = params[index]->u.arb_d.value;
        if (void* p = handles->host_lock_handle(h)) {
            fill_block(p, handles->host_get_handle_size(h), data, count);
            handles->host_unlock_handle(h);
        }
        // Tells the host that the event changed this parameter's value.
        params[index]->uu.change_flag |= PF_ChangeFlag_CHANGED_VALUE;
        ok = true;
    }
    return ok;
}

// Walks the effects of this effect's own layer in index order and reads one scalar, at layer time
// 0, from the first whose match name is equal. The calling effect is not excluded from the search.
double layer_sibling_effect_scalar(PF_InData* in, const char* match_name, int32_t host_index, double fallback) {
    if (in == nullptr || in->pica_basicP == nullptr || g_aegp_plugin_id == 0 || match_name == nullptr) return fallback;
    SuiteRef<AEGP_PFInterfaceSuite1> pfi(in, kSuitePFInterface, kSuitePFInterfaceVersion);
    SuiteRef<AEGP_EffectSuite4> effects(in, kSuiteEffect, kSuiteEffectVersion);
    SuiteRef<AEGP_StreamSuite5> streams(in, kSuiteStream, kSuiteStreamVersion);
    AEGP_LayerH layer = nullptr;
    int32_t n = 0;
    if (!pfi || !effects || !streams || effects->AEGP_GetLayerNumEffects == nullptr ||
        pfi->AEGP_GetEffectLayer(in->effect_ref, &layer) != kErrNone || layer == nullptr ||
        effects->AEGP_GetLayerNumEffects(layer, &n) != kErrNone) {
        return fallback;
    }
    for (int32_t i = 0; i < n; ++i) {
        AEGP_EffectRefH effect = nullptr;
        if (effects->AEGP_GetLayerEffectByIndex(g_aegp_plugin_id, layer, i, &effect) != kErrNone || effect == nullptr) {
            continue;
        }
        AEGP_InstalledEffectKey key = nullptr;
        // Room for 48 characters and the terminator. The last byte is set again below, so strcmp
        // stops inside the array whatever was written.
        char name[49] = {0};
        const bool named = effects->AEGP_GetInstalledKeyFromLayerEffect(effect, &key) == kErrNone &&
                           effects->AEGP_GetEffectMatchName(key, name) == kErrNone;
        name[48] = '\0';
        // Kept apart from value: a matching effect whose stream cannot be read ends the search
        // with the fallback, and later matches are not tried.
        bool found = false;
        double value = fallback;
        if (named && std::strcmp(name, match_name) == 0) {
            found = true;
            AEGP_StreamRefH s = nullptr;
            if (streams->AEGP_GetNewEffectStreamByIndex(g_aegp_plugin_id, effect, host_index, &s) == kErrNone &&
                s != nullptr) {
                AEGP_StreamValue2 v{};
                const A_Time t{0, 1};
                if (streams->AEGP_GetNewStreamValue(g_aegp_plugin_id, s, AEGP_LTimeMode_LayerTime, &t, 0, &v) ==
                    kErrNone) {
                    value = v.val.one_d;
                    streams->AEGP_DisposeStreamValue(&v);
                }
                streams->AEGP_DisposeStream(s);
            }
        }
        // Reached whether or not the name matched, and before the return, so each effect reference
        // obtained in the loop is given back.
        effects->AEGP_DisposeEffect(effect);
        if (found) return value;
    }
    return fallback;
}

// Just records the request in a flag and calls no host function, so true means that it was noted,
// not that anything has been rendered.
bool force_comp_rerender(const PF_InData* in) {
    if (in == nullptr || in->appl_id == kApplIdPremiere) return false;
    g_pending_touch_active = true;
    return true;
}

// Uses no AEGP call, so unlike the parameter services it does not need the plug-in id.
bool refresh_effect_ui(PF_InData* in) {
    if (in == nullptr || in->pica_basicP == nullptr) return false;
    SuiteRef<PF_AdvAppSuite2> app(in, kSuiteAdvApp, kSuiteAdvAppVersion);
    if (app.error() != kErrNone || !app) return false;
    if (app->PF_RefreshAllWindows != nullptr) app->PF_RefreshAllWindows();
    return true;
}

}  // namespace host
}  // namespace ae
}  // namespace hostweave
