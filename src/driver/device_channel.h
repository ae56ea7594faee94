// The filter-device channel of the control object: the device handle, opened
// on demand (installing the driver when the device is missing) and dropped
// after a request fails because the device went away (DeviceGoneError) and
// before the library installs, updates or removes the driver itself; the
// request pattern every user of the handle follows; the two rule requests;
// the six small driver values.
//
// Locking: the process-wide device lock (support/rwlock.h) is held for
// writing while the handle is opened or closed and for reading around every
// request.  Opening runs the driver installation with the device lock held,
// so the order is always device lock, then installer lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "VEXNfDrvCtrlIO.h"
#include "nfdrv_interface.h"
#include "platform/device.h"
#include "platform/platform.h"
#include "platform/sync.h"
#include "rules/filter_rule.h"
#include "rules/rule_buffer.h"

namespace vex {

namespace driver {
// The filter device's names (nfdrv_interface.h), tried in this order.
constexpr const char16_t* kDeviceName = u"" NFDRV_DEVICE_NAME;
constexpr const char16_t* kGlobalDeviceName = u"" NFDRV_GLOBAL_DEVICE_NAME;
}  // namespace driver

// Opens the filter device by its two names in order, read and write access,
// shared, existing device only; kInvalidDevice when neither opens.  No
// installation, no message.
plat::DeviceHandle OpenFilterDevice();

// True for the system errors with which a request fails once the device
// behind an open handle is gone (stopped, removed, reinstalled): 6, and on a
// handle that has served before, 5 (as Wine answers for a removed device),
// 21 (not ready), 1167 (not connected) and 1617 (removed).
bool DeviceGoneError(uint32_t error, bool servedBefore);

// Closes the handle of every channel of the process, so that the driver can
// stop and the next request opens the device afresh.  The library's own
// installation, update and removal of the driver run it first.  Takes the
// device lock for writing.
void CloseAllChannels();

// A rule buffer in device buffer memory (plat::AllocateDeviceBuffer), so
// that the driver takes it with one copy.
struct DeviceBufferFree {
    void operator()(uint8_t* buffer) const { plat::FreeDeviceBuffer(buffer); }
};
using DeviceBuffer = std::unique_ptr<uint8_t[], DeviceBufferFree>;

// The rule buffer kept from one set-rules request to the next, so that a
// push writes into memory already mapped instead of a fresh block (a block
// of many megabytes is mapped page by page as the writer first touches it,
// and freed again after every push).  It keeps the largest size asked for;
// a spare too small is freed before a larger block is made, so that a push
// never holds more than one buffer.  After kShrinkAfter requests in a row
// that used at most half of it, it is freed: a set that became small does
// not hold a large block for ever.  Beside the buffer it keeps the memo of
// what the last push wrote into it (RuleBufferMemo), so that the next push
// of the same layout leaves alone what is zero already; a new buffer comes
// with the memo of a zero-filled one, a buffer freed with none.
class RuleBufferSpare {
public:
    static constexpr uint32_t kShrinkAfter = 8;

    // A buffer of at least `size` bytes: the spare when it is large enough,
    // else a new one (null when it cannot be made); its size in *capacity,
    // the memo of its bytes in *memo (when asked for).
    DeviceBuffer Take(uint32_t size, uint32_t* capacity, RuleBufferMemo* memo = nullptr);
    // Keeps the buffer of a request that used `used` bytes of it, with the
    // memo of what is in it now.
    void Give(DeviceBuffer buffer, uint32_t capacity, uint32_t used, RuleBufferMemo memo = {});
    // The size of the spare held now (0: none).
    uint32_t Capacity() const;

private:
    mutable plat::Mutex mutex_;
    DeviceBuffer buffer_;
    RuleBufferMemo memo_;
    uint32_t capacity_ = 0;
    uint32_t smallRequests_ = 0;
};

class DeviceChannel {
public:
    // The driver installation run by GetDevice when the device is missing;
    // its result is not looked at.
    using Installer = std::function<int32_t()>;

    // Installs through the installer library (InstallNetFwDriver).
    DeviceChannel();
    explicit DeviceChannel(Installer installer);
    ~DeviceChannel();  // closes the handle
    DeviceChannel(const DeviceChannel&) = delete;
    DeviceChannel& operator=(const DeviceChannel&) = delete;

    // The handle, opening the device (and installing the driver when both
    // names are missing) unless it is open; kInvalidDevice when that fails.
    plat::DeviceHandle GetDevice();
    // Closes the handle if it is open; the next GetDevice opens again.
    void CloseDevice();
    // True when a request has succeeded on the handle open now.
    bool HandleServed() const { return served_.load(std::memory_order_acquire); }
    // The handle as it stands, without opening.
    plat::DeviceHandle Handle() const { return handle_.load(std::memory_order_acquire); }
    // The rule buffer kept between the pushes of this channel's object.
    RuleBufferSpare& Spare() { return spare_; }

