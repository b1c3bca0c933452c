#include "slurm_cores.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "sysfs.hpp"
#include "topology.hpp"

namespace tarvina {

static constexpr std::string_view CPU_DIR = "/sys/devices/system/cpu";

static smi::Result<CpuSet> read_cpu_list(const smi::Path& path) {
    const auto text = TRY(smi::read_sysfs_attr(path));
    auto cpus = parse_cpu_list(text);
    if (!cpus) return std::unexpected(smi::SmiError::parse(fmt::format("invalid CPU list in {}: '{}'", path, text)));
    return std::move(*cpus);
}

// The lowest online CPU of the group `cpu` belongs to, by the first of the
// group's list files that the kernel has; `fallback` when it has none
// (older kernels have no dies, and call a core's CPUs its thread siblings).
static smi::Result<std::uint32_t> group_start(std::uint32_t cpu, std::initializer_list<std::string_view> list_files,
                                              const std::set<std::uint32_t>& online, std::uint32_t fallback) {
    for (const auto list_file : list_files) {
        const auto path = fmt::format("{}/cpu{}/topology/{}", CPU_DIR, cpu, list_file);
        if (!smi::exists(path)) continue;
        for (const auto member : TRY(read_cpu_list(path)))
            if (online.contains(member)) return member;
        return cpu;
    }
    return fallback;
}

smi::Result<SlurmCores> read_slurm_cores() {
    const auto listed = TRY(read_cpu_list(fmt::format("{}/online", CPU_DIR)));
    const std::set<std::uint32_t> online(listed.begin(), listed.end());

    // Each CPU's package, die and core, each named by its lowest online CPU;
    // sorting those triples puts the cores in hwloc's order.
    std::map<std::uint32_t, std::uint32_t> package_start;  // package id -> lowest CPU
    std::map<std::uint32_t, std::uint32_t> package_of;
    for (const auto cpu : online) {
        const auto path = fmt::format("{}/cpu{}/topology/physical_package_id", CPU_DIR, cpu);
        const auto package = TRY(smi::parse_physical_package_id(TRY(smi::read_file(path))));
        package_of[cpu] = package;
        package_start.try_emplace(package, cpu);  // CPUs come in ascending order
    }
    std::map<std::uint32_t, std::array<std::uint32_t, 3>> place;
    for (const auto cpu : online) {
        const auto package = package_start[package_of[cpu]];
        const auto die = TRY(group_start(cpu, {"die_cpus_list"}, online, package));
        const auto core = TRY(group_start(cpu, {"core_cpus_list", "thread_siblings_list"}, online, cpu));
        place[cpu] = {package, die, core};
    }
    std::map<std::array<std::uint32_t, 3>, std::uint32_t> cores;
    for (const auto& [cpu, where] : place) cores[where] = 0;
    SlurmCores numbered;
    for (auto& [where, number] : cores) number = numbered.count++;
    for (const auto& [cpu, where] : place) numbered.core_of_cpu[cpu] = cores[where];
    if (const auto present = read_cpu_list(fmt::format("{}/present", CPU_DIR)))
        std::ranges::copy_if(*present, std::back_inserter(numbered.offline), [&](auto cpu) { return !online.contains(cpu); });
    return numbered;
}

CpuSet slurm_cores_of(const SlurmCores& cores, const CpuSet& cpus) {
    std::set<std::uint32_t> numbers;
    for (const auto cpu : cpus)
        if (const auto found = cores.core_of_cpu.find(cpu); found != cores.core_of_cpu.end()) numbers.insert(found->second);
    return {numbers.begin(), numbers.end()};
}

}  // namespace tarvina
