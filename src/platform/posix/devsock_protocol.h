// Wire protocol between the POSIX device backend and the filter-driver
// stand-in daemon.  Each device name is a Unix-domain stream socket in the
// device folder; one connection is one open handle.  A request is a
// RequestHeader followed by InputLength bytes; the reply is a ReplyHeader
// followed by Returned bytes (never more than the request's OutputCapacity).
// Requests on one connection are served one after the other.  Both sides
// refuse lengths above kMaxTransfer and drop a connection that breaks the
// framing.
#pragma once

#include <cstdint>
#include <string>

namespace plat::devsock {

constexpr uint32_t kRequestMagic = 0x52445856u;  // "VXDR"
constexpr uint32_t kReplyMagic = 0x50445856u;    // "VXDP"
constexpr uint32_t kMaxTransfer = 64u << 20;     // bytes in either direction

enum Kind : uint32_t {
    kControl = 1,  // a device control request, served by the driver core
    kStatus = 2,   // the daemon's state as "key=value\n" text in the reply bytes
};

struct RequestHeader {
    uint32_t Magic;           // kRequestMagic
    uint32_t Kind;            // Kind
    uint32_t Code;            // control code
    uint32_t Access;          // access of the handle: 1 read, 2 write
    uint32_t InputLength;     // bytes that follow
    uint32_t OutputCapacity;  // bytes the caller can take back
};

struct ReplyHeader {
    uint32_t Magic;     // kReplyMagic
    uint32_t Error;     // Win32 error number, 0 on success
    uint32_t Returned;  // bytes that follow
};

static_assert(sizeof(RequestHeader) == 24 && sizeof(ReplyHeader) == 12, "frame layout");

// File name of a device's socket: every byte of the UTF-8 name outside
// [A-Za-z0-9_-] becomes %XX, so no name can reach outside the folder.
// Empty for an empty name.
inline std::string SocketFileName(const std::string& utf8Name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : utf8Name) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '_' || c == '-';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The device folder: the setting VEX_DEVICE_DIR, else /tmp/vexnf-devices-<uid>.
inline std::string DefaultDeviceDirectory(const std::string& setting, unsigned long uid) {
    if (!setting.empty()) return setting;
    return "/tmp/vexnf-devices-" + std::to_string(uid);
}

}  // namespace plat::devsock
