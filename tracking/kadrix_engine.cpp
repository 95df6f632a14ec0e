/*
 * Finds the model file, brings its bytes into memory and runs the one shared session.
 * ensure_loaded enters run_load once, which looks for a container, has read_model_bytes decipher
 * it and hands the buffer to the session. The file searches walk the folders of probe_folders,
 * nearest first. run_inference does not start a load itself and returns false until one has
 * succeeded. The outcome is kept in one static state, which ensure_loaded and load_error both
 * read.
 */
#include "tracking/kadrix_engine.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "src/onnx_session.h"
#include "src/usage_events.h"
#include "tracking/kadrix_container.h"
#include "tracking/kadrix_decode.h"
#include "tracking/kadrix_letterbox.h"

namespace kadrix_engine {
namespace {

std::mutex g_start_mu;
std::string g_search_start;
bool g_search_start_set = false;
// Atomic, so the sink can be swapped while another thread writes a line; g_start_mu guards only
// the two search-start fields.
std::atomic<void (*)(const std::string&)> g_sink{nullptr};

void write_line(const std::string& text) {
    const auto sink = g_sink.load();
    if (sink) {
        sink(text);
        return;
    }
    std::fprintf(stderr, "[Kadrix] %s\n", text.c_str());
}

bool is_regular(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Cuts off the last path component: "/a/b" gives "/a", while "/a" gives an empty string, which
// ends the walk in probe_folders.
std::string parent_of(const std::string& dir) {
    const size_t cut = dir.find_last_of("/\\");
    if (cut == std::string::npos) return std::string();
    return dir.substr(0, cut);
}

// The start folder and up to five parents, nearest first; the root is never
// probed (a folder directly below it has an empty parent).
std::vector<std::string> probe_folders() {
    std::vector<std::string> out;
    std::string dir = detail::plugin_dir();
    for (int i = 0; i < 6 && !dir.empty(); ++i) {
        out.push_back(dir);
        if (dir.find_last_of("/\\") == std::string::npos) break;
        dir = parent_of(dir);
    }
    return out;
}

// A file that cannot be opened or holds fewer than eight bytes reads as not v2, which sends
// callers on to their other sources.
bool has_v2_magic(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char head[8];
    const bool ok = std::fread(head, 1, 8, f) == 8 &&
                    std::memcmp(head, kadrix_encmodel::kMagicV2, 8) == 0;
    std::fclose(f);
    return ok;
}

std::string base_name(const std::string& p) {
    const size_t cut = p.find_last_of("/\\");
    return cut == std::string::npos ? p : p.substr(cut + 1);
}

detail::LoadState& global_state() {
    static detail::LoadState s;
    return s;
}

}  // namespace

namespace detail {

hostweave::OnnxSession& session() {
    static hostweave::OnnxSession s;
    return s;
}

// An empty folder switches the override off, and plugin_dir asks the dynamic loader again. A load
// already done by ensure_loaded is not repeated for a new folder.
void set_search_start(const std::string& folder) {
    std::lock_guard<std::mutex> lock(g_start_mu);
    g_search_start = folder;
    g_search_start_set = !folder.empty();
}

void set_line_sink(void (*sink)(const std::string&)) { g_sink.store(sink); }

std::string plugin_dir() {
    {
        std::lock_guard<std::mutex> lock(g_start_mu);
        if (g_search_start_set) return g_search_start;
    }
    // dladdr maps the address of this function to the binary that contains it, so the search
    // starts beside that binary and not in the working directory.
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&plugin_dir), &info) == 0 || !info.dli_fname) return {};
    const std::string path = info.dli_fname;
    const size_t cut = path.find_last_of('/');
    // Without a slash there is no folder to start from; the empty result makes probe_folders
    // return nothing, and the searches then find no file.
    if (cut == std::string::npos) return {};
    return path.substr(0, cut);
}

std::string find_model_named(const std::string& name) {
    for (const std::string& dir : probe_folders()) {
        const std::string p = dir + "/ONNX_models/" + name;
        if (is_regular(p)) return p;
    }
    return {};
}

// The extension is compared with its case, the word "kadrix" without: for ".kxm",
// "Kadrix_Core.kxm" matches and "kadrix.KXM" does not. readdir promises no order, so with several
// matches the file system decides which one is returned.
std::string first_with_ext(const std::string& folder, const std::string& ext) {
    DIR* d = opendir(folder.c_str());
    if (!d) return {};
    std::string found;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // The size test must come first: for a name shorter than ext the subtraction would wrap
        // around and compare would throw.
        if (name.size() < ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
            continue;
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower.find("kadrix") == std::string::npos) continue;
        found = folder + "/" + name;
        break;
    }
    closedir(d);
    return found;
}

std::string find_model(const std::string& ext) {
    for (const std::string& dir : probe_folders()) {
        const std::string folder = dir + "/ONNX_models";
        if (!is_dir(folder)) continue;
        const std::string hit = first_with_ext(folder, ext);
        if (!hit.empty()) return hit;
    }
    return {};
}

// Tries the fixed pack name, then the .kxm that find_model returns. Neither search goes on past a
// hit that lacks the v2 magic; the result is then empty, and callers treat such a file as v1.
std::string find_pack() {
    std::string p = find_model_named("kadrix_models.kxm");
    if (!p.empty() && has_v2_magic(p)) return p;
    p = find_model(".kxm");
    if (!p.empty() && has_v2_magic(p)) return p;
    return {};
}

