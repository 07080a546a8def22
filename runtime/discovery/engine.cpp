#include "discovery/engine.h"

#include <algorithm>
#include <cctype>
#include <random>

#include "debug/channel.h"
#include "debug/guard.h"
#include "net/netinit.h"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <unistd.h>
#endif

namespace ndirt::discovery {

namespace {

const net::Ipv4 kMdnsGroup{224, 0, 0, 251};
constexpr int kReceiveBuffer = 4 << 20;

// The interfaces we use: the allowed adapters this machine has (never more
// when none of them is usable), else every multicast one, else loopback.
std::vector<net::Ipv4> ChooseInterfaces(const config::Settings& settings, const std::vector<net::Interface>& ifaces) {
    std::vector<net::Ipv4> out;
    if (!settings.allowed_adapters.empty()) {
        for (const auto& text : settings.allowed_adapters) {
            net::Ipv4 a;
            if (!net::ParseIpv4(text, &a)) continue;
            bool present = std::any_of(ifaces.begin(), ifaces.end(), [&](const net::Interface& i) { return i.address == a; });
            if (present && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
        }
    } else {
        for (const auto& i : ifaces) {
            if (!i.loopback && i.multicast) out.push_back(i.address);
        }
        if (out.empty()) {
            for (const auto& i : ifaces) {
                if (i.loopback) {
                    out.push_back(i.address);
                    break;
                }
            }
        }
    }
    return out;
}

}  // namespace

std::string MachineNameFrom(const config::Settings& s) {
    if (!s.machine_name.empty()) return s.machine_name;
    char buf[256] = {};
    if (gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == 0) return "LOCALHOST";
    std::string name(buf);
    size_t dot = name.find('.');
    if (dot != std::string::npos) name.resize(dot);
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name.empty() ? std::string("LOCALHOST") : name;
}

// ---------------------------------------------------------------------------
// Life cycle

namespace {
std::mutex engine_mu;
std::weak_ptr<Engine> current_engine;  // written under engine_mu by Acquire
}  // namespace

std::shared_ptr<Engine> Engine::Acquire() {
    std::lock_guard<std::mutex> lock(engine_mu);
    if (auto e = current_engine.lock()) return e;
    std::shared_ptr<Engine> e(new Engine());
    if (!e->Start()) return nullptr;
    current_engine = e;
    return e;
}

std::shared_ptr<Engine> Engine::Existing() {
    std::lock_guard<std::mutex> lock(engine_mu);
    return current_engine.lock();
}

Engine::Engine() = default;

Engine::~Engine() {
    unicast_.reset();  // deletes our registrations on the DNS server
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        Wake();
        thread_.join();
    }
    mcast_.Close();
    ucast_.Close();
    wake_.Close();
    net::Cleanup();
}

bool Engine::Start() {
    if (!net::Startup()) return false;
    settings_ = config::LoadSettings();
    machine_ = MachineNameFrom(settings_);

    const auto ifaces = net::ListIpv4Interfaces();
    for (const auto& i : ifaces) local_addresses_.push_back(i.address);
    interfaces_ = ChooseInterfaces(settings_, ifaces);
    if (interfaces_.empty()) return false;
    loopback_only_ = std::all_of(interfaces_.begin(), interfaces_.end(), [](const net::Ipv4& a) { return net::IsLoopback(a); });

    if (!mcast_.Open(net::Ipv4{0, 0, 0, 0}, kMdnsPort, true)) return false;
    mcast_.OnlyJoinedGroups();
    int joined = 0;
    for (const auto& a : interfaces_) joined += mcast_.JoinGroup(kMdnsGroup, a) ? 1 : 0;
    if (joined == 0) return false;
    mcast_.SetMulticastLoop(true);
    mcast_.SetMulticastTtl(255);
    // Room for the burst of answers a network of thousands of sources sends
    // to one question, or the announcements of many senders starting at once.
    mcast_.SetReceiveBuffer(kReceiveBuffer);
    // Unicast questions leave from an allowed interface when adapters are restricted.
    const bool restricted = !settings_.allowed_adapters.empty();
    if (!ucast_.Open(restricted ? interfaces_.front() : net::Ipv4{0, 0, 0, 0}, 0, false)) return false;
    wake_.Open(net::Ipv4{127, 0, 0, 1}, 0, false);  // without it the thread polls on a short time-out

    CoreConfig config;
    config.machine = machine_;
    config.addresses = interfaces_;
    config.local = local_addresses_;
    config.seed = std::random_device{}();
    core_ = std::make_unique<Core>(config);
    StartUnicast();
    thread_ = std::thread([this] {
        debug::GuardThread("discovery", [this] { Run(); }, {}, [this] {
            std::lock_guard<std::mutex> lock(mu_);
            return !stop_;
        });
    });
    return true;
}

void Engine::StartUnicast() {
    UnicastConfig config;
    std::string problem;
    const bool configured = UnicastConfigFrom(settings_, &config, &problem);
    if (!problem.empty()) debug::Once("dns settings " + problem, "orvelin discovery: " + problem);
    if (!configured) return;
    if (!settings_.allowed_adapters.empty()) config.bind = interfaces_.front();
    unicast_ = std::make_unique<UnicastSd>(config, [this] { UnicastChanged(); });
}

void Engine::UnicastChanged() {
    std::lock_guard<std::mutex> lock(mu_);
    ++generation_;
    changed_.notify_all();
}

void Engine::Wake() {
    if (!wake_.IsOpen()) return;
    uint8_t b = 0;
    wake_.SendTo(&b, 1, net::Ipv4{127, 0, 0, 1}, wake_.LocalPort());
}

void Engine::Run() {
    std::vector<uint8_t> buf(65536);
    std::vector<net::UdpSocket*> socks{&mcast_, &ucast_};
    if (wake_.IsOpen()) socks.push_back(&wake_);
    const std::vector<const net::UdpSocket*> waited(socks.begin(), socks.end());
    std::vector<bool> ready;
    Clock::time_point next = Clock::now();
    for (;;) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        int timeout = static_cast<int>(std::clamp<long long>(wait, 0, wake_.IsOpen() ? 1000 : 50));
        net::WaitReadable(waited, timeout, &ready);
        debug::FaultPoint("discovery");
        std::vector<Outgoing> out;
        {
            std::unique_lock<std::mutex> lock(mu_);
            if (stop_) return;
        }
        for (size_t i = 0; i < socks.size(); ++i) {
            if (!ready[i]) continue;
            for (int n = 0; n < 64; ++n) {  // drain, but never starve the timers
                net::Ipv4 from;
                uint16_t port = 0;
                int got = socks[i]->RecvFrom(buf.data(), buf.size(), &from, &port);
                if (got < 0) break;
                if (socks[i] == &wake_) continue;
                std::lock_guard<std::mutex> lock(mu_);
                core_->HandlePacket(buf.data(), static_cast<size_t>(got), from, port, socks[i] == &ucast_, Clock::now());
            }
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            next = core_->Tick(Clock::now());
            out = core_->TakeOutgoing();
            NotifyIfChanged();
        }
        Send(out);
    }
}

