// Usage and crash reporting as the OpenFX adapter uses it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace hostweave {
namespace ofx {

using EventProps = std::vector<std::pair<std::string, std::string>>;

bool report_init(const std::string& plugin, const std::string& version, const std::string& host);
void report_tag(const std::string& key, const std::string& value);
void report_event(const std::string& name, const EventProps& props);
void report_shutdown();

}  // namespace ofx
}  // namespace hostweave
