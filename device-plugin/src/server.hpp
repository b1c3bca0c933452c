// The plugin's side of the kubelet's protocol, the same for every kind of
// device: serve the DevicePlugin service on a socket in the kubelet's
// directory, register it, and do both again when the kubelet restarts
// (it deletes the plugins' sockets and creates its own anew).
#pragma once

#include <memory>
#include <string>
#include <ctime>
#include <sys/types.h>

#include <grpcpp/server.h>

#include "service.hpp"

namespace tarvina {

struct ServerSettings {
    std::string kubelet_dir;    // holds kubelet.sock and the plugin's socket
    std::string socket_name;    // the plugin's socket, in kubelet_dir
    std::string resource_name;  // "tarvina.dev/npu"
    ServiceSettings service;
};

struct FileIdentity {
    ino_t inode = 0;
    time_t ctime_s = 0;
    long ctime_ns = 0;

    bool present() const { return inode != 0; }
    bool operator==(const FileIdentity&) const = default;
};

class PluginServer {
public:
    PluginServer(const DeviceList& list, ServerSettings settings);
    ~PluginServer();

    /// Serves the socket, replacing a file left at its path, then registers;
    /// false when the socket cannot be served.
    bool start();
    /// Looks at both sockets: serves again when ours is gone, registers
    /// again when the kubelet's is new or the last attempt failed.
    void tend();
    /// Ends the streams, stops serving and removes the socket.
    void stop();

private:
    bool try_register();

    const DeviceList& list_;
    ServerSettings settings_;
    std::unique_ptr<PluginService> service_;
    std::unique_ptr<grpc::Server> server_;
    FileIdentity socket_;            // the socket we serve
    FileIdentity attempted_kubelet_;  // the kubelet.sock we last registered with, or tried to
    bool registered_ = false;
    timespec last_attempt_{};
};

}  // namespace tarvina
