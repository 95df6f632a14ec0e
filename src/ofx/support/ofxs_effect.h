// Effect descriptors, clips, images, effect instances, plug-in factories and
// the action dispatcher of our OpenFX layer.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/ofx/pixel_convert.h"
#include "src/ofx/support/ofxs_core.h"
#include "src/ofx/support/ofxs_params.h"

namespace OFX {

enum ContextEnum { eContextNone = 0, eContextGenerator, eContextFilter, eContextTransition, eContextPaint,
                   eContextGeneral, eContextRetimer };
enum BitDepthEnum { eBitDepthNone = 0, eBitDepthUByte, eBitDepthUShort, eBitDepthHalf, eBitDepthFloat };
enum PixelComponentEnum { ePixelComponentNone = 0, ePixelComponentRGBA, ePixelComponentRGB, ePixelComponentAlpha };
enum PreMultiplicationEnum { eImageOpaque = 0, eImagePreMultiplied, eImageUnPreMultiplied };
enum RenderSafetyEnum { eRenderUnsafe = 0, eRenderInstanceSafe, eRenderFullySafe };
enum MessageTypeEnum { eMessageFatal, eMessageError, eMessageWarning, eMessageMessage, eMessageLog };

ContextEnum mapContext(const std::string& s);
BitDepthEnum mapBitDepth(const std::string& s);
PixelComponentEnum mapPixelComponent(const std::string& s);
PreMultiplicationEnum mapPreMultiplication(const std::string& s);

class EffectOverlayDescriptor;

// ---- describe time ----------------------------------------------------------

class ClipDescriptor {
 public:
  // Stores the host's property set handle beside the name; name_ is this object's own copy, so
  // getName() stays valid whatever happens to the caller's string.
  ClipDescriptor(const std::string& name, OfxPropertySetHandle props) : name_(name), props_(props) {}
  const std::string& getName() const { return name_; }
  void addSupportedComponent(PixelComponentEnum c);
  void setTemporalClipAccess(bool v);
  void setSupportsTiles(bool v);
  void setOptional(bool v);
  void setIsMask(bool v);
  void setLabels(const std::string& label, const std::string& shortLabel, const std::string& longLabel);

 private:
  std::string name_;
  PropertySet props_;
  int components_ = 0;
};

// Collects what a plug-in declares about itself before an instance exists. The descriptor owns its
// clip, parameter and overlay descriptors through unique_ptr, so a plug-in that receives a raw
// pointer from a define method must not delete it, nor keep it after the descriptor is gone.
class ImageEffectDescriptor {
 public:
  explicit ImageEffectDescriptor(OfxImageEffectHandle h);
  // Kept out of line because overlay_ points to a type that is only forward-declared in this
  // header. Destroying a unique_ptr needs the complete type, so the body belongs in a source file
  // that includes the overlay descriptor's definition.
  ~ImageEffectDescriptor();
  OfxImageEffectHandle handle() const { return h_; }
  PropertySet& getPropertySet() { return props_; }

  void setLabels(const std::string& label, const std::string& shortLabel, const std::string& longLabel);
  void setPluginGrouping(const std::string& g);
  void setPluginDescription(const std::string& d);
  void addSupportedContext(ContextEnum c);
  void addSupportedBitDepth(BitDepthEnum d);
  void setSingleInstance(bool v);
  void setHostFrameThreading(bool v);
  void setSupportsMultiResolution(bool v);
  void setSupportsTiles(bool v);
  void setTemporalClipAccess(bool v);
  void setRenderTwiceAlways(bool v);
  void setSupportsMultipleClipPARs(bool v);
  void setRenderThreadSafety(RenderSafetyEnum s);
  void setOverlayInteractDescriptor(EffectOverlayDescriptor* d);

  ClipDescriptor* defineClip(const std::string& name);
  PageParamDescriptor* definePageParam(const std::string& name);
  GroupParamDescriptor* defineGroupParam(const std::string& name);
  PushButtonParamDescriptor* definePushButtonParam(const std::string& name);
  DoubleParamDescriptor* defineDoubleParam(const std::string& name);
  IntParamDescriptor* defineIntParam(const std::string& name);
  BooleanParamDescriptor* defineBooleanParam(const std::string& name);
  ChoiceParamDescriptor* defineChoiceParam(const std::string& name);
  RGBParamDescriptor* defineRGBParam(const std::string& name);
  RGBAParamDescriptor* defineRGBAParam(const std::string& name);
  Double2DParamDescriptor* defineDouble2DParam(const std::string& name);
  Double3DParamDescriptor* defineDouble3DParam(const std::string& name);
  StringParamDescriptor* defineStringParam(const std::string& name);

