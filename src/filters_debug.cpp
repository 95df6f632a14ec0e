/*
 * Gates and delivers the filters' debug text: a line goes out only while the bit of value 2 is set
 * in g_debug_mask, to the installed sink or, when that is null, to syslog. Mask and sink are
 * atomics, so either can change while filters run.
 */
#include "src/filters_debug.h"

#include <syslog.h>

#include <cstdio>

#include "src/image_filters.h"

namespace hostweave {

std::atomic<int32_t> g_debug_mask{0};

namespace {

constexpr int32_t kFilterDebugBit = 2;

void SystemLogSink(const char* line) { syslog(LOG_USER | LOG_INFO, "[ImageFilters] %s", line); }

std::atomic<FilterLogSink> g_sink{nullptr};

}  // namespace

void SetFilterLogSink(FilterLogSink sink) { g_sink.store(sink); }

namespace filters_detail {

bool DebugOn() { return (g_debug_mask.load(std::memory_order_relaxed) & kFilterDebugBit) != 0; }

void DebugLine(const std::string& text) {
  if (!DebugOn()) return;
  FilterLogSink sink = g_sink.load();
  (sink ? sink : SystemLogSink)(text.c_str());
}

std::string F6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

}  // namespace filters_detail
}  // namespace hostweave
