/*
 * An in-memory OFX host for tests: tables of C functions that read and write plain structs the
 * test can also reach directly. The plug-in side gets the host struct, asks fetchSuite for each
 * table, and then passes back handles that are really addresses of those structs. A test therefore
 * sets up parameters, clips and failure switches beforehand and inspects the same objects
 * afterwards. Host properties, the abort flag and the message list are process-wide, so what one
 * test leaves there is seen by the next.
 */
#include "tests/src/ofx/fake_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace fakehost {

namespace {

// Handles carry no tag or check, so one must come from an object of the matching type.
PropSet* ps(OfxPropertySetHandle h) { return reinterpret_cast<PropSet*>(h); }

// Writing past the end grows the list and fills the gap with default values: index 2 on an empty
// list leaves three entries, the first two zero or empty.
template <class T>
OfxStatus set_at(std::vector<T>& v, int index, const T& x) {
  // This must precede the cast, which would turn -1 into a huge size.
  if (index < 0) return kOfxStatErrBadIndex;
  if (static_cast<size_t>(index) >= v.size()) v.resize(static_cast<size_t>(index) + 1);
  v[static_cast<size_t>(index)] = x;
  return kOfxStatOK;
}

// Looks up without creating, unlike the setters, so a getter can tell a property that was never
// set from one with too few values.
Value* find(OfxPropertySetHandle h, const char* name) {
  if (!h) return nullptr;
  auto it = ps(h)->props.find(name);
  return it == ps(h)->props.end() ? nullptr : &it->second;
}

// The setters create a property on first use. Each value type has its own list, so an int and a
// string under one name don't overwrite each other.
OfxStatus pSetPointer(OfxPropertySetHandle h, const char* n, int i, void* v) { return set_at(ps(h)->props[n].p, i, v); }
OfxStatus pSetString(OfxPropertySetHandle h, const char* n, int i, const char* v) {
  // A null pointer is stored as empty text, because a std::string can't be built from null.
  return set_at(ps(h)->props[n].s, i, std::string(v ? v : ""));
}
OfxStatus pSetDouble(OfxPropertySetHandle h, const char* n, int i, double v) { return set_at(ps(h)->props[n].d, i, v); }
OfxStatus pSetInt(OfxPropertySetHandle h, const char* n, int i, int v) { return set_at(ps(h)->props[n].i, i, v); }
// The N variants exist so that the table has no null entries; a caller gets a status and can fall
// back to setting values one by one.
OfxStatus pSetPointerN(OfxPropertySetHandle, const char*, int, void* const*) { return kOfxStatErrUnsupported; }
OfxStatus pSetStringN(OfxPropertySetHandle, const char*, int, const char* const*) { return kOfxStatErrUnsupported; }
OfxStatus pSetDoubleN(OfxPropertySetHandle, const char*, int, const double*) { return kOfxStatErrUnsupported; }
OfxStatus pSetIntN(OfxPropertySetHandle, const char*, int, const int*) { return kOfxStatErrUnsupported; }
OfxStatus pGetPointer(OfxPropertySetHandle h, const char* n, int i, void** v) {
  Value* x = find(h, n);
  if (!x) return kOfxStatErrUnknown;
  // Only the pointer list is checked: a property that was set just as a string is found above but
  // still ends here with a bad index.
  if (i < 0 || static_cast<size_t>(i) >= x->p.size()) return kOfxStatErrBadIndex;
  *v = x->p[static_cast<size_t>(i)];
  return kOfxStatOK;
}
// The caller receives a pointer into the stored string, valid only until that value is changed or
// its list grows.
OfxStatus pGetString(OfxPropertySetHandle h, const char* n, int i, char** v) {
  Value* x = find(h, n);
  if (!x) return kOfxStatErrUnknown;
  if (i < 0 || static_cast<size_t>(i) >= x->s.size()) return kOfxStatErrBadIndex;
  *v = const_cast<char*>(x->s[static_cast<size_t>(i)].c_str());
  return kOfxStatOK;
}
OfxStatus pGetDouble(OfxPropertySetHandle h, const char* n, int i, double* v) {
  Value* x = find(h, n);
  if (!x) return kOfxStatErrUnknown;
  if (i < 0 || static_cast<size_t>(i) >= x->d.size()) return kOfxStatErrBadIndex;
  *v = x->d[static_cast<size_t>(i)];
  return kOfxStatOK;
}
OfxStatus pGetInt(OfxPropertySetHandle h, const char* n, int i, int* v) {
  Value* x = find(h, n);
  if (!x) return kOfxStatErrUnknown;
  if (i < 0 || static_cast<size_t>(i) >= x->i.size()) return kOfxStatErrBadIndex;
  *v = x->i[static_cast<size_t>(i)];
  return kOfxStatOK;
}
OfxStatus pGetPointerN(OfxPropertySetHandle, const char*, int, void**) { return kOfxStatErrUnsupported; }
OfxStatus pGetStringN(OfxPropertySetHandle, const char*, int, char**) { return kOfxStatErrUnsupported; }
OfxStatus pGetDoubleN(OfxPropertySetHandle, const char*, int, double*) { return kOfxStatErrUnsupported; }
OfxStatus pGetIntN(OfxPropertySetHandle, const char*, int, int*) { return kOfxStatErrUnsupported; }
OfxStatus pReset(OfxPropertySetHandle, const char*) { return kOfxStatOK; }
// Adds up the four typed lists, which gives the dimension as long as a property is written through
// one type: three doubles and nothing else give 3.
OfxStatus pGetDimension(OfxPropertySetHandle h, const char* n, int* c) {
  Value* x = find(h, n);
  if (!x) return kOfxStatErrUnknown;
  *c = static_cast<int>(x->s.size() + x->d.size() + x->i.size() + x->p.size());
  return kOfxStatOK;
}

// The order must follow the suite struct. Some slots share a signature, such as pGetInt and
// pGetIntN, so swapping those would still compile.
const OfxPropertySuiteV1 kProps{pSetPointer,  pSetString,  pSetDouble,  pSetInt,     pSetPointerN, pSetStringN,
                                pSetDoubleN,  pSetIntN,    pGetPointer, pGetString,  pGetDouble,   pGetInt,
                                pGetPointerN, pGetStringN, pGetDoubleN, pGetIntN,    pReset,       pGetDimension};

// ---- parameters ------------------------------------------------------------

ParamSet* pset(OfxParamSetHandle h) { return reinterpret_cast<ParamSet*>(h); }
Param* prm(OfxParamHandle h) { return reinterpret_cast<Param*>(h); }

// Defining a name again reuses its parameter and keeps its place in the order. A name listed in
// reject_rgb is refused only as RGB, so a caller can retry it as RGBA; the refusal comes before
// anything is recorded and leaves no trace.
OfxStatus paramDefine(OfxParamSetHandle s, const char* type, const char* name, OfxPropertySetHandle* props) {
  for (const auto& r : pset(s)->reject_rgb)
    if (r == name && std::string(type) == kOfxParamTypeRGB) return kOfxStatErrUnsupported;
  // Has to run before add(), which puts the name into params and would make the count nonzero.
  if (!pset(s)->params.count(name)) pset(s)->order.push_back(name);
  Param& p = pset(s)->add(name, type);
  if (props) *props = p.props.handle();
  return kOfxStatOK;
}
// The handle is a borrowed pointer; the set keeps ownership of the parameter.
OfxStatus paramGetHandle(OfxParamSetHandle s, const char* name, OfxParamHandle* h, OfxPropertySetHandle* props) {
  auto it = pset(s)->params.find(name);
  if (it == pset(s)->params.end()) return kOfxStatErrUnknown;
  *h = reinterpret_cast<OfxParamHandle>(it->second.get());
  if (props) *props = it->second->props.handle();
  return kOfxStatOK;
}
OfxStatus paramSetGetPropertySet(OfxParamSetHandle, OfxPropertySetHandle*) { return kOfxStatErrUnsupported; }
OfxStatus paramGetPropertySet(OfxParamHandle h, OfxPropertySetHandle* props) {
  *props = prm(h)->props.handle();
  return kOfxStatOK;
}

// Variadic arguments carry no type information, so the parameter's own type decides how many
// pointers are pulled and of what kind. A caller that passes something else gets undefined
// behaviour.
OfxStatus get_values(Param* p, va_list ap) {
  const std::string& t = p->type;
  if (t == kOfxParamTypeInteger || t == kOfxParamTypeBoolean || t == kOfxParamTypeChoice) {
    *va_arg(ap, int*) = p->i;
  } else if (t == kOfxParamTypeString) {
    *va_arg(ap, char**) = const_cast<char*>(p->s.c_str());
  } else {
    // RGBA takes four doubles, RGB and Double3D three, Double2D two, and whatever is left, such as
    // a plain Double, one.
    const int n = t == kOfxParamTypeRGBA ? 4 : (t == kOfxParamTypeRGB || t == kOfxParamTypeDouble3D) ? 3
                                                : t == kOfxParamTypeDouble2D                        ? 2
                                                                                                    : 1;
    for (int k = 0; k < n; ++k) *va_arg(ap, double*) = p->d[k];
  }
  return kOfxStatOK;
}
// Mirrors get_values and must keep the same mapping from type to arguments. It changes the plain
// value and never the keys.
OfxStatus set_values(Param* p, va_list ap) {
  const std::string& t = p->type;
  if (t == kOfxParamTypeInteger || t == kOfxParamTypeBoolean || t == kOfxParamTypeChoice) {
    p->i = va_arg(ap, int);
  } else if (t == kOfxParamTypeString) {
    const char* s = va_arg(ap, const char*);
    p->s = s ? s : "";
  } else {
    const int n = t == kOfxParamTypeRGBA ? 4 : (t == kOfxParamTypeRGB || t == kOfxParamTypeDouble3D) ? 3
                                                : t == kOfxParamTypeDouble2D                        ? 2
                                                                                                    : 1;
    // Reading double also covers float arguments, which are promoted when passed variadically.
    for (int k = 0; k < n; ++k) p->d[k] = va_arg(ap, double);
  }
  return kOfxStatOK;
}
OfxStatus paramGetValue(OfxParamHandle h, ...) {
  va_list ap;
  va_start(ap, h);
  // Once the helper has consumed arguments, ap may only be passed to va_end here.
  const OfxStatus st = get_values(prm(h), ap);
  va_end(ap);
  return st;
}
// Only a Double looks at its keys, and only at an exactly equal time; there is no interpolation.
// With keys at 1 and 5, asking for 3 returns the plain value.
OfxStatus paramGetValueAtTime(OfxParamHandle h, OfxTime t, ...) {
  va_list ap;
  va_start(ap, t);
  Param* p = prm(h);
  OfxStatus st;
  auto k = p->keys.find(t);
  if (p->type == kOfxParamTypeDouble && k != p->keys.end()) {
    *va_arg(ap, double*) = k->second;
    st = kOfxStatOK;
  } else {
    st = get_values(p, ap);
  }
  va_end(ap);
  return st;
}
// For a Double this adds or replaces a key and leaves the plain value alone. Other types ignore
// the time and overwrite their single value.
OfxStatus paramSetValueAtTime(OfxParamHandle h, OfxTime t, ...) {
  Param* p = prm(h);
  // Tested before va_start, so this early return owes no va_end.
  if (p->set_fails) return kOfxStatFailed;
  va_list ap;
  va_start(ap, t);
  OfxStatus st = kOfxStatOK;
  if (p->type == kOfxParamTypeDouble)
    p->keys[t] = va_arg(ap, double);
  else
    st = set_values(p, ap);
  va_end(ap);
  return st;
}
// Existing keys stay, so a keyed Double still reads its key at that exact time after this call.
OfxStatus paramSetValue(OfxParamHandle h, ...) {
  if (prm(h)->set_fails) return kOfxStatFailed;
  va_list ap;
  va_start(ap, h);
  const OfxStatus st = set_values(prm(h), ap);
  va_end(ap);
  return st;
}
OfxStatus paramUnsupportedT(OfxParamHandle, OfxTime, ...) { return kOfxStatErrUnsupported; }
OfxStatus paramUnsupportedTT(OfxParamHandle, OfxTime, OfxTime, ...) { return kOfxStatErrUnsupported; }
// With keys_fail set, counting, reading and deleting keys all report unsupported, which lets a
// test play a host without key access.
OfxStatus paramNumKeys(OfxParamHandle h, unsigned int* n) {
  if (prm(h)->keys_fail) return kOfxStatErrUnsupported;
  *n = static_cast<unsigned int>(prm(h)->keys.size());
  return kOfxStatOK;
}
OfxStatus paramKeyTime(OfxParamHandle h, unsigned int nth, OfxTime* t) {
  if (prm(h)->keys_fail) return kOfxStatErrUnsupported;
  // Advancing past the end would be undefined. With two keys, nth may be 0 or 1.
  if (nth >= prm(h)->keys.size()) return kOfxStatErrBadIndex;
  auto it = prm(h)->keys.begin();
  std::advance(it, nth);
  *t = it->first;
  return kOfxStatOK;
}
OfxStatus paramKeyIndex(OfxParamHandle, OfxTime, int, int*) { return kOfxStatFailed; }
OfxStatus paramDeleteKey(OfxParamHandle h, OfxTime t) {
  if (prm(h)->keys_fail) return kOfxStatErrUnsupported;
  // erase returns how many keys it removed, so a time without an exactly matching key becomes a
  // bad index.
  return prm(h)->keys.erase(t) ? kOfxStatOK : kOfxStatErrBadIndex;
}
OfxStatus paramDeleteAllKeys(OfxParamHandle) { return kOfxStatOK; }
OfxStatus paramCopy(OfxParamHandle, OfxParamHandle, OfxTime, const OfxRangeD*) { return kOfxStatErrUnsupported; }
OfxStatus paramEditBegin(OfxParamSetHandle, const char*) { return kOfxStatOK; }
OfxStatus paramEditEnd(OfxParamSetHandle) { return kOfxStatOK; }

OfxParameterSuiteV1 make_params() {
  OfxParameterSuiteV1 s;
  // Zeroing first means that a member not assigned below is null rather than indeterminate.
  std::memset(&s, 0, sizeof s);
  s.paramDefine = paramDefine;
  s.paramGetHandle = paramGetHandle;
  s.paramSetGetPropertySet = paramSetGetPropertySet;
  s.paramGetPropertySet = paramGetPropertySet;
  s.paramGetValue = paramGetValue;
  s.paramGetValueAtTime = paramGetValueAtTime;
  s.paramGetDerivative = paramUnsupportedT;
  s.paramGetIntegral = paramUnsupportedTT;
  s.paramSetValue = paramSetValue;
  s.paramSetValueAtTime = paramSetValueAtTime;
  s.paramGetNumKeys = paramNumKeys;
  s.paramGetKeyTime = paramKeyTime;
  s.paramGetKeyIndex = paramKeyIndex;
  s.paramDeleteKey = paramDeleteKey;
  s.paramDeleteAllKeys = paramDeleteAllKeys;
  s.paramCopy = paramCopy;
  s.paramEditBegin = paramEditBegin;
  s.paramEditEnd = paramEditEnd;
  return s;
}
// Filled at run time during static initialization, so it must not be called through before that
// has happened.
const OfxParameterSuiteV1 kParams = make_params();

// ---- image effect -------------------------------------------------------------

Effect* fx(OfxImageEffectHandle h) { return reinterpret_cast<Effect*>(h); }
// The same convention as for property sets: the handle is the Clip's address.
Clip* clp(OfxImageClipHandle h) { return reinterpret_cast<Clip*>(h); }

OfxStatus getPropertySet(OfxImageEffectHandle h, OfxPropertySetHandle* p) {
  if (!h) return kOfxStatErrBadHandle;
  *p = fx(h)->props.handle();
  return kOfxStatOK;
}
OfxStatus getParamSet(OfxImageEffectHandle h, OfxParamSetHandle* p) {
  *p = reinterpret_cast<OfxParamSetHandle>(&fx(h)->params);
  return kOfxStatOK;
}
// Defining a clip twice returns the properties of the same Clip, because add_clip reuses it.
OfxStatus clipDefine(OfxImageEffectHandle h, const char* name, OfxPropertySetHandle* p) {
  *p = fx(h)->add_clip(name).props.handle();
  return kOfxStatOK;
}
// Only clips already added are found; a missing name is an error rather than a new clip.
OfxStatus clipGetHandle(OfxImageEffectHandle h, const char* name, OfxImageClipHandle* c, OfxPropertySetHandle* p) {
  auto it = fx(h)->clips.find(name);
  if (it == fx(h)->clips.end()) return kOfxStatErrUnknown;
  *c = reinterpret_cast<OfxImageClipHandle>(it->second.get());
  if (p) *p = it->second->props.handle();
  return kOfxStatOK;
}
OfxStatus clipGetPropertySet(OfxImageClipHandle c, OfxPropertySetHandle* p) {
  *p = clp(c)->props.handle();
  return kOfxStatOK;
}
// Time and region are ignored, so each request gets the one image the test attached; without one
// the fetch fails.
OfxStatus clipGetImage(OfxImageClipHandle c, OfxTime, const OfxRectD*, OfxPropertySetHandle* img) {
  if (!clp(c)->image) return kOfxStatFailed;
  *img = clp(c)->image->handle();
  return kOfxStatOK;
}
// Nothing to free: clipGetImage lends the attached image and makes no copy.
OfxStatus clipReleaseImage(OfxPropertySetHandle) { return kOfxStatOK; }
OfxStatus clipGetRegionOfDefinition(OfxImageClipHandle c, OfxTime, OfxRectD* r) {
  // Lets a test exercise the path where the region can't be obtained.
  if (clp(c)->rod_fails) return kOfxStatFailed;
  *r = clp(c)->rod;
  return kOfxStatOK;
}
// Reads the shared flag on every poll, so a change made during a render takes effect at the next
// one.
int effectAbort(OfxImageEffectHandle) { return abort_flag() ? 1 : 0; }
// Allocation always reports out of memory and hands out no handle, which is why locking reports a
// bad one.
OfxStatus memAlloc(OfxImageEffectHandle, size_t, OfxImageMemoryHandle*) { return kOfxStatErrMemory; }
OfxStatus memFree(OfxImageMemoryHandle) { return kOfxStatOK; }
OfxStatus memLock(OfxImageMemoryHandle, void**) { return kOfxStatErrBadHandle; }
OfxStatus memUnlock(OfxImageMemoryHandle) { return kOfxStatOK; }

const OfxImageEffectSuiteV1 kEffect{getPropertySet,     getParamSet,      clipDefine,
                                    clipGetHandle,      clipGetPropertySet, clipGetImage,
                                    clipReleaseImage,   clipGetRegionOfDefinition, effectAbort,
                                    memAlloc,           memFree,          memLock,
                                    memUnlock};

// ---- messages and interacts -------------------------------------------------------

OfxStatus message(void*, const char* type, const char*, const char* format, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, format);
  // Longer text is cut to 2047 characters plus the terminator.
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // Stored as type, colon, space, text, which is the form a test has to compare against.
  messages().push_back(std::string(type ? type : "") + ": " + text);
  return kOfxStatOK;
}
// Persistent messages are accepted but not kept; only message() adds to the list.
OfxStatus setPersistent(void*, const char*, const char*, const char*, ...) { return kOfxStatOK; }
OfxStatus clearPersistent(void*) { return kOfxStatOK; }
const OfxMessageSuiteV2 kMessages{message, setPersistent, clearPersistent};

