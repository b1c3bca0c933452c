// `tarvina-smi exporter [ARGS]`: the metrics exporter is a program of its
// own, so that the command never loads the HTTP server's libraries; this
// runs it in the command's place, from the command's own directory.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "output.hpp"
#include "views.hpp"

namespace tarvina {

int run_exporter(int argc, char** argv) {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self);
    if (length <= 0 || length == ssize_t(sizeof self)) {
        print_error("cannot find the directory of tarvina-smi in /proc/self/exe");
        return EXIT_FAILURE_OTHER;
    }
    std::string path(self, std::size_t(length));
    path.replace(path.rfind('/') + 1, std::string::npos, "tarvina-exporter");
    std::vector<char*> args{path.data()};
    args.insert(args.end(), argv + 2, argv + argc);
    args.push_back(nullptr);
    execv(path.c_str(), args.data());
    const int error = errno;  // execv returns only on failure
    print_error(fmt::format("cannot run {}: {}", path, std::strerror(error)));
    return EXIT_FAILURE_OTHER;
}

}  // namespace tarvina
