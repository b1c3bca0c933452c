// Readings under a deadline. A read of a driver's attribute can block in
// the kernel for as long as the device's firmware does not answer, and
// nothing cancels it; so a reading that may block runs on a thread of its
// own, the caller waits for it only until its deadline, and a reading that
// outlives the deadline is left to finish on its own, never started again
// while it runs.
#pragma once

#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace tarvina {

/// When the readings of a view must be in, and the timeout that set it
/// (for the message).
struct Deadline {
    timespec at{};  // monotonic clock
    double timeout_s = 0;
};

/// `timeout_s` seconds from now.
Deadline deadline_in(double timeout_s);

/// Whether the deadline has passed.
bool passed(const Deadline& deadline);

/// The error of a reading still running at its deadline, with the timeout
/// it was given and what it was doing: "io error: timed out after 5 s
/// (reading temperature)".
smi::SmiError timed_out(double timeout_s, std::string_view doing);

/// A reading's progress and result, shared by the thread that reads and
/// every caller that waits for it.
template <class T>
struct Task {
    std::mutex mutex;
    std::condition_variable finished;
    timespec started{};
    double timeout_s = 0;           // of the sampling that started it: its messages keep it
    std::string_view reading = "";  // what it is reading now
    std::size_t steps = 0;          // readings taken so far
    bool done = false;
    T value{};
};

/// Runs `work` on a detached thread of its own. Whatever it touches must be
/// owned through the shared pointers it holds: the caller may be gone
/// before it returns.
void run_detached(std::function<void()> work);

/// Waits until `task` is done or the deadline passes; true when done.
template <class T>
bool wait_for(Task<T>& task, std::unique_lock<std::mutex>& lock, const Deadline& deadline) {
    const auto at = std::chrono::steady_clock::time_point(std::chrono::seconds(deadline.at.tv_sec) +
                                                          std::chrono::nanoseconds(deadline.at.tv_nsec));
    return task.finished.wait_until(lock, at, [&] { return task.done; });
}

/// Runs `work` (returning a Result) on a thread of its own and waits for
/// it until the deadline; then it is a timed-out error saying what it was
/// `doing`. For readings taken whole, once per view.
template <class Work>
auto bounded(const Deadline& deadline, std::string_view doing, Work work) -> decltype(work()) {
    using Value = decltype(work());
    auto task = std::make_shared<Task<std::optional<Value>>>();
    run_detached([task, work = std::move(work)] {
        auto value = work();
        const std::lock_guard lock(task->mutex);
        task->value = std::move(value);
        task->done = true;
        task->finished.notify_all();
    });
    std::unique_lock lock(task->mutex);
    if (!wait_for(*task, lock, deadline)) return std::unexpected(timed_out(deadline.timeout_s, doing));
    return std::move(*task->value);
}

/// Whether a reading that still runs has had its whole timeout: it is
/// stuck, and nobody should wait for it again.
bool stuck(const timespec& started, double timeout_s);

/// The number of readings left running past their deadlines that have not
/// returned yet; the command exits without waiting for them.
std::size_t readings_outstanding();

}  // namespace tarvina
