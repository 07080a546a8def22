// Advertising senders and resolving source names, on the process's engine.
#include "discovery/discovery.h"

#include "config/settings.h"
#include "discovery/engine.h"
#include "net/netinit.h"

namespace ndirt::discovery {

namespace {

class EngineAdvertisement final : public Advertisement {
public:
    EngineAdvertisement(std::shared_ptr<Engine> engine, uint64_t id) : engine_(std::move(engine)), id_(id) {}
    ~EngineAdvertisement() override { engine_->RemoveService(id_); }
    std::string FullName() const override { return engine_->ServiceFullName(id_); }
    bool Announced() const override { return engine_->ServiceAnnounced(id_); }

private:
    std::shared_ptr<Engine> engine_;
    uint64_t id_;
};

}  // namespace

std::unique_ptr<Advertisement> Advertise(const std::string& source_name, uint16_t port, const char* groups) {
    return Advertise(source_name, port, groups, AdvertiseOptions{});
}

std::unique_ptr<Advertisement> Advertise(const std::string& source_name, uint16_t port, const char* groups,
                                         const AdvertiseOptions& options) {
    if (source_name.empty() || port == 0) return nullptr;
    auto engine = Engine::Acquire();
    if (!engine) return nullptr;
    std::vector<std::string> list = groups ? config::SplitList(groups) : std::vector<std::string>{};
    if (list.empty()) list = engine->Settings().send_groups;
    if (list.empty()) list = {"public"};
    uint64_t id = engine->AddService(source_name, port, list, options.ttl_seconds);
    return std::make_unique<EngineAdvertisement>(std::move(engine), id);
}

std::string Resolve(const std::string& full_name, uint32_t timeout_ms) {
    auto engine = Engine::Acquire();
    if (!engine) return {};
    return engine->Resolve(full_name, timeout_ms);
}

void ConnectionFailed(const std::string& full_name, const std::string& address) {
    if (auto engine = Engine::Existing()) engine->Reconfirm(full_name, address);
}

std::string MachineName() {
    // The host name needs the socket layer started (Winsock).
    bool started = net::Startup();
    std::string name = MachineNameFrom(config::LoadSettings());
    if (started) net::Cleanup();
    return name;
}

}  // namespace ndirt::discovery
