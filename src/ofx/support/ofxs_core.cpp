/*
 * Connects the plugin to the host's C suites and wraps host property sets in C++. setHost stores
 * the host record, then loadAction fetches the suites into shared globals and reads the host's
 * description; property access needs that to have happened. The plain getters turn a failing
 * status into an exception, while the quiet ones answer with a fallback. A load count makes nested
 * loads harmless and decides when the suites are fetched again.
 */
#include "src/ofx/support/ofxs_core.h"

#include <cstring>


namespace OFX {

namespace Exception {
// With "paramDefine" and status 1 the message reads "paramDefine (status 1)"; with no text it
// reads "OpenFX suite call failed, status 1".
Suite::Suite(OfxStatus status, const std::string& what)
    : std::runtime_error(what.empty() ? "OpenFX suite call failed, status " + std::to_string(status)
                                      : what + " (status " + std::to_string(status) + ")"),
      status_(status) {}
}  // namespace Exception

// kOfxStatReplyDefault passes as success, so a caller that needs a real answer must check for it
// first. An unknown property gets its own exception type, which the entry point reports as a
// missing host feature. A null what is replaced, because a std::string cannot be built from null.
void throwSuiteStatusException(OfxStatus status, const char* what) {
  if (status == kOfxStatOK || status == kOfxStatReplyDefault) return;
  if (status == kOfxStatErrUnknown) throw Exception::PropertyUnknownToHost(what ? what : "unknown property");
  throw Exception::Suite(status, what ? what : "");
}

namespace Private {
OfxHost* gHost = nullptr;
const OfxPropertySuiteV1* gPropSuite = nullptr;
const OfxParameterSuiteV1* gParamSuite = nullptr;
const OfxImageEffectSuiteV1* gEffectSuite = nullptr;
const OfxMessageSuiteV1* gMessageSuite = nullptr;
const OfxProgressSuiteV1* gProgressSuiteV1 = nullptr;
const OfxProgressSuiteV2* gProgressSuiteV2 = nullptr;
const OfxInteractSuiteV1* gInteractSuite = nullptr;

namespace {
ImageEffectHostDescription g_host_description;
// Tells a description that was really read from the default one, and stays true after Unload.
bool g_have_host_description = false;
int g_load_count = 0;

// Null means that the host lacks the suite or that no host is set; the caller decides whether that
// matters.
const void* fetch(const char* name, int version) {
  if (!gHost || !gHost->fetchSuite) return nullptr;
  return gHost->fetchSuite(gHost->host, name, version);
}
}  // namespace

void setHost(OfxHost* host) { gHost = host; }

// Only the step from 0 to 1 does the work: a second Load raises the count to 2 and returns. Both
// failure paths take the count back before they throw, so loaded() stays false and the next Load
// tries again.
void loadAction() {
  if (++g_load_count != 1) return;
  if (!gHost) {
    --g_load_count;
    throw Exception::HostInadequate("no host record");
  }
  gPropSuite = static_cast<const OfxPropertySuiteV1*>(fetch(kOfxPropertySuite, 1));
  gParamSuite = static_cast<const OfxParameterSuiteV1*>(fetch(kOfxParameterSuite, 1));
  gEffectSuite = static_cast<const OfxImageEffectSuiteV1*>(fetch(kOfxImageEffectSuite, 1));
  gMessageSuite = static_cast<const OfxMessageSuiteV1*>(fetch(kOfxMessageSuite, 1));
  // Version 2 is preferred, and version 1 is requested only if the host lacks it; the progress
  // calls test them in the same order.
  gProgressSuiteV2 = static_cast<const OfxProgressSuiteV2*>(fetch(kOfxProgressSuite, 2));
  if (!gProgressSuiteV2) gProgressSuiteV1 = static_cast<const OfxProgressSuiteV1*>(fetch(kOfxProgressSuite, 1));
  if (!gPropSuite || !gParamSuite || !gEffectSuite) {
    --g_load_count;
    throw Exception::HostInadequate("host lacks the property, parameter or image-effect suite");
  }

  // The quiet getters go through gPropSuite, so this must come after the fetch. A property the
  // host lacks leaves an empty, zero or false value and does not fail the load.
  PropertySet host(gHost->host);
  ImageEffectHostDescription d;
  d.hostName = host.getStringQuiet(kOfxPropName, "");
  d.hostLabel = host.getStringQuiet(kOfxPropLabel, "");
  d.versionMajor = host.getIntQuiet(kOfxPropVersion, 0, 0);
  d.versionMinor = host.getIntQuiet(kOfxPropVersion, 0, 1);
  d.versionMicro = host.getIntQuiet(kOfxPropVersion, 0, 2);
  d.supportsStringAnimation = host.getIntQuiet(kOfxParamHostPropSupportsStringAnimation, 0) != 0;
  d.supportsCustomAnimation = host.getIntQuiet(kOfxParamHostPropSupportsCustomAnimation, 0) != 0;
  d.supportsOverlays = host.getIntQuiet(kOfxImageEffectPropSupportsOverlays, 0) != 0;
  d.supportsMultiResolution = host.getIntQuiet(kOfxImageEffectPropSupportsMultiResolution, 0) != 0;
  g_host_description = d;
  g_have_host_description = true;
  // Optional: the suite is requested only if the host claims overlays or custom parameter
  // interacts.
  if (d.supportsOverlays || host.getIntQuiet(kOfxParamHostPropSupportsCustomInteract, 0) != 0)
    gInteractSuite = static_cast<const OfxInteractSuiteV1*>(fetch(kOfxInteractSuite, 1));
}

// Only the count changes, and it never drops below zero. The suite pointers keep their values
// until a Load that starts from zero fetches them again.
void unloadAction() {
  if (g_load_count > 0) --g_load_count;
}

bool loaded() { return g_load_count > 0; }

const ImageEffectHostDescription* hostDescription() {
  return g_have_host_description ? &g_host_description : nullptr;
}
}  // namespace Private

const ImageEffectHostDescription* getImageEffectHostDescription() { return Private::hostDescription(); }

namespace {
// Turns a missing suite into an exception where a call through null would crash.
const OfxPropertySuiteV1* props() {
  if (!Private::gPropSuite) throw Exception::HostInadequate("property suite not loaded");
  return Private::gPropSuite;
}
}  // namespace

// With throwOnFailure false a refusal by the host is ignored, which suits optional properties. A
// missing property suite still throws, because props() runs in both cases.
void PropertySet::setString(const char* name, const std::string& v, int index, bool throwOnFailure) const {
  const OfxStatus st = props()->propSetString(h_, name, index, v.c_str());
  if (throwOnFailure) throwSuiteStatusException(st, name);
}
void PropertySet::setInt(const char* name, int v, int index, bool throwOnFailure) const {
  const OfxStatus st = props()->propSetInt(h_, name, index, v);
  if (throwOnFailure) throwSuiteStatusException(st, name);
}
void PropertySet::setDouble(const char* name, double v, int index, bool throwOnFailure) const {
  const OfxStatus st = props()->propSetDouble(h_, name, index, v);
  if (throwOnFailure) throwSuiteStatusException(st, name);
}
void PropertySet::setPointer(const char* name, void* v, int index, bool throwOnFailure) const {
  const OfxStatus st = props()->propSetPointer(h_, name, index, v);
  if (throwOnFailure) throwSuiteStatusException(st, name);
}

// Copies the text at once, so the result does not depend on how long the host keeps its string; a
// null string becomes an empty one.
std::string PropertySet::getString(const char* name, int index) const {
  char* v = nullptr;
  throwSuiteStatusException(props()->propGetString(h_, name, index, &v), name);
  return v ? std::string(v) : std::string();
}
int PropertySet::getInt(const char* name, int index) const {
  int v = 0;
  throwSuiteStatusException(props()->propGetInt(h_, name, index, &v), name);
  return v;
}
double PropertySet::getDouble(const char* name, int index) const {
  double v = 0;
  throwSuiteStatusException(props()->propGetDouble(h_, name, index, &v), name);
  return v;
}
void* PropertySet::getPointer(const char* name, int index) const {
  void* v = nullptr;
  throwSuiteStatusException(props()->propGetPointer(h_, name, index, &v), name);
  return v;
}
int PropertySet::getDimension(const char* name) const {
  int v = 0;
  throwSuiteStatusException(props()->propGetDimension(h_, name, &v), name);
  return v;
}

// Checks the suite and the handle itself, without props(), so it also works before Load. A status
// other than kOfxStatOK, even kOfxStatReplyDefault, gives the fallback, as does a null string.
std::string PropertySet::getStringQuiet(const char* name, const std::string& fallback, int index) const {
  if (!Private::gPropSuite || !h_) return fallback;
  char* v = nullptr;
  if (Private::gPropSuite->propGetString(h_, name, index, &v) != kOfxStatOK || !v) return fallback;
  return std::string(v);
}
int PropertySet::getIntQuiet(const char* name, int fallback, int index) const {
  if (!Private::gPropSuite || !h_) return fallback;
  int v = 0;
  if (Private::gPropSuite->propGetInt(h_, name, index, &v) != kOfxStatOK) return fallback;
  return v;
}
double PropertySet::getDoubleQuiet(const char* name, double fallback, int index) const {
  if (!Private::gPropSuite || !h_) return fallback;
  double v = 0;
  if (Private::gPropSuite->propGetDouble(h_, name, index, &v) != kOfxStatOK) return fallback;
  return v;
}

}  // namespace OFX
