// The preferred allocation: of the devices the kubelet may give, the set
// of the size it asks for that holds the devices it must and whose pairs
// are best connected.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "plugin_device.hpp"

namespace tarvina {

struct PreferenceRequest {
    std::vector<std::size_t> available;     // positions in the connection matrix
    std::vector<std::size_t> must_include;  // among `available`
    std::size_t size = 0;                   // at least |must_include|, at most |available|
};

/// The chosen positions, in the order of `available`. Exact while the
/// candidate sets are few; beyond, the best set a greedy start and pair
/// swaps find within `budget`.
std::vector<std::size_t> prefer(const Connections& connections, const PreferenceRequest& request,
                                std::chrono::microseconds budget = std::chrono::microseconds(5000));

}  // namespace tarvina
