#include "discovery.hpp"

namespace smi {

std::optional<PciDevice> parse_tarvina_pci_device(const Path& dir, const Bdf& bdf) {
    const auto vendor_id = read_sysfs_hex_u16(join(dir, "vendor"));
    if (vendor_id != VENDOR_ID) return std::nullopt;
    const auto device_id = read_sysfs_hex_u16(join(dir, "device"));
    // The accepted device IDs are exactly those with a configuration.
    if (!device_id || !select_arch_config(*device_id)) return std::nullopt;
    return PciDevice{bdf, *device_id, *vendor_id};
}

Result<std::vector<PciDevice>> enumerate_tarvina_pci_devices() {
    const Path dir(PCI_DEVICES_DIR);
    std::vector<PciDevice> devices;
    // Entries that are not addresses or not the accelerator's are skipped. A
    // name is read as it stands: bytes that are not UTF-8 are no part of an
    // address, just as their replacement characters would not be.
    TRY(for_each_dir_entry(dir, [&](std::string_view name, unsigned char) {
        const auto bdf = parse_bdf(name);
        if (!bdf) return;
        if (auto device = parse_tarvina_pci_device(join(dir, name), *bdf)) devices.push_back(*device);
    }));
    return devices;
}

std::vector<std::pair<Bdf, MgmtInfo>> get_mgmt_root(const ArchConfig& config) {
    const MgmtConfig& mgmt = *config.mgmt_config;
    const Path root(mgmt.root);
    std::vector<std::pair<Bdf, MgmtInfo>> nodes;
    // An unlistable directory has no nodes; names are read as they stand, as above.
    (void)for_each_dir_entry(root, [&](std::string_view name, unsigned char) {
        const auto node = mgmt.parse_mgmt_node_index(name);
        if (!node) return;
        Path path = join(root, name);
        const auto busname = read_sysfs_attr(join(path, mgmt.busname_attr));
        if (!busname) return;
        const auto bdf = parse_bdf(*busname);
        if (!bdf) return;
        nodes.push_back({*bdf, MgmtInfo{std::move(path), *node}});
    });
    return nodes;
}

}  // namespace smi
