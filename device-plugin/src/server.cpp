#include "server.hpp"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "escape.hpp"
#include "log.hpp"
#include "sample.hpp"

namespace tarvina {

static constexpr const char* API_VERSION = "v1beta1";
static constexpr const char* KUBELET_SOCKET = "kubelet.sock";
// A failed registration is tried again this often, while kubelet.sock stays the same.
static constexpr double RETRY_S = 5;
// How long a registration may take, and the streams to end on a stop.
static constexpr auto CALL_TIMEOUT = std::chrono::seconds(5);

// Which file is at `path`: its inode and when it changed, since a file
// created anew may get the inode of the one deleted before it. Absent: {}.
static FileIdentity identity_of(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

PluginServer::PluginServer(const DeviceList& list, ServerSettings settings)
    : list_(list), settings_(std::move(settings)) {}

PluginServer::~PluginServer() {
    stop();
}

bool PluginServer::start() {
    const std::string path = settings_.kubelet_dir + "/" + settings_.socket_name;
    // A socket left by an earlier run would make the bind fail.
    ::unlink(path.c_str());
    service_ = std::make_unique<PluginService>(list_, settings_.service);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    if (!server_) {
        log_line("cannot serve " + escape(path));
        return false;
    }
    socket_ = identity_of(path);
    log_line("serving " + escape(path));
    try_register();
    return true;
}

bool PluginServer::try_register() {
    last_attempt_ = monotonic_now();
    const std::string path = settings_.kubelet_dir + "/" + KUBELET_SOCKET;
    registered_ = false;
    attempted_kubelet_ = identity_of(path);
    if (!attempted_kubelet_.present()) return false;  // no kubelet yet: its socket's creation is noticed
    auto stub = v1beta1::Registration::NewStub(grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials()));
    v1beta1::RegisterRequest request;
    request.set_version(API_VERSION);
    request.set_endpoint(settings_.socket_name);
    request.set_resource_name(settings_.resource_name);
    *request.mutable_options() = plugin_options();
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + CALL_TIMEOUT);
    v1beta1::Empty reply;
    const grpc::Status status = stub->Register(&context, request, &reply);
    if (!status.ok()) {
        log_line("registration with the kubelet failed: " + escape(status.error_message()));
        return false;
    }
    registered_ = true;
    log_line("registered " + escape(settings_.resource_name) + " with the kubelet");
    return true;
}

void PluginServer::tend() {
    const std::string path = settings_.kubelet_dir + "/" + settings_.socket_name;
    if (server_ && identity_of(path) != socket_) {
        log_line("socket " + escape(path) + " removed: the kubelet restarted");
        stop();
        start();
        return;
    }
    if (!server_) {
        start();
        return;
    }
    const FileIdentity kubelet = identity_of(settings_.kubelet_dir + "/" + KUBELET_SOCKET);
    const bool retry_due = !registered_ && passed({add_seconds(last_attempt_, RETRY_S), RETRY_S});
    if (kubelet.present() && (kubelet != attempted_kubelet_ || retry_due)) try_register();
}

void PluginServer::stop() {
    if (!server_) return;
    service_->stop();
    server_->Shutdown(std::chrono::system_clock::now() + CALL_TIMEOUT);
    server_.reset();
    service_.reset();
    const std::string path = settings_.kubelet_dir + "/" + settings_.socket_name;
    // Only our own socket: the path may have been taken since.
    if (identity_of(path) == socket_) ::unlink(path.c_str());
    socket_ = {};
}

}  // namespace tarvina
