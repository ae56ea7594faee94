// Creators of the objects VEXBase serves (its own and those of the
// components "module.base" and "module.commonconfig", which it hosts).
#pragma once

#include "standin_object.h"

namespace vex::hbstandin {

hb::Object* CreateLocator(const VEX_GUID& iid);
hb::Object* CreatePathService(const VEX_GUID& iid);
hb::Object* CreateMemory(const VEX_GUID& iid);
hb::Object* CreateTextConverter(const VEX_GUID& iid);
hb::Object* CreateLogSink(const VEX_GUID& iid);
hb::Object* CreateCommonConfig(const VEX_GUID& iid);

}  // namespace vex::hbstandin
