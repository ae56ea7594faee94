// Client side of the device socket protocol for the stand-ins' own tools
// (the daemon's --status, the installer, tests): POSIX only.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/posix/devsock_protocol.h"

namespace plat::devsock {

// Sends or receives exactly `size` bytes; false when the peer went away.
inline bool TransferAll(int fd, void* data, size_t size, bool sending) {
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        ssize_t n = sending ? ::send(fd, p, size, MSG_NOSIGNAL) : ::recv(fd, p, size, 0);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The status report ("key=value" lines) of the driver listening on the
// socket file `path`; empty when none answers.
inline std::string QueryStatus(const std::string& path) {
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return {};
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    RequestHeader request{kRequestMagic, kStatus, 0, 0, 0, 1u << 20};
    ReplyHeader reply{};
    std::string text;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        TransferAll(fd, &request, sizeof request, true) && TransferAll(fd, &reply, sizeof reply, false) &&
        reply.Magic == kReplyMagic && reply.Error == 0 && reply.Returned <= request.OutputCapacity) {
        text.resize(reply.Returned);
        if (!TransferAll(fd, &text[0], text.size(), false)) text.clear();
    }
    ::close(fd);
    return text;
}

}  // namespace plat::devsock
