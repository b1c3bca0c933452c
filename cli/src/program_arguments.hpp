// Argument parsing shared by the programs beside the command (the exporter,
// the device plugin, the Slurm programs): a mistake is one line naming the
// program, then the usage, and exit status 2.
#pragma once

#include <cstdio>
#include <optional>

#include <CLI/CLI.hpp>

namespace tarvina {

/// Parses `argv` into `app`. Returns the exit status when the program is
/// to stop: 0 after --help or --version, 2 after a mistake.
inline std::optional<int> parse_program_arguments(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
        return std::nullopt;
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help and --version
        std::fprintf(stderr, "%s: %s\n%s", app.get_name().c_str(), e.what(),
                     CLI::Formatter().make_usage(&app, app.get_name()).c_str());
        return 2;
    }
}

}  // namespace tarvina
