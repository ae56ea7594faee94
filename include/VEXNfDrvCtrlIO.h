/*
 * VEXNfDrvCtrlIO: control interface of the network filter driver's
 * user-mode control library.
 *
 * This header is the whole contract with calling processes: the method table
 * of the control object (37 slots, frozen order), the interface identifiers,
 * the result codes, the rule-operation flags and the exports.  It compiles as
 * C and as C++.
 *
 * Strings are UTF-16: wchar_t on Windows, char16_t (uint16_t in C) elsewhere.
 * On i686 Windows every method is __stdcall and takes the object first,
 * except slot 27: the scalar deleting destructor that a C++ caller's
 * `delete` reaches through the class's virtual destructor, __thiscall (the
 * object in ECX, one 32-bit flags argument on the stack that the callee
 * removes, the object returned).
 */
#ifndef VEXNFDRVCTRLIO_H
#define VEXNFDRVCTRLIO_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(__i386__)
#define VEXDTORAPI __attribute__((thiscall))
#else
#define VEXDTORAPI
#endif

/* Calling conventions.  The slots and _Compatible_RegDeleteKeyExW are
 * stdcall (VEXAPI), the other exports cdecl (VEXCDECL). */
#if defined(_WIN32) && defined(__i386__)
#define VEXCDECL __cdecl
#else
#define VEXCDECL
#endif

#if defined(_WIN32)
#define VEXAPI __stdcall
#define VEXEXPORT __declspec(dllexport)
typedef wchar_t VEXWCHAR;
#else
#define VEXAPI
#define VEXEXPORT __attribute__((visibility("default")))
#ifdef __cplusplus
typedef char16_t VEXWCHAR;
#else
typedef uint16_t VEXWCHAR;
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t VEXRESULT;

/* Result codes (HRESULT style). */
#define VEX_S_OK ((VEXRESULT)0)
#define VEX_S_DROPPED ((VEXRESULT)1)               /* success, validation dropped rules */
#define VEX_E_NOTIMPL ((VEXRESULT)0x80004001)
#define VEX_E_NOINTERFACE ((VEXRESULT)0x80004002)
#define VEX_E_FAIL ((VEXRESULT)0x80004005)
#define VEX_E_INVALIDARG ((VEXRESULT)0x80070057)
#define VEX_E_OUTOFMEMORY ((VEXRESULT)0x8007000E)
#define VEX_E_BUFFER_TOO_SMALL ((VEXRESULT)0x8007007A)  /* needed size returned */
#define VEX_E_SUPER_TOO_SMALL ((VEXRESULT)0x8007006F)   /* needed size returned */
#define VEX_E_INSTANCE_HELD ((VEXRESULT)-1)             /* CreateVEXObject: guard held */
#define VEX_RESULT_FROM_WIN32(e) ((VEXRESULT)(0x80070000u | ((uint32_t)(e) & 0xFFFFu)))

/* Flags of the module rule operations. */
#define VEX_RULE_FLAG_CACHE 1u      /* write the module's rules to the cache afterwards */
#define VEX_RULE_FLAG_WHITELIST 2u  /* the rules belong to the white-list table */

/* Module values of the name lookups. */
#define VEX_MODULE_UNKNOWN 0xFFFFFFFFu
#define VEX_MODULE_ALL 0xFFFFFFFEu

/* The instance guard's name: a named mutex that exists while some process
 * holds the control object (prefix it, e.g. u"" VEX_INSTANCE_GUARD_NAME). */
#define VEX_INSTANCE_GUARD_NAME "Global\\{70FE92D1-4B9E-4054-80D2-B52B66268394}"

typedef struct VEX_GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} VEX_GUID;

/* Super block: console endpoints the driver always lets through. Addresses
 * are host-order numbers; {0, 65536, 0, 65536, 0, 65536, 0} means none known. */
typedef struct VEX_SUPER_BLOCK {
    uint32_t Address1;
    uint32_t Port1;
    uint32_t Address2;
    uint32_t Port2;
    uint32_t Address3;
    uint32_t Port3;
    uint32_t Reserved;
} VEX_SUPER_BLOCK;

/* The nine accepted interface identifiers; all yield the same object. */
#define VEX_IID_LIST(X)                                                                    \
    X(0x061F98B6, 0x8CC9, 0x4430, 0x93, 0x8C, 0x88, 0x96, 0xF4, 0xBB, 0xDC, 0xBF)         \
    X(0xBC4C57E1, 0x46A6, 0x4139, 0x89, 0xA0, 0x64, 0x06, 0x1A, 0x31, 0xF4, 0xA7)         \
    X(0x87D9011B, 0x6A43, 0x42FE, 0x97, 0x85, 0x5D, 0xA5, 0x93, 0x5E, 0x9B, 0xCE)         \
    X(0x9F5732A0, 0xA086, 0x4E72, 0xBF, 0xAB, 0x23, 0x92, 0x02, 0x35, 0x30, 0x98)         \
    X(0x2C0706B4, 0xEEB6, 0x4C0D, 0x8B, 0x34, 0x3B, 0x39, 0x07, 0xEF, 0x56, 0xE0)         \
    X(0x70362474, 0x0F93, 0x46D6, 0x84, 0xC1, 0x90, 0x35, 0x1C, 0x4F, 0xF3, 0x2A)         \
    X(0x1A353CA6, 0x47C5, 0x40F6, 0x9E, 0x58, 0x54, 0xC8, 0x67, 0xE1, 0x76, 0xE6)         \
    X(0xA492925A, 0xDF77, 0x4773, 0x96, 0xB2, 0x06, 0xC0, 0xB4, 0x8C, 0xB9, 0xFC)         \
    X(0x6DADA238, 0x8BD1, 0x4DE4, 0xA2, 0x24, 0x7D, 0x27, 0x53, 0x9D, 0xA9, 0x95)