    enum class Status {
        kNoDevice,  // GetDevice gave no handle; send was not called
        kClosed,    // the handle was closed before the read hold; send was not called
        kSent,      // send ran on the handle
    };

    // What a request does when it fails because the device behind a handle
    // that served went away (DeviceGoneError): the handle is closed in
    // either case.
    enum class OnGone {
        kFail,       // the call fails; the next request opens the device afresh
        kSendAgain,  // opens the device afresh and sends once more: only for a
                     // request the driver may take twice with the same effect
    };

    // The request pattern: GetDevice, hold the device lock for reading, read
    // the handle again, run send(handle) (true when the request succeeded),
    // release; when send failed with a last system error that says the
    // device went away (DeviceGoneError), close that handle, so that the next
    // request opens the device afresh (a refusal that persists shows up
    // again on the new handle), and with kSendAgain open it now and run send
    // once more: only that second outcome is the call's.  Nothing is logged
    // here; the last error stays the last request's.
    template <typename Send>
    Status Request(Send&& send, bool* succeeded, OnGone onGone = OnGone::kFail) {
        return Run([&](plat::DeviceHandle h) { return send(h); }, succeeded, onGone);
    }

private:
    struct Outcome {
        bool succeeded = false;
        uint32_t error = 0;         // the last error after a failed send
        uint32_t opening = 0;       // which opening of the device the handle was
        bool servedBefore = false;  // a request had succeeded on it before
    };
    Status Run(const std::function<bool(plat::DeviceHandle)>& send, bool* succeeded, OnGone onGone);
    // Runs send under the read side; false when the handle was closed.
    bool SendHeld(const std::function<bool(plat::DeviceHandle)>& send, Outcome* outcome);
    // Closes the handle of a failed request when its error says the device
    // went away and the handle is still the one the request used; true when
    // the error says so.
    bool CloseIfGone(const Outcome& outcome);
    // Under the device lock held for writing.
    void CloseHeld();

    friend void CloseAllChannels();

    std::atomic<plat::DeviceHandle> handle_{plat::kInvalidDevice};
    std::atomic<bool> served_{false};
    uint32_t opening_ = 0;  // counts the openings; written under the device lock held for writing
    Installer installer_;
    RuleBufferSpare spare_;
    // The process's channels (CloseAllChannels), under the device lock.
    DeviceChannel* previous_ = nullptr;
    DeviceChannel* next_ = nullptr;
};

// --- Rule requests (callers hold the device lock for reading) ---------------

// The set-rules request: replaces the driver's rule set with a RuleBuffer,
// or clears it with no input for an empty set.  Two steps, so that the
// buffer can be written where its rules are guarded and sent later under the
// device lock alone: Build writes the buffer (none for an empty set: "clear
// rules"; else "set filter rule size" and the writer, which normalises the
// ports of a RuleArray's rules in place), Send sends it.
class SetRulesRequest {
public:
    // With a spare, the buffer is taken from it and given back at the end.
    explicit SetRulesRequest(RuleBufferSpare* spare = nullptr) : spare_(spare) {}
    ~SetRulesRequest();
    SetRulesRequest(const SetRulesRequest&) = delete;
    SetRulesRequest& operator=(const SetRulesRequest&) = delete;

    // From a RuleArray, through SerializeFilterRule.
    int32_t Build(RuleArray& rules);
    // From rules that validation keeps as they stand (SerializeSettledRules).
    int32_t Build(const SettledRuleSet& rules);
    // The build's negative result without sending; else 0 or 1 (rules
    // dropped by validation) on success, VEX_E_INVALIDARG for an invalid
    // handle, VEX_E_FAIL when the request fails (last error kept).  A
    // buffer that cannot be allocated is the build's VEX_E_BUFFER_TOO_SMALL.
    int32_t Send(plat::DeviceHandle handle) const;

private:
    template <class Write>
    int32_t Build(uint32_t size, size_t count, const Write& write);

    void Release();

    RuleBufferSpare* spare_;
    DeviceBuffer buffer_;
    RuleBufferMemo memo_;
    uint32_t capacity_ = 0;
    uint32_t length_ = 0;
    int32_t result_ = VEX_S_OK;
};

// Reads the driver's rules of one module into `buffer` (RuleBuffer layout).
// 0 with the bytes in *returned; VEX_E_INVALIDARG for an invalid handle or a
// missing buffer; VEX_E_FAIL when the request fails (*returned 0).
int32_t ReadModuleRules(plat::DeviceHandle handle, void* buffer, uint32_t size, uint32_t* returned,
                        uint32_t moduleId);

// Removes every driver rule on a device handle of its own (no installation,
// no control object): 0 or VEX_E_FAIL.
int32_t ClearFirewallRules();

}  // namespace vex
