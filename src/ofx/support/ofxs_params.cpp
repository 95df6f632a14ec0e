/*
 * Turns typed parameter calls into OpenFX host calls, in two halves. Descriptors write properties:
 * each setter stores its values under a standard key, with multi-part values spread over indexes
 * of that key. Instances read and write values through the parameter suite, using the handle they
 * hold, and hand statuses to throwSuiteStatusException; their enabled and secret flags go through
 * properties instead. The suite pointer is shared global state reached through ps(), so it must be
 * loaded before an instance is constructed.
 */
#include "src/ofx/support/ofxs_params.h"

namespace OFX {

namespace {
// The pointer is tested on each call, so a call made before the suite is loaded ends in a
// HostInadequate exception instead of a null dereference.
const OfxParameterSuiteV1* ps() {
  if (!Private::gParamSuite) throw Exception::HostInadequate("parameter suite not loaded");
  return Private::gParamSuite;
}
}  // namespace

// ---- descriptors ----------------------------------------------------------

ParamDescriptor::ParamDescriptor(const std::string& name, const std::string& type, OfxPropertySetHandle props)
    : name_(name), type_(type), props_(props) {}

void ParamDescriptor::setLabels(const std::string& label, const std::string& shortLabel,
                                const std::string& longLabel) {
  props_.setString(kOfxPropLabel, label);
  props_.setString(kOfxPropShortLabel, shortLabel, 0, false);
  props_.setString(kOfxPropLongLabel, longLabel, 0, false);
}
void ParamDescriptor::setScriptName(const std::string& v) { props_.setString(kOfxParamPropScriptName, v, 0, false); }
void ParamDescriptor::setHint(const std::string& v) { props_.setString(kOfxParamPropHint, v, 0, false); }
// The link is made by name: the group object isn't kept, so it needn't outlive this call.
void ParamDescriptor::setParent(const GroupParamDescriptor& group) {
  props_.setString(kOfxParamPropParent, group.getName());
}
// OpenFX properties have no boolean type, so flags are stored as int 1 or 0.
void ParamDescriptor::setIsSecret(bool v) { props_.setInt(kOfxParamPropSecret, v ? 1 : 0); }
void ParamDescriptor::setEnabled(bool v) { props_.setInt(kOfxParamPropEnabled, v ? 1 : 0); }
void ParamDescriptor::setIsPersistant(bool v) { props_.setInt(kOfxParamPropPersistant, v ? 1 : 0); }
void ParamDescriptor::setAnimates(bool v) { props_.setInt(kOfxParamPropAnimates, v ? 1 : 0); }

void DoubleParamDescriptor::setDefault(double v) { props_.setDouble(kOfxParamPropDefault, v); }
// These are the hard limits, while setDisplayRange gives the span a host's control offers. The
// values are stored as given, so callers must pass lo first and keep it no greater than hi.
void DoubleParamDescriptor::setRange(double lo, double hi) {
  props_.setDouble(kOfxParamPropMin, lo);
  props_.setDouble(kOfxParamPropMax, hi);
}
void DoubleParamDescriptor::setDisplayRange(double lo, double hi) {
  props_.setDouble(kOfxParamPropDisplayMin, lo);
  props_.setDouble(kOfxParamPropDisplayMax, hi);
}
void DoubleParamDescriptor::setIncrement(double v) { props_.setDouble(kOfxParamPropIncrement, v, 0, false); }
void DoubleParamDescriptor::setDoubleType(DoubleTypeEnum t) {
  props_.setString(kOfxParamPropDoubleType,
                   t == DoubleTypeEnum::eAngle ? kOfxParamDoubleTypeAngle : kOfxParamDoubleTypePlain, 0, false);
}

void IntParamDescriptor::setDefault(int v) { props_.setInt(kOfxParamPropDefault, v); }
void IntParamDescriptor::setRange(int lo, int hi) {
  props_.setInt(kOfxParamPropMin, lo);
  props_.setInt(kOfxParamPropMax, hi);
}
void IntParamDescriptor::setDisplayRange(int lo, int hi) {
  props_.setInt(kOfxParamPropDisplayMin, lo);
  props_.setInt(kOfxParamPropDisplayMax, hi);
}

void BooleanParamDescriptor::setDefault(bool v) { props_.setInt(kOfxParamPropDefault, v ? 1 : 0); }

// options_ is the next free index, so options are stored in call order: the first three calls
// write indexes 0, 1 and 2. A choice's value is that index, so reordering the calls changes what
// an already saved value selects.
void ChoiceParamDescriptor::appendOption(const std::string& text, const std::string& label) {
  props_.setString(kOfxParamPropChoiceOption, text, options_);
  // Advanced after the write, so if setString throws, the index stays free for the next option.
  ++options_;
  (void)label;
}
void ChoiceParamDescriptor::setDefault(int v) { props_.setInt(kOfxParamPropDefault, v); }

// One property holds the whole colour, one component per index: setDefault(1, 0.5, 0) writes 1 at
// index 0, 0.5 at 1 and 0 at 2. The RGBA and vector setters use the same layout.
void RGBParamDescriptor::setDefault(double r, double g, double b) {
  props_.setDouble(kOfxParamPropDefault, r, 0);
  props_.setDouble(kOfxParamPropDefault, g, 1);
  props_.setDouble(kOfxParamPropDefault, b, 2);
}
void RGBAParamDescriptor::setDefault(double r, double g, double b, double a) {
  props_.setDouble(kOfxParamPropDefault, r, 0);
  props_.setDouble(kOfxParamPropDefault, g, 1);
  props_.setDouble(kOfxParamPropDefault, b, 2);
  props_.setDouble(kOfxParamPropDefault, a, 3);
}
void Double2DParamDescriptor::setDefault(double x, double y) {
  props_.setDouble(kOfxParamPropDefault, x, 0);
  props_.setDouble(kOfxParamPropDefault, y, 1);
}
void Double3DParamDescriptor::setDefault(double x, double y, double z) {
  props_.setDouble(kOfxParamPropDefault, x, 0);
  props_.setDouble(kOfxParamPropDefault, y, 1);
  props_.setDouble(kOfxParamPropDefault, z, 2);
}

void StringParamDescriptor::setDefault(const std::string& v) { props_.setString(kOfxParamPropDefault, v); }
void StringParamDescriptor::setStringType(StringTypeEnum t) {
  // Starting from single line keeps mode valid even for a value outside the enumerators, which no
  // case would match.
  const char* mode = kOfxParamStringIsSingleLine;
  switch (t) {
    case StringTypeEnum::eSingleLine: mode = kOfxParamStringIsSingleLine; break;
    case StringTypeEnum::eMultiLine: mode = kOfxParamStringIsMultiLine; break;
    case StringTypeEnum::eFilePath: mode = kOfxParamStringIsFilePath; break;
    case StringTypeEnum::eDirectoryPath: mode = kOfxParamStringIsDirectoryPath; break;
    case StringTypeEnum::eLabel: mode = kOfxParamStringIsLabel; break;
  }
  props_.setString(kOfxParamPropStringMode, mode);
}

void GroupParamDescriptor::setOpen(bool v) { props_.setInt(kOfxParamPropGroupOpen, v ? 1 : 0, 0, false); }

// Stores the child's name at the next index, so children are listed in call order and one added
// twice is listed twice.
void PageParamDescriptor::addChild(const ParamDescriptor& p) {
  props_.setString(kOfxParamPropPageChild, p.getName(), children_);
  ++children_;
}

// ---- instances ------------------------------------------------------------

Param::Param(const std::string& name, const std::string& type, OfxParamHandle h) : name_(name), type_(type), h_(h) {
  OfxPropertySetHandle props = nullptr;
  // A failing status is raised before props_ is set, so construction ends there and no instance is
  // left without the property set that setEnabled and setIsSecret write to.
  throwSuiteStatusException(ps()->paramGetPropertySet(h_, &props), "paramGetPropertySet");
  props_ = PropertySet(props);
}

void Param::setEnabled(bool v) { props_.setInt(kOfxParamPropEnabled, v ? 1 : 0); }
void Param::setIsSecret(bool v) { props_.setInt(kOfxParamPropSecret, v ? 1 : 0); }

unsigned int Param::getNumKeys() const {
  unsigned int n = 0;
  throwSuiteStatusException(ps()->paramGetNumKeys(h_, &n), "paramGetNumKeys");
  return n;
}
// nth counts from 0, so with three keys the valid values are 0 to 2. Deleting a key moves the
// later ones down by one, which a loop that deletes by index has to allow for.
double Param::getKeyTime(unsigned int nth) const {
  double t = 0;
  throwSuiteStatusException(ps()->paramGetKeyTime(h_, nth, &t), "paramGetKeyTime");
  return t;
}
void Param::deleteKeyAtTime(double t) {
  // The status is held because one failure is acceptable here: kOfxStatFailed has to be picked out
  // before the general check, or deleting at a time without a key would be treated as an error.
  const OfxStatus st = ps()->paramDeleteKey(h_, t);
  if (st == kOfxStatFailed) return;  // no key there: nothing to delete
  throwSuiteStatusException(st, "paramDeleteKey");
}

// paramGetValue is variadic, so the compiler can't check the pointer against the parameter. It
// must match the host's type: one double* here, int* for integers, booleans and choices, and one
// double* per component for colours and vectors.
double DoubleParam::getValue() const {
  double v = 0;
  throwSuiteStatusException(ps()->paramGetValue(h_, &v), "paramGetValue");
  return v;
}
double DoubleParam::getValueAtTime(double t) const {
  double v = 0;
  throwSuiteStatusException(ps()->paramGetValueAtTime(h_, t, &v), "paramGetValueAtTime");
  return v;
}
void DoubleParam::setValue(double v) { throwSuiteStatusException(ps()->paramSetValue(h_, v), "paramSetValue"); }
void DoubleParam::setValueAtTime(double t, double v) {
  throwSuiteStatusException(ps()->paramSetValueAtTime(h_, t, v), "paramSetValueAtTime");
}

int IntParam::getValue() const {
  int v = 0;
  throwSuiteStatusException(ps()->paramGetValue(h_, &v), "paramGetValue");
  return v;
}
int IntParam::getValueAtTime(double t) const {
  int v = 0;
  throwSuiteStatusException(ps()->paramGetValueAtTime(h_, t, &v), "paramGetValueAtTime");
  return v;
}
void IntParam::setValue(int v) { throwSuiteStatusException(ps()->paramSetValue(h_, v), "paramSetValue"); }
// v must reach the variadic call as an int. No conversion to the parameter's type happens there,
// so a double passed instead would be misread by the host.
void IntParam::setValueAtTime(double t, int v) {
  throwSuiteStatusException(ps()->paramSetValueAtTime(h_, t, v), "paramSetValueAtTime");
}

bool BooleanParam::getValue() const {
  // The host writes a full int for a boolean, so reading into a bool could overrun it. Any
  // non-zero value counts as true.
  int v = 0;
  throwSuiteStatusException(ps()->paramGetValue(h_, &v), "paramGetValue");
  return v != 0;
}
bool BooleanParam::getValueAtTime(double t) const {
  int v = 0;
  throwSuiteStatusException(ps()->paramGetValueAtTime(h_, t, &v), "paramGetValueAtTime");
  return v != 0;
}
void BooleanParam::setValue(bool v) {
  throwSuiteStatusException(ps()->paramSetValue(h_, v ? 1 : 0), "paramSetValue");
}

int ChoiceParam::getValue() const {
  int v = 0;
  throwSuiteStatusException(ps()->paramGetValue(h_, &v), "paramGetValue");
  return v;
}
int ChoiceParam::getValueAtTime(double t) const {
  int v = 0;
  throwSuiteStatusException(ps()->paramGetValueAtTime(h_, t, &v), "paramGetValueAtTime");
  return v;
}
void ChoiceParam::setValue(int v) { throwSuiteStatusException(ps()->paramSetValue(h_, v), "paramSetValue"); }

// The host writes straight into the caller's variables, so the order of the addresses decides
// which component lands where.
void RGBParam::getValue(double& r, double& g, double& b) const {
  throwSuiteStatusException(ps()->paramGetValue(h_, &r, &g, &b), "paramGetValue");
}
void RGBParam::getValueAtTime(double t, double& r, double& g, double& b) const {
  throwSuiteStatusException(ps()->paramGetValueAtTime(h_, t, &r, &g, &b), "paramGetValueAtTime");
}
void RGBParam::setValue(double r, double g, double b) {
  throwSuiteStatusException(ps()->paramSetValue(h_, r, g, b), "paramSetValue");
}

void RGBAParam::getValue(double& r, double& g, double& b, double& a) const {
  throwSuiteStatusException(ps()->paramGetValue(h_, &r, &g, &b, &a), "paramGetValue");
}
void RGBAParam::getValueAtTime(double t, double& r, double& g, double& b, double& a) const {
  throwSuiteStatusException(ps()->paramGetValueAtTime(h_, t, &r, &g, &b, &a), "paramGetValueAtTime");
}
void RGBAParam::setValue(double r, double g, double b, double a) {
  throwSuiteStatusException(ps()->paramSetValue(h_, r, g, b, a), "paramSetValue");
}

void Double2DParam::getValue(double& x, double& y) const {
  throwSuiteStatusException(ps()->paramGetValue(h_, &x, &y), "paramGetValue");
}
void Double2DParam::getValueAtTime(double t, double& x, double& y) const {
  throwSuiteStatusException(ps()->paramGetValueAtTime(h_, t, &x, &y), "paramGetValueAtTime");
}
void Double2DParam::setValue(double x, double y) {
  throwSuiteStatusException(ps()->paramSetValue(h_, x, y), "paramSetValue");
}
// Time comes before the values, and both components travel in one call, so a single key holds x
// and y together.
void Double2DParam::setValueAtTime(double t, double x, double y) {
  throwSuiteStatusException(ps()->paramSetValueAtTime(h_, t, x, y), "paramSetValueAtTime");
}

void Double3DParam::getValueAtTime(double t, double& x, double& y, double& z) const {
  throwSuiteStatusException(ps()->paramGetValueAtTime(h_, t, &x, &y, &z), "paramGetValueAtTime");
}

std::string StringParam::getValue() const {
  // The host hands back a pointer to its own memory, so nothing is freed here and the text is
  // copied at once, before a later call can change it. A null pointer becomes an empty string.
  char* v = nullptr;
  throwSuiteStatusException(ps()->paramGetValue(h_, &v), "paramGetValue");
  return v ? std::string(v) : std::string();
}
std::string StringParam::getValueAtTime(double t) const {
  char* v = nullptr;
  throwSuiteStatusException(ps()->paramGetValueAtTime(h_, t, &v), "paramGetValueAtTime");
  return v ? std::string(v) : std::string();
}
void StringParam::setValue(const std::string& v) {
  // The host receives a C string, so text after an embedded NUL isn't passed on.
  throwSuiteStatusException(ps()->paramSetValue(h_, v.c_str()), "paramSetValue");
}
void StringParam::setValueAtTime(double t, const std::string& v) {
  throwSuiteStatusException(ps()->paramSetValueAtTime(h_, t, v.c_str()), "paramSetValueAtTime");
}

}  // namespace OFX