 private:
  // The shared template behind typed parameter definitions. Only its declaration is here, so the
  // body must be visible wherever it is instantiated.
  template <class T>
  T* defineParam(const std::string& name, const char* type);

  OfxImageEffectHandle h_;
  PropertySet props_;
  OfxParamSetHandle params_ = nullptr;
  int contexts_ = 0, depths_ = 0;
  std::map<std::string, std::unique_ptr<ClipDescriptor>> clips_;
  // Parameters of every kind share this one map, so a name is one key whatever the type: a group
  // and a double called "size" cannot both have an entry. Entries are destroyed through the base
  // class pointer, which requires ParamDescriptor to have a virtual destructor.
  std::map<std::string, std::unique_ptr<ParamDescriptor>> paramDescs_;
  std::unique_ptr<EffectOverlayDescriptor> overlay_;
};

// ---- instance side ------------------------------------------------------------

class Image {
 public:
  // The object is tied to one host property set. Copying is deleted because a copy would hold the
  // same handle, and the destructor would then run twice for one image.
  explicit Image(OfxPropertySetHandle props);
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // This and the getters below return stored fields without asking the host again, so they are
  // cheap enough to call inside a render loop.
  OfxRectI getBounds() const { return bounds_; }
  long getRowBytes() const { return rowBytes_; }
  void* getPixelData() const { return data_; }
  BitDepthEnum getPixelDepth() const { return depth_; }
  PixelComponentEnum getPixelComponents() const { return components_; }
  PreMultiplicationEnum getPreMultiplication() const { return premult_; }
  hostweave::ofx::HostImageView view() const;

 private:
  OfxPropertySetHandle props_;
  // An empty rectangle, null data and the "none" enum values describe an image with no pixels;
  // code that walks the pixels has to cope with that state.
  OfxRectI bounds_{0, 0, 0, 0};
  long rowBytes_ = 0;
  void* data_ = nullptr;
  BitDepthEnum depth_ = eBitDepthNone;
  PixelComponentEnum components_ = ePixelComponentNone;
  PreMultiplicationEnum premult_ = eImageOpaque;
};

// A named input or output of an effect instance. Format, frame rate and connection are asked
// without a time, while the region of definition and the images depend on the time passed in.
class Clip {
 public:
  Clip(const std::string& name, OfxImageClipHandle h, OfxPropertySetHandle props);
  const std::string& name() const { return name_; }
  BitDepthEnum getPixelDepth() const;
  PixelComponentEnum getPixelComponents() const;
  PreMultiplicationEnum getPreMultiplication() const;
  double getFrameRate() const;
  OfxRangeD getFrameRange() const;
  double getPixelAspectRatio() const;
  bool isConnected() const;
  OfxRectD getRegionOfDefinition(double t) const;
  // Null when the host has no image at that time.
  Image* fetchImage(double t) const;

 private:
  std::string name_;
  OfxImageClipHandle h_;
  PropertySet props_;
};

// The render window is in integer pixels at the current render scale. With square pixels and a
// scale of 0.5, for example, the canonical position x = 100 falls on pixel column 50. A scale of
// 1, the default, means full resolution.
struct RenderArguments {
  double time = 0;
  OfxPointD renderScale{1, 1};
  OfxRectI renderWindow{0, 0, 0, 0};
};
struct IsIdentityArguments {
  double time = 0;
  OfxPointD renderScale{1, 1};
};
struct RegionOfDefinitionArguments {
  double time = 0;
  OfxPointD renderScale{1, 1};
};
// Unlike the render window, this region is in canonical coordinates, hence the doubles: it does
// not shrink when the host renders at a reduced scale.
struct RegionsOfInterestArguments {
  double time = 0;
  OfxPointD renderScale{1, 1};
  OfxRectD regionOfInterest{0, 0, 0, 0};
};
struct FramesNeededArguments {
  double time = 0;
};
struct InstanceChangedArgs {
  std::string reason;
  double time = 0;
  OfxPointD renderScale{1, 1};
};

// Passed to the effect so that it can state its needs clip by clip. anySet() starts out false,
// which lets the caller tell an effect that said nothing from one that gave an answer.
class RegionOfInterestSetter {
 public:
  explicit RegionOfInterestSetter(OfxPropertySetHandle out) : out_(out) {}
  void setRegionOfInterest(const Clip& clip, const OfxRectD& r);
  bool anySet() const { return set_; }

