// Announces rule changes from a process of its own, as the product's
// service does: opens (or creates) the rule-state objects and marks one
// module `count` times, one announcement and one pulse each.
//
//   announce_host <count> <module name> [white]
#include <cstdlib>
#include <string>

#include "VEXNfDrvCtrlIO.h"
#include "persist/rule_notify.h"
#include "platform/testplat.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const long count = std::strtol(argv[1], nullptr, 10);
    const std::u16string module = plat::Utf8ToUtf16(argv[2]);
    const uint32_t flags = argc > 3 && std::string(argv[3]) == "white" ? VEX_RULE_FLAG_WHITELIST : 0;
    vex::RuleChangeNotifier objects;
    if (objects.CreateRuleStateObjects() != VEX_S_OK) return 3;
    for (long i = 0; i < count; ++i)
        if (objects.AnnounceRuleChange(module.c_str(), flags) != VEX_S_OK) return 4;
    return 0;
}
