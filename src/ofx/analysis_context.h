// The analysis context of the OpenFX build: which frames an analysis covers,
// 8-bit source frames, key and per-frame record writes into the instance's
// parameters, and reads of their values at a frame.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "src/analysis_context.h"
#include "src/ofx/effect_instance.h"

namespace hostweave {
namespace ofx {

// The analysed range: first frame and count (0 when there is none).
struct AnalysisRange {
  double first_frame = 0;
  int frame_count = 0;
};

// Effect range [es, ee] is valid only when ee > es; the clip range [cs, ce]
// when ce >= cs. A host that prefers the clip range gets it when it has one.
AnalysisRange choose_analysis_range(bool effect_valid, double es, double ee, bool prefers_clip, bool clip_known,
                                    double cs, double ce);

// Index of a host time within the range, or -1.
int frame_index_of(double time, double first_frame, int frame_count);

class HostweaveOFXEffect::OFXAnalysisContext : public AnalysisContext {
 public:
  OFXAnalysisContext(HostweaveOFXEffect* effect, OFX::Clip* source_clip, double time);
  ~OFXAnalysisContext() override;

  int frame_count() override { return frame_count_; }
  double frame_time(int i) override { return first_frame_ + i; }
  double frame_rate() override { return frame_rate_; }
  int source_width() override { return width_; }
  int source_height() override { return height_; }
  double pixel_aspect_ratio() override;
  SourceFrame get_source_frame(int i, SourceColorTransform t) override;
  int source_code_bits(int i) override;
  void write_float(const std::string& id, int frame, double v) override;
  void write_point2d(const std::string& id, int frame, double x, double y) override;
  void write_arbitrary(const std::string& id, int frame, const void* bytes, size_t n) override;
  void delete_keys(const std::string& id, int from, int to) override;
  bool read_arbitrary(const std::string& id, int frame, std::vector<uint8_t>& out) override;
  // The value of a keyed parameter at the frame's time, as the host holds it
  // (the user's key edits included; between keys, the host's interpolation).
  // False for a parameter without keys (its static value is no track), a
  // missing parameter, a value that is not finite or a failed host call.
  bool read_float(const std::string& id, int frame, double& v) override;
  bool read_point2d(const std::string& id, int frame, double& x, double& y) override;
  int current_frame_index() override { return frame_index_of(time_, first_frame_, frame_count_); }

  // Merges the held record writes into their parameters; returns false when
  // any parameter could not be written (each failure is logged and shown).
  bool flush_pending_arbs();
  static bool host_prefers_clip_range();

 private:
  OFX::Param* fetch_value_param(const std::string& id);
  bool has_keys(const std::string& id);
  void bake_lerp(const std::string& id, int first, int last);
  void report_error(const std::string& text);

  std::map<std::string, std::map<double, std::string>> pending_;
  HostweaveOFXEffect* effect_;
  OFX::Clip* source_clip_;
  double time_;
  double frame_rate_ = 24;
  double first_frame_ = 0;
  int frame_count_ = 0;
  int width_ = 0, height_ = 0;
  bool flushed_ = false;
};

}  // namespace ofx
}  // namespace hostweave