#define VEX_IID_COUNT 9
/* One entry of the list as a VEX_GUID initializer and a comma:
 *   const VEX_GUID iids[VEX_IID_COUNT] = {VEX_IID_LIST(VEX_IID_INITIALIZER)}; */
#define VEX_IID_INITIALIZER(d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
    {d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}},

typedef struct IBwCtrl IBwCtrl;

/* Method table of the control object, in slot order.  Every slot takes the
 * object first.  Slots 3..26 are the interface chain IBwCtrl..IBwCtrlEx8,
 * 27..36 the class operations of VexNfDrvCtrlCommon. */
typedef struct IBwCtrlVtbl {
    /* 0 */ uint32_t(VEXAPI* AddRef)(IBwCtrl* self);  /* always 2 */
    /* 1 */ uint32_t(VEXAPI* Release)(IBwCtrl* self); /* always 1; never destroys */
    /* 2 */ VEXRESULT(VEXAPI* QueryInterface)(IBwCtrl* self, const VEX_GUID* iid, void** out);
    /* 3 */ VEXRESULT(VEXAPI* InstallNetFwDriver)(IBwCtrl* self);
    /* 4 */ VEXRESULT(VEXAPI* UninstallNetFwDriver)(IBwCtrl* self, uint32_t unused);
    /* 5 */ VEXRESULT(VEXAPI* GetDriverValue64)(IBwCtrl* self, void* out8);
    /* 6 */ VEXRESULT(VEXAPI* SetDriverValue)(IBwCtrl* self, uint32_t value);
    /* 7 */ VEXRESULT(VEXAPI* GetDriverValue)(IBwCtrl* self, uint32_t* out);
    /* 8 */ VEXRESULT(VEXAPI* SetSuperBlock)(IBwCtrl* self, const VEX_SUPER_BLOCK* block);
    /* 9 */ VEXRESULT(VEXAPI* GetSuperBlock)(IBwCtrl* self, VEX_SUPER_BLOCK* out);
    /* 10 */ VEXRESULT(VEXAPI* SetDriverValue2)(IBwCtrl* self, uint32_t value);
    /* 11: rule buffer (its list address fields are rewritten), size, module name.
     * The module is named in the call itself, so this is the form threads can
     * use at once: slots 20 and 21 share the object's one current module name,
     * and a name set by one thread through slot 20 is the name another
     * thread's slot 21 uses. */
    VEXRESULT(VEXAPI* SetNamedModuleRules)(IBwCtrl* self, void* buffer, uint32_t size,
                                           const VEXWCHAR* module);
    /* 12 */ VEXRESULT(VEXAPI* Reserved12)(IBwCtrl* self, uint32_t a, uint32_t b, uint32_t c);
    /* 13 */ VEXRESULT(VEXAPI* Reserved13)(IBwCtrl* self, uint32_t a);
    /* 14 */ VEXRESULT(VEXAPI* Reserved14)(IBwCtrl* self);
    /* 15 */ VEXRESULT(VEXAPI* UpdateNetFwDriver)(IBwCtrl* self);
    /* 16 */ VEXRESULT(VEXAPI* LoadModuleConfig)(IBwCtrl* self, const VEXWCHAR* path);
    /* 17: out super block, out rule buffer, its size, out bytes written or needed */
    VEXRESULT(VEXAPI* GetConfigSuperRules)(IBwCtrl* self, VEX_SUPER_BLOCK* super, void* buffer,
                                           uint32_t size, uint32_t* written);
    /* 18: out rule buffer, its size, out bytes returned, module name */
    VEXRESULT(VEXAPI* GetDriverModuleRules)(IBwCtrl* self, void* buffer, uint32_t size,
                                            uint32_t* returned, const VEXWCHAR* module);
    /* 19: console address, out super block, out rule buffer, size, out written/needed */
    VEXRESULT(VEXAPI* GetSuperRules)(IBwCtrl* self, const VEXWCHAR* console,
                                     VEX_SUPER_BLOCK* super, void* buffer, uint32_t size,
                                     uint32_t* written);
    /* 20 */ VEXRESULT(VEXAPI* SetModuleName)(IBwCtrl* self, const VEXWCHAR* name);
    /* 21: rule buffer, size, rule kind (2: white list), flags.  A size from 1
     * to 151 other than 16 is refused at once; no buffer clears the module
     * (no module name either: every table's merged set is sent again, in one
     * replace).  1: some rules were dropped by validation; 0x80070057 when
     * every rule was, and the module keeps its rules.  See the README's
     * "Where the library differs from the interface". */
    VEXRESULT(VEXAPI* SetModuleRules)(IBwCtrl* self, void* buffer, uint32_t size, uint32_t kind,
                                      uint32_t flags);
    /* 22: notifier (non-null), value, module name or "all", flags (0 or 2).
     * Every change also pulses the named rule-change event (set, then reset);
     * one pulse can wake one waiter twice, so watchers read the change bits
     * of the rule-state block after every wake and never count pulses.
     * The block's second word (offset 4) is never written; the library
     * counts its announcements in a mapping of its own (the README). */
    VEXRESULT(VEXAPI* RegisterRuleNotifier)(IBwCtrl* self, void* notifier, uint32_t value,
                                            const VEXWCHAR* module, uint32_t flags);
    /* 23 */ VEXRESULT(VEXAPI* Reserved23)(IBwCtrl* self, uint32_t a, uint32_t b, uint32_t c,
                                          uint32_t d);
    /* 24 */ VEXRESULT(VEXAPI* Reserved24)(IBwCtrl* self, uint32_t a, uint32_t b, uint32_t c,
                                          uint32_t d);
    /* 25 */ VEXRESULT(VEXAPI* Reserved25)(IBwCtrl* self);
    /* 26: out rule buffer, size, out written/needed, module name, table (2: white list) */
    VEXRESULT(VEXAPI* GetModuleRules)(IBwCtrl* self, void* buffer, uint32_t size,
                                      uint32_t* written, const VEXWCHAR* module, uint32_t table);
    /* 27: scalar deleting destructor (flags: bit 0 asks to free the memory);
     * tears the object's state down and returns it.  The memory stays: the
     * control object is never freed.  After it, CreateVEXObject hands out no
     * second object (VEX_E_INSTANCE_HELD) until the library is loaded again. */
    void*(VEXDTORAPI* Destroy)(IBwCtrl* self, uint32_t flags);
    /* 28, 29: out path, a buffer of at least VEX_MAX_PATH characters */
    VEXRESULT(VEXAPI* GetRulesCachePath)(IBwCtrl* self, VEXWCHAR* out);
    VEXRESULT(VEXAPI* GetWhiteListCachePath)(IBwCtrl* self, VEXWCHAR* out);
    /* 30 */ VEXRESULT(VEXAPI* LoadRulesCache)(IBwCtrl* self);
    /* 31 */ VEXRESULT(VEXAPI* Reserved31)(IBwCtrl* self); /* always 0 */
    /* 32 */ VEXRESULT(VEXAPI* Reserved32)(IBwCtrl* self, uint32_t a, uint32_t b);
    /* 33 */ VEXRESULT(VEXAPI* Reserved33)(IBwCtrl* self, uint32_t a, uint32_t b);
    /* 34: out wide buffer, its size in characters, out length written or needed */
    VEXRESULT(VEXAPI* GetConsoleHosts)(IBwCtrl* self, VEXWCHAR* buffer, uint32_t size,
                                       uint32_t* length);
    /* 35 */ VEXRESULT(VEXAPI* Reserved35)(IBwCtrl* self, uint32_t a, uint32_t b, uint32_t c);
    /* 36 */ VEXRESULT(VEXAPI* Reserved36)(IBwCtrl* self, uint32_t a, uint32_t b, uint32_t c);
} IBwCtrlVtbl;

