// The walk over the IP Helper API's adapter list and per-adapter DNS
// lists, with the two calls passed in so that tests can hand it answers of
// any shape.  Win32 only.
#pragma once

#include <winsock2.h>
#include <iphlpapi.h>

#include <vector>

#include "platform/net.h"

namespace plat::win32 {

struct AdapterApi {
    ULONG(WINAPI* getAdaptersInfo)(PIP_ADAPTER_INFO info, PULONG size);
    DWORD(WINAPI* getPerAdapterInfo)(ULONG index, PIP_PER_ADAPTER_INFO info, PULONG size);
};

// The adapter list asked for with a first buffer of one adapter record (648
// bytes) and once more with the size the system reports on error 111; the
// DNS servers of each configured adapter from its per-adapter information,
// asked for with the buffer kept from the adapter before (grown zero-filled
// from the process heap on error 111).  An adapter whose per-adapter query
// fails otherwise keeps no DNS server.  Every list walk stops at a record
// that does not lie wholly inside its buffer, at a record that links to
// itself, and after as many records as the buffer can hold.
AdapterQuery WalkAdapters(const AdapterApi& api, std::vector<NetAdapter>* adapters, uint32_t* error);

}  // namespace plat::win32
