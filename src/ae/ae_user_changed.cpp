// The user-changed-parameter command: branding buttons, analysis runs and
// ordinary supervised parameters.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "src/ae/ae_analysis_context.h"
#include "src/ae/ae_param_values.h"
#include "src/ae/ae_progress_dialog.h"
#include "src/ae/ae_state.h"
#include "src/log.h"

extern char** environ;

namespace hostweave {
namespace ae {

namespace {

// Settings of the product; the tip-jar page can be replaced from the environment.
std::string tip_jar_url() {
    const char* env = std::getenv("KX2_TIP_JAR_URL");
    return env != nullptr && env[0] != '\0' ? env : "https://orwick.com/tip";
}

using DialogCell = std::shared_ptr<std::unique_ptr<orw::AEProgressDialog>>;

const uint16_t* dialog_title() {
    static const auto title = orw::utf16("Processing...");
    return title.data();
}

std::function<bool(double)> progress_function(DialogCell cell, PF_InData* in_data) {
    return [cell, in_data](double f) {
        if (!*cell) *cell = std::make_unique<orw::AEProgressDialog>(in_data, dialog_title(), true);
        const double c = std::trunc(f * 1000.0);
        const int32_t count = c > 0.0 ? static_cast<int32_t>(std::min(c, 2.0e9)) : 0;
        return !(*cell)->update(count, 1000);
    };
}

// The closing word of a run goes into the command's return message. The
// host shows it in an alert only when the display flag is up, and only a
// failure or refusal raises it: a run that did its job, or that the user
// cancelled, ends quietly (its line is in the log). A later plain message
// never hides an earlier failure of the same run.
std::function<void(bool, const std::string&)> message_function(PF_OutData* out_data) {
    auto had_error = std::make_shared<bool>(false);
    return [out_data, had_error](bool error, const std::string& text) {
        if (out_data == nullptr || (*had_error && !error)) return;
        *had_error = *had_error || error;
        const size_t n = std::min(text.size(), sizeof(out_data->return_msg) - 1);
        std::memcpy(out_data->return_msg, text.data(), n);
        out_data->return_msg[n] = '\0';
        if (error) out_data->out_flags |= kOutFlagDisplayErrorMessage;
    };
}

// Opens a web page with the desktop's opener, straight from an argument
// vector: the address never passes through a shell.
void open_url(const std::string& url) {
    if (url.empty()) return;
    std::string arg = url;
    char prog[] = "xdg-open";
    char* argv[] = {prog, &arg[0], nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
    } else {
        diag::write(LogLevel::Warn, "UserChangedParam: no opener for " + url);
    }
}

}  // namespace

void RunAnalysis(PF_InData* in_data, PF_OutData* out_data, const std::string& id, bool with_progress) {
    if (in_data == nullptr || g_analysis_running) return;
    Plugin* p = ensure_plugin();
    if (p == nullptr) return;
    g_analysis_running = true;
    DialogCell cell = std::make_shared<std::unique_ptr<orw::AEProgressDialog>>();
    // The run ends the same way whether analyze returns or throws.
    auto finish = [&] {
        p->host_in = nullptr;
        p->host_out = nullptr;
        p->current_instance = nullptr;
        const bool deferred = p->wants_deferred_analysis_teardown();
        if (*cell) {
            if (deferred) {
                if (g_pending_progress_dispose) {
                    g_pending_progress_dispose->dispose(nullptr);
                    g_pending_progress_dispose.reset();
                }
                g_pending_progress_dispose = std::move(*cell);
                diag::write(LogLevel::Info, "RunAnalysis: deferred progress dialog dispose armed");
            } else {
                (*cell)->dispose(nullptr);
                cell->reset();
            }
        }
        p->current_params.clear();
        g_analysis_running = false;
        g_analysis_teardown_delay = 2;
        g_post_analysis_trace = 400;
        g_post_analysis_idle_trace = 20;
        diag::write(LogLevel::Info, "RunAnalysis: returning to AE (post-analysis command trace armed)");
    };
    try {
        PopulateCurrentParams(in_data, true);
        p->current_instance = ResolveInstanceData(in_data->effect_ref, nullptr);
        g_cached_in_data = *in_data;
        g_have_cached_in_data = true;
        p->host_in = in_data;
        p->host_out = out_data;
        {
            AEAnalysisContext ctx(in_data);
            if (with_progress) ctx.progress_hook = progress_function(cell, in_data);
            ctx.message_hook = message_function(out_data);
            p->analyze(ctx, id);
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

PF_Err UserChangedParam(PF_InData* in_data, PF_OutData* out_data, PF_UserChangedParamExtra* extra) {
    if (extra == nullptr || in_data == nullptr) return kErrNone;
    Plugin* p = ensure_plugin();
    if (p == nullptr) return kErrNone;
    EnsureParamsCached();
    const int32_t i = extra->param_index;
    if (!g_disable_branding && (i == 2 || i == 3)) {
        std::string url;
        if (i == 2) {
            const PluginInfo info = p->info();
            url = info.support_url.empty() ? info.website_url : info.support_url;
        } else {
            url = tip_jar_url();
        }
        open_url(url);
        return kErrNone;
    }
    PopulateCurrentParams(in_data, true);
    std::string id;
    for (const auto& e : g_param_index) {
        if (e.second == i) {
            id = e.first;
            break;
        }
    }
    if (id.empty()) {
        UpdateParamsUI(in_data, out_data);
        return kErrNone;
    }
    const auto buttons = p->analysis_button_ids();
    const auto edits = p->analysis_edit_ids();
    const bool is_button = std::find(buttons.begin(), buttons.end(), id) != buttons.end();
    const bool is_edit = std::find(edits.begin(), edits.end(), id) != edits.end();
    if (is_button || is_edit) {
        RunAnalysis(in_data, out_data, id, is_button);
        return kErrNone;
    }
    DialogCell cell = std::make_shared<std::unique_ptr<orw::AEProgressDialog>>();
    p->current_instance = ResolveInstanceData(in_data->effect_ref, nullptr);
    g_cached_in_data = *in_data;
    g_have_cached_in_data = true;
    p->progress_hook = progress_function(cell, in_data);
    p->host_in = in_data;
    p->host_out = out_data;
    auto clear = [&] {
        p->host_in = nullptr;
        p->host_out = nullptr;
        p->progress_hook = nullptr;
        p->current_instance = nullptr;
        if (*cell) {
            (*cell)->dispose(nullptr);
            cell->reset();
        }
        p->current_params.clear();
    };
    try {
        p->param_changed(id);
    } catch (...) {
        clear();
        throw;
    }
    clear();
    UpdateParamsUI(in_data, out_data);
    return kErrNone;
}

}  // namespace ae
}  // namespace hostweave
