// Parameter descriptors (describe time) and parameter instances (after
// create-instance) of our OpenFX layer.
#pragma once

#include <string>

#include "src/ofx/support/ofxs_core.h"

namespace OFX {

// setDoubleType tests for eAngle alone, so any other value is stored as the plain type.
enum class DoubleTypeEnum { ePlain, eAngle };
enum class StringTypeEnum { eSingleLine, eMultiLine, eFilePath, eDirectoryPath, eLabel };

// ---- descriptors ----------------------------------------------------------

class GroupParamDescriptor;

// Describe-time side of a parameter. Name and type are kept as copies, while the setters write
// straight through to the property set, so there is no separate commit step.
class ParamDescriptor {
 public:
  ParamDescriptor(const std::string& name, const std::string& type, OfxPropertySetHandle props);
  virtual ~ParamDescriptor() = default;
  // Also serves as the link key: setParent and addChild store this name rather than a pointer.
  const std::string& getName() const { return name_; }
  const std::string& getType() const { return type_; }
  // Returned by mutable reference, for properties that have no setter here.
  PropertySet& getPropertySet() { return props_; }

  void setLabels(const std::string& label, const std::string& shortLabel, const std::string& longLabel);
  void setScriptName(const std::string& v);
  void setHint(const std::string& v);
  void setParent(const GroupParamDescriptor& group);
  void setIsSecret(bool v);
  void setEnabled(bool v);
  void setIsPersistant(bool v);
  void setAnimates(bool v);

 protected:
  std::string name_;
  std::string type_;
  PropertySet props_;
};

// The inherited constructor takes any type string and doesn't compare it with the class, so
// whoever creates a descriptor must pair the two correctly. The same holds for the sibling
// classes.
class DoubleParamDescriptor : public ParamDescriptor {
 public:
  using ParamDescriptor::ParamDescriptor;
  void setDefault(double v);
  void setRange(double lo, double hi);
  void setDisplayRange(double lo, double hi);
  void setIncrement(double v);
  void setDoubleType(DoubleTypeEnum t);
};

class IntParamDescriptor : public ParamDescriptor {
 public:
  using ParamDescriptor::ParamDescriptor;
  void setDefault(int v);
  void setRange(int lo, int hi);
  void setDisplayRange(int lo, int hi);
};

class BooleanParamDescriptor : public ParamDescriptor {
 public:
  using ParamDescriptor::ParamDescriptor;
  void setDefault(bool v);
};

class ChoiceParamDescriptor : public ParamDescriptor {
 public:
  using ParamDescriptor::ParamDescriptor;
  void appendOption(const std::string& text, const std::string& label = std::string());
  void setDefault(int v);

 private:
  // Index the next appendOption call writes to. It starts at 0, so it assumes a property set that
  // holds no options yet.
  int options_ = 0;
};

class RGBParamDescriptor : public ParamDescriptor {
 public:
  using ParamDescriptor::ParamDescriptor;
  void setDefault(double r, double g, double b);
};

class RGBAParamDescriptor : public ParamDescriptor {
 public:
  using ParamDescriptor::ParamDescriptor;
  void setDefault(double r, double g, double b, double a);
};

class Double2DParamDescriptor : public ParamDescriptor {
 public:
  using ParamDescriptor::ParamDescriptor;
  void setDefault(double x, double y);
};

class Double3DParamDescriptor : public ParamDescriptor {
 public:
  using ParamDescriptor::ParamDescriptor;
  void setDefault(double x, double y, double z);
};

class StringParamDescriptor : public ParamDescriptor {
 public:
  using ParamDescriptor::ParamDescriptor;
  void setDefault(const std::string& v);
  void setStringType(StringTypeEnum t);
};

// There is no setDefault because a button carries no value, just labels and the other shared
// properties.
class PushButtonParamDescriptor : public ParamDescriptor {
 public:
  using ParamDescriptor::ParamDescriptor;
};

// A group is itself a parameter. Its members point to it through setParent, so it keeps no list of
// them.
class GroupParamDescriptor : public ParamDescriptor {
 public:
  using ParamDescriptor::ParamDescriptor;
  void setOpen(bool v);
};

// Works the other way round from a group: the page lists its children, and they know nothing of
// it.
class PageParamDescriptor : public ParamDescriptor {
 public:
  using ParamDescriptor::ParamDescriptor;
  void addChild(const ParamDescriptor& p);

