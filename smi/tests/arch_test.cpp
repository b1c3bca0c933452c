#include "arch.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "arch/zelk.hpp"
#include "device.hpp"
#include "temp_tree.hpp"

using namespace smi;

TEST(Arch, SelectsTheConfigurationByDeviceId) {
    EXPECT_EQ(select_arch_config(1), &ZELK_ARCH_CONFIG);
    EXPECT_EQ(select_arch_config(2), &ZELK_PLUS_ARCH_CONFIG);
    EXPECT_EQ(ZELK_ARCH_CONFIG.memory->dram_bytes, 51539607552u);
    EXPECT_EQ(ZELK_PLUS_ARCH_CONFIG.memory->dram_bytes, 77309411328u);
    EXPECT_EQ(to_string(select_arch_config(0x10).error()), "unknown architecture: device_id=0x0010");
    EXPECT_FALSE(select_arch_config(0));
}

TEST(Arch, ParsesManagementNodeNames) {
    struct Case { std::string_view name; std::optional<std::uint8_t> index; };
    const Case cases[] = {
        {"zelk!npu0mgmt", 0},          {"zelk!npu12mgmt", 12},       {"zelk!npu007mgmt", 7},
        {"zelk!npu255mgmt", 255},      {"zelk!npu256mgmt", {}},      {"zelk!npumgmt", {}},
        {"zelk!npu0mgmt.bak", {}},     {"npu0mgmt", {}},             {"zelk!npu-1mgmt", {}},
        {"zelk!npu+1mgmt", {}},        {"zelk!npu\xd9\xa1mgmt", {}}, {"zelk!npu0pe1", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_mgmt_node_index(c.name), c.index) << c.name;
}

TEST(Arch, FormatsNodePaths) {
    EXPECT_EQ(format_mgmt_path(3), "/sys/class/zelk_mgmt/zelk!npu3mgmt");
    EXPECT_EQ(format_debugfs_mgmt_path(3), "/sys/kernel/debug/zelk/mgmt3");
    EXPECT_EQ(format_device_name(3), "npu3");
}

// A device-file directory with character devices (made with mknod, so the
// test needs root) and some regular files.
class DevfsOpsTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"npu0", "npu0pe0", "npu0pe1", "npu0pe2", "npu0pe3", "npu0pe4", "npu0pe5", "npu0pe6",
                                 "npu0pe7", "npu0pe0-3", "npu0pe4-7", "npu1"})
            if (!char_device(name)) GTEST_SKIP() << "mknod needs root";
        tree.write("npu2", "");        // a regular file is no device file
        tree.write("npu1pe0", "");     // counted as a core all the same
        tree.symlink("npu0", "npu3");  // a link is not followed
    }
    bool char_device(const char* name) {
        return ::mknod(tree.path(name).c_str(), S_IFCHR | 0600, makedev(511, minor++)) == 0;
    }
    TempTree tree;
    unsigned minor = 0;
};

TEST_F(DevfsOpsTest, FindsNodesCoresAndFiles) {
    const DevListing listing = list_dev_root(tree.path());
    EXPECT_EQ(get_dev_node_indices(listing), (std::set<std::uint8_t>{0, 1}));
    const CoreCounts counts = get_core_counts(listing);
    EXPECT_EQ(counts[0], 8u);
    EXPECT_EQ(counts[1], 1u);
    EXPECT_EQ(size(get_accessible_core_indices(listing, 0)), 8u);
    const auto node1 = get_accessible_core_indices(listing, 1);
    EXPECT_EQ(size(node1), 1u);
    EXPECT_TRUE(contains(node1, 0));

    const auto files = get_device_files(listing, 0);
    ASSERT_EQ(files.size(), 12u - 1);
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end(), [](auto& a, auto& b) { return a.first < b.first; }));
    EXPECT_EQ(files.back().second, tree.path("npu0pe7"));
    EXPECT_EQ(files[2].first, (DeviceCoreRange{0, 0, 3}));  // after npu0 and npu0pe0

    // A listing made for one node holds the same files of it, and no other's.
    const DevListing node0 = list_dev_root(tree.path(), 0);
    EXPECT_EQ(get_device_files(node0, 0), files);
    EXPECT_TRUE(get_device_files(node0, 1).empty());
}

TEST_F(DevfsOpsTest, PeerToPeerNeedsAllNineFiles) {
    EXPECT_FALSE(has_p2p_interfaces(tree.path(), 0));
    tree.write("npu0dmar", "");
    for (int channel = 0; channel < 7; ++channel) tree.write("npu0ch" + std::to_string(channel) + "r", "");
    EXPECT_FALSE(has_p2p_interfaces(tree.path(), 0));
    tree.write("npu0ch7r", "");
    EXPECT_TRUE(has_p2p_interfaces(tree.path(), 0));
}

// Core files count for the node their name writes as the node's own name
// does, whatever their type; leading zeros belong to no node.
TEST(DevfsOps, CountsCoreFilesByTheirExactName) {
    TempTree tree;
    for (const char* name : {"npu0pe0", "npu0pe+1", "npu0pe4294967295", "npu7pe3", "npu255pe0", "npu10pe1"})
        tree.write(name, "");
    for (const char* name : {"npu0pe", "npu0pe-1", "npu0pe4294967296", "npu0pe0-3", "npu010pe1", "npu256pe0",
                             "npu0pe1x", "npu\xd9\xa1pe0", "npu0pe\xd9\xa1", "npu\xffpe0", "npupe0", "npu7"})
        tree.write(name, "");
    const CoreCounts counts = get_core_counts(list_dev_root(tree.path()));
    CoreCounts expected{};
    expected[0] = 3;
    expected[7] = 1;
    expected[10] = 1;
    expected[255] = 1;
    EXPECT_EQ(counts, expected);
}

// A listing made for one node finds the node's files however its index is
// written, and no file of a node whose name merely begins the same way.
TEST(DevfsOps, AOneNodeListingHoldsWhatTheWholeOneHoldsOfIt) {
    std::vector<DirEntry> entries;
    for (const char* name : {"npu0", "npu00pe1", "npu010pe1", "npu1pe0", "npu10pe0", "npu1", "npu100", "npu0010"})
        entries.push_back({name, DT_CHR});
    const DevListing whole = make_dev_listing("/dev/zelk", entries);
    for (const std::uint8_t node : {0, 1, 10, 100}) {
        const auto files = get_device_files(whole, node);
        EXPECT_FALSE(files.empty()) << int(node);
        EXPECT_EQ(get_device_files(make_dev_listing("/dev/zelk", entries, node), node), files) << int(node);
    }
}

TEST(DevfsOps, AMissingDirectoryGivesNothing) {
    const DevListing missing = list_dev_root("/nonexistent/zelk");
    EXPECT_TRUE(missing.files.empty());
    EXPECT_TRUE(get_dev_node_indices(missing).empty());
    EXPECT_EQ(get_core_counts(missing), CoreCounts{});
    EXPECT_TRUE(get_accessible_core_indices(missing, 0).intervals.empty());
    EXPECT_TRUE(get_device_files(missing, 0).empty());
    EXPECT_FALSE(has_p2p_interfaces(missing.dev_root, 0));
}

TEST(Device, GuardComesBeforeTheConfiguration) {
    // No function has this address, so no driver is bound to it.
    const Device device{.device_name = "npu0", .bdf = {0xfffe, 0xff, 0x1f, 7}, .device_id = 3};
    EXPECT_EQ(to_string(device_files(device).error()), "device not available: fffe:ff:1f.7");
    EXPECT_EQ(product_name(device), "Unknown");
}
