// Device part of the platform layer on POSIX: a device is a Unix-domain
// socket served by a driver stand-in (devsock_protocol.h, devsock_client.h);
// a handle is one connection.  Handles are table entries, never reused, so a stale or made-up
// handle fails with error 6 instead of reaching another connection.  Device
// buffers are pages of a shared memory file each: a large input that lies
// in one reaches the driver as that file and an offset, and the driver
// copies it once, as buffered device I/O copies once on Windows.
#include "platform/device.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/platform.h"
#include "platform/posix/devsock_client.h"
#include "platform/posix/kobject.h"
#include "platform/posix/private_folder.h"

namespace plat {
namespace {

namespace ds = devsock;

constexpr int kSocketBufferBytes = 4 << 20;
constexpr uint32_t kFileReadAccess = 1, kFileWriteAccess = 2;

struct Connection {
    std::mutex mutex;  // one request at a time on a connection
    std::string folder;
    std::string path;
    uint32_t access = 0;
    int fd = -1;
    // The framing broke because a caller's buffer could not be read, or the
    // driver closed the connection while it was idle: the next request
    // connects again.  A lost driver is not reconnected.
    bool reconnect = false;
    bool lost = false;

    ~Connection() {
        if (fd >= 0) ::close(fd);
    }
};

std::mutex g_tableMutex;
std::unordered_map<DeviceHandle, std::shared_ptr<Connection>> g_table;
DeviceHandle g_nextHandle = 0x104;

// The device buffers: start address -> the shared memory file (-1 for
// private memory) and its size.
struct SharedRegion {
    int file;
    size_t size;
};
std::mutex g_regionMutex;
std::map<uintptr_t, SharedRegion> g_regions;

// The file of the device buffer that holds [data, data + size), with the
// offset of data in it; -1 when no device buffer holds it all.
int FindRegion(const void* data, size_t size, uint64_t* offset) {
    const auto address = reinterpret_cast<uintptr_t>(data);
    std::lock_guard<std::mutex> hold(g_regionMutex);
    auto it = g_regions.upper_bound(address);
    if (it == g_regions.begin()) return -1;
    --it;
    const uintptr_t at = address - it->first;
    if (at > it->second.size || size > it->second.size - at) return -1;
    *offset = at;
    return it->second.file;
}

std::shared_ptr<Connection> Find(DeviceHandle device) {
    std::lock_guard<std::mutex> hold(g_tableMutex);
    auto it = g_table.find(device);
    return it == g_table.end() ? nullptr : it->second;
}

// Connects to the socket in the device folder; returns the fd or -1 with a
// Win32 error in *error.  A folder that someone else could change is
// refused with 5: whoever can write there could stand in for the driver.
int ConnectSocket(const std::string& folder, const std::string& path, uint32_t* error) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        *error = errno == ENOENT ? kErrorFileNotFound : kErrorAccessDenied;
        return -1;
    }
    if (!posix::IsPrivateFolder(folder)) {
        *error = posix::RefuseFolder(folder, kErrorAccessDenied);
        return -1;
    }
    uint32_t refused = 0;
    int fd = ds::OpenConnection(path, &refused);
    if (fd < 0) {
        if (refused != 0) {
            *error = refused;  // the driver is at its bound of connections
        } else if (errno == ENAMETOOLONG) {
            *error = kErrorFilenameExcedRange;
        } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            *error = kErrorNotEnoughMemory;
        } else {
            *error = errno == EACCES || errno == EPERM ? kErrorAccessDenied : kErrorFileNotFound;
        }
        return -1;
    }
    int size = kSocketBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

using ds::Io;
using ds::ReceiveAll;
using ds::SendAll;

bool Fail(uint32_t error) {
    SetLastError(error);
    return false;
}

bool LoseConnection(Connection& c, uint32_t error) {
    c.lost = true;
    return Fail(error);
}

// Runs one request on a connection whose mutex the caller holds.
bool Transact(Connection& c, uint32_t code, const void* input, uint32_t inputLength, void* output,
              uint32_t outputLength, uint32_t* returned) {
    if (c.lost) return Fail(kErrorInvalidHandle);
    if (ds::ClosedWhileIdle(c.fd)) c.reconnect = true;
    if (c.reconnect) {
        uint32_t error = 0;
        int fd = ConnectSocket(c.folder, c.path, &error);
        if (fd < 0) return LoseConnection(c, kErrorInvalidHandle);
        ::close(c.fd);
        c.fd = fd;
        c.reconnect = false;
    }
    ds::SharedInput where{0};
    const int file = inputLength >= ds::kSharedInputMinimum ? FindRegion(input, inputLength, &where.Offset) : -1;
    ds::RequestHeader request{ds::kRequestMagic, file >= 0 ? ds::kControlShared : ds::kControl,
                              code,              c.access,
                              inputLength,       outputLength};
    if (ds::SendHeader(c.fd, request, file) != Io::kDone) return LoseConnection(c, kErrorInvalidHandle);
    switch (file >= 0 ? SendAll(c.fd, &where, sizeof where) : SendAll(c.fd, input, inputLength)) {
    case Io::kDone:
        break;
    case Io::kFault:
        // The driver holds a partial request: drop this connection.
        ::shutdown(c.fd, SHUT_RDWR);
        c.reconnect = true;
        return Fail(kErrorNoAccess);
    case Io::kLost:
        return LoseConnection(c, kErrorInvalidHandle);
    }
    ds::ReplyHeader reply;
    if (ReceiveAll(c.fd, &reply, sizeof reply) != Io::kDone) return LoseConnection(c, kErrorInvalidHandle);
    if (reply.Magic != ds::kReplyMagic || reply.Returned > outputLength)
        return LoseConnection(c, kErrorGenFailure);
    size_t received = 0;
    switch (ReceiveAll(c.fd, output, reply.Returned, &received)) {
    case Io::kDone:
        break;
    case Io::kFault: {
        // Keep the framing: take the rest of the reply off the connection
        // (part of it may have landed before the fault), then fail.
        uint8_t scratch[4096];
        for (size_t left = reply.Returned - received; left > 0;) {
            size_t part = left < sizeof scratch ? left : sizeof scratch;
            if (ReceiveAll(c.fd, scratch, part) != Io::kDone) return LoseConnection(c, kErrorInvalidHandle);
            left -= part;
        }
        return Fail(kErrorInvalidUserBuffer);
    }
    case Io::kLost:
        return LoseConnection(c, kErrorInvalidHandle);
    }
    if (returned != nullptr) *returned = reply.Returned;
    if (reply.Error != kErrorSuccess) return Fail(reply.Error);
    return true;
}

}  // namespace

