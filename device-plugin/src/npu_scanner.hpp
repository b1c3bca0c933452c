// The scanners of this machine's accelerators: one plugin device per
// accelerator, known by its UUID, or one per accessible core, known as
// "<UUID>-pe<K>"; healthy as the accelerator is.
#pragma once

#include <map>

#include "accelerators.hpp"

namespace tarvina {

class NpuScanner final : public Scanner {
public:
    smi::Result<std::vector<PluginDevice>> scan(const Deadline& deadline) override;
    Connections connect(const std::vector<PluginDevice>& devices) override { return connect_accelerators(devices, on_); }

private:
    Readers readers_;  // kept, so that a reading stuck in the kernel is not started again
    std::map<std::string, smi::Device> on_;  // every accelerator seen so far, by UUID
};

// Where a core sits on its accelerator: its number, and the fused ranges
// of the accelerator's files.
struct CorePlace {
    std::uint32_t core = 0;
    std::vector<smi::DeviceCoreRange> fused;
};

class CoreScanner final : public Scanner {
public:
    smi::Result<std::vector<PluginDevice>> scan(const Deadline& deadline) override;
    Connections connect(const std::vector<PluginDevice>& devices) override;

private:
    Readers readers_;
    std::map<std::string, smi::Device> on_;     // the accelerator of every core seen so far, by core ID
    std::map<std::string, CorePlace> places_;  // and where on it the core is
};

}  // namespace tarvina
