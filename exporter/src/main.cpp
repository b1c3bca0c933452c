// tarvina-exporter: serves the readings of this machine's zelk accelerators
// to Prometheus, reading the machine afresh on every scrape.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <httplib.h>

#include "escape.hpp"
#include "exposition.hpp"
#include "failure_log.hpp"
#include "metrics.hpp"
#include "number.hpp"

namespace tarvina {

static constexpr int DEFAULT_PORT = 9730;
static constexpr std::size_t SERVER_THREADS = 4;

static constexpr const char* DESCRIPTION =
    "Serves the readings of this machine's zelk accelerators in the Prometheus text format at\n"
    "/metrics, read afresh on every scrape, until SIGTERM or SIGINT.";

static constexpr const char* FOOTER =
    "Exit status: 0 after SIGTERM or SIGINT; 1 when the address cannot be served; 2 usage error.";

static constexpr const char* LANDING_PAGE =
    "<!DOCTYPE html>\n<html><head><title>tarvina-exporter</title></head><body>\n"
    "<h1>tarvina-exporter</h1>\n<p>The zelk accelerators of this machine: <a href=\"/metrics\">/metrics</a></p>\n"
    "</body></html>\n";

struct ListenAddress {
    std::string host;
    int port = 0;
};

/// "HOST:PORT", the host of an IPv6 address in brackets ("[::1]:9730").
static std::optional<ListenAddress> parse_listen_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
    const auto port = smi::parse_int<std::uint16_t>(text.substr(colon + 1));
    if (host.empty() || !port || text[colon + 1] == '+') return std::nullopt;
    return ListenAddress{std::string(host), *port};
}

static double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

static std::string scrape(FailureLog& log) {
    const auto start = std::chrono::steady_clock::now();
    const Scrape scrape = read_machine();
    Exposition out;
    std::vector<Failure> failures;
    render_devices(out, scrape, failures);
    render_exporter(out, scrape, seconds_since(start));
    log_failures(log, sources_read(scrape), failures);
    return text(out);
}

// SIGTERM and SIGINT are taken by one thread with sigwait, which stops the
// server; every other thread has them blocked.
static sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

static int serve(const ListenAddress& address) {
    FailureLog log;
    httplib::Server server;
    server.Get("/metrics", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(scrape(log), "text/plain; version=0.0.4; charset=utf-8");
    });
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(LANDING_PAGE, "text/html; charset=utf-8");
    });

    // A scraper comes back only after its interval, longer than a kept-alive
    // connection would wait, and a waiting connection holds up the exit on
    // SIGTERM until it times out: one request per connection, and a client
    // that connects and says nothing is let go after a second.
    server.set_keep_alive_max_count(1);
    server.set_keep_alive_timeout(1);
    // Scrapes come from one or two Prometheus servers; a few threads serve
    // them, and more requests wait their turn.
    server.new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };

    int port = address.port;
    if (port == 0) port = server.bind_to_any_port(address.host);
    else if (!server.bind_to_port(address.host, port)) port = -1;
    if (port < 0) {
        std::fprintf(stderr, "tarvina-exporter: cannot listen on %s:%d\n", address.host.c_str(), address.port);
        return 1;
    }
    const bool ipv6 = address.host.find(':') != std::string::npos;
    std::fprintf(stderr, "tarvina-exporter: listening on http://%s%s%s:%d/metrics\n", ipv6 ? "[" : "",
                 address.host.c_str(), ipv6 ? "]" : "", port);

    // A signal may come before the server runs, when stop() does nothing
    // yet: the stopper repeats it until the server has returned.
    std::atomic<bool> returned = false;
    std::thread stopper([&] {
        const sigset_t set = stop_signals();
        int signal = 0;
        sigwait(&set, &signal);
        while (!returned) {
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const bool served = server.listen_after_bind();
    returned = true;
    if (!served) std::fprintf(stderr, "tarvina-exporter: the server stopped on an error\n");
    pthread_kill(stopper.native_handle(), SIGTERM);  // wakes it when no signal came
    stopper.join();
    return served ? 0 : 1;
}

static int run(int argc, char** argv) {
    CLI::App app(DESCRIPTION, "tarvina-exporter");
    app.footer(FOOTER);
    app.set_version_flag("--version", "tarvina-exporter " TARVINA_SMI_VERSION);
    std::string listen = "127.0.0.1:" + std::to_string(DEFAULT_PORT);
    app.add_option("--listen", listen, "HOST:PORT to serve on; port 0 takes any free port")->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help and --version
        std::fprintf(stderr, "tarvina-exporter: %s\n%s", e.what(),
                     CLI::Formatter().make_usage(&app, "tarvina-exporter").c_str());
        return 2;
    }
    const auto address = parse_listen_address(listen);
    if (!address) {
        std::fprintf(stderr, "tarvina-exporter: --listen takes HOST:PORT, not %s\n", escape(listen).c_str());
        return 2;
    }
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a scraper that hangs up is the server's to notice
    return serve(*address);
}

}  // namespace tarvina

int main(int argc, char** argv) {
    try {
        return tarvina::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarvina-exporter: internal error: %s\n", e.what());
    }
    return 1;
}
