/*
 * Implements the monotonic-clock deadline checks and the detached-thread runner, and counts the
 * threads that have not returned yet.
 */
#include "deadline.hpp"

#include <atomic>
#include <cstdio>
#include <thread>

#include "sample.hpp"

namespace tarvina {

static std::atomic<std::size_t> running_threads = 0;

Deadline deadline_in(double timeout_s) {
    return Deadline{add_seconds(monotonic_now(), timeout_s), timeout_s};
}

// Compares seconds first and nanoseconds only on a tie.
static bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool passed(const Deadline& deadline) {
    // A deadline equal to now counts as passed.
    return !before(monotonic_now(), deadline.at);
}

bool stuck(const timespec& started, double timeout_s) {
    return !before(monotonic_now(), add_seconds(started, timeout_s));
}

smi::SmiError timed_out(double timeout_s, std::string_view doing) {
    char text[64];
    std::snprintf(text, sizeof text, "timed out after %g s", timeout_s);
    return smi::SmiError::io_error(doing, text);
}

void run_detached(std::function<void()> work) {
    // Incremented before the thread exists, so the count never misses a thread that is still
    // running.
    ++running_threads;
    std::thread([work = std::move(work)] {
        work();
        --running_threads;
    }).detach();
}

std::size_t readings_outstanding() {
    return running_threads;
}

}  // namespace tarvina
