// Analyze in the After Effects build reads an EXR sequence straight from its
// files. The same clip handed over by the host as 32-bit layer frames must
// give the very same records and keys, byte for byte.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "effect/analysis/exr_frame_reader.h"
#include "src/ae/ae_analysis_context.h"
#include "src/exr_image.h"
#include "src/onnx_session.h"
#include "tests/src/ae/test_support.h"

namespace fakeae {
namespace {

namespace ae = hostweave::ae;

// The clip is frame_0000 to frame_0003. The same number gives the layer duration, 4/24 s, and the
// expected count of vez_data keys.
constexpr int kFrames = 4;

// An unset variable is replaced by empty text, because building a std::string from a null pointer
// is undefined.
std::string fixture(const std::string& rel) {
    const char* dir = std::getenv("KX2_FIXTURE_DIR");
    return std::string(dir != nullptr ? dir : "") + "/" + rel;
}

// Every parameter's keys and stored value after a run: arbitrary data as its
// bytes, anything else as its value's bytes.
using Records = std::map<int, std::vector<std::vector<uint8_t>>>;

// Arbitrary data is compared by content, since two runs give equal data in handles at different
// addresses. A null handle yields no bytes.
std::vector<uint8_t> bytes_of(const Host& host, int index, const AEGP_StreamValue2& v) {
    if (host.params.at(static_cast<size_t>(index)).param_type == PF_Param_ARBITRARY_DATA) {
        if (v.val.arbH == nullptr) return {};
        const auto* p = static_cast<const uint8_t*>(Host::handle_data(v.val.arbH));
        return std::vector<uint8_t>(p, p + Host::handle_size(v.val.arbH));
    }
    // The whole value union is copied, so two values match only if all its bytes do, whichever
    // member the parameter uses.
    const auto* p = reinterpret_cast<const uint8_t*>(&v.val);
    return std::vector<uint8_t>(p, p + sizeof v.val);
}

// Keys are filed under the parameter's index and the stored value under its negative: parameter 5
// gives entries 5 and -5. This needs indices above 0. A parameter whose key list is empty gets no
// entry, so a list created merely by looking it up does not make two runs differ.
Records records_of(const Host& host) {
    Records out;
    for (const auto& k : host.keys)
        for (const Key& key : k.second) {
            std::vector<uint8_t> b = bytes_of(host, k.first, key.value);
            const auto* t = reinterpret_cast<const uint8_t*>(&key.time);
            // The time goes in front of the value, so a key with the right value at the wrong time
            // still counts as different.
            b.insert(b.begin(), t, t + sizeof key.time);
            out[k.first].push_back(std::move(b));
        }
    for (const auto& s : host.static_values) out[-s.first].push_back(bytes_of(host, s.first, s.second));
    return out;
}

class ExrAnalyzeTest : public AdapterTest {
protected:
    // Runs once, before the first test of the suite. The model folder, the environment variable
    // and the runtime library must be in place before an analysis looks for its networks.
    static void SetUpTestSuite() {
        // A model folder with the stand-in networks, the colour-decoding
        // dense network and the synthetic head.
        models_ = std::string(std::getenv("KX2_BINARY_DIR") ? std::getenv("KX2_BINARY_DIR") : "/tmp") +
                  "/ae_exr_models";
        // A folder left by an earlier run is reused, because link() replaces the entries in it.
        mkdir(models_.c_str(), 0755);
        const std::string standin = fixture("standin_networks");
        for (const char* name : {"rtmdet_m.onnx", "pose_0.4b_fp32_768x576_ts.onnx", "rfdetr-nano.onnx",
                                 "scrfd_10g_bnkps.onnx", "glintr100.onnx", "da3base_depth_518.onnx"})
            link(standin + "/" + name, models_ + "/" + name);
        link(standin + "/clip_decoding/a1_sapiens2_segaug_full_518_ts.onnx",
             models_ + "/a1_sapiens2_segaug_full_518_ts.onnx");
        link(fixture("vez_head.npz"), models_ + "/vez_head.npz");
        for (const char* name : {"alltracker_fmaps.onnx", "alltracker_window.onnx"})
            link(fixture(std::string("alltracker_standin/") + name), models_ + "/" + name);
        setenv("KX2_ONNX_MODELS", models_.c_str(), 1);
        hostweave::ml::set_runtime_library_override(KX2_TEST_ORT_LIB);
    }
    // symlink() fails when the name already exists, so an old link is removed first. It succeeds
    // even if the target is absent, so a missing fixture shows up only when the model is opened.
    static void link(const std::string& from, const std::string& to) {
        unlink(to.c_str());
        ASSERT_EQ(symlink(from.c_str(), to.c_str()), 0) << to;
    }