DeviceHandle OpenDevice(const std::u16string& name, uint32_t access, uint32_t shareMode,
                        uint32_t disposition, uint32_t attributes) {
    (void)shareMode;
    (void)attributes;
    if (disposition != kOpenExisting) {
        SetLastError(kErrorInvalidParameter);
        return kInvalidDevice;
    }
    std::string file = ds::SocketFileName(Utf16ToUtf8(name));
    if (file.empty()) {
        SetLastError(kErrorFileNotFound);
        return kInvalidDevice;
    }
    auto c = std::make_shared<Connection>();
    posix::SetRefusalCause({});
    c->folder = posix::DeviceFolder();
    c->path = c->folder + "/" + file;
    c->access = ((access & kGenericRead) ? kFileReadAccess : 0) | ((access & kGenericWrite) ? kFileWriteAccess : 0);
    uint32_t error = 0;
    c->fd = ConnectSocket(c->folder, c->path, &error);
    if (c->fd < 0) {
        SetLastError(error);
        return kInvalidDevice;
    }
    std::lock_guard<std::mutex> hold(g_tableMutex);
    DeviceHandle handle = g_nextHandle;
    g_nextHandle += 4;
    g_table.emplace(handle, std::move(c));
    SetLastError(kErrorSuccess);
    return handle;
}

bool DeviceIoControl(DeviceHandle device, uint32_t code, const void* input, uint32_t inputLength,
                     void* output, uint32_t outputLength, uint32_t* returned) {
    if (returned != nullptr) *returned = 0;
    std::shared_ptr<Connection> c = Find(device);
    if (!c) return Fail(kErrorInvalidHandle);
    // A missing buffer of nonzero length cannot be read or written.
    if (input == nullptr && inputLength != 0) return Fail(kErrorNoAccess);
    if (output == nullptr && outputLength != 0) return Fail(kErrorInvalidUserBuffer);
    if (inputLength > ds::kMaxTransfer || outputLength > ds::kMaxTransfer) return Fail(kErrorInvalidParameter);
    std::lock_guard<std::mutex> hold(c->mutex);
    return Transact(*c, code, input, inputLength, output, outputLength, returned);
}

// A shared memory file of `size` bytes mapped for reading and writing, or
// null.  A file beyond the process's file size limit is never asked for:
// growing it would fail and raise SIGXFSZ.
void* MapSharedFile(size_t size, int* file) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)
        return nullptr;
    *file = ::memfd_create("vexnf-device-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (*file < 0) return nullptr;
    void* area = MAP_FAILED;
    // Sealed at its size: the driver may keep it mapped, since its pages
    // cannot go away under a copy.
    if (::ftruncate(*file, static_cast<off_t>(size)) == 0 &&
        ::fcntl(*file, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
        area = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, *file, 0);
    if (area != MAP_FAILED) return area;
    ::close(*file);
    return nullptr;
}

void* AllocateDeviceBuffer(size_t size) {
    if (size == 0) size = 1;
    int file = -1;
    void* area = MapSharedFile(size, &file);
    // Without a shared file the buffer is private memory; its requests go
    // over the socket.
    if (area == nullptr) area = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return nullptr;
    std::lock_guard<std::mutex> hold(g_regionMutex);
    g_regions[reinterpret_cast<uintptr_t>(area)] = SharedRegion{file, size};
    return area;
}

void FreeDeviceBuffer(void* buffer) {
    if (buffer == nullptr) return;
    SharedRegion region{};
    {
        std::lock_guard<std::mutex> hold(g_regionMutex);
        auto it = g_regions.find(reinterpret_cast<uintptr_t>(buffer));
        if (it == g_regions.end()) return;
        region = it->second;
        g_regions.erase(it);
    }
    ::munmap(buffer, region.size);
    if (region.file >= 0) ::close(region.file);
}

bool CloseDevice(DeviceHandle device) {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard<std::mutex> hold(g_tableMutex);
        auto it = g_table.find(device);
        if (it == g_table.end()) return Fail(kErrorInvalidHandle);
        c = std::move(it->second);
        g_table.erase(it);
    }
    // The socket closes when the last request that uses it has ended.
    return true;
}

}  // namespace plat
