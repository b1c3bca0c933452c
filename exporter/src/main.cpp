// tarvina-exporter: serves the readings of this machine's zelk accelerators
// to Prometheus, reading the machine afresh on every scrape.
#include <chrono>
#include <csignal>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "escape.hpp"
#include "exposition.hpp"
#include "failure_log.hpp"
#include "metrics.hpp"
#include "number.hpp"
#include "program_arguments.hpp"
#include "server.hpp"
#include "stop_signals.hpp"
#include "web_settings.hpp"

namespace tarvina {

static constexpr int DEFAULT_PORT = 9730;

static constexpr const char* DESCRIPTION =
    "Serves the readings of this machine's zelk accelerators in the Prometheus text format at\n"
    "/metrics, read afresh on every scrape, until SIGTERM or SIGINT.";

static constexpr const char* FOOTER =
    "Exit status: 0 after SIGTERM or SIGINT; 1 when the address cannot be served; 2 usage error or a\n"
    "web configuration that cannot be read or used.";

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
    // Splitting at the last colon keeps the colons of a bracketed IPv6 host in the host. For
    // example, "[::1]:9730" gives host ::1 and port 9730.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
    const auto port = smi::parse_int<std::uint16_t>(text.substr(colon + 1));
    // A port written with a leading + is refused. Port 0 passes and means any free port.
    if (host.empty() || !port || text[colon + 1] == '+') return std::nullopt;
    return ListenAddress{std::string(host), *port};
}

// Uses steady_clock, so a change of the wall clock during a scrape does not skew the duration.
static double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// What a scrape needs of the program: the failures logged so far and the
/// readings in flight.
struct Scraper {
    FailureLog log;
    Readers readers;
    double read_timeout_s = 5;
};

// The scraper says how long it waits; the answer must be in half a second
// before that, to travel. Without the header, --read-timeout.
static double scrape_deadline_s(std::string_view header, double read_timeout_s) {
    // For example, a header of 10 gives 9.5 seconds, and 0.3 gives the floor of 0.1.
    double seconds = 0;
    const std::string text(header);
    char* end = nullptr;
    if (!text.empty()) seconds = std::strtod(text.c_str(), &end);
    // An empty header, trailing text, NaN, zero, a negative value or a day or more all fall back
    // to read_timeout_s.
    if (text.empty() || end != text.c_str() + text.size() || !(seconds > 0 && seconds < 86400)) return read_timeout_s;
    return std::max(seconds - 0.5, 0.1);
}

// The duration is measured after the devices are read and rendered, so it covers both, but not the
// exporter's own samples.
static std::string scrape(Scraper& scraper, const Query& query) {
    const auto start = std::chrono::steady_clock::now();
    const Deadline deadline = deadline_in(scrape_deadline_s(query.scrape_timeout, scraper.read_timeout_s));
    const Scrape scrape = read_machine(scraper.readers, deadline);
    FailureLog& log = scraper.log;
    Exposition out;
    std::vector<Failure> failures;
    render_devices(out, scrape, failures);
    render_exporter(out, scrape, seconds_since(start));
    // The log is updated before the text is returned, whatever the scrape found.
    log_failures(log, sources_read(scrape), failures);
    return text(out);
}

// Only /metrics reads the machine. Any path other than it or / gets 404.
static Response answer(const Query& query, Scraper& scraper) {
    if (query.path == "/metrics") return {200, scrape(scraper, query), "text/plain; version=0.0.4; charset=utf-8"};
    if (query.path == "/") return {200, LANDING_PAGE, "text/html; charset=utf-8"};
    return {404, "Not Found\n"};
}

static int run(int argc, char** argv) {
    CLI::App app(DESCRIPTION, "tarvina-exporter");
    app.footer(FOOTER);
    app.set_version_flag("--version", "tarvina-exporter " TARVINA_SMI_VERSION);
    std::string listen = "127.0.0.1:" + std::to_string(DEFAULT_PORT);
    app.add_option("--listen", listen, "HOST:PORT to serve on; port 0 takes any free port")->capture_default_str();
    std::string web_config;
    app.add_option("--web.config.file", web_config,
                   "YAML file of TLS and basic authentication settings, read again when it changes");
    ServerOptions options;
    app.add_option("--web.max-requests", options.max_requests,
                   "requests answered or waiting at once; more are answered 503")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    // The Scraper is made before the option, so --read-timeout writes straight into it.
    Scraper scraper;
    app.add_option("--read-timeout", scraper.read_timeout_s,
                   "Seconds a scrape waits for its readings when the scraper does not say (with "
                   "X-Prometheus-Scrape-Timeout-Seconds); a reading not in by then counts as failed")
        ->capture_default_str()
        ->check(CLI::Range(0.001, 3600.0));
    app.add_option("--web.max-connections-per-address", options.max_connections_per_address,
                   "open connections from one client address; more are closed at once")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    // A value means the program ends here with that status, without serving.
    if (const auto stop = parse_program_arguments(app, argc, argv)) return *stop;
    const auto address = parse_listen_address(listen);
    if (!address) {
        std::fprintf(stderr, "tarvina-exporter: --listen takes HOST:PORT, not %s\n", escape(listen).c_str());
        // Status 2, which the footer gives for usage errors.
        return 2;
    }
    options.host = address->host;
    options.port = address->port;
    // A web configuration that cannot be loaded is logged and also ends with 2.
    auto settings = load_web_settings(web_config);
    if (!settings) {
        log_line(settings.error());
        return 2;
    }
    // SIGTERM and SIGINT are taken by the server's own thread.
    block_stop_signals();
    // scraper is captured by reference; it lives in run until serve returns. The status serve
    // returns becomes the exit status.
    const int status =
        serve(options, std::move(*settings), [&scraper](const Query& query) { return answer(query, scraper); });
    // A reading stuck in the kernel cannot be ended, and exit() would run
    // the destructors of what its thread may still use.
    if (readings_outstanding() != 0) {
        // _Exit flushes no stdio buffers, so stderr is flushed by hand first.
        std::fflush(stderr);
        std::_Exit(status);
    }
    return status;
}

}  // namespace tarvina

// An exception that escapes run is printed and ends the program with status 1.
int main(int argc, char** argv) {
    try {
        return tarvina::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarvina-exporter: internal error: %s\n", e.what());
    }
    return 1;
}