    void SetUp() override {
        // The skip comes before the base SetUp, so nothing is started when there is no library to
        // run the networks with.
        if (std::string(KX2_TEST_ORT_LIB).empty()) GTEST_SKIP() << "no ONNX Runtime library here";
        AdapterTest::SetUp();
        g_hostweave_plugin_factory = saved_factory;  // the effect this library was built with
        start();
    }

    // The clip's frames as the host's 32-bit layer frames (alpha, red, green, blue).
    void load_frames(std::vector<std::string>& paths) {
        for (int i = 0; i < kFrames; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "synthetic_clip/exr4/exr/frame_%04d.exr", i);
            paths.push_back(fixture(name));
            std::vector<float> rgba;
            int w = 0, h = 0;
            std::string why;
            ASSERT_TRUE(hostweave::load_exr_rgba(paths.back(), rgba, w, h, &why)) << why;
            auto world = std::make_unique<World>(w, h, 32);
            for (int y = 0; y < h; ++y) {
                // Rows are found through rowbytes, not width times pixel size, so the copy also
                // holds for a world with padded rows.
                auto* row = reinterpret_cast<float*>(world->bytes.data() + static_cast<size_t>(y) * world->def.rowbytes);
                for (int x = 0; x < w; ++x) {
                    // Four floats per pixel without row padding: in an image 10 wide, pixel x = 1,
                    // y = 2 starts at float (2 * 10 + 1) * 4 = 84. Alpha is last here and first in
                    // the host's layout.
                    const float* s = &rgba[(static_cast<size_t>(y) * w + x) * 4];
                    row[x * 4] = s[3];
                    row[x * 4 + 1] = s[0];
                    row[x * 4 + 2] = s[1];
                    row[x * 4 + 3] = s[2];
                }
            }
            host.source_frames.push_back(std::move(world));
            // The fake host hands out a float pointer for the effect's source only when this flag
            // is set; the depth of the world is not consulted.
            host.source_is_float = true;
            // The effect's frame and the source item get the same size.
            host.in.width = host.item_w = w;
            host.in.height = host.item_h = h;
        }
    }

    void dense_orthographic_linear() {
        for (const auto& kv : std::map<std::string, double>{{"corr_source", 0},
                                                            {"camera_model", 1},
                                                            {"detector_backend", 2},
                                                            {"footage_color", 2},
                                                            {"a1_use_sapiens_lm", 0},
                                                            {"sam2_masking", 0},
                                                            {"solver", 0},
                                                            {"show_live_preview", 0}}) {
            // Index 0 is the input layer, so a named parameter must be above it. A renamed id
            // stops here instead of silently leaving a default in force.
            ASSERT_GT(index_of(kv.first), 0) << kv.first;
            set_number(host, index_of(kv.first), kv.second);
        }
    }

    // The message is emptied first, so the returned text comes from this press. The check is an
    // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    std::string press_analyze() {
        host.out.return_msg[0] = '\0';
        PF_UserChangedParamExtra extra{index_of("analyze")};
        EXPECT_EQ(host.run(ae::kCmdUserChangedParam, &extra), 0);
        return host.out.return_msg;
    }

    static std::string models_;
};
std::string ExrAnalyzeTest::models_;

// Looks the id up by index for failure messages and falls back to the number itself.
std::string id_of(int index) {
    for (const auto& e : ae::g_param_index)
        if (e.second == index) return e.first;
    return std::to_string(index);
}

