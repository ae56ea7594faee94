/*
 * The library as a process of another maker sees it: loaded by its full
 * path (the library beside this program), its exports found by name, the
 * control object's method table called by slot index.  Built apart from the
 * library, from no header or library of this project, so that it checks the
 * binary contract on its own terms.  On i686 Windows every call goes
 * through a caller written in assembly that uses the 32-bit Windows calling
 * conventions (__stdcall; __thiscall for slot 27, as a C++ `delete` calls the
 * scalar deleting destructor) and checks that the callee removed exactly its
 * arguments from the stack.
 *
 * Prints one line per failed check; the exit status is the number of
 * failed checks.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
typedef HMODULE Library;
#define LIBRARY_FILE L"VEXNfDrvCtrlIO.dll"
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
typedef void* Library;
#endif

static int failures = 0;

static void Check(int ok, const char* what, unsigned long long got) {
    if (ok) return;
    ++failures;
    printf("FAILED: %s (got 0x%llx)\n", what, got);
}

typedef struct Guid {
    uint32_t Data1;
    uint16_t Data2, Data3;
    uint8_t Data4[8];
} Guid;

static const Guid kInterfaces[9] = {
    {0x061F98B6, 0x8CC9, 0x4430, {0x93, 0x8C, 0x88, 0x96, 0xF4, 0xBB, 0xDC, 0xBF}},
    {0xBC4C57E1, 0x46A6, 0x4139, {0x89, 0xA0, 0x64, 0x06, 0x1A, 0x31, 0xF4, 0xA7}},
    {0x87D9011B, 0x6A43, 0x42FE, {0x97, 0x85, 0x5D, 0xA5, 0x93, 0x5E, 0x9B, 0xCE}},
    {0x9F5732A0, 0xA086, 0x4E72, {0xBF, 0xAB, 0x23, 0x92, 0x02, 0x35, 0x30, 0x98}},
    {0x2C0706B4, 0xEEB6, 0x4C0D, {0x8B, 0x34, 0x3B, 0x39, 0x07, 0xEF, 0x56, 0xE0}},
    {0x70362474, 0x0F93, 0x46D6, {0x84, 0xC1, 0x90, 0x35, 0x1C, 0x4F, 0xF3, 0x2A}},
    {0x1A353CA6, 0x47C5, 0x40F6, {0x9E, 0x58, 0x54, 0xC8, 0x67, 0xE1, 0x76, 0xE6}},
    {0xA492925A, 0xDF77, 0x4773, {0x96, 0xB2, 0x06, 0xC0, 0xB4, 0x8C, 0xB9, 0xFC}},
    {0x6DADA238, 0x8BD1, 0x4DE4, {0xA2, 0x24, 0x7D, 0x27, 0x53, 0x9D, 0xA9, 0x95}},
};

/* Calls slot `slot` of the object with `count` 32-bit arguments after the
 * object (words[0] is the object).  Returns the 32-bit result. */
#if defined(_WIN32) && defined(__i386__)
static uint32_t CallSlot(void* object, int slot, const uintptr_t* args, int count) {
    uintptr_t words[8];
    void* function = (*(void***)object)[slot];
    uint32_t result, imbalance;
    int n = count + 1, i;
    words[0] = (uintptr_t)object;
    for (i = 0; i < count; ++i) words[i + 1] = args[i];
    /* __stdcall: the words pushed last to first, the callee pops them. */
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "1:\n\t"
        "testl %%ecx, %%ecx\n\t"
        "jz 2f\n\t"
        "decl %%ecx\n\t"
        "pushl (%%edi,%%ecx,4)\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "call *%%ebx\n\t"
        "movl %%esi, %%edx\n\t"
        "subl %%esp, %%edx\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(result), "=d"(imbalance), "+c"(n)
        : "b"(function), "D"(words)
        : "esi", "memory", "cc");
    Check(imbalance == 0, "the callee removes its arguments (stdcall)", imbalance);
    return result;
}

/* Slot 27 as a C++ `delete` reaches it: the object in ECX, the flags on the
 * stack, removed by the callee; the object comes back in EAX. */
static void* CallDeletingDestructor(void* object, uint32_t flags) {
    void* function = (*(void***)object)[27];
    void* self = object;
    void* result;
    uint32_t edx = flags; /* in: the flags; out: the stack imbalance */
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "pushl %%edx\n\t"
        "call *%%ebx\n\t"
        "movl %%esi, %%edx\n\t"
        "subl %%esp, %%edx\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(result), "+d"(edx), "+c"(self)
        : "b"(function)
        : "esi", "memory", "cc");
    Check(edx == 0, "the callee removes the flags (thiscall)", edx);
    return result;
}
#else
typedef uint32_t (*Slot0)(void*);
typedef uint32_t (*Slot1)(void*, uintptr_t);
typedef uint32_t (*Slot2)(void*, uintptr_t, uintptr_t);
typedef uint32_t (*Slot3)(void*, uintptr_t, uintptr_t, uintptr_t);
typedef uint32_t (*Slot4)(void*, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
typedef uint32_t (*Slot5)(void*, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);

static uint32_t CallSlot(void* object, int slot, const uintptr_t* a, int count) {
    void* f = (*(void***)object)[slot];
    switch (count) {
    case 0: return ((Slot0)f)(object);
    case 1: return ((Slot1)f)(object, a[0]);
    case 2: return ((Slot2)f)(object, a[0], a[1]);
    case 3: return ((Slot3)f)(object, a[0], a[1], a[2]);
    case 4: return ((Slot4)f)(object, a[0], a[1], a[2], a[3]);
    default: return ((Slot5)f)(object, a[0], a[1], a[2], a[3], a[4]);
    }
}

static void* CallDeletingDestructor(void* object, uint32_t flags) {
    typedef void* (*Destructor)(void*, uint32_t);
    return ((Destructor)(*(void***)object)[27])(object, flags);
}
#endif

static Library OpenLibrary(void) {
#ifdef _WIN32
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
    wchar_t* slash = wcsrchr(path, L'\\');
    if (n == 0 || n >= MAX_PATH || slash == NULL || (slash - path) + 1 + wcslen(LIBRARY_FILE) >= MAX_PATH)
        return NULL;
    wcscpy(slash + 1, LIBRARY_FILE);
    return LoadLibraryW(path);
#else
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 32);
    char* slash;
    if (n <= 0) return NULL;
    path[n] = 0;
    slash = strrchr(path, '/');
    if (slash == NULL) return NULL;
    strcpy(slash + 1, "VEXNfDrvCtrlIO.so");
    return dlopen(path, RTLD_NOW);
#endif
}

