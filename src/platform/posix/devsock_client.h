// Socket side of the device socket protocol, POSIX only: connecting to a
// device socket and its greeting, whole-frame transfers, request headers
// with their shared memory file, the copy out of that file, and the status
// query, written once for the device backend, the driver stand-in daemon
// and the stand-ins' tools (the daemon's --status, the installer, tests).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// A connection to the driver at the socket file `path` that the driver took
// (its greeting said so), or -1 with errno.  *refused gets the driver's
// error when it refused the connection (errno EAGAIN then), else 0.
inline int OpenConnection(const std::string& path, uint32_t* refused) {
    *refused = 0;
    int fd = ConnectSocket(path);
    if (fd < 0) return -1;
    Greeting greeting{};
    if (ReceiveAll(fd, &greeting, sizeof greeting) != Io::kDone || greeting.Magic != kGreetingMagic) {
        ::close(fd);
        errno = ECONNREFUSED;
        return -1;
    }
    if (greeting.Error != 0) {
        *refused = greeting.Error;
        ::close(fd);
        errno = EAGAIN;
        return -1;
    }
    return fd;
}

// The driver's side of the greeting: 0 takes the connection, an error
// refuses it.
inline bool SendGreeting(int fd, uint32_t error) {
    Greeting greeting{kGreetingMagic, error};
    return SendAll(fd, &greeting, sizeof greeting) == Io::kDone;
}

