#pragma once
// A small HTTPS server on 127.0.0.1 for download tests: a throwaway
// certificate for 127.0.0.1 (trusted through ca_file() only), one thread per
// connection, and a script that answers each request with raw bytes.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace scribolant::testing {

struct HttpsRequest {
    std::string target;                          // "/path"
    std::map<std::string, std::string> headers;  // lower-case names
};

struct HttpsAnswer {
    std::string head;  // status line and headers, without the blank line
    std::string body;
    std::size_t repeat = 1;   // the body is sent this many times
    bool hang_after = false;  // keep the connection open, silent, after the bytes
    std::size_t piece = 0;    // when set, the body goes out in writes (TLS records) of at most this size
};

class HttpsServer {
public:
    using Script = std::function<HttpsAnswer(const HttpsRequest&, std::size_t index)>;
    explicit HttpsServer(Script script);
    ~HttpsServer();

    int port() const { return m_port; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(m_port) + path; }
    // PEM of the server's certificate, to trust.
    const std::string& ca_file() const { return m_ca_file; }
    std::vector<HttpsRequest> requests() const;

private:
    void serve(int fd);

    Script m_script;
    int m_listen = -1;
    int m_port = 0;
    std::string m_ca_dir;
    std::string m_ca_file;
    void* m_ctx = nullptr;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex;
    std::vector<HttpsRequest> m_requests;
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

// A port on 127.0.0.1 where nothing listens.
int refused_port();

} // namespace scribolant::testing
