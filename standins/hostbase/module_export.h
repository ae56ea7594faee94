// The export every host base module has: CreateVEXObject, undecorated, of
// the type hb::CreateVEXObjectFn (a plain C function, like the library's own).
//
// The public header declares this library's own CreateVEXObject with another
// type; a module source therefore includes this header first, so that the
// public declaration is renamed out of the way while it is read.
#pragma once

#ifdef VEXNFDRVCTRLIO_H
#error "module_export.h must be included before VEXNfDrvCtrlIO.h"
#endif
#define CreateVEXObject VexPublicCreateVEXObjectDeclaration
#include "VEXNfDrvCtrlIO.h"
#undef CreateVEXObject

#include <iterator>
#include <type_traits>

#include "standin_object.h"

extern "C" VEXEXPORT VEXRESULT CreateVEXObject(const VEX_GUID* iid, vex::hb::Object** out);
static_assert(std::is_same_v<decltype(&CreateVEXObject), vex::hb::CreateVEXObjectFn>,
              "CreateVEXObject must match the type callers use");

// Defines this module's CreateVEXObject over its table of creators.
#define VEX_STANDIN_MODULE_EXPORT(table)                                                      \
    extern "C" VEXEXPORT VEXRESULT CreateVEXObject(const VEX_GUID* iid, vex::hb::Object** out) { \
        return vex::hbstandin::CreateFromTable(std::begin(table), std::end(table), iid, out); \
    }

// A marker export that host programs reference (load_standins.cpp) so that
// linking them makes the module a load-time dependency.
#define VEX_STANDIN_MODULE_MARKER(name) \
    extern "C" VEXEXPORT int name(void) { return 1; }
