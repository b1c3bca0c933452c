// tarvina-device-plugin: offers this machine's zelk accelerators to the
// kubelet as an extended resource, with their health and how they connect,
// and tells it what a container needs of the devices it was given.
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "device_list.hpp"
#include "escape.hpp"
#include "log.hpp"
#include "npu_scanner.hpp"
#include "program_arguments.hpp"
#include "server.hpp"
#include "stop_signals.hpp"

namespace tarvina {

static constexpr const char* DESCRIPTION =
    "Registers this machine's zelk accelerators with the kubelet as a resource, one device per\n"
    "accelerator known by its UUID (or per accessible core), checks their health and serves the\n"
    "kubelet's calls, until SIGTERM or SIGINT.";

static constexpr const char* FOOTER =
    "Exit status: 0 after SIGTERM or SIGINT; 1 when the socket cannot be served; 2 usage error.";

// How often the main thread looks at the sockets: a restarted kubelet is
// served and registered with again well within a few seconds.
static constexpr long TEND_INTERVAL_NS = 500'000'000;

struct Settings {
    std::string kubelet_dir = "/var/lib/kubelet/device-plugins";
    std::string granularity = "device";
    std::string resource_name;  // by default the granularity's
    double health_interval_s = 5;
    bool cdi = false;
};

static void log_list(const DeviceList& list) {
    const auto listed = list.current();
    std::size_t healthy = 0;
    std::string unhealthy;
    for (const auto& device : listed->devices) {
        if (device.healthy) ++healthy;
        else unhealthy += " " + escape(device.id);
    }
    log_line(std::to_string(listed->devices.size()) + " devices listed, " + std::to_string(healthy) + " healthy" +
             (unhealthy.empty() ? "" : "; unhealthy:" + unhealthy));
}

// One health check, bounded by the interval; the kubelet hears of a change.
static void check_devices(Scanner& scanner, DeviceList& list, double interval_s) {
    const auto scan = scanner.scan(deadline_in(interval_s));
    if (!scan) log_line("cannot check the devices: " + smi::to_string(scan.error()));
    if (list.update(scan, scanner)) log_list(list);
}

// The checking thread: a check every interval until asked to stop.
static void check_every(std::stop_token stop, Scanner& scanner, DeviceList& list, double interval_s) {
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(interval_s));
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    for (auto next = std::chrono::steady_clock::now() + interval;; next += interval) {
        woken.wait_until(lock, stop, next, [] { return false; });
        if (stop.stop_requested()) return;
        check_devices(scanner, list, interval_s);
    }
}

// The socket's name: "tarvina-npu.sock" for "tarvina.dev/npu".
static std::string socket_name(const std::string& resource_name) {
    return "tarvina-" + resource_name.substr(resource_name.rfind('/') + 1) + ".sock";
}

static int run(int argc, char** argv) {
    CLI::App app(DESCRIPTION, "tarvina-device-plugin");
    app.footer(FOOTER);
    app.set_version_flag("--version", "tarvina-device-plugin " TARVINA_SMI_VERSION);
    Settings settings;
    app.add_option("--kubelet-dir", settings.kubelet_dir,
                   "The kubelet's device-plugin directory: its kubelet.sock, and the plugin's socket")
        ->capture_default_str();
    app.add_option("--granularity", settings.granularity,
                   "What one plugin device is: a whole accelerator, or one of its accessible cores")
        ->capture_default_str()
        ->check(CLI::IsMember({"device", "core"}));
    app.add_option("--resource-name", settings.resource_name,
                   "The resource the devices are offered as [tarvina.dev/npu, or tarvina.dev/npu-core for cores]");
    app.add_option("--health-interval", settings.health_interval_s,
                   "Seconds between health checks, and the most each may take")
        ->capture_default_str()
        ->check(CLI::Range(0.05, 3600.0));
    app.add_flag("--cdi", settings.cdi,
                 "Allocate names CDI devices (tarvina.dev/npu=<UUID>) instead of device files");
    if (const auto stop = parse_program_arguments(app, argc, argv)) return *stop;
    // `tarvina-smi cdi generate` describes whole accelerators only: a core
    // named as a CDI device would be one the runtime cannot find.
    if (settings.cdi && settings.granularity == "core") {
        std::fprintf(stderr, "tarvina-device-plugin: --cdi needs --granularity device: "
                             "the CDI file describes whole accelerators, not their cores\n");
        return 2;
    }
    // SIGTERM and SIGINT are waited for by this thread; every thread
    // started from here on has them blocked.
    const sigset_t stop = block_stop_signals();

    const bool cores = settings.granularity == "core";
    const std::string kind = cores ? "tarvina.dev/npu-core" : "tarvina.dev/npu";
    if (settings.resource_name.empty()) settings.resource_name = kind;
    std::unique_ptr<Scanner> scanner;
    if (cores) scanner = std::make_unique<CoreScanner>();
    else scanner = std::make_unique<NpuScanner>();
    DeviceList list;
    // The kubelet's first list is the whole of it: checked before serving.
    check_devices(*scanner, list, settings.health_interval_s);
    PluginServer server(list, {.kubelet_dir = settings.kubelet_dir,
                               .socket_name = socket_name(settings.resource_name),
                               .resource_name = settings.resource_name,
                               .service = {.cdi = settings.cdi, .cdi_kind = kind}});
    if (!server.start()) return 1;
    std::jthread checker(check_every, std::ref(*scanner), std::ref(list), settings.health_interval_s);
    const timespec tick{0, TEND_INTERVAL_NS};
    while (sigtimedwait(&stop, nullptr, &tick) < 0) server.tend();
    server.stop();
    log_line("stopped");
    // The check in progress may wait for a reading stuck in the kernel;
    // nothing of it needs to finish.
    std::fflush(stderr);
    std::_Exit(0);
}

}  // namespace tarvina

int main(int argc, char** argv) {
    try {
        return tarvina::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarvina-device-plugin: internal error: %s\n", e.what());
    }
    return 1;
}
