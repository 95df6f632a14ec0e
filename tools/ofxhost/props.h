// Property sets as the test host keeps them, and the property suite over them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "src/ofx/abi/ofx_property.h"

namespace ofxhost {

enum class PropKind { Int, Double, String, Pointer };

struct Prop {
  PropKind kind = PropKind::Int;
  int fixed_dim = 1;        // 0: any number of values
  bool read_only = false;   // the plug-in may read but not write it
  bool plugin_set = false;  // the plug-in wrote it at least once
  std::vector<int> i;
  std::vector<double> d;
  std::vector<std::string> s;
  std::vector<void *> p;
  std::vector<int> def_i;
  std::vector<double> def_d;
  std::vector<std::string> def_s;
  std::vector<void *> def_p;

  int dimension() const;
};

// One property set (host, descriptor, instance, clip, image, action arguments).
// Unknown names answer kOfxStatErrUnknown unless `open` is set, as real hosts do.
struct PropertySet {
  unsigned magic = 0;
  std::string what;  // for messages: "effect descriptor", "clip Source", ...
  bool open = false;
  std::map<std::string, Prop> props;
  std::vector<std::string> order;  // definition order, for stable dumps
};

PropertySet *new_property_set(const std::string &what);
void delete_property_set(PropertySet *ps);
PropertySet *prop_set_from_handle(OfxPropertySetHandle h);  // nullptr if not live
inline OfxPropertySetHandle handle_of(PropertySet *ps) { return reinterpret_cast<OfxPropertySetHandle>(ps); }

// Host-side definition and access (no read-only checks).
void define_int(PropertySet &ps, const std::string &name, std::vector<int> v, int fixed_dim = 1, bool ro = false);
void define_double(PropertySet &ps, const std::string &name, std::vector<double> v, int fixed_dim = 1,
                   bool ro = false);
void define_string(PropertySet &ps, const std::string &name, std::vector<std::string> v, int fixed_dim = 1,
                   bool ro = false);
void define_pointer(PropertySet &ps, const std::string &name, void *v, bool ro = false);

const Prop *find_prop(const PropertySet &ps, const std::string &name);
int get_int(const PropertySet &ps, const std::string &name, int index = 0, int fallback = 0);
double get_double(const PropertySet &ps, const std::string &name, int index = 0, double fallback = 0.0);
std::string get_string(const PropertySet &ps, const std::string &name, int index = 0,
                       const std::string &fallback = "");
void *get_pointer(const PropertySet &ps, const std::string &name, int index = 0);
std::vector<std::string> get_strings(const PropertySet &ps, const std::string &name);
void set_int(PropertySet &ps, const std::string &name, int index, int v);
void set_double(PropertySet &ps, const std::string &name, int index, double v);
void set_string(PropertySet &ps, const std::string &name, int index, const std::string &v);
void set_pointer(PropertySet &ps, const std::string &name, int index, void *v);

// Copies every property of `from` into `to` (values become the new defaults).
void copy_props(const PropertySet &from, PropertySet &to);

// "v1,v2,..." as a stable text for dumps.
std::string format_prop(const Prop &p);
std::string quote(const std::string &s);
std::string format_double(double v);

const OfxPropertySuiteV1 *property_suite();

}  // namespace ofxhost
