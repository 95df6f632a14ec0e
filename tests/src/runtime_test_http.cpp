/*
 * Answers HTTP requests on a loopback port from one background thread, so they are handled
 * strictly one after another. start() binds the socket and spawns the thread, serve() accepts
 * connections, and handle() reads one request, records it and replies with the next scripted
 * status. The recorded requests and the status script are shared with the test thread under mu_,
 * while the atomic stop_ ends the loop. The port is known only once start() has succeeded, so
 * base_url() has to be asked for after it.
 */
#include "runtime_test_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace kx2test {

TestHttpServer::TestHttpServer() = default;
TestHttpServer::~TestHttpServer() { stop(); }

bool TestHttpServer::start() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) return false;
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname reads the choice back for port_.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::listen(listen_fd_, 16) != 0) return false;
    stop_ = false;
    thread_ = std::thread([this] { serve(); });
    return true;
}

void TestHttpServer::stop() {
    stop_ = true;
    // Joining before the close keeps serve() from polling a closed descriptor. A second call finds
    // no joinable thread and a descriptor of -1, so it does nothing.
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

std::string TestHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TestHttpServer::set_statuses(const std::vector<int>& statuses) {
    std::lock_guard<std::mutex> lock(mu_);
    statuses_ = statuses;
    next_status_ = 0;
}

std::vector<HttpRequest> TestHttpServer::requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

void TestHttpServer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 20 ms timeout bounds how long stop() waits for the loop to notice stop_.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        handle(fd);
        ::close(fd);
    }
}

void TestHttpServer::handle(int fd) {
    std::string data;
    char buf[4096];
    size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) return;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        data.append(buf, static_cast<size_t>(n));
        // The whole buffer is searched each time, because the blank line may be split across two
        // reads.
        header_end = data.find("\r\n\r\n");
    }
    HttpRequest req;
    const std::string head = data.substr(0, header_end);
    const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    req.method = head.substr(0, sp1);
    req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t content_length = 0;
    // pos rests on the line break before each header, so starting at the first one skips the
    // request line.
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos < head.size()) {
        const size_t next = head.find("\r\n", pos + 2);
        const std::string line = head.substr(pos + 2, (next == std::string::npos ? head.size() : next) - pos - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon), value = line.substr(colon + 1);
            while (!value.empty() && value[0] == ' ') value.erase(0, 1);
            if (strcasecmp(name.c_str(), "Content-Length") == 0) content_length = std::strtoul(value.c_str(), nullptr, 10);
            if (strcasecmp(name.c_str(), "Content-Type") == 0) req.content_type = value;
        }
        pos = next;
    }
    std::string body = data.substr(header_end + 4);
    // Some of the body may have arrived with the headers. On a timeout or a closed connection the
    // partial body is still recorded.
    while (body.size() < content_length) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        body.append(buf, static_cast<size_t>(n));
    }
    req.body = body;
    int status;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before the reply goes out, so a client that has its answer is already listed in
        // requests().
        requests_.push_back(req);
        status = statuses_.empty() ? 200 : statuses_[std::min(next_status_, statuses_.size() - 1)];
        ++next_status_;
    }
    const std::string reply = "HTTP/1.1 " + std::to_string(status) +
                              " Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, reply.data(), reply.size());
}

}  // namespace kx2test