void Engine::Send(const std::vector<Outgoing>& out) {
    std::lock_guard<std::mutex> lock(send_mu_);
    for (const auto& o : out) {
        if (o.data.empty()) continue;
        if (o.multicast) {
            for (const auto& iface : interfaces_) {
                if (mcast_.SetMulticastInterface(iface)) mcast_.SendTo(o.data.data(), o.data.size(), kMdnsGroup, kMdnsPort);
            }
        } else {
            // With only loopback allowed, nothing is sent anywhere but loopback.
            if (loopback_only_ && !net::IsLoopback(o.to)) continue;
            auto& sock = o.via_unicast_socket ? ucast_ : mcast_;
            sock.SendTo(o.data.data(), o.data.size(), o.to, o.port);
        }
    }
}


void Engine::NotifyIfChanged() {
    if (core_->Generation() == core_seen_) return;
    core_seen_ = core_->Generation();
    ++generation_;
    changed_.notify_all();
}

// ---------------------------------------------------------------------------
// Calls into the core

uint64_t Engine::AddService(const std::string& source, uint16_t port, const std::vector<std::string>& groups,
                            uint32_t ttl) {
    uint64_t id = 0;
    std::string full_name;
    {
        std::lock_guard<std::mutex> lock(mu_);
        id = core_->AddService(source, port, groups, ttl, Clock::now());
        full_name = core_->ServiceFullName(id);
    }
    Wake();
    if (unicast_) {
        // Registered with the address of the first interface we use that is not loopback.
        net::Ipv4 address = interfaces_.front();
        for (const auto& a : interfaces_) {
            if (!net::IsLoopback(a)) {
                address = a;
                break;
            }
        }
        unicast_->AddService(id, ServiceInfo{full_name, machine_, port, groups, address});
    }
    return id;
}

