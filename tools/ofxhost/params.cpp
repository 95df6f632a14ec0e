// Parameter descriptors and instances: default properties, value storage with
// keys per time, and the parameter suite.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "tools/ofxhost/diag.h"
#include "tools/ofxhost/objects.h"

namespace ofxhost {
namespace {

// Recursive because set_common holds the lock while it calls param_set_key or param_set_static,
// and each of those takes it again; a plain mutex would deadlock there. One mutex covers the
// values and keys of every parameter, so paramCopy can read one parameter and write another
// without a locking order to respect.
std::recursive_mutex &value_mutex() {
  static std::recursive_mutex m;
  return m;
}

// Key times no further apart than this count as one key when keys are set, found or deleted. With
// a key at 10, a set at 10.0000005 replaces it instead of adding a neighbour.
constexpr double kKeyTolerance = 1e-6;

// Plain integers are not in this list: they are interpolated and then rounded by lerp. Custom
// parameters are, since their kind is String.
bool steps(const ParamObj &p) {
  // Values without a meaningful in-between hold until the next key.
  return p.kind == ValueKind::String || p.type == kOfxParamTypeBoolean || p.type == kOfxParamTypeChoice;
}

// The fraction f is 0 at a and 1 at b. Starting from a copy of a keeps what the loop does not
// touch. Integers are stored as doubles and must be rounded back to whole numbers: from 2 to 5 at
// f = 0.5 the result is 3.5, which becomes 4.
ParamValue lerp(const ParamObj &p, const ParamValue &a, const ParamValue &b, double f) {
  ParamValue v = a;
  for (int k = 0; k < p.dim; ++k) {
    v.n[k] = a.n[k] + (b.n[k] - a.n[k]) * f;
    if (p.kind == ValueKind::Int) v.n[k] = std::round(v.n[k]);
  }
  return v;
}

// Handed-out strings stay valid until the next call on the same parameter from
// the same thread, so render threads do not overwrite each other's answers.
const char *hand_out(const ParamObj *p, const std::string &s) {
  // An unordered_map does not move its elements when it grows, so a pointer given out for one
  // parameter survives the insertion of slots for others.
  thread_local std::unordered_map<const ParamObj *, std::string> scratch;
  std::string &slot = scratch[p];
  slot = s;
  return slot.c_str();
}

// Groups, pages and push buttons only structure or trigger things. For them define_param_props
// stops before the default, range and animation properties.
bool value_params(const std::string &type) {
  return type != kOfxParamTypeGroup && type != kOfxParamTypePage && type != kOfxParamTypePushButton;
}

// Reads the variadic value of a set call; false if a number is not finite.
bool read_set_args(const ParamObj &p, va_list ap, ParamValue &v) {
  // The variadic arguments carry no type or count, so p.kind and p.dim alone decide what is read.
  // The plug-in must have passed exactly that many values of that type.
  if (p.kind == ValueKind::String) {
    const char *s = va_arg(ap, const char *);
    // A null string is stored as an empty one.
    v.s = s ? s : "";
    return true;
  }
  // Booleans and choices also have kind Int and arrive as int. Reading an int as a double, or the
  // reverse, would be undefined behaviour.
  for (int k = 0; k < p.dim; ++k) {
    v.n[k] = p.kind == ValueKind::Int ? static_cast<double>(va_arg(ap, int)) : va_arg(ap, double);
  }
  // An infinity or NaN in one component refuses the whole value. The caller stores v only on true,
  // so the parameter keeps what it had.
  for (int k = 0; k < p.dim; ++k) {
    if (!std::isfinite(v.n[k])) return false;
  }
  return true;
}

// The mirror of read_set_args: one output pointer per component, typed by p.kind. A string is
// given out through hand_out because v lives on the caller's stack and is gone when the suite call
// returns.
OfxStatus write_get_args(const ParamObj &p, va_list ap, const ParamValue &v) {
  if (p.kind == ValueKind::String) {
    char **out = va_arg(ap, char **);
    if (!out) return kOfxStatErrValue;
    *out = const_cast<char *>(hand_out(&p, v.s));
    return kOfxStatOK;
  }
  for (int k = 0; k < p.dim; ++k) {
    if (p.kind == ValueKind::Int) {
      int *out = va_arg(ap, int *);
      // Pointers are checked one at a time, so components before a null one have already been
      // written when the error is returned.
      if (!out) return kOfxStatErrValue;
      *out = static_cast<int>(v.n[k]);
    } else {
      double *out = va_arg(ap, double *);
      if (!out) return kOfxStatErrValue;
      *out = v.n[k];
    }
  }
  return kOfxStatOK;
}

// The plug-in's own value: clamped to its range, as hosts do, with a warning.
void clamp_plugin_value(const ParamObj &p, ParamValue &v) {
  // Strings have no numeric range to hold them to.
  if (p.kind != ValueKind::Int && p.kind != ValueKind::Double) return;
  for (int k = 0; k < p.dim; ++k) {
    // The limits are read from the property set at each call, per component, so a range the
    // plug-in changes later applies to the next set.
    double lo = p.kind == ValueKind::Int ? get_int(*p.props, kOfxParamPropMin, k, INT_MIN)
                                         : get_double(*p.props, kOfxParamPropMin, k, -DBL_MAX);
    double hi = p.kind == ValueKind::Int ? get_int(*p.props, kOfxParamPropMax, k, INT_MAX)
                                         : get_double(*p.props, kOfxParamPropMax, k, DBL_MAX);
    // The range of a choice follows from its option list, not from min and max: with three options
    // the valid indices are 0 to 2.
    if (p.type == kOfxParamTypeChoice) {
      lo = 0;
      hi = static_cast<double>(get_strings(*p.props, kOfxParamPropChoiceOption).size()) - 1;
    }
    if (v.n[k] < lo || v.n[k] > hi) {
      warn("parameter '%s': the plug-in set %g outside its range [%g, %g]; clamped", p.name.c_str(), v.n[k], lo,
           hi);
      v.n[k] = std::min(std::max(v.n[k], lo), hi);
    }
  }
}

// True during the actions in which a plug-in may change values. The last test compares 17
// characters, the length of the prefix, so it accepts every interact action. set_common uses the
// answer for a warning only and stores the value either way.
bool settable_now() {
  const char *a = current_action();
  return !strcmp(a, kOfxActionInstanceChanged) || !strcmp(a, kOfxActionBeginInstanceChanged) ||
         !strcmp(a, kOfxActionEndInstanceChanged) || !strcmp(a, kOfxActionCreateInstance) ||
         !strncmp(a, "OfxInteractAction", 17);
}

// Common entry check of the calls that work on values and keys. Both a bad handle and a descriptor
// give nullptr, which the callers turn into kOfxStatErrBadHandle; fn is the suite function to name
// in the warning.
ParamObj *instance_param(OfxParamHandle h, const char *fn) {
  ParamObj *p = param_from_handle(h);
  if (!p) {
    warn("%s: bad parameter handle %p (during %s)", fn, static_cast<void *>(h), current_action());
    return nullptr;
  }
  if (!p->is_instance) {
    warn("%s: '%s' is a descriptor; values live on instances", fn, p->name.c_str());
    return nullptr;
  }
  return p;
}

// ---- the suite -------------------------------------------------------------------

OfxStatus paramDefine(OfxParamSetHandle set, const char *type, const char *name, OfxPropertySetHandle *props) {
  ParamSetObj *s = param_set_from_handle(set);
  if (!s) {
    warn("paramDefine: bad parameter set handle");
    return kOfxStatErrBadHandle;
  }
  // Instances get their parameters from descriptors through instantiate_param, so a definition is
  // accepted on a descriptor's set only.
  if (s->owner->is_instance) {
    warn("paramDefine: '%s' defined on an instance; parameters are defined while describing",
         name ? name : "(null)");
    return kOfxStatErrBadHandle;
  }
  if (!type || !name || !*name) {
    warn("paramDefine: null or empty type or name");
    return kOfxStatErrValue;
  }
  int dim = 0;
  const std::string t = type;
  static const char *const known[] = {
      kOfxParamTypeInteger,   kOfxParamTypeDouble,    kOfxParamTypeBoolean,  kOfxParamTypeChoice,
      kOfxParamTypeRGBA,      kOfxParamTypeRGB,       kOfxParamTypeDouble2D, kOfxParamTypeInteger2D,
      kOfxParamTypeDouble3D,  kOfxParamTypeInteger3D, kOfxParamTypeString,   kOfxParamTypeCustom,
      kOfxParamTypeGroup,     kOfxParamTypePage,      kOfxParamTypePushButton};
  static const char *const unsupported[] = {kOfxParamTypeStrChoice, kOfxParamTypeBytes, kOfxParamTypeParametric};
  bool ok = false;
  for (const char *k : known) ok = ok || t == k;
  // A type that is recognised but not supported is traced and answered with its own status. Only a
  // type in neither list is warned about.
  if (!ok) {
    for (const char *k : unsupported) {
      if (t == k) {
        trace("paramDefine: '%s' of type %s is not supported by this host", name, type);
        return kOfxStatErrUnsupported;
      }
    }
    warn("paramDefine: '%s' has the unknown type '%s'", name, type);
    return kOfxStatErrUnknown;
  }
  // Names are unique within a set. The parameter defined first stays as it is and no property set
  // is returned for the second.
  if (s->find(name)) {
    trace("paramDefine: '%s' exists already", name);
    return kOfxStatErrExists;
  }
  auto p = std::make_unique<ParamObj>();
  p->name = name;
  p->type = t;
  p->owner = s->owner;
  // value_kind fills dim through its reference parameter, so this call has to come before dim is
  // stored on the next line.
  p->kind = value_kind(t, dim);
  p->dim = dim;
  p->props = new_property_set("parameter " + p->name);
  define_param_props(*p->props, t, name);
  // The raw address is enrolled before ownership moves into s->params. Moving a unique_ptr does
  // not move the object it owns, so the address stays right.
  enroll_param(p.get());
  if (props) *props = handle_of(p->props);
  s->params.push_back(std::move(p));
  return kOfxStatOK;
}

// Works on the sets of descriptors and instances alike. The handle is the address of the ParamObj
// itself, and props may be null when the plug-in does not want the property set.
OfxStatus paramGetHandle(OfxParamSetHandle set, const char *name, OfxParamHandle *param,
                         OfxPropertySetHandle *props) {
  ParamSetObj *s = param_set_from_handle(set);
  if (!s) {
    warn("paramGetHandle: bad parameter set handle");
    return kOfxStatErrBadHandle;
  }
  if (!name || !param) return kOfxStatErrValue;
  ParamObj *p = s->find(name);
  if (!p) {
    trace("paramGetHandle: no parameter '%s'", name);
    return kOfxStatErrUnknown;
  }
  *param = reinterpret_cast<OfxParamHandle>(p);
  if (props) *props = handle_of(p->props);
  return kOfxStatOK;
}

// A parameter set has no properties of its own here; the property set of the effect that owns it
// is returned.
OfxStatus paramSetGetPropertySet(OfxParamSetHandle set, OfxPropertySetHandle *props) {
  ParamSetObj *s = param_set_from_handle(set);
  if (!s || !props) return kOfxStatErrBadHandle;
  *props = handle_of(s->owner->props);
  return kOfxStatOK;
}

// Descriptors are accepted as well, unlike in the value calls, because a plug-in sets up a
// parameter's properties while describing.
OfxStatus paramGetPropertySet(OfxParamHandle h, OfxPropertySetHandle *props) {
  ParamObj *p = param_from_handle(h);
  if (!p || !props) {
    warn("paramGetPropertySet: bad parameter handle");
    return kOfxStatErrBadHandle;
  }
  *props = handle_of(p->props);
  return kOfxStatOK;
}

// Shared by paramGetValue and paramGetValueAtTime. The caller starts the argument list and must
// end it after this returns.
OfxStatus get_at(OfxParamHandle h, double t, va_list ap, const char *fn) {
  ParamObj *p = instance_param(h, fn);
  if (!p) return kOfxStatErrBadHandle;
  if (p->kind == ValueKind::None) {
    warn("%s: '%s' (%s) holds no value", fn, p->name.c_str(), p->type.c_str());
    return kOfxStatErrBadHandle;
  }
  ParamValue v;
  {
    // The value is copied under the lock, so all components come from one moment even if another
    // thread sets the parameter. The plug-in's pointers are written after the lock is released.
    std::lock_guard<std::recursive_mutex> lock(value_mutex());
    v = param_value_at(*p, t);
  }
  return write_get_args(*p, ap, v);
}

// A read without a time means the value at the host's current time, so an animated parameter is
// evaluated there.
OfxStatus paramGetValue(OfxParamHandle h, ...) {
  va_list ap;
  va_start(ap, h);
  OfxStatus st = get_at(h, config().current_time, ap, "paramGetValue");
  va_end(ap);
  return st;
}

OfxStatus paramGetValueAtTime(OfxParamHandle h, OfxTime t, ...) {
  va_list ap;
  va_start(ap, t);
  // A time that is not finite has no place among the sorted keys, so it is refused before any
  // lookup.
  OfxStatus st = std::isfinite(t) ? get_at(h, t, ap, "paramGetValueAtTime") : kOfxStatErrValue;
  va_end(ap);
  return st;
}

// Central difference over 0.001 on each side of t. With keys 0 at time 0 and 5 at time 10, the
// values around t = 4 are 1.9995 and 2.0005, and their difference over 0.002 is 0.5. On a key the
// slopes of both sides are averaged: at t = 10, where the curve goes flat, the result is 0.25.
OfxStatus paramGetDerivative(OfxParamHandle h, OfxTime t, ...) {
  ParamObj *p = instance_param(h, "paramGetDerivative");
  if (!p) return kOfxStatErrBadHandle;
  if (p->kind != ValueKind::Double) return kOfxStatErrUnsupported;
  ParamValue d;
  {
    std::lock_guard<std::recursive_mutex> lock(value_mutex());
    const double e = 1e-3;
    ParamValue a = param_value_at(*p, t - e), b = param_value_at(*p, t + e);
    for (int k = 0; k < p->dim; ++k) d.n[k] = (b.n[k] - a.n[k]) / (2 * e);
  }
  va_list ap;
  va_start(ap, t);
  OfxStatus st = write_get_args(*p, ap, d);
  va_end(ap);
  return st;
}

// Integrates each component from t1 to t2; swapping the two times flips the sign. With keys 0 at
// time 0 and 10 at time 10, the interval 5 to 15 splits at 10 into 37.5 and 50, together 87.5,
// since the last value holds after the last key.
OfxStatus paramGetIntegral(OfxParamHandle h, OfxTime t1, OfxTime t2, ...) {
  ParamObj *p = instance_param(h, "paramGetIntegral");
  if (!p) return kOfxStatErrBadHandle;
  if (p->kind != ValueKind::Double) return kOfxStatErrUnsupported;
  if (!std::isfinite(t1) || !std::isfinite(t2)) return kOfxStatErrValue;
  ParamValue sum;
  {
    std::lock_guard<std::recursive_mutex> lock(value_mutex());
    // Values are piecewise linear between keys, so trapezoids over the key
    // times inside the interval are exact.
    std::vector<double> ts{t1};
    for (const auto &kv : p->keys) {
      if (kv.first > std::min(t1, t2) && kv.first < std::max(t1, t2)) ts.push_back(kv.first);
    }
    ts.push_back(t2);
    // The map yields key times in ascending order, which is right for t1 < t2. For a reversed
    // interval they are turned round, so each step is negative and the pieces still run from t1 to
    // t2.
    if (t2 < t1) std::sort(ts.begin(), ts.end(), std::greater<double>());
    for (size_t i = 1; i < ts.size(); ++i) {
      ParamValue a = param_value_at(*p, ts[i - 1]), b = param_value_at(*p, ts[i]);
      for (int k = 0; k < p->dim; ++k) sum.n[k] += 0.5 * (a.n[k] + b.n[k]) * (ts[i] - ts[i - 1]);
    }
  }
  va_list ap;
  va_start(ap, t2);
  OfxStatus st = write_get_args(*p, ap, sum);
  va_end(ap);
  return st;
}

// Shared by paramSetValue and paramSetValueAtTime; t counts only when at_time is true. The value
// is read, checked for finite numbers, clamped and then stored, so nothing out of range or half
// read reaches the parameter.
OfxStatus set_common(ParamObj *p, bool at_time, double t, va_list ap, const char *fn) {
  if (p->kind == ValueKind::None) {
    warn("%s: '%s' (%s) holds no value", fn, p->name.c_str(), p->type.c_str());
    return kOfxStatErrBadHandle;
  }
  if (!settable_now()) {
    warn("%s: '%s' set during %s; values may only be set from InstanceChanged and interact actions", fn,
         p->name.c_str(), *current_action() ? current_action() : "no action");
  }
  ParamValue v;
  if (!read_set_args(*p, ap, v)) {
    warn("%s: '%s' refused a value that is not a finite number", fn, p->name.c_str());
    return kOfxStatErrValue;
  }
  clamp_plugin_value(*p, v);
  {
    std::lock_guard<std::recursive_mutex> lock(value_mutex());
    // param_set_key itself falls back to the static value when the parameter does not animate, so
    // no test is needed here.
    if (at_time) {
      param_set_key(*p, t, v);
    } else if (!p->keys.empty() && param_animates(*p)) {
      // Once keys exist param_value_at ignores the static value, so an untimed set has to become a
      // key at the current time or it would have no effect.
      param_set_key(*p, config().current_time, v);
    } else {
      param_set_static(*p, v);
    }
  }
  // Reported after the lock is released, with the time that was edited: the key's time for a timed
  // set, otherwise the current time.
  notify_plugin_edit(*p, at_time ? t : config().current_time.load());
  return kOfxStatOK;
}

OfxStatus paramSetValue(OfxParamHandle h, ...) {
  ParamObj *p = instance_param(h, "paramSetValue");
  if (!p) return kOfxStatErrBadHandle;
  va_list ap;
  va_start(ap, h);
  OfxStatus st = set_common(p, false, 0, ap, "paramSetValue");
  va_end(ap);
  return st;
}

OfxStatus paramSetValueAtTime(OfxParamHandle h, OfxTime t, ...) {
  ParamObj *p = instance_param(h, "paramSetValueAtTime");
  if (!p) return kOfxStatErrBadHandle;
  // The time becomes a key of a sorted map, and a NaN would break the map's ordering.
  if (!std::isfinite(t)) {
    warn("paramSetValueAtTime: '%s' at a time that is not finite", p->name.c_str());
    return kOfxStatErrValue;
  }
  va_list ap;
  va_start(ap, t);
  OfxStatus st = set_common(p, true, t, ap, "paramSetValueAtTime");
  va_end(ap);
  return st;
}

OfxStatus paramGetNumKeys(OfxParamHandle h, unsigned int *n) {
  ParamObj *p = instance_param(h, "paramGetNumKeys");
  if (!p) return kOfxStatErrBadHandle;
  if (!n) return kOfxStatErrValue;
  std::lock_guard<std::recursive_mutex> lock(value_mutex());
  *n = static_cast<unsigned>(p->keys.size());
  return kOfxStatOK;
}

// Keys are numbered from 0 in order of time. The map has no random access, so the iterator walks
// nth steps from the start; the bound is checked first to keep it inside.
OfxStatus paramGetKeyTime(OfxParamHandle h, unsigned int nth, OfxTime *t) {
  ParamObj *p = instance_param(h, "paramGetKeyTime");
  if (!p) return kOfxStatErrBadHandle;
  if (!t) return kOfxStatErrValue;
  std::lock_guard<std::recursive_mutex> lock(value_mutex());
  if (nth >= p->keys.size()) return kOfxStatErrBadIndex;
  auto it = p->keys.begin();
  std::advance(it, nth);
  *t = it->first;
  return kOfxStatOK;
}

// Direction 0 looks for a key at t, a negative one for the nearest key before it, a positive one
// for the nearest after it. With keys at 0, 10 and 20 and t = 10, directions -1, 0 and 1 give the
// indices 0, 1 and 2. When there is no such key the index is -1 and the status kOfxStatFailed.
OfxStatus paramGetKeyIndex(OfxParamHandle h, OfxTime t, int direction, int *index) {
  ParamObj *p = instance_param(h, "paramGetKeyIndex");
  if (!p) return kOfxStatErrBadHandle;
  if (!index) return kOfxStatErrValue;
  std::lock_guard<std::recursive_mutex> lock(value_mutex());
  *index = -1;
  int k = 0, found = -1;
  for (auto it = p->keys.begin(); it != p->keys.end(); ++it, ++k) {
    const double kt = it->first;
    if (direction == 0 && std::fabs(kt - t) <= kKeyTolerance) found = k;
    // Keys are visited in ascending order, so overwriting found leaves the last key before t,
    // while the test for found < 0 below keeps the first one after it.
    if (direction < 0 && kt < t - kKeyTolerance) found = k;
    if (direction > 0 && kt > t + kKeyTolerance && found < 0) found = k;
  }
  if (found < 0) return kOfxStatFailed;
  *index = found;
  return kOfxStatOK;
}

OfxStatus paramDeleteKey(OfxParamHandle h, OfxTime t) {
  ParamObj *p = instance_param(h, "paramDeleteKey");
  if (!p) return kOfxStatErrBadHandle;
  {
    std::lock_guard<std::recursive_mutex> lock(value_mutex());
    // The search starts one tolerance early so that a key slightly before t is still found. If the
    // key it lands on lies more than a tolerance after t, there is none at t.
    auto it = p->keys.lower_bound(t - kKeyTolerance);
    if (it == p->keys.end() || it->first > t + kKeyTolerance) return kOfxStatErrBadIndex;
    // The last key's value stays as the static value, as hosts keep the curve's value.
    if (p->keys.size() == 1) p->value = it->second;
    p->keys.erase(it);
  }
  notify_plugin_edit(*p, t);
  return kOfxStatOK;
}

OfxStatus paramDeleteAllKeys(OfxParamHandle h) {
  ParamObj *p = instance_param(h, "paramDeleteAllKeys");
  if (!p) return kOfxStatErrBadHandle;
  {
    std::lock_guard<std::recursive_mutex> lock(value_mutex());
    // With no keys nothing changes, so no edit is reported.
    if (p->keys.empty()) return kOfxStatOK;
    // The value has to be taken before the keys are cleared. The parameter then stays constant at
    // what it showed at the current time.
    p->value = param_value_at(*p, config().current_time);
    p->keys.clear();
  }
  notify_plugin_edit(*p, config().current_time);
  return kOfxStatOK;
}

OfxStatus paramCopy(OfxParamHandle to, OfxParamHandle from, OfxTime offset, const OfxRangeD *range) {
  ParamObj *dst = instance_param(to, "paramCopy");
  ParamObj *src = instance_param(from, "paramCopy");
  if (!dst || !src) return kOfxStatErrBadHandle;
  // Kind and dimension follow from the type, so equal types guarantee that the values can be
  // copied as they are.
  if (dst->type != src->type) {
    warn("paramCopy: '%s' (%s) and '%s' (%s) differ in type", dst->name.c_str(), dst->type.c_str(),
         src->name.c_str(), src->type.c_str());
    return kOfxStatErrValue;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(value_mutex());
    // No range, or the range 0 to 0, means the whole curve: the static value is copied and the
    // destination's old keys are dropped. With a real range the static value and the other keys of
    // the destination stay, and the copied keys are merged in.
    const bool all = !range || (range->min == 0 && range->max == 0);
    if (all) {
      dst->value = src->value;
      dst->keys.clear();
    }
    for (const auto &kv : src->keys) {
      // The range applies to source times, before the offset. With the range 0 to 8 and an offset
      // of 10, a key at 5 lands at 15 and a key at 9 is left out.
      if (!all && (kv.first < range->min || kv.first > range->max)) continue;
      dst->keys[kv.first + offset] = kv.second;
    }
  }
  notify_plugin_edit(*dst, config().current_time);
  return kOfxStatOK;
}

// Edits are not grouped by this host: the begin and end calls only check the handle.
OfxStatus paramEditBegin(OfxParamSetHandle set, const char *) {
  return param_set_from_handle(set) ? kOfxStatOK : kOfxStatErrBadHandle;
}
OfxStatus paramEditEnd(OfxParamSetHandle set) {
  return param_set_from_handle(set) ? kOfxStatOK : kOfxStatErrBadHandle;
}

// Filled by position, so the order must be that of the struct's fields. paramGetValue and
// paramSetValue have the same signature, and swapping them would still compile.
const OfxParameterSuiteV1 kParameterSuite = {
    paramDefine,      paramGetHandle,      paramSetGetPropertySet, paramGetPropertySet, paramGetValue,
    paramGetValueAtTime, paramGetDerivative, paramGetIntegral,     paramSetValue,       paramSetValueAtTime,
    paramGetNumKeys,  paramGetKeyTime,     paramGetKeyIndex,       paramDeleteKey,      paramDeleteAllKeys,
    paramCopy,        paramEditBegin,      paramEditEnd,
};

}  // namespace

// The one place that maps a type to its storage and component count; defining, reading, writing
// and clamping all rely on it. Types without a value give None and dim 0, which makes the loops
// over components do nothing.
ValueKind value_kind(const std::string &t, int &dim) {
  dim = 0;
  if (t == kOfxParamTypeInteger || t == kOfxParamTypeBoolean || t == kOfxParamTypeChoice) {
    dim = 1;
    return ValueKind::Int;
  }
  if (t == kOfxParamTypeInteger2D) {
    dim = 2;
    return ValueKind::Int;
  }
  if (t == kOfxParamTypeInteger3D) {
    dim = 3;
    return ValueKind::Int;
  }
  if (t == kOfxParamTypeDouble) {
    dim = 1;
    return ValueKind::Double;
  }
  if (t == kOfxParamTypeDouble2D) {
    dim = 2;
    return ValueKind::Double;
  }
  if (t == kOfxParamTypeDouble3D || t == kOfxParamTypeRGB) {
    dim = 3;
    return ValueKind::Double;
  }
  if (t == kOfxParamTypeRGBA) {
    dim = 4;
    return ValueKind::Double;
  }
  if (t == kOfxParamTypeString || t == kOfxParamTypeCustom) {
    dim = 1;
    return ValueKind::String;
  }
  return ValueKind::None;
}

// Properties are added from general to specific, with a return as soon as nothing more applies to
// the type. Code that reads a property must therefore allow for types that lack it.
void define_param_props(PropertySet &ps, const std::string &t, const std::string &name) {
  int dim = 0;
  const ValueKind kind = value_kind(t, dim);
  define_string(ps, kOfxPropType, {kOfxTypeParameter}, 1, true);
  define_string(ps, kOfxPropName, {name}, 1, true);
  define_string(ps, kOfxParamPropType, {t}, 1, true);
  // Labels and the script name start as the parameter's name, so they are filled even if the
  // plug-in sets none.
  define_string(ps, kOfxPropLabel, {name});
  define_string(ps, kOfxPropShortLabel, {name});
  define_string(ps, kOfxPropLongLabel, {name});
  define_string(ps, kOfxPropIcon, {"", ""}, 2);
  define_int(ps, kOfxParamPropSecret, {0});
  define_string(ps, kOfxParamPropHint, {""});
  define_string(ps, kOfxParamPropScriptName, {name});
  define_string(ps, kOfxParamPropParent, {""});
  define_int(ps, kOfxParamPropEnabled, {1});
  define_pointer(ps, kOfxParamPropDataPtr, nullptr);
  if (t == kOfxParamTypeGroup) define_int(ps, kOfxParamPropGroupOpen, {1});
  if (t == kOfxParamTypePage) define_string(ps, kOfxParamPropPageChild, {}, 0);
  // Push buttons get the interact properties too, although they leave at the value_params test
  // below.
  if (t != kOfxParamTypeGroup && t != kOfxParamTypePage) {
    define_pointer(ps, kOfxParamPropInteractV1, nullptr);
    define_double(ps, kOfxParamPropInteractSize, {0, 0}, 2);
    define_double(ps, kOfxParamPropInteractSizeAspect, {1});
    define_double(ps, kOfxParamPropInteractMinimumSize, {10, 10}, 2);
    define_int(ps, kOfxParamPropInteractPreferedSize, {10, 10}, 2);
    define_int(ps, kOfxParamPropHasHostOverlayHandle, {0});
    define_int(ps, kOfxParamPropUseHostOverlayHandle, {0});
  }
  if (!value_params(t)) return;
  // By default numbers animate, while booleans, choices, strings and custom parameters do not.
  // param_animates reads this property and then applies the host's own limits.
  const bool animates = kind == ValueKind::Int ? (t != kOfxParamTypeBoolean && t != kOfxParamTypeChoice)
                                               : kind == ValueKind::Double;
  define_int(ps, kOfxParamPropAnimates, {animates ? 1 : 0});
  define_int(ps, kOfxParamPropIsAnimating, {0});
  define_int(ps, kOfxParamPropIsAutoKeying, {0});
  define_int(ps, kOfxParamPropPersistant, {1});
  define_int(ps, kOfxParamPropEvaluateOnChange, {1});
  define_int(ps, kOfxParamPropCanUndo, {1});
  define_int(ps, kOfxParamPropPluginMayWrite, {0});
  define_string(ps, kOfxParamPropCacheInvalidation, {kOfxParamInvalidateValueChange});
  if (kind == ValueKind::String) {
    define_string(ps, kOfxParamPropDefault, {""});
    if (t == kOfxParamTypeString) {
      define_string(ps, kOfxParamPropStringMode, {kOfxParamStringIsSingleLine});
      define_int(ps, kOfxParamPropStringFilePathExists, {1});
    } else {
      define_pointer(ps, kOfxParamPropCustomInterpCallbackV1, nullptr);
    }
    return;
  }
  if (kind == ValueKind::Int) {
    define_int(ps, kOfxParamPropDefault, std::vector<int>(static_cast<size_t>(dim), 0), dim);
    if (t == kOfxParamTypeChoice) {
      define_string(ps, kOfxParamPropChoiceOption, {}, 0);
      define_int(ps, kOfxParamPropChoiceOrder, {}, 0);
    } else if (t != kOfxParamTypeBoolean) {
      // The limits start at the full int range, so clamp_plugin_value changes nothing until the
      // plug-in narrows them.
      define_int(ps, kOfxParamPropMin, std::vector<int>(static_cast<size_t>(dim), INT_MIN), dim);
      define_int(ps, kOfxParamPropMax, std::vector<int>(static_cast<size_t>(dim), INT_MAX), dim);
      define_int(ps, kOfxParamPropDisplayMin, std::vector<int>(static_cast<size_t>(dim), INT_MIN), dim);
      define_int(ps, kOfxParamPropDisplayMax, std::vector<int>(static_cast<size_t>(dim), INT_MAX), dim);
      if (dim > 1) define_string(ps, kOfxParamPropDimensionLabel, {"x", "y", "z"}, dim);
      if (dim == 1) define_string(ps, kOfxParamInterpType, {kOfxParamInterpTypeSmooth});
    }
    return;
  }
  const bool colour = t == kOfxParamTypeRGB || t == kOfxParamTypeRGBA;
  define_double(ps, kOfxParamPropDefault, std::vector<double>(static_cast<size_t>(dim), 0.0), dim);
  // Only the display range of a colour is 0 to 1; its hard range is open, so a value of 1.5 is
  // kept. The lower limit is -DBL_MAX because DBL_MIN is the smallest positive normal number.
  define_double(ps, kOfxParamPropMin, std::vector<double>(static_cast<size_t>(dim), -DBL_MAX), dim);
  define_double(ps, kOfxParamPropMax, std::vector<double>(static_cast<size_t>(dim), DBL_MAX), dim);
  define_double(ps, kOfxParamPropDisplayMin, std::vector<double>(static_cast<size_t>(dim), colour ? 0.0 : -DBL_MAX),
                dim);
  define_double(ps, kOfxParamPropDisplayMax, std::vector<double>(static_cast<size_t>(dim), colour ? 1.0 : DBL_MAX),
                dim);
  define_double(ps, kOfxParamPropIncrement, {1.0});
  define_int(ps, kOfxParamPropDigits, {2});
  if (!colour) {
    define_string(ps, kOfxParamPropDoubleType, {kOfxParamDoubleTypePlain});
    define_string(ps, kOfxParamPropDefaultCoordinateSystem, {kOfxParamCoordinatesCanonical});
    if (dim > 1) define_string(ps, kOfxParamPropDimensionLabel, {"x", "y", "z"}, dim);
  } else {
    define_string(ps, kOfxParamPropDimensionLabel,
                  dim == 3 ? std::vector<std::string>{"r", "g", "b"} : std::vector<std::string>{"r", "g", "b", "a"},
                  dim);
  }
  if (dim == 1) {
    define_int(ps, kOfxParamPropShowTimeMarker, {0});
    define_string(ps, kOfxParamInterpType, {kOfxParamInterpTypeSmooth});
  }
}

// The plug-in's property and the host's support must both say yes. A string animates only when its
// property is on and config().animate_strings is set.
bool param_animates(const ParamObj &p) {
  if (p.kind == ValueKind::None) return false;
  if (!get_int(*p.props, kOfxParamPropAnimates, 0, 0)) return false;
  if (p.type == kOfxParamTypeString) return config().animate_strings;
  // This host animates neither booleans, choices nor custom parameters.
  if (p.type == kOfxParamTypeBoolean || p.type == kOfxParamTypeChoice || p.type == kOfxParamTypeCustom) return false;
  return true;
}

// Before the first key and after the last the nearest key's value holds. With keys 0 at time 0 and
// 5 at time 10, t = 4 gives the fraction 0.4 and the value 2. It takes no lock itself; the suite
// functions here hold value_mutex around it.
ParamValue param_value_at(const ParamObj &p, double t) {
  if (p.keys.empty()) return p.value;
  auto hi = p.keys.lower_bound(t);
  if (hi == p.keys.begin()) return hi->second;
  if (hi == p.keys.end()) return std::prev(hi)->second;
  // A time just short of a key counts as on it. Without this a choice read at 9.9999999 would
  // still show the option before the key at 10.
  if (hi->first - t <= kKeyTolerance) return hi->second;
  auto lo = std::prev(hi);
  if (steps(p)) return lo->second;
  // Map keys are distinct and lo comes before hi, so the divisor is above zero.
  return lerp(p, lo->second, hi->second, (t - lo->first) / (hi->first - lo->first));
}

// Keys are left alone, and while there are some they hide this value from param_value_at.
void param_set_static(ParamObj &p, const ParamValue &v) {
  std::lock_guard<std::recursive_mutex> lock(value_mutex());
  p.value = v;
}

void param_set_key(ParamObj &p, double t, const ParamValue &v) {
  std::lock_guard<std::recursive_mutex> lock(value_mutex());
  if (!param_animates(p)) {
    // A parameter that cannot animate has one value: a timed set replaces it.
    trace("'%s' does not animate on this host; value at %g becomes its only value", p.name.c_str(), t);
    p.value = v;
    return;
  }
  // The map compares times exactly, so near matches have to be searched for. The key that is found
  // keeps its own time and only its value changes.
  for (auto it = p.keys.begin(); it != p.keys.end(); ++it) {
    if (std::fabs(it->first - t) <= kKeyTolerance) {
      it->second = v;
      return;
    }
  }
  p.keys[t] = v;
  set_int(*p.props, kOfxParamPropIsAnimating, 0, 1);
}

// The instance gets its own copy of the descriptor's properties, so changes to it do not reach the
// descriptor or other instances. It starts without keys, at the default found in that copy.
std::unique_ptr<ParamObj> instantiate_param(const ParamObj &desc, EffectObj *owner) {
  auto p = std::make_unique<ParamObj>();
  p->name = desc.name;
  p->type = desc.type;
  p->owner = owner;
  p->is_instance = true;
  p->kind = desc.kind;
  p->dim = desc.dim;
  p->props = new_property_set("parameter " + desc.name);
  copy_props(*desc.props, *p->props);
  // Has to follow copy_props, which brings in the descriptor's type string.
  set_string(*p->props, kOfxPropType, 0, kOfxTypeParameterInstance);
  if (p->kind == ValueKind::String) {
    p->value.s = get_string(*p->props, kOfxParamPropDefault, 0, "");
  } else if (p->kind == ValueKind::Int) {
    for (int k = 0; k < p->dim; ++k) p->value.n[k] = get_int(*p->props, kOfxParamPropDefault, k, 0);
  } else if (p->kind == ValueKind::Double) {
    for (int k = 0; k < p->dim; ++k) p->value.n[k] = get_double(*p->props, kOfxParamPropDefault, k, 0.0);
  }
  // Names, types and structure are fixed once the instance exists.
  for (const char *ro : {kOfxParamPropScriptName, kOfxParamPropParent, kOfxParamPropGroupOpen,
                         kOfxParamPropAnimates, kOfxParamPropPageChild, kOfxParamPropChoiceOption}) {
    // Several of these properties exist only for certain types, such as the options of a choice,
    // so each is looked up and skipped when absent.
    auto it = p->props->props.find(ro);
    if (it != p->props->props.end()) it->second.read_only = true;
  }
  enroll_param(p.get());
  return p;
}

// Components are joined with commas, so an Integer2D of 3 and 4 gives 3,4. A string is quoted, and
// a parameter without a value gives an empty text.
std::string format_value(const ParamObj &p, const ParamValue &v) {
  if (p.kind == ValueKind::String) return quote(v.s);
  std::string out;
  for (int k = 0; k < p.dim; ++k) {
    if (k) out += ",";
    out += p.kind == ValueKind::Int ? std::to_string(static_cast<long long>(v.n[k])) : format_double(v.n[k]);
  }
  return out;
}

const OfxParameterSuiteV1 *parameter_suite() { return &kParameterSuite; }

}  // namespace ofxhost
