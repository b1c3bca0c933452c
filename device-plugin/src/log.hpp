// The plugin's log: one line on stderr per event, as the container's
// log of its DaemonSet's pod or the journal of a service keeps it.
#pragma once

#include <cstdio>
#include <string>

namespace tarvina {

inline void log_line(const std::string& text) {
    std::fprintf(stderr, "tarvina-device-plugin: %s\n", text.c_str());
}

}  // namespace tarvina