void Engine::RemoveService(uint64_t id) {
    std::vector<Outgoing> out;
    {
        std::lock_guard<std::mutex> lock(mu_);
        core_->RemoveService(id);
        out = core_->TakeOutgoing();
    }
    Send(out);
    if (unicast_) unicast_->RemoveService(id);
}

std::string Engine::ServiceFullName(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mu_);
    return core_->ServiceFullName(id);
}

bool Engine::ServiceAnnounced(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mu_);
    return core_->ServiceAnnounced(id);
}

void Engine::AddBrowser(const std::vector<Endpoint>& extra) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        core_->AddBrowser(extra, Clock::now());
    }
    Wake();
    if (unicast_) unicast_->AddBrowser();
}

void Engine::RemoveBrowser(const std::vector<Endpoint>& extra) {
    std::lock_guard<std::mutex> lock(mu_);
    core_->RemoveBrowser(extra);
    if (unicast_) unicast_->RemoveBrowser();
}

uint64_t Engine::Generation() const {
    std::lock_guard<std::mutex> lock(mu_);
    return generation_;
}

void Engine::WaitForChange(uint64_t generation, Clock::time_point deadline) const {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_until(lock, deadline, [&] { return generation_ != generation || stop_; });
}

std::vector<FoundSource> Engine::Sources() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<FoundSource> out = core_->Sources();
    if (!unicast_) return out;
    auto known = [&](const FoundSource& f) {
        return std::any_of(out.begin(), out.end(), [&](const FoundSource& o) { return dns::LabelEquals(o.name, f.name); });
    };
    for (auto& f : unicast_->Sources()) {
        if (!known(f)) out.push_back(std::move(f));
    }
    std::sort(out.begin(), out.end(), [](const FoundSource& a, const FoundSource& b) { return a.name < b.name; });
    return out;
}

bool Engine::IsLocalAddress(const net::Ipv4& ip) const {
    if (net::IsLoopback(ip)) return true;
    return std::find(local_addresses_.begin(), local_addresses_.end(), ip) != local_addresses_.end();
}

namespace {
dns::Name InstanceOf(const std::string& full_name) {
    std::vector<std::string> labels{full_name};
    labels.insert(labels.end(), ServiceType().labels.begin(), ServiceType().labels.end());
    return dns::Name(labels);
}
}  // namespace

void Engine::Reconfirm(const std::string& full_name, const std::string& address) {
    if (full_name.empty() || full_name.size() > dns::kMaxLabel) return;
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        started = core_->Reconfirm(InstanceOf(full_name), address, Clock::now());
    }
    if (started) Wake();
}

std::string Engine::Resolve(const std::string& full_name, uint32_t timeout_ms) {
    if (full_name.empty() || full_name.size() > dns::kMaxLabel) return {};
    const dns::Name inst = InstanceOf(full_name);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(mu_);
    core_->StartResolving(inst);
    if (unicast_) unicast_->AddBrowser();
    Wake();
    std::string address;
    auto resolved = [&] { return core_->Resolve(inst, &address) || (unicast_ && unicast_->Resolve(full_name, &address)); };
    while (!resolved() && !stop_) {
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            resolved();
            break;
        }
    }
    core_->StopResolving(inst);
    if (unicast_) unicast_->RemoveBrowser();
    return address;
}

}  // namespace ndirt::discovery
