#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "src/log.h"
#include "src/ofx/adapter_state.h"
#include "src/ofx/overlay.h"
#include "src/ofx/analysis_context.h"
#include "src/ofx/effect_instance.h"
#include "src/ofx/ofx_reporting.h"

extern char** environ;

namespace hostweave {
namespace ofx {

namespace {

// The tip-jar page; a setting of the build, never user input.
const char* tip_jar_url() {
  const char* env = std::getenv("KX2_TIPJAR_URL");
  return env && *env ? env : "https://orwick.example/tipjar";
}

// Hands the address to the desktop's opener with an argument vector, never
// through a shell.
void open_url(const std::string& url) {
  if (url.empty()) return;
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0) {
    // Reap the opener without holding up the host's thread.
    std::thread([pid] {
      int status = 0;
      waitpid(pid, &status, 0);
    }).detach();
  }
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  for (const auto& x : v)
    if (x == s) return true;
  return false;
}

std::string six_decimals(double v) {
  char b[64];
  std::snprintf(b, sizeof(b), "%.6f", v);
  return b;
}

// Clears the per-call members of the effect however the action ends.
struct CallScope {
  Plugin* plugin;
  ~CallScope() {
    plugin->current_params.clear();
    plugin->current_instance = nullptr;
    plugin->progress_hook = nullptr;
    g_current_ofx_effect = nullptr;
  }
};

}  // namespace

void HostweaveOFXEffect::populateCurrentParams() {
  Plugin* plugin = GetPlugin();
  plugin->current_params.clear();
  for (const ParamDef& def : g_params) {
    try {
      switch (def.type) {
        case ParamType::Float:
        case ParamType::Angle: plugin->current_params[def.id] = fetchDoubleParam(def.id)->getValue(); break;
        case ParamType::Int: plugin->current_params[def.id] = fetchIntParam(def.id)->getValue(); break;
        case ParamType::Bool: plugin->current_params[def.id] = fetchBooleanParam(def.id)->getValue() ? 1 : 0; break;
        case ParamType::Choice: plugin->current_params[def.id] = fetchChoiceParam(def.id)->getValue(); break;
        default: break;
      }
    } catch (...) {
    }
  }
}

void HostweaveOFXEffect::applyParamEnabledState() {
  Plugin* plugin = GetPlugin();
  populateCurrentParams();
  plugin->disabled_params.clear();
  plugin->hidden_params.clear();
  plugin->update_param_ui();
  plugin->current_params.clear();
  for (const ParamDef& def : g_params) {
    OFX::Param* p = nullptr;
    try {
      switch (def.type) {
        case ParamType::Float:
        case ParamType::Angle: p = fetchDoubleParam(def.id); break;
        case ParamType::Int: p = fetchIntParam(def.id); break;
        case ParamType::Bool: p = fetchBooleanParam(def.id); break;
        case ParamType::Choice: p = fetchChoiceParam(def.id); break;
        default: continue;
      }
      p->setEnabled(plugin->disabled_params.count(def.id) == 0);
      p->setIsSecret(plugin->hidden_params.count(def.id) != 0);
    } catch (...) {
    }
  }
}

void HostweaveOFXEffect::reportFailure(const std::string& text) {
  diag::write(LogLevel::Error, text);
  try {
    sendMessage(OFX::eMessageError, "", text);
  } catch (...) {
  }
}

void HostweaveOFXEffect::changedParam(const OFX::InstanceChangedArgs& args, const std::string& name) {
  Plugin* plugin = GetPlugin();
  if (!plugin) return;
  if (name == "__hw_visit_website" || name == "__hw_tipjar") {
    std::string url;
    if (name == "__hw_visit_website") {
      const PluginInfo info = plugin->info();
      url = info.support_url.empty() ? info.website_url : info.support_url;
    } else {
      url = tip_jar_url();
    }
    open_url(url);
    return;
  }

  // Values the effect sets during an analysis or edit come back here as
  // nested changes on the same thread. The outer call owns the effect's
  // per-call members and refreshes the controls when it ends, so a nested
  // change must not clear them under it.
  if (g_current_ofx_effect != nullptr) return;

  const std::vector<std::string> buttons = plugin->analysis_button_ids();
  const std::vector<std::string> edits = plugin->analysis_edit_ids();
  const bool is_edit = contains(edits, name);
  const bool is_button = !is_edit && contains(buttons, name);

  CallScope scope{plugin};
  g_current_ofx_effect = this;
  plugin->current_instance = instance_data_;
  populateCurrentParams();

  bool progress_started = false;
  // The closing word of a run (done, or why not) goes to the host's message
  // display.
  const auto show_message = [this](bool error, const std::string& text) {
    try {
      sendMessage(error ? OFX::eMessageError : OFX::eMessageMessage, "", text);
    } catch (...) {
    }
  };
  try {
    if (is_edit) {
      OFXAnalysisContext ctx(this, source_clip_, args.time);
      ctx.message_hook = show_message;
      try {
        plugin->analyze(ctx, name);
      } catch (...) {
        std::string what = "non_std_exception";
        try {
          throw;
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        ctx.flush_pending_arbs();
        reportFailure("Kadrix 2: " + name + " failed: " + what);
        throw;
      }
      if (!ctx.flush_pending_arbs()) reportFailure("Kadrix 2: " + name + " finished but some results were not stored");
    } else if (is_button) {
      const auto start = std::chrono::steady_clock::now();
      int reports = 0;
      double last = 0;
      const std::string display = plugin->info().name;
      auto ms = [&] {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count());
      };
      report_event("ofx_analysis_dispatch", {{"phase", "start"}, {"param", name}, {"plugin", display}});
      std::unique_ptr<OFXAnalysisContext> ctx;
      try {
        ctx.reset(new OFXAnalysisContext(this, source_clip_, args.time));
        // Progress goes to the host's progress display; its cancel stops the run.
        ctx->progress_hook = [this, &reports, &last, &progress_started](double f) {
          ++reports;
          last = f;
          try {
            if (!progress_started) {
              progressStart("Analyzing clip...", "");
              progress_started = true;
            }
            return progressUpdate(f) && !abort();
          } catch (...) {
            return true;
          }
        };
        ctx->message_hook = show_message;
        plugin->analyze(*ctx, name);
        // Records are stored before the run counts as done, so a failed
        // write is reported with the run instead of vanishing with it.
        if (!ctx->flush_pending_arbs()) reportFailure("Kadrix 2: " + name + " finished but some results were not stored");
        report_event("ofx_analysis_dispatch", {{"phase", "done"},
                                               {"param", name},
                                               {"plugin", display},
                                               {"progress_updates", std::to_string(reports)},
                                               {"last_progress", six_decimals(last)},
                                               {"duration_ms", ms()}});
        ctx.reset();
      } catch (...) {
        std::string what = "non_std_exception";
        try {
          throw;
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        if (ctx) ctx->flush_pending_arbs();
        ctx.reset();
        report_event("ofx_analysis_dispatch", {{"phase", "exception"},
                                               {"param", name},
                                               {"plugin", display},
                                               {"progress_updates", std::to_string(reports)},
                                               {"last_progress", six_decimals(last)},
                                               {"duration_ms", ms()},
                                               {"error", what}});
        reportFailure("Kadrix 2: " + name + " failed: " + what);
        throw;
      }
    } else {
      plugin->progress_hook = [this, &progress_started](double f) {
        try {
          if (!progress_started) {
            progressStart("Processing...", "");
            progress_started = true;
          }
          return progressUpdate(f) && !abort();
        } catch (...) {
          return true;
        }
      };
      try {
        // The viewer's controls (pins, face grab) reach the instance's
        // records and keys through the same access as its overlay calls.
        OFXOverlayHost host(this, args.time);
        OverlayHostScope host_scope(&host);
        plugin->param_changed(name);
      } catch (...) {
        plugin->progress_hook = nullptr;
        throw;
      }
      plugin->progress_hook = nullptr;
    }
  } catch (...) {
    // Failures of the effect were reported above; the host is not failed for them.
  }
  if (progress_started) {
    try {
      progressEnd();
    } catch (...) {
    }
  }
  applyParamEnabledState();
}

}  // namespace ofx
}  // namespace hostweave