// The search resumes one character after each hit, so overlapping matches count too. The log can
// hold lines from earlier runs, so callers compare the count before and after a press.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST_F(ExrAnalyzeTest, HostFramesAndTheExrFilesGiveTheSameRecords) {
    std::vector<std::string> exr;
    load_frames(exr);
    ASSERT_EQ(host.source_frames.size(), static_cast<size_t>(kFrames));
    dense_orthographic_linear();
    host.layer_duration = A_Time{kFrames, 24};
    // The stored values from before the first run, put back before the second so both start alike.
    const auto before = host.static_values;

    // Each frame reaches the run with the same bytes either way.
    {
        host.footage_files = exr;
        ae::AEAnalysisContext ctx(&host.in);
        ASSERT_EQ(ctx.frame_count(), kFrames);
        for (int i = 0; i < kFrames; ++i) {
            // The frame the context delivers is compared with a direct decode of the file that the
            // context resolves for the same index.
            const hostweave::SourceFrame f = ctx.get_source_frame(i, hostweave::SourceColorTransform::SceneLinear);
            std::vector<uint8_t> argb;
            int w = 0, h = 0;
            ASSERT_TRUE(kx2::decode_exr_argb(ctx.resolve_source_path(i), hostweave::SourceColorTransform::SceneLinear,
                                             argb, w, h));
            ASSERT_TRUE(f.ok) << i;
            EXPECT_EQ(f.width, w);
            EXPECT_EQ(f.height, h);
            size_t differ = 0;
            // Differences are summed, so a bad frame gives one failure and not one per byte. The
            // loop ends at the shorter buffer; the sizes are checked separately above.
            for (size_t k = 0; k < argb.size() && k < f.pixels.size(); ++k) differ += argb[k] != f.pixels[k];
            EXPECT_EQ(differ, 0u) << "frame " << i;
        }
        host.footage_files.clear();
    }

    // The host hands the frames over: the layer's files are not EXR.
    for (const std::string& p : exr) host.footage_files.push_back(p.substr(0, p.size() - 4) + ".png");
    const size_t engaged_before = count_of(log_text(), "direct-file EXR fast path engaged");
    host.frames_rendered = 0;
    const std::string host_message = press_analyze();
    EXPECT_NE(host_message.find("Analyze complete"), std::string::npos) << host_message;
    EXPECT_EQ(count_of(log_text(), "direct-file EXR fast path engaged"), engaged_before);
    const Records from_host = records_of(host);
    const int vez_data = index_of("vez_data");
    ASSERT_EQ(host.keys[vez_data].size(), static_cast<size_t>(kFrames));

    // The same clip, read from its EXR files: the host renders only the
    // frame the subject is picked on.
    // Same instance, same id: the id the first run made stays.
    const int id_index = index_of("vez_instance_id");
    const std::vector<Key> instance_id = host.keys[id_index];
    ASSERT_FALSE(instance_id.empty());
    // What the first run wrote is removed, except the instance id, so its leftovers cannot pass
    // for results of the second run.
    host.keys.clear();
    host.keys[id_index] = instance_id;
    host.static_values = before;
    host.footage_files = exr;
    const int rendered_by_host_run = host.frames_rendered;
    // Proves that the first run really went through the host, with at least one render per frame.
    // Otherwise the limit of one render further down would say little.
    ASSERT_GE(rendered_by_host_run, kFrames);
    const std::string exr_message = press_analyze();
    // The closing line is the same but for its run time.
    EXPECT_EQ(exr_message.substr(0, exr_message.find(" in ")), host_message.substr(0, host_message.find(" in ")));
    EXPECT_EQ(count_of(log_text(), "direct-file EXR fast path engaged"), engaged_before + 1);
    const Records from_files = records_of(host);
    EXPECT_LE(host.frames_rendered - rendered_by_host_run, 1);

    // Equal sizes, together with each key of one map being found in the other, mean that both runs
    // wrote the same set of entries.
    ASSERT_EQ(from_files.size(), from_host.size());
    for (const auto& kv : from_host) {
        ASSERT_EQ(from_files.count(kv.first), 1u) << kv.first;
        // The comparison is wrapped in EXPECT_TRUE so that a failure names the parameter and does
        // not print its bytes. The sign is dropped because stored values have negative keys.
        EXPECT_TRUE(from_files.at(kv.first) == kv.second) << "parameter " << id_of(std::abs(kv.first));
    }
    EXPECT_EQ(host.live_streams, 0);
}

