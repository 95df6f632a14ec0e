/*
 * Runs one effect instance for the host: it fetches the clips, keeps the plugin's instance data
 * for its lifetime and answers the host's render, region, frame and preference calls. render
 * chooses between two routes, one that fills a GPURenderContext with Pixel arrays and one that
 * hands the plugin an OFXRenderContext. The second can also leave an 8-bit copy of the source,
 * which sampleSourcePixel reads later under the same mutex. The plugin itself comes from
 * GetPlugin, so what belongs to this instance is passed to it by pointer.
 */
#include "src/ofx/effect_instance.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "src/filters_scratch.h"
#include "src/log.h"
#include "src/ofx/adapter_state.h"
#include "src/ofx/pixel_convert.h"
#include "src/ofx/render_context.h"

namespace hostweave {
namespace ofx {

// Each clip fetch and plugin call has its own try, so a failure leaves a null pointer or a missing
// entry and the instance is still built; render checks the main clips later. The mutex is
// recursive, so code called from here may lock it again on the same thread.
HostweaveOFXEffect::HostweaveOFXEffect(OfxImageEffectHandle handle) : OFX::ImageEffect(handle) {
  std::lock_guard<std::recursive_mutex> lock(g_init_mutex);
  try {
    source_clip_ = fetchClip("Source");
  } catch (...) {
    source_clip_ = nullptr;
  }
  try {
    output_clip_ = fetchClip("Output");
  } catch (...) {
    output_clip_ = nullptr;
  }
  for (const std::string& name : g_layer_clip_names) {
    try {
      layer_clips_[name] = fetchClip(name);
    } catch (...) {
    }
  }
  try {
    if (Plugin* plugin = GetPlugin()) instance_data_ = plugin->create_instance_data();
  } catch (...) {
    instance_data_ = nullptr;
  }
  // The descriptors carry the enabled and hidden states of the default values;
  // a new or reloaded instance shows the states of its own values at once.
  try {
    if (GetPlugin()) applyParamEnabledState();
  } catch (...) {
  }
}

// Gives the instance data back to the plugin that made it, as only the plugin knows the type
// behind the void pointer. An exception leaving a destructor would end the program, hence the
// catch.
HostweaveOFXEffect::~HostweaveOFXEffect() {
  if (instance_data_) {
    try {
      if (Plugin* plugin = GetPlugin()) plugin->destroy_instance_data(instance_data_);
    } catch (...) {
    }
    instance_data_ = nullptr;
  }
  std::lock_guard<std::mutex> lock(sample_mutex_);
  sample_pixels_.clear();
  cache_.clear();
}

// Takes the Vulkan route if the plugin supports it and agrees for this render, otherwise the
// OFXRenderContext route. A missing plugin, clip or image is reported to the host by throwing
// kOfxStatFailed.
void HostweaveOFXEffect::render(const OFX::RenderArguments& args) {
  Plugin* plugin = GetPlugin();
  if (!plugin) throw OFX::Exception::Suite(kOfxStatFailed, "no effect");
  if (!source_clip_ || !output_clip_) throw OFX::Exception::Suite(kOfxStatFailed, "Source or Output clip missing");
  const int depth = source_clip_->getPixelDepth();
  const int premult = source_clip_->getPreMultiplication();

  if (plugin->supports_gpu()) {
    const std::vector<int> fw = plugin->supported_gpu_frameworks();
    if (std::find(fw.begin(), fw.end(), kGpuVulkan) != fw.end()) {
      // The probe holds the scale and the parameters but no pixels, so the plugin can decide
      // before any image is fetched.
      GPURenderContext probe;
      probe.downsample_x = args.renderScale.x;
      probe.downsample_y = args.renderScale.y;
      populateGpuParams(probe, args.time, false);
      if (plugin->use_gpu_for_current_render(probe)) {
        renderVulkan(args, depth, premult);
        return;
      }
    }
  }

  // These own the images, while ctx is built on raw pointers to them; being declared earlier, they
  // are released after ctx is gone.
  std::unique_ptr<OFX::Image> src(source_clip_->fetchImage(args.time));
  std::unique_ptr<OFX::Image> dst(output_clip_->fetchImage(args.time));
  if (!src || !dst) throw OFX::Exception::Suite(kOfxStatFailed, "source or output image missing");

  OFXRenderContext ctx(this, source_clip_, src.get(), dst.get(), depth, premult, args.time, cache_,
                       args.renderScale.x, args.renderScale.y);
  ctx.set_instance_data(instance_data_);
  if (plugin->wants_viewer_sample_cache())
    captureSampleCache(ctx.input(), src->getBounds(), args.renderScale, args.time);
  try {
    plugin->render(ctx);
  } catch (...) {
    // Progress is ended on this path too, or the host would keep showing it after a failed render.
    // An error from progressEnd is swallowed, so the throw below passes on the plugin's own
    // exception.
    if (ctx.progress_started()) {
      try {
        progressEnd();
      } catch (...) {
      }
    }
    throw;
  }
  // Nothing needs copying if the plugin wrote straight into the host's buffer. Otherwise the
  // result lies in the context's own buffer and is written out premultiplied, as
  // getClipPreferences promises.
  if (!ctx.output_is_host_buffer() && !ctx.own_output().empty())
    pixels_to_image(ctx.own_output().data(), ctx.output_width(), ctx.output_height(), ctx.output_width(),
                    dst->view(), kPremultiplied);
  if (ctx.progress_started()) {
    try {
      progressEnd();
    } catch (...) {
    }
  }
}

// The plugin gets plain memory: the source is converted to a Pixel array, gpu_render fills a
// second one, and that is written to the host image. The vectors own what the raw pointers in g
// refer to, so they must live until gpu_render returns.
void HostweaveOFXEffect::renderVulkan(const OFX::RenderArguments& args, int depth, int src_premult) {
  Plugin* plugin = GetPlugin();
  std::unique_ptr<OFX::Image> src(source_clip_->fetchImage(args.time));
  std::unique_ptr<OFX::Image> dst(output_clip_->fetchImage(args.time));
  if (!src || !dst) return;
  std::vector<Pixel> in = image_to_pixels(src->view(), src_premult);
  const HostImageView ov = dst->view();
  // Inverted bounds could give a negative size, which would become a huge size_t in the allocation
  // below; 0 gives an empty buffer instead.
  const int ow = std::max(ov.width(), 0), oh = std::max(ov.height(), 0);
  std::vector<Pixel> out(static_cast<size_t>(ow) * oh, Pixel{});

  GPURenderContext g;
  g.framework = kGpuVulkan;
  g.input_pixels = in.data();
  g.output_pixels = out.data();
  g.width = ow;
  g.height = oh;
  g.input_row_bytes = static_cast<int32_t>(std::max(src->view().width(), 0) * sizeof(Pixel));
  g.output_row_bytes = static_cast<int32_t>(ow * sizeof(Pixel));
  // The depth of the host's clip, not of the buffers, which hold Pixel values in each case. Byte
  // gives 8, short 16 and anything else 32.
  g.bit_depth = depth == kDepthByte ? 8 : depth == kDepthShort ? 16 : 32;
  g.downsample_x = args.renderScale.x;
  g.downsample_y = args.renderScale.y;
  g.current_time = args.time;
  g.time_step = 1.0;
  g.instance_data = instance_data_;
  populateGpuParams(g, args.time, true);

  // A list leaves its elements in place as it grows, so the pixel pointers stored in g.aux_layers
  // stay valid.
  std::list<std::vector<Pixel>> aux_pixels;
  std::list<std::unique_ptr<OFX::Image>> aux_images;
  for (const std::string& id : plugin->gpu_aux_layers()) {
    try {
      OFX::Clip* clip = fetchClip(id);
      std::unique_ptr<OFX::Image> img(clip ? clip->fetchImage(args.time) : nullptr);
      // A layer that is absent, empty or fails to load gets no map entry, so the plugin can ask
      // for an id and still not find it.
      if (!img) continue;
      const HostImageView v = img->view();
      if (v.width() < 1 || v.height() < 1) continue;
      aux_pixels.push_back(image_to_pixels(v, clip->getPreMultiplication()));
      GPURenderContext::AuxLayer layer;
      layer.pixels = aux_pixels.back().data();
      layer.width = v.width();
      layer.height = v.height();
      layer.row_bytes = static_cast<int32_t>(v.width() * sizeof(Pixel));
      layer.valid = true;
      g.aux_layers[id] = layer;
      aux_images.push_back(std::move(img));
    } catch (...) {
    }
  }
  plugin->current_instance = instance_data_;
  plugin->gpu_render(g);
  plugin->current_instance = nullptr;
  pixels_to_image(out.data(), ow, oh, ow, ov, kPremultiplied);
}

// Spreads the parameters over three maps keyed by id. Booleans and choices go in with the
// integers, and compound values become several floats: a colour "tint" gives tint_r, tint_g,
// tint_b and tint_a. In the cases that test it, at_time selects the value at the given time over
// the current one.
void HostweaveOFXEffect::populateGpuParams(GPURenderContext& ctx, double time, bool at_time) {
  for (const ParamDef& def : g_params) {
    const int kind = static_cast<int>(def.type);
    // This goes by the numeric order of ParamType, so adding or moving an enum value changes which
    // entries reach the switch.
    if (kind < 0 || kind > 9) continue;
    const std::string& id = def.id;
    try {
      switch (def.type) {
        case ParamType::Float:
        case ParamType::Angle: {
          auto* p = fetchDoubleParam(id);
          ctx.float_params[id] = at_time ? p->getValueAtTime(time) : p->getValue();
          break;
        }
        case ParamType::Int: {
          auto* p = fetchIntParam(id);
          ctx.int_params[id] = at_time ? p->getValueAtTime(time) : p->getValue();
          break;
        }
        case ParamType::Bool: {
          auto* p = fetchBooleanParam(id);
          ctx.int_params[id] = (at_time ? p->getValueAtTime(time) : p->getValue()) ? 1 : 0;
          break;
        }
        case ParamType::Choice: {
          auto* p = fetchChoiceParam(id);
          ctx.int_params[id] = at_time ? p->getValueAtTime(time) : p->getValue();
          break;
        }
        case ParamType::Color: {
          // Alpha starts at 1 because an RGB parameter never sets it; the _a entry is written
          // either way.
          double r = 0, g = 0, b = 0, a = 1;
          // Must fetch the kind that define_color made, as a fetch of the other kind would fail
          // and the colour would be left out.
          if (g_ofx_color_rgba_fallback) {
            auto* p = fetchRGBAParam(id);
            if (at_time) p->getValueAtTime(time, r, g, b, a); else p->getValue(r, g, b, a);
          } else {
            auto* p = fetchRGBParam(id);
            if (at_time) p->getValueAtTime(time, r, g, b); else p->getValue(r, g, b);
          }
          ctx.float_params[id + "_r"] = r;
          ctx.float_params[id + "_g"] = g;
          ctx.float_params[id + "_b"] = b;
          ctx.float_params[id + "_a"] = a;
          break;
        }
        case ParamType::Point2D: {
          double x = 0, y = 0;
          auto* p = fetchDouble2DParam(id);
          if (at_time) p->getValueAtTime(time, x, y); else p->getValue(x, y);
          ctx.float_params[id + "_x"] = x;
          ctx.float_params[id + "_y"] = y;
          break;
        }
        case ParamType::Point3D: {
          double x = 0, y = 0, z = 0;
          fetchDouble3DParam(id)->getValueAtTime(time, x, y, z);
          ctx.float_params[id + "_x"] = x;
          ctx.float_params[id + "_y"] = y;
          ctx.float_params[id + "_z"] = z;
          break;
        }
        case ParamType::Text:
        case ParamType::FilePath: {
          auto* p = fetchStringParam(id);
          ctx.string_params[id] = at_time ? p->getValueAtTime(time) : p->getValue();
          break;
        }
        default: break;
      }
    } catch (...) {
      // An entry the host cannot give is left out of the maps.
    }
  }
}

// Pointing the host at Source for the same time lets it pass that image on without calling render.
bool HostweaveOFXEffect::isIdentity(const OFX::IsIdentityArguments& args, OFX::Clip*& identityClip,
                                    double& identityTime) {
  Plugin* plugin = GetPlugin();
  if (plugin && plugin->is_identity() && source_clip_) {
    identityClip = source_clip_;
    identityTime = args.time;
    return true;
  }
  return false;
}

namespace {
// One positive side is enough, and the callers then apply all four margins, so a negative one
// among them pulls its side inwards.
bool any_positive(const Margins& m) { return m.left > 0 || m.top > 0 || m.right > 0 || m.bottom > 0; }
}  // namespace

// The host's y grows upwards, so the bottom margin lowers y1 and the top margin raises y2. A
// source of 0 to 1920 by 0 to 1080 with margins left 10, top 20, right 30 and bottom 40 becomes
// -10 to 1950 by -40 to 1100. Returning false keeps the host's default.
bool HostweaveOFXEffect::getRegionOfDefinition(const OFX::RegionOfDefinitionArguments& args, OfxRectD& rod) {
  Plugin* plugin = GetPlugin();
  if (!plugin || !source_clip_) return false;
  const Margins m = plugin->border_expansion();
  if (!any_positive(m)) return false;
  OfxRectD r = source_clip_->getRegionOfDefinition(args.time);
  r.x1 -= m.left;
  r.y1 -= m.bottom;
  r.x2 += m.right;
  r.y2 += m.top;
  rod = r;
  return true;
}

// Grows the requested region by the same margins as the output, so that source pixels just outside
// it are there to spread into it. Without a positive margin nothing is set and the host's default
// holds.
void HostweaveOFXEffect::getRegionsOfInterest(const OFX::RegionsOfInterestArguments& args,
                                              OFX::RegionOfInterestSetter& setter) {
  Plugin* plugin = GetPlugin();
  if (!plugin || !source_clip_) return;
  const Margins m = plugin->border_expansion();
  if (!any_positive(m)) return;
  OfxRectD r = args.regionOfInterest;
  r.x1 -= m.left;
  r.y1 -= m.bottom;
  r.x2 += m.right;
  r.y2 += m.top;
  setter.setRegionOfInterest(*source_clip_, r);
}

void HostweaveOFXEffect::getFramesNeeded(const OFX::FramesNeededArguments& args, OFX::FramesNeededSetter& setter) {
  if (!g_has_temporal || !source_clip_) return;
  Plugin* plugin = GetPlugin();
  if (!plugin) return;
  const auto range = plugin->temporal_range();
  // Host times count frames, so one frame is one unit of time.
  const double d = frame_duration();
  OfxRangeD r;
  // The range counts frames before and after the current one, both as positive numbers: (2, 1) at
  // time 10 asks for 8 to 11.
  r.min = args.time - range.first * d;
  r.max = args.time + range.second * d;
  setter.setFramesNeeded(*source_clip_, r);
}

// Both render routes write premultiplied pixels, so the output must be declared that way. Frame
// varying keeps the host from reusing one frame for another when no parameter or input has
// changed.
void HostweaveOFXEffect::getClipPreferences(OFX::ClipPreferencesSetter& setter) {
  setter.setOutputPremultiplication(OFX::eImagePreMultiplied);
  Plugin* plugin = GetPlugin();
  if (plugin && plugin->varies_without_params()) setter.setOutputFrameVarying(true);
}

// Keeps an 8-bit copy of the pixels along with the bounds, scale and frame height needed to find a
// frame position in it again. The conversion runs on a local buffer and the lock covers only the
// swap, so readers wait briefly and never see a half-filled copy.
void HostweaveOFXEffect::captureSampleCache(const ImageBuf& pixels, const OfxRectI& bounds, OfxPointD scale,
                                            double time) {
  const int w = bounds.x2 - bounds.x1;
  const int h = bounds.y2 - bounds.y1;
  // Pixels that do not cover the bounds would be read past their end below. On this return the
  // previous copy stays in use.
  if (!pixels.usable() || w < 1 || h < 1 || pixels.width < w || pixels.height < h) return;
  std::vector<uint8_t> bytes(static_cast<size_t>(w) * h * 4);
  // Rounds to the nearest byte: 0.5 gives 128, and 1.0 gives 255.5, which is cut to 255. Written
  // as !(v > 0), the test also turns NaN into 0, whose cast to an integer would be undefined.
  auto to_byte = [](float c) {
    double v = 255.0 * c + 0.5;
    if (!(v > 0)) v = 0;
    if (v > 255) v = 255;
    return static_cast<uint8_t>(v);
  };
  for (int y = 0; y < h; ++y) {
    const Pixel* row = pixels.row(y);
    uint8_t* dst = bytes.data() + static_cast<size_t>(y) * w * 4;
    for (int x = 0; x < w; ++x) {
      dst[4 * x + 0] = to_byte(row[x].r);
      dst[4 * x + 1] = to_byte(row[x].g);
      dst[4 * x + 2] = to_byte(row[x].b);
      dst[4 * x + 3] = to_byte(row[x].a);
    }
  }
  double frame_height = 0;
  try {
    const OfxRectD r = source_clip_->getRegionOfDefinition(time);
    frame_height = r.y2 - r.y1;
  } catch (...) {
    // Zero stands for an unknown height; sampleSourcePixel then returns false, as it cannot flip y
    // without it.
    frame_height = 0;
  }
  std::lock_guard<std::mutex> lock(sample_mutex_);
  // The old pixels end up in bytes, which was declared before the lock and so is freed after the
  // lock is released.
  sample_pixels_.swap(bytes);
  sample_width_ = w;
  sample_height_ = h;
  sample_origin_x_ = bounds.x1;
  sample_origin_y_ = bounds.y1;
  sample_scale_x_ = scale.x;
  sample_scale_y_ = scale.y;
  sample_frame_height_ = frame_height;
}

// Takes x and y in full-size frame units with y downwards from the top, and returns the colour
// with alpha divided out. With frame height 1080, scale 0.5 and origin 0, the point (301, 100)
// lands in column 150, row 490.
bool HostweaveOFXEffect::sampleSourcePixel(float x, float y, float out[4]) {
  std::lock_guard<std::mutex> lock(sample_mutex_);
  if (sample_pixels_.empty() || !(sample_frame_height_ > 0)) return false;
  const double fx = std::floor(x * sample_scale_x_) - sample_origin_x_;
  const double fy = std::floor((sample_frame_height_ - y) * sample_scale_y_) - sample_origin_y_;
  // Tested while still double, since casting a negative or NaN value to size_t is undefined.
  if (!(fx >= 0 && fx < sample_width_) || !(fy >= 0 && fy < sample_height_)) return false;
  const size_t i = (static_cast<size_t>(fy) * sample_width_ + static_cast<size_t>(fx)) * 4;
  const float a = sample_pixels_[i + 3] / 255.f;
  // Divides by 1 where alpha is 0, to avoid a division by zero. A colour byte of 64 with alpha 128
  // gives 0.5.
  const float d = a > 0 ? a : 1.f;
  out[0] = sample_pixels_[i] / 255.f / d;
  out[1] = sample_pixels_[i + 1] / 255.f / d;
  out[2] = sample_pixels_[i + 2] / 255.f / d;
  out[3] = a;
  return true;
}

void HostweaveOFXEffect::purgeCaches() {
  // The pointer may be null, and the scratch pool is released either way.
  if (Plugin* plugin = PluginIfCreated()) plugin->on_purge_caches();
  filters_detail::ReleaseScratchPool();
}

}  // namespace ofx
}  // namespace hostweave
