/*
 * Gives an analysis its view of the host: source frames in, per-frame results out as parameter
 * keys. The constructor settles size, frame rate and frame range from what the host answers, and
 * the other methods turn frame numbers into host times through frame_time. Numbers and points go
 * straight to keys. Arbitrary records become base64 text, which is keyed where the host animates
 * strings and otherwise gathers in pending_ until flush_pending_arbs packs it into one string.
 * Reads and deletions take pending_ into account, so an analysis sees its own unflushed writes.
 */
#include "src/ofx/analysis_context.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "src/log.h"
#include "src/ofx/adapter_state.h"
#include "src/ofx/arb_frames.h"
#include "src/ofx/ofx_reporting.h"
#include "src/ofx/pixel_convert.h"
#include "src/spent_buffers.h"

namespace hostweave {
namespace ofx {

// The effect's range wins unless the host prefers the clip's; then a usable clip range wins and
// the effect's is the fallback. With effect 1-50 and clip 1-100, the result has 50 frames normally
// and 100 when the clip is preferred. With neither usable, or a non-finite end, the default
// AnalysisRange is returned.
AnalysisRange choose_analysis_range(bool effect_valid, double es, double ee, bool prefers_clip, bool clip_known,
                                    double cs, double ce) {
  bool have = false;
  double start = 0, end = 0;
  if (effect_valid && !prefers_clip) {
    have = true;
    start = es;
    end = ee;
  } else if (clip_known && ce >= cs) {
    have = true;
    start = cs;
    end = ce;
  } else if (effect_valid) {
    have = true;
    start = es;
    end = ee;
  }
  AnalysisRange r;
  if (!have || !std::isfinite(start) || !std::isfinite(end)) return r;
  // Both ends are floored and both count: 1 to 100.9 gives first 1, span 99 and 100 frames.
  const double first = std::floor(start);
  const double span = std::floor(end) - first;
  // A range longer than any clip is a host fault; it is refused rather than
  // letting an analysis walk two billion frames.
  if (!(span >= 0) || span > 10000000.0) {
    // A reversed range still yields its first frame, while an overlong one yields no frames at
    // all.
    r.first_frame = first;
    r.frame_count = span < 0 ? 1 : 0;
    return r;
  }
  r.first_frame = first;
  r.frame_count = static_cast<int>(span) + 1;
  return r;
}

int frame_index_of(double time, double first_frame, int frame_count) {
  if (frame_count <= 0 || !std::isfinite(time)) return -1;
  const double k = std::round(time - first_frame);
  if (k < 0 || k >= frame_count) return -1;
  return static_cast<int>(k);
}

// The search for "nuke" is case-sensitive. The answer is worked out once and kept for the life of
// the process.
bool HostweaveOFXEffect::OFXAnalysisContext::host_prefers_clip_range() {
  static const bool prefers = [] {
    const OFX::ImageEffectHostDescription* d = OFX::getImageEffectHostDescription();
    return d && d->hostName.find("nuke") != std::string::npos;
  }();
  return prefers;
}

// Each host query has its own try block, so one failing answer costs only its own fallback.
// Without a source clip nothing is asked and the members keep their initial values.
HostweaveOFXEffect::OFXAnalysisContext::OFXAnalysisContext(HostweaveOFXEffect* effect, OFX::Clip* source_clip,
                                                           double time)
    : effect_(effect), source_clip_(source_clip), time_(time) {
  if (!source_clip_) return;
  try {
    const OfxRectD r = source_clip_->getRegionOfDefinition(time_);
    width_ = static_cast<int>(r.x2 - r.x1);
    height_ = static_cast<int>(r.y2 - r.y1);
    // Thrown only to reach the catch below, so an empty region takes the same fallback as a failed
    // call.
    if (width_ <= 0 || height_ <= 0) throw std::runtime_error("empty region");
  } catch (...) {
    try {
      const OfxPointD e = effect_->getProjectExtent();
      width_ = static_cast<int>(e.x);
      height_ = static_cast<int>(e.y);
    } catch (...) {
    }
  }
  try {
    const double rate = source_clip_->getFrameRate();
    frame_rate_ = rate > 0 ? rate : 24;
  } catch (...) {
    frame_rate_ = 24;
  }
  bool effect_valid = false;
  double es = 0, ee = 0;
  try {
    es = effect_->getPropertySet().getDouble(kOfxImageEffectPropFrameRange, 0);
    ee = effect_->getPropertySet().getDouble(kOfxImageEffectPropFrameRange, 1);
    // Strictly greater, so a range such as 0-0 counts as invalid and the clip's range is used
    // instead.
    effect_valid = ee > es;
  } catch (...) {
    effect_valid = false;
    ee = 0;
  }
  bool clip_known = true;
  // Starts as an empty range, with the end before the start, which choose_analysis_range refuses.
  double cs = 0, ce = -1;
  try {
    const OfxRangeD c = source_clip_->getFrameRange();
    cs = c.min;
    ce = c.max;
  } catch (...) {
    clip_known = false;
    cs = 0;
    ce = -1;
  }
  char text[256];
  std::snprintf(text, sizeof(text), "%g-%g%s | clip %g-%g", es, ee, effect_valid ? "" : " (invalid)", cs, ce);
  diag::write(LogLevel::Info, std::string("analysis frame range: effect ") + text);
  report_tag("ofx_ranges", text);
  const AnalysisRange r = choose_analysis_range(effect_valid, es, ee, host_prefers_clip_range(), clip_known, cs, ce);
  first_frame_ = r.first_frame;
  frame_count_ = r.frame_count;
}

// Last chance to store pending records when no flush was made. Nothing may leave a destructor as
// an exception, hence the catch.
HostweaveOFXEffect::OFXAnalysisContext::~OFXAnalysisContext() {
  try {
    if (!flushed_) flush_pending_arbs();
  } catch (...) {
  }
}

// Falls back to square pixels when there is no clip, the call fails or the ratio is not positive.
double HostweaveOFXEffect::OFXAnalysisContext::pixel_aspect_ratio() {
  try {
    if (!source_clip_) return 1;
    const double p = source_clip_->getPixelAspectRatio();
    return p > 0 ? p : 1;
  } catch (...) {
    return 1;
  }
}

// Fetches one frame and converts it to 8-bit ARGB. ok is set only after the pixels and size are in
// place, so callers must test it before using the rest.
SourceFrame HostweaveOFXEffect::OFXAnalysisContext::get_source_frame(int i, SourceColorTransform t) {
  SourceFrame f;
  if (!source_clip_) return f;
  try {
    std::unique_ptr<OFX::Image> image(source_clip_->fetchImage(frame_time(i)));
    if (!image) return f;
    HostImageView v = image->view();
    if (v.width() < 1 || v.height() < 1) return f;
    // Four bytes per pixel: 1920 x 1080 needs 8294400. The factors are widened before multiplying,
    // so a large frame does not overflow int.
    std::vector<uint8_t> bytes =
        take_spent_buffer(spent_frames.get(), static_cast<size_t>(v.width()) * static_cast<size_t>(v.height()) * 4);
    image_to_argb8(v, static_cast<int>(t), bytes);
    if (bytes.empty()) return f;
    // Swapping hands the buffer over without copying the pixels.
    f.pixels.swap(bytes);
    f.width = v.width();
    f.height = v.height();
    f.ok = true;
    return f;
  } catch (...) {
    return SourceFrame{};
  }
}

// Returns 8 when the frame holds 8-bit codes, and 0 both for other content and when the frame
// cannot be had. It fetches the image just for this, so it is not a cheap query.
int HostweaveOFXEffect::OFXAnalysisContext::source_code_bits(int i) {
  if (!source_clip_) return 0;
  try {
    std::unique_ptr<OFX::Image> image(source_clip_->fetchImage(frame_time(i)));
    if (!image) return 0;
    return holds_8bit_codes(image->view()) ? 8 : 0;
  } catch (...) {
    return 0;
  }
}

// A non-finite value is dropped, so the frame keeps whatever key it had.
void HostweaveOFXEffect::OFXAnalysisContext::write_float(const std::string& id, int frame, double v) {
  if (!std::isfinite(v)) return;
  try {
    effect_->fetchDoubleParam(id)->setValueAtTime(frame_time(frame), v);
  } catch (...) {
  }
}

void HostweaveOFXEffect::OFXAnalysisContext::write_point2d(const std::string& id, int frame, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  try {
    effect_->fetchDouble2DParam(id)->setValueAtTime(frame_time(frame), x, y);
  } catch (...) {
  }
}

// Where strings cannot hold keys, the record waits in pending_ under its id and host time. A
// second write to the same frame replaces the first.
void HostweaveOFXEffect::OFXAnalysisContext::write_arbitrary(const std::string& id, int frame, const void* bytes,
                                                             size_t n) {
  const std::string text = arb_base64_encode(bytes, n);
  if (host_animates_strings()) {
    try {
      effect_->fetchStringParam(id)->setValueAtTime(frame_time(frame), text);
    } catch (...) {
    }
    return;
  }
  pending_[id][frame_time(frame)] = text;
}

// Returns true only for a record that decodes to something and is at least as long as the declared
// size, if one is declared. A longer record is accepted whole.
bool HostweaveOFXEffect::OFXAnalysisContext::read_arbitrary(const std::string& id, int frame,
                                                            std::vector<uint8_t>& out) {
  OFX::StringParam* p = nullptr;
  try {
    p = effect_->fetchStringParam(id);
  } catch (...) {
    return false;
  }
  std::string text;
  try {
    if (host_animates_strings()) {
      text = p->getValueAtTime(frame_time(frame));
    } else {
      ofx_arb_frames::TimeMap frames = ofx_arb_frames::unpack(p->getValue());
      // Pending records are laid over the stored ones, so the newest write wins at equal times.
      auto it = pending_.find(id);
      if (it != pending_.end())
        for (const auto& kv : it->second) frames[kv.first] = kv.second;
      text = ofx_arb_frames::value_at(frames, frame_time(frame));
    }
  } catch (...) {
    return false;
  }
  out = arb_base64_decode(text);
  if (out.empty()) return false;
  const ParamDef* def = find_param(id);
  if (def && def->arbitrary_size > 0 && out.size() < def->arbitrary_size) {
    // A record shorter than its declared size is damaged, not a record.
    out.clear();
    return false;
  }
  return true;
}

// False also for an unknown id or a type that fetch_value_param does not handle.
bool HostweaveOFXEffect::OFXAnalysisContext::has_keys(const std::string& id) {
  OFX::Param* p = fetch_value_param(id);
  return p != nullptr && p->getNumKeys() > 0;
}

// Reads any single-number type as a double, with a Bool as 1 or 0. v changes only on success, so a
// caller may preset a default.
bool HostweaveOFXEffect::OFXAnalysisContext::read_float(const std::string& id, int frame, double& v) {
  const ParamDef* def = find_param(id);
  if (!def) return false;
  const double t = frame_time(frame);
  double value = 0;
  try {
    // A parameter without keys counts as having no result, even though the host would return its
    // constant value.
    if (!has_keys(id)) return false;
    switch (def->type) {
      case ParamType::Float:
      case ParamType::Angle: value = effect_->fetchDoubleParam(id)->getValueAtTime(t); break;
      case ParamType::Int: value = effect_->fetchIntParam(id)->getValueAtTime(t); break;
      case ParamType::Bool: value = effect_->fetchBooleanParam(id)->getValueAtTime(t) ? 1 : 0; break;
      case ParamType::Choice: value = effect_->fetchChoiceParam(id)->getValueAtTime(t); break;
      default: return false;
    }
  } catch (...) {
    return false;
  }
  if (!std::isfinite(value)) return false;
  v = value;
  return true;
}

// Follows the rules of read_float, with x and y written together or not at all.
bool HostweaveOFXEffect::OFXAnalysisContext::read_point2d(const std::string& id, int frame, double& x, double& y) {
  const ParamDef* def = find_param(id);
  if (!def || def->type != ParamType::Point2D) return false;
  double px = 0, py = 0;
  try {
    if (!has_keys(id)) return false;
    effect_->fetchDouble2DParam(id)->getValueAtTime(frame_time(frame), px, py);
  } catch (...) {
    return false;
  }
  if (!std::isfinite(px) || !std::isfinite(py)) return false;
  x = px;
  y = py;
  return true;
}

void HostweaveOFXEffect::OFXAnalysisContext::report_error(const std::string& text) {
  // Logged first, so the text is kept even if the host refuses the message.
  diag::write(LogLevel::Error, text);
  try {
    effect_->sendMessage(OFX::eMessageError, "", text);
  } catch (...) {
  }
}

// Merges the pending records into each parameter's stored string. A failure is reported for that
// id and the rest still go on; the result is true only if all were stored.
bool HostweaveOFXEffect::OFXAnalysisContext::flush_pending_arbs() {
  // Set before the work, so the destructor does not run the flush again.
  flushed_ = true;
  bool all_ok = true;
  for (auto& kv : pending_) {
    const std::string& id = kv.first;
    std::string why;
    try {
      OFX::StringParam* p = effect_->fetchStringParam(id);
      ofx_arb_frames::TimeMap frames = ofx_arb_frames::unpack(p->getValue());
      // Records already stored at other times stay; one at the same time is replaced.
      for (const auto& rec : kv.second) frames[rec.first] = rec.second;
      p->setValue(ofx_arb_frames::pack(frames));
      continue;
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "unknown error";
    }
    all_ok = false;
    report_error("Kadrix 2: could not store " + std::to_string(kv.second.size()) + " per-frame records of '" + id +
                 "': " + why);
  }
  // Emptied after failures as well, so failed records are not tried again.
  pending_.clear();
  return all_ok;
}

// Picks the typed fetch that fits the parameter and returns it as the base type, which is enough
// for counting and deleting keys. Null means unknown id, unhandled type or a failed fetch.
OFX::Param* HostweaveOFXEffect::OFXAnalysisContext::fetch_value_param(const std::string& id) {
  const ParamDef* def = find_param(id);
  if (!def) return nullptr;
  try {
    switch (def->type) {
      case ParamType::Float:
      case ParamType::Angle: return effect_->fetchDoubleParam(id);
      case ParamType::Int: return effect_->fetchIntParam(id);
      case ParamType::Bool: return effect_->fetchBooleanParam(id);
      case ParamType::Choice: return effect_->fetchChoiceParam(id);
      case ParamType::Point2D: return effect_->fetchDouble2DParam(id);
      case ParamType::Text:
      case ParamType::Arbitrary: return effect_->fetchStringParam(id);
      default: return nullptr;
    }
  } catch (...) {
    return nullptr;
  }
}

void HostweaveOFXEffect::OFXAnalysisContext::delete_keys(const std::string& id, int a, int b) {
  const int lo = std::min(a, b), hi = std::max(a, b);
  const double t_lo = frame_time(lo) - 0.5;
  const double t_hi = frame_time(hi) + 0.5;
  const ParamDef* def = find_param(id);
  if (!host_animates_strings() && def && def->type == ParamType::Arbitrary) {
    try {
      // Pending writes go first so that the span removes them too.
      auto it = pending_.find(id);
      if (it != pending_.end()) {
        std::map<std::string, std::map<double, std::string>> one;
        // The id's records move into a local map, so its entry can leave pending_ before the host
        // is called. Those outside the span are written to the parameter below and are not lost.
        one[id].swap(it->second);
        pending_.erase(it);
        OFX::StringParam* p = effect_->fetchStringParam(id);
        ofx_arb_frames::TimeMap frames = ofx_arb_frames::unpack(p->getValue());
        for (const auto& rec : one[id]) frames[rec.first] = rec.second;
        ofx_arb_frames::erase_span(frames, t_lo, t_hi);
        p->setValue(ofx_arb_frames::pack(frames));
        return;
      }
      OFX::StringParam* p = effect_->fetchStringParam(id);
      ofx_arb_frames::TimeMap frames = ofx_arb_frames::unpack(p->getValue());
      // The parameter is written only if something was erased, which avoids a needless change in
      // the project.
      if (ofx_arb_frames::erase_span(frames, t_lo, t_hi) > 0) p->setValue(ofx_arb_frames::pack(frames));
    } catch (...) {
    }
    return;
  }
  OFX::Param* p = fetch_value_param(id);
  if (!p) return;
  try {
    const unsigned int n = p->getNumKeys();
    if (n < 1) return;
    // Times are gathered before any deletion, because removing a key renumbers the ones behind it.
    std::vector<double> times;
    for (unsigned int k = 0; k < n; ++k) {
      const double t = p->getKeyTime(k);
      if (t >= t_lo && t <= t_hi) times.push_back(t);
    }
    for (double t : times) p->deleteKeyAtTime(t);
  } catch (...) {
    try {
      // When keys cannot be deleted, the span is overwritten with a straight line between its
      // neighbours instead.
      bake_lerp(id, lo, hi);
    } catch (...) {
    }
  }
}

// Sets each frame from first to last on the line between the frame before and the frame after. For
// frames 3 to 5 with 10 at frame 2 and 18 at frame 6, span is 4 and u runs 1 to 3, giving 12, 14
// and 16. Types other than Float, Angle and Point2D are left alone.
void HostweaveOFXEffect::OFXAnalysisContext::bake_lerp(const std::string& id, int first, int last) {
  const ParamDef* def = find_param(id);
  if (!def) return;
  const double t0 = frame_time(first - 1);
  const double t1 = frame_time(last + 1);
  const double span = static_cast<double>(last + 1) - static_cast<double>(first - 1);
  if (def->type == ParamType::Float || def->type == ParamType::Angle) {
    OFX::DoubleParam* p = effect_->fetchDoubleParam(id);
    // Both ends are read before the loop, so the keys it writes cannot alter them.
    const double y0 = p->getValueAtTime(t0), y1 = p->getValueAtTime(t1);
    for (int f = first; f <= last; ++f) {
      const double u = f - first + 1;
      p->setValueAtTime(frame_time(f), y0 + (y1 - y0) * u / span);
    }
  } else if (def->type == ParamType::Point2D) {
    OFX::Double2DParam* p = effect_->fetchDouble2DParam(id);
    // Filled by the two reads below; x and y are then interpolated separately with the same u.
    double x0, y0, x1, y1;
    p->getValueAtTime(t0, x0, y0);
    p->getValueAtTime(t1, x1, y1);
    for (int f = first; f <= last; ++f) {
      const double u = f - first + 1;
      p->setValueAtTime(frame_time(f), x0 + (x1 - x0) * u / span, y0 + (y1 - y0) * u / span);
    }
  }
}

}  // namespace ofx
}  // namespace hostweave
