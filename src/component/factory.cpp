// CreateVEXObject and the instance guard.
#include "component/factory.h"

#include <atomic>
#include <new>
#include <string>

#include "component/control.h"
#include "platform/sync.h"
#include "support/log.h"

namespace vex {
namespace {

std::atomic<plat::Module> gLibraryModule{nullptr};

// The guard slot and its owned flag; read by several threads without a lock.
std::atomic<plat::Handle> gGuard{nullptr};
std::atomic<bool> gGuardOwned{false};

plat::OnceFlag gObjectOnce;
std::atomic<BwCtrlImp*> gObject{nullptr};
std::atomic<bool> gObjectDestroyed{false};

void LogAlreadyRunning(unsigned line) {
    VEX_LOG_ERROR(u"%u VEX nf drv ctrl io is already running, can not start second instance\n", line);
}

}  // namespace

void OnProcessAttach(plat::Module module) { gLibraryModule.store(module); }

plat::Module LibraryModule() {
    plat::Module module = gLibraryModule.load();
    return module ? module : plat::SelfModule();
}

void RetireInstanceGuard() {
    gObjectDestroyed.store(true);
    GiveInstanceGuardBack();
}

int32_t TakeInstanceGuard() {
    VEX_LOG_INFO(u"==>%u\n", __LINE__);
    if (gObjectDestroyed.load()) {
        LogAlreadyRunning(__LINE__);
        return VEX_E_FAIL;
    }
    // The slot is not cleared here: it holds a handle only while a guard is
    // held or being taken (by this or another thread), and clearing it would
    // lose that handle, so that the guard could never be given back.  Every
    // failing path below leaves the slot as it found it.
    plat::OwnedHandle mutex = plat::CreateMutexRestricted(kInstanceGuardName);
    uint32_t error = plat::GetLastError();
    if (error == plat::kErrorAlreadyExists || error == plat::kErrorAccessDenied) {
        // Refused because another account made or can change the guard (or,
        // on POSIX, its folder): that is no second instance, and the log
        // says what was found, so that an administrator sees the cause.
        const std::string cause = error == plat::kErrorAccessDenied ? plat::LastRefusalCause() : std::string();
        mutex.Reset();
        if (cause.empty())
            LogAlreadyRunning(__LINE__);
        else
            VEX_LOG_ERROR(u"%u VEX nf drv ctrl instance guard refused, error %u: %s\n", __LINE__, error,
                          plat::Utf8ToUtf16(cause).c_str());
        return VEX_E_FAIL;
    }
    if (!mutex) {
        VEX_LOG_ERROR(u"%u VEX nf drv ctrl instance mutex create error\n", __LINE__);
        return VEX_E_FAIL;
    }
    gGuard.store(mutex.Get());
    plat::MutexHold hold(mutex.Get(), 0);
    if (hold.Owns()) {
        // Owned until the process ends (or the guard is given back): the
        // slot takes the handle over.
        hold.Keep();
        mutex.Release();
        gGuardOwned.store(true);
        return VEX_S_OK;
    }
    VEX_LOG_ERROR(u"%u  VEX nf drv ctrl sevice is already running, can not start second instance:%u\n", __LINE__,
                  plat::GetLastError());
    gGuard.store(nullptr);
    return VEX_E_FAIL;
}

void GiveInstanceGuardBack() {
    plat::OwnedHandle mutex(gGuard.exchange(nullptr));
    if (gGuardOwned.exchange(false) && mutex) plat::ReleaseMutex(mutex.Get());
}

int32_t CreateVEXObjectImpl(const VEX_GUID* iid, void** out) {
    if (TakeInstanceGuard() < 0) {
        plat::OutputDebugStringA("nf drvier control is already exist,can not running again\n");
        return VEX_E_INSTANCE_HELD;
    }
    if (!IsAcceptedInterface(iid)) {
        GiveInstanceGuardBack();
        return VEX_E_NOINTERFACE;
    }
    try {
        plat::CallOnce(gObjectOnce, [] {
            auto* object = new BwCtrlImp;
            object->OnTornDown(RetireInstanceGuard);
            object->Arm();
            gObject.store(object);
        });
    } catch (...) {
        // Creation failed (memory exhausted): the once-flag stays unset, the
        // guard stays held; the caller gets a failure instead of an
        // exception across the export.
        VEX_LOG_ERROR(u"%u create control object error\n", __LINE__);
        return VEX_E_FAIL;
    }
    BwCtrlImp* object = gObject.load();
    object->AddRef();
    object->QueryInterface(iid, out);
    object->Release();
    return VEX_S_OK;
}

}  // namespace vex
