// Socket side of the device socket protocol, POSIX only: connecting to a
// device socket, whole-frame transfers and the status query, written once
// for the device backend, the driver stand-in daemon and the stand-ins'
// tools (the daemon's --status, the installer, tests).
#pragma once

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/posix/devsock_protocol.h"

namespace plat::devsock {

// How a whole transfer ended: done, the peer went away (or the socket
// failed), or a buffer of the caller could not be read or written (EFAULT).
enum class Io { kDone, kLost, kFault };

// Sends exactly `size` bytes.
inline Io SendAll(int fd, const void* data, size_t size) {
    auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EFAULT) return Io::kFault;
        if (n <= 0) return Io::kLost;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return Io::kDone;
}

// Receives exactly `size` bytes; *received (if given) counts the bytes taken
// off the socket, also when the transfer ends early.
inline Io ReceiveAll(int fd, void* data, size_t size, size_t* received = nullptr) {
    auto* p = static_cast<uint8_t*>(data);
    if (received != nullptr) *received = 0;
    while (size > 0) {
        ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EFAULT) return Io::kFault;
        if (n <= 0) return Io::kLost;
        p += n;
        size -= static_cast<size_t>(n);
        if (received != nullptr) *received += static_cast<size_t>(n);
    }
    return Io::kDone;
}

// The address of the socket file `path`; false when the path does not fit.
inline bool SocketAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A stream socket connected to the socket file `path`, or -1 with errno
// (ENAMETOOLONG when the path does not fit an address).
inline int ConnectSocket(const std::string& path) {
    sockaddr_un address;
    if (!SocketAddress(path, &address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The status report ("key=value" lines) of the driver listening on the
// socket file `path`; empty when none answers.
inline std::string QueryStatus(const std::string& path) {
    int fd = ConnectSocket(path);
    if (fd < 0) return {};
    RequestHeader request{kRequestMagic, kStatus, 0, 0, 0, 1u << 20};
    ReplyHeader reply{};
    std::string text;
    if (SendAll(fd, &request, sizeof request) == Io::kDone && ReceiveAll(fd, &reply, sizeof reply) == Io::kDone &&
        reply.Magic == kReplyMagic && reply.Error == 0 && reply.Returned <= request.OutputCapacity) {
        text.resize(reply.Returned);
        if (ReceiveAll(fd, &text[0], text.size()) != Io::kDone) text.clear();
    }
    ::close(fd);
    return text;
}

}  // namespace plat::devsock
