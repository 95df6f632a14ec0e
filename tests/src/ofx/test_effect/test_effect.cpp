/*
 * Implements an effect that copies its input with a gain, an optional matte and a banner, and can
 * also show whether stored analysis records reach the render. The analysis writes a ProbeRecord
 * for each frame under "vez_data", along with keys on "pitch" and "head_pos". In its second mode
 * the render reads the record and the pitch back and encodes them in the bottom-left pixel, where
 * a test can read them from the picture. The analysis also checks its own writes and its instance
 * data as it goes, and throws when they do not match.
 */
#include "tests/src/ofx/test_effect/test_effect.h"

#include <cmath>
#include <cstring>

#include "src/plugin.h"
#include "src/text_draw.h"

namespace {

using namespace hostweave;

class TestEffect : public Plugin {
 public:
  PluginInfo info() override {
    PluginInfo i;
    i.name = "Hostweave Test Effect";
    i.identifier = "com.orwick.hostweave.testeffect";
    i.description = "Pass-through with a banner, for testing hosts.";
    i.version_major = 1;
    i.version_minor = 2;
    i.version_patch = 3;
    i.vendor = "Orwick";
    i.website_url = "https://orwick.example";
    i.support_email = "support@orwick.example";
    i.year = 2026;
    return i;
  }

  // render(), analyze() and update_param_ui() find parameters by these ids, so a renamed id has to
  // be changed there too. The groups nest: "inner" closes before "main".
  void describe_params(ParamList& p) override {
    p.begin_group("main", "Main");
    p.add_choice("mode", "Mode", {"Pass-through", "Record probe"}, 0, "What the render shows");
    p.add_bool("show_banner", "Show Banner", true);
    p.add_float("gain", "Gain", 0.0, 4.0, 1.0, -1.0, 2.0, 0.05, 2, "Multiplies the colour");
    p.add_int("steps", "Steps", -10, 10, 3, -5, -1);
    p.add_color("tint", "Tint", 1.f, 0.5f, 0.25f, 1.f);
    p.add_angle("spin", "Spin", 15.0);
    p.add_layer("matte", "Matte", true, true, "Optional matte");
    p.begin_group("inner", "Inner", true);
    p.add_float("depth_bias", "Depth Bias", -2.0, 2.0, 0.0, -0.5, 0.5);
    p.end_group("inner");
    p.end_group("main");
    p.begin_group("track", "Tracking");
    p.add_button("analyze", "Analyze", "Run the test analysis");
    p.add_button("fail", "Fail", "An analysis that throws");
    p.add_point2d("head_pos", "Head Position", 0.0, 0.0);
    p.add_float("pitch", "Pitch", -180, 180, 0);
    p.add_float("yaw", "Yaw", -180, 180, 0);
    p.add_float("roll", "Roll", -180, 180, 0);
    p.add_float("scale", "Scale", 0, 10, 1);
    p.add_float("smooth", "Smoothing", 0, 1, 0.5);
    p.end_group("track");
    p.end_group("stray");  // a group end with no group open is ignored
    // The declared size follows the struct, and render() asks for the full struct.
    p.add_arbitrary("vez_data", "Pose Data", sizeof(hwtest::ProbeRecord));
  }

  // The value 42 is a marker that analyze() looks for through current_instance. The type made here
  // has to match the cast in destroy_instance_data().
  void* create_instance_data() override { return new int(42); }
  void destroy_instance_data(void* data) override { delete static_cast<int*>(data); }

  std::vector<std::string> analysis_button_ids() override { return {"analyze", "fail"}; }
  // An edit of the "smooth" parameter reaches analyze() with that id, just as the buttons do with
  // theirs.
  std::vector<std::string> analysis_edit_ids() override { return {"smooth"}; }

  void update_param_ui() override {
    auto it = current_params.find("mode");
    // The choice is held as a number, so index 1 compares as 1.0. If "mode" is missing it counts
    // as pass-through and "depth_bias" is hidden.
    const bool probe = it != current_params.end() && it->second == 1.0;
    if (!probe) hidden_params.insert("depth_bias");
    disabled_params.insert("steps");
  }

