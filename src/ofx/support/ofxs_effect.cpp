/*
 * Turns the host's C action calls into calls on C++ objects, and their answers back into
 * properties and statuses. mainEntryStr finds the plugin's factory by its identifier and dispatch
 * runs the action: loading, describing and creating go to the factory, the rest to the ImageEffect
 * whose pointer is kept in the host's instance-data property. Descriptors and effects own one
 * wrapper for each clip or parameter name and hand out plain pointers to it. Load has to come
 * first, since es() and ps() throw until the suites are there. Errors travel as exceptions up to
 * mainEntryStr.
 */
#include "src/ofx/support/ofxs_effect.h"

#include <cstring>
#include <new>

#include "src/ofx/support/ofxs_interact.h"
#include "src/process_objects.h"

namespace OFX {

namespace {
// Throws HostInadequate when the suite is missing, which the entry point reports as
// kOfxStatErrMissingHostFeature.
const OfxImageEffectSuiteV1* es() {
  if (!Private::gEffectSuite) throw Exception::HostInadequate("image-effect suite not loaded");
  return Private::gEffectSuite;
}
const OfxParameterSuiteV1* ps() {
  if (!Private::gParamSuite) throw Exception::HostInadequate("parameter suite not loaded");
  return Private::gParamSuite;
}
}  // namespace

// An empty or unknown context gives eContextNone and no error, so the caller has to handle that
// value.
ContextEnum mapContext(const std::string& s) {
  if (s == kOfxImageEffectContextGenerator) return eContextGenerator;
  if (s == kOfxImageEffectContextFilter) return eContextFilter;
  if (s == kOfxImageEffectContextTransition) return eContextTransition;
  if (s == kOfxImageEffectContextPaint) return eContextPaint;
  if (s == kOfxImageEffectContextGeneral) return eContextGeneral;
  if (s == kOfxImageEffectContextRetimer) return eContextRetimer;
  return eContextNone;
}
BitDepthEnum mapBitDepth(const std::string& s) {
  if (s == kOfxBitDepthByte) return eBitDepthUByte;
  if (s == kOfxBitDepthShort) return eBitDepthUShort;
  if (s == kOfxBitDepthHalf) return eBitDepthHalf;
  if (s == kOfxBitDepthFloat) return eBitDepthFloat;
  return eBitDepthNone;
}
PixelComponentEnum mapPixelComponent(const std::string& s) {
  if (s == kOfxImageComponentRGBA) return ePixelComponentRGBA;
  if (s == kOfxImageComponentRGB) return ePixelComponentRGB;
  if (s == kOfxImageComponentAlpha) return ePixelComponentAlpha;
  return ePixelComponentNone;
}
// Everything but the two named states counts as opaque, including an empty string.
PreMultiplicationEnum mapPreMultiplication(const std::string& s) {
  if (s == kOfxImagePreMultiplied) return eImagePreMultiplied;
  if (s == kOfxImageUnPreMultiplied) return eImageUnPreMultiplied;
  return eImageOpaque;
}

// ---- clip descriptor ----------------------------------------------------------

void ClipDescriptor::addSupportedComponent(PixelComponentEnum c) {
  // A value other than alpha or RGB is announced as RGBA.
  const char* v = c == ePixelComponentAlpha  ? kOfxImageComponentAlpha
                  : c == ePixelComponentRGB ? kOfxImageComponentRGB
                                            : kOfxImageComponentRGBA;
  // components_ is the next free index of a multi-valued property: the first call writes index 0,
  // the second index 1. It moves on only after the host has accepted the value, so a throw leaves
  // no gap.
  props_.setString(kOfxImageEffectPropSupportedComponents, v, components_);
  ++components_;
}
// The final false lets a host that does not know this property ignore it, and describing goes on.
void ClipDescriptor::setTemporalClipAccess(bool v) {
  props_.setInt(kOfxImageEffectPropTemporalClipAccess, v ? 1 : 0, 0, false);
}
void ClipDescriptor::setSupportsTiles(bool v) { props_.setInt(kOfxImageEffectPropSupportsTiles, v ? 1 : 0, 0, false); }
// Unlike the flags around it, this one throws if the host refuses it.
void ClipDescriptor::setOptional(bool v) { props_.setInt(kOfxImageClipPropOptional, v ? 1 : 0); }
void ClipDescriptor::setIsMask(bool v) { props_.setInt(kOfxImageClipPropIsMask, v ? 1 : 0, 0, false); }
void ClipDescriptor::setLabels(const std::string& label, const std::string& shortLabel,
                               const std::string& longLabel) {
  props_.setString(kOfxPropLabel, label, 0, false);
  props_.setString(kOfxPropShortLabel, shortLabel, 0, false);
  props_.setString(kOfxPropLongLabel, longLabel, 0, false);
}

// ---- effect descriptor --------------------------------------------------------

ImageEffectDescriptor::ImageEffectDescriptor(OfxImageEffectHandle h) : h_(h) {
  // Both handles are needed for everything that follows, so a failure here throws and ends the
  // describe action.
  OfxPropertySetHandle props = nullptr;
  throwSuiteStatusException(es()->getPropertySet(h, &props), "getPropertySet");
  props_ = PropertySet(props);
  throwSuiteStatusException(es()->getParamSet(h, &params_), "getParamSet");
}
// Defined here because the overlay descriptor's full type is known from ofxs_interact.h, which its
// deletion needs.
ImageEffectDescriptor::~ImageEffectDescriptor() = default;

void ImageEffectDescriptor::setLabels(const std::string& label, const std::string& shortLabel,
                                      const std::string& longLabel) {
  // Only the main label is required; the short and long forms may be refused by the host without
  // harm.
  props_.setString(kOfxPropLabel, label);
  props_.setString(kOfxPropShortLabel, shortLabel, 0, false);
  props_.setString(kOfxPropLongLabel, longLabel, 0, false);
}
void ImageEffectDescriptor::setPluginGrouping(const std::string& g) {
  props_.setString(kOfxImageEffectPluginPropGrouping, g, 0, false);
}
void ImageEffectDescriptor::setPluginDescription(const std::string& d) {
  props_.setString(kOfxPropPluginDescription, d, 0, false);
}
void ImageEffectDescriptor::addSupportedContext(ContextEnum c) {
  const char* v = kOfxImageEffectContextFilter;
  switch (c) {
    case eContextGenerator: v = kOfxImageEffectContextGenerator; break;
    case eContextFilter: v = kOfxImageEffectContextFilter; break;
    case eContextTransition: v = kOfxImageEffectContextTransition; break;
    case eContextPaint: v = kOfxImageEffectContextPaint; break;
    case eContextGeneral: v = kOfxImageEffectContextGeneral; break;
    case eContextRetimer: v = kOfxImageEffectContextRetimer; break;
    // An unknown context is dropped before it can use up an index, so the list in the host stays
    // without gaps.
    default: return;
  }
  props_.setString(kOfxImageEffectPropSupportedContexts, v, contexts_);
  ++contexts_;
}
void ImageEffectDescriptor::addSupportedBitDepth(BitDepthEnum d) {
  // A depth other than byte, short or half is announced as float, including eBitDepthNone.
  const char* v = d == eBitDepthUByte    ? kOfxBitDepthByte
                  : d == eBitDepthUShort ? kOfxBitDepthShort
                  : d == eBitDepthHalf   ? kOfxBitDepthHalf
                                         : kOfxBitDepthFloat;
  props_.setString(kOfxImageEffectPropSupportedPixelDepths, v, depths_);
  ++depths_;
}
void ImageEffectDescriptor::setSingleInstance(bool v) {
  props_.setInt(kOfxImageEffectPluginPropSingleInstance, v ? 1 : 0, 0, false);
}
void ImageEffectDescriptor::setHostFrameThreading(bool v) {
  props_.setInt(kOfxImageEffectPluginPropHostFrameThreading, v ? 1 : 0, 0, false);
}
void ImageEffectDescriptor::setSupportsMultiResolution(bool v) {
  props_.setInt(kOfxImageEffectPropSupportsMultiResolution, v ? 1 : 0, 0, false);
}
void ImageEffectDescriptor::setSupportsTiles(bool v) {
  props_.setInt(kOfxImageEffectPropSupportsTiles, v ? 1 : 0, 0, false);
}
void ImageEffectDescriptor::setTemporalClipAccess(bool v) {
  props_.setInt(kOfxImageEffectPropTemporalClipAccess, v ? 1 : 0, 0, false);
}
void ImageEffectDescriptor::setRenderTwiceAlways(bool v) {
  props_.setInt(kOfxImageEffectPluginPropFieldRenderTwiceAlways, v ? 1 : 0, 0, false);
}
void ImageEffectDescriptor::setSupportsMultipleClipPARs(bool v) {
  props_.setInt(kOfxImageEffectPropSupportsMultipleClipPARs, v ? 1 : 0, 0, false);
}
void ImageEffectDescriptor::setRenderThreadSafety(RenderSafetyEnum s) {
  // A value other than unsafe or instance-safe is announced as fully safe, so a new enum value
  // needs its own case here.
  const char* v = s == eRenderUnsafe         ? kOfxImageEffectRenderUnsafe
                  : s == eRenderInstanceSafe ? kOfxImageEffectRenderInstanceSafe
                                             : kOfxImageEffectRenderFullySafe;
  props_.setString(kOfxImageEffectPluginRenderThreadSafety, v, 0, false);
}
void ImageEffectDescriptor::setOverlayInteractDescriptor(EffectOverlayDescriptor* d) {
  // Takes ownership of d and deletes a descriptor set earlier. The host receives only the address
  // of the entry function; d itself goes with this object, which dispatch keeps for a single
  // action.
  overlay_.reset(d);
  // Passing null drops the owned descriptor but leaves the property in the host as it was.
  if (d)
    props_.setPointer(kOfxImageEffectPluginPropOverlayInteractV1, reinterpret_cast<void*>(d->getMainEntry()), 0,
                      false);
}

// Asking twice for the same name returns the same object without a second clipDefine. The map owns
// it, so the pointer is good until this descriptor is destroyed.
ClipDescriptor* ImageEffectDescriptor::defineClip(const std::string& name) {
  auto it = clips_.find(name);
  if (it != clips_.end()) return it->second.get();
  OfxPropertySetHandle props = nullptr;
  throwSuiteStatusException(es()->clipDefine(h_, name.c_str(), &props), "clipDefine");
  auto* c = new ClipDescriptor(name, props);
  clips_[name].reset(c);
  return c;
}

template <class T>
T* ImageEffectDescriptor::defineParam(const std::string& name, const char* type) {
  // Names are unique across all parameter types: a repeat with the same type returns the existing
  // object, while a repeat with another type throws.
  auto it = paramDescs_.find(name);
  if (it != paramDescs_.end()) {
    if (it->second->getType() != type) throw Exception::TypeRequest("parameter " + name + " defined twice");
    // The cast holds because each wrapper below pairs one type string with one class. Using one
    // string with two classes would break it.
    return static_cast<T*>(it->second.get());
  }
  OfxPropertySetHandle props = nullptr;
  throwSuiteStatusException(ps()->paramDefine(params_, type, name.c_str(), &props), "paramDefine");
  // The host may answer with success but give no property set. Nothing is stored then, and the
  // caller gets null and must check for it.
  if (!props) return nullptr;
  auto* p = new T(name, type, props);
  paramDescs_[name].reset(p);
  return p;
}

// This and the following wrappers fix the pair of C++ class and OpenFX type string that
// defineParam relies on; a new parameter type needs its own matching pair.
PageParamDescriptor* ImageEffectDescriptor::definePageParam(const std::string& n) {
  return defineParam<PageParamDescriptor>(n, kOfxParamTypePage);
}
GroupParamDescriptor* ImageEffectDescriptor::defineGroupParam(const std::string& n) {
  return defineParam<GroupParamDescriptor>(n, kOfxParamTypeGroup);
}
PushButtonParamDescriptor* ImageEffectDescriptor::definePushButtonParam(const std::string& n) {
  return defineParam<PushButtonParamDescriptor>(n, kOfxParamTypePushButton);
}
DoubleParamDescriptor* ImageEffectDescriptor::defineDoubleParam(const std::string& n) {
  return defineParam<DoubleParamDescriptor>(n, kOfxParamTypeDouble);
}
IntParamDescriptor* ImageEffectDescriptor::defineIntParam(const std::string& n) {
  return defineParam<IntParamDescriptor>(n, kOfxParamTypeInteger);
}
BooleanParamDescriptor* ImageEffectDescriptor::defineBooleanParam(const std::string& n) {
  return defineParam<BooleanParamDescriptor>(n, kOfxParamTypeBoolean);
}
ChoiceParamDescriptor* ImageEffectDescriptor::defineChoiceParam(const std::string& n) {
  return defineParam<ChoiceParamDescriptor>(n, kOfxParamTypeChoice);
}
RGBParamDescriptor* ImageEffectDescriptor::defineRGBParam(const std::string& n) {
  return defineParam<RGBParamDescriptor>(n, kOfxParamTypeRGB);
}
RGBAParamDescriptor* ImageEffectDescriptor::defineRGBAParam(const std::string& n) {
  return defineParam<RGBAParamDescriptor>(n, kOfxParamTypeRGBA);
}
Double2DParamDescriptor* ImageEffectDescriptor::defineDouble2DParam(const std::string& n) {
  return defineParam<Double2DParamDescriptor>(n, kOfxParamTypeDouble2D);
}
Double3DParamDescriptor* ImageEffectDescriptor::defineDouble3DParam(const std::string& n) {
  return defineParam<Double3DParamDescriptor>(n, kOfxParamTypeDouble3D);
}
StringParamDescriptor* ImageEffectDescriptor::defineStringParam(const std::string& n) {
  return defineParam<StringParamDescriptor>(n, kOfxParamTypeString);
}

// ---- images and clips ---------------------------------------------------------

Image::Image(OfxPropertySetHandle props) : props_(props) {
  // The pixel pointer, bounds and row size are read with throwing getters, because an image cannot
  // be used without them. If one throws, ~Image does not run, and fetchImage has to release the
  // handle.
  PropertySet p(props);
  data_ = p.getPointer(kOfxImagePropData);
  // The upper bounds are exclusive: 0, 0, 1920, 1080 describes 1920 by 1080 pixels. The lower ones
  // need not be zero.
  bounds_.x1 = p.getInt(kOfxImagePropBounds, 0);
  bounds_.y1 = p.getInt(kOfxImagePropBounds, 1);
  bounds_.x2 = p.getInt(kOfxImagePropBounds, 2);
  bounds_.y2 = p.getInt(kOfxImagePropBounds, 3);
  // The distance from one row to the next can exceed the pixel data: 100 float RGBA pixels take
  // 1600 bytes, but the host may pad the row. Step through rows by this value, not by the width.
  rowBytes_ = p.getInt(kOfxImagePropRowBytes);
  // These three have fallbacks: a missing depth becomes eBitDepthNone, missing components become
  // RGBA and a missing premultiplication state becomes opaque.
  depth_ = mapBitDepth(p.getStringQuiet(kOfxImageEffectPropPixelDepth, ""));
  components_ = mapPixelComponent(p.getStringQuiet(kOfxImageEffectPropComponents, kOfxImageComponentRGBA));
  premult_ = mapPreMultiplication(p.getStringQuiet(kOfxImageEffectPropPreMultiplication, kOfxImageOpaque));
}

// The image owns the host handle and gives it back here, so the pixels must not be touched after
// this. With no suite or handle there is nothing to call.
Image::~Image() {
  if (Private::gEffectSuite && props_) Private::gEffectSuite->clipReleaseImage(props_);
}

// Copies the description but not the pixels, so the view is good only while this Image lives.
hostweave::ofx::HostImageView Image::view() const {
  hostweave::ofx::HostImageView v;
  v.data = data_;
  v.x1 = bounds_.x1;
  v.y1 = bounds_.y1;
  v.x2 = bounds_.x2;
  v.y2 = bounds_.y2;
  v.row_bytes = rowBytes_;
  v.depth = depth_;
  v.components = components_;
  return v;
}

Clip::Clip(const std::string& name, OfxImageClipHandle h, OfxPropertySetHandle props)
    : name_(name), h_(h), props_(props) {}

// The clip getters ask the host on each call and keep nothing, so they follow changes to the clip;
// they throw if the property cannot be read.
BitDepthEnum Clip::getPixelDepth() const { return mapBitDepth(props_.getString(kOfxImageEffectPropPixelDepth)); }
PixelComponentEnum Clip::getPixelComponents() const {
  return mapPixelComponent(props_.getString(kOfxImageEffectPropComponents));
}
PreMultiplicationEnum Clip::getPreMultiplication() const {
  return mapPreMultiplication(props_.getString(kOfxImageEffectPropPreMultiplication));
}
double Clip::getFrameRate() const { return props_.getDouble(kOfxImageEffectPropFrameRate); }
OfxRangeD Clip::getFrameRange() const {
  OfxRangeD r;
  r.min = props_.getDouble(kOfxImageEffectPropFrameRange, 0);
  r.max = props_.getDouble(kOfxImageEffectPropFrameRange, 1);
  return r;
}
double Clip::getPixelAspectRatio() const { return props_.getDouble(kOfxImagePropPixelAspectRatio); }
bool Clip::isConnected() const { return props_.getInt(kOfxImageClipPropConnected) != 0; }
OfxRectD Clip::getRegionOfDefinition(double t) const {
  OfxRectD r{0, 0, 0, 0};
  const OfxStatus st = es()->clipGetRegionOfDefinition(h_, t, &r);
  if (st != kOfxStatOK) {
    r = OfxRectD{0, 0, 0, 0};
    // throwSuiteStatusException lets kOfxStatReplyDefault pass, which would return an empty
    // rectangle as if it were the answer. Turning it into kOfxStatFailed makes sure that this
    // branch throws.
    throwSuiteStatusException(st == kOfxStatReplyDefault ? kOfxStatFailed : st, "clipGetRegionOfDefinition");
  }
  return r;
}
// The caller owns the returned Image, and deleting it releases the host's image. Null means that
// there is no image to be had at time t, so it must be checked for.
Image* Clip::fetchImage(double t) const {
  OfxPropertySetHandle img = nullptr;
  const OfxStatus st = es()->clipGetImage(h_, t, nullptr, &img);
  // kOfxStatFailed is the host's normal answer when a clip has no image at this time, so it is not
  // raised as an error. A reply without a handle is treated the same way, whatever its status.
  if (st == kOfxStatFailed || !img) return nullptr;
  if (st != kOfxStatOK) {
    es()->clipReleaseImage(img);
    throwSuiteStatusException(st, "clipGetImage");
  }
  try {
    return new Image(img);
  } catch (...) {
    // The Image was not fully built, so its destructor will not run. Without this release the
    // handle would leak; it covers a failed allocation as well as a failed property read.
    es()->clipReleaseImage(img);
    throw;
  }
}

// ---- setters ------------------------------------------------------------------

void RegionOfInterestSetter::setRegionOfInterest(const Clip& clip, const OfxRectD& r) {
  // The host uses one property per clip, named by a fixed prefix and the clip's name, so a clip
  // called Source gets the prefix followed by "Source". The four values go in the order x1, y1,
  // x2, y2.
  const std::string name = std::string(kOfxImageClipPropRoI_) + clip.name();
  out_.setDouble(name.c_str(), r.x1, 0);
  out_.setDouble(name.c_str(), r.y1, 1);
  out_.setDouble(name.c_str(), r.x2, 2);
  out_.setDouble(name.c_str(), r.y2, 3);
  // Set last, so it is true only when all four values were accepted. dispatch reads it to choose
  // between kOfxStatOK and kOfxStatReplyDefault.
  set_ = true;
}

void FramesNeededSetter::setFramesNeeded(const Clip& clip, const OfxRangeD& r) {
  // Holds one range per clip, at indices 0 and 1, so a second call for the same clip replaces the
  // first. An effect that needs one frame on either side of time 10 passes 9 and 11.
  const std::string name = std::string(kOfxImageClipPropFrameRange_) + clip.name();
  out_.setDouble(name.c_str(), r.min, 0);
  out_.setDouble(name.c_str(), r.max, 1);
  set_ = true;
}

void ClipPreferencesSetter::setOutputPremultiplication(PreMultiplicationEnum p) {
  // A value other than the two premultiplication states is written as opaque.
  const char* v = p == eImagePreMultiplied     ? kOfxImagePreMultiplied
                  : p == eImageUnPreMultiplied ? kOfxImageUnPreMultiplied
                                               : kOfxImageOpaque;
  out_.setString(kOfxImageEffectPropPreMultiplication, v);
  set_ = true;
}
void ClipPreferencesSetter::setOutputFrameVarying(bool v) {
  out_.setInt(kOfxImageEffectFrameVarying, v ? 1 : 0);
  set_ = true;
}

// ---- effect instance ------------------------------------------------------------

ImageEffect::ImageEffect(OfxImageEffectHandle h) : h_(h) {
  // The base class asks for both host sets before a derived constructor body runs, so derived
  // classes can fetch clips and parameters in theirs.
  OfxPropertySetHandle props = nullptr;
  throwSuiteStatusException(es()->getPropertySet(h, &props), "getPropertySet");
  props_ = PropertySet(props);
  throwSuiteStatusException(es()->getParamSet(h, &params_), "getParamSet");
  context_ = mapContext(props_.getStringQuiet(kOfxImageEffectPropContext, ""));
  // From here on the host's handle leads back to this object. The pointer is stored as an
  // ImageEffect*, and instanceOf casts it back to that same type, which keeps it correct for a
  // derived class with several bases.
  props_.setPointer(kOfxPropInstanceData, this);
}

ImageEffect::~ImageEffect() {
  // Clearing the pointer makes instanceOf return null for this handle afterwards. The suite is
  // tested first because setPointer throws without it even when throwOnFailure is false, and an
  // exception leaving a destructor ends the program.
  if (Private::gPropSuite && props_.valid()) props_.setPointer(kOfxPropInstanceData, nullptr, 0, false);
}

Clip* ImageEffect::fetchClip(const std::string& name) {
  // One mutex guards both the clip and the parameter maps, so threads can fetch at the same time.
  // It is not recursive: code that holds it must not call another fetch method.
  std::lock_guard<std::mutex> lock(fetchMutex_);
  auto it = clips_.find(name);
  if (it != clips_.end()) return it->second.get();
  OfxImageClipHandle clip = nullptr;
  OfxPropertySetHandle props = nullptr;
  throwSuiteStatusException(es()->clipGetHandle(h_, name.c_str(), &clip, &props), "clipGetHandle");
  if (!clip) throw Exception::TypeRequest("no clip " + name);
  // The host may return the clip handle without its property set, which is then asked for
  // separately.
  if (!props) throwSuiteStatusException(es()->clipGetPropertySet(clip, &props), "clipGetPropertySet");
  auto* c = new Clip(name, clip, props);
  // The map owns the clip, and its pointer stays good until the effect is destroyed, even as other
  // clips are added.
  clips_[name].reset(c);
  return c;
}

std::string ImageEffect::paramType(const std::string& name) {
  OfxParamHandle h = nullptr;
  OfxPropertySetHandle props = nullptr;
  // An empty string covers every refusal by the host, so a caller can test whether a parameter
  // exists without catching an exception. Nothing is cached here and no lock is taken.
  if (ps()->paramGetHandle(params_, name.c_str(), &h, &props) != kOfxStatOK || !h) return std::string();
  if (!props && ps()->paramGetPropertySet(h, &props) != kOfxStatOK) return std::string();
  return PropertySet(props).getStringQuiet(kOfxParamPropType, "");
}

template <class T>
T* ImageEffect::fetchParam(const std::string& name, const char* type) {
  // Held through the host calls too, so two threads asking for the same name cannot both create an
  // object, which would delete the one already handed out.
  std::lock_guard<std::mutex> lock(fetchMutex_);
  auto it = paramInst_.find(name);
  if (it != paramInst_.end()) {
    // A known name with another type throws and does not return a wrongly cast object.
    if (it->second->getType() != type) throw Exception::TypeRequest("parameter " + name + " is not " + type);
    return static_cast<T*>(it->second.get());
  }
  OfxParamHandle h = nullptr;
  OfxPropertySetHandle props = nullptr;
  throwSuiteStatusException(ps()->paramGetHandle(params_, name.c_str(), &h, &props), "paramGetHandle");
  if (!h) throw Exception::TypeRequest("no parameter " + name);
  if (!props) throwSuiteStatusException(ps()->paramGetPropertySet(h, &props), "paramGetPropertySet");
  // The host's own type is checked before anything is stored, so a request with the wrong type
  // leaves no entry behind and a later one with the right type still works.
  if (PropertySet(props).getString(kOfxParamPropType) != type)
    throw Exception::TypeRequest("parameter " + name + " is not " + type);
  auto* p = new T(name, type, h);
  paramInst_[name].reset(p);
  return p;
}

// As with the descriptors, each of these wrappers must pair a class with its own type string,
// since the cast in fetchParam depends on it.
DoubleParam* ImageEffect::fetchDoubleParam(const std::string& n) {
  return fetchParam<DoubleParam>(n, kOfxParamTypeDouble);
}
IntParam* ImageEffect::fetchIntParam(const std::string& n) { return fetchParam<IntParam>(n, kOfxParamTypeInteger); }
BooleanParam* ImageEffect::fetchBooleanParam(const std::string& n) {
  return fetchParam<BooleanParam>(n, kOfxParamTypeBoolean);
}
ChoiceParam* ImageEffect::fetchChoiceParam(const std::string& n) {
  return fetchParam<ChoiceParam>(n, kOfxParamTypeChoice);
}
RGBParam* ImageEffect::fetchRGBParam(const std::string& n) { return fetchParam<RGBParam>(n, kOfxParamTypeRGB); }
RGBAParam* ImageEffect::fetchRGBAParam(const std::string& n) { return fetchParam<RGBAParam>(n, kOfxParamTypeRGBA); }
Double2DParam* ImageEffect::fetchDouble2DParam(const std::string& n) {
  return fetchParam<Double2DParam>(n, kOfxParamTypeDouble2D);
}
Double3DParam* ImageEffect::fetchDouble3DParam(const std::string& n) {
  return fetchParam<Double3DParam>(n, kOfxParamTypeDouble3D);
}
StringParam* ImageEffect::fetchStringParam(const std::string& n) {
  return fetchParam<StringParam>(n, kOfxParamTypeString);
}

OfxPointD ImageEffect::getProjectExtent() const {
  // Throws if the host cannot give either value; there is no fallback size.
  OfxPointD p;
  p.x = props_.getDouble(kOfxImageEffectPropProjectExtent, 0);
  p.y = props_.getDouble(kOfxImageEffectPropProjectExtent, 1);
  return p;
}

void ImageEffect::progressStart(const std::string& message, const std::string& messageId) {
  // Starts as failed, so without a progress suite progressStarted_ ends up false and the later
  // update and end calls do nothing.
  OfxStatus st = kOfxStatFailed;
  if (Private::gProgressSuiteV2)
    st = Private::gProgressSuiteV2->progressStart(h_, message.c_str(), messageId.c_str());
  else if (Private::gProgressSuiteV1)
    st = Private::gProgressSuiteV1->progressStart(h_, message.c_str());
  progressStarted_ = st == kOfxStatOK;
}
bool ImageEffect::progressUpdate(double fraction) {
  // True means carry on. With no progress running the answer is also true, so a missing suite
  // cannot stop a render.
  if (!progressStarted_) return true;
  OfxStatus st = kOfxStatOK;
  if (Private::gProgressSuiteV2)
    st = Private::gProgressSuiteV2->progressUpdate(h_, fraction);
  else if (Private::gProgressSuiteV1)
    st = Private::gProgressSuiteV1->progressUpdate(h_, fraction);
  // Only an explicit no from the host asks to stop; an error status from the update does not
  // cancel the work.
  return st != kOfxStatReplyNo;
}
void ImageEffect::progressEnd() {
  if (!progressStarted_) return;
  // Cleared before the host is called, so a second progressEnd returns early and each successful
  // start is ended at most once.
  progressStarted_ = false;
  if (Private::gProgressSuiteV2)
    Private::gProgressSuiteV2->progressEnd(h_);
  else if (Private::gProgressSuiteV1)
    Private::gProgressSuiteV1->progressEnd(h_);
}
// A query only: long loops have to call it themselves and return early when it is true.
bool ImageEffect::abort() const { return es()->abort(h_) != 0; }

void ImageEffect::sendMessage(MessageTypeEnum type, const std::string& id, const std::string& text) {
  // Without a message suite the text is dropped silently, because messages are not essential to
  // the effect.
  if (!Private::gMessageSuite) return;
  const char* t = kOfxMessageMessage;
  switch (type) {
    case eMessageFatal: t = kOfxMessageFatal; break;
    case eMessageError: t = kOfxMessageError; break;
    case eMessageWarning: t = kOfxMessageWarning; break;
    case eMessageMessage: t = kOfxMessageMessage; break;
    case eMessageLog: t = kOfxMessageLog; break;
  }
  // The text goes as an argument, never as the format, so a '%' in it is safe.
  Private::gMessageSuite->message(h_, t, id.c_str(), "%s", text.c_str());
}

// ---- dispatch -----------------------------------------------------------------------

namespace Private {
namespace {
// Given back when the host unloads the binary; the next action that finds it
// empty registers the factories again.
hostweave::ProcessObject<std::map<std::string, PluginFactory*>> g_factories;
std::map<std::string, PluginFactory*>& factories() { return g_factories.get(); }

// Reads back the pointer that the ImageEffect constructor stored. It returns null for a null
// handle, for a handle without a property set, and when the stored pointer is null after
// destruction; a failing read of the pointer itself throws.
ImageEffect* instanceOf(const void* handle) {
  if (!handle) return nullptr;
  OfxPropertySetHandle props = nullptr;
  if (es()->getPropertySet(static_cast<OfxImageEffectHandle>(const_cast<void*>(handle)), &props) != kOfxStatOK)
    return nullptr;
  return static_cast<ImageEffect*>(PropertySet(props).getPointer(kOfxPropInstanceData));
}

// A missing scale counts as 1, which is full size; 0.5 on both axes means a render at half width
// and half height.
OfxPointD readScale(const PropertySet& in) {
  OfxPointD s{1, 1};
  s.x = in.getDoubleQuiet(kOfxImageEffectPropRenderScale, 1, 0);
  s.y = in.getDoubleQuiet(kOfxImageEffectPropRenderScale, 1, 1);
  return s;
}

OfxStatus dispatch(const std::string& action, const void* handle, OfxPropertySetHandle inH,
                   OfxPropertySetHandle outH, PluginFactory* factory) {
  // Only a cast, so it does no harm for Load and Unload, which do not use the handle.
  const auto effectHandle = static_cast<OfxImageEffectHandle>(const_cast<void*>(handle));
  PropertySet in(inH), out(outH);
  if (action == kOfxActionLoad) {
    // The suites must be there before the factory's load runs, in case it uses them. Unload goes
    // the other way round, with the factory first.
    loadAction();
    factory->load();
    return kOfxStatOK;
  }
  if (action == kOfxActionUnload) {
    factory->unload();
    unloadAction();
    return kOfxStatOK;
  }
  if (action == kOfxActionDescribe) {
    // The descriptor lives only for this action, so a factory must not keep pointers to it or to
    // the clips and parameters defined through it.
    ImageEffectDescriptor desc(effectHandle);
    factory->describe(desc);
    return kOfxStatOK;
  }
  if (action == kOfxImageEffectActionDescribeInContext) {
    ImageEffectDescriptor desc(effectHandle);
    factory->describeInContext(desc, mapContext(in.getString(kOfxImageEffectPropContext)));
    return kOfxStatOK;
  }
  if (action == kOfxActionCreateInstance) {
    OfxPropertySetHandle props = nullptr;
    throwSuiteStatusException(es()->getPropertySet(effectHandle, &props), "getPropertySet");
    // The context comes from the effect's own property set, not from the action's arguments; if it
    // is missing the factory gets eContextNone.
    const ContextEnum ctx = mapContext(PropertySet(props).getStringQuiet(kOfxImageEffectPropContext, ""));
    // The pointer is not kept here: the ImageEffect constructor has already stored it with the
    // host, and it stays there until the destroy action deletes it.
    ImageEffect* e = factory->createInstance(effectHandle, ctx);
    if (!e) return kOfxStatFailed;
    return kOfxStatOK;
  }

  // The actions above run without an instance and must stay before this point. Everything below
  // needs one, and without it the host gets kOfxStatErrBadHandle.
  ImageEffect* e = instanceOf(handle);
  if (!e) return kOfxStatErrBadHandle;

  if (action == kOfxActionDestroyInstance) {
    // The destructor clears the host's pointer, so nothing may use e after this.
    delete e;
    return kOfxStatOK;
  }
  if (action == kOfxImageEffectActionRender) {
    RenderArguments a;
    // A render without a time makes no sense, so this read throws. The window has a fallback of
    // zeros, which is an empty area.
    a.time = in.getDouble(kOfxPropTime);
    a.renderScale = readScale(in);
    a.renderWindow.x1 = in.getIntQuiet(kOfxImageEffectPropRenderWindow, 0, 0);
    a.renderWindow.y1 = in.getIntQuiet(kOfxImageEffectPropRenderWindow, 0, 1);
    a.renderWindow.x2 = in.getIntQuiet(kOfxImageEffectPropRenderWindow, 0, 2);
    a.renderWindow.y2 = in.getIntQuiet(kOfxImageEffectPropRenderWindow, 0, 3);
    e->render(a);
    return kOfxStatOK;
  }
  if (action == kOfxImageEffectActionIsIdentity) {
    IsIdentityArguments a;
    a.time = in.getDouble(kOfxPropTime);
    a.renderScale = readScale(in);
    Clip* clip = nullptr;
    // Preset to the requested time, so an effect that passes the clip through at the same frame
    // can leave it alone.
    double t = a.time;
    // Both a true result and a clip are needed. Otherwise the reply is the default one, which
    // makes the host render normally.
    if (e->isIdentity(a, clip, t) && clip) {
      out.setString(kOfxPropName, clip->name());
      out.setDouble(kOfxPropTime, t);
      return kOfxStatOK;
    }
    return kOfxStatReplyDefault;
  }
  if (action == kOfxImageEffectActionGetRegionOfDefinition) {
    RegionOfDefinitionArguments a;
    a.time = in.getDouble(kOfxPropTime);
    a.renderScale = readScale(in);
    OfxRectD rod{0, 0, 0, 0};
    // False means that the effect has no opinion, so nothing is written and the host uses its own
    // default region.
    if (!e->getRegionOfDefinition(a, rod)) return kOfxStatReplyDefault;
    out.setDouble(kOfxImageEffectPropRegionOfDefinition, rod.x1, 0);
    out.setDouble(kOfxImageEffectPropRegionOfDefinition, rod.y1, 1);
    out.setDouble(kOfxImageEffectPropRegionOfDefinition, rod.x2, 2);
    out.setDouble(kOfxImageEffectPropRegionOfDefinition, rod.y2, 3);
    return kOfxStatOK;
  }
  if (action == kOfxImageEffectActionGetRegionsOfInterest) {
    RegionsOfInterestArguments a;
    a.time = in.getDouble(kOfxPropTime);
    a.renderScale = readScale(in);
    a.regionOfInterest.x1 = in.getDouble(kOfxImageEffectPropRegionOfInterest, 0);
    a.regionOfInterest.y1 = in.getDouble(kOfxImageEffectPropRegionOfInterest, 1);
    a.regionOfInterest.x2 = in.getDouble(kOfxImageEffectPropRegionOfInterest, 2);
    a.regionOfInterest.y2 = in.getDouble(kOfxImageEffectPropRegionOfInterest, 3);
    // The setter writes into the host's output properties during the call, not afterwards. If the
    // effect sets nothing, the reply tells the host to apply its default.
    RegionOfInterestSetter setter(outH);
    e->getRegionsOfInterest(a, setter);
    return setter.anySet() ? kOfxStatOK : kOfxStatReplyDefault;
  }
  if (action == kOfxImageEffectActionGetFramesNeeded) {
    FramesNeededArguments a;
    a.time = in.getDouble(kOfxPropTime);
    // Only the time is passed here, as this action has no render scale; the setter works as for
    // the regions of interest.
    FramesNeededSetter setter(outH);
    e->getFramesNeeded(a, setter);
    return setter.anySet() ? kOfxStatOK : kOfxStatReplyDefault;
  }
  if (action == kOfxImageEffectActionGetClipPreferences) {
    // This action has no input values to read, so the setter is all that the effect receives.
    ClipPreferencesSetter setter(outH);
    e->getClipPreferences(setter);
    return setter.anySet() ? kOfxStatOK : kOfxStatReplyDefault;
  }
  if (action == kOfxActionInstanceChanged) {
    InstanceChangedArgs a;
    // These reads are quiet, so a host that leaves out the reason or time still gets its change
    // delivered, with an empty reason and time 0.
    a.reason = in.getStringQuiet(kOfxPropChangeReason, "");
    a.time = in.getDoubleQuiet(kOfxPropTime, 0);
    a.renderScale = readScale(in);
    const std::string type = in.getStringQuiet(kOfxPropType, "");
    const std::string name = in.getStringQuiet(kOfxPropName, "");
    // Everything that is not marked as a clip is treated as a parameter, including a missing type.
    if (type == kOfxTypeClip)
      e->changedClip(a, name);
    else
      e->changedParam(a, name);
    return kOfxStatReplyDefault;
  }
  if (action == kOfxActionBeginInstanceChanged) {
    e->beginChanged();
    return kOfxStatReplyDefault;
  }
  if (action == kOfxActionEndInstanceChanged) {
    e->endChanged();
    return kOfxStatReplyDefault;
  }
  if (action == kOfxActionBeginInstanceEdit) {
    e->beginEdit();
    return kOfxStatOK;
  }
  if (action == kOfxActionEndInstanceEdit) {
    e->endEdit();
    return kOfxStatOK;
  }
  if (action == kOfxActionPurgeCaches) {
    e->purgeCaches();
    return kOfxStatOK;
  }
  if (action == kOfxActionSyncPrivateData) {
    e->syncPrivateData();
    return kOfxStatOK;
  }
  if (action == kOfxImageEffectActionBeginSequenceRender) {
    e->beginSequenceRender();
    return kOfxStatOK;
  }
  if (action == kOfxImageEffectActionEndSequenceRender) {
    e->endSequenceRender();
    return kOfxStatOK;
  }
  // Actions not known here are answered with the default, so a host may send others without
  // causing an error. That holds only for a live instance; without one the check further up has
  // already returned a bad handle.
  return kOfxStatReplyDefault;
}
}  // namespace

void registerFactory(PluginFactory* f) {
  // A second factory with the same identifier replaces the first. The map does not own f, so it
  // must live as long as it is registered.
  if (f) factories()[f->getUID()] = f;
}

OfxStatus mainEntryStr(const char* action, const void* handle, OfxPropertySetHandle in, OfxPropertySetHandle out,
                       const std::string& uid) {
  // Nothing may escape into the host: every exception becomes a status.
  try {
    // Tested before dispatch takes the action as a std::string, which cannot be built from null.
    if (!action) return kOfxStatErrBadHandle;
    auto it = factories().find(uid);
    // The factories are registered again only if the map is completely empty. With others present,
    // an unknown identifier is an error and gives kOfxStatErrUnknown.
    if (it == factories().end() && factories().empty()) {
      // A Load after the host's Unload, on the same image.
      PluginFactoryArray again;
      // The list itself is thrown away; the call matters because it fills factories(), which the
      // second find depends on.
      OFX::Plugin::getPluginIDs(again);
      it = factories().find(uid);
    }
    if (it == factories().end()) return kOfxStatErrUnknown;
    return dispatch(action, handle, in, out, it->second);
  } catch (const Exception::Suite& e) {
    // An exception must not be reported as success, so a stored kOfxStatOK becomes kOfxStatFailed;
    // other statuses go to the host unchanged.
    return e.status() == kOfxStatOK ? kOfxStatFailed : e.status();
  } catch (const Exception::HostInadequate&) {
    return kOfxStatErrMissingHostFeature;
  } catch (const Exception::PropertyUnknownToHost&) {
    return kOfxStatErrMissingHostFeature;
  } catch (const std::bad_alloc&) {
    return kOfxStatErrMemory;
  } catch (...) {
    // Catches what has no status of its own, such as TypeRequest for a missing or wrongly typed
    // parameter, and whatever the effect code throws.
    return kOfxStatFailed;
  }
}
}  // namespace Private

}  // namespace OFX
