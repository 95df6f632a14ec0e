// Upload of queued events to the analytics service over HTTP(S) with libcurl.
// Runs only on the upload thread.
#include <curl/curl.h>
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "src/crash/reporter_state.h"
#include "src/usage_events.h"

namespace hostweave {
namespace crash {
namespace detail {

namespace {

std::once_flag g_curl_once;

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

bool has_http_scheme(const std::string& url) {
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

}  // namespace

bool is_accepted(int status) { return status >= 200 && status <= 299; }

// A 4xx answer means the service will never take this file (malformed, too
// large, wrong key): it leaves the queue instead of being re-sent forever.
// Time-outs and rate limits are answers to try again later.
bool is_rejected(int status) {
    return status >= 400 && status <= 499 && status != 408 && status != 429;
}

int http_post_capture_status(const std::string& base_url, const std::string& body) {
    if (!has_http_scheme(base_url)) return 0;
    const std::string url = base_url + "/capture/";
    std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl) return 0;
    struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // No "Expect: 100-continue" round trip before the body.
    if (headers) headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(kUploadTimeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kUploadTimeoutSeconds));
    // No signals from inside a host process; no other schemes; no redirects.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard_body);
    int status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        status = static_cast<int>(code);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return status;
}

bool http_post_capture(const std::string& base_url, const std::string& body) {
    return is_accepted(http_post_capture_status(base_url, body));
}

int send_queued_to(const std::string& queue, const std::string& base_url) {
    if (queue.empty()) return 0;
    std::vector<std::string> files;
    if (DIR* d = ::opendir(queue.c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
            files.push_back(queue + "/" + name);
        }
        ::closedir(d);
    }
    std::sort(files.begin(), files.end());
    int sent = 0;
    for (const std::string& path : files) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (st.st_size == 0 || static_cast<uint64_t>(st.st_size) > kMaxEventFileBytes) {
            ::unlink(path.c_str());
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        std::ostringstream ss;
        ss << in.rdbuf();
        in.close();
        const std::string body = ss.str();
        if (body.empty()) {
            ::unlink(path.c_str());
            continue;
        }
        const int status = http_post_capture_status(base_url, body);
        if (is_accepted(status)) {
            ::unlink(path.c_str());
            ++sent;
        } else if (is_rejected(status)) {
            ::unlink(path.c_str());
        } else {
            // No answer or a server error: the service is unwell; the rest
            // waits for the next upload instead of each waiting out a time-out.
            break;
        }
    }
    return sent;
}

int send_queued() {
    ReporterState& s = state();
    std::string host;
    {
        std::lock_guard<std::mutex> lock(s.tags_mu);
        host = s.analytics_host;
    }
    return send_queued_to(queue_dir(), host);
}

void drain_thread_main() {
    ReporterState& s = state();
    // Hold our own image so its code stays mapped while this thread runs even
    // if the host unloads the plug-in. The reference is kept: dropping it
    // here could unmap the code this thread returns into.
    Dl_info info;
    std::memset(&info, 0, sizeof info);
    if (::dladdr(reinterpret_cast<void*>(&drain_thread_main), &info) != 0 && info.dli_fname &&
        *info.dli_fname) {
        (void)::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    }
    try {
        if (s.allow_upload.load()) send_queued();
    } catch (...) {
    }
    s.drain_running.store(false);
}

}  // namespace detail
}  // namespace crash
}  // namespace hostweave
