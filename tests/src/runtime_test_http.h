// A tiny HTTP server on 127.0.0.1 for the upload tests: records each request
// and answers with the status codes it is given, in turn.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kx2test {

struct HttpRequest {
    std::string method, path, content_type, body;
};

class TestHttpServer {
public:
    TestHttpServer();
    ~TestHttpServer();
    bool start();
    void stop();
    int port() const { return port_; }
    std::string base_url() const;
    // Statuses for the next requests; the last one repeats. Default 200.
    void set_statuses(const std::vector<int>& statuses);
    std::vector<HttpRequest> requests();

private:
    void serve();
    void handle(int fd);
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<int> statuses_{200};
    size_t next_status_ = 0;
    std::vector<HttpRequest> requests_;
};

}  // namespace kx2test
