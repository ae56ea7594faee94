// The other process of the named-object tests: opens an object by name as a
// watcher does (a process without the control object), runs one step and
// writes its findings as "key=value" lines to the given file.
//
//   named_object_host <out-file> wait-event <name>      waits up to 120 s
//   named_object_host <out-file> read-mapping <name> <size>
//   named_object_host <out-file> hold-mutex <name>      holds it until killed
//   named_object_host <out-file> count-under-mutex <name> <rounds>
//       adds 1 to the u32 of mapping <name>-count, <rounds> times, each a
//       plain read and write under the mutex <name>
//   named_object_host <out-file> squat <name> mutex|event|mapping [hold]
//       makes the object first, open to every account, and keeps it (and
//       with "hold" owns the mutex) until killed.  Win32: made by a
//       restricted token of this account (Administrators for deny only),
//       with the DACL D:(A;;GA;;;WD); POSIX: made as the backend makes it,
//       then its file opened to all (mode 0666).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "count_under_mutex.h"
#include "platform/testplat.h"

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

namespace {

std::FILE* gOut = nullptr;

void Put(const char* key, const std::string& value) {
    std::fprintf(gOut, "%s=%s\n", key, value.c_str());
    std::fflush(gOut);
}
void Put(const char* key, unsigned value) { Put(key, std::to_string(value)); }

std::string Hex(const uint8_t* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

// Makes the object `kind` first as a process that should not own the
// product's objects; the handle, or null.  Writes "restricted" (1: the
// object was made under the restricted token) and "made" (the last error
// of the creation).
plat::Handle Squat(const std::u16string& name, const std::string& kind) {
#ifdef _WIN32
    HANDLE token = nullptr, restricted = nullptr;
    alignas(8) BYTE administrators[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof administrators;
    SID_AND_ATTRIBUTES deny{administrators, 0};
    const bool made = OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token) &&
                      CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &sidSize) &&
                      CreateRestrictedToken(token, 0, 1, &deny, 0, nullptr, 0, nullptr, &restricted);
    const bool impersonating = made && ImpersonateLoggedOnUser(restricted);
    Put("restricted", impersonating ? 1u : 0u);
    PSECURITY_DESCRIPTOR open = nullptr;
    HANDLE handle = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;WD)", SDDL_REVISION_1, &open, nullptr)) {
        SECURITY_ATTRIBUTES attributes{sizeof attributes, open, FALSE};
        const wchar_t* wide = reinterpret_cast<const wchar_t*>(name.c_str());
        handle = kind == "mutex"   ? CreateMutexW(&attributes, FALSE, wide)
                 : kind == "event" ? CreateEventW(&attributes, TRUE, FALSE, wide)
                                   : CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, 16, wide);
        Put("made", handle ? static_cast<unsigned>(GetLastError()) : 0xFFFFFFFFu);
        LocalFree(open);
    }
    if (impersonating) RevertToSelf();
    if (restricted) CloseHandle(restricted);
    if (token) CloseHandle(token);
    return handle;
#else
    plat::OwnedHandle object = kind == "mutex"   ? plat::CreateMutexRestricted(name)
                               : kind == "event" ? plat::CreateNamedEvent(name)
                                                 : plat::CreateNamedMapping(name, 16);
    Put("restricted", 0u);
    std::string file = plat::Utf16ToUtf8(name);
    file[file.find_first_of("\\/")] = '_';  // the name may come with "/" for "\\"
    file = plat::GetEnv("VEX_NAMESPACE_DIR") + "/" + file +
           (kind == "mutex" ? ".mutex" : kind == "event" ? ".event" : ".map");
    const bool opened = object && chmod(file.c_str(), 0666) == 0;
    Put("made", opened ? plat::GetLastError() : 0xFFFFFFFFu);
    return opened ? object.Release() : nullptr;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    gOut = plat::OpenFile(plat::Utf8ToUtf16(argv[1]), "wb");
    if (!gOut) return 2;
    std::string step = argv[2];
    std::u16string name = plat::Utf8ToUtf16(argv[3]);
    Put("pid", plat::CurrentProcessId());

    if (step == "wait-event") {
        plat::OwnedHandle event = plat::OpenNamedEvent(name);
        Put("open", event ? 0u : plat::GetLastError());
        if (!event) return 3;
        Put("waiting", 1u);
        Put("wait", plat::WaitForSingleObject(event.Get(), 120000));
    } else if (step == "read-mapping" && argc > 4) {
        plat::OwnedHandle mapping = plat::OpenNamedMapping(name);
        Put("open", mapping ? 0u : plat::GetLastError());
        if (!mapping) return 3;
        uint32_t size = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
        plat::MappedView writable = plat::MapView(mapping.Get(), size, true);
        Put("write_view", writable ? 0u : plat::GetLastError());
        plat::MappedView view = plat::MapView(mapping.Get(), size, false);
        Put("read_view", view ? 0u : plat::GetLastError());
        if (!view) return 3;
        Put("bytes", Hex(view.Data(), view.Size()));
    } else if (step == "hold-mutex") {
        plat::OwnedHandle mutex = plat::OpenNamedMutex(name);
        Put("open", mutex ? 0u : plat::GetLastError());
        if (!mutex) return 3;
        Put("wait", plat::WaitForSingleObject(mutex.Get(), 60000));
        Put("held", 1u);
        for (;;) plat::Sleep(1000);
    } else if (step == "count-under-mutex" && argc > 4) {
        plat::OwnedHandle mutex = plat::OpenNamedMutex(name);
        plat::OwnedHandle mapping = plat::OpenNamedMappingWritable(name + u"-count");
        plat::MappedView view = plat::MapView(mapping.Get(), 16, true);
        Put("open", mutex && view ? 0u : plat::GetLastError());
        if (!mutex || !view) return 3;
        const unsigned long rounds = std::strtoul(argv[4], nullptr, 10);
        Put("counting", 1u);
        Put("failures", vextest::CountUnderMutex(mutex.Get(), view.Data(), rounds));
    } else if (step == "squat" && argc > 4) {
        plat::Handle object = Squat(name, argv[4]);
        if (!object) return 3;
        if (argc > 5 && std::string(argv[5]) == "hold") Put("hold", plat::WaitForSingleObject(object, 0));
        Put("ready", 1u);
        for (;;) plat::Sleep(1000);
    } else {
        return 2;
    }
    std::fclose(gOut);
    return 0;
}
