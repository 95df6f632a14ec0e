/*
 * Prints trace and warning lines to stderr and keeps the name of the action in progress per
 * thread. ActionScope objects nest on the stack: each saves the previous name and puts it back
 * when destroyed. The name also goes to a process-wide atomic, which the crash handler prints
 * before it exits with code 3.
 */
#include "tools/ofxhost/diag.h"

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace ofxhost {
namespace {
std::atomic<bool> g_verbose{false};
std::atomic<int> g_warnings{0};
thread_local const char *t_action = "";
// The main thread's action, readable from a signal handler.
std::atomic<const char *> g_last_action{""};

// Uses write(2) because stdio is not async-signal-safe, and loops because one call may take only
// part of the string.
void write_all(const char *s) {
  size_t n = strlen(s);
  while (n > 0) {
    ssize_t w = ::write(2, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void on_crash(int sig) {
  write_all("kx2-ofxhost: error: the process crashed (");
  write_all(sig == SIGSEGV ? "SIGSEGV" : sig == SIGBUS ? "SIGBUS" : sig == SIGFPE ? "SIGFPE"
            : sig == SIGILL ? "SIGILL" : "SIGABRT");
  write_all(") during ");
  const char *a = g_last_action.load();
  write_all(a && *a ? a : "host code outside any action");
  write_all("\n");
  // _exit skips atexit handlers and static destructors, which could touch state the crash left
  // half changed.
  _exit(3);
}
}  // namespace

void set_verbose(bool on) { g_verbose = on; }
bool verbose() { return g_verbose; }

void trace(const char *fmt, ...) {
  if (!g_verbose) return;
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  fprintf(stderr, "kx2-ofxhost: trace: %s\n", buf);
}

void warn(const char *fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  ++g_warnings;
  fprintf(stderr, "kx2-ofxhost: warning: %s\n", buf);
}

int warning_count() { return g_warnings; }

const char *current_action() { return t_action; }

ActionScope::ActionScope(const char *action) : saved(t_action) {
  t_action = action;
  g_last_action = action;
}
ActionScope::~ActionScope() {
  t_action = saved;
  g_last_action = saved;
}

void install_crash_report() {
  static char stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = stack;
  ss.ss_size = sizeof stack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = on_crash;
  // SA_ONSTACK lets the handler run after a stack overflow, when the normal stack has no room
  // left.
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

}  // namespace ofxhost
