// Analyze Zerirora pressed in the headless OpenFX host on the sliding-skin
// clip: the clip goes in as PNG frames, the solve's records as keyed string
// parameters, the button is pressed, and the records the effect leaves are
// read back from the host's parameter dump and measured against the slide.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sliding_skin_scene.h"
#include "src/ofx/arb_frames.h"
#include "tools/ofxhost/image_io.h"

namespace {

using namespace sliding_skin;

// Runs a command line (our own fixed arguments and temp paths) and returns
// its standard output.
std::string run(const std::vector<std::string>& args, int& status) {
    std::string cmd;
    for (const auto& a : args) cmd += "'" + a + "' ";
    cmd += "2>&1";
    if (const char* keep = std::getenv("KX2_KEEP_COMMAND")) {
        FILE* f = std::fopen(keep, "w");
        if (f) {
            std::fputs(cmd.c_str(), f);
            std::fclose(f);
        }
    }
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 65536> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    status = pclose(p);
    return out;
}

// The text keyed at time 0 of a string parameter in the host's dump: the
// line "  param <id> ..." followed by its key lines "    @<t> = "<text>"".
std::string record_at_0(const std::string& dump, const std::string& id) {
    std::istringstream in(dump);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("  param ", 0) == 0) {
            inside = line.rfind("  param " + id + " ", 0) == 0;
            continue;
        }
        if (!inside || line.rfind("    @0 = \"", 0) != 0) continue;
        std::string v = line.substr(10);
        if (!v.empty() && v.back() == '"') v.pop_back();
        return v;
    }
    return std::string();
}

TEST(ZeriroraOfxHost, AnalyzeZeriroraButtonEmbedsTheSlide) {
    const Scene& sc = scene();
    ASSERT_TRUE(kx2::g_vez_model_ready.load());
    char tmpl[] = "/tmp/kx2_zerirora_clip_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    for (int t = 0; t < kT; ++t) {
        std::vector<uint8_t> rgba(static_cast<size_t>(kW) * kH * 4);
        for (size_t i = 0; i < rgba.size() / 4; ++i) {
            rgba[4 * i] = sc.frames[t][4 * i + 1];
            rgba[4 * i + 1] = sc.frames[t][4 * i + 2];
            rgba[4 * i + 2] = sc.frames[t][4 * i + 3];
            rgba[4 * i + 3] = sc.frames[t][4 * i];
        }
        char name[64];
        std::snprintf(name, sizeof name, "/frame_%04d.png", t);
        std::string err;
        ASSERT_TRUE(ofxhost::write_png_rgba8(dir + name, kW, kH, rgba.data(), err)) << err;
    }
    hostweave::MemoryAnalysisContext records(kW, kH, {});
    fill_records(records, sc);
    std::vector<std::string> args = {KX2_OFXHOST_EXE, "params", KX2_BUNDLE, "--in", dir, "--depth", "8",
                                     "--set", "footage_color=0", "--set", "zerirora_res=Half"};
    // The pose is the same on every frame, so one key at frame 0 (held by
    // the string parameter) stands for all: ONNX Runtime overflows the stack
    // on command lines of some tens of kilobytes.
    for (auto& rec : records.records) {
        const std::vector<uint8_t>& bytes = rec.second.begin()->second;
        args.push_back("--set");
        args.push_back(rec.first + "@0=" + hostweave::ofx::arb_base64_encode(bytes.data(), bytes.size()));
    }
    args.push_back("--press");
    args.push_back("at_analyze");
    args.push_back("--show-keys");
    int status = -1;
    const std::string dump = run(args, status);
    remove_scratch_dir(dir);
    ASSERT_EQ(status, 0) << dump.substr(0, 2000);
    const std::vector<uint8_t> state = hostweave::ofx::arb_base64_decode(record_at_0(dump, "zerirora_state"));
    const std::vector<uint8_t> cache = hostweave::ofx::arb_base64_decode(record_at_0(dump, "zerirora_cache"));
    ASSERT_EQ(state.size(), 16u) << dump.substr(0, 4000);
    at::ZeriroraStateArb st;
    ASSERT_TRUE(at::DecodeZeriroraState(state.data(), state.size(), st));
    EXPECT_TRUE(at::ZeriroraStateMatches(st, cache.data(), cache.size()));
    const Errors e = measure_fold(sc, state, cache);
    ASSERT_GT(e.err.size(), 1000u);
    const float med = e.quantile(e.err, 0.5f), p90 = e.quantile(e.err, 0.9f);
    std::printf("through kx2-ofxhost: median error %.3f px, 90th %.3f px over %zu vertex-frames\n", med, p90,
                e.err.size());
    EXPECT_LT(med, 0.15f);
    EXPECT_LT(p90, 0.35f);
}

}  // namespace
