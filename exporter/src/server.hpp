// The HTTP server: libmicrohttpd's event loop on one thread, which only
// moves bytes and never waits, and a few workers that authenticate and
// answer requests. Idle and slow clients cost a socket each, never a
// thread; a connection that has not sent its whole request header within
// the header timeout is closed; requests beyond the cap are answered 503.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "web_settings.hpp"

namespace tarvina {

struct ServerOptions {
    std::string host;  // an IPv6 address without brackets
    int port = 0;      // 0: any free port
    std::size_t max_requests = 40;             // answered or waiting at once; beyond, 503
    unsigned max_connections_per_address = 32;
    std::chrono::milliseconds header_timeout{5000};
};

struct Response {
    unsigned status = 200;
    std::string body;
    std::string content_type = "text/plain; charset=utf-8";
};

/// What a request asks.
struct Query {
    std::string path;
    std::string scrape_timeout;  // the scraper's X-Prometheus-Scrape-Timeout-Seconds, or empty
};

/// Answers a GET once the client is authenticated; runs on the workers,
/// several at once.
using Answer = std::function<Response(const Query& query)>;

/// Serves until SIGTERM or SIGINT (blocked in every thread before this is
/// called). Returns the exit status: 0 after a signal, 1 when the address
/// cannot be served.
int serve(const ServerOptions& options, WebSettings settings, const Answer& answer);

}  // namespace tarvina
