// Win32 backend of the platform layer.
#include "platform/win32/win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/files.h"
#include "platform/platform.h"

namespace plat {

using win32::U;
using win32::W;

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wide characters");
// platform.h numbers errors and wait results as Win32 does.
static_assert(kErrorSuccess == ERROR_SUCCESS && kErrorInvalidFunction == ERROR_INVALID_FUNCTION &&
                  kErrorFileNotFound == ERROR_FILE_NOT_FOUND && kErrorAccessDenied == ERROR_ACCESS_DENIED &&
                  kErrorInvalidHandle == ERROR_INVALID_HANDLE &&
                  kErrorNotEnoughMemory == ERROR_NOT_ENOUGH_MEMORY && kErrorGenFailure == ERROR_GEN_FAILURE &&
                  kErrorInvalidParameter == ERROR_INVALID_PARAMETER &&
                  kErrorInsufficientBuffer == ERROR_INSUFFICIENT_BUFFER &&
                  kErrorModNotFound == ERROR_MOD_NOT_FOUND && kErrorProcNotFound == ERROR_PROC_NOT_FOUND &&
                  kErrorAlreadyExists == ERROR_ALREADY_EXISTS &&
                  kErrorFilenameExcedRange == ERROR_FILENAME_EXCED_RANGE &&
                  kErrorNotOwner == ERROR_NOT_OWNER && kErrorNoAccess == ERROR_NOACCESS &&
                  kErrorNoUnicodeTranslation == ERROR_NO_UNICODE_TRANSLATION &&
                  kErrorNotFound == ERROR_NOT_FOUND && kErrorTimeout == ERROR_TIMEOUT,
              "Win32 error numbers");
static_assert(kWaitObject0 == WAIT_OBJECT_0 && kWaitAbandoned == WAIT_ABANDONED && kWaitTimeout == WAIT_TIMEOUT &&
                  kWaitFailed == WAIT_FAILED && kInfinite == INFINITE,
              "Win32 wait results");

uint32_t GetLastError() { return ::GetLastError(); }
void SetLastError(uint32_t error) { ::SetLastError(error); }
void Sleep(uint32_t milliseconds) { ::Sleep(milliseconds); }

bool CloseHandle(Handle handle) { return ::CloseHandle(handle) != FALSE; }
uint32_t WaitForSingleObject(Handle handle, uint32_t milliseconds) {
    return ::WaitForSingleObject(handle, milliseconds);
}

namespace {

// The security of the named objects, in one place.  Full access for
// LocalSystem and Administrators only, protected from inheritance of other
// entries; other accounts may wait on the event (SYNCHRONIZE) or read the
// mapping (FILE_MAP_READ), and read the owner (READ_CONTROL) to check who
// made the object.  Handles are not inheritable.
constexpr wchar_t kMutexSecurity[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
constexpr wchar_t kEventSecurity[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00120000;;;WD)";
constexpr wchar_t kMappingSecurity[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00020004;;;WD)";

// What a watcher asks for when it opens an object made by another process.
constexpr DWORD kMutexWatchAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL;
constexpr DWORD kEventWatchAccess = SYNCHRONIZE | READ_CONTROL;
constexpr DWORD kMappingWatchAccess = FILE_MAP_READ | READ_CONTROL;

// A kind of named object: its descriptor and how its generic rights map to
// specific ones (the system's mapping of mutants, events and sections).
struct ObjectKind {
    const wchar_t* sddl;
    GENERIC_MAPPING generic;
};
constexpr ObjectKind kMutexKind{kMutexSecurity,
                                {STANDARD_RIGHTS_READ | 0x0001, STANDARD_RIGHTS_WRITE,
                                 STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, MUTEX_ALL_ACCESS}};
constexpr ObjectKind kEventKind{kEventSecurity,
                                {STANDARD_RIGHTS_READ | 0x0001, STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE,
                                 STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, EVENT_ALL_ACCESS}};
constexpr ObjectKind kMappingKind{kMappingSecurity,
                                  {STANDARD_RIGHTS_READ | SECTION_QUERY | SECTION_MAP_READ,
                                   STANDARD_RIGHTS_WRITE | SECTION_MAP_WRITE,
                                   STANDARD_RIGHTS_EXECUTE | SECTION_MAP_EXECUTE, SECTION_ALL_ACCESS}};

// Runs `create` with security attributes built from `sddl`; the last error
// is the one `create` left.
template <class Create>
HANDLE CreateSecured(const wchar_t* sddl, const Create& create) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
        return nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    HANDLE handle = create(&attributes);
    DWORD error = ::GetLastError();
    LocalFree(descriptor);
    ::SetLastError(error);
    return handle;
}

bool TokenHas(HANDLE token, TOKEN_INFORMATION_CLASS kind, PSID owner) {
    alignas(8) BYTE buffer[256];
    DWORD size = 0;
    if (!GetTokenInformation(token, kind, buffer, sizeof buffer, &size)) return false;
    PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid
                                 : reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner;
    return EqualSid(sid, owner) != FALSE;
}

thread_local std::string tlsRefusalCause;

std::string SidText(PSID sid) {
    LPWSTR text = nullptr;
    if (!sid || !ConvertSidToStringSidW(sid, &text)) return {};
    std::string out = Utf16ToUtf8(U(text));
    LocalFree(text);
    return out;
}

// True when the owner is LocalSystem, Administrators or this process's
// account: its user, or the default owner it gives new objects.
bool TrustedOwner(PSID owner) {
    if (!owner) return false;
    if (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) return true;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    const bool trusted = TokenHas(token, TokenUser, owner) || TokenHas(token, TokenOwner, owner);
    ::CloseHandle(token);
    return trusted;
}

ACCESS_MASK Mapped(ACCESS_MASK mask, const ObjectKind& kind) {
    GENERIC_MAPPING generic = kind.generic;
    MapGenericMask(&mask, &generic);
    return mask;
}

// An entry of a DACL in SDDL form, its mask in hex with generic rights
// mapped as the kind maps them: "(A;;0x001F0001;;;S-1-1-0)".
std::string AceText(const ACE_HEADER* header, const ObjectKind& kind) {
    char number[8];
    std::snprintf(number, sizeof number, "0x%02X", static_cast<unsigned>(header->AceType));
    std::string type = header->AceType == ACCESS_ALLOWED_ACE_TYPE  ? "A"
                       : header->AceType == ACCESS_DENIED_ACE_TYPE ? "D"
                                                                   : number;
    std::string flags;
    const struct {
        BYTE bit;
        const char* text;
    } kFlags[] = {{OBJECT_INHERIT_ACE, "OI"}, {CONTAINER_INHERIT_ACE, "CI"}, {NO_PROPAGATE_INHERIT_ACE, "NP"},
                  {INHERIT_ONLY_ACE, "IO"}, {INHERITED_ACE, "ID"}};
    for (const auto& f : kFlags)
        if (header->AceFlags & f.bit) flags += f.text;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE)
        return "(" + type + ";" + flags + ";;;;)";
    const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
    char mask[16];
    std::snprintf(mask, sizeof mask, "0x%08lX", static_cast<unsigned long>(Mapped(ace->Mask, kind)));
    return "(" + type + ";" + flags + ";" + mask + ";;;" + SidText(const_cast<DWORD*>(&ace->SidStart)) + ")";
}

// What the kind's own DACL grants `sid`, generic rights mapped: its entries
// for that trustee and for Everyone.
ACCESS_MASK OwnGrant(PACL own, PSID sid, const ObjectKind& kind) {
    ACCESS_MASK granted = 0;
    for (DWORD i = 0; own && i < own->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(own, i, &entry)) continue;
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        PSID trustee = const_cast<DWORD*>(&ace->SidStart);
        if (EqualSid(trustee, sid) || IsWellKnownSid(trustee, WinWorldSid)) granted |= Mapped(ace->Mask, kind);
    }
    return granted;
}

