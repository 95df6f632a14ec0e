// Where the framework keeps its files for this user:
// ${XDG_DATA_HOME:-$HOME/.local/share}/Orwick/Hostweave with "logs",
// "install_id.txt", "posthog_queue" and "alltracker" inside.
#pragma once

#include <string>

namespace hostweave {

// The data folder, each missing level created with mode 0755; empty when
// neither XDG_DATA_HOME nor HOME gives a usable base or a level cannot be made.
std::string data_folder();

// Creates one folder with mode 0755; true when it exists afterwards as a folder.
bool make_dir_0755(const std::string& path);

}  // namespace hostweave
