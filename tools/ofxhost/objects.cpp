#include "tools/ofxhost/objects.h"

#include <algorithm>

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
  withdraw(this);
  magic = 0;
  delete_property_set(props);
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
  withdraw(&params);
  magic = 0;
  params.magic = 0;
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