// Empty when the object's DACL grants nothing beyond the kind's own;
// otherwise what is too wide: the first entry that grants a trustee more
// than the kind's own grants it (or Everyone), an entry of a type that
// grants in ways not compared here, or a DACL that is missing (a null DACL
// grants everyone everything).  Denying entries only take rights away, and
// inherit-only ones do not apply to the object itself.
std::string TooWide(PACL dacl, const ObjectKind& kind) {
    if (!dacl) return "no DACL";
    PSECURITY_DESCRIPTOR ownDescriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kind.sddl, SDDL_REVISION_1, &ownDescriptor, nullptr))
        return "own DACL not built";
    BOOL present = FALSE, defaulted = FALSE;
    PACL own = nullptr;
    GetSecurityDescriptorDacl(ownDescriptor, &present, &own, &defaulted);
    std::string wide;
    for (DWORD i = 0; wide.empty() && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) {
            wide = "unreadable ACE";
            break;
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceFlags & INHERIT_ONLY_ACE || header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            wide = AceText(header, kind);
            continue;
        }
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        const ACCESS_MASK granted = Mapped(ace->Mask, kind);
        if (granted & ~OwnGrant(own, const_cast<DWORD*>(&ace->SidStart), kind)) wide = AceText(header, kind);
    }
    LocalFree(ownDescriptor);
    return wide;
}

