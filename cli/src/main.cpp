// tarvina-smi: the accelerators of this machine at a glance, followed live,
// as JSON for scripts, and the few settings there are.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "output.hpp"
#include "views.hpp"

namespace tarvina {

// Passed to CLI::App as the program's description, so --help shows it above the options and
// commands.
static constexpr const char* DESCRIPTION =
    "Shows the zelk accelerators of this machine: with no command, one table of every device.\n"
    "A DEVICE is named by its index (the table's first column), its name (npu0), its PCI\n"
    "address (0000:51:00.0) or its UUID.";

// Set as the app's footer, printed after everything else in --help; the statuses it lists are the
// ExitStatus values in output.hpp, so the two must change together.
static constexpr const char* FOOTER =
    "Exit status: 0 success; 1 any other failure of the library or the system; 2 usage error;\n"
    "3 device not found; 4 device not available (no driver bound to its PCI function);\n"
    "5 health: some device is unhealthy.\n"
    "Errors are one line on stderr with the library's message.";

// The usage line of the deepest command given on the command line.
static std::string usage_line(CLI::App& app) {
    // get_subcommands() holds only the subcommands parsed on this command line, so following the
    // first at each level reaches the deepest one given, e.g. `governor` for `tarvina-smi set
    // governor 0 x`; with no command given it stays at the top-level app.
    CLI::App* command = &app;
    while (!command->get_subcommands().empty()) command = command->get_subcommands().front();
    // make_usage ends its text in line feeds; they are stripped because the callers print the
    // usage with their own "\n".
    std::string usage = CLI::Formatter().make_usage(command, command->get_display_name(true));
    while (!usage.empty() && usage.back() == '\n') usage.pop_back();
    return usage;
}

// A number of seconds above zero (or zero itself, when `zero` allows it)
// and at most `most`; CLI::Range alone lets "nan" through, which compares
// false with both bounds.
static CLI::Validator seconds_up_to(double most, bool zero = false) {
    // denorm_min is the smallest positive double, so when `zero` is false the test seconds >=
    // least rejects 0 and every negative value yet accepts any positive one, e.g. "0.001".
    const double least = zero ? 0.0 : std::numeric_limits<double>::denorm_min();
    return CLI::Validator(
        [most, least](std::string& text) -> std::string {
            double seconds = 0;
            // Written as the negation of the in-range test so that NaN fails it: "nan" parses as a
            // double, but both comparisons with NaN are false, so the negation is true and the
            // value is refused.
            if (!CLI::detail::lexical_cast(text, seconds) || !(seconds >= least && seconds <= most))
                return fmt::format("{} is not a number of seconds {} and at most {}", text,
                                   least == 0 ? "from 0" : "above 0", most);
            // An empty string is CLI11's sign that the value passed.
            return "";
        },
        fmt::format("SECONDS in {}0, {}]", least == 0 ? "[" : "(", most));
}

// A file name runtimes load from their CDI directories, by which the
// format is chosen.
static CLI::Validator cdi_file_name() {
    return CLI::Validator(
        [](std::string& name) -> std::string {
            // rfind gives npos when there is no slash, and npos + 1 wraps to 0, so the base is
            // then the whole name; "out/x.yaml" gives "x.yaml".
            const std::string_view base = std::string_view(name).substr(name.rfind('/') + 1);
            // The size test also refuses a base that is only the ending, such as ".json" or
            // "dir/.yml".
            for (std::string_view ending : {".json", ".yaml", ".yml"})
                if (base.size() > ending.size() && base.ends_with(ending)) return "";
            return fmt::format("{} does not end in .json, .yaml or .yml", name);
        },
        "");
}

// CheckedTransformer turns the typed word into the enum value and refuses any other word;
// to_string in sample.cpp gives the same two words back, so both lists must agree.
static const std::map<std::string, smi::GovernorProfile> PROFILES = {
    {"performance", smi::GovernorProfile::Performance},
    {"powersave", smi::GovernorProfile::PowerSave},
};

// Builds the whole command tree with every option bound to a local, parses, refuses the option
// mixes that parsing alone allows, then hands the bound values to the one command that was named,
// or prints the table when none was.
static int run(int argc, char** argv) {
    CLI::App app(DESCRIPTION, "tarvina-smi");
    app.footer(FOOTER);
    app.set_version_flag("--version", "tarvina-smi " TARVINA_SMI_VERSION);
    // Zero commands is allowed and selects the default table; a second command is a usage error.
    app.require_subcommand(0, 1);
    // Lets the top-level options also be given after a command, as in `tarvina-smi info --json`.
    app.fallthrough();

    ViewOptions view;
    app.add_flag("--json", view.json, "Print JSON (read-only views; schema in the README)");
    // Zero is allowed here and means a single reading with no utilisation, whereas --timeout must
    // be above zero.
    app.add_option("--utilization-interval", view.utilization_interval_s,
                   "Seconds between the two counter readings that give utilisation; 0 reads once and "
                   "leaves utilisation out")
        ->capture_default_str()
        ->check(seconds_up_to(3600, true));
    app.add_option("--timeout", view.timeout_s,
                   "Seconds a view waits for its readings; what is not read by then is N/A, timed out")
        ->capture_default_str()
        ->check(seconds_up_to(3600));

    auto* info = app.add_subcommand("info", "Identity, versions, files, cores, telemetry and PCIe of devices");
    std::optional<std::string> info_device;
    info->add_option("DEVICE", info_device, "The device (default: every device)");

    auto* topo = app.add_subcommand("topo", "Link types, NUMA nodes, CPU affinity and peer-to-peer of all devices");

    auto* watch = app.add_subcommand("watch", "A line per device per interval until interrupted");
    double watch_interval = 1.0;
    std::optional<std::uint64_t> watch_count;
    watch->add_option("-i,--interval", watch_interval, "Seconds between readings")
        ->capture_default_str()
        ->check(seconds_up_to(86400));
    // The count starts at 1; when it is left out the optional stays empty and run_watch receives
    // no limit.
    watch->add_option("-n,--count", watch_count, "Stop after this many readings")
        ->check(CLI::Range(std::uint64_t(1), std::numeric_limits<std::uint64_t>::max()));

    // Listed for --help; main hands it to the exporter before parsing.
    auto* exporter = app.add_subcommand("exporter", "Serve metrics to Prometheus: runs tarvina-exporter with the "
                                                     "arguments that follow (see tarvina-exporter --help)");
    auto* processes = app.add_subcommand("processes", "Processes that hold the devices' files open");
    auto* health = app.add_subcommand("health", "Whether each accelerator PCI function is healthy, and why not");

    auto* cdi = app.add_subcommand("cdi", "Container Device Interface files, for podman, Docker and containerd");
    // `cdi` alone is a usage error: exactly one of its subcommands must follow it.
    cdi->require_subcommand(1);
    auto* cdi_generate = cdi->add_subcommand(
        "generate", "A CDI file of every accelerator (kind tarvina.dev/npu: npu0, its UUID, all), JSON on stdout");
    std::optional<std::string> cdi_output;
    cdi_generate
        ->add_option("--output", cdi_output,
                     "Write it to FILE instead, atomically: JSON, or YAML for a name ending in .yaml or .yml")
        ->type_name("FILE")
        ->check(cdi_file_name());

    auto* slurm = app.add_subcommand("slurm", "The accelerators as Slurm's generic resources (GRES)");
    slurm->require_subcommand(1);
    auto* gres_conf = slurm->add_subcommand(
        "gres-conf", "This node's gres.conf lines: one per accelerator, with its file, local cores and links");
    std::string gres_name = "npu";
    gres_conf
        ->add_option("--name", gres_name,
                     "The GRES the accelerators are: npu, or gpu for Slurm's GPU options (with Flags=no_gpu_env)")
        ->capture_default_str()
        ->check(CLI::IsMember({"npu", "gpu"}));

    auto* set = app.add_subcommand("set", "Change a setting of a device");
    set->require_subcommand(1);
    auto* power_limit = set->add_subcommand("power-limit", "Set the power limit");
    // One variable serves both `set` subcommands, since require_subcommand(1) lets only one of
    // them be parsed; `bdf` below is shared by enable and disable for the same reason.
    std::string set_device;
    std::uint32_t milliwatts = 0;
    power_limit->add_option("DEVICE", set_device, "The device")->required();
    power_limit->add_option("MILLIWATTS", milliwatts, "The limit in milliwatts")->required();
    auto* governor = set->add_subcommand("governor", "Set the governor profile");
    // Value-initialised only to have a value; the required PROFILE option always overwrites it
    // before run_set_governor sees it.
    smi::GovernorProfile profile{};
    governor->add_option("DEVICE", set_device, "The device")->required();
    governor->add_option("PROFILE", profile, "performance or powersave")
        ->required()
        ->transform(CLI::CheckedTransformer(PROFILES));

    std::string bdf;
    auto* enable = app.add_subcommand("enable", "Bind a driver to an accelerator PCI function");
    enable->add_option("BDF", bdf, "The PCI address")->required();
    auto* disable = app.add_subcommand("disable", "Unbind the driver of an accelerator PCI function");
    disable->add_option("BDF", bdf, "The PCI address")->required();

    try {
        app.parse(argc, argv);
        // Checked after parsing because --json is a top-level flag that CLI11 does not tie to any
        // command; throwing a ValidationError sends these cases through the same catch, and so to
        // status 2, as every other usage error.
        if (view.json && (set->parsed() || enable->parsed() || disable->parsed()))
            throw CLI::ValidationError("--json", "applies to the read-only views only");
        if (view.json && gres_conf->parsed()) throw CLI::ValidationError("--json", "gres.conf is not JSON");
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help and --version
        // The error line comes first, then the usage of the deepest command parsed, so a mistake
        // under `set governor` shows that command's usage.
        print_error(e.what());
        std::fprintf(stderr, "%s\n", usage_line(app).c_str());
        return EXIT_USAGE;
    }

    // main sends argv[1] == "exporter" straight to the exporter, so the exporter reaches here only
    // when something stood before it, e.g. `tarvina-smi --json exporter`.
    if (exporter->parsed()) {
        print_error("exporter takes its arguments after it, and no option before it");
        std::fprintf(stderr, "%s\n", usage_line(app).c_str());
        return EXIT_USAGE;
    }
    // At most one command is parsed, so the order of these tests never chooses between two; nested
    // commands are tested by their leaves, and when nothing matches the default table is printed.
    if (info->parsed()) return run_info(view, info_device);
    if (topo->parsed()) return run_topo(view);
    if (watch->parsed()) return run_watch(view, watch_interval, watch_count);
    if (processes->parsed()) return run_processes(view);
    if (health->parsed()) return run_health(view);
    if (cdi_generate->parsed()) return run_cdi_generate(view, cdi_output);
    if (gres_conf->parsed()) return run_slurm_gres_conf(view, gres_name);
    if (power_limit->parsed()) return run_set_power_limit(set_device, milliwatts);
    if (governor->parsed()) return run_set_governor(set_device, profile);
    if (enable->parsed()) return run_enable(bdf);
    if (disable->parsed()) return run_disable(bdf);
    return run_table(view);
}

}  // namespace tarvina

