// The render context of the OpenFX build: host images in and out as float
// pixels, parameter reads at the render time, per-frame records, progress,
// log and the instance's result cache.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/render_context.h"
#include "src/ofx/effect_instance.h"
#include "src/ofx/pixel_convert.h"

namespace hostweave {
namespace ofx {

// Serves one render: the constructor takes the effect, source clip, host images, time and scale,
// and the effect code then asks for pixels and parameter values through the RenderContext
// interface. The members hold converted pixels and fetched host images, so that storage lives as
// long as the context and goes with it. The cache is only referenced, which lets results outlast a
// single render. Sizes and offsets are plain fields read by the inline getters and are zero unless
// set.
class OFXRenderContext : public RenderContext {
 public:
  OFXRenderContext(HostweaveOFXEffect* effect, OFX::Clip* source_clip, OFX::Image* source_image,
                   OFX::Image* output_image, int bit_depth, int premultiplication, double time,
                   OFXEffectCache& cache, double downsample_x, double downsample_y);
  ~OFXRenderContext() override;

  ImageBuf input() override;
  ImageBuf output() override;
  ImageBuf get_layer(const std::string& id) override;
  ImageBuf alloc_image(int w, int h) override;
  int width() override { return source_width_; }
  int height() override { return source_height_; }
  int output_width() override { return output_width_; }
  int output_height() override { return output_height_; }
  int comp_width() override;
  int comp_height() override;
  int input_offset_x() override { return input_offset_x_; }
  int input_offset_y() override { return input_offset_y_; }
  int output_origin_x() override;
  int output_origin_y() override;
  double get_float(const std::string& id) override;
  int get_int(const std::string& id) override;
  bool get_bool(const std::string& id) override;
  int get_choice(const std::string& id) override;
  Pixel get_color(const std::string& id) override;
  std::pair<double, double> get_point2d(const std::string& id) override;
  std::tuple<double, double, double> get_point3d(const std::string& id) override;
  // Angles take the same path as floats, so both calls give the same number for one id, with no
  // unit conversion here.
  double get_angle(const std::string& id) override { return get_float(id); }
  std::string get_string(const std::string& id) override;
  bool get_arbitrary_raw(const std::string& id, void* dst, size_t n) override;
  bool get_arbitrary_data(const std::string& id, std::vector<uint8_t>& out) override;
  bool get_arbitrary_data_at_time(const std::string& id, double time, std::vector<uint8_t>& out) override;
  bool get_float_at_time(const std::string& id, double time, double& v) override;
  bool get_point2d_at_time(const std::string& id, double time, double& x, double& y) override;
  bool set_arbitrary_raw(const std::string& id, const void* src, size_t n) override;
  const std::vector<ParamDef>& param_schema() const override;
  ImageBuf get_frame_at_time(double t) override;
  double current_time() override { return time_; }
  // OpenFX time counts in frames, so the next frame is current_time() + 1 whatever the frame rate:
  // 10 becomes 11 at 24 or at 60 frames per second.
  double time_step() override { return 1.0; }
  double frame_rate() override { return frame_rate_; }
  double downsample_x() override { return downsample_x_; }
  double downsample_y() override { return downsample_y_; }
  double pixel_aspect_ratio() override;
  int host_bit_depth() override;
  bool progress(double fraction) override;
  bool is_cancelled() override;
  // OpenFX images have their origin at the bottom left, so y grows upwards.
  bool output_y_up() override { return true; }
  int host_type() override { return 2; }
  // Returns exactly the pointer last given to set_instance_data, or null before that; the caller
  // must know its real type.
  void* instance_data_raw() override { return instance_data_; }
  void set_instance_data(void* data) override { instance_data_ = data; }
  void log(LogLevel level, const std::string& text) override;
  // Results are held as shared_ptr<void>, so one cache can hold any type, and a caller's copy
  // keeps its result alive whatever the cache does with its own.
  std::shared_ptr<void> compute_cached_impl(const std::string& name, uint64_t hash,
                                            const std::function<std::shared_ptr<void>()>& factory) override;

  // For the render action.
  bool progress_started() const { return progress_started_; }
  bool output_is_host_buffer() const { return output_is_host_buffer_; }
  const std::vector<Pixel>& own_output() const { return output_pixels_; }

 private:
  std::vector<uint8_t> arbitrary_bytes(const std::string& id, double t);
  // Takes over the image. The types of keep and into match both the layer and the temporal stores
  // below, so one routine can fill either pair.
  ImageBuf store_converted(const std::string& key, std::unique_ptr<OFX::Image> image, int premult,
                           std::list<std::unique_ptr<OFX::Image>>& keep, std::map<std::string, std::vector<Pixel>>& into);

  HostweaveOFXEffect* effect_;
  OFX::Clip* source_clip_;
  OFX::Image* output_image_;
  int bit_depth_;
  int premultiplication_;
  double time_;
  // A reference, so the cache must outlive this context.
  OFXEffectCache& cache_;
  void* instance_data_ = nullptr;
  double frame_rate_ = 24;
  // These have no default value, unlike the sizes below, so the constructor has to set them.
  double downsample_x_, downsample_y_;
  int source_width_ = 0, source_height_ = 0;
  int output_width_ = 0, output_height_ = 0;
  int input_offset_x_ = 0, input_offset_y_ = 0;
  bool progress_started_ = false;
  bool output_is_host_buffer_ = false;
  std::vector<Pixel> input_pixels_;  // converted input, when the host's rows cannot be read in place
  ImageBuf input_view_;
  std::vector<Pixel> output_pixels_;
  // List nodes never move, so adding another buffer leaves earlier ones where they are; resizing a
  // buffer that is in use would still break pointers into it.
  std::list<std::vector<Pixel>> scratch_;
  std::map<std::string, std::vector<Pixel>> layer_pixels_;
  std::map<std::string, std::vector<Pixel>> temporal_pixels_;
  // Destroying an OFX::Image hands it back to the host, so a view into its rows is good only while
  // the image stays in this list.
  std::list<std::unique_ptr<OFX::Image>> layer_images_;
  std::list<std::unique_ptr<OFX::Image>> temporal_images_;
};

}  // namespace ofx
}  // namespace hostweave
