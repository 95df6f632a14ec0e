// The file dialogs of the file actions (Export Track, Export ABC, Load
// Track). The effect has no window of its own inside the host, so a dialog is
// a child process: zenity, started with an argument vector (never through a
// shell), whose standard output is the chosen path.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kadrix {

enum class DialogStatus {
    chosen,       // path holds the answer
    cancelled,    // the user closed the dialog or declined to replace a file
    unavailable,  // no dialog program, or no display to show it on
};

struct DialogAnswer {
    DialogStatus status = DialogStatus::unavailable;
    std::string path;
};

// Texts are null-terminated wide strings (code points) and may be null. A
// filter is label, pattern, label, pattern, ... ended by an empty string;
// a pattern holds masks separated by ";".
DialogAnswer save_file_dialog_answer(const wchar_t* title, const wchar_t* default_name, const wchar_t* filter,
                                     const wchar_t* extension);
DialogAnswer open_file_dialog_answer(const wchar_t* title, const wchar_t* filter);

// The chosen path, or "" when the user cancelled or no dialog could be shown.
std::string save_file_dialog(const wchar_t* title, const wchar_t* default_name, const wchar_t* filter,
                             const wchar_t* extension);
std::string open_file_dialog(const wchar_t* title, const wchar_t* filter);

// The sentence an action appends to its own name when no dialog exists here.
extern const char* const kNoDialogText;

namespace file_dialog_detail {

std::string to_utf8(const wchar_t* text);

struct ChildResult {
    bool launched = false;  // the program started (it was found and could run)
    bool exited = false;    // it ended normally
    int status = -1;        // its exit status when exited
    std::string output;     // standard output, trailing "\n" and "\r" removed
};
// Runs argv[0], looked up on PATH, with posix_spawnp and an argument vector;
// standard error goes to /dev/null; the loader variables that a host injects
// into its own process (LD_LIBRARY_PATH, LD_PRELOAD, DYLD_*) are left out
// of the child's environment.
ChildResult run_child(const std::vector<std::string>& argv);

// The child's output when it exited with 0 and printed something (ok set),
// else "" (ok clear). launched, when given, tells whether the program ran.
std::string run_capture(const std::vector<std::string>& argv, bool& ok, bool* launched);

// path with "." + extension appended when its file name has no dot.
std::string ensure_ext(const std::string& path, const std::string& extension);
std::vector<std::pair<std::string, std::string>> parse_filter(const wchar_t* filter);
std::vector<std::string> filter_extensions(const wchar_t* filter);

// The zenity command lines of the two dialogs and of the replace question.
std::vector<std::string> zenity_save_args(const std::string& title, const std::string& default_name,
                                          const std::vector<std::pair<std::string, std::string>>& filters);
std::vector<std::string> zenity_open_args(const std::string& title,
                                          const std::vector<std::pair<std::string, std::string>>& filters);
std::vector<std::string> zenity_replace_args(const std::string& title, const std::string& path);

// A display server the dialog can open on (X11 or Wayland).
bool display_available();

}  // namespace file_dialog_detail
}  // namespace kadrix
