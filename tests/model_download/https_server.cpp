/*
 * Implements a small HTTPS server on the loopback address for download tests. The constructor
 * makes a self-signed certificate, writes it to a file that clients can load as their authority,
 * and starts a thread that accepts connections. Each connection gets its own thread, which reads
 * requests, records them and sends what the test's script returns. One mutex guards the request
 * log and the thread list, and a stop flag ends the loops that poll. Clients must have closed
 * their connections before the server is destroyed, because a thread waiting for the next request
 * does not look at the flag.
 */
#include "model_download/https_server.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <stdexcept>

namespace scribolant::testing {

namespace {

// Plain owning pointers: whoever calls make_identity has to free both.
struct Identity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

Identity make_identity()
{
    Identity id;
    id.key = EVP_EC_gen("P-256");
    id.cert = X509_new();
    // Version numbers start at zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(id.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(id.cert), static_cast<long>(::getpid()));
    // Valid from an hour ago until a day from now, which tolerates small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(id.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(id.cert), 86400);
    X509_set_pubkey(id.cert, id.key);
    X509_NAME* name = X509_get_subject_name(id.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer equal to subject makes the certificate self-signed, so the client needs no other file
    // to build a chain.
    X509_set_issuer_name(id.cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, id.cert, id.cert, nullptr, nullptr, 0);
    // Clients check a numeric address against the IP entry in the alternative names, not against
    // the common name. CA:TRUE lets the certificate act as its own authority.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        X509_add_ext(id.cert, ext, -1);
        // X509_add_ext stores a copy, so this one must be freed here.
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the fields set above.
    X509_sign(id.cert, id.key, EVP_sha256());
    return id;
}

// Reads byte by byte so that nothing beyond the blank line is consumed. Returns false when the
// client closes, on a TLS error, or once the head exceeds 65536 bytes.
bool read_head(SSL* ssl, std::string& head)
{
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (SSL_read(ssl, &c, 1) != 1)
            return false;
        head.push_back(c);
        if (head.size() > 65536)
            return false;
    }
    return true;
}

} // namespace

HttpsServer::HttpsServer(Script script) : m_script(std::move(script))
{
    // A client that hangs up mid-answer must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    Identity id = make_identity();
    // Process id and counter together give each server its own folder, even when one test runs two
    // servers.
    static std::atomic<int> counter{0};
    m_ca_dir = (std::filesystem::temp_directory_path() /
                ("scribolant-https-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
                   .string();
    std::filesystem::create_directories(m_ca_dir);
    m_ca_file = m_ca_dir + "/server.pem";
    FILE* out = std::fopen(m_ca_file.c_str(), "w");
    PEM_write_X509(out, id.cert);
    std::fclose(out);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, id.cert);
    SSL_CTX_use_PrivateKey(ctx, id.key);
    // The context holds its own references to certificate and key, so these can be released.
    X509_free(id.cert);
    EVP_PKEY_free(id.key);
    m_ctx = ctx;

    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the system choose a free one; getsockname reads it back
    // below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 64) != 0)
        throw std::runtime_error("test server: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // Started last, after the members it uses are set. The socket is already listening, so a
    // client that connects at once waits in the queue.
    m_acceptor = std::thread([this] {
        while (!m_stopping) {
            pollfd p{m_listen, POLLIN, 0};
            // Waking every 100 ms lets the loop notice the stop flag without a connection
            // arriving.
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard lock(m_mutex);
            m_threads.emplace_back([this, fd] { serve(fd); });
        }
    });
}

HttpsServer::~HttpsServer()
{
    m_stopping = true;
    // Once the acceptor has ended, no new connection threads can be added to the list.
    m_acceptor.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        // The threads are moved out so that they can be joined without the lock, which serve needs
        // to record a request; joining under it could deadlock.
        threads.swap(m_threads);
    }
    for (auto& t : threads)
        t.join();
    ::close(m_listen);
    std::error_code ignored;
    // The error_code overload reports failure without throwing, as a destructor must not throw.
    std::filesystem::remove_all(m_ca_dir, ignored);
    SSL_CTX_free(static_cast<SSL_CTX*>(m_ctx));
}

std::vector<HttpsRequest> HttpsServer::requests() const
{
    std::lock_guard lock(m_mutex);
    // Returns a copy made under the lock, so callers can inspect it while connections are still
    // active.
    return m_requests;
}

void HttpsServer::serve(int fd)
{
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(m_ctx));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        // One pass per request, so a connection can be reused until the client closes it or the
        // answer ends it.
        for (;;) {
            std::string head;
            if (!read_head(ssl, head))
                break;
            HttpsRequest request;
            const auto first_space = head.find(' ');
            // For "GET /m.bin HTTP/1.1" the spaces are at 3 and 10, so 6 characters from position
            // 4 give "/m.bin".
            request.target = head.substr(first_space + 1, head.find(' ', first_space + 1) - first_space - 1);
            std::size_t at = head.find("\r\n") + 2;
            while (at < head.size()) {
                const auto end = head.find("\r\n", at);
                const std::string line = head.substr(at, end - at);
                at = end + 2;
                const auto colon = line.find(':');
                // This also skips the empty line that closes the head, after which the loop ends.
                if (colon == std::string::npos)
                    continue;
                // Names are stored in lower case so that tests can look up "range" however the
                // client spelled it. A repeated header keeps its last value.
                std::string key = line.substr(0, colon);
                for (char& c : key)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                request.headers[key] = line.substr(line.find_first_not_of(' ', colon + 1));
            }
            std::size_t index = 0;
            {
                std::lock_guard lock(m_mutex);
                // The index counts requests over all connections, so a script can tell a retry
                // even on a new connection. The script itself runs outside the lock and may be
                // called by several threads at once.
                index = m_requests.size();
                m_requests.push_back(request);
            }
            HttpsAnswer answer = m_script(request, index);
            // Writes at most piece bytes per call, which also bounds the size of the TLS records.
            // It returns false once the connection fails, and then the rest of the body is
            // skipped.
            auto send = [&](const std::string& bytes, std::size_t piece) {
                std::size_t sent = 0;
                while (sent < bytes.size()) {
                    const int n = SSL_write(ssl, bytes.data() + sent,
                                            static_cast<int>(std::min<std::size_t>(bytes.size() - sent, piece)));
                    if (n <= 0)
                        return false;
                    sent += static_cast<std::size_t>(n);
                }
                return true;
            };
            bool sending = send(answer.head + "\r\n\r\n", 1 << 20);
            for (std::size_t i = 0; sending && i < answer.repeat; ++i)
                sending = send(answer.body, answer.piece != 0 ? answer.piece : 1 << 20);
            if (answer.hang_after) {
                // Silent until the client gives up or the server stops.
                while (!m_stopping) {
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 100) > 0) {
                        char c;
                        // Peeking leaves the data in place; a result of zero or less means the
                        // client has gone.
                        if (::recv(fd, &c, 1, MSG_PEEK) <= 0)
                            break;
                    }
                }
                break;
            }
            // Closing after the answer marks the end of a body without a stated length, and cuts
            // short one that promised more.
            if (answer.head.find("Connection: close") != std::string::npos)
                break;
        }
    }
    // SSL_set_fd leaves ownership of the socket with the caller, so it is closed separately.
    SSL_free(ssl);
    ::close(fd);
}

// Finds a port where connecting is refused: the system assigns a free one, and the socket is
// closed without ever listening. This holds until some other socket takes the port.
int refused_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

} // namespace scribolant::testing
