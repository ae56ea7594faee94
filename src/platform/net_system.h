// What each backend of the network part implements: the system's own
// answers, which net.cpp hands out unless a test double is set.
#pragma once

#include "platform/net.h"

namespace plat::system {

AdapterQuery ReadNetAdapters(std::vector<NetAdapter>* adapters, uint32_t* error);
LookupResult LookupIpv4(const std::string& name, std::vector<uint32_t>* addresses);

}  // namespace plat::system