 private:
  PropertySet out_;
  bool set_ = false;
};

class FramesNeededSetter {
 public:
  explicit FramesNeededSetter(OfxPropertySetHandle out) : out_(out) {}
  void setFramesNeeded(const Clip& clip, const OfxRangeD& r);
  bool anySet() const { return set_; }

 private:
  PropertySet out_;
  bool set_ = false;
};

class ClipPreferencesSetter {
 public:
  explicit ClipPreferencesSetter(OfxPropertySetHandle out) : out_(out) {}
  void setOutputPremultiplication(PreMultiplicationEnum p);
  void setOutputFrameVarying(bool v);
  bool anySet() const { return set_; }

 private:
  PropertySet out_;
  bool set_ = false;
};

class ImageEffect {
 public:
  explicit ImageEffect(OfxImageEffectHandle h);
  // Virtual because instances are created as plug-in subclasses but handled as ImageEffect
  // pointers; deleting one through the base would otherwise be undefined behaviour.
  virtual ~ImageEffect();
  OfxImageEffectHandle getHandle() const { return h_; }
  PropertySet& getPropertySet() { return props_; }
  ContextEnum getContext() const { return context_; }

  // The fetch methods hand out raw pointers to objects the effect owns. Callers may keep them for
  // the life of the instance but must not delete them.
  Clip* fetchClip(const std::string& name);
  DoubleParam* fetchDoubleParam(const std::string& name);
  IntParam* fetchIntParam(const std::string& name);
  BooleanParam* fetchBooleanParam(const std::string& name);
  ChoiceParam* fetchChoiceParam(const std::string& name);
  RGBParam* fetchRGBParam(const std::string& name);
  RGBAParam* fetchRGBAParam(const std::string& name);
  Double2DParam* fetchDouble2DParam(const std::string& name);
  Double3DParam* fetchDouble3DParam(const std::string& name);
  StringParam* fetchStringParam(const std::string& name);
  // The host's type string of a parameter, or empty when there is none.
  std::string paramType(const std::string& name);

  OfxPointD getProjectExtent() const;

  void progressStart(const std::string& message, const std::string& messageId = std::string());
  bool progressUpdate(double fraction);
  void progressEnd();
  bool abort() const;
  void sendMessage(MessageTypeEnum type, const std::string& id, const std::string& text);

  // Actions, with the library's defaults.
  virtual void purgeCaches() {}
  virtual void syncPrivateData() {}
  // The one action without a default. As renders of one instance can overlap, an override must
  // protect any member it changes; fetchMutex_ is private and covers only the maps of fetched
  // objects.
  virtual void render(const RenderArguments& args) = 0;
  virtual void beginSequenceRender() {}
  virtual void endSequenceRender() {}
  // An override that returns true must also fill in identityClip and identityTime, the frame to
  // use in place of a render. The default returns false and leaves both untouched.
  virtual bool isIdentity(const IsIdentityArguments& args, Clip*& identityClip, double& identityTime) {
    return false;
  }
  // Returning false means the effect has no region of its own to report, and rod is then left as
  // the caller set it.
  virtual bool getRegionOfDefinition(const RegionOfDefinitionArguments& args, OfxRectD& rod) { return false; }
  // Doing nothing here is a valid answer: the setter is left untouched, so its anySet() stays
  // false. The same holds for the two methods below.
  virtual void getRegionsOfInterest(const RegionsOfInterestArguments& args, RegionOfInterestSetter& setter) {}
  virtual void getFramesNeeded(const FramesNeededArguments& args, FramesNeededSetter& setter) {}
  virtual void getClipPreferences(ClipPreferencesSetter& setter) {}
  virtual void beginEdit() {}
  virtual void endEdit() {}
  // Change notices arrive in a bracket: beginChanged, then one or more changedParam or changedClip
  // calls, then endChanged. Work that is costly to repeat for each change can wait for the end.
  virtual void beginChanged() {}
  virtual void changedParam(const InstanceChangedArgs& args, const std::string& name) {}
  virtual void changedClip(const InstanceChangedArgs& args, const std::string& name) {}
  virtual void endChanged() {}