// True when the driver closed the connection while it was idle: its
// Farewell waits on the socket (the connection is not otherwise read
// between requests).
inline bool ClosedWhileIdle(int fd) {
    Farewell farewell{};
    ssize_t n;
    do {
        n = ::recv(fd, &farewell, sizeof farewell, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof farewell) && farewell.Magic == kFarewellMagic;
}

// Sends a request header; with `file` >= 0 the file goes with it as
// ancillary data (a kControlShared request).
inline Io SendHeader(int fd, const RequestHeader& header, int file) {
    if (file < 0) return SendAll(fd, &header, sizeof header);
    iovec part{const_cast<RequestHeader*>(&header), sizeof header};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &file, sizeof file);
    ssize_t n;
    do {
        n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return Io::kLost;
    // The file went with the first byte; the rest is plain bytes.
    if (static_cast<size_t>(n) < sizeof header)
        return SendAll(fd, reinterpret_cast<const uint8_t*>(&header) + n, sizeof header - static_cast<size_t>(n));
    return Io::kDone;
}

// Receives a request header and the file that came with it (*file, else
// -1).  More than one file, or a file that is not a socket right, breaks
// the framing (kLost, nothing kept open).
inline Io ReceiveHeader(int fd, RequestHeader* header, int* file) {
    *file = -1;
    auto* p = reinterpret_cast<uint8_t*>(header);
    size_t left = sizeof *header;
    bool broken = false;
    while (left > 0) {
        iovec part{p, left};
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int received;
                std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
                if (*file < 0 && !broken) {
                    *file = received;
                } else {
                    ::close(received);
                    broken = true;
                }
            }
        }
        if ((message.msg_flags & MSG_CTRUNC) != 0) broken = true;
        if (n <= 0 || broken) {
            if (*file >= 0) ::close(*file);
            *file = -1;
            return n < 0 && errno == EFAULT ? Io::kFault : Io::kLost;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return Io::kDone;
}


// A request as the driver received it, up to its input.
struct ReceivedRequest {
    RequestHeader Header{};
    int File = -1;  // the shared memory file of a kControlShared request, owned
    SharedInput Where{0};

    ReceivedRequest() = default;
    ReceivedRequest(const ReceivedRequest&) = delete;
    ReceivedRequest& operator=(const ReceivedRequest&) = delete;
    ~ReceivedRequest() {
        if (File >= 0) ::close(File);
    }
    bool Shared() const { return Header.Kind == kControlShared; }
};

// The driver's side of a request up to its input: the header, checked
// (magic, kind, lengths, a file with a shared request and none otherwise),
// its file and the offset of a shared input.  False when the framing broke:
// the connection ends.
inline bool ReceiveRequest(int fd, ReceivedRequest* request) {
    if (request->File >= 0) ::close(request->File);
    request->File = -1;
    const RequestHeader& h = request->Header;
    if (ReceiveHeader(fd, &request->Header, &request->File) != Io::kDone) return false;
    if (h.Magic != kRequestMagic || h.InputLength > kMaxTransfer || h.OutputCapacity > kMaxTransfer ||
        (h.Kind != kControl && h.Kind != kStatus && h.Kind != kControlShared) ||
        request->Shared() != (request->File >= 0))
        return false;
    return !request->Shared() || ReceiveAll(fd, &request->Where, sizeof request->Where) == Io::kDone;
}

// The shared memory file of a connection's requests as the driver keeps it
// mapped from one request to the next (a client sends the same device
// buffer again and again), so that its input is one memcpy.  Only a file
// sealed against shrinking is mapped: its pages cannot go away under the
// copy.  Any other regular file is read with pread, which ends short
// instead of faulting.
class SharedView {
public:
    static constexpr uint64_t kLargestMapped = 2ull * kMaxTransfer;

    SharedView() = default;
    SharedView(const SharedView&) = delete;
    SharedView& operator=(const SharedView&) = delete;
    ~SharedView() { Reset(); }

    // True when `file` is a regular file (a pipe or a device could keep a
    // copy waiting) that holds `size` bytes at `offset`; *st gets its state.
    static bool Holds(int file, uint64_t offset, uint64_t size, struct stat* st) {
        if (::fstat(file, st) != 0 || !S_ISREG(st->st_mode)) return false;
        const auto fileSize = static_cast<uint64_t>(st->st_size);
        return offset <= fileSize && size <= fileSize - offset;
    }

    // Copies `size` bytes at `offset` out of `file` into `data`; false when
    // the file does not hold them (Holds).
    bool Copy(int file, uint64_t offset, void* data, size_t size) {
        struct stat st {};
        if (!Holds(file, offset, size, &st)) return false;
        const auto fileSize = static_cast<uint64_t>(st.st_size);
        if (map_ == nullptr || st.st_dev != dev_ || st.st_ino != ino_ || fileSize < mapped_) {
            Reset();
            const int seals = ::fcntl(file, F_GET_SEALS);
            if (seals >= 0 && (seals & F_SEAL_SHRINK) != 0 && fileSize <= kLargestMapped && fileSize != 0) {
                void* area = ::mmap(nullptr, fileSize, PROT_READ, MAP_SHARED, file, 0);
                if (area != MAP_FAILED) {
                    map_ = static_cast<const uint8_t*>(area);
                    mapped_ = fileSize;
                    dev_ = st.st_dev;
                    ino_ = st.st_ino;
                }
            }
        }
        if (map_ != nullptr && offset + size <= mapped_) {
            std::memcpy(data, map_ + offset, size);
            return true;
        }
        auto* p = static_cast<uint8_t*>(data);
        while (size > 0) {
            ssize_t n = ::pread(file, p, size, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            offset += static_cast<uint64_t>(n);
            size -= static_cast<size_t>(n);
        }
        return true;
    }

private:
    void Reset() {
        if (map_ != nullptr) ::munmap(const_cast<uint8_t*>(map_), mapped_);
        map_ = nullptr;
        mapped_ = 0;
    }

    const uint8_t* map_ = nullptr;
    uint64_t mapped_ = 0;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// How taking a request's input ended.
enum class Input { kDone, kLost, kUnreadable };

// Takes the input of a received request into `data` (InputLength bytes):
// off the socket, or the one copy out of the shared file through the
// connection's view of it.  kUnreadable: the file does not hold it (the
// connection goes on); kLost: the socket broke.
inline Input ReceiveInput(int fd, const ReceivedRequest& request, SharedView* view, void* data) {
    const uint32_t length = request.Header.InputLength;
    if (request.Shared())
        return view->Copy(request.File, request.Where.Offset, data, length) ? Input::kDone : Input::kUnreadable;
    return ReceiveAll(fd, data, length) == Io::kDone ? Input::kDone : Input::kLost;
}

// Takes a request's input off the socket without keeping it (nothing for a
// shared one), so that the framing holds when the request is refused.
inline bool DiscardInput(int fd, const ReceivedRequest& request) {
    if (request.Shared()) return true;
    uint8_t scratch[16384];
    for (uint32_t left = request.Header.InputLength; left > 0;) {
        uint32_t part = left < sizeof scratch ? left : static_cast<uint32_t>(sizeof scratch);
        if (ReceiveAll(fd, scratch, part) != Io::kDone) return false;
        left -= part;
    }
    return true;
}

// The status report ("key=value" lines) of the driver listening on the
// socket file `path`; empty when none answers.  A driver at its bound of
// handles refuses the connection as a handle but still answers the status
// on it, so the greeting's error does not end the query.
inline std::string QueryStatus(const std::string& path) {
    int fd = ConnectSocket(path);
    if (fd < 0) return {};
    Greeting greeting{};
    if (ReceiveAll(fd, &greeting, sizeof greeting) != Io::kDone || greeting.Magic != kGreetingMagic) {
        ::close(fd);
        return {};
    }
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
