#include "server.hpp"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/abstract.h>
#include <microhttpd.h>

#include "basic_auth.hpp"
#include "failure_log.hpp"
#include "gzip.hpp"
#include "stop_signals.hpp"

namespace tarvina {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t WORKERS = 4;
constexpr unsigned CONNECTION_LIMIT = 1024;
// A client that stops reading its answer, or goes quiet after its header
// (a request body), is let go after this long without progress.
constexpr unsigned IDLE_TIMEOUT_S = 10;
constexpr const char* REALM = "tarvina-exporter";

/// A few threads that run jobs in the order they came.
struct Workers {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::vector<std::thread> threads;
};

void run_jobs(Workers& workers) {
    for (;;) {
        std::unique_lock lock(workers.mutex);
        workers.wake.wait(lock, [&] { return workers.stopping || !workers.jobs.empty(); });
        if (workers.jobs.empty()) return;
        auto job = std::move(workers.jobs.front());
        workers.jobs.pop_front();
        lock.unlock();
        job();
    }
}

void submit(Workers& workers, std::function<void()> job) {
    {
        const std::lock_guard lock(workers.mutex);
        workers.jobs.push_back(std::move(job));
    }
    workers.wake.notify_one();
}

/// Runs the jobs still queued and ends the threads.
void stop_workers(Workers& workers) {
    {
        const std::lock_guard lock(workers.mutex);
        workers.stopping = true;
    }
    workers.wake.notify_all();
    for (auto& thread : workers.threads) thread.join();
}

struct Connection;

struct Server {
    const ServerOptions& options;
    WebSettings settings;
    const Answer& answer;
    PasswordCache passwords;
    Workers workers;
    std::atomic<std::size_t> in_flight = 0;
    std::atomic<bool> stopping = false;
    /// Wakes the event loop: for a signal, and for a connection resumed by a
    /// worker, which the library does not watch for itself when it runs in
    /// our loop.
    int wake_fd = -1;
    /// Connections still without a whole request header, oldest first.
    std::list<Connection*> awaiting_header;
};

/// What the server keeps of a connection, from accept to close.
struct Connection {
    Clock::time_point accepted;
    int fd = -1;
    std::shared_ptr<const WebState> web;  // holds the TLS credentials the session uses
    std::list<Connection*>::iterator awaiting;
    bool waiting_for_header = true;
};

/// One request, from its header to its answer.
struct Request {
    std::shared_ptr<const WebState> web;
    Query query;
    bool accepts_gzip = false;
    bool has_credentials = false;
    std::string user;
    std::string password;
    Response response;
    bool gzipped = false;
    std::atomic<bool> answered = false;
};

void wake(int wake_fd) {
    const std::uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);  // cannot fail short of 2^64 - 1 wakes
}

void stop_waiting_for_header(Server& server, Connection& connection) {
    if (!connection.waiting_for_header) return;
    connection.waiting_for_header = false;
    server.awaiting_header.erase(connection.awaiting);
}

void on_connection(void* cls, MHD_Connection* mhd, void** socket_context, MHD_ConnectionNotificationCode code) {
    auto& server = *static_cast<Server*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        auto* connection = static_cast<Connection*>(*socket_context);
        stop_waiting_for_header(server, *connection);
        delete connection;
        return;
    }
    auto* connection = new Connection{.accepted = Clock::now(),
                                      .fd = MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CONNECTION_FD)->connect_fd,
                                      .web = current_web_state(server.settings)};
    if (connection->web->tls) {
        const auto* info = MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_GNUTLS_SESSION);
        use_tls_context(static_cast<gnutls_session_t>(info->tls_session), *connection->web->tls);
    }
    server.awaiting_header.push_back(connection);
    connection->awaiting = std::prev(server.awaiting_header.end());
    *socket_context = connection;
}

/// Closes every connection that has had its header timeout without
/// sending a whole header, however slowly it trickles bytes: shutting the
/// socket down makes the event loop see the end of the stream and close it.
/// Returns the time until the next such deadline.
Clock::duration close_slow_headers(Server& server) {
    const auto now = Clock::now();
    while (!server.awaiting_header.empty()) {
        Connection& oldest = *server.awaiting_header.front();
        const auto deadline = oldest.accepted + server.options.header_timeout;
        if (deadline > now) return deadline - now;
        stop_waiting_for_header(server, oldest);
        shutdown(oldest.fd, SHUT_RDWR);
    }
    return std::chrono::hours(1);
}

