// Fatal-signal handler of the reporter: a fault whose instruction lies in our
// own loaded image is written as one "$exception" event into the queue folder,
// then the signal goes on to whatever handled it before.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>

namespace hostweave {
namespace crash {

struct ModuleInfo {
    std::string name;   // file name of the image
    std::string path;   // full path as the loader gives it
    uint64_t base = 0;  // load address
};

namespace detail {

// Installs the handlers and the alternate stack (first start), removes them
// (last stop).
void install_crash_handler();
void remove_crash_handler();
bool crash_handler_installed();

// Rebuilds the texts the handler copies (identity, properties, breadcrumbs);
// called with the tag lock held whenever any of them changes.
void refresh_crash_snapshot_locked();

// True, with info filled, when addr lies inside our own loaded image.
bool lookup_module(uint64_t addr, ModuleInfo& info);

const char* signal_name(int sig);

void crash_signal_handler(int sig, siginfo_t* info, void* context);

}  // namespace detail
}  // namespace crash
}  // namespace hostweave