// Why an object that this call did not make may not be used: empty when
// its owner can be trusted and its DACL grants nothing beyond the kind's
// own; else the refusal cause, "object NAME: owner SID" for an owner that
// cannot be trusted (or "unknown"), "object NAME: owner SID, too wide: ACE"
// for a DACL that grants more.  `required`: a security that cannot be read
// refuses it (false for a probe that may not read it: no cause then).
std::string Refusal(HANDLE object, const std::u16string& name, const ObjectKind& kind, bool required) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const std::string what = "object " + Utf16ToUtf8(name) + ": owner ";
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return required ? what + "unknown" : std::string();
    std::string ownerText = SidText(owner);
    if (ownerText.empty()) ownerText = "unknown";
    std::string cause;
    if (!TrustedOwner(owner)) {
        cause = what + ownerText;
    } else {
        const std::string wide = TooWide(dacl, kind);
        if (!wide.empty()) cause = what + ownerText + ", too wide: " + wide;
    }
    LocalFree(descriptor);
    return cause;
}

// The owned form of a handle just created or opened.  One that this call
// did not create is used only when Refusal finds nothing; the last error
// stays that of the call (0, 183), or becomes 5 with the refusal as the
// cause.  A creation refused with 5 by the object's own security (an object
// of that name exists and this account may not open it) asks `openToRead`
// for a handle that may read the owner and DACL: what Refusal finds with it
// is the cause; a trusted object (that of a privileged instance) or none
// readable leaves no cause.
template <class OpenToRead>
OwnedHandle Checked(HANDLE handle, bool opened, const std::u16string& name, const ObjectKind& kind,
                    const OpenToRead& openToRead) {
    // Taken first: the thread's first use of the cause may change it.
    DWORD error = ::GetLastError();
    tlsRefusalCause.clear();
    if (!handle) {
        if (error == ERROR_ACCESS_DENIED && !opened) {
            if (HANDLE probe = openToRead()) {
                tlsRefusalCause = Refusal(probe, name, kind, false);
                ::CloseHandle(probe);
            }
        }
        ::SetLastError(error);
        return {};
    }
    if (opened || error == ERROR_ALREADY_EXISTS) {
        tlsRefusalCause = Refusal(handle, name, kind, true);
        if (!tlsRefusalCause.empty()) {
            ::CloseHandle(handle);
            ::SetLastError(ERROR_ACCESS_DENIED);
            return {};
        }
    }
    ::SetLastError(error);
    return OwnedHandle(handle);
}

}  // namespace

std::string LastRefusalCause() {
    LastErrorScope keep;
    return tlsRefusalCause;
}

OwnedHandle CreateMutexRestricted(const std::u16string& name) {
    return Checked(CreateSecured(kMutexSecurity,
                                 [&](SECURITY_ATTRIBUTES* sa) { return ::CreateMutexW(sa, FALSE, W(name)); }),
                   false, name, kMutexKind, [&] { return ::OpenMutexW(READ_CONTROL, FALSE, W(name)); });
}

OwnedHandle OpenNamedMutex(const std::u16string& name) {
    return Checked(::OpenMutexW(kMutexWatchAccess, FALSE, W(name)), true, name, kMutexKind,
                   [] { return HANDLE(); });
}

bool ReleaseMutex(Handle mutex) { return ::ReleaseMutex(mutex) != FALSE; }

OwnedHandle CreateNamedEvent(const std::u16string& name) {
    return Checked(CreateSecured(kEventSecurity,
                                 [&](SECURITY_ATTRIBUTES* sa) { return ::CreateEventW(sa, TRUE, FALSE, W(name)); }),
                   false, name, kEventKind, [&] { return ::OpenEventW(READ_CONTROL, FALSE, W(name)); });
}

OwnedHandle OpenNamedEvent(const std::u16string& name) {
    return Checked(::OpenEventW(kEventWatchAccess, FALSE, W(name)), true, name, kEventKind,
                   [] { return HANDLE(); });
}

