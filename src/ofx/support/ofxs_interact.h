// Overlay interacts of our OpenFX layer: the descriptor the effect installs,
// the per-viewer interact object and the interact action dispatcher.
#pragma once

#include <string>

#include "src/ofx/support/ofxs_core.h"

namespace OFX {

// A forward declaration is enough because this header just stores and passes ImageEffect pointers.
class ImageEffect;

struct DrawArgs {
  double time = 0;
  OfxPointD renderScale{1, 1};
  OfxPointD pixelScale{1, 1};
  OfxRGBColourD backGroundColour{0, 0, 0};
};

struct PenArgs {
  double time = 0;
  OfxPointD renderScale{1, 1};
  OfxPointD pixelScale{1, 1};
  OfxPointD penPosition{0, 0};
  OfxPointI penViewportPosition{0, 0};
  double penPressure = 0;
};

// Base for a viewer overlay. Each handler has a do-nothing body, and those that report a result
// return false, so a subclass overrides just the events it needs.
class OverlayInteract {
 public:
  OverlayInteract(OfxInteractHandle h, ImageEffect* effect) : h_(h), effect_(effect) {}
  virtual ~OverlayInteract() = default;
  ImageEffect* effect() const { return effect_; }

  virtual bool draw(const DrawArgs&) { return false; }
  virtual bool penMotion(const PenArgs&) { return false; }
  virtual bool penDown(const PenArgs&) { return false; }
  virtual bool penUp(const PenArgs&) { return false; }
  virtual bool keyDown() { return false; }
  virtual bool keyUp() { return false; }
  virtual bool keyRepeat() { return false; }
  virtual void gainFocus() {}
  virtual void loseFocus() {}

 protected:
  OfxInteractHandle h_;
  // Borrowed: the destructor is defaulted, so deleting an interact leaves the effect alive.
  ImageEffect* effect_;
};

class EffectOverlayDescriptor {
 public:
  virtual ~EffectOverlayDescriptor() = default;
  virtual OverlayInteract* createInstance(OfxInteractHandle handle, ImageEffect* effect) = 0;
  virtual OfxPluginEntryPoint* getMainEntry() = 0;
};

namespace Private {
OfxStatus interactMainEntry(const char* action, const void* handle, OfxPropertySetHandle in,
                            OfxPropertySetHandle out, EffectOverlayDescriptor& desc);
}

// An OpenFX entry point is a plain function pointer with no room for user data. A static member of
// a template gives each DESC its own function, which finds its own descriptor. DESC must be
// default-constructible and derive from EffectOverlayDescriptor.
template <class DESC>
class InteractMainEntry {
 public:
  static OfxStatus overlayInteractMainEntry(const char* action, const void* handle, OfxPropertySetHandle in,
                                            OfxPropertySetHandle out) {
    // Created on first use and destroyed with the binary: a host that
    // unloads and loads the plug-in again gets a fresh one each time.
    static DESC desc;
    return Private::interactMainEntry(action, handle, in, out, desc);
  }
};

// DESC is meant to be the subclass itself, as in class D : DefaultEffectOverlayDescriptor<D, I>,
// so the static object behind the entry point is a D.
template <class DESC, class INSTANCE>
class DefaultEffectOverlayDescriptor : public EffectOverlayDescriptor, public InteractMainEntry<DESC> {
 public:
  OverlayInteract* createInstance(OfxInteractHandle handle, ImageEffect* effect) override {
    // The caller owns the result and can delete it through the base pointer, since
    // ~OverlayInteract is virtual.
    return new INSTANCE(handle, effect);
  }
  OfxPluginEntryPoint* getMainEntry() override { return &InteractMainEntry<DESC>::overlayInteractMainEntry; }
};

}  // namespace OFX