MHD_Result queue(MHD_Connection* mhd, const Response& answer, bool gzipped = false) {
    MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                                             MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str());
    // One request per connection: a scraper comes back only after its
    // interval, and a kept connection would hold a socket for nothing.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    if (gzipped) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    if (answer.status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    const MHD_Result queued = answer.status == MHD_HTTP_UNAUTHORIZED
                                  ? MHD_queue_basic_auth_fail_response(mhd, REALM, response)
                                  : MHD_queue_response(mhd, answer.status, response);
    MHD_destroy_response(response);
    return queued;
}

Response plain(unsigned status, std::string body) { return Response{status, std::move(body)}; }

// On a worker: checks the password, then answers, compressed when the
// client takes it (compressing on the loop would hold every connection up).
void answer_request(Server& server, Request& request) {
    const auto& users = request.web->config.users;
    if (!users.empty() && !(request.has_credentials &&
                            password_matches(server.passwords, users, request.user, request.password))) {
        request.response = plain(MHD_HTTP_UNAUTHORIZED, "Unauthorized\n");
        return;
    }
    request.response = server.answer(request.query);
    if (!request.accepts_gzip || request.response.status != MHD_HTTP_OK) return;
    if (auto compressed = gzip(request.response.body)) {
        request.response.body = std::move(*compressed);
        request.gzipped = true;
    }
}

std::string header(MHD_Connection* mhd, const char* name) {
    const char* value = MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, name);
    return value ? value : "";
}

// Takes a request whose header has arrived: what can be refused at once is
// refused on the loop; the rest is handed to a worker, its connection
// suspended until the answer is ready.
MHD_Result start_request(Server& server, MHD_Connection* mhd, const char* url, const char* method,
                         void** request_context) {
    const auto* info = MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto& connection = *static_cast<Connection*>(info->socket_context);
    stop_waiting_for_header(server, connection);
    // The library answers a HEAD as the GET without its body.
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return queue(mhd, plain(MHD_HTTP_METHOD_NOT_ALLOWED, "Method Not Allowed\n"));
    // A GET has no body to wait for; one that brings a body is refused
    // rather than read.
    const std::string length = header(mhd, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if ((!length.empty() && length != "0") || !header(mhd, MHD_HTTP_HEADER_TRANSFER_ENCODING).empty())
        return queue(mhd, plain(MHD_HTTP_BAD_REQUEST, "Bad Request: a GET has no body\n"));
    if (server.in_flight.fetch_add(1) >= server.options.max_requests) {
        --server.in_flight;
        return queue(mhd, plain(MHD_HTTP_SERVICE_UNAVAILABLE, "Service Unavailable: too many requests at once\n"));
    }
    auto* request = new Request{.web = connection.web,
                                .query = {url, header(mhd, "X-Prometheus-Scrape-Timeout-Seconds")},
                                .accepts_gzip = accepts_gzip(header(mhd, MHD_HTTP_HEADER_ACCEPT_ENCODING))};
    char* password = nullptr;
    if (char* user = MHD_basic_auth_get_username_password(mhd, &password)) {
        request->has_credentials = password != nullptr;
        request->user = user;
        if (password) request->password = password;
        MHD_free(user);
        if (password) {
            std::memset(password, 0, std::strlen(password));
            MHD_free(password);
        }
    }
    *request_context = request;
    MHD_suspend_connection(mhd);
    submit(server.workers, [&server, request, mhd] {
        if (server.stopping)
            request->response = plain(MHD_HTTP_SERVICE_UNAVAILABLE, "Service Unavailable: stopping\n");
        else
            answer_request(server, *request);
        request->answered = true;
        --server.in_flight;
        MHD_resume_connection(mhd);
        wake(server.wake_fd);
    });
    return MHD_YES;
}

MHD_Result on_request(void* cls, MHD_Connection* mhd, const char* url, const char* method, const char*, const char*,
                      size_t* upload_size, void** request_context) {
    auto& server = *static_cast<Server*>(cls);
    if (*request_context == nullptr) return start_request(server, mhd, url, method, request_context);
    auto& request = *static_cast<Request*>(*request_context);
    if (*upload_size != 0) {
        *upload_size = 0;
        return MHD_YES;
    }
    if (!request.answered) return MHD_YES;
    return queue(mhd, request.response, request.gzipped);
}

void on_request_done(void*, MHD_Connection*, void** request_context, MHD_RequestTerminationCode) {
    delete static_cast<Request*>(*request_context);
    *request_context = nullptr;
}

// The TLS session of every connection gets the configuration's credentials
// as it starts (on_connection); this default refuses the handshake of any
// session that did not, rather than serve a certificate nobody chose.
int no_certificate(gnutls_session_t, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*, int,
                   gnutls_pcert_st**, unsigned*, gnutls_privkey_t*) {
    return -1;
}

std::expected<int, std::string> open_listener(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (const int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); status != 0)
        return std::unexpected(gai_strerror(status));
    std::string error;
    int fd = -1;
    for (const addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            error = std::strerror(errno);
            continue;
        }
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
            error = std::strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) return std::unexpected(error);
    return fd;
}

