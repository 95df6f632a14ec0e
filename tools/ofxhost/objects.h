// The objects the test host hands to a plug-in as opaque handles: effects
// (descriptors and instances), parameter sets and parameters, clips, images.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "src/ofx/abi/ofx_abi.h"
#include "tools/ofxhost/frame_decode_ahead.h"
#include "tools/ofxhost/pixels.h"
#include "tools/ofxhost/props.h"

namespace ofxhost {

struct HostConfig {
  bool animate_strings = true;   // OfxParamHostPropSupportsStringAnimation
  bool nested_changes = true;    // plug-in sets trigger a nested InstanceChanged
  bool overlays = false;         // OfxImageEffectPropSupportsOverlays
  bool rescan = false;           // load, describe and unload once before the real load
  std::set<std::string> alpha_clips;  // input clips delivered as one-component Alpha images
  double cancel_at = -1.0;       // progress fraction at which the "user" cancels
  long cancel_at_call = -1;      // 1-based progressUpdate call at which the "user" cancels
  bool print_progress = false;   // one stdout line per progressUpdate
  std::atomic<long> progress_calls{0};  // progressUpdate calls so far
  bool answer_yes = true;        // reply to question messages
  double fps = 25.0;
  double render_scale = 1.0;     // proxy renders: images and windows shrink, canonical sizes stay
  Depth depth = Depth::Float;
  bool top_down = false;         // negative row bytes
  int row_padding = 0;
  bool decode_ahead = true;      // input frames decoded ahead of sequential reads
  std::atomic<double> current_time{0.0};  // the time line's position; the plug-in may move it
};
HostConfig &config();

enum class ValueKind { None, Int, Double, String };

struct ParamValue {
  double n[4] = {0, 0, 0, 0};
  std::string s;
};

struct EffectObj;

struct ParamObj {
  unsigned magic = 0;
  std::string name;
  std::string type;
  PropertySet *props = nullptr;
  EffectObj *owner = nullptr;
  bool is_instance = false;
  ValueKind kind = ValueKind::None;
  int dim = 0;
  ParamValue value;                    // the static value
  std::map<double, ParamValue> keys;   // keys by time, when the parameter animates
  ~ParamObj();
};

struct ParamSetObj {
  unsigned magic = 0;
  EffectObj *owner = nullptr;
  std::vector<std::unique_ptr<ParamObj>> params;  // definition order
  ParamObj *find(const std::string &name) const;
};

// A sequence of frames feeding one input clip.
struct FrameSource {
  std::vector<std::string> paths;
  int width = 0;
  int height = 0;
  bool opaque = true;
  std::mutex cache_mutex;  // render threads share the cache
  std::map<int, std::shared_ptr<const FloatImage>> cache;
  // Loads frame `index` (cached); false with a message for a bad file.
  bool frame(int index, std::shared_ptr<const FloatImage> &out, std::string &err);
  // Decodes frames ahead of a reader (frame_decode_ahead.h); null: none. Last,
  // so that its threads stop before the cache goes.
  std::unique_ptr<FrameDecodeAhead> ahead;
};

struct ClipObj {
  unsigned magic = 0;
  std::string name;
  PropertySet *props = nullptr;
  EffectObj *owner = nullptr;
  bool is_instance = false;
  FrameSource *source = nullptr;  // null: unconnected (or Output)
  ~ClipObj();
};

// One render in flight: the output pixels clipGetImage(Output) hands to it.
struct OutputInFlight {
  double time = 0;
  std::thread::id thread;
  PixelBuffer *pixels = nullptr;
};

struct EffectObj {
  unsigned magic = 0;
  bool is_instance = false;
  std::string context;  // "" for the root descriptor
  PropertySet *props = nullptr;
  ParamSetObj params;
  std::vector<std::unique_ptr<ClipObj>> clips;
  // Renders in flight (see begin_output); the same time may be in flight on
  // several threads at once.
  std::mutex outputs_mutex;
  std::vector<OutputInFlight> outputs;
  bool progress_open = false;
  int duration = 1;  // frames of the clip the instance sees
  ~EffectObj();
  ClipObj *find_clip(const std::string &name) const;
};

struct ImageObj {
  PropertySet *props = nullptr;
  std::thread::id fetched_by;
  PixelBuffer own;  // source images own their pixels; output images point at the render buffer
};

struct MemoryObj {
  unsigned magic = 0;
  void *data = nullptr;
  size_t size = 0;
  int locks = 0;
};

std::unique_ptr<EffectObj> new_effect(bool instance, const std::string &context, const std::string &what);
EffectObj *effect_from_handle(const void *h);  // nullptr if not a live effect
ParamSetObj *param_set_from_handle(OfxParamSetHandle h);
ParamObj *param_from_handle(OfxParamHandle h);
ClipObj *clip_from_handle(OfxImageClipHandle h);
void enroll_param(ParamObj *p);
void enroll_clip(ClipObj *c);

// Parameters.
ValueKind value_kind(const std::string &type, int &dim);
void define_param_props(PropertySet &ps, const std::string &type, const std::string &name);
bool param_animates(const ParamObj &p);
ParamValue param_value_at(const ParamObj &p, double t);
void param_set_static(ParamObj &p, const ParamValue &v);
void param_set_key(ParamObj &p, double t, const ParamValue &v);
std::unique_ptr<ParamObj> instantiate_param(const ParamObj &desc, EffectObj *owner);
// Formats a value ("1.5", "0.1,0.2,0.3", quoted text).
std::string format_value(const ParamObj &p, const ParamValue &v);

// Renders in flight. A render registers its output on its own thread before
// the Render action and withdraws it after; an interactive host may render
// the same time on two threads at once (a viewer and a press), so each render
// is known by its pixels and its thread, not by its time alone.
void begin_output(EffectObj &e, double time, PixelBuffer *pixels);
void end_output(EffectObj &e, const PixelBuffer *pixels);
// The pixels a fetch of Output at `time` on the calling thread gets: this
// thread's render at that time; else the one render at that time (fetched
// from a helper thread of the plug-in); else, with one render in flight, that
// render's pixels with `other_time` set to its time; else null.
PixelBuffer *output_for_fetch(EffectObj &e, double time, double *other_time);

// Clips.
void define_clip_props(PropertySet &ps, const std::string &name);
std::unique_ptr<ClipObj> instantiate_clip(const ClipObj &desc, EffectObj *owner, FrameSource *source);

// Images handed out so far and not released (for the end-of-action check).
// Images the calling thread fetched and has not released.
int live_image_count();
// Releases those images (after a warning); keeps the host tidy.
void release_all_images();

const OfxParameterSuiteV1 *parameter_suite();
const OfxImageEffectSuiteV1 *image_effect_suite();
const void *fetch_suite(OfxPropertySetHandle host, const char *name, int version);
OfxHost *host_record();

// Sends the nested InstanceChanged that a plug-in's own value change causes.
void notify_plugin_edit(ParamObj &p, double time);

}  // namespace ofxhost