// The sources are tried in the order pack, v1 container, loose file. Once a pack is found its
// answer is final: a member it cannot deliver is not looked for as a loose file.
bool read_model_bytes(const std::string& name, std::vector<uint8_t>& bytes, std::string& error) {
    bytes.clear();
    error.clear();
    const std::string pack = find_pack();
    if (!pack.empty()) return kadrix_encmodel::LoadFromPack(pack, name, bytes, error);
    // A v1 container holds one unnamed model, so a request for another name must not be answered
    // from it.
    if (name.find("kadrix_core") != std::string::npos) {
        const std::string v1 = find_model(".kxm");
        if (!v1.empty()) return kadrix_encmodel::LoadAndDecrypt(v1, bytes, error);
    }
    const std::string p = find_model_named(name);
    if (p.empty()) {
        error = "not found in any ONNX_models/: " + name;
        if (!find_model(".kxm").empty())
            error += " (a v1 .kxm is present, which holds only the detection core - add the loose "
                     ".onnx, or pack everything with tools/pack_models.py)";
        return false;
    }
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) {
        error = "could not open " + p;
        return false;
    }
    struct stat st;
    // The size comes from the open handle and not from the path, so it belongs to the file being
    // read even if the path is replaced meanwhile.
    if (fstat(fileno(f), &st) != 0 || st.st_size <= 0) {
        std::fclose(f);
        error = "empty " + p;
        return false;
    }
    bytes.resize(static_cast<size_t>(st.st_size));
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    if (got != bytes.size()) {
        // A partly read model is not handed on, so on failure the caller finds an empty buffer.
        bytes.clear();
        error = "short read " + p;
        return false;
    }
    return true;
}

void run_load(bool use_gpu, LoadState& state, hostweave::OnnxSession& s) {
    std::string p = find_pack();
    // read_model_bytes repeats these searches by itself, so p serves the log and the event; both
    // name the same file as long as the folders do not change in between.
    if (p.empty()) p = find_model(".kxm");
    if (p.empty()) {
        state.load_error = "no_kxm_in_onnx_models";
        write_line("ensure_loaded: NO kadrix*.kxm found in any ONNX_models/ \xE2\x80\x94 analyze will be a no-op");
    } else {
        write_line("ensure_loaded: loading encrypted model " + p +
                   (has_v2_magic(p) ? " (KXMv2 pack)" : " (KXMv1)"));
        std::vector<uint8_t> bytes;
        std::string err;
        if (!read_model_bytes("kadrix_core.onnx", bytes, err)) {
            state.load_error = "decrypt_failed:" + err;
            write_line("ensure_loaded: decrypt failed: " + err);
        } else {
            state.ready = s.load_from_buffer(bytes.data(), bytes.size(), use_gpu, std::string());
            if (!state.ready) state.load_error = "session_load_failed:" + s.last_error;
            write_line(std::string("ensure_loaded: load_from_buffer -> ") +
                       (state.ready ? std::string("OK") : "FAIL: " + s.last_error));
            // Gives the deciphered copy's memory back; clear() would keep the allocation.
            std::vector<uint8_t>().swap(bytes);
        }
    }
    // Reached with no file found, after a failed read and after a load attempt, so failures are
    // reported as well as successes.
    hostweave::crash::capture_event(
        "kadrix_kxm_load", {{"encrypted", "1"},
                            {"found", p.empty() ? "0" : "1"},
                            {"loaded", state.ready ? "1" : "0"},
                            {"is_gpu", s.gpu_active ? "1" : "0"},
                            {"basename", base_name(p)},
                            {"error", state.load_error}});
}

}  // namespace detail

bool ensure_loaded(bool use_gpu) {
    static std::once_flag once;
    // use_gpu counts only in the call that does the load; later callers get that outcome whatever
    // they pass. Threads arriving during the load wait for it to end, so ready can be read
    // afterwards without a lock.
    std::call_once(once, [use_gpu] { detail::run_load(use_gpu, global_state(), detail::session()); });
    return global_state().ready;
}

// Takes no lock, so call it after ensure_loaded has returned, which orders the write of the text
// before this read.
std::string load_error() { return global_state().load_error; }

bool run_inference(const std::vector<float>& input, std::vector<float>& boxes,
                   std::vector<int64_t>& boxes_shape, std::vector<float>& scores,
                   std::vector<int64_t>& scores_shape, std::vector<float>& params,
                   std::vector<int64_t>& params_shape) {
    hostweave::OnnxSession& s = detail::session();
    if (!s.loaded()) return false;
    // 3 * 640 * 640 = 1228800 floats. The session gets a bare pointer, so a shorter input would be
    // read past its end; values beyond the needed count are not used.
    const size_t need = 3u * kx2::kKadrixInputSize * kx2::kKadrixInputSize;
    if (input.size() < need) return false;
    std::vector<hostweave::OnnxSession::OnnxOutput> outs;
    if (!s.run_multi(input.data(), {1, 3, kx2::kKadrixInputSize, kx2::kKadrixInputSize}, outs) ||
        outs.empty())
        return false;
    bool got_b = false, got_s = false, got_p = false;
    // Outputs are told apart by width, so their order does not matter; if two have the same width,
    // the later one wins. When one is missing the function returns false, but the caller's vectors
    // may already hold the others.
    for (auto& o : outs) {
        if (o.shape.empty()) continue;
        const int64_t last = o.shape.back();
        if (last == 4) {
            boxes = o.data;
            boxes_shape = o.shape;
            got_b = true;
        } else if (last == 1) {
            scores = o.data;
            scores_shape = o.shape;
            got_s = true;
        } else if (last == kx2::kFlameParamCount) {
            params = o.data;
            params_shape = o.shape;
            got_p = true;
        }
    }
    return got_b && got_s && got_p;
}

}  // namespace kadrix_engine
