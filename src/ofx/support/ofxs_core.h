// Our small C++ layer over the OpenFX C API: suites, property sets, the host
// description and the exceptions that turn into action statuses.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "src/ofx/abi/ofx_abi.h"

namespace OFX {

namespace Exception {
// A suite call answered with a failing status.
class Suite : public std::runtime_error {
 public:
  explicit Suite(OfxStatus status, const std::string& what = std::string());
  OfxStatus status() const { return status_; }

 private:
  OfxStatus status_;
};
// The host lacks a suite or feature we need.
class HostInadequate : public std::runtime_error {
 public:
  explicit HostInadequate(const std::string& what) : std::runtime_error(what) {}
};
// A property the host does not know.
class PropertyUnknownToHost : public std::runtime_error {
 public:
  explicit PropertyUnknownToHost(const std::string& what) : std::runtime_error(what) {}
};
// A parameter or clip of the wrong type, or missing.
class TypeRequest : public std::runtime_error {
 public:
  explicit TypeRequest(const std::string& what) : std::runtime_error(what) {}
};
}  // namespace Exception

// Throws Exception::Suite unless status is OK (or ReplyDefault when allowed).
void throwSuiteStatusException(OfxStatus status, const char* what);

// What the host told us about itself at load.
struct ImageEffectHostDescription {
  std::string hostName;
  std::string hostLabel;
  int versionMajor = 0, versionMinor = 0, versionMicro = 0;
  bool supportsStringAnimation = false;
  bool supportsCustomAnimation = false;
  bool supportsOverlays = false;
  bool supportsMultiResolution = false;
};

// Null until a host has been loaded.
const ImageEffectHostDescription* getImageEffectHostDescription();

namespace Private {
extern OfxHost* gHost;
extern const OfxPropertySuiteV1* gPropSuite;
extern const OfxParameterSuiteV1* gParamSuite;
extern const OfxImageEffectSuiteV1* gEffectSuite;
extern const OfxMessageSuiteV1* gMessageSuite;
extern const OfxProgressSuiteV1* gProgressSuiteV1;
extern const OfxProgressSuiteV2* gProgressSuiteV2;
extern const OfxInteractSuiteV1* gInteractSuite;

void setHost(OfxHost* host);
// Fetches the suites and reads the host description; throws HostInadequate
// when a suite we cannot work without is missing.
void loadAction();
void unloadAction();
// Whether a Load succeeded that no Unload has answered yet.
bool loaded();
}  // namespace Private

// A host property set. Getters throw on failure; the "Quiet" forms return a
// fallback instead.
class PropertySet {
 public:
  PropertySet(OfxPropertySetHandle h = nullptr) : h_(h) {}
  OfxPropertySetHandle handle() const { return h_; }
  bool valid() const { return h_ != nullptr; }

  void setString(const char* name, const std::string& v, int index = 0, bool throwOnFailure = true) const;
  void setInt(const char* name, int v, int index = 0, bool throwOnFailure = true) const;
  void setDouble(const char* name, double v, int index = 0, bool throwOnFailure = true) const;
  void setPointer(const char* name, void* v, int index = 0, bool throwOnFailure = true) const;

  std::string getString(const char* name, int index = 0) const;
  int getInt(const char* name, int index = 0) const;
  double getDouble(const char* name, int index = 0) const;
  void* getPointer(const char* name, int index = 0) const;
  int getDimension(const char* name) const;

  std::string getStringQuiet(const char* name, const std::string& fallback, int index = 0) const;
  int getIntQuiet(const char* name, int fallback, int index = 0) const;
  double getDoubleQuiet(const char* name, double fallback, int index = 0) const;

 private:
  OfxPropertySetHandle h_;
};

// The library's own diagnostic hooks; the adapter supplies them.
namespace Log {
void print(const char* format, ...);
void error(bool condition, const char* format, ...);
void warning(bool condition, const char* format, ...);
void indent();
void outdent();
}  // namespace Log

}  // namespace OFX
