// The file copy of the debugger output, the same on every platform.
#include <string>

#include "platform/files.h"
#include "platform/platform.h"

namespace plat {

void CopyToDebugOutputFile(const std::string& text, void (*tell)(const char* text)) {
    const std::string target = GetEnv("VEX_DEBUG_OUTPUT");
    if (target.empty()) return;
    // Best effort, as on Windows when no debugger listens: text that cannot
    // be written is lost.
    std::string reason;
    const uint32_t error = AppendToFile(Utf8ToUtf16(target), text, &reason);
    if (error == 0 || reason.empty()) return;
    // Named once per file, not once per line.
    static CriticalSection lock;
    static std::string told;
    lock.Enter();
    const bool tellNow = told != target;
    told = target;
    lock.Leave();
    if (tellNow)
        tell(("VEX_DEBUG_OUTPUT file " + target + " refused: " + reason + " (error " + std::to_string(error) +
              ")\n").c_str());
}

}  // namespace plat
