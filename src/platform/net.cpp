// The network part's entry points: the system's answers, or a test double's.
#include "platform/net.h"

#include <atomic>

#include "platform/net_system.h"

namespace plat {
namespace {

// Not owned; null means the system answers. The release store and acquire loads let a thread that
// sees the pointer also see the double's construction finished.
std::atomic<NetDouble*> gDouble{nullptr};

}  // namespace

void SetNetDouble(NetDouble* double_) { gDouble.store(double_, std::memory_order_release); }

AdapterQuery ReadNetAdapters(std::vector<NetAdapter>* adapters, uint32_t* error) {
    adapters->clear();
    *error = 0;
    // A double's result is final here, even a failure; only a name lookup can fall through to the
    // system.
    if (NetDouble* d = gDouble.load(std::memory_order_acquire)) return d->Adapters(adapters, error);
    return system::ReadNetAdapters(adapters, error);
}

LookupResult LookupIpv4(const std::string& name, std::vector<uint32_t>* addresses) {
    addresses->clear();
    if (NetDouble* d = gDouble.load(std::memory_order_acquire)) {
        LookupResult result = LookupResult::kNoAnswer;
        if (d->Lookup(name, &result, addresses)) return result;
        // Drops whatever a declining double wrote, so it cannot mix with the system's answer.
        addresses->clear();
    }
    return system::LookupIpv4(name, addresses);
}

}  // namespace plat
