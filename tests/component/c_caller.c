/* A C caller of the control object: the public header compiles as C and the
 * method table is used as C code uses it. */
#include "VEXNfDrvCtrlIO.h"

int vex_c_caller_check(IBwCtrl* object) {
    int failures = 0;
    VEX_GUID iid = {0x1A353CA6, 0x47C5, 0x40F6, {0x9E, 0x58, 0x54, 0xC8, 0x67, 0xE1, 0x76, 0xE6}};
    void* out = 0;
    static const VEXWCHAR name[] = {'n', 'd', '.', 'm', 'o', 'd', 'u', 'l', 'e', 0};
    if (object->lpVtbl->AddRef(object) != 2) ++failures;
    if (object->lpVtbl->Release(object) != 1) ++failures;
    if (object->lpVtbl->QueryInterface(object, &iid, &out) != VEX_S_OK || out != object) ++failures;
    if (object->lpVtbl->Reserved12(object, 1, 2, 3) != VEX_E_NOTIMPL) ++failures;
    if (object->lpVtbl->Reserved31(object) != VEX_S_OK) ++failures;
    if (object->lpVtbl->Reserved36(object, 1, 2, 3) != VEX_E_NOTIMPL) ++failures;
    if (object->lpVtbl->SetModuleName(object, name) != VEX_S_OK) ++failures;
    if (object->lpVtbl->SetModuleName(object, 0) != VEX_E_INVALIDARG) ++failures;
    return failures;
}