#define VEX_SLOT_COUNT 37
#define VEX_MAX_PATH 260

struct IBwCtrl {
    const IBwCtrlVtbl* lpVtbl;
};

/* Exports: cdecl, but _Compatible_RegDeleteKeyExW, which is stdcall
 * (exported as "_Compatible_RegDeleteKeyExW@16" on Windows). */
/* One control object per process; after slot 27, no second one until the
 * library is loaded again. */
VEXEXPORT VEXRESULT VEXCDECL CreateVEXObject(const VEX_GUID* iid, void** out);
VEXEXPORT VEXRESULT VEXCDECL ClearFirewallRules(void);
VEXEXPORT VEXRESULT VEXCDECL InstallHostFirewall(void);
VEXEXPORT VEXRESULT VEXCDECL UninstallHostFirewall(void);
VEXEXPORT VEXRESULT VEXCDECL UpdateHostFirewall(void);
VEXEXPORT VEXRESULT VEXCDECL InstallNfNetDrv(void);
VEXEXPORT VEXRESULT VEXCDECL UninstallNfNetDrv(void);
VEXEXPORT VEXRESULT VEXCDECL UpdateNfNetDrv(void);
/* stdcall.  Calls RegDeleteKeyExW through the host's function lookup; 127
 * when unavailable. */
VEXEXPORT int32_t VEXAPI _Compatible_RegDeleteKeyExW(void* key, const VEXWCHAR* subKey,
                                                     uint32_t access, uint32_t reserved);

#ifdef __cplusplus
}
#endif

#endif /* VEXNFDRVCTRLIO_H */
