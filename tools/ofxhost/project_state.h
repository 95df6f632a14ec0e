// The instance's parameter values and keys saved to a file and read back, as
// a host saves a project and opens it again: values are restored before the
// plug-in's CreateInstance, without InstanceChanged.
#pragma once

#include <string>

#include "tools/ofxhost/objects.h"

namespace ofxhost {

// Writes every valued parameter (static value and keys) through path + ".tmp".
bool save_project_state(const EffectObj &instance, const std::string &path, std::string &err);
// Restores the parameters the file names; a parameter the plug-in no longer
// has, or one of another kind, is an error.
bool load_project_state(EffectObj &instance, const std::string &path, std::string &err);

}  // namespace ofxhost
