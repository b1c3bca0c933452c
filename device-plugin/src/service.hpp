// The DevicePlugin service the kubelet calls on the plugin's socket: the
// list and its changes, the preferred allocation, and what a container
// needs of the devices it was given.
#pragma once

#include <atomic>
#include <string>

#include "api.grpc.pb.h"
#include "device_list.hpp"

namespace tarvina {

struct ServiceSettings {
    bool cdi = false;      // Allocate names CDI devices instead of device files
    std::string cdi_kind;  // "tarvina.dev/npu": CDI names are "<kind>=<ID>"
};

class PluginService final : public v1beta1::DevicePlugin::Service {
public:
    PluginService(const DeviceList& list, ServiceSettings settings) : list_(list), settings_(std::move(settings)) {}

    /// Ends every ListAndWatch stream, before the server shuts down.
    void stop() { stopping_ = true; }

    grpc::Status GetDevicePluginOptions(grpc::ServerContext*, const v1beta1::Empty*,
                                        v1beta1::DevicePluginOptions* options) override;
    grpc::Status ListAndWatch(grpc::ServerContext* context, const v1beta1::Empty*,
                              grpc::ServerWriter<v1beta1::ListAndWatchResponse>* writer) override;
    grpc::Status GetPreferredAllocation(grpc::ServerContext*, const v1beta1::PreferredAllocationRequest* request,
                                        v1beta1::PreferredAllocationResponse* response) override;
    grpc::Status Allocate(grpc::ServerContext*, const v1beta1::AllocateRequest* request,
                          v1beta1::AllocateResponse* response) override;
    grpc::Status PreStartContainer(grpc::ServerContext*, const v1beta1::PreStartContainerRequest*,
                                   v1beta1::PreStartContainerResponse*) override;

private:
    const DeviceList& list_;
    ServiceSettings settings_;
    std::atomic<bool> stopping_ = false;
};

/// The options the plugin registers with and answers with.
v1beta1::DevicePluginOptions plugin_options();

}  // namespace tarvina
