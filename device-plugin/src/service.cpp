/*
 * Implements the DevicePlugin calls against a shared DeviceList. Each unary call takes one
 * snapshot with list_.current() and answers wholly from it, so positions found in one step stay
 * valid in the next. ListAndWatch is the exception: it takes a fresh snapshot on every pass and
 * streams it whenever its version differs from the one last sent, until the kubelet hangs up or
 * stop() sets stopping_. GetPreferredAllocation turns IDs into checked positions and passes them
 * to prefer() with the snapshot's connections. Allocate turns IDs into device files or CDI names,
 * plus shared files and one environment variable naming the devices.
 */
#include "service.hpp"

#include <algorithm>
#include <optional>

#include "escape.hpp"
#include "preferred.hpp"

namespace tarvina {

// A containers' environment names its devices here, in request order.
static constexpr const char* VISIBLE_DEVICES = "TARVINA_VISIBLE_DEVICES";

// How often a stream looks whether the kubelet hung up or the server stops.
static constexpr std::chrono::milliseconds STREAM_POLL{200};

// GetPreferredAllocation is advertised as available, so the kubelet may call it. The flag that
// would ask for PreStartContainer is never set, which leaves it off.
v1beta1::DevicePluginOptions plugin_options() {
    v1beta1::DevicePluginOptions options;
    options.set_get_preferred_allocation_available(true);
    return options;
}

// Linear search by ID. The result indexes listed.devices, and prefer() works on the same
// positions. The result is nullopt when the ID is not in this snapshot, e.g. a device gone since
// the kubelet last saw the list.
static std::optional<std::size_t> position_of(const ListedDevices& listed, const std::string& id) {
    const auto found = std::ranges::find(listed.devices, id, &PluginDevice::id);
    if (found == listed.devices.end()) return std::nullopt;
    return std::size_t(found - listed.devices.begin());
}

// The ID comes from the request, so it is escaped before it goes into the message.
static grpc::Status unknown_device(const std::string& id) {
    return {grpc::StatusCode::INVALID_ARGUMENT, "unknown device \"" + escape(id) + "\""};
}

// Health becomes the two strings the kubelet's API expects. A device without a NUMA node gets no
// topology at all, rather than an empty one.
static v1beta1::ListAndWatchResponse list_response(const ListedDevices& listed) {
    v1beta1::ListAndWatchResponse response;
    for (const auto& device : listed.devices) {
        auto* out = response.add_devices();
        out->set_id(device.id);
        out->set_health(device.healthy ? "Healthy" : "Unhealthy");
        if (device.numa_node) out->mutable_topology()->add_nodes()->set_id(*device.numa_node);
    }
    return response;
}

// Answers with the same options that registration uses, so the two always agree.
grpc::Status PluginService::GetDevicePluginOptions(grpc::ServerContext*, const v1beta1::Empty*,
                                                   v1beta1::DevicePluginOptions* options) {
    *options = plugin_options();
    return grpc::Status::OK;
}

grpc::Status PluginService::ListAndWatch(grpc::ServerContext* context, const v1beta1::Empty*,
                                         grpc::ServerWriter<v1beta1::ListAndWatchResponse>* writer) {
    std::uint64_t sent = 0;  // no list has version 0
    // The loop ends on stop() or on cancellation. Both are checked again at least once every
    // STREAM_POLL, since the wait below is bounded by it.
    while (!stopping_ && !context->IsCancelled()) {
        const auto listed = list_.current();
        // Only a new version is written; a wake-up without a change writes nothing. The first pass
        // always writes, because sent starts at 0.
        if (listed->version != sent) {
            if (!writer->Write(list_response(*listed))) break;  // the kubelet hung up
            sent = listed->version;
        }
        // Waits for a version other than sent, but no longer than STREAM_POLL.
        list_.wait_change(sent, STREAM_POLL);
    }
    // Ending by a stop, by cancellation or by a failed write all return OK: the stream simply
    // ends.
    return grpc::Status::OK;
}

// One container's request as positions in the list, checked.
static grpc::Status preference_request(const ListedDevices& listed,
                                       const v1beta1::ContainerPreferredAllocationRequest& in,
                                       PreferenceRequest& out) {
    // Duplicate available IDs are kept once, in first-seen order. For example, IDs a, b, a at
    // positions 2, 0, 2 give available {2, 0}.
    for (const auto& id : in.available_deviceids()) {
        const auto position = position_of(listed, id);
        if (!position) return unknown_device(id);
        if (std::ranges::find(out.available, *position) == out.available.end()) out.available.push_back(*position);
    }
    // Each must-include ID must be known and also among the available ones; a repeated one is kept
    // once.
    for (const auto& id : in.must_include_deviceids()) {
        const auto position = position_of(listed, id);
        if (!position) return unknown_device(id);
        if (std::ranges::find(out.available, *position) == out.available.end())
            return {grpc::StatusCode::INVALID_ARGUMENT, "device \"" + escape(id) + "\" must be included but is not available"};
        if (std::ranges::find(out.must_include, *position) == out.must_include.end()) out.must_include.push_back(*position);
    }
    // The size must lie between the number of distinct must-include devices and the number of
    // distinct available ones. The negative check comes first, because the unsigned cast would
    // turn -1 into a huge number. For example, with 2 must-include and 4 available, sizes 2 to 4
    // pass.
    if (in.allocation_size() < 0 || std::size_t(in.allocation_size()) < out.must_include.size() ||
        std::size_t(in.allocation_size()) > out.available.size())
        return {grpc::StatusCode::INVALID_ARGUMENT,
                "allocation size " + std::to_string(in.allocation_size()) + " is not between the " +
                    std::to_string(out.must_include.size()) + " devices that must be included and the " +
                    std::to_string(out.available.size()) + " available"};
    out.size = std::size_t(in.allocation_size());
    return grpc::Status::OK;
}

// One bad container request fails the whole call. All containers are checked against one snapshot.
grpc::Status PluginService::GetPreferredAllocation(grpc::ServerContext*,
                                                   const v1beta1::PreferredAllocationRequest* request,
                                                   v1beta1::PreferredAllocationResponse* response) {
    const auto listed = list_.current();
    for (const auto& container : request->container_requests()) {
        PreferenceRequest wanted;
        if (auto status = preference_request(*listed, container, wanted); !status.ok()) return status;
        auto* out = response->add_container_responses();
        // prefer() returns positions into the snapshot; they become IDs again in the order
        // prefer() gives them.
        for (const std::size_t position : prefer(listed->connections, wanted))
            out->add_deviceids(listed->devices[position].id);
    }
    return grpc::Status::OK;
}

// The file gets the same path inside the container as on the host, with read and write access.
static void add_file(v1beta1::ContainerAllocateResponse& out, const std::string& file) {
    auto* device = out.add_devices();
    device->set_container_path(file);
    device->set_host_path(file);
    device->set_permissions("rw");
}

// The shared files of the given devices whose needs they all meet, once each.
static std::vector<std::string> shared_files_of(const std::vector<const PluginDevice*>& given) {
    // A shared file goes to the container only if every device named in its needs was given to
    // this container. For example, a file needing {a, b} comes with devices a and b together but
    // not with a alone. A file listed by several devices is added once.
    std::vector<std::string> ids, files;
    for (const auto* device : given) ids.push_back(device->id);
    for (const auto* device : given)
        for (const auto& shared : device->shared) {
            if (std::ranges::find(files, shared.path) != files.end()) continue;
            if (std::ranges::all_of(shared.needs, [&](const std::string& id) {
                    return std::ranges::find(ids, id) != ids.end();
                }))
                files.push_back(shared.path);
        }
    return files;
}

grpc::Status PluginService::Allocate(grpc::ServerContext*, const v1beta1::AllocateRequest* request,
                                     v1beta1::AllocateResponse* response) {
    const auto listed = list_.current();
    for (const auto& container : request->container_requests()) {
        // A container request that names no device is refused, rather than answered with no
        // devices and an empty variable.
        if (container.devices_ids().empty())
            return {grpc::StatusCode::INVALID_ARGUMENT, "a container request names no device"};
        auto* out = response->add_container_responses();
        std::vector<const PluginDevice*> given;
        std::string names;
        for (const auto& id : container.devices_ids()) {
            const auto position = position_of(*listed, id);
            if (!position) return unknown_device(id);
            const PluginDevice& device = listed->devices[*position];
            given.push_back(&device);
            // With CDI, each device becomes the name "<kind>=<ID>" and no file is listed.
            // Otherwise each of the device's files is mounted.
            if (settings_.cdi) out->add_cdi_devices()->set_name(settings_.cdi_kind + "=" + device.id);
            else for (const auto& file : device.files) add_file(*out, file);
            // Names are joined by commas in request order; devices named n0 and n1 give "n0,n1".
            names += (names.empty() ? "" : ",") + device.name;
        }
        // Shared files are added only in the file mode. They come after all the devices' own
        // files.
        if (!settings_.cdi)
            for (const auto& file : shared_files_of(given)) add_file(*out, file);
        (*out->mutable_envs())[VISIBLE_DEVICES] = names;
    }
    return grpc::Status::OK;
}

grpc::Status PluginService::PreStartContainer(grpc::ServerContext*, const v1beta1::PreStartContainerRequest*,
                                              v1beta1::PreStartContainerResponse*) {
    return grpc::Status::OK;  // not asked for: the options say none is needed
}

}  // namespace tarvina
