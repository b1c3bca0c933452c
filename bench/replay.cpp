// Replays recorded sequences of system calls as fast as they go: the same
// calls on the same paths with the same buffer sizes, nothing parsed, nothing
// allocated while timing. What a reading costs when only the kernel works.
//
//   replay [--budget-ms N] SCRIPT          time every sequence of SCRIPT
//   replay --once NAME SCRIPT              run one sequence once and exit
//
// SCRIPT: "seq NAME" starts a sequence; each line after it is one call,
// "KIND RESULT FD DIRFD A B PATH DATA", PATH and DATA in hex or "-" (see
// strace_log.py). File descriptors are the recorded numbers, mapped to the
// ones this process gets. Timing prints one line per sequence:
// NAME <tab> median ns per run <tab> batches <tab> calls whose result differed
// from the recording (compared on the first run) <tab> position of the first.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum class Kind { Openat, Read, Pread, Write, Close, Getdents, Fstatat, Fstat, Statx, Readlinkat, Fcntl, Lseek,
                  Faccessat, Getcwd };

struct Op {
    Kind kind;
    long result;  // as recorded; -1 for a failure
    int fd;
    int dirfd;
    long a;
    long b;
    std::string path;
    std::string data;
};

struct Sequence {
    std::string name;
    std::vector<Op> ops;
};

constexpr int MAX_FD = 4096;
constexpr int RECORDED_CWD = -100;  // AT_FDCWD as strace prints it raw

std::array<int, MAX_FD> fds;  // recorded descriptor -> ours
std::vector<char> buffer;     // for every read, as large as the largest one

bool kind_of(std::string_view name, Kind& kind) {
    static constexpr std::pair<std::string_view, Kind> NAMES[] = {
        {"openat", Kind::Openat}, {"open", Kind::Openat}, {"read", Kind::Read}, {"pread64", Kind::Pread},
        {"write", Kind::Write}, {"close", Kind::Close}, {"getdents64", Kind::Getdents},
        {"newfstatat", Kind::Fstatat}, {"fstat", Kind::Fstat}, {"statx", Kind::Statx},
        {"readlink", Kind::Readlinkat}, {"readlinkat", Kind::Readlinkat}, {"fcntl", Kind::Fcntl},
        {"lseek", Kind::Lseek}, {"access", Kind::Faccessat}, {"faccessat", Kind::Faccessat},
        {"faccessat2", Kind::Faccessat}, {"getcwd", Kind::Getcwd},
    };
    for (auto [known, k] : NAMES) {
        if (known == name) {
            kind = k;
            return true;
        }
    }
    return false;
}

int nibble(char c) {
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

// The script's hex is written by strace_log.py: lower case, even length.
std::string unhex(const std::string& text) {
    std::string out;
    if (text == "-") return out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(char(nibble(text[i]) << 4 | nibble(text[i + 1])));
    return out;
}

bool load(const char* path, std::vector<Sequence>& sequences) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("seq ")) {
            sequences.push_back({line.substr(4), {}});
            continue;
        }
        std::istringstream fields(line);
        std::string name, path_hex, data_hex;
        Op op{};
        fields >> name >> op.result >> op.fd >> op.dirfd >> op.a >> op.b >> path_hex >> data_hex;
        if (!fields || sequences.empty() || !kind_of(name, op.kind)) {
            std::fprintf(stderr, "replay: bad line in %s: %s\n", path, line.c_str());
            return false;
        }
        op.path = unhex(path_hex);
        op.data = unhex(data_hex);
        if (op.kind == Kind::Read || op.kind == Kind::Pread || op.kind == Kind::Getdents ||
            op.kind == Kind::Readlinkat || op.kind == Kind::Getcwd)
            buffer.resize(std::max<size_t>(buffer.size(), size_t(op.a)));
        sequences.back().ops.push_back(std::move(op));
    }
    return true;
}

int mapped(int recorded) {
    if (recorded == RECORDED_CWD) return AT_FDCWD;
    return recorded >= 0 && recorded < MAX_FD ? fds[recorded] : -1;
}