 private:
  // Index the next addChild call writes to, equal to the number of children added through this
  // object.
  int children_ = 0;
};

// ---- instances ------------------------------------------------------------

class Param {
 public:
  Param(const std::string& name, const std::string& type, OfxParamHandle h);
  virtual ~Param() = default;
  const std::string& getName() const { return name_; }
  const std::string& getType() const { return type_; }
  // The raw handle, for suite calls that this class doesn't wrap.
  OfxParamHandle handle() const { return h_; }

  void setEnabled(bool v);
  void setIsSecret(bool v);

  // Keys (any animating parameter).
  unsigned int getNumKeys() const;
  double getKeyTime(unsigned int nth) const;
  void deleteKeyAtTime(double t);

 protected:
  std::string name_;
  std::string type_;
  // Passed to the suite on each value and key call. The destructor is defaulted, so the host's
  // parameter isn't released with this object.
  OfxParamHandle h_;
  // Fetched once in the constructor and reused for later enabled and secret changes.
  PropertySet props_;
};

// getValue leaves the time to the host, while getValueAtTime names it. The value classes differ in
// the number and type of variadic arguments they pass, so wrapping a handle in the wrong class
// would make the host write data of the wrong size or count.
class DoubleParam : public Param {
 public:
  using Param::Param;
  double getValue() const;
  double getValueAtTime(double t) const;
  void setValue(double v);
  void setValueAtTime(double t, double v);
};

class IntParam : public Param {
 public:
  using Param::Param;
  int getValue() const;
  int getValueAtTime(double t) const;
  void setValue(int v);
  void setValueAtTime(double t, int v);
};

// Values cross to the host as int and become bool at this boundary.
class BooleanParam : public Param {
 public:
  using Param::Param;
  bool getValue() const;
  bool getValueAtTime(double t) const;
  void setValue(bool v);
};

// Values are zero-based option indexes in appendOption order, not option text.
class ChoiceParam : public Param {
 public:
  using Param::Param;
  int getValue() const;
  int getValueAtTime(double t) const;
  void setValue(int v);
};

class RGBParam : public Param {
 public:
  using Param::Param;
  void getValue(double& r, double& g, double& b) const;
  void getValueAtTime(double t, double& r, double& g, double& b) const;
  void setValue(double r, double g, double b);
};

// Kept apart from RGBParam because the host expects four addresses for this type, and passing
// three would make it read a missing argument.
class RGBAParam : public Param {
 public:
  using Param::Param;
  void getValue(double& r, double& g, double& b, double& a) const;
  void getValueAtTime(double t, double& r, double& g, double& b, double& a) const;
  void setValue(double r, double g, double b, double a);
};

class Double2DParam : public Param {
 public:
  using Param::Param;
  void getValue(double& x, double& y) const;
  void getValueAtTime(double t, double& x, double& y) const;
  void setValue(double x, double y);
  void setValueAtTime(double t, double x, double y);
};

// Values are read by time only, so a caller that wants the present value must supply the current
// time.
class Double3DParam : public Param {
 public:
  using Param::Param;
  void getValueAtTime(double t, double& x, double& y, double& z) const;
};

// The getters return their own copy, so a result stays valid when the host reuses its buffer.
class StringParam : public Param {
 public:
  using Param::Param;
  std::string getValue() const;
  std::string getValueAtTime(double t) const;
  void setValue(const std::string& v);
  void setValueAtTime(double t, const std::string& v);
};

// With no value to read or set, this offers just the shared name, state flags and handle.
class PushButtonParam : public Param {
 public:
  using Param::Param;
};

}  // namespace OFX