OfxStatus swapBuffers(OfxInteractHandle) { return kOfxStatOK; }
OfxStatus redraw(OfxInteractHandle) { return kOfxStatOK; }
OfxStatus interactProps(OfxInteractHandle h, OfxPropertySetHandle* p) {
  *p = reinterpret_cast<Interact*>(h)->props.handle();
  return kOfxStatOK;
}
const OfxInteractSuiteV1 kInteract{swapBuffers, redraw, interactProps};

// Names and versions outside this list get null, the usual sign that a host lacks the suite. The
// tables are static, so the returned pointers stay valid throughout the run.
const void* fetchSuite(OfxPropertySetHandle, const char* name, int version) {
  const std::string n = name ? name : "";
  if (n == kOfxPropertySuite && version == 1) return &kProps;
  if (n == kOfxParameterSuite && version == 1) return &kParams;
  if (n == kOfxImageEffectSuite && version == 1) return &kEffect;
  // One table serves both versions, because the version 2 struct starts with the single function
  // of version 1.
  if (n == kOfxMessageSuite && (version == 1 || version == 2)) return &kMessages;
  if (n == kOfxInteractSuite && version == 1) return &kInteract;
  return nullptr;
}

}  // namespace

// Creates the parameter or updates the existing one in place. Handles given out earlier stay
// valid, and its value and keys survive; only the type and the two properties below are rewritten.
Param& ParamSet::add(const std::string& name, const std::string& type) {
  auto& slot = params[name];
  if (!slot) slot.reset(new Param());
  slot->type = type;
  slot->props.props[kOfxParamPropType].s = {type};
  slot->props.props[kOfxPropName].s = {name};
  return *slot;
}