  void render(RenderContext& ctx) override {
    ImageBuf in = ctx.input();
    ImageBuf out = ctx.output();
    if (!out.usable()) return;
    const float gain = static_cast<float>(ctx.get_float("gain"));
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x) {
        Pixel p{};
        // Input and output may cover different areas. With an offset of 2, output x = 0 reads
        // input x = 2; positions outside the input, or an unusable input, give transparent black.
        const int sx = x + ctx.input_offset_x(), sy = y + ctx.input_offset_y();
        if (in.usable() && sx >= 0 && sy >= 0 && sx < in.width && sy < in.height) p = in.at(sx, sy);
        out.at(x, y) = Pixel{p.r * gain, p.g * gain, p.b * gain, p.a};
      }
    // A connected matte scales the picture by its alpha.
    const ImageBuf matte = ctx.get_layer("matte");
    // The matte is lined up at pixel (0, 0), and output beyond its edges is left alone. Alpha is
    // scaled together with the colour so that the pixel stays premultiplied.
    if (matte.usable())
      for (int y = 0; y < out.height && y < matte.height; ++y)
        for (int x = 0; x < out.width && x < matte.width; ++x) {
          Pixel& p = out.at(x, y);
          const float m = matte.at(x, y).a;
          p = Pixel{p.r * m, p.g * m, p.b * m, p.a * m};
        }
    // Drawn after the matte so that the matte does not fade it, and before the probe pixel so that
    // it cannot cover that.
    if (ctx.get_bool("show_banner")) textdraw::draw_banner(out, "HOSTWEAVE TEST");
    if (ctx.get_choice("mode") == 1) {
      // Bottom-left pixel (row 0 counts from the bottom here): the frame index
      // of the record in force and whether there was one.
      hwtest::ProbeRecord rec{};
      // The tag is looked at only once a whole record has been read. A record with another tag
      // counts as none.
      const bool found = ctx.get_arbitrary_raw("vez_data", &rec, sizeof(rec)) && rec.tag == hwtest::kProbeTag;
      const int row = ctx.output_y_up() ? 0 : out.height - 1;
      // Red is the frame over 255, so frame 51 gives 0.2. Green tells a record for frame 0 from no
      // record, as both have red 0.
      out.at(0, row) = Pixel{found ? rec.frame / 255.f : 0.f, found ? 1.f : 0.f,
                             found ? static_cast<float>(ctx.get_float("pitch")) / 255.f : 0.f, 1.f};
    }
  }

  void analyze(AnalysisContext& ctx, const std::string& id) override {
    if (id == "fail") throw std::runtime_error("test analysis failed on purpose");
    if (id == "smooth") {
      // An edit re-writes the records it finds, proving reads see the stored data.
      for (int i = 0; i < ctx.frame_count(); ++i) {
        std::vector<uint8_t> bytes;
        // Frames without a complete record are skipped, so an edit never creates new ones.
        if (!ctx.read_arbitrary("vez_data", i, bytes) || bytes.size() < sizeof(hwtest::ProbeRecord)) continue;
        hwtest::ProbeRecord rec;
        std::memcpy(&rec, bytes.data(), sizeof(rec));
        // Inverting makes the change visible, 0.25 becoming 0.75, and a second edit brings the old
        // value back, apart from rounding.
        rec.luma = 1.f - rec.luma;
        ctx.write_arbitrary("vez_data", i, &rec, sizeof(rec));
      }
      return;
    }
    const int n = ctx.frame_count();
    for (int i = 0; i < n; ++i) {
      SourceFrame f = ctx.get_source_frame(i, SourceColorTransform::DisplayReferred);
      double sum = 0;
      if (f.ok)
        for (size_t k = 0; k + 3 < f.pixels.size(); k += 4)
          sum += (f.pixels[k + 1] + f.pixels[k + 2] + f.pixels[k + 3]) / (3.0 * 255.0);
      // A frame that could not be read divides 0 by 1 and still gets a record, with luma 0.
      const double pixels = f.ok ? static_cast<double>(f.width) * f.height : 1.0;
      hwtest::ProbeRecord rec{hwtest::kProbeTag, i, static_cast<float>(sum / pixels),
                              static_cast<float>(ctx.frame_time(i))};
      ctx.write_arbitrary("vez_data", i, &rec, sizeof(rec));
      // The values follow from the index, so they are easy to check: frame 3 has pitch 30 and head
      // position (3, 6).
      ctx.write_float("pitch", i, 10.0 * i);
      ctx.write_point2d("head_pos", i, i, 2.0 * i);
      // The host reports these writes back as changes while the analysis
      // runs; the instance of the call must survive them.
      if (!current_instance || *static_cast<int*>(current_instance) != 42)
        throw std::runtime_error("instance lost during the analysis");
      // Reads see this run's own writes before they are stored.
      std::vector<uint8_t> back;
      if (!ctx.read_arbitrary("vez_data", i, back) || back.size() != sizeof(rec) ||
          std::memcmp(back.data(), &rec, sizeof(rec)) != 0)
        throw std::runtime_error("record read-back mismatch");
      // A false answer ends the run early, after the current frame's writes have been made.
      if (!ctx.report_progress(n > 0 ? (i + 1.0) / n : 1.0)) return;
    }
  }
};

// Returns a new object that the caller has to delete. The function is local to this file and is
// reached through the pointer below.
Plugin* hostweave_create_plugin_instance() { return new TestEffect(); }

}  // namespace

hostweave::PluginFactoryFn g_hostweave_plugin_factory = hostweave_create_plugin_instance;
