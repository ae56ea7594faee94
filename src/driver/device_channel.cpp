// Filter-device channel: handle life, request pattern and the rule requests.
#include "driver/device_channel.h"

#include <cstring>
#include <memory>
#include <new>

#include "driver/install.h"
#include "driver/rule_requests.h"
#include "platform/platform.h"
#include "rule_buffer_layout.h"
#include "rules/filter_rule.h"
#include "rules/rule_buffer.h"
#include "support/log.h"
#include "support/rwlock.h"

namespace vex {

namespace {

// Opens an existing device only, so a missing driver shows up as an invalid handle. Sharing read
// and write lets several handles to the device be open at once, such as those of several channels
// and the one ClearFirewallRules opens for itself.
plat::DeviceHandle OpenByName(const char16_t* name) {
    return plat::OpenDevice(name, plat::kGenericRead | plat::kGenericWrite,
                            plat::kFileShareRead | plat::kFileShareWrite, plat::kOpenExisting,
                            plat::kFileAttributeNormal);
}

}  // namespace

plat::DeviceHandle OpenFilterDevice() {
    plat::DeviceHandle handle = OpenByName(driver::kDeviceName);
    if (handle == plat::kInvalidDevice) handle = OpenByName(driver::kGlobalDeviceName);
    return handle;
}

// An invalid handle counts as gone in every case. The other four codes can also be a plain
// refusal, so they count only when a request has already succeeded on the handle: error 5 on a
// fresh handle gives false and the handle stays open, while the same error after a success gives
// true.
bool DeviceGoneError(uint32_t error, bool servedBefore) {
    switch (error) {
    case plat::kErrorInvalidHandle:
        return true;
    case plat::kErrorAccessDenied:
    case plat::kErrorNotReady:
    case plat::kErrorDeviceNotConnected:
    case plat::kErrorDeviceRemoved:
        return servedBefore;
    default:
        return false;
    }
}

namespace {
// The channels of the process, linked through their own fields; guarded by
// the device lock.
DeviceChannel* g_channels = nullptr;
}  // namespace

void CloseAllChannels() {
    CAutoRWLock hold(DeviceLock(), CAutoRWLock::kWrite);
    // The channels stay linked and only lose their handles, so each can open the device again
    // later. The write hold keeps the list still during the walk and waits for requests running
    // under the read side.
    for (DeviceChannel* channel = g_channels; channel != nullptr; channel = channel->next_) channel->CloseHeld();
}

DeviceChannel::DeviceChannel() : DeviceChannel([] { return InstallNetFwDriver(); }) {}

// Links the new channel in at the head of the list. The device is not opened here; the first
// GetDevice does that.
DeviceChannel::DeviceChannel(Installer installer) : installer_(std::move(installer)) {
    CAutoRWLock hold(DeviceLock(), CAutoRWLock::kWrite);
    next_ = g_channels;
    if (next_ != nullptr) next_->previous_ = this;
    g_channels = this;
}

DeviceChannel::~DeviceChannel() {
    // No request can run on a channel that is being destroyed.
    CAutoRWLock hold(DeviceLock(), CAutoRWLock::kWrite);
    if (previous_ != nullptr) previous_->next_ = next_;
    else g_channels = next_;
    if (next_ != nullptr) next_->previous_ = previous_;
    CloseHeld();
}

// The first look at the handle takes no lock, which keeps the usual case cheap. The second look,
// under the write hold, is needed because another thread may have opened the device while this one
// waited; without it that handle would be overwritten and leak.
plat::DeviceHandle DeviceChannel::GetDevice() {
    plat::DeviceHandle handle = Handle();
    if (handle != plat::kInvalidDevice) return handle;
    CAutoRWLock hold(DeviceLock(), CAutoRWLock::kWrite);
    handle = Handle();
    if (handle != plat::kInvalidDevice) return handle;
    // Counted once per attempt, even when the opening fails or needs the installer, so a request
    // can later tell whether the handle it used is still the current one.
    ++opening_;
    served_.store(false, std::memory_order_release);
    handle = OpenFilterDevice();
    handle_.store(handle, std::memory_order_release);
    if (handle == plat::kInvalidDevice) {
        // The driver is missing: install it (again, at every attempt) and
        // open once more, whatever comes of it.
        if (installer_) installer_();
        // A second failure stores the invalid handle, so the next call goes through opening and
        // installing again.
        handle_.store(OpenFilterDevice(), std::memory_order_release);
    } else {
        VEX_LOG_INFO(u"%u nf already open\n", __LINE__);
    }
    return Handle();
}

void DeviceChannel::CloseDevice() {
    CAutoRWLock hold(DeviceLock(), CAutoRWLock::kWrite);
    CloseHeld();
}

// The exchange hands the handle to one caller and leaves the invalid value behind, so closing an
// already closed channel does nothing.
void DeviceChannel::CloseHeld() {
    plat::LastErrorScope keep;
    served_.store(false, std::memory_order_release);
    plat::DeviceHandle handle = handle_.exchange(plat::kInvalidDevice);
    if (handle != plat::kInvalidDevice) plat::CloseDevice(handle);
}

DeviceChannel::Status DeviceChannel::Run(const std::function<bool(plat::DeviceHandle)>& send, bool* succeeded,
                                         OnGone onGone) {
    *succeeded = false;
    if (GetDevice() == plat::kInvalidDevice) return Status::kNoDevice;
    Outcome outcome;
    if (!SendHeld(send, &outcome)) return Status::kClosed;
    if (!outcome.succeeded && CloseIfGone(outcome) && onGone == OnGone::kSendAgain) {
        // The device came back (a driver restart) or never left (its handles
        // were dropped): the request goes once more on a handle opened now.
        // When the device cannot be opened, or the handle is closed again in
        // between, the first failure stands.
        const uint32_t firstError = outcome.error;
        if (GetDevice() != plat::kInvalidDevice && SendHeld(send, &outcome)) {
            if (!outcome.succeeded) CloseIfGone(outcome);
        } else {
            plat::SetLastError(firstError);
        }
    }
    *succeeded = outcome.succeeded;
    return Status::kSent;
}

// The handle is read again under the read hold because it may have been closed since GetDevice
// returned. While the hold lasts no writer can close it, so it stays valid for the whole of send.
bool DeviceChannel::SendHeld(const std::function<bool(plat::DeviceHandle)>& send, Outcome* outcome) {
    CAutoRWLock hold(DeviceLock(), CAutoRWLock::kRead);
    plat::DeviceHandle handle = Handle();
    if (handle == plat::kInvalidDevice) return false;
    outcome->opening = opening_;
    // Taken before send runs, so that a request's own success does not count as earlier service.
    outcome->servedBefore = HandleServed();
    outcome->succeeded = send(handle);
    if (outcome->succeeded) {
        served_.store(true, std::memory_order_release);
    } else {
        outcome->error = plat::GetLastError();
    }
    return true;
}

bool DeviceChannel::CloseIfGone(const Outcome& outcome) {
    if (!DeviceGoneError(outcome.error, outcome.servedBefore)) return false;
    plat::LastErrorScope keep;
    CAutoRWLock hold(DeviceLock(), CAutoRWLock::kWrite);
    // Another request may have closed it already, and a later one opened
    // the device again: that handle is not this request's to close.
    if (opening_ == outcome.opening) CloseHeld();
    return true;
}

namespace {

DeviceBuffer NewDeviceBuffer(uint32_t size) {
    return DeviceBuffer(static_cast<uint8_t*>(plat::AllocateDeviceBuffer(size)));
}

}  // namespace

DeviceBuffer RuleBufferSpare::Take(uint32_t size, uint32_t* capacity, RuleBufferMemo* memo) {
    if (memo) memo->Forget();
    {
        plat::LockGuard hold(mutex_);
        if (buffer_ && capacity_ >= size) {
            *capacity = capacity_;
            capacity_ = 0;
            if (memo) *memo = std::move(memo_);
            memo_.Forget();
            return std::move(buffer_);
        }
        buffer_.reset();  // too small: gone before the larger block is made
        memo_.Forget();
        capacity_ = 0;
    }
    *capacity = size;
    DeviceBuffer buffer = NewDeviceBuffer(size);
    // A new device buffer is zero-filled: the writer need not zero it again.
    if (memo && buffer) {
        memo->Buffer = buffer.get();
        memo->Zeroed = true;
    }
    return buffer;
}

// Half the capacity or less counts as a small request: with 1000 bytes, 500 used adds one to the
// run and 501 resets it to zero. The eighth in a row lets the buffer go.
void RuleBufferSpare::Give(DeviceBuffer buffer, uint32_t capacity, uint32_t used, RuleBufferMemo memo) {
    plat::LockGuard hold(mutex_);
    smallRequests_ = used <= capacity / 2 ? smallRequests_ + 1 : 0;
    if (smallRequests_ >= kShrinkAfter) {
        smallRequests_ = 0;
        return;  // freed with `buffer`
    }
    // After a Take the held capacity is 0, so the returned buffer is normally kept. When two
    // requests overlapped, the larger buffer stays and the other is freed.
    if (capacity > capacity_) {
        buffer_ = std::move(buffer);
        capacity_ = capacity;
        // A memo holds only for the buffer it was made for.
        memo_ = memo.Buffer == buffer_.get() ? std::move(memo) : RuleBufferMemo{};
    }
}

uint32_t RuleBufferSpare::Capacity() const {
    plat::LockGuard hold(mutex_);
    return capacity_;
}

SetRulesRequest::~SetRulesRequest() { Release(); }

void SetRulesRequest::Release() {
    if (buffer_ && spare_) spare_->Give(std::move(buffer_), capacity_, length_, std::move(memo_));
    memo_.Forget();
    buffer_.reset();
    capacity_ = 0;
    length_ = 0;
}

template <class Write>
int32_t SetRulesRequest::Build(uint32_t size, size_t count, const Write& write) {
    // Hands back the buffer of an earlier Build first, so that the same request can reuse it
    // through the spare.
    Release();
    result_ = VEX_S_OK;
    // A size no larger than the header means there are no rules. The buffer stays null and the
    // length 0, and Send passes exactly that to the driver as the clear request.
    if (size <= VEX_RB_HEADER_SIZE) {
        VEX_LOG_ERROR(u"clear rules %u\n", __LINE__);  // error level on purpose, though nothing failed
        return result_;
    }
    uint32_t capacity = size;
    RuleBufferMemo memo;
    DeviceBuffer buffer = spare_ ? spare_->Take(size, &capacity, &memo) : NewDeviceBuffer(size);
    if (!buffer) return result_ = VEX_E_BUFFER_TOO_SMALL;
    VEX_LOG_INFO(u"set filter rule size:%u\n", static_cast<uint32_t>(count));
    uint32_t needed = 0;
    // The writer is given the size of this set, not the capacity, since a reused spare may be
    // larger.
    result_ = write(buffer.get(), size, &needed, &memo);
    if (result_ < 0) {
        VEX_LOG_ERROR(u"%u\n", __LINE__);
        // A failed write used nothing, so it is given back with 0 used bytes and counts as a small
        // request.
        if (spare_) spare_->Give(std::move(buffer), capacity, 0, std::move(memo));
        return result_;
    }
    // The request carries the size of the whole set; the blocks of rules
    // that validation left out are not written: send zeros there, not stale
    // heap bytes.
    if (needed < size) std::memset(buffer.get() + needed, 0, size - needed);
    // For a set of 1000 bytes in a 4096-byte spare, of which the writer filled 800, bytes 800 to
    // 999 are zeroed, the length is 1000 and the capacity stays 4096 for the spare's bookkeeping.
    buffer_ = std::move(buffer);
    memo_ = std::move(memo);
    capacity_ = capacity;
    length_ = size;
    return result_;
}

int32_t SetRulesRequest::Build(RuleArray& rules) {
    return Build(RuleBufferSize(&rules), rules.Rules.size(),
                 [&](void* buffer, uint32_t size, uint32_t* needed, RuleBufferMemo* memo) {
                     return SerializeFilterRule(&rules, buffer, size, needed, memo);
                 });
}

int32_t SetRulesRequest::Build(const SettledRuleSet& rules) {
    return Build(RuleBufferSize(rules), rules.Rules.size(),
                 [&](void* buffer, uint32_t size, uint32_t* needed, RuleBufferMemo* memo) {
                     return SerializeSettledRules(rules, buffer, size, needed, memo);
                 });
}

int32_t SetRulesRequest::Send(plat::DeviceHandle handle) const {
    // This check must come first: a failed Build leaves a null buffer and length 0, which would
    // otherwise go out as a request to clear the rules.
    if (result_ < 0) return result_;
    if (handle == plat::kInvalidDevice) {
        VEX_LOG_ERROR(u"%u\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    VEX_LOG_INFO(u"device io control: input buffer:%p input size:%u\n", static_cast<void*>(buffer_.get()),
                 length_);
    uint32_t returned = 0;
    if (!plat::DeviceIoControl(handle, NFDRV_IOCTL_SET_RULES, buffer_.get(), length_, nullptr, 0, &returned)) {
        uint32_t error = plat::GetLastError();
        VEX_LOG_ERROR(u"%u set filter rule error:%u\n", __LINE__, error);
        // Set again because logging may have changed it, and SendHeld reads it right after send
        // returns.
        plat::SetLastError(error);  // the channel decides on it
        return VEX_E_FAIL;
    }
    // Returns the build's result, so a 1 for dropped rules still reaches the caller after a
    // successful request.
    return result_;
}

int32_t ReadModuleRules(plat::DeviceHandle handle, void* buffer, uint32_t size, uint32_t* returned,
                        uint32_t moduleId) {
    if (returned != nullptr) *returned = 0;
    if (handle == plat::kInvalidDevice) {
        VEX_LOG_ERROR(u"%u device is invalid\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    if (buffer == nullptr) {
        VEX_LOG_ERROR(u"%u rule is empty\n", __LINE__);
        return VEX_E_INVALIDARG;
    }
    uint32_t count = 0;
    // The module ID is the whole input, and the rules come back in the caller's buffer.
    if (!plat::DeviceIoControl(handle, NFDRV_IOCTL_READ_MODULE, &moduleId, sizeof moduleId, buffer, size,
                               &count)) {
        uint32_t error = plat::GetLastError();
        VEX_LOG_ERROR(u"%u call nf function on device error\n", __LINE__);
        plat::SetLastError(error);
        return VEX_E_FAIL;
    }
    if (returned != nullptr) *returned = count;
    return 0;
}

int32_t ClearFirewallRules() {
    // This handle belongs to no channel, so CloseAllChannels does not reach it and it must be
    // closed here on both outcomes.
    plat::DeviceHandle handle = OpenFilterDevice();
    if (handle == plat::kInvalidDevice) {
        VEX_LOG_ERROR(u"%u\n", __LINE__);
        return VEX_E_FAIL;
    }
    VEX_LOG_ERROR(u"%u nf already open\n", __LINE__);  // error level on purpose (GetDevice logs it at info)
    int32_t result = 0;
    if (!SendClearRequest(handle)) {
        VEX_LOG_ERROR(u"%u error:%u\n", __LINE__, plat::GetLastError());
        result = VEX_E_FAIL;
    } else {
        VEX_LOG_INFO(u"%u SUCCESS!\n", __LINE__);
    }
    plat::CloseDevice(handle);
    return result;
}

}  // namespace vex