// Analyze Zerirora over the solved EXR clip, pressed on a freshly opened
// project each time (the instance keeps no frames from Analyze): with another
// effect on the layer, where the host renders every frame, and with the
// effect alone, where the frames come from the files and the host renders
// none. Both runs embed the very same fold. Then once more at half the source
// size, still from the files.
TEST_F(ExrAnalyzeTest, ZeriroraReadsTheFilesOnlyWhenTheHostAllowsIt) {
    std::vector<std::string> exr;
    load_frames(exr);
    dense_orthographic_linear();
    host.layer_duration = A_Time{kFrames, 24};
    host.footage_files = exr;
    host.effect_layer_ref().effects = {LayerEffect{"ORWK Kadrix2"}};
    const std::string analyzed = press_analyze();
    ASSERT_NE(analyzed.find("Analyze complete"), std::string::npos) << analyzed;
    ASSERT_EQ(host.keys[index_of("vez_data")].size(), static_cast<size_t>(kFrames));
    // The state after the solve, used below to show that the second kind of analysis changed
    // something.
    const Records solved = records_of(host);
    const int cache = index_of("zerirora_cache"), state = index_of("zerirora_state");

    struct Run {
        Records records;
        std::string message;
        bool alert = false;
        int rendered = 0;
    };
    // Setting the sequence down and up again drops what the instance held in memory. The message
    // and flags are cleared so they describe this press alone, and renders are taken as a
    // difference because the host's counter keeps running.
    auto press_zerirora = [&]() {
        Run r;
        EXPECT_EQ(host.run(ae::kCmdSequenceSetdown), 0);
        EXPECT_EQ(host.run(ae::kCmdSequenceSetup), 0);
        host.out.return_msg[0] = '\0';
        host.out.out_flags = 0;
        const int before = host.frames_rendered;
        PF_UserChangedParamExtra extra{index_of("at_analyze")};
        EXPECT_EQ(host.run(ae::kCmdUserChangedParam, &extra), 0);
        r.rendered = host.frames_rendered - before;
        r.records = records_of(host);
        r.message = host.out.return_msg;
        r.alert = (host.out.out_flags & ae::kOutFlagDisplayErrorMessage) != 0;
        return r;
    };

    host.effect_layer_ref().effects.push_back(LayerEffect{"ADBE Gaussian Blur 2"});
    const size_t skipped_before = count_of(log_text(), "Zerirora: EXR fast path skipped (other effects are on this layer");
    const Run by_host = press_zerirora();
    EXPECT_EQ(count_of(log_text(), "Zerirora: EXR fast path skipped (other effects are on this layer"),
              skipped_before + 1);
    EXPECT_GE(by_host.rendered, kFrames);
    // rfind with position 0 tests for a prefix: it can match only at the very start.
    EXPECT_EQ(by_host.message.rfind("Zerirora: embedded ", 0), 0u) << by_host.message;
    EXPECT_NE(by_host.message.find(" cache bytes in the AE project"), std::string::npos) << by_host.message;
    EXPECT_FALSE(by_host.alert);
    // The cache may sit in keys or in the stored value, so both the positive and the negative
    // entry are accepted.
    ASSERT_TRUE(by_host.records.count(cache) || by_host.records.count(-cache)) << "no fold embedded";
    EXPECT_FALSE(by_host.records == solved);

    // Removing the second effect leaves the effect alone on its layer, which is the condition for
    // reading the files.
    host.effect_layer_ref().effects.pop_back();
    const size_t engaged_before = count_of(log_text(), "Zerirora: direct-file EXR fast path engaged");
    const Run by_files = press_zerirora();
    EXPECT_EQ(count_of(log_text(), "Zerirora: direct-file EXR fast path engaged"), engaged_before + 1);
    EXPECT_EQ(by_files.rendered, 0);
    EXPECT_EQ(by_files.message, by_host.message);
    EXPECT_FALSE(by_files.alert);
    ASSERT_EQ(by_files.records.size(), by_host.records.size());
    for (const auto& kv : by_host.records) {
        ASSERT_EQ(by_files.records.count(kv.first), 1u) << kv.first;
        EXPECT_TRUE(by_files.records.at(kv.first) == kv.second) << "parameter " << id_of(std::abs(kv.first));
    }
    EXPECT_TRUE(by_files.records.count(state) || by_files.records.count(-state));

    // At half the source size the files still serve, reduced to the size the
    // pipeline asks for.
    set_number(host, index_of("zerirora_res"), 2);
    const size_t half_before = count_of(log_text(), "Half -> 1/2 source render");
    const size_t mismatched_before = count_of(log_text(), "Zerirora: frames arrive at");
    const Run half = press_zerirora();
    EXPECT_EQ(count_of(log_text(), "Half -> 1/2 source render"), half_before + 1);
    // No new line about arriving frames means that the reduced frames had the size the pipeline
    // expected.
    EXPECT_EQ(count_of(log_text(), "Zerirora: frames arrive at"), mismatched_before);
    EXPECT_EQ(half.rendered, 0);
    EXPECT_EQ(half.message.rfind("Zerirora: embedded ", 0), 0u) << half.message;
    // Streams and memory handles are counted over the whole test, so a leak in any of the presses
    // shows up here.
    EXPECT_EQ(host.live_streams, 0);
    EXPECT_EQ(host.mem_handles_out, 0);
}

}  // namespace
}  // namespace fakeae