// Reuses an existing clip as well, so an attached image or region isn't lost when the plug-in
// defines the clip later.
Clip& Effect::add_clip(const std::string& name) {
  auto& slot = clips[name];
  if (!slot) slot.reset(new Clip());
  slot->props.props[kOfxPropName].s = {name};
  return *slot;
}

// Built on the first call, which makes it usable from static initializers in other files.
PropSet& host_props() {
  static PropSet p;
  return p;
}

OfxHost* host() {
  // Holds the handle of the shared property set, so later changes through host_props() are visible
  // through this host too.
  static OfxHost h{host_props().handle(), fetchSuite};
  return &h;
}

// Moves the home directory to a test folder; call it before the code under test works out its
// paths.
void use_test_home() {
  const char* bin = std::getenv("KX2_BINARY_DIR");
  const std::string home = std::string(bin ? bin : "/tmp") + "/ofx_fake_host_home";
  setenv("HOME", home.c_str(), 1);
  // This variable would take precedence over the HOME default and send data files outside the test
  // folder.
  unsetenv("XDG_DATA_HOME");
}

// Returned by reference so that a test can set it; it stays set until someone resets it.
bool& abort_flag() {
  static bool f = false;
  return f;
}

// Grows across tests, so clear it before counting messages.
std::vector<std::string>& messages() {
  static std::vector<std::string> m;
  return m;
}

}  // namespace fakehost