// A reading stuck in the kernel cannot be ended, and exit() would run the
// destructors of what such a thread may still use: the command leaves
// without them when one is still running.
static int leave(int status) {
    // With no reading outstanding the status returns to main and the process ends normally, with
    // destructors run.
    if (tarvina::readings_outstanding() == 0) return status;
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit runs no atexit handlers or static destructors and need not flush stdio, which is why
    // both streams are flushed just above.
    std::_Exit(status);
}

// Sets the locale first, since display_width needs it, then either hands everything to the
// exporter or runs the command; any exception escaping run becomes one line on stderr and status
// 1.
int main(int argc, char** argv) {
    // Display widths of the text we align come from a UTF-8 character table.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    // Dispatched before CLI11 sees anything, so every argument after `exporter` reaches the
    // exporter unparsed, including its own --help.
    if (argc > 1 && std::string_view(argv[1]) == "exporter") return tarvina::run_exporter(argc, argv);
    try {
        return leave(tarvina::run(argc, argv));
    } catch (const std::bad_alloc&) {
        tarvina::print_error("out of memory");
    } catch (const std::exception& e) {
        tarvina::print_error(fmt::format("internal error: {}", e.what()));
    } catch (...) {
        tarvina::print_error("internal error");
    }
    // Reached only through one of the catches above.
    return tarvina::EXIT_FAILURE_OTHER;
}
