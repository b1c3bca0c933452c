// The scanner of whole accelerators: one plugin device per accelerator,
// known by its UUID, healthy as the sampling layer's health check says.
#pragma once

#include <map>

#include "plugin_device.hpp"
#include "sample.hpp"

namespace tarvina {

class NpuScanner final : public Scanner {
public:
    smi::Result<std::vector<PluginDevice>> scan(const Deadline& deadline) override;
    Connections connect(const std::vector<PluginDevice>& devices) override;

private:
    Readers readers_;  // kept, so that a reading stuck in the kernel is not started again
    std::map<std::string, smi::Device> known_;  // by UUID: every accelerator seen so far
};

}  // namespace tarvina
