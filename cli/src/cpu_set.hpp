// Sets of CPUs in the kernel's two spellings: masks ("00000000,00ff0000",
// groups of 32 CPUs, the most significant first) and lists ("0-3,8").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvina {

using CpuSet = std::vector<std::uint32_t>;  // ascending, no repeats

/// The CPUs a mask names; absent when it is malformed or names CPUs beyond
/// any machine's.
std::optional<CpuSet> parse_cpu_mask(std::string_view mask);

/// The CPUs a list names; absent when it is malformed or names CPUs beyond
/// any machine's.
std::optional<CpuSet> parse_cpu_list(std::string_view list);

/// The set as ascending ranges, "16-23,40"; empty for no CPU.
std::string format_cpu_list(const CpuSet& cpus);

}  // namespace tarvina