int bound_port(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Every connection is a descriptor: make room for the connection limit
// where the soft limit is lower (it is 1024 by default).
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= CONNECTION_LIMIT + 64) return;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, CONNECTION_LIMIT + 64);
    setrlimit(RLIMIT_NOFILE, &limit);  // a refusal leaves the limit as it was, ignoring
}

// SIGTERM and SIGINT are taken by one thread with sigwait, which tells the
// event loop to stop.
void wait_for_stop_signal(Server& server) {
    const sigset_t set = stop_signals();
    int signal = 0;
    sigwait(&set, &signal);
    server.stopping = true;
    wake(server.wake_fd);
}

void run_loop(Server& server, MHD_Daemon* daemon) {
    const int epoll_fd = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd;
    while (!server.stopping) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(close_slow_headers(server)) +
                    std::chrono::milliseconds(1);
        MHD_UNSIGNED_LONG_LONG mhd_wait = 0;
        if (MHD_get_timeout(daemon, &mhd_wait) == MHD_YES) wait = std::min(wait, std::chrono::milliseconds(mhd_wait));
        pollfd fds[] = {{epoll_fd, POLLIN, 0}, {server.wake_fd, POLLIN, 0}};
        poll(fds, 2, static_cast<int>(wait.count()));
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!read(server.wake_fd, &count, sizeof count);
        }
        MHD_run(daemon);
    }
}

}  // namespace

int serve(const ServerOptions& options, WebSettings settings, const Answer& answer) {
    const auto listener = open_listener(options.host, options.port);
    if (!listener) {
        log_line("cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " + listener.error());
        return 1;
    }
    raise_descriptor_limit();
    Server server{.options = options, .settings = std::move(settings), .answer = answer};
    const bool tls = server.settings.current->tls != nullptr;
    const bool ipv6 = options.host.find(':') != std::string::npos;
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    if (tls) flags |= MHD_USE_TLS;
    if (ipv6) flags |= MHD_USE_IPv6;
    // The options end early (MHD_OPTION_END in place of the certificate
    // callback) without TLS.
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, on_request, &server,
        MHD_OPTION_LISTEN_SOCKET, *listener,
        MHD_OPTION_CONNECTION_LIMIT, CONNECTION_LIMIT,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, options.max_connections_per_address,
        MHD_OPTION_CONNECTION_TIMEOUT, IDLE_TIMEOUT_S,
        MHD_OPTION_NOTIFY_CONNECTION, on_connection, &server,
        MHD_OPTION_NOTIFY_COMPLETED, on_request_done, &server,
        tls ? MHD_OPTION_HTTPS_CERT_CALLBACK : MHD_OPTION_END, no_certificate,
        MHD_OPTION_END);
    if (daemon == nullptr) {
        log_line("cannot serve on " + options.host + ":" + std::to_string(options.port));
        close(*listener);
        return 1;
    }
    server.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread stopper(wait_for_stop_signal, std::ref(server));
    for (std::size_t i = 0; i < WORKERS; ++i) server.workers.threads.emplace_back(run_jobs, std::ref(server.workers));
    // Announced once every thread of the server runs.
    log_line(std::string("listening on ") + (tls ? "https" : "http") + "://" + (ipv6 ? "[" : "") + options.host +
             (ipv6 ? "]" : "") + ":" + std::to_string(bound_port(*listener)) + "/metrics");
    run_loop(server, daemon);

    // Queued requests are answered 503 now that stopping is set, and every
    // suspended connection is resumed before the server is stopped.
    stop_workers(server.workers);
    MHD_stop_daemon(daemon);
    stopper.join();
    close(server.wake_fd);  // the listener is the server's, closed as it stopped
    return 0;
}

}  // namespace tarvina