OwnedHandle CreateNamedMapping(const std::u16string& name, uint32_t size) {
    if (size == 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    return Checked(CreateSecured(kMappingSecurity,
                                 [&](SECURITY_ATTRIBUTES* sa) {
                                     return ::CreateFileMappingW(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, size,
                                                                 W(name));
                                 }),
                   false, name, kMappingKind, [&] { return ::OpenFileMappingW(READ_CONTROL, FALSE, W(name)); });
}

OwnedHandle OpenNamedMapping(const std::u16string& name) {
    return Checked(::OpenFileMappingW(kMappingWatchAccess, FALSE, W(name)), true, name, kMappingKind,
                   [] { return HANDLE(); });
}

OwnedHandle OpenNamedMappingWritable(const std::u16string& name) {
    return Checked(::OpenFileMappingW(kMappingWatchAccess | FILE_MAP_WRITE, FALSE, W(name)), true, name,
                   kMappingKind, [] { return HANDLE(); });
}

MappedView MapView(Handle mapping, uint32_t size, bool write) {
    if (size == 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    void* data = ::MapViewOfFile(mapping, write ? FILE_MAP_READ | FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, size);
    if (!data) return {};
    return MappedView(data, size);
}

void MappedView::Unmap(void* data, uint32_t) { ::UnmapViewOfFile(data); }

Handle CreateEvent(bool manualReset, bool initialState) {
    return ::CreateEventW(nullptr, manualReset, initialState, nullptr);
}
bool SetEvent(Handle event) { return ::SetEvent(event) != FALSE; }
bool ResetEvent(Handle event) { return ::ResetEvent(event) != FALSE; }

CriticalSection::CriticalSection() {
    static_assert(sizeof(CRITICAL_SECTION) <= sizeof(storage_), "storage");
    InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_));
}
CriticalSection::~CriticalSection() { DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }
void CriticalSection::Enter() { EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }
void CriticalSection::Leave() { LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

// Besides the debugger, the text goes to the file named by VEX_DEBUG_OUTPUT
// when that is set, so that it can be read where no debugger listens; a
// refused file is named to the debugger.
static void TellDebugger(const char* text) { ::OutputDebugStringA(text); }

void OutputDebugStringA(const char* text) {
    if (!text) return;
    ::OutputDebugStringA(text);
    CopyToDebugOutputFile(text, TellDebugger);
}

void OutputDebugStringW(const char16_t* text) {
    if (!text) return;
    ::OutputDebugStringW(reinterpret_cast<const wchar_t*>(text));
    CopyToDebugOutputFile(Utf16ToUtf8(text), TellDebugger);
}

void DisableThreadLibraryCalls(Module module) { ::DisableThreadLibraryCalls(static_cast<HMODULE>(module)); }

Module SelfModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&SelfModule), &module);
    return module;
}

Module GetModuleHandle(const std::u16string& name) { return ::GetModuleHandleW(W(name)); }
Module LoadLibrary(const std::u16string& path) { return ::LoadLibraryW(W(path)); }

void* GetProcAddress(Module module, const char* name) {
    if (!module || !name) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

std::u16string GetModuleFileName(Module module) {
    std::wstring buffer(32768, L'\0');
    DWORD n = ::GetModuleFileNameW(static_cast<HMODULE>(module), &buffer[0], static_cast<DWORD>(buffer.size()));
    if (n == 0 || n >= buffer.size()) return {};
    buffer.resize(n);
    return U(buffer.c_str());
}

bool IsAbsolutePath(const std::u16string& path) {
    return path.size() >= 2 && path[1] == u':' &&
           ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
}

std::FILE* OpenFile(const std::u16string& path, const char* mode) {
    std::u16string p = path;
    for (char16_t& c : p)
        if (c == u'/') c = u'\\';
    std::wstring m(mode, mode + strlen(mode));
    return _wfopen(W(p), m.c_str());
}

std::string GetEnv(const char* name) {
    std::wstring wname(name, name + strlen(name));
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), &value[0], n);
    value.resize(n);
    return Utf16ToUtf8(U(value.c_str()));
}

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

bool ProcessExists(uint32_t processId) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return running;
}

bool FileExists(const std::u16string& path) {
    return GetFileAttributesW(reinterpret_cast<const wchar_t*>(path.c_str())) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace plat
