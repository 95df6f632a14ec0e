/*
 * Moves a fixed set of parameter values from one effect to another through storage shared by the
 * whole process. Building the parameter list fills the template with ids and kinds; Copy
 * duplicates the template and reads a value for each entry from host_in; Paste writes those values
 * to the effect host_in refers to by then. The order matters: the template has to exist before
 * Copy, and Copy has to run before Paste. An entry that could not be read stays in the clipboard,
 * marked, so Paste can pass over it and count it.
 */
#include "effect/params/grain_clipboard.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include "src/ae_host_services.h"
#include "effect/kadrix2_plugin.h"
#include "src/log.h"

namespace kx2 {

std::vector<GrainClipEntry> g_grain_clip_template;
std::vector<GrainClipEntry> g_grain_clipboard;
bool g_grain_clip_has_data = false;

namespace {

// An entry holds one number or one red, green and blue triple, so kinds that do not fit, such as
// points, layers, buttons and groups, are left out.
bool carried_kind(hostweave::ParamType t) {
    switch (t) {
    case hostweave::ParamType::Float:
    case hostweave::ParamType::Int:
    case hostweave::ParamType::Bool:
    case hostweave::ParamType::Choice:
    case hostweave::ParamType::Color:
    case hostweave::ParamType::Angle: return true;
    default: return false;
    }
}

bool ends_with(const std::string& s, const char* suffix) {
    const std::string x(suffix);
    return s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0;
}

GrainClipEntry template_entry(const hostweave::ParamDef& d) {
    GrainClipEntry e;
    e.id = d.id;
    e.kind = static_cast<int32_t>(d.type);
    return e;
}

// fmt must contain exactly one %d. Text beyond 127 characters is cut off by snprintf.
std::string format_count(const char* fmt, int n) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, n);
    return buf;
}

}  // namespace

}  // namespace kx2

using kx2::GrainClipEntry;
using kx2::g_grain_clip_has_data;
using kx2::g_grain_clip_template;
using kx2::g_grain_clipboard;

// The suffix test also matches ids inside the Grain group, such as uvproj_grain_size, so the
// second capture pass has to check for entries already taken.
bool Kadrix2Plugin::grain_clip_id_wanted(const std::string& id) {
    return id == "uvproj_grain_sensitivity" || kx2::ends_with(id, "_grain_preserve") ||
           kx2::ends_with(id, "_grain_size");
}

void Kadrix2Plugin::capture_grain_clip_template(const hostweave::ParamList& list) {
    g_grain_clip_template.clear();
    std::unordered_set<std::string> taken;

    // Everything inside the Grain group, nested groups included.
    size_t i = 0;
    while (i < list.size() &&
           !(list[i].type == hostweave::ParamType::GroupBegin && list[i].id == "grp_uvproj_grain"))
        ++i;
    // Without a Grain group i ends at list.size() and this pass adds nothing; the pass by id below
    // still runs.
    if (i < list.size()) {
        int depth = 0;
        for (++i; i < list.size(); ++i) {
            const hostweave::ParamDef& d = list[i];
            if (d.type == hostweave::ParamType::GroupBegin) {
                ++depth;
                continue;
            }
            if (d.type == hostweave::ParamType::GroupEnd) {
                // depth counts only nested groups. One nested group takes it to 1 and back to 0,
                // so an end met at 0 is the Grain group's own.
                if (depth == 0) break;
                --depth;
                continue;
            }
            if (d.id == "copy_grain_settings" || d.id == "paste_grain_settings") continue;
            if (!kx2::carried_kind(d.type)) continue;
            g_grain_clip_template.push_back(kx2::template_entry(d));
            taken.insert(d.id);
        }
    }

    // Then the per-zone grain settings and any other grain id, wherever they stand.
    for (const hostweave::ParamDef& d : list) {
        if (!grain_clip_id_wanted(d.id) || !kx2::carried_kind(d.type)) continue;
        if (!taken.insert(d.id).second) continue;
        g_grain_clip_template.push_back(kx2::template_entry(d));
    }
}

// A null host_in returns before anything is touched, so an earlier copy survives. Otherwise the
// old clipboard is replaced as a whole.
void Kadrix2Plugin::copy_grain_settings() {
    if (host_in == nullptr) return;
    g_grain_clipboard = g_grain_clip_template;
    // Passed as the fallback value, NaN makes a failed read distinguishable from a real 0.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    int unread = 0;
    for (GrainClipEntry& e : g_grain_clipboard) {
        if (e.kind == static_cast<int32_t>(hostweave::ParamType::Color)) {
            double rgb[3] = {nan, nan, nan};
            hostweave::ae::get_effect_param_color(host_in, e.id, rgb);
            e.read_ok = std::isfinite(rgb[0]) && std::isfinite(rgb[1]) && std::isfinite(rgb[2]);
            e.red = e.read_ok ? rgb[0] : 0.0;
            e.green = e.read_ok ? rgb[1] : 0.0;
            e.blue = e.read_ok ? rgb[2] : 0.0;
        } else {
            const double v = hostweave::ae::get_effect_param_value(host_in, e.id, nan);
            e.read_ok = std::isfinite(v);
            e.value = e.read_ok ? v : 0.0;
        }
        if (!e.read_ok) ++unread;
    }
    g_grain_clip_has_data = true;

    std::string msg = kx2::format_count("Grain & Beauty copied (%d params)", static_cast<int>(g_grain_clipboard.size()));
    if (unread > 0) msg += kx2::format_count(" - %d could not be read and will not be pasted", unread);
    hostweave::diag::write(hostweave::LogLevel::Info, msg);
    hostweave::ae::set_out_message(host_out, msg);
}

void Kadrix2Plugin::paste_grain_settings() {
    if (host_in == nullptr) return;
    // Copying with an empty template still sets the flag, hence the second test.
    if (!g_grain_clip_has_data || g_grain_clipboard.empty()) {
        hostweave::ae::set_out_message(host_out, "Nothing to paste - click Copy Grain & Beauty first");
        return;
    }
    hostweave::ae::begin_undo_group(host_in, "Kadrix 2 Paste Grain & Beauty");
    int accepted = 0;
    int skipped = 0;
    for (const GrainClipEntry& e : g_grain_clipboard) {
        // A value Copy could not read would overwrite a good setting with 0.
        if (!e.read_ok) {
            ++skipped;
            continue;
        }
        bool ok;
        if (e.kind == static_cast<int32_t>(hostweave::ParamType::Color))
            ok = hostweave::ae::set_effect_param_color(host_in, e.id, e.red, e.green, e.blue);
        else
            ok = hostweave::ae::set_effect_param_value(host_in, e.id, e.value);
        // A write the host refuses is neither accepted nor skipped. With 40 entries, 2 unread and
        // 1 refused, the message says 37 pasted and 2 skipped.
        if (ok) ++accepted;
    }
    // Nothing returns between begin and end, so the undo group opened above is closed on every
    // pass through the loop.
    hostweave::ae::end_undo_group(host_in);

    std::string msg = kx2::format_count("Grain & Beauty pasted (%d params)", accepted);
    if (skipped > 0) msg += kx2::format_count(" - %d skipped (not read at Copy)", skipped);
    hostweave::diag::write(hostweave::LogLevel::Info, msg);
    hostweave::ae::set_out_message(host_out, msg);
}
