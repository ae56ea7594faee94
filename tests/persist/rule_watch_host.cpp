// A watcher of the rule-state objects in a process of its own, as the
// product's watching processes run (no control object): opens the objects
// by name, optionally waits for a pulse, takes the change bits and writes
// its findings as "key=value" lines to the given file.
//
//   rule_watch_host <out-file> watch clear|read    waits up to 120 s first
//   rule_watch_host <out-file> look clear|read
#include <cinttypes>
#include <cstdio>
#include <string>

#include "persist/rule_watch.h"
#include "platform/testplat.h"

namespace {

std::FILE* gOut = nullptr;

void Put(const char* key, const std::string& value) {
    std::fprintf(gOut, "%s=%s\n", key, value.c_str());
    std::fflush(gOut);
}
void Put(const char* key, uint64_t value) { Put(key, std::to_string(value)); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    gOut = plat::OpenFile(plat::Utf8ToUtf16(argv[1]), "wb");
    if (!gOut) return 2;
    const std::string step = argv[2];
    const bool clear = std::string(argv[3]) == "clear";
    Put("pid", plat::CurrentProcessId());

    vex::RuleWatcher watcher;
    Put("open", watcher.Open(clear));
    if (!watcher.IsOpen()) return 3;
    Put("lock", watcher.UsesLock() ? 1 : 0);
    if (step == "watch") {
        Put("waiting", 1);
        Put("wait", watcher.Wait(120000));
    } else if (step != "look") {
        return 2;
    }
    vex::RuleWatcher::Changes changes{};
    if (!watcher.Take(&changes)) {
        Put("take", plat::GetLastError());
        return 3;
    }
    char bits[32];
    std::snprintf(bits, sizeof bits, "%016" PRIx64, changes.Bits);
    Put("sign", changes.Sign);
    Put("bits", bits);
    Put("count", changes.Count);
    std::fclose(gOut);
    return 0;
}
