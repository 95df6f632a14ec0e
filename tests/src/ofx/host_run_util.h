// Running kx2-ofxhost from tests and comparing its dumps with golden files.
#pragma once

#include <string>
#include <vector>

#include "tools/ofxhost/image_io.h"

namespace ofxtest {

struct HostRun {
  int rc = -1;
  std::string out;
};

// Runs the host with an argument vector (no shell); HOME is the given folder,
// or unset when it is empty.
HostRun run_host(const std::vector<std::string>& args, const std::string& home);
// A fresh folder under the build tree for one test, removed when every test
// of the binary has passed (kept after a failure, or with KX2_KEEP_TEST_RUNS).
std::string temp_dir(const std::string& tag);
std::string read_file(const std::string& path);
// Describe dump of a bundle checked against a golden (gzip when gz): both
// contexts must describe the same clips and parameters.
void check_describe_golden(const std::string& bundle, const std::string& golden, bool gz);
// frame_NNNN.png of a render folder, rows top first.
ofxhost::FloatImage frame(const std::string& dir, int f);
inline const float* px(const ofxhost::FloatImage& img, int x, int y_from_top) {
  return &img.rgba[(static_cast<size_t>(y_from_top) * img.width + x) * 4];
}

}  // namespace ofxtest
