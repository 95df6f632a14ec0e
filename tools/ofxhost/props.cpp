/*
 * Keeps named, typed property lists and serves them both to the plug-in, through the C function
 * table at the end of the suite functions, and to the host, through plain C++ functions. A suite
 * call arrives with an opaque handle, which is checked against the registry of live sets, and then
 * finds its property by name and kind. Host setters reach the same storage by reference and skip
 * the read-only and dimension checks. One recursive mutex guards the shared registry and the
 * property contents, and defining a property also records the defaults that a reset restores.
 */
#include "tools/ofxhost/props.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>

#include "tools/ofxhost/diag.h"

namespace ofxhost {
namespace {

constexpr unsigned kPropSetMagic = 0x50525053;  // "PRPS"

// Suite calls may come from the plug-in's own threads; one lock keeps the
// store consistent (hosts lock individual suite calls, not whole actions).
std::recursive_mutex &store_mutex() {
  // It has to be recursive: the suite functions hold it while they call prop_set_from_handle,
  // which locks it again. As a function-local static it is built on first use, so it is ready even
  // during static initialisation.
  static std::recursive_mutex m;
  return m;
}
std::set<PropertySet *> &live_sets() {
  static std::set<PropertySet *> s;
  return s;
}

const char *kind_name(PropKind k) {
  switch (k) {
    case PropKind::Int: return "int";
    case PropKind::Double: return "double";
    case PropKind::String: return "string";
    case PropKind::Pointer: return "pointer";
  }
  return "?";
}

// Creates the property or wipes an existing one, values, defaults and flags included. A redefined
// name keeps its first place in `order` and is not listed twice. The caller holds the lock, fills
// in the values and then calls remember_default.
Prop &define(PropertySet &ps, const std::string &name, PropKind kind, int fixed_dim, bool ro) {
  auto it = ps.props.find(name);
  if (it == ps.props.end()) {
    ps.order.push_back(name);
    it = ps.props.emplace(name, Prop{}).first;
  }
  Prop &p = it->second;
  p = Prop{};
  p.kind = kind;
  p.fixed_dim = fixed_dim;
  p.read_only = ro;
  return p;
}

// Maps a C++ type to the vector that stores it, so the suite templates can be written once. Only
// the four specialisations below exist, and each must pair with the kind_of specialisation for the
// same type, or the kind check in lookup would let a call through to the wrong vector.
template <class T>
std::vector<T> &values(Prop &p);
template <>
std::vector<int> &values<int>(Prop &p) { return p.i; }
template <>
std::vector<double> &values<double>(Prop &p) { return p.d; }
template <>
std::vector<std::string> &values<std::string>(Prop &p) { return p.s; }
template <>
std::vector<void *> &values<void *>(Prop &p) { return p.p; }

template <class T>
PropKind kind_of();
template <>
PropKind kind_of<int>() { return PropKind::Int; }
template <>
PropKind kind_of<double>() { return PropKind::Double; }
template <>
PropKind kind_of<std::string>() { return PropKind::String; }
template <>
PropKind kind_of<void *>() { return PropKind::Pointer; }

// Resolves handle + name for a suite call; answers the status to return when
// the pair is unusable.
OfxStatus lookup(OfxPropertySetHandle h, const char *name, PropertySet *&ps, Prop *&prop, PropKind want,
                 const char *fn) {
  // Set before any other check, so after an unknown-property status the caller can still see which
  // set was meant and whether it is open. `prop` is assigned only once the name is found. Callers
  // hold the lock, as both pointers are used after the return.
  ps = prop_set_from_handle(h);
  if (!ps) {
    warn("%s: bad property set handle %p (during %s)", fn, static_cast<void *>(h), current_action());
    return kOfxStatErrBadHandle;
  }
  if (!name) {
    warn("%s: null property name on %s", fn, ps->what.c_str());
    return kOfxStatErrUnknown;
  }
  auto it = ps->props.find(name);
  if (it == ps->props.end()) {
    trace("%s: %s has no property %s", fn, ps->what.c_str(), name);
    return kOfxStatErrUnknown;
  }
  prop = &it->second;
  // Kinds must match exactly and nothing is converted: asking for a double from an int property
  // gives kOfxStatErrValue.
  if (prop->kind != want) {
    warn("%s: property %s of %s holds %s values, not %s", fn, name, ps->what.c_str(), kind_name(prop->kind),
         kind_name(want));
    return kOfxStatErrValue;
  }
  return kOfxStatOK;
}

// T is the stored type and In the type the suite passes; they differ for strings, where a const
// char * is copied into a std::string.
template <class T, class In>
OfxStatus suite_set(OfxPropertySetHandle h, const char *name, int index, In value, const char *fn) {
  std::lock_guard<std::recursive_mutex> lock(store_mutex());
  PropertySet *ps;
  Prop *p;
  OfxStatus st = lookup(h, name, ps, p, kind_of<T>(), fn);
  if (st != kOfxStatOK) {
    // An open set accepts names it has not seen and defines them on the spot, writable and of
    // variable dimension. Their recorded default is empty, so a later propReset empties them. The
    // test on `name` is needed because lookup gives the same status for a null name.
    if (st == kOfxStatErrUnknown && ps && name && ps->open) {
      p = &define(*ps, name, kind_of<T>(), 0, false);
    } else {
      return st;
    }
  }
  if (p->read_only) {
    warn("%s: property %s of %s is read only", fn, name, ps->what.c_str());
    return kOfxStatErrValue;
  }
  auto &v = values<T>(*p);
  // An index may overwrite an existing element or append directly after the last one, but may not
  // leave a gap. With two values stored, index 2 appends and index 3 is refused; with a fixed
  // dimension of 2, index 2 is refused as well.
  if (index < 0 || (p->fixed_dim > 0 && index >= p->fixed_dim) || index > static_cast<int>(v.size())) {
    warn("%s: index %d out of range for %s of %s (dimension %d)", fn, index, name, ps->what.c_str(),
         static_cast<int>(v.size()));
    return kOfxStatErrBadIndex;
  }
  if (index == static_cast<int>(v.size())) {
    v.emplace_back(value);
  } else {
    v[static_cast<size_t>(index)] = T(value);
  }
  p->plugin_set = true;
  return kOfxStatOK;
}

template <class T, class In>
OfxStatus suite_set_n(OfxPropertySetHandle h, const char *name, int count, const In *value, const char *fn) {
  std::lock_guard<std::recursive_mutex> lock(store_mutex());
  PropertySet *ps;
  Prop *p;
  OfxStatus st = lookup(h, name, ps, p, kind_of<T>(), fn);
  if (st != kOfxStatOK) {
    if (st == kOfxStatErrUnknown && ps && name && ps->open) {
      p = &define(*ps, name, kind_of<T>(), 0, false);
    } else {
      return st;
    }
  }
  if (p->read_only) {
    warn("%s: property %s of %s is read only", fn, name, ps->what.c_str());
    return kOfxStatErrValue;
  }
  if (count < 0 || (p->fixed_dim > 0 && count > p->fixed_dim) || (count > 0 && !value)) {
    warn("%s: bad count %d for %s of %s", fn, count, name, ps->what.c_str());
    return kOfxStatErrBadIndex;
  }
  auto &v = values<T>(*p);
  // A variable property takes on exactly `count` elements, so a count of 0 empties it. A fixed one
  // keeps what lies past the count: writing 2 values to a property holding 4 changes the first two
  // and leaves the other two.
  if (p->fixed_dim == 0) v.clear();
  for (int k = 0; k < count; ++k) {
    if (k < static_cast<int>(v.size())) {
      v[static_cast<size_t>(k)] = T(value[k]);
    } else {
      v.emplace_back(value[k]);
    }
  }
  p->plugin_set = true;
  return kOfxStatOK;
}

// Reads one element. An index past the end is only traced, while a null output pointer is warned
// about.
template <class T, class Out>
OfxStatus suite_get(OfxPropertySetHandle h, const char *name, int index, Out *out, const char *fn) {
  std::lock_guard<std::recursive_mutex> lock(store_mutex());
  PropertySet *ps;
  Prop *p;
  OfxStatus st = lookup(h, name, ps, p, kind_of<T>(), fn);
  if (st != kOfxStatOK) return st;
  if (!out) {
    warn("%s: null output pointer for %s", fn, name);
    return kOfxStatErrValue;
  }
  auto &v = values<T>(*p);
  if (index < 0 || index >= static_cast<int>(v.size())) {
    trace("%s: index %d beyond dimension %d of %s on %s", fn, index, static_cast<int>(v.size()), name,
          ps->what.c_str());
    return kOfxStatErrBadIndex;
  }
  // Strings go out as a pointer into the stored value, not as a copy, so the pointer holds only
  // until that value is changed or its set is deleted. The branch must be `if constexpr`, as a
  // std::string cannot be assigned to a char * and the other arm would not compile.
  if constexpr (std::is_same<T, std::string>::value) {
    *out = const_cast<char *>(v[static_cast<size_t>(index)].c_str());
  } else {
    *out = v[static_cast<size_t>(index)];
  }
  return kOfxStatOK;
}

template <class T, class Out>
OfxStatus suite_get_n(OfxPropertySetHandle h, const char *name, int count, Out *out, const char *fn) {
  std::lock_guard<std::recursive_mutex> lock(store_mutex());
  PropertySet *ps;
  Prop *p;
  OfxStatus st = lookup(h, name, ps, p, kind_of<T>(), fn);
  if (st != kOfxStatOK) return st;
  auto &v = values<T>(*p);
  // Asking for more elements than are stored fails as a whole, before anything is written to
  // `out`. Asking for fewer returns the first `count`.
  if (count < 0 || count > static_cast<int>(v.size()) || (count > 0 && !out)) {
    trace("%s: count %d beyond dimension %d of %s", fn, count, static_cast<int>(v.size()), name);
    return kOfxStatErrBadIndex;
  }
  for (int k = 0; k < count; ++k) {
    if constexpr (std::is_same<T, std::string>::value) {
      out[k] = const_cast<char *>(v[static_cast<size_t>(k)].c_str());
    } else {
      out[k] = v[static_cast<size_t>(k)];
    }
  }
  return kOfxStatOK;
}

OfxStatus propSetPointer(OfxPropertySetHandle h, const char *n, int i, void *v) {
  return suite_set<void *>(h, n, i, v, "propSetPointer");
}
OfxStatus propSetString(OfxPropertySetHandle h, const char *n, int i, const char *v) {
  // Refused here because building a std::string from a null pointer is undefined.
  if (!v) {
    warn("propSetString: null string for %s", n ? n : "(null)");
    return kOfxStatErrValue;
  }
  return suite_set<std::string>(h, n, i, v, "propSetString");
}
OfxStatus propSetDouble(OfxPropertySetHandle h, const char *n, int i, double v) {
  return suite_set<double>(h, n, i, v, "propSetDouble");
}
OfxStatus propSetInt(OfxPropertySetHandle h, const char *n, int i, int v) {
  return suite_set<int>(h, n, i, v, "propSetInt");
}
OfxStatus propSetPointerN(OfxPropertySetHandle h, const char *n, int c, void *const *v) {
  return suite_set_n<void *>(h, n, c, v, "propSetPointerN");
}
OfxStatus propSetStringN(OfxPropertySetHandle h, const char *n, int c, const char *const *v) {
  // Checks the strings before the store is touched, so a null in the middle does not leave the
  // property half written. A null array skips the loop and is left to suite_set_n, which refuses
  // it when the count is positive.
  for (int k = 0; v && k < c; ++k) {
    if (!v[k]) {
      warn("propSetStringN: null string at %d for %s", k, n ? n : "(null)");
      return kOfxStatErrValue;
    }
  }
  return suite_set_n<std::string>(h, n, c, v, "propSetStringN");
}
OfxStatus propSetDoubleN(OfxPropertySetHandle h, const char *n, int c, const double *v) {
  return suite_set_n<double>(h, n, c, v, "propSetDoubleN");
}
OfxStatus propSetIntN(OfxPropertySetHandle h, const char *n, int c, const int *v) {
  return suite_set_n<int>(h, n, c, v, "propSetIntN");
}
OfxStatus propGetPointer(OfxPropertySetHandle h, const char *n, int i, void **v) {
  return suite_get<void *>(h, n, i, v, "propGetPointer");
}
OfxStatus propGetString(OfxPropertySetHandle h, const char *n, int i, char **v) {
  return suite_get<std::string>(h, n, i, v, "propGetString");
}
OfxStatus propGetDouble(OfxPropertySetHandle h, const char *n, int i, double *v) {
  return suite_get<double>(h, n, i, v, "propGetDouble");
}
OfxStatus propGetInt(OfxPropertySetHandle h, const char *n, int i, int *v) {
  return suite_get<int>(h, n, i, v, "propGetInt");
}
OfxStatus propGetPointerN(OfxPropertySetHandle h, const char *n, int c, void **v) {
  return suite_get_n<void *>(h, n, c, v, "propGetPointerN");
}
OfxStatus propGetStringN(OfxPropertySetHandle h, const char *n, int c, char **v) {
  return suite_get_n<std::string>(h, n, c, v, "propGetStringN");
}
OfxStatus propGetDoubleN(OfxPropertySetHandle h, const char *n, int c, double *v) {
  return suite_get_n<double>(h, n, c, v, "propGetDoubleN");
}
OfxStatus propGetIntN(OfxPropertySetHandle h, const char *n, int c, int *v) {
  return suite_get_n<int>(h, n, c, v, "propGetIntN");
}
// Goes back to the values recorded when the property was last defined or copied, dimension
// included. The vectors are restored together, without looking at the kind, since those of the
// other kinds are normally empty.
OfxStatus propReset(OfxPropertySetHandle h, const char *n) {
  std::lock_guard<std::recursive_mutex> lock(store_mutex());
  PropertySet *ps = prop_set_from_handle(h);
  if (!ps) return kOfxStatErrBadHandle;
  if (!n) return kOfxStatErrUnknown;
  auto it = ps->props.find(n);
  if (it == ps->props.end()) return kOfxStatErrUnknown;
  Prop &p = it->second;
  if (p.read_only) return kOfxStatErrValue;
  p.i = p.def_i;
  p.d = p.def_d;
  p.s = p.def_s;
  p.p = p.def_p;
  return kOfxStatOK;
}
OfxStatus propGetDimension(OfxPropertySetHandle h, const char *n, int *count) {
  std::lock_guard<std::recursive_mutex> lock(store_mutex());
  PropertySet *ps = prop_set_from_handle(h);
  if (!ps) {
    warn("propGetDimension: bad property set handle %p", static_cast<void *>(h));
    return kOfxStatErrBadHandle;
  }
  if (!n) return kOfxStatErrUnknown;
  auto it = ps->props.find(n);
  if (it == ps->props.end()) return kOfxStatErrUnknown;
  if (!count) return kOfxStatErrValue;
  *count = it->second.dimension();
  return kOfxStatOK;
}

// The initialisers are positional and must follow the member order of OfxPropertySuiteV1. The
// compiler would not notice a getter swapped with its N form, as propGetInt and propGetIntN have
// the same signature.
const OfxPropertySuiteV1 kPropertySuite = {
    propSetPointer,  propSetString,  propSetDouble,  propSetInt,     propSetPointerN,  propSetStringN,
    propSetDoubleN,  propSetIntN,    propGetPointer, propGetString,  propGetDouble,    propGetInt,
    propGetPointerN, propGetStringN, propGetDoubleN, propGetIntN,    propReset,        propGetDimension,
};

void remember_default(Prop &p) {
  p.def_i = p.i;
  p.def_d = p.d;
  p.def_s = p.s;
  p.def_p = p.p;
}

}  // namespace

int Prop::dimension() const {
  switch (kind) {
    case PropKind::Int: return static_cast<int>(i.size());
    case PropKind::Double: return static_cast<int>(d.size());
    case PropKind::String: return static_cast<int>(s.size());
    case PropKind::Pointer: return static_cast<int>(p.size());
  }
  return 0;
}

// The caller owns the result and must free it with delete_property_set; a plain delete would leave
// its address in the registry.
PropertySet *new_property_set(const std::string &what) {
  auto *ps = new PropertySet;
  ps->magic = kPropSetMagic;
  ps->what = what;
  std::lock_guard<std::recursive_mutex> lock(store_mutex());
  live_sets().insert(ps);
  return ps;
}

void delete_property_set(PropertySet *ps) {
  if (!ps) return;
  {
    std::lock_guard<std::recursive_mutex> lock(store_mutex());
    // Taken off the registry before the memory goes, so later suite calls with this handle get a
    // bad-handle status. Null is accepted and does nothing.
    live_sets().erase(ps);
  }
  ps->magic = 0;
  delete ps;
}

PropertySet *prop_set_from_handle(OfxPropertySetHandle h) {
  auto *ps = reinterpret_cast<PropertySet *>(h);
  std::lock_guard<std::recursive_mutex> lock(store_mutex());
  // The order matters: membership is tested on the pointer value alone, so `magic` is read only
  // from a set known to be alive, and a stale or made-up handle is not dereferenced.
  if (!ps || live_sets().count(ps) == 0 || ps->magic != kPropSetMagic) return nullptr;
  return ps;
}

void define_int(PropertySet &ps, const std::string &name, std::vector<int> v, int fixed_dim, bool ro) {
  std::lock_guard<std::recursive_mutex> lock(store_mutex());
  Prop &p = define(ps, name, PropKind::Int, fixed_dim, ro);
  p.i = std::move(v);
  // Must come after the values are in place, since it snapshots them as the reset target. The
  // other define functions follow the same order.
  remember_default(p);
}
void define_double(PropertySet &ps, const std::string &name, std::vector<double> v, int fixed_dim, bool ro) {
  std::lock_guard<std::recursive_mutex> lock(store_mutex());
  Prop &p = define(ps, name, PropKind::Double, fixed_dim, ro);
  p.d = std::move(v);
  remember_default(p);
}
void define_string(PropertySet &ps, const std::string &name, std::vector<std::string> v, int fixed_dim,
                   bool ro) {
  std::lock_guard<std::recursive_mutex> lock(store_mutex());
  Prop &p = define(ps, name, PropKind::String, fixed_dim, ro);
  p.s = std::move(v);
  remember_default(p);
}
void define_pointer(PropertySet &ps, const std::string &name, void *v, bool ro) {
  std::lock_guard<std::recursive_mutex> lock(store_mutex());
  Prop &p = define(ps, name, PropKind::Pointer, 1, ro);
  p.p = {v};
  remember_default(p);
}

// Takes no lock; the getters below hold it while they use the returned pointer, which points into
// the set.
const Prop *find_prop(const PropertySet &ps, const std::string &name) {
  auto it = ps.props.find(name);
  return it == ps.props.end() ? nullptr : &it->second;
}

// Missing name, other kind and index out of range all give the fallback, silently. An int property
// is not widened for get_double, which returns its fallback too.
int get_int(const PropertySet &ps, const std::string &name, int index, int fallback) {
  std::lock_guard<std::recursive_mutex> lock(store_mutex());
  const Prop *p = find_prop(ps, name);
  if (!p || p->kind != PropKind::Int || index < 0 || index >= static_cast<int>(p->i.size())) return fallback;
  return p->i[static_cast<size_t>(index)];
}
double get_double(const PropertySet &ps, const std::string &name, int index, double fallback) {
  std::lock_guard<std::recursive_mutex> lock(store_mutex());
  const Prop *p = find_prop(ps, name);
  if (!p || p->kind != PropKind::Double || index < 0 || index >= static_cast<int>(p->d.size())) return fallback;
  return p->d[static_cast<size_t>(index)];
}
// Returns a copy made under the lock, so unlike the suite's pointer it survives later changes to
// the property.
std::string get_string(const PropertySet &ps, const std::string &name, int index, const std::string &fallback) {
  std::lock_guard<std::recursive_mutex> lock(store_mutex());
  const Prop *p = find_prop(ps, name);
  if (!p || p->kind != PropKind::String || index < 0 || index >= static_cast<int>(p->s.size())) return fallback;
  return p->s[static_cast<size_t>(index)];
}
void *get_pointer(const PropertySet &ps, const std::string &name, int index) {
  std::lock_guard<std::recursive_mutex> lock(store_mutex());
  const Prop *p = find_prop(ps, name);
  if (!p || p->kind != PropKind::Pointer || index < 0 || index >= static_cast<int>(p->p.size())) return nullptr;
  return p->p[static_cast<size_t>(index)];
}
std::vector<std::string> get_strings(const PropertySet &ps, const std::string &name) {
  std::lock_guard<std::recursive_mutex> lock(store_mutex());
  const Prop *p = find_prop(ps, name);
  if (!p || p->kind != PropKind::String) return {};
  return p->s;
}

namespace {
template <class T>
void host_set(PropertySet &ps, const std::string &name, int index, const T &v) {
  std::lock_guard<std::recursive_mutex> lock(store_mutex());
  auto it = ps.props.find(name);
  if (it == ps.props.end()) {
    Prop &p = define(ps, name, kind_of<T>(), 0, false);
    values<T>(p).push_back(v);
    return;
  }
  auto &vals = values<T>(it->second);
  if (index < 0) return;
  // The host may write past the end: with one value stored, index 3 grows the property to four,
  // and elements 1 and 2 become zero, null or empty. Defaults stay as they were, so a propReset
  // undoes values set this way.
  if (static_cast<size_t>(index) >= vals.size()) vals.resize(static_cast<size_t>(index) + 1);
  vals[static_cast<size_t>(index)] = v;
}
}  // namespace

void set_int(PropertySet &ps, const std::string &name, int index, int v) { host_set(ps, name, index, v); }
void set_double(PropertySet &ps, const std::string &name, int index, double v) { host_set(ps, name, index, v); }
void set_string(PropertySet &ps, const std::string &name, int index, const std::string &v) {
  host_set(ps, name, index, v);
}
void set_pointer(PropertySet &ps, const std::string &name, int index, void *v) { host_set(ps, name, index, v); }

// Merges `from` into `to`: same-named properties are replaced whole, flags and kind included, and
// those only `to` has are kept. Walking `order` appends new names in the source's sequence.
void copy_props(const PropertySet &from, PropertySet &to) {
  std::lock_guard<std::recursive_mutex> lock(store_mutex());
  for (const std::string &name : from.order) {
    const Prop &src = from.props.at(name);
    auto it = to.props.find(name);
    if (it == to.props.end()) {
      to.order.push_back(name);
      it = to.props.emplace(name, src).first;
    } else {
      it->second = src;
    }
    // The copied current values become the defaults, so a reset on the copy returns to the state
    // at copy time and not to the source's own defaults.
    remember_default(it->second);
  }
}

std::string quote(const std::string &s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and fall under
  // the control-character test; they pass through unchanged. A tab comes out as \x09.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string format_double(double v) {
  // Spelled out by hand because the text printf gives for these differs between C libraries and
  // may carry a sign for nan.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char b[64];
  snprintf(b, sizeof b, "%.9g", v);
  return b;
}

// Joins the elements with commas: the ints 1, 2, 3 give 1,2,3, and a property without values gives
// an empty string. Pointers show only whether they are null, as addresses change from run to run.
std::string format_prop(const Prop &p) {
  std::string out;
  auto sep = [&](size_t k) {
    if (k) out += ",";
  };
  switch (p.kind) {
    case PropKind::Int:
      for (size_t k = 0; k < p.i.size(); ++k) {
        sep(k);
        out += std::to_string(p.i[k]);
      }
      break;
    case PropKind::Double:
      for (size_t k = 0; k < p.d.size(); ++k) {
        sep(k);
        out += format_double(p.d[k]);
      }
      break;
    case PropKind::String:
      for (size_t k = 0; k < p.s.size(); ++k) {
        sep(k);
        out += quote(p.s[k]);
      }
      break;
    case PropKind::Pointer:
      for (size_t k = 0; k < p.p.size(); ++k) {
        sep(k);
        out += p.p[k] ? "<pointer>" : "null";
      }
      break;
  }
  return out;
}

const OfxPropertySuiteV1 *property_suite() { return &kPropertySuite; }

}  // namespace ofxhost
