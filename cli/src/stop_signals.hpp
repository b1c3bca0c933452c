// The signals that end a long-running program (the exporter, the device
// plugin): one thread waits for them, and every other thread has them
// blocked, so that none is cut short in the middle of a reading.
#pragma once

#include <csignal>

namespace tarvina {

/// SIGTERM and SIGINT.
inline sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

/// Blocks them in the calling thread and every thread it starts from here
/// on, and ignores SIGPIPE: a peer that hangs up is for the writer to notice.
inline sigset_t block_stop_signals() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return set;
}

}  // namespace tarvina