static void* Export(Library library, const char* name) {
#ifdef _WIN32
    return (void*)GetProcAddress(library, name);
#else
    return dlsym(library, name);
#endif
}

/* CreateVEXObject: the C calling convention. */
typedef int32_t (*CreateFn)(const Guid*, void**);

int main(void) {
    static const char* const kExports[] = {
        "CreateVEXObject",  "ClearFirewallRules", "InstallHostFirewall",   "UninstallHostFirewall",
        "UpdateHostFirewall", "InstallNfNetDrv",  "UninstallNfNetDrv",     "UpdateNfNetDrv",
#ifdef _WIN32
        "_Compatible_RegDeleteKeyExW@16",
#else
        "_Compatible_RegDeleteKeyExW",
#endif
    };
    /* Reserved slots: index, number of 32-bit arguments, fixed result. */
    static const struct {
        int slot, count;
        uint32_t result;
    } kReserved[] = {{12, 3, 0x80004001u}, {13, 1, 0x80004001u}, {14, 0, 0x80004001u}, {23, 4, 0x80004001u},
                     {24, 4, 0x80004001u}, {25, 0, 0x80004001u}, {31, 0, 0u},          {32, 2, 0x80004001u},
                     {33, 2, 0x80004001u}, {35, 3, 0x80004001u}, {36, 3, 0x80004001u}};
    static const uint16_t kModule[] = {'f', 'w', '.', 'm', 'o', 'd', 'u', 'l', 'e', 0};
    uintptr_t args[5] = {1, 2, 3, 4, 5};
    Library library = OpenLibrary();
    CreateFn create;
    void* object = NULL;
    void* untouched = (void*)0x5A5A;
    size_t i;
    uint8_t buffer[64];
    uint32_t written = 0;
    Guid other = kInterfaces[0];

    if (library == NULL) {
#ifdef _WIN32
        printf("FAILED: the library does not load (error %lu)\n", (unsigned long)GetLastError());
#else
        printf("FAILED: the library does not load (%s)\n", dlerror());
#endif
        return 1;
    }
    for (i = 0; i < sizeof kExports / sizeof kExports[0]; ++i)
        Check(Export(library, kExports[i]) != NULL, kExports[i], 0);
    create = (CreateFn)Export(library, "CreateVEXObject");
    if (create == NULL) return failures;

    Check(create(&kInterfaces[0], &object) == 0 && object != NULL, "CreateVEXObject", (uintptr_t)object);
    if (object == NULL) return failures;
    Check(CallSlot(object, 0, args, 0) == 2, "AddRef (slot 0) is 2", 0);
    Check(CallSlot(object, 1, args, 0) == 1, "Release (slot 1) is 1", 0);
    for (i = 0; i < 9; ++i) {
        void* out = NULL;
        uintptr_t qi[2] = {(uintptr_t)&kInterfaces[i], (uintptr_t)&out};
        uint32_t result = CallSlot(object, 2, qi, 2);
        Check(result == 0 && out == object, "QueryInterface (slot 2) with an accepted identifier", result);
    }
    other.Data4[7] ^= 0xFF;
    {
        uintptr_t qi[2] = {(uintptr_t)&other, (uintptr_t)&untouched};
        uint32_t result = CallSlot(object, 2, qi, 2);
        Check(result == 0x80004002u && untouched == (void*)0x5A5A, "QueryInterface with another identifier", result);
    }
    for (i = 0; i < sizeof kReserved / sizeof kReserved[0]; ++i) {
        uint32_t result = CallSlot(object, kReserved[i].slot, args, kReserved[i].count);
        char what[48];
        snprintf(what, sizeof what, "reserved slot %d", kReserved[i].slot);
        Check(result == kReserved[i].result, what, result);
    }
    {
        uintptr_t name[1] = {(uintptr_t)kModule};
        uintptr_t get[5] = {(uintptr_t)buffer, sizeof buffer, (uintptr_t)&written, (uintptr_t)kModule, 0};
        Check(CallSlot(object, 20, name, 1) == 0, "SetModuleName (slot 20)", 0);
        /* A module without rules reads back as the 16-byte header. */
        Check(CallSlot(object, 26, get, 5) == 0 && written == 16, "GetModuleRules (slot 26)", written);
    }

    Check(CallDeletingDestructor(object, 1) == object, "slot 27 returns the object", 0);
    untouched = (void*)0x5A5A;
    {
        int32_t again = create(&kInterfaces[0], &untouched);
        Check(again == -1 && untouched == (void*)0x5A5A, "CreateVEXObject after slot 27 fails as a second call",
              (uint32_t)again);
    }
    if (failures == 0) printf("outside caller: all checks passed\n");
    return failures;
}
