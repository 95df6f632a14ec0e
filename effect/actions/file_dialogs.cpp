/*
 * Shows save, open and replace dialogs by running zenity as a child process and reading the path
 * it prints. Titles, names and filters arrive as wide strings, become UTF-8 and are placed in an
 * argument vector, which run_dialog hands to run_child. run_dialog then turns the child's exit
 * status and output into chosen, cancelled or unavailable. Saving has one more stage, which adds a
 * missing extension and may ask a second question. A call that runs a child blocks until that
 * child has ended.
 */
#include "effect/actions/file_dialogs.h"

#include "src/utf8_encode.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include <sys/stat.h>

// POSIX leaves the declaration of environ to the program; run_child filters it for the child.
extern char** environ;

namespace kadrix {

const char* const kNoDialogText = "no file dialog is available here (zenity was not found or there is no display)";

namespace file_dialog_detail {

namespace {

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// The "=" is part of each prefix, so only the exact variable name matches: LD_PRELOAD=x is
// dropped, LD_PRELOAD_DIR=x would stay.
bool left_out_of_child(const char* entry) {
    return starts_with(entry, "LD_LIBRARY_PATH=") || starts_with(entry, "LD_PRELOAD=") ||
           starts_with(entry, "DYLD_LIBRARY_PATH=") || starts_with(entry, "DYLD_INSERT_LIBRARIES=");
}

void trim_line_ends(std::string& s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

// zenity's filter: "label | mask mask".
std::string zenity_filter(const std::pair<std::string, std::string>& f) {
    std::string masks;
    size_t from = 0;
    // For "*.a;*.b" (7 characters) the masks start at 0 and 4, then from becomes 8 and the loop
    // ends, giving "*.a *.b". A trailing ";" yields one empty mask, which is skipped.
    while (from <= f.second.size()) {
        size_t end = f.second.find(';', from);
        if (end == std::string::npos) end = f.second.size();
        const std::string mask = f.second.substr(from, end - from);
        // "*.*" means every file here, named or not.
        if (!mask.empty()) masks += (masks.empty() ? "" : " ") + (mask == "*.*" ? std::string("*") : mask);
        from = end + 1;
    }
    return "--file-filter=" + f.first + " | " + masks;
}

// The path zenity printed, or "" when the answer is not one usable path.
std::string usable_path(const std::string& out) {
    // run_child has already trimmed the trailing line ends, so a line break found here lies inside
    // the text and the whole answer is refused, not cut short. Relative paths are refused too.
    if (out.empty() || out[0] != '/') return std::string();
    if (out.find('\n') != std::string::npos || out.find('\r') != std::string::npos) return std::string();
    return out;
}

}  // namespace

std::string to_utf8(const wchar_t* text) {
    std::string out;
    if (text == nullptr) return out;
    for (; *text; ++text) hostweave::append_utf8(out, static_cast<uint32_t>(*text));
    return out;
}

// Blocks until the child closes its output and ends. An empty argv, a failed pipe or a failed
// spawn returns the default result, with launched false and status -1.
ChildResult run_child(const std::vector<std::string>& argv) {
    ChildResult r;
    if (argv.empty() || argv[0].empty()) return r;
    int fds[2];
    // Close-on-exec is set as the pipe is made, so a child started by another thread cannot
    // inherit the write end and hold back the end of file awaited below.
    if (::pipe2(fds, O_CLOEXEC) != 0) return r;

    std::vector<char*> args;
    // The pointers borrow from argv and environ, so neither may change before the spawn call
    // returns.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (!left_out_of_child(*e)) env.push_back(*e);
    env.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicate made by dup2 does not carry the close-on-exec flag, so it survives as the
    // child's standard output while the original descriptors close.
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawn_rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (spawn_rc != 0) {
        ::close(fds[0]);
        return r;
    }
    // The parent's write end must be closed by now, or read would never report the end. Reading
    // comes before waitpid because a child that fills the pipe stops until someone drains it.
    char buf[4096];
    for (;;) {
        const ssize_t got = ::read(fds[0], buf, sizeof buf);
        if (got > 0) {
            r.output.append(buf, static_cast<size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) break;
        // Without an exit status the output cannot be judged, so it is dropped and launched stays
        // false.
        if (errno != EINTR) {
            r.output.clear();
            return r;
        }
    }
    r.exited = WIFEXITED(status);
    r.status = r.exited ? WEXITSTATUS(status) : -1;
    // posix_spawnp may report a program it could not execute as a child exiting with 127, so that
    // status counts as not launched. A child killed by a signal has launched true, exited false
    // and status -1.
    r.launched = !(r.exited && r.status == 127);
    trim_line_ends(r.output);
    return r;
}

std::string run_capture(const std::vector<std::string>& argv, bool& ok, bool* launched) {
    ok = false;
    const ChildResult r = run_child(argv);
    if (launched != nullptr) *launched = r.launched;
    // Output made only of line ends is empty after trimming and so leaves ok false, even with exit
    // status 0.
    if (!r.exited || r.status != 0 || r.output.empty()) return std::string();
    ok = true;
    return r.output;
}

std::string ensure_ext(const std::string& path, const std::string& extension) {
    if (path.empty() || extension.empty()) return path;
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a directory: "/a.b/take" with "txt" becomes
    // "/a.b/take.txt", while "/a/take.v2" is kept. The extension is passed without its dot.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + "." + extension;
    return path;
}

std::vector<std::pair<std::string, std::string>> parse_filter(const wchar_t* filter) {
    std::vector<std::pair<std::string, std::string>> out;
    const wchar_t* p = filter;
    while (p != nullptr && *p != 0) {
        const wchar_t* label = p;
        p += std::wcslen(p) + 1;
        // A label with no pattern after it ends the list and is dropped. Stepping on would move
        // past the empty string that ends the filter.
        if (*p == 0) break;
        const wchar_t* pattern = p;
        p += std::wcslen(p) + 1;
        out.emplace_back(to_utf8(label), to_utf8(pattern));
    }
    return out;
}

std::vector<std::string> filter_extensions(const wchar_t* filter) {
    std::vector<std::string> out;
    for (const auto& f : parse_filter(filter)) {
        size_t from = 0;
        while (from <= f.second.size()) {
            size_t end = f.second.find(';', from);
            if (end == std::string::npos) end = f.second.size();
            const std::string mask = f.second.substr(from, end - from);
            // "*.fbx;*.obj" gives "fbx" and "obj"; "*", "*." and "*.*" name no extension and are
            // left out. Repeated extensions are kept.
            if (mask.size() > 2 && mask.compare(0, 2, "*.") == 0 && mask != "*.*") out.push_back(mask.substr(2));
            from = end + 1;
        }
    }
    return out;
}

std::vector<std::string> zenity_save_args(const std::string& title, const std::string& default_name,
                                          const std::vector<std::pair<std::string, std::string>>& filters) {
    std::vector<std::string> a{"zenity", "--file-selection", "--save", "--confirm-overwrite", "--title=" + title};
    if (!default_name.empty()) a.push_back("--filename=" + default_name);
    for (const auto& f : filters) a.push_back(zenity_filter(f));
    return a;
}

std::vector<std::string> zenity_open_args(const std::string& title,
                                          const std::vector<std::pair<std::string, std::string>>& filters) {
    std::vector<std::string> a{"zenity", "--file-selection", "--title=" + title};
    for (const auto& f : filters) a.push_back(zenity_filter(f));
    return a;
}

std::vector<std::string> zenity_replace_args(const std::string& title, const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // With --no-markup, characters such as "&" or "<" in the file name are shown as they are
    // instead of being parsed as markup.
    return {"zenity", "--question", "--title=" + title, "--no-markup",
            "--text=A file named \"" + name + "\" already exists. Replace it?"};
}

bool display_available() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as no display.
    return (x != nullptr && *x != 0) || (w != nullptr && *w != 0);
}

}  // namespace file_dialog_detail

namespace {

using namespace file_dialog_detail;

// One dialog run: chosen, cancelled, or unavailable when zenity is missing.
DialogAnswer run_dialog(const std::vector<std::string>& argv) {
    DialogAnswer a;
    if (!display_available()) return a;
    const ChildResult r = run_child(argv);
    if (!r.launched) return a;  // status stays unavailable
    a.status = DialogStatus::cancelled;
    if (!r.exited || r.status != 0) return a;
    a.path = usable_path(r.output);
    // An unusable path leaves the status at cancelled, so chosen implies a non-empty path.
    if (!a.path.empty()) a.status = DialogStatus::chosen;
    return a;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

DialogAnswer save_file_dialog_answer(const wchar_t* title, const wchar_t* default_name, const wchar_t* filter,
                                     const wchar_t* extension) {
    const std::string t = to_utf8(title);
    DialogAnswer a = run_dialog(zenity_save_args(t, to_utf8(default_name), parse_filter(filter)));
    if (a.status != DialogStatus::chosen) return a;
    // Typing "/a/take" with extension "txt" gives "/a/take.txt", a name the first dialog never
    // checked.
    const std::string with_ext = ensure_ext(a.path, to_utf8(extension));
    // The dialog confirmed replacing the name the user typed, not the name
    // with the extension we added: that file is only replaced on a yes.
    if (with_ext != a.path && file_exists(with_ext)) {
        const ChildResult q = run_child(zenity_replace_args(t, with_ext));
        // A question that could not be shown counts as a no as well.
        if (!q.exited || q.status != 0) return DialogAnswer{DialogStatus::cancelled, std::string()};
    }
    a.path = with_ext;
    return a;
}

DialogAnswer open_file_dialog_answer(const wchar_t* title, const wchar_t* filter) {
    return run_dialog(zenity_open_args(to_utf8(title), parse_filter(filter)));
}

std::string save_file_dialog(const wchar_t* title, const wchar_t* default_name, const wchar_t* filter,
                             const wchar_t* extension) {
    return save_file_dialog_answer(title, default_name, filter, extension).path;
}

std::string open_file_dialog(const wchar_t* title, const wchar_t* filter) {
    return open_file_dialog_answer(title, filter).path;
}

}  // namespace kadrix