// One call; its result as the kernel gave it (-1 on failure).
long perform(const Op& op) {
    struct stat st;
    struct statx stx;
    switch (op.kind) {
    case Kind::Openat: {
        const int fd = ::openat(mapped(op.dirfd), op.path.c_str(), int(op.a), mode_t(op.b));
        if (op.result >= 0 && op.result < MAX_FD) fds[op.result] = fd;
        return fd;
    }
    case Kind::Read: return ::read(mapped(op.fd), buffer.data(), size_t(op.a));
    case Kind::Pread: return ::pread(mapped(op.fd), buffer.data(), size_t(op.a), off_t(op.b));
    case Kind::Write: return ::write(mapped(op.fd), op.data.data(), op.data.size());
    case Kind::Close: {
        if (op.fd < 3) return 0;  // the standard streams share one /dev/null, which stays open
        const long result = ::close(mapped(op.fd));
        if (op.fd < MAX_FD) fds[op.fd] = -1;
        return result;
    }
    case Kind::Getdents: return ::getdents64(mapped(op.fd), buffer.data(), size_t(op.a));
    case Kind::Fstatat: return ::fstatat(mapped(op.dirfd), op.path.c_str(), &st, int(op.a));
    case Kind::Fstat: return ::fstat(mapped(op.fd), &st);
    case Kind::Statx: return ::statx(mapped(op.dirfd), op.path.c_str(), int(op.a), unsigned(op.b), &stx);
    case Kind::Readlinkat: return ::readlinkat(mapped(op.dirfd), op.path.c_str(), buffer.data(), size_t(op.a));
    case Kind::Fcntl: return ::fcntl(mapped(op.fd), int(op.a), op.b);
    case Kind::Lseek: return ::lseek(mapped(op.fd), off_t(op.a), int(op.b));
    case Kind::Faccessat: return ::faccessat(mapped(op.dirfd), op.path.c_str(), int(op.a), int(op.b));
    case Kind::Getcwd: return ::getcwd(buffer.data(), size_t(op.a)) ? long(std::strlen(buffer.data()) + 1) : -1;
    }
    return -1;
}

// What the check of a run found: how many calls gave another result than
// the recording (a descriptor counts as the same whatever its number), and
// the position of the first of them, or -1.
struct Differences {
    int count = 0;
    long first = -1;
};

Differences run(const Sequence& sequence, bool check) {
    Differences found;
    for (size_t i = 0; i < sequence.ops.size(); ++i) {
        const Op& op = sequence.ops[i];
        const long result = perform(op);
        if (!check) continue;
        const bool same = op.kind == Kind::Openat ? (result >= 0) == (op.result >= 0) : result == op.result;
        if (!same && found.count++ == 0) found.first = long(i);
    }
    return found;
}

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The timing policy of the benchmark's Python side (measure.py): a warm-up
// run, batches of about a millisecond until the budget is spent (at least
// five, or three for a sequence slower than the whole budget), the median of
// the batches' time per run.
void time_sequence(const Sequence& sequence, long long budget_ns) {
    long long start = now_ns();
    const Differences differing = run(sequence, true);
    const long long one = std::max(now_ns() - start, 1LL);
    const long long batch = std::max(1LL, 1'000'000 / one);
    const size_t least = one < budget_ns ? 5 : 3;
    std::vector<double> samples;
    const long long deadline = now_ns() + budget_ns;
    while (samples.size() < least || (now_ns() < deadline && samples.size() < 10'000)) {
        start = now_ns();
        for (long long i = 0; i < batch; ++i) run(sequence, false);
        samples.push_back(double(now_ns() - start) / double(batch));
    }
    std::sort(samples.begin(), samples.end());
    const size_t half = samples.size() / 2;
    const double median = samples.size() % 2 ? samples[half] : (samples[half - 1] + samples[half]) / 2;
    std::printf("%s\t%.1f\t%zu\t%d\t%ld\n", sequence.name.c_str(), median, samples.size(), differing.count,
                differing.first);
}

}  // namespace

int main(int argc, char** argv) {
    long long budget_ns = 200'000'000;
    const char* once = nullptr;
    int arg = 1;
    for (; arg + 1 < argc; arg += 2) {
        const std::string_view option = argv[arg];
        if (option == "--budget-ms") {
            long long ms = 0;
            const std::string_view value = argv[arg + 1];
            if (std::from_chars(value.data(), value.data() + value.size(), ms).ptr != value.data() + value.size())
                break;
            budget_ns = ms * 1'000'000;
        } else if (option == "--once") {
            once = argv[arg + 1];
        } else {
            break;
        }
    }
    if (arg + 1 != argc) {
        std::fprintf(stderr, "usage: replay [--budget-ms N] [--once NAME] SCRIPT\n");
        return 2;
    }
    std::vector<Sequence> sequences;
    if (!load(argv[arg], sequences)) {
        std::fprintf(stderr, "replay: cannot load %s\n", argv[arg]);
        return 1;
    }
    buffer.resize(std::max<size_t>(buffer.size(), 1));
    // The benchmark ran the recorded command with its output going to
    // /dev/null; the results here go to the real standard output.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < MAX_FD; ++fd) fds[fd] = fd < 3 ? null : -1;
    for (const Sequence& sequence : sequences) {
        if (!once) {
            time_sequence(sequence, budget_ns);
        } else if (sequence.name == once) {
            run(sequence, false);
            return 0;
        }
    }
    if (once) std::fprintf(stderr, "replay: no sequence %s\n", once);
    return once ? 1 : 0;
}
