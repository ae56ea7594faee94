// Corvane: two objects that are created and held but never called.
#include "module_export.h"

namespace {

using vex::hbstandin::Factory;
namespace hb = vex::hb;

constexpr Factory kObjects[] = {
    {&hb::kCorvaneRoot, vex::hbstandin::NewPlainObject},
    {&hb::kCorvaneObject, vex::hbstandin::NewPlainObject},
};

}  // namespace

VEX_STANDIN_MODULE_EXPORT(kObjects)
VEX_STANDIN_MODULE_MARKER(VexStandinMarkerCorvane)
