/*
 * Receives the host's actions for an overlay drawn on top of an effect and turns them into calls
 * on an OverlayInteract object. The create action builds that object and stores its pointer in the
 * interact's own property set, where later actions look it up until the destroy action deletes it.
 * Arguments are read from the host's input set into small structs, and a boolean result becomes
 * either "handled" or "default" for the host. Exceptions are converted to status codes at the
 * outer entry point.
 */
#include "src/ofx/support/ofxs_interact.h"

#include <new>

#include "src/ofx/support/ofxs_effect.h"

namespace OFX {
namespace Private {

namespace {
// Every failure, be it a missing suite, a null handle or a host error, yields an empty set, so the
// caller needs just one valid() test.
PropertySet interactProps(const void* handle) {
  if (!gInteractSuite || !handle) return PropertySet();
  OfxPropertySetHandle props = nullptr;
  if (gInteractSuite->interactGetPropertySet(static_cast<OfxInteractHandle>(const_cast<void*>(handle)), &props) !=
      kOfxStatOK)
    return PropertySet();
  return PropertySet(props);
}

void readCommon(const PropertySet& in, double& time, OfxPointD& renderScale, OfxPointD& pixelScale) {
  time = in.getDoubleQuiet(kOfxPropTime, 0);
  // The scales fall back to 1 and not 0, which leaves coordinates unchanged and keeps divisions by
  // a scale defined.
  renderScale.x = in.getDoubleQuiet(kOfxImageEffectPropRenderScale, 1, 0);
  renderScale.y = in.getDoubleQuiet(kOfxImageEffectPropRenderScale, 1, 1);
  pixelScale.x = in.getDoubleQuiet(kOfxInteractPropPixelScale, 1, 0);
  pixelScale.y = in.getDoubleQuiet(kOfxInteractPropPixelScale, 1, 1);
}

PenArgs readPen(const PropertySet& in) {
  PenArgs a;
  readCommon(in, a.time, a.renderScale, a.pixelScale);
  a.penPosition.x = in.getDoubleQuiet(kOfxInteractPropPenPosition, 0, 0);
  a.penPosition.y = in.getDoubleQuiet(kOfxInteractPropPenPosition, 0, 1);
  a.penViewportPosition.x = in.getIntQuiet(kOfxInteractPropPenViewportPosition, 0, 0);
  a.penViewportPosition.y = in.getIntQuiet(kOfxInteractPropPenViewportPosition, 0, 1);
  a.penPressure = in.getDoubleQuiet(kOfxInteractPropPenPressure, 0);
  return a;
}

OfxStatus dispatchInteract(const std::string& action, const void* handle, OfxPropertySetHandle inH,
                           EffectOverlayDescriptor& desc) {
  // Answered before the handle is used, since no instance exists yet at describe time.
  if (action == kOfxActionDescribe) return kOfxStatReplyDefault;
  PropertySet props = interactProps(handle);
  if (!props.valid()) return kOfxStatErrBadHandle;
  if (action == kOfxActionCreateInstance) {
    auto effectHandle = static_cast<OfxImageEffectHandle>(props.getPointer(kOfxPropEffectInstance));
    OfxPropertySetHandle effectProps = nullptr;
    if (!gEffectSuite || gEffectSuite->getPropertySet(effectHandle, &effectProps) != kOfxStatOK)
      return kOfxStatErrBadHandle;
    // The pointer comes back as void*, so it must have been stored as an ImageEffect*; a cast from
    // another base type would not be adjusted.
    auto* effect = static_cast<ImageEffect*>(PropertySet(effectProps).getPointer(kOfxPropInstanceData));
    OverlayInteract* interact = desc.createInstance(static_cast<OfxInteractHandle>(const_cast<void*>(handle)), effect);
    props.setPointer(kOfxPropInstanceData, interact);
    return kOfxStatOK;
  }
  auto* interact = static_cast<OverlayInteract*>(props.getPointer(kOfxPropInstanceData));
  // Stops actions that arrive before creation or after destruction.
  if (!interact) return kOfxStatErrBadHandle;
  PropertySet in(inH);
  if (action == kOfxActionDestroyInstance) {
    delete interact;
    // Clearing the pointer makes a later action fail the null check above instead of reaching the
    // deleted object.
    props.setPointer(kOfxPropInstanceData, nullptr, 0, false);
    return kOfxStatOK;
  }
  if (action == kOfxInteractActionDraw) {
    DrawArgs a;
    readCommon(in, a.time, a.renderScale, a.pixelScale);
    return interact->draw(a) ? kOfxStatOK : kOfxStatReplyDefault;
  }
  if (action == kOfxInteractActionPenMotion) return interact->penMotion(readPen(in)) ? kOfxStatOK : kOfxStatReplyDefault;
  if (action == kOfxInteractActionPenDown) return interact->penDown(readPen(in)) ? kOfxStatOK : kOfxStatReplyDefault;
  if (action == kOfxInteractActionPenUp) return interact->penUp(readPen(in)) ? kOfxStatOK : kOfxStatReplyDefault;
  if (action == kOfxInteractActionKeyDown) return interact->keyDown() ? kOfxStatOK : kOfxStatReplyDefault;
  if (action == kOfxInteractActionKeyUp) return interact->keyUp() ? kOfxStatOK : kOfxStatReplyDefault;
  if (action == kOfxInteractActionKeyRepeat) return interact->keyRepeat() ? kOfxStatOK : kOfxStatReplyDefault;
  if (action == kOfxInteractActionGainFocus) {
    interact->gainFocus();
    return kOfxStatReplyDefault;
  }
  if (action == kOfxInteractActionLoseFocus) {
    interact->loseFocus();
    return kOfxStatReplyDefault;
  }
  return kOfxStatReplyDefault;
}
}  // namespace

OfxStatus interactMainEntry(const char* action, const void* handle, OfxPropertySetHandle in,
                            OfxPropertySetHandle out, EffectOverlayDescriptor& desc) {
  try {
    // Checked before the call below, which builds a std::string from action; doing that with null
    // is undefined.
    if (!action) return kOfxStatErrBadHandle;
    return dispatchInteract(action, handle, in, desc);
  } catch (const std::bad_alloc&) {
    return kOfxStatErrMemory;
  } catch (...) {
    return kOfxStatFailed;
  }
}

}  // namespace Private
}  // namespace OFX
