/*
 * Runs a program with posix_spawnp, its stdin on /dev/null and its stdout and stderr on two pipes,
 * then gathers both streams with poll until each pipe ends or the deadline passes. The Pipe guard
 * closes whatever ends are left on every return. A program still running at the deadline is
 * killed, and every spawned child is reaped with waitpid before run_program returns.
 */
#include "run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

extern char** environ;

namespace tarvina {

// More than any answer of Slurm's commands; a program that writes more is
// cut off rather than allowed to fill memory.
static constexpr std::size_t MAX_OUTPUT = 16 << 20;

namespace {
// A pipe's two ends, closed when it goes.
struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe() {
        int ends[2];
        // O_CLOEXEC keeps these ends out of the child except where the file actions dup2 them onto
        // its stdout and stderr. If pipe2 fails, both ends stay -1, which run_program checks.
        if (pipe2(ends, O_CLOEXEC) == 0) read_end = ends[0], write_end = ends[1];
    }
    ~Pipe() {
        if (read_end >= 0) close(read_end);
        if (write_end >= 0) close(write_end);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};
}  // namespace

static std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> entries(extra);
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        // The name keeps its '=', so an extra "PATH=..." replaces PATH but not PATHX.
        const auto name = entry.substr(0, entry.find('=') + 1);
        if (std::ranges::none_of(extra, [&](const std::string& x) { return x.starts_with(name); }))
            entries.emplace_back(entry);
    }
    return entries;
}

static std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    // The pointers point into `strings`, which must stay alive and unresized while they are used.
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

static int milliseconds_until(const Deadline& deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // deadline.at must be a CLOCK_MONOTONIC time, so changes to the wall clock do not move it.
    const double left = double(deadline.at.tv_sec - now.tv_sec) + double(deadline.at.tv_nsec - now.tv_nsec) / 1e9;
    // Clamped to a day so the int cannot overflow, and rounded up so 0.4 ms left waits 1 ms
    // instead of spinning. A past deadline gives 0, and poll then returns at once.
    return left <= 0 ? 0 : int(std::ceil(std::min(left, 86400.0) * 1000));
}

// Reads both pipes to their ends, or until the deadline; false at the deadline.
static bool collect(int out_fd, int err_fd, ProgramOutput& output, const Deadline& deadline) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* into[2] = {&output.out, &output.err};
    int open_count = 2;
    while (open_count > 0) {
        const int ready = poll(fds, 2, milliseconds_until(deadline));
        if (ready < 0 && errno == EINTR) continue;
        // A zero result is the timeout; any other poll error also ends collection as if the
        // deadline had passed.
        if (ready <= 0) return false;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[8192];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // End of file or a read error retires this pipe; poll ignores a negative fd.
            if (n <= 0) {
                fds[i].fd = -1;
                --open_count;
            } else if (into[i]->size() < MAX_OUTPUT) {
                into[i]->append(buffer, std::size_t(n));
            }
        }
    }
    return true;
}

smi::Result<ProgramOutput> run_program(const std::vector<std::string>& argv, const Deadline& deadline,
                                       const std::vector<std::string>& extra_env) {
    const std::string command = fmt::format("{}", fmt::join(argv, " "));
    Pipe out, err;
    if (out.read_end < 0 || err.read_end < 0) return std::unexpected(smi::SmiError::io_error(command, errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_end, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write_end, STDERR_FILENO);
    auto args = argv;
    auto env = environment_with(extra_env);
    pid_t pid = 0;
    // The pointer vectors are temporaries that live until the end of this statement, which covers
    // the call.
    const int spawned = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, pointers(args).data(), pointers(env).data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::unexpected(smi::SmiError::io_error(argv[0], spawned));
    // Until the parent's write ends are closed, the pipes never report end of file, and collect
    // would wait for the deadline.
    close(std::exchange(out.write_end, -1));
    close(std::exchange(err.write_end, -1));

    ProgramOutput output;
    const bool finished = collect(out.read_end, err.read_end, output, deadline);
    if (!finished) kill(pid, SIGKILL);
    int status = 0;
    // Reaped on both paths so no zombie is left; an interrupted wait is retried.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!finished) return std::unexpected(timed_out(deadline.timeout_s, "running " + command));
    // A program killed by SIGKILL (9) gives 128 + 9 = 137.
    output.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return output;
}

}  // namespace tarvina