 private:
  template <class T>
  T* fetchParam(const std::string& name, const char* type);

  OfxImageEffectHandle h_;
  PropertySet props_;
  OfxParamSetHandle params_ = nullptr;
  ContextEnum context_ = eContextNone;
  bool progressStarted_ = false;
  // Renders of one instance may run on several threads at once; the fetched
  // clip and parameter objects are shared, so their maps are guarded.
  std::mutex fetchMutex_;
  // Holding each object by unique_ptr keeps its address fixed while the map grows, so pointers
  // fetched earlier remain usable.
  std::map<std::string, std::unique_ptr<Clip>> clips_;
  std::map<std::string, std::unique_ptr<Param>> paramInst_;
};

// ---- plug-in factories --------------------------------------------------------

class PluginFactory {
 public:
  virtual ~PluginFactory() = default;
  virtual void load() {}
  virtual void unload() {}
  // Runs before describeInContext, which the host requests separately for each context; clips and
  // parameters are defined there, as they can differ between contexts.
  virtual void describe(ImageEffectDescriptor& desc) = 0;
  virtual void describeInContext(ImageEffectDescriptor& desc, ContextEnum context) = 0;
  virtual ImageEffect* createInstance(OfxImageEffectHandle handle, ContextEnum context) = 0;
  virtual const std::string& getID() const = 0;
  virtual const std::string& getUID() const = 0;
  virtual unsigned int getMajorVersion() const = 0;
  virtual unsigned int getMinorVersion() const = 0;
  virtual OfxPluginEntryPoint* getMainEntry() = 0;
};

using PluginFactoryArray = std::vector<PluginFactory*>;

namespace Private {
// Routes one host action to the factory registered under uid.
OfxStatus mainEntryStr(const char* action, const void* handle, OfxPropertySetHandle in, OfxPropertySetHandle out,
                       const std::string& uid);
void registerFactory(PluginFactory* f);
}  // namespace Private

// The host calls a plain function pointer that carries no object, so the link to a factory has to
// be static. Each FACTORY type instantiates its own copy of this class, with its own mainEntry and
// its own uid string, and that is how one shared dispatcher can tell plug-ins apart.
template <class FACTORY>
class FactoryMainEntryHelper {
 protected:
  // A function-local static is built on first use, so it is ready even when a factory is
  // constructed during static initialisation of another source file. It stays empty until a
  // PluginFactoryHelper constructor assigns it.
  static std::string& uid() {
    static std::string s;
    return s;
  }

 public:
  static OfxStatus mainEntry(const char* action, const void* handle, OfxPropertySetHandle in,
                             OfxPropertySetHandle out) {
    return Private::mainEntryStr(action, handle, in, out, uid());
  }
};

template <class FACTORY>
class PluginFactoryHelper : public PluginFactory, public FactoryMainEntryHelper<FACTORY> {
 public:
  PluginFactoryHelper(const std::string& id, unsigned int major, unsigned int minor)
      : id_(id), major_(major), minor_(minor) {
    // Joins the identifier and both version numbers: "demo" with major 2 and minor 1 becomes
    // "demo21". The string belongs to the FACTORY type and not to this object, so constructing a
    // second factory of the same type replaces the value both report. Construct the factory before
    // the host can call mainEntry.
    FactoryMainEntryHelper<FACTORY>::uid() = id + std::to_string(major) + std::to_string(minor);
  }
  const std::string& getID() const override { return id_; }
  const std::string& getUID() const override { return FactoryMainEntryHelper<FACTORY>::uid(); }
  unsigned int getMajorVersion() const override { return major_; }
  unsigned int getMinorVersion() const override { return minor_; }
  OfxPluginEntryPoint* getMainEntry() override { return &FactoryMainEntryHelper<FACTORY>::mainEntry; }

 private:
  std::string id_;
  unsigned int major_, minor_;
};

// The hook through which the library asks the plug-in for its factories.
namespace Plugin {
// Implemented by the plug-in, which appends its factories to ids. The array holds raw pointers and
// does not own them.
void getPluginIDs(PluginFactoryArray& ids);
}

}  // namespace OFX
