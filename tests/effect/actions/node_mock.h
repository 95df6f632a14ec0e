// Host scripts and expressions checked with node: syntax (node --check) and
// a run against our own model of the host's scripting objects (ae_mock.js).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "effect/actions/file_dialogs.h"
#include "test_files.h"

namespace kx2test {

inline bool node_available() {
    static const bool yes = kadrix::file_dialog_detail::run_child({"node", "--version"}).launched;
    return yes;
}

#define KX2_REQUIRE_NODE()                                                             \
    do {                                                                               \
        if (!kx2test::node_available()) GTEST_SKIP() << "node not found: host script checks skipped"; \
    } while (0)

inline std::string write_text(const std::string& name, const std::string& text) {
    const std::string path = scratch(name);
    write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
    return path;
}

// True when node accepts the text as a program.
inline bool node_syntax_ok(const std::string& text, const std::string& name = "check.js") {
    const auto r = kadrix::file_dialog_detail::run_child({"node", "--check", write_text(name, text)});
    return r.exited && r.status == 0;
}

// The mock's JSON line: mode "script" or "expr".
inline std::string run_mock(const std::string& mode, const std::string& scene_json, const std::string& text) {
    const std::string scene = write_text("scene.json", scene_json);
    const std::string body = write_text("body.js", text);
    const auto r = kadrix::file_dialog_detail::run_child(
        {"node", std::string(KX2_ACTIONS_TEST_DATA) + "/ae_mock.js", mode, scene, body});
    return r.output;
}

inline bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace kx2test
