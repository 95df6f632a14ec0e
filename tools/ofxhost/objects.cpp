/*
 * Tracks which effects, parameter sets, parameters and clips are alive, and turns the raw handles
 * a plug-in passes back into typed pointers or null. Creation stamps a magic number on the object
 * and puts its address in one process-wide set; destruction takes the address out again, and the
 * handle lookups consult both. The other half matches fetches of the output image to the renders
 * in flight, a list kept per effect under that effect's own mutex.
 */
#include "tools/ofxhost/objects.h"

#include <algorithm>
#include <cmath>

#include <mutex>
#include <set>

#include "tools/ofxhost/image_io.h"

namespace ofxhost {
namespace {

constexpr unsigned kEffectMagic = 0x45464654;    // "EFFT"
constexpr unsigned kParamSetMagic = 0x50534554;  // "PSET"
constexpr unsigned kParamMagic = 0x5041524d;     // "PARM"
constexpr unsigned kClipMagic = 0x434c4950;      // "CLIP"

// Every handle a plug-in passes back is checked against the objects alive,
// so a stale or foreign pointer answers kOfxStatErrBadHandle instead of crashing.
std::mutex &registry_mutex() {
  static std::mutex m;
  return m;
}
std::set<const void *> &registry() {
  static std::set<const void *> s;
  return s;
}
void enroll(const void *p) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry().insert(p);
}
void withdraw(const void *p) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry().erase(p);
}
bool enrolled(const void *p) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  return p && registry().count(p) != 0;
}

}  // namespace

HostConfig &config() {
  static HostConfig c;
  return c;
}

ParamObj::~ParamObj() {
  // Leaves the registry first, so a handle lookup already fails while the members are being torn
  // down.
  withdraw(this);
  magic = 0;
  delete_property_set(props);
}

void begin_output(EffectObj &e, double time, PixelBuffer *pixels) {
  std::lock_guard<std::mutex> lock(e.outputs_mutex);
  e.outputs.push_back(OutputInFlight{time, std::this_thread::get_id(), pixels});
}

void end_output(EffectObj &e, const PixelBuffer *pixels) {
  std::lock_guard<std::mutex> lock(e.outputs_mutex);
  // Matches on the pixel pointer alone, because time and thread need not be unique; a pointer that
  // was never registered leaves the list unchanged.
  auto it = std::find_if(e.outputs.begin(), e.outputs.end(), [&](const OutputInFlight &o) { return o.pixels == pixels; });
  if (it != e.outputs.end()) e.outputs.erase(it);
}

// With threads A and B both rendering time 5, each gets its own pixels, while a helper thread C
// finds two candidates and gets null. With a single render at time 5, a fetch at time 7 returns
// its pixels and sets other_time to 5; on the other paths other_time is not written.
PixelBuffer *output_for_fetch(EffectObj &e, double time, double *other_time) {
  std::lock_guard<std::mutex> lock(e.outputs_mutex);
  const std::thread::id self = std::this_thread::get_id();
  PixelBuffer *at_time = nullptr;
  int renders_at_time = 0;
  for (const OutputInFlight &o : e.outputs) {
    // The tolerance lets times that differ only by rounding count as the same time.
    if (std::fabs(time - o.time) > 1e-6) continue;
    if (o.thread == self) return o.pixels;
    at_time = o.pixels;
    ++renders_at_time;
  }
  if (renders_at_time == 1) return at_time;
  if (renders_at_time == 0 && e.outputs.size() == 1) {
    if (other_time) *other_time = e.outputs.front().time;
    return e.outputs.front().pixels;
  }
  return nullptr;
}

ParamObj *ParamSetObj::find(const std::string &name) const {
  for (const auto &p : params) {
    if (p->name == name) return p.get();
  }
  return nullptr;
}

ClipObj::~ClipObj() {
  withdraw(this);
  magic = 0;
  delete_property_set(props);
}

EffectObj::~EffectObj() {
  withdraw(this);
  // The parameter set is embedded in the effect but was enrolled under its own address, so it has
  // to be withdrawn separately.
  withdraw(&params);
  magic = 0;
  params.magic = 0;
  // Parameters and clips are destroyed here, before the effect's property set; left to the
  // implicit member destruction they would go after it.
  params.params.clear();
  clips.clear();
  delete_property_set(props);
}

ClipObj *EffectObj::find_clip(const std::string &name) const {
  for (const auto &c : clips) {
    if (c->name == name) return c.get();
  }
  return nullptr;
}

std::unique_ptr<EffectObj> new_effect(bool instance, const std::string &context, const std::string &what) {
  auto e = std::make_unique<EffectObj>();
  e->magic = kEffectMagic;
  e->is_instance = instance;
  e->context = context;
  e->props = new_property_set(what);
  e->params.magic = kParamSetMagic;
  e->params.owner = e.get();
  enroll(e.get());
  enroll(&e->params);
  return e;
}

EffectObj *effect_from_handle(const void *h) {
  auto *e = static_cast<EffectObj *>(const_cast<void *>(h));
  // The registry is asked before magic is read, so a dead pointer is never dereferenced. The magic
  // then rejects a live object of another kind, since all kinds share one registry.
  if (!enrolled(e) || e->magic != kEffectMagic) return nullptr;
  return e;
}

ParamSetObj *param_set_from_handle(OfxParamSetHandle h) {
  auto *s = reinterpret_cast<ParamSetObj *>(h);
  if (!enrolled(s) || s->magic != kParamSetMagic) return nullptr;
  return s;
}

ParamObj *param_from_handle(OfxParamHandle h) {
  auto *p = reinterpret_cast<ParamObj *>(h);
  if (!enrolled(p) || p->magic != kParamMagic) return nullptr;
  return p;
}

ClipObj *clip_from_handle(OfxImageClipHandle h) {
  auto *c = reinterpret_cast<ClipObj *>(h);
  if (!enrolled(c) || c->magic != kClipMagic) return nullptr;
  return c;
}

void enroll_param(ParamObj *p) {
  // The address is what gets enrolled, so the object must already be at its final place on the
  // heap; its destructor withdraws it.
  p->magic = kParamMagic;
  enroll(p);
}

void enroll_clip(ClipObj *c) {
  c->magic = kClipMagic;
  enroll(c);
}

bool FrameSource::frame(int index, std::shared_ptr<const FloatImage> &out, std::string &err) {
  if (index < 0 || index >= static_cast<int>(paths.size())) {
    err = "frame " + std::to_string(index) + " is outside the sequence";
    return false;
  }
  return serve_source_frame(*this, index, out, err);
}

}  // namespace ofxhost
