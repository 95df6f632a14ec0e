// Finding model and data files installed with the plug-in: in the plug-in's
// folder and up to five of its ancestors (each first in an "ONNX_models"
// sub-folder), then in the folder named by KX2_ONNX_MODELS.
#pragma once

#include <string>

// Folder of the loaded image that holds the effect's code; empty when the
// loader cannot tell or the path has no "/".
std::string kx2_plugin_dir();

// Full path of the first candidate that exists, or an empty string.
std::string kx2_find_file(const char* name);

// As kx2_find_file, but a "_fp16" twin of a "_fp32" model wins when installed.
std::string kx2_find_model_prefer_fp16(const char* name);

namespace hostweave {
namespace lookup {

constexpr int kMaxFolders = 6;

// Folder of the loaded image that holds addr (dladdr); a relative image path
// (the main program started by a relative name) is made absolute. Empty when
// the loader cannot tell or the path has no "/".
std::string image_dir_of(const void* addr);

// Parent of a folder: cut at its last "/" or "\"; empty when there is none.
std::string parent_dir(const std::string& dir);

// The search rule over an explicit start folder and extra folder (either may
// be empty), so that it can be run on any tree.
std::string find_file_from(const std::string& start_dir, const std::string& extra_dir,
                           const std::string& name);

// The half-precision twin name of a "_fp32" name, or empty.
std::string fp16_twin(const std::string& name);

}  // namespace lookup
}  // namespace hostweave
