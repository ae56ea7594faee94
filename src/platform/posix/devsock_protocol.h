// Wire protocol between the POSIX device backend and the filter-driver
// stand-in daemon.  Each device name is a Unix-domain stream socket in the
// device folder; one connection is one open handle.  The driver opens every
// connection with a Greeting: Error 0 when it takes the connection, else
// the error the open fails with (the driver is at its bound of connections).
// A request is a RequestHeader followed by InputLength bytes; the reply is a
// ReplyHeader followed by Returned bytes (never more than the request's
// OutputCapacity).  A large input may instead stay in a shared memory file
// of the client (kControlShared): the file goes with the header as the
// socket's ancillary data (SCM_RIGHTS) and a SharedInput follows the header
// in place of the bytes; the driver copies the input out of the file before
// it looks at it, since the client could still change it.  Requests on one
// connection are served one after the other.  Both sides refuse lengths
// above kMaxTransfer and drop a connection that breaks the framing.  A
// connection with no request under way for a while is closed by the driver
// after a Farewell; the client's handle loses nothing by that, and its next
// request goes on a new connection (a driver that died sends none).
#pragma once

#include <cstdint>
#include <string>

namespace plat::devsock {

constexpr uint32_t kRequestMagic = 0x52445856u;   // "VXDR"
constexpr uint32_t kReplyMagic = 0x50445856u;     // "VXDP"
constexpr uint32_t kGreetingMagic = 0x47445856u;  // "VXDG"
constexpr uint32_t kFarewellMagic = 0x46445856u;  // "VXDF"
constexpr uint32_t kMaxTransfer = 64u << 20;      // bytes in either direction
// Inputs at least this long go through a shared memory file when the
// caller's buffer lies in one (plat::AllocateDeviceBuffer).
constexpr uint32_t kSharedInputMinimum = 64u << 10;

enum Kind : uint32_t {
    kControl = 1,        // a device control request, served by the driver core
    kStatus = 2,         // the daemon's state as "key=value\n" text in the reply bytes
    kControlShared = 3,  // kControl with its input in the attached shared memory file
};

struct RequestHeader {
    uint32_t Magic;           // kRequestMagic
    uint32_t Kind;            // Kind
    uint32_t Code;            // control code
    uint32_t Access;          // access of the handle: 1 read, 2 write
    uint32_t InputLength;     // bytes that follow (kControlShared: bytes in the file)
    uint32_t OutputCapacity;  // bytes the caller can take back
};

// Follows a kControlShared header: where the input starts in the file.
struct SharedInput {
    uint64_t Offset;
};

struct ReplyHeader {
    uint32_t Magic;     // kReplyMagic
    uint32_t Error;     // Win32 error number, 0 on success
    uint32_t Returned;  // bytes that follow
};

struct Greeting {
    uint32_t Magic;  // kGreetingMagic
    uint32_t Error;  // 0: the connection is served; else the error of the refused open
};

// Sent by the driver before it closes an idle connection.
struct Farewell {
    uint32_t Magic;  // kFarewellMagic
};

static_assert(sizeof(RequestHeader) == 24 && sizeof(ReplyHeader) == 12 && sizeof(SharedInput) == 8 &&
                  sizeof(Greeting) == 8 && sizeof(Farewell) == 4,
              "frame layout");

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

}  // namespace plat::devsock
