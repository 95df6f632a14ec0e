/*
 * Serves one render at a fixed time: it hands the effect its images, parameter values, stored
 * records and cached results. The constructor takes the geometry and source pixels at once; layers
 * and other frames are fetched on request. An image is either lent from host memory or converted
 * into a vector owned by the context, and the ImageBuf views point into one or the other without
 * owning it, so they must not outlive the context. Parameter getters turn exceptions into fallback
 * values. Packed record writes are the one step here that locks against other renders.
 */
#include "src/ofx/render_context.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "src/log.h"
#include "src/ofx/adapter_state.h"
#include "src/ofx/arb_frames.h"

namespace hostweave {
namespace ofx {

namespace {
// Read-modify-write of packed record texts is serialised so that two renders
// writing the same parameter cannot drop each other's entry.
std::mutex g_packed_write_mutex;

// A buffer smaller than w x h yields the empty view, so a view never reaches past the vector. The
// vector must not be resized while the view is in use.
ImageBuf view_of(std::vector<Pixel>& px, int w, int h) {
  if (w <= 0 || h <= 0 || px.size() < static_cast<size_t>(w) * h) return ImageBuf{};
  return ImageBuf::wrap(px.data(), w, h, w);
}
}  // namespace

OFXRenderContext::OFXRenderContext(HostweaveOFXEffect* effect, OFX::Clip* source_clip, OFX::Image* source_image,
                                   OFX::Image* output_image, int bit_depth, int premultiplication, double time,
                                   OFXEffectCache& cache, double downsample_x, double downsample_y)
    : effect_(effect),
      source_clip_(source_clip),
      output_image_(output_image),
      bit_depth_(bit_depth),
      premultiplication_(premultiplication),
      time_(time),
      cache_(cache),
      downsample_x_(downsample_x),
      downsample_y_(downsample_y) {
  // A missing image counts as empty bounds at 0,0, which gives it zero size.
  OfxRectI sb{0, 0, 0, 0}, ob{0, 0, 0, 0};
  if (source_image) sb = source_image->getBounds();
  if (output_image) ob = output_image->getBounds();
  source_width_ = std::max(sb.x2 - sb.x1, 0);
  source_height_ = std::max(sb.y2 - sb.y1, 0);
  output_width_ = std::max(ob.x2 - ob.x1, 0);
  output_height_ = std::max(ob.y2 - ob.y1, 0);
  // Where the output's first pixel lies within the source. With output x1 = 10 and source x1 = -5
  // the offset is 15, so output column 0 sits over source column 15.
  input_offset_x_ = ob.x1 - sb.x1;
  input_offset_y_ = ob.y1 - sb.y1;
  if (source_image) {
    const HostImageView v = source_image->view();
    input_view_ = pixels_in_place(v, premultiplication_);
    // Conversion is the fallback when the host's rows cannot be read directly. input_view_ then
    // points into input_pixels_, which must stay unchanged until the destructor.
    if (!input_view_.valid) {
      input_pixels_ = image_to_pixels(v, premultiplication_);
      input_view_ = view_of(input_pixels_, source_width_, source_height_);
    }
  }
  try {
    if (source_clip_) frame_rate_ = source_clip_->getFrameRate();
  } catch (...) {
    frame_rate_ = 24;
  }
}

// Ends every view handed out by this context. The source and output images came in as raw pointers
// and are not deleted here.
OFXRenderContext::~OFXRenderContext() {
  temporal_images_.clear();
  layer_images_.clear();
  temporal_pixels_.clear();
  layer_pixels_.clear();
  scratch_.clear();
  output_pixels_.clear();
  input_pixels_.clear();
}

ImageBuf OFXRenderContext::input() { return input_view_; }

ImageBuf OFXRenderContext::output() {
  // Once the context has its own output buffer it keeps returning that one, so repeated calls
  // agree on where the pixels are.
  if (output_image_ && !output_pixels_.size()) {
    const HostImageView v = output_image_->view();
    if (host_rows_are_pixels(v)) {
      const int stride = static_cast<int>(v.row_bytes / static_cast<long>(sizeof(Pixel)));
      // The host's rows are cleared on the first call only; a later call must return what the
      // effect has already drawn. Clearing goes row by row, so padding between rows is not
      // touched.
      if (!output_is_host_buffer_) {
        for (int r = 0; r < v.height(); ++r)
          std::memset(host_row(v, r), 0, static_cast<size_t>(v.width()) * sizeof(Pixel));
        output_is_host_buffer_ = true;
      }
      return ImageBuf::wrap(static_cast<Pixel*>(v.data), v.width(), v.height(), stride);
    }
  }
  if (output_width_ <= 0 || output_height_ <= 0) return ImageBuf{};
  if (output_pixels_.empty()) output_pixels_.assign(static_cast<size_t>(output_width_) * output_height_, Pixel{});
  return view_of(output_pixels_, output_width_, output_height_);
}

ImageBuf OFXRenderContext::store_converted(const std::string& key, std::unique_ptr<OFX::Image> image, int premult,
                                           std::list<std::unique_ptr<OFX::Image>>& keep,
                                           std::map<std::string, std::vector<Pixel>>& into) {
  if (!image) return ImageBuf{};
  HostImageView v = image->view();
  // Layer clips share the source depth; the image itself tells its layout.
  if (v.depth == kDepthNone) v.depth = bit_depth_;
  // Float RGBA rows the effect can read as they are stay in the host's image,
  // which is kept alive with the others until the render ends.
  const ImageBuf in_place = pixels_in_place(v, premult);
  // The image is kept even when its pixels were converted. Moving the pointer does not move the
  // image object, so the view taken above stays valid.
  keep.push_back(std::move(image));
  if (in_place.valid) {
    into.erase(key);
    return in_place;
  }
  // Map entries keep their place when other keys are added, so views of other images stay good.
  // Converting the same key again replaces its pixels, and an earlier view of that key must no
  // longer be used.
  std::vector<Pixel>& px = into[key];
  px = image_to_pixels(v, premult);
  return view_of(px, std::max(v.width(), 0), std::max(v.height(), 0));
}

// An unknown, unconnected or imageless clip gives the empty view, so callers must check valid
// before reading.
ImageBuf OFXRenderContext::get_layer(const std::string& id) {
  OFX::Clip* clip = nullptr;
  try {
    clip = effect_->fetchClip(id);
  } catch (...) {
    return ImageBuf{};
  }
  if (!clip || !clip->isConnected()) return ImageBuf{};
  std::unique_ptr<OFX::Image> image(clip->fetchImage(time_));
  if (!image) return ImageBuf{};
  int premult = kPremultiplied;
  try {
    premult = clip->getPreMultiplication();
  } catch (...) {
    // A host that cannot tell is taken to deliver premultiplied colour, which needs no change on
    // reading.
    premult = kPremultiplied;
  }
  return store_converted(id, std::move(image), premult, layer_images_, layer_pixels_);
}

ImageBuf OFXRenderContext::get_frame_at_time(double t) {
  if (!source_clip_) return ImageBuf{};
  try {
    std::unique_ptr<OFX::Image> image(source_clip_->fetchImage(t));
    if (!image) return ImageBuf{};
    char key[64];
    // The key has six decimals: time 12.5 becomes temporal_12.500000. Times that agree to six
    // decimals share one entry.
    std::snprintf(key, sizeof(key), "temporal_%f", t);
    return store_converted(key, std::move(image), premultiplication_, temporal_images_, temporal_pixels_);
  } catch (...) {
    return ImageBuf{};
  }
}

ImageBuf OFXRenderContext::alloc_image(int w, int h) {
  if (w <= 0 || h <= 0) return ImageBuf{};
  // Each call adds a separate buffer that lives until the context ends. Later allocations do not
  // move the pixels of earlier ones.
  scratch_.emplace_back(static_cast<size_t>(w) * h, Pixel{});
  return ImageBuf::wrap(scratch_.back().data(), w, h, w);
}

int OFXRenderContext::comp_width() {
  try {
    if (!source_clip_) return output_width_;
    // The region of definition is in canonical coordinates and does not shrink with the render
    // scale. A half-size render of a 1920 wide frame with square pixels has 960 output columns,
    // yet this returns 1920. The fallback is the output image's own width.
    const OfxRectD r = source_clip_->getRegionOfDefinition(time_);
    return static_cast<int>(std::lround(r.x2 - r.x1));
  } catch (...) {
    return output_width_;
  }
}

int OFXRenderContext::comp_height() {
  try {
    if (!source_clip_) return output_height_;
    const OfxRectD r = source_clip_->getRegionOfDefinition(time_);
    return static_cast<int>(std::lround(r.y2 - r.y1));
  } catch (...) {
    return output_height_;
  }
}

int OFXRenderContext::output_origin_x() { return output_image_ ? output_image_->getBounds().x1 : 0; }
int OFXRenderContext::output_origin_y() { return output_image_ ? output_image_->getBounds().y1 : 0; }

// The getters from here to get_string follow one pattern: read at the render time, and if the
// fetch or the read throws, return a neutral value. A caller cannot tell that value from a real
// one.
double OFXRenderContext::get_float(const std::string& id) {
  try {
    return effect_->fetchDoubleParam(id)->getValueAtTime(time_);
  } catch (...) {
    return 0;
  }
}
int OFXRenderContext::get_int(const std::string& id) {
  try {
    return effect_->fetchIntParam(id)->getValueAtTime(time_);
  } catch (...) {
    return 0;
  }
}
bool OFXRenderContext::get_bool(const std::string& id) {
  try {
    return effect_->fetchBooleanParam(id)->getValueAtTime(time_);
  } catch (...) {
    return false;
  }
}
int OFXRenderContext::get_choice(const std::string& id) {
  try {
    return effect_->fetchChoiceParam(id)->getValueAtTime(time_);
  } catch (...) {
    return 0;
  }
}
Pixel OFXRenderContext::get_color(const std::string& id) {
  try {
    double r = 0, g = 0, b = 0, a = 1;
    // The flag selects the parameter type to fetch. In the RGB case alpha keeps its starting value
    // of 1, and a failure gives opaque black.
    if (g_ofx_color_rgba_fallback)
      effect_->fetchRGBAParam(id)->getValueAtTime(time_, r, g, b, a);
    else
      effect_->fetchRGBParam(id)->getValueAtTime(time_, r, g, b);
    return Pixel{static_cast<float>(r), static_cast<float>(g), static_cast<float>(b), static_cast<float>(a)};
  } catch (...) {
    return Pixel{0, 0, 0, 1};
  }
}
std::pair<double, double> OFXRenderContext::get_point2d(const std::string& id) {
  try {
    double x = 0, y = 0;
    effect_->fetchDouble2DParam(id)->getValueAtTime(time_, x, y);
    return {x, y};
  } catch (...) {
    return {0, 0};
  }
}
std::tuple<double, double, double> OFXRenderContext::get_point3d(const std::string& id) {
  try {
    double x = 0, y = 0, z = 0;
    effect_->fetchDouble3DParam(id)->getValueAtTime(time_, x, y, z);
    return {x, y, z};
  } catch (...) {
    return {0, 0, 0};
  }
}
std::string OFXRenderContext::get_string(const std::string& id) {
  try {
    return effect_->fetchStringParam(id)->getValueAtTime(time_);
  } catch (...) {
    return std::string();
  }
}

// The record's bytes at time t (decoded text of its string parameter); empty
// when there are none.
std::vector<uint8_t> OFXRenderContext::arbitrary_bytes(const std::string& id, double t) {
  OFX::StringParam* p = effect_->fetchStringParam(id);
  std::string text;
  // A host that animates strings evaluates the parameter at t itself. Otherwise one unanimated
  // string holds the records of all times, and the one for t is picked out of it. Exceptions pass
  // through to the callers, which catch them.
  if (host_animates_strings())
    text = p->getValueAtTime(t);
  else
    text = arb_frames_value_at(id, p->getValue(), t);
  return arb_base64_decode(text);
}

// Records of any size (the embedded fold cache): all their bytes.
bool OFXRenderContext::get_arbitrary_data(const std::string& id, std::vector<uint8_t>& out) {
  try {
    out = arbitrary_bytes(id, time_);
    return !out.empty();
  } catch (...) {
    out.clear();
    return false;
  }
}

bool OFXRenderContext::get_arbitrary_raw(const std::string& id, void* dst, size_t n) {
  try {
    const std::vector<uint8_t> bytes = arbitrary_bytes(id, time_);
    if (bytes.empty()) return false;
    const ParamDef* def = find_param(id);
    // A record too short for the request is refused whole, before dst is touched. The size
    // declared in the schema takes part in the limit, or 0 when the parameter is not found there.
    if (bytes.size() < arb_required_size(n, def ? def->arbitrary_size : 0)) return false;
    // Copies no more than either side holds; bytes of dst beyond a shorter record keep what the
    // caller put there. With a null dst the call only tests for a record.
    if (dst && n) std::memcpy(dst, bytes.data(), std::min(bytes.size(), n));
    return true;
  } catch (...) {
    return false;
  }
}

bool OFXRenderContext::get_arbitrary_data_at_time(const std::string& id, double time, std::vector<uint8_t>& out) {
  out.clear();
  // NaN and infinite times are refused before the host sees them. out was cleared first, so
  // failure never leaves old bytes in it.
  if (!std::isfinite(time)) return false;
  try {
    out = arbitrary_bytes(id, time);
    return !out.empty();
  } catch (...) {
    out.clear();
    return false;
  }
}

bool OFXRenderContext::get_float_at_time(const std::string& id, double time, double& v) {
  if (!std::isfinite(time)) return false;
  try {
    const double value = effect_->fetchDoubleParam(id)->getValueAtTime(time);
    // v is assigned only after this test, so on false the caller's value is unchanged.
    if (!std::isfinite(value)) return false;
    v = value;
    return true;
  } catch (...) {
    return false;
  }
}

bool OFXRenderContext::get_point2d_at_time(const std::string& id, double time, double& x, double& y) {
  if (!std::isfinite(time)) return false;
  try {
    double px = 0, py = 0;
    effect_->fetchDouble2DParam(id)->getValueAtTime(time, px, py);
    // Both coordinates are checked before either is stored, so the caller never gets half a point.
    if (!std::isfinite(px) || !std::isfinite(py)) return false;
    x = px;
    y = py;
    return true;
  } catch (...) {
    return false;
  }
}

bool OFXRenderContext::set_arbitrary_raw(const std::string& id, const void* src, size_t n) {
  try {
    OFX::StringParam* p = effect_->fetchStringParam(id);
    const std::string text = arb_base64_encode(src, n);
    if (host_animates_strings()) {
      // The host keeps one value per time here, so there is no shared text to merge and no lock is
      // taken.
      p->setValueAtTime(time_, text);
      return true;
    }
    // Must be held from getValue through setValue. If renders at times 10 and 11 both unpacked the
    // same text, the later setValue would store only its own addition. Writing again at an equal
    // time replaces that entry.
    std::lock_guard<std::mutex> lock(g_packed_write_mutex);
    ofx_arb_frames::TimeMap frames = ofx_arb_frames::unpack(p->getValue());
    frames[time_] = text;
    p->setValue(ofx_arb_frames::pack(frames));
    return true;
  } catch (...) {
    return false;
  }
}

const std::vector<ParamDef>& OFXRenderContext::param_schema() const { return g_params; }

double OFXRenderContext::pixel_aspect_ratio() {
  try {
    if (!source_clip_) return 1;
    const double par = source_clip_->getPixelAspectRatio();
    // Zero, negative and NaN ratios become 1, so callers can divide by the result.
    return par > 0 ? par : 1;
  } catch (...) {
    return 1;
  }
}

int OFXRenderContext::host_bit_depth() {
  try {
    if (!source_clip_) return 32;
    switch (source_clip_->getPixelDepth()) {
      case OFX::eBitDepthUByte: return 8;
      case OFX::eBitDepthUShort: return 16;
      // Whatever is neither byte nor short is reported as 32, as are a missing clip and a failed
      // query.
      default: return 32;
    }
  } catch (...) {
    return 32;
  }
}

bool OFXRenderContext::progress(double fraction) {
  try {
    if (!progress_started_) {
      effect_->progressStart("Rendering...", "");
      // Set after progressStart returns, so a start that throws is tried again on the next call.
      // The result is true in every case; cancelling is learned from is_cancelled.
      progress_started_ = true;
    }
    effect_->progressUpdate(fraction);
  } catch (...) {
  }
  return true;
}

bool OFXRenderContext::is_cancelled() {
  try {
    return effect_->abort();
  } catch (...) {
    // If the host cannot answer, the render goes on.
    return false;
  }
}

void OFXRenderContext::log(LogLevel level, const std::string& text) {
  // Written to the log first, so the text is kept even when the host's message call throws.
  diag::write(level, text);
  try {
    const OFX::MessageTypeEnum type = level == LogLevel::Warn    ? OFX::eMessageWarning
                                      : level == LogLevel::Error ? OFX::eMessageError
                                                                 : OFX::eMessageMessage;
    effect_->sendMessage(type, "", text);
  } catch (...) {
  }
}

std::shared_ptr<void> OFXRenderContext::compute_cached_impl(const std::string& name, uint64_t hash,
                                                            const std::function<std::shared_ptr<void>()>& factory) {
  // The cache is a reference passed to the constructor and must outlive this context. The render
  // time is part of the lookup, beside the name and hash.
  return cache_.get_or_compute(time_, name, hash, factory);
}

}  // namespace ofx
}  // namespace hostweave
