// The image-effect suite: property and parameter sets of effects, clips,
// images and image memory.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tools/ofxhost/diag.h"
#include "tools/ofxhost/objects.h"

namespace ofxhost {
namespace {

constexpr unsigned kMemoryMagic = 0x4d454d4f;  // "MEMO"

// Guards both images() and memories(). It is not recursive: code that holds it must not call
// memory_arg, live_image_count or release_all_images.
std::mutex &image_mutex() {
  static std::mutex m;
  return m;
}
// Images handed to the plug-in and not yet released, keyed by property set because that pointer is
// the handle the plug-in gives back. The map owns the ImageObj; the property set has to be deleted
// separately.
std::map<PropertySet *, std::unique_ptr<ImageObj>> &images() {
  static std::map<PropertySet *, std::unique_ptr<ImageObj>> m;
  return m;
}
// Live allocations. A handle is looked up here before anything is read through it.
std::set<MemoryObj *> &memories() {
  static std::set<MemoryObj *> s;
  return s;
}

// Returns null for a bad handle, after a warning that names the suite function and the action in
// progress. Callers turn the null into an error status.
EffectObj *effect_arg(OfxImageEffectHandle h, const char *fn) {
  EffectObj *e = effect_from_handle(h);
  if (!e) warn("%s: bad image effect handle %p (during %s)", fn, static_cast<void *>(h), current_action());
  return e;
}

// The set records buf.data() as a plain pointer, so `buf` has to outlive it. It is either the
// ImageObj's own buffer or the Output buffer of the render in flight.
PropertySet *make_image_props(const ClipObj &clip, PixelBuffer &buf, double time, const std::string &premult) {
  PropertySet *ps = new_property_set("image of clip " + clip.name);
  define_string(*ps, kOfxPropType, {kOfxTypeImage}, 1, true);
  define_string(*ps, kOfxImageEffectPropPixelDepth, {depth_to_ofx(buf.depth)}, 1, true);
  define_string(*ps, kOfxImageEffectPropComponents, {buf.comps == 1 ? kOfxImageComponentAlpha : kOfxImageComponentRGBA},
                1, true);
  define_string(*ps, kOfxImageEffectPropPreMultiplication, {premult}, 1, true);
  define_double(*ps, kOfxImageEffectPropRenderScale, {config().render_scale, config().render_scale}, 2, true);
  define_double(*ps, kOfxImagePropPixelAspectRatio, {1.0}, 1, true);
  define_pointer(*ps, kOfxImagePropData, buf.data(), true);
  // Bounds are x1, y1, x2, y2 with the upper edges exclusive: a 1920 by 1080 buffer gives 0, 0,
  // 1920, 1080.
  define_int(*ps, kOfxImagePropBounds, {0, 0, buf.width, buf.height}, 4, true);
  define_int(*ps, kOfxImagePropRegionOfDefinition, {0, 0, buf.width, buf.height}, 4, true);
  define_int(*ps, kOfxImagePropRowBytes, {buf.row_bytes()}, 1, true);
  define_string(*ps, kOfxImagePropField, {kOfxImageFieldNone}, 1, true);
  char id[96];
  // Clip "Source" at time 12 gets the identifier "Source@12".
  snprintf(id, sizeof id, "%s@%.6g", clip.name.c_str(), time);
  define_string(*ps, kOfxImagePropUniqueIdentifier, {id}, 1, true);
  return ps;
}

OfxStatus getPropertySet(OfxImageEffectHandle h, OfxPropertySetHandle *props) {
  EffectObj *e = effect_arg(h, "getPropertySet");
  if (!e || !props) return kOfxStatErrBadHandle;
  *props = handle_of(e->props);
  return kOfxStatOK;
}

// The handle is the address of the params member inside the effect, so it is valid just as long as
// the effect object.
OfxStatus getParamSet(OfxImageEffectHandle h, OfxParamSetHandle *set) {
  EffectObj *e = effect_arg(h, "getParamSet");
  if (!e || !set) return kOfxStatErrBadHandle;
  *set = reinterpret_cast<OfxParamSetHandle>(&e->params);
  return kOfxStatOK;
}

// Adds a clip to a context's descriptor. Defining the same name again is not an error: it returns
// the properties of the first definition. `props` may be null.
OfxStatus clipDefine(OfxImageEffectHandle h, const char *name, OfxPropertySetHandle *props) {
  EffectObj *e = effect_arg(h, "clipDefine");
  if (!e) return kOfxStatErrBadHandle;
  // Rejects an instance, a descriptor that has no context yet, and a call during another action;
  // strcmp gives non-zero when the action names differ.
  if (e->is_instance || e->context.empty() || strcmp(current_action(), kOfxImageEffectActionDescribeInContext)) {
    warn("clipDefine: clips may only be defined on the describe-in-context handle, during that action");
    return kOfxStatErrBadHandle;
  }
  if (!name || !*name) {
    warn("clipDefine: null or empty clip name");
    return kOfxStatErrValue;
  }
  if (ClipObj *c = e->find_clip(name)) {
    if (props) *props = handle_of(c->props);
    return kOfxStatOK;
  }
  auto c = std::make_unique<ClipObj>();
  c->name = name;
  c->owner = e;
  c->props = new_property_set("clip " + c->name);
  define_clip_props(*c->props, name);
  // Enrolled by address. Moving the unique_ptr into e->clips below does not move the ClipObj, so
  // the address holds.
  enroll_clip(c.get());
  if (props) *props = handle_of(c->props);
  e->clips.push_back(std::move(c));
  return kOfxStatOK;
}

// The clip handle is the ClipObj's address. An unknown name is traced and not warned about, so it
// does not raise warning_count().
OfxStatus clipGetHandle(OfxImageEffectHandle h, const char *name, OfxImageClipHandle *clip,
                        OfxPropertySetHandle *props) {
  EffectObj *e = effect_arg(h, "clipGetHandle");
  if (!e) return kOfxStatErrBadHandle;
  if (!e->is_instance) {
    warn("clipGetHandle: called on a descriptor (clips are fetched from instances)");
    return kOfxStatErrBadHandle;
  }
  if (!name || !clip) return kOfxStatErrValue;
  ClipObj *c = e->find_clip(name);
  if (!c) {
    trace("clipGetHandle: no clip '%s' in this context", name);
    return kOfxStatErrUnknown;
  }
  *clip = reinterpret_cast<OfxImageClipHandle>(c);
  if (props) *props = handle_of(c->props);
  return kOfxStatOK;
}

OfxStatus clipGetPropertySet(OfxImageClipHandle h, OfxPropertySetHandle *props) {
  ClipObj *c = clip_from_handle(h);
  if (!c || !props) {
    warn("clipGetPropertySet: bad clip handle");
    return kOfxStatErrBadHandle;
  }
  *props = handle_of(c->props);
  return kOfxStatOK;
}

// Hands out the clip's image at `time`. Output yields the buffer of the render in flight; other
// clips are decoded, scaled and converted into a buffer the ImageObj owns. The region argument is
// ignored and the whole frame is returned. The image stays in images() until clipReleaseImage or
// release_all_images takes it out.
OfxStatus clipGetImage(OfxImageClipHandle h, OfxTime time, const OfxRectD *, OfxPropertySetHandle *out) {
  ClipObj *c = clip_from_handle(h);
  if (!c || !out) {
    warn("clipGetImage: bad clip handle (during %s)", current_action());
    return kOfxStatErrBadHandle;
  }
  // A NaN would pass the range test below, as both comparisons are false for it, and then be cast
  // to int.
  if (!std::isfinite(time)) {
    warn("clipGetImage: clip '%s' asked at a time that is not finite", c->name.c_str());
    return kOfxStatErrValue;
  }
  EffectObj *e = c->owner;
  auto img = std::make_unique<ImageObj>();
  PixelBuffer *buf = nullptr;
  std::string premult = get_string(*c->props, kOfxImageEffectPropPreMultiplication, 0, kOfxImageOpaque);
  if (c->name == kOfxImageEffectOutputClipName) {
    double other_time = time;
    buf = output_for_fetch(*e, time, &other_time);
    // A fetch at another time than the one being rendered still succeeds, but is counted as a
    // warning.
    if (buf && other_time != time) warn("clipGetImage: Output fetched at %g while rendering %g", time, other_time);
    if (!buf) {
      trace("clipGetImage: no render in flight takes Output at %g", time);
      return kOfxStatFailed;
    }
  } else {
    if (!c->source) return kOfxStatFailed;
    // Nearest frame, with halves going up: 2.4 gives 2 and 2.5 gives 3. Times outside the clip
    // fail and are not clamped: with 10 frames, 9.5 rounds to 10 and is refused.
    const double rounded = std::floor(time + 0.5);
    std::shared_ptr<const FloatImage> frame;
    std::string err;
    if (rounded < 0 || rounded >= static_cast<double>(c->source->paths.size())) return kOfxStatFailed;
    if (!c->source->frame(static_cast<int>(rounded), frame, err)) {
      fprintf(stderr, "kx2-ofxhost: error: %s\n", err.c_str());
      return kOfxStatFailed;
    }
    // Starts from the host's depth, then lets the clip's own pixel depth property replace it.
    Depth d = config().depth;
    depth_from_ofx(get_string(*c->props, kOfxImageEffectPropPixelDepth, 0, ""), d);
    const int comps =
        get_string(*c->props, kOfxImageEffectPropComponents, 0, "") == kOfxImageComponentAlpha ? 1 : 4;
    // Scales into a new image because the decoded frame is const and shared. Pointing `frame` at
    // the result makes the sizes used below the scaled ones.
    if (config().render_scale != 1.0) {
      auto small = std::make_shared<FloatImage>();
      resample(*frame, scaled_size(frame->width, config().render_scale),
               scaled_size(frame->height, config().render_scale), *small);
      frame = small;
    }
    if (frame->width > 0 && frame->height > 0)
      reuse_pooled_memory(img->own, buffer_bytes(frame->width, frame->height, d, config().row_padding, comps));
    // fill_from_float below writes every pixel of a buffer the frame's size.
    if (!make_buffer(frame->width, frame->height, d, config().top_down, config().row_padding, img->own, err, comps,
                     false)) {
      fprintf(stderr, "kx2-ofxhost: error: clip %s: %s\n", c->name.c_str(), err.c_str());
      return kOfxStatFailed;
    }
    fill_from_float(img->own, *frame);
    buf = &img->own;
  }
  // Has to wait until the buffer is final, since the set records its address and row size. Moving
  // `img` into the map afterwards moves only the pointer.
  img->props = make_image_props(*c, *buf, time, premult);
  // live_image_count and release_all_images select by this id, so one thread's cleanup leaves the
  // images of other threads alone.
  img->fetched_by = std::this_thread::get_id();
  *out = handle_of(img->props);
  std::lock_guard<std::mutex> lock(image_mutex());
  images()[img->props] = std::move(img);
  return kOfxStatOK;
}

// Takes the image out of the map under the lock and does the rest without it. The handle is only
// compared with the keys, so a second release finds no entry and gets an error instead of reading
// freed memory.
OfxStatus clipReleaseImage(OfxPropertySetHandle h) {
  std::unique_ptr<ImageObj> img;
  {
    std::lock_guard<std::mutex> lock(image_mutex());
    auto it = images().find(reinterpret_cast<PropertySet *>(h));
    if (it == images().end()) {
      warn("clipReleaseImage: %p is not an image this host handed out (released twice?)", static_cast<void *>(h));
      return kOfxStatErrBadHandle;
    }
    img = std::move(it->second);
    images().erase(it);
  }
  // `own` is empty for Output images, whose pixels belong to the render, so the guard check covers
  // source images only.
  if (!img->own.mem.empty() && !img->own.guards_intact()) {
    warn("a source image was written outside its pixels (row padding or guard bytes changed)");
  }
  recycle_buffer(img->own);
  delete_property_set(img->props);
  return kOfxStatOK;
}

// Output reports the project size and other clips the size of their source frames. The time is
// ignored and render_scale is not applied here.
OfxStatus clipGetRegionOfDefinition(OfxImageClipHandle h, OfxTime, OfxRectD *bounds) {
  ClipObj *c = clip_from_handle(h);
  if (!c || !bounds) return kOfxStatErrBadHandle;
  FrameSource *src = c->source;
  if (c->name == kOfxImageEffectOutputClipName) {
    const double w = get_double(*c->owner->props, kOfxImageEffectPropProjectSize, 0, 0);
    const double hh = get_double(*c->owner->props, kOfxImageEffectPropProjectSize, 1, 0);
    *bounds = OfxRectD{0, 0, w, hh};
    return kOfxStatOK;
  }
  if (!src) return kOfxStatFailed;
  *bounds = OfxRectD{0, 0, static_cast<double>(src->width), static_cast<double>(src->height)};
  return kOfxStatOK;
}

// Returns 0, which tells the plug-in to carry on, even when the handle is bad.
int abort_effect(OfxImageEffectHandle h) {
  if (!effect_from_handle(h)) warn("abort: bad image effect handle");
  return 0;
}

// A null effect handle is accepted, but one that is not null has to be valid.
OfxStatus imageMemoryAlloc(OfxImageEffectHandle h, size_t n, OfxImageMemoryHandle *out) {
  if (h && !effect_from_handle(h)) return kOfxStatErrBadHandle;
  if (!out) return kOfxStatErrValue;
  // The limit is 2^36 bytes, or 64 GiB; anything larger fails before it reaches the allocator.
  if (n > (size_t(1) << 36)) return kOfxStatErrMemory;
  void *p = nullptr;
  // A request for 0 bytes allocates 1, because posix_memalign may return null for size 0. The
  // MemoryObj still records the size as 0.
  if (posix_memalign(&p, 16, n ? n : 1) != 0) return kOfxStatErrMemory;
  auto *m = new MemoryObj{kMemoryMagic, p, n, 0};
  std::lock_guard<std::mutex> lock(image_mutex());
  memories().insert(m);
  *out = reinterpret_cast<OfxImageMemoryHandle>(m);
  return kOfxStatOK;
}

MemoryObj *memory_arg(OfxImageMemoryHandle h) {
  auto *m = reinterpret_cast<MemoryObj *>(h);
  std::lock_guard<std::mutex> lock(image_mutex());
  return memories().count(m) ? m : nullptr;
}

OfxStatus imageMemoryFree(OfxImageMemoryHandle h) {
  MemoryObj *m = memory_arg(h);
  if (!m) {
    warn("imageMemoryFree: bad memory handle");
    return kOfxStatErrBadHandle;
  }
  {
    std::lock_guard<std::mutex> lock(image_mutex());
    // Unregistered before it is freed. The other way round, another thread could get a new
    // MemoryObj at the same address and lose its entry here.
    memories().erase(m);
  }
  free(m->data);
  delete m;
  return kOfxStatOK;
}

// Locks are counted, and the block does not move, so repeated locks return the same pointer.
OfxStatus imageMemoryLock(OfxImageMemoryHandle h, void **ptr) {
  MemoryObj *m = memory_arg(h);
  if (!m || !ptr) return kOfxStatErrBadHandle;
  ++m->locks;
  *ptr = m->data;
  return kOfxStatOK;
}

OfxStatus imageMemoryUnlock(OfxImageMemoryHandle h) {
  MemoryObj *m = memory_arg(h);
  if (!m) return kOfxStatErrBadHandle;
  // An unlock without a matching lock leaves the count at 0 and still succeeds.
  if (m->locks > 0) --m->locks;
  return kOfxStatOK;
}

// Filled by position, so the order has to match the members of OfxImageEffectSuiteV1.
// imageMemoryFree and imageMemoryUnlock have the same signature, so swapping them would still
// compile.
const OfxImageEffectSuiteV1 kImageEffectSuite = {
    getPropertySet, getParamSet,      clipDefine,      clipGetHandle,    clipGetPropertySet,
    clipGetImage,   clipReleaseImage, clipGetRegionOfDefinition, abort_effect, imageMemoryAlloc,
    imageMemoryFree, imageMemoryLock, imageMemoryUnlock,
};

}  // namespace

// The properties a clip descriptor starts with. instantiate_clip copies them, so one added here
// shows up on instances too. The supported components start out empty, and instantiate_clip later
// searches that list for alpha.
void define_clip_props(PropertySet &ps, const std::string &name) {
  define_string(ps, kOfxPropType, {kOfxTypeClip}, 1, true);
  define_string(ps, kOfxPropName, {name}, 1, true);
  define_string(ps, kOfxPropLabel, {name});
  define_string(ps, kOfxPropShortLabel, {name});
  define_string(ps, kOfxPropLongLabel, {name});
  define_string(ps, kOfxImageEffectPropSupportedComponents, {}, 0);
  define_int(ps, kOfxImageEffectPropTemporalClipAccess, {0});
  define_int(ps, kOfxImageClipPropOptional, {0});
  define_int(ps, kOfxImageClipPropIsMask, {0});
  define_string(ps, kOfxImageClipPropFieldExtraction, {kOfxImageFieldDoubled});
  define_int(ps, kOfxImageEffectPropSupportsTiles, {1});
}

// Builds an instance's clip from its descriptor. A null `source` means the clip is not connected,
// except for Output, which always counts as connected. `owner` and `source` are kept as plain
// pointers and have to outlive their use through the clip.
std::unique_ptr<ClipObj> instantiate_clip(const ClipObj &desc, EffectObj *owner, FrameSource *source) {
  auto c = std::make_unique<ClipObj>();
  c->name = desc.name;
  c->owner = owner;
  c->is_instance = true;
  c->source = source;
  c->props = new_property_set("clip " + desc.name);
  copy_props(*desc.props, *c->props);
  // Has to follow copy_props, which fills the map walked here. Only the instance's properties are
  // marked read-only; the descriptor's are left as they were.
  for (auto &kv : c->props->props) kv.second.read_only = true;
  const bool output = desc.name == kOfxImageEffectOutputClipName;
  const bool connected = output || source;
  // Frame ranges include both ends, so a clip of 100 frames reports 0 to 99.
  const double n = source ? static_cast<double>(source->paths.size()) : owner->duration;
  const std::string premult = source && !source->opaque ? kOfxImageUnPreMultiplied : kOfxImageOpaque;
  std::string comps = connected ? kOfxImageComponentRGBA : kOfxImageComponentNone;
  // Alpha needs both the host's configuration and the plug-in's supported list to name it;
  // otherwise the clip stays RGBA with a warning. clipGetImage reads the resulting property to
  // choose 1 or 4 components.
  if (connected && config().alpha_clips.count(desc.name)) {
    const std::vector<std::string> ok = get_strings(*desc.props, kOfxImageEffectPropSupportedComponents);
    if (std::find(ok.begin(), ok.end(), kOfxImageComponentAlpha) != ok.end()) {
      comps = kOfxImageComponentAlpha;
    } else {
      warn("clip '%s' does not accept %s; it gets RGBA", desc.name.c_str(), kOfxImageComponentAlpha);
    }
  }
  define_string(*c->props, kOfxImageEffectPropPixelDepth, {connected ? depth_to_ofx(config().depth) : kOfxBitDepthNone},
                1, true);
  define_string(*c->props, kOfxImageEffectPropComponents, {comps}, 1, true);
  define_string(*c->props, kOfxImageClipPropUnmappedPixelDepth,
                {connected ? depth_to_ofx(config().depth) : kOfxBitDepthNone}, 1, true);
  define_string(*c->props, kOfxImageClipPropUnmappedComponents, {comps}, 1, true);
  define_string(*c->props, kOfxImageEffectPropPreMultiplication, {premult}, 1, true);
  define_double(*c->props, kOfxImagePropPixelAspectRatio, {1.0}, 1, true);
  define_double(*c->props, kOfxImageEffectPropFrameRate, {config().fps}, 1, true);
  define_double(*c->props, kOfxImageEffectPropFrameRange, {0.0, n - 1}, 2, true);
  define_string(*c->props, kOfxImageClipPropFieldOrder, {kOfxImageFieldNone}, 1, true);
  define_int(*c->props, kOfxImageClipPropConnected, {connected ? 1 : 0}, 1, true);
  define_double(*c->props, kOfxImageEffectPropUnmappedFrameRange, {0.0, n - 1}, 2, true);
  define_double(*c->props, kOfxImageEffectPropUnmappedFrameRate, {config().fps}, 1, true);
  define_int(*c->props, kOfxImageClipPropContinuousSamples, {0}, 1, true);
  enroll_clip(c.get());
  return c;
}

// Counts only the images the calling thread fetched and has not released; each comparison adds 0
// or 1.
int live_image_count() {
  std::lock_guard<std::mutex> lock(image_mutex());
  int n = 0;
  for (const auto &kv : images()) n += kv.second->fetched_by == std::this_thread::get_id();
  return n;
}

// Drops the images the calling thread fetched and did not release. They move to `mine` under the
// lock, and their property sets are deleted after it is let go. The pixel buffers go last, when
// `mine` is destroyed, so no property set is left pointing at freed pixels.
void release_all_images() {
  std::vector<std::unique_ptr<ImageObj>> mine;
  {
    std::lock_guard<std::mutex> lock(image_mutex());
    for (auto it = images().begin(); it != images().end();) {
      if (it->second->fetched_by == std::this_thread::get_id()) {
        mine.push_back(std::move(it->second));
        // erase invalidates the iterator and returns the next one, so only the other branch may
        // increment.
        it = images().erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto &img : mine) delete_property_set(img->props);
}

const OfxImageEffectSuiteV1 *image_effect_suite() { return &kImageEffectSuite; }

}  // namespace ofxhost
