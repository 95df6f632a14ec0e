// A very small in-process OpenFX host: property sets, parameters, clips and
// interacts held in plain maps, enough to drive adapter objects directly.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/ofx/abi/ofx_abi.h"

namespace fakehost {

struct Value {
  std::vector<std::string> s;
  std::vector<double> d;
  std::vector<int> i;
  std::vector<void*> p;
};

struct PropSet {
  std::map<std::string, Value> props;
  OfxPropertySetHandle handle() { return reinterpret_cast<OfxPropertySetHandle>(this); }
};

struct Param {
  PropSet props;
  std::string type;
  double d[4] = {0, 0, 0, 0};
  int i = 0;
  std::string s;
  // Keys of a 1-D double parameter; key queries fail when keys_fail is set.
  std::map<double, double> keys;
  bool keys_fail = false;
  bool set_fails = false;
};

struct ParamSet {
  std::map<std::string, std::unique_ptr<Param>> params;
  std::vector<std::string> order;           // names in definition order
  std::vector<std::string> reject_rgb;      // RGB definitions the host refuses
  Param& add(const std::string& name, const std::string& type);
};

struct Clip {
  PropSet props;
  std::unique_ptr<PropSet> image;  // what clipGetImage hands out; none: no image
  OfxRectD rod{0, 0, 0, 0};
  bool rod_fails = false;
};

struct Effect {
  PropSet props;
  ParamSet params;
  std::map<std::string, std::unique_ptr<Clip>> clips;
  OfxImageEffectHandle handle() { return reinterpret_cast<OfxImageEffectHandle>(this); }
  Clip& add_clip(const std::string& name);
};

struct Interact {
  PropSet props;
  OfxInteractHandle handle() { return reinterpret_cast<OfxInteractHandle>(this); }
};

// The host record to hand to a plug-in; its property set says what the host supports.
OfxHost* host();
PropSet& host_props();
// Points HOME at a folder of the build tree so that logs stay out of the
// user's data folder.
void use_test_home();
// What the image-effect suite's abort answers.
bool& abort_flag();
// Messages posted through the message suite, as "type: text".
std::vector<std::string>& messages();

}  // namespace fakehost
