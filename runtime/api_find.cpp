// Finder functions: a view of the process's discovery engine, filtered by the
// finder's groups and by whether local sources are wanted.
#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Processing.NDI.Lib.h"
#include "api_guard.h"
#include "config/settings.h"
#include "discovery/engine.h"

namespace {

using ndirt::discovery::Clock;
using ndirt::discovery::Engine;
using ndirt::discovery::FoundSource;

struct Listed {
    std::string name;
    std::string address;
    bool operator==(const Listed& o) const { return name == o.name && address == o.address; }
};

bool SameGroup(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

struct Finder {
    std::shared_ptr<Engine> engine;
    bool show_local = true;
    std::vector<std::string> groups;
    std::vector<ndirt::discovery::Endpoint> extra_ips;  // fixed at creation

    // Written by the application's threads that call the finder functions.
    std::mutex mu;
    std::vector<Listed> last_waited;     // the set the last wait_for_sources saw; under mu
    std::vector<Listed> returned;        // storage behind `array`; under mu
    std::vector<NDIlib_source_t> array;  // under mu

    std::vector<Listed> Current() const {
        std::vector<Listed> out;
        for (const FoundSource& f : engine->Sources()) {
            if (!show_local && engine->IsLocalAddress(f.ip)) continue;
            bool member = std::any_of(f.groups.begin(), f.groups.end(), [&](const std::string& g) {
                return std::any_of(groups.begin(), groups.end(), [&](const std::string& mine) { return SameGroup(g, mine); });
            });
            if (member) out.push_back(Listed{f.name, f.address});
        }
        return out;
    }
};

}  // namespace

namespace {

Finder* CreateFinder(const NDIlib_find_create_t* settings) {
    auto engine = Engine::Acquire();
    if (!engine) return nullptr;
    auto f = std::make_unique<Finder>();
    f->engine = engine;
    const auto& conf = engine->Settings();
    f->show_local = settings ? settings->show_local_sources : true;
    if (settings && settings->p_groups) f->groups = ndirt::config::SplitList(settings->p_groups);
    if (f->groups.empty()) f->groups = conf.recv_groups;
    if (f->groups.empty()) f->groups = {"public"};
    std::vector<std::string> ips = conf.extra_ips;
    if (settings && settings->p_extra_ips) {
        for (auto& s : ndirt::config::SplitList(settings->p_extra_ips)) ips.push_back(s);
    }
    for (const auto& text : ips) {
        ndirt::discovery::Endpoint a;
        if (ndirt::discovery::Endpoint::Parse(text, &a) &&
            std::find(f->extra_ips.begin(), f->extra_ips.end(), a) == f->extra_ips.end()) {
            f->extra_ips.push_back(a);
        }
    }
    engine->AddBrowser(f->extra_ips);
    return f.release();
}

bool WaitForSources(Finder* f, uint32_t timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        uint64_t gen = f->engine->Generation();
        auto now = f->Current();
        {
            std::lock_guard<std::mutex> lock(f->mu);
            if (!(now == f->last_waited)) {
                f->last_waited = std::move(now);
                return true;
            }
        }
        if (Clock::now() >= deadline) return false;
        // Not holding the finder's lock: get_current_sources may run meanwhile.
        f->engine->WaitForChange(gen, deadline);
    }
}

const NDIlib_source_t* CurrentSources(Finder* f, uint32_t* count) {
    std::lock_guard<std::mutex> lock(f->mu);
    f->array.clear();
    f->returned = f->Current();
    f->array.clear();
    for (const auto& l : f->returned) {
        NDIlib_source_t s{};
        s.p_ndi_name = l.name.c_str();
        s.p_url_address = l.address.c_str();
        f->array.push_back(s);
    }
    if (count) *count = static_cast<uint32_t>(f->array.size());
    return f->array.empty() ? nullptr : f->array.data();
}

}  // namespace

extern "C" NDILIB_API NDIlib_find_instance_t NDIlib_find_create_v2(const NDIlib_find_create_t* settings) {
    return reinterpret_cast<NDIlib_find_instance_t>(
        ndirt::Guard(static_cast<Finder*>(nullptr), [&] { return CreateFinder(settings); }));
}

extern "C" NDILIB_API bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t instance, uint32_t timeout_ms) {
    if (!instance) return false;
    return ndirt::Guard(false, [&] { return WaitForSources(reinterpret_cast<Finder*>(instance), timeout_ms); });
}

extern "C" NDILIB_API const NDIlib_source_t* NDIlib_find_get_current_sources(NDIlib_find_instance_t instance,
                                                                             uint32_t* count) {
    if (count) *count = 0;
    if (!instance) return nullptr;
    auto* f = reinterpret_cast<Finder*>(instance);
    const NDIlib_source_t* array = ndirt::Guard(static_cast<const NDIlib_source_t*>(nullptr),
                                                [&] { return CurrentSources(f, count); });
    if (!array && count) *count = 0;
    return array;
}

extern "C" NDILIB_API void NDIlib_find_destroy(NDIlib_find_instance_t instance) {
    if (!instance) return;
    auto* f = reinterpret_cast<Finder*>(instance);
    ndirt::Guard([&] { f->engine->RemoveBrowser(f->extra_ips); });
    delete f;
}
