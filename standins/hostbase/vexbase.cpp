// VEXBase: the component locator, three objects nobody calls, the text
// converter, and the objects of "module.base" and "module.commonconfig",
// which this module hosts.
#include "module_export.h"
#include "vexbase_objects.h"

namespace {

using vex::hbstandin::Factory;
namespace hb = vex::hb;
namespace hbs = vex::hbstandin;

constexpr Factory kObjects[] = {
    {&hb::kLocator, hbs::CreateLocator},
    {&hb::kBaseObject2, hbs::NewPlainObject},
    {&hb::kBaseObject3, hbs::NewPlainObject},
    {&hb::kBaseObject4, hbs::NewPlainObject},
    {&hb::kTextConverter, hbs::CreateTextConverter},
    {&hb::kPathService, hbs::CreatePathService},
    {&hb::kLogSink, hbs::CreateLogSink},
    {&hb::kMemory, hbs::CreateMemory},
    {&hb::kCommonConfig, hbs::CreateCommonConfig},
};

}  // namespace

VEX_STANDIN_MODULE_EXPORT(kObjects)
VEX_STANDIN_MODULE_MARKER(VexStandinMarkerVEXBase)
