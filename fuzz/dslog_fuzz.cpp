// Feeds any bytes as "dslog.dat" to the set-up of a logger on a channel of
// its own.  Whatever the file: a threshold other than 30 comes only from a
// line of "log_level" or of the module's own key, the channel keeps a
// threshold only from the module's key, a second logger of the channel gets
// the channel's threshold, and debug output is on only after a line
// "log_to_debugview=1".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_host.h"
#include "platform/platform.h"
#include "support/log.h"

namespace {

std::string& ConfigFile() {
    static std::string path;
    return path;
}

bool Has(const std::string& text, const char* line) {
    // At the start of the text or of a line.
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        if (at == 0 || text[at - 1] == '\n') return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::SetUpQuietHost();
    // The library's own loggers are set up from the quiet file first.
    vex::log::Info();
    vex::log::Warning();
    vex::log::Error();
    ConfigFile() = fuzzhost::Folder() + "/config/dslog.dat";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* file = plat::OpenFile(plat::Utf8ToUtf16(ConfigFile()), "wb");
    if (!file) __builtin_trap();
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    const std::string text(reinterpret_cast<const char*>(data), size);

    vex::log::ChannelState channel;
    vex::log::Logger first(channel);
    vex::log::Logger second(channel);
    const bool moduleKey = Has(text, "module.vexnfdrvctrlIO_log_level=");
    if (first.Threshold() != vex::log::kDefaultThreshold && !moduleKey && !Has(text, "log_level=")) __builtin_trap();
    if (channel.channelThreshold.load() != vex::log::kDefaultThreshold && !moduleKey) __builtin_trap();
    if (second.Threshold() != channel.channelThreshold.load()) __builtin_trap();
    if (first.DebugOutput() && !Has(text, "log_to_debugview=1")) __builtin_trap();
    return 0;
}
