// Diagnostics of the test host: trace lines, warnings about plug-in misuse,
// and the action in progress (named in crash and warning reports).
#pragma once

#include <string>

namespace ofxhost {

void set_verbose(bool on);
bool verbose();

void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A plug-in did something the API does not allow; counted, printed to stderr.
void warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int warning_count();

// Name of the action on this thread's stack ("" outside actions). Static strings only.
const char *current_action();
struct ActionScope {
  explicit ActionScope(const char *action);
  ~ActionScope();
  ActionScope(const ActionScope &) = delete;
  ActionScope &operator=(const ActionScope &) = delete;
  const char *saved;
};

// Installs handlers that turn a crash inside the plug-in into a report and exit code 3.
void install_crash_report();

}  // namespace ofxhost
