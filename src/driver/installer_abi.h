/*
 * Binary interface of the installer library "VexNfCtrl.dll": its export
 * "CreateObject" (out: installer object, 1) fills the pointer with an object
 * whose slots 0, 1 and 2 install, uninstall and update the filter driver, or
 * leaves it null.  Slot results are HRESULT-style: negative means failure.
 * Shared by the library and the installer stand-in; compiles as C and C++.
 */
#ifndef VEX_INSTALLER_ABI_H
#define VEX_INSTALLER_ABI_H

#include <stdint.h>

#include "VEXNfDrvCtrlIO.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VexNfInstaller VexNfInstaller;

typedef struct VexNfInstallerVtbl {
    /* 0 */ int32_t(VEXAPI* Install)(VexNfInstaller* self);
    /* 1 */ int32_t(VEXAPI* Uninstall)(VexNfInstaller* self);
    /* 2 */ int32_t(VEXAPI* Update)(VexNfInstaller* self);
} VexNfInstallerVtbl;

struct VexNfInstaller {
    const VexNfInstallerVtbl* lpVtbl;
};

/* "CreateObject": the library passes the address of its pointer and 1. */
typedef int32_t(VEXAPI* VexNfCreateObjectFn)(VexNfInstaller** out, uint32_t kind);

#ifdef __cplusplus
}
#endif

#endif /* VEX_INSTALLER_ABI_H */
