#include "support/test_env.h"

#include <cstdio>

#include "platform/testplat.h"

namespace vextest {
namespace {
std::string gProduct;
std::string gConfig;
}  // namespace

// Runs before any test: every setting points into a fresh folder of this
// program, unless the caller gave one (a scenario child shares its parent's).
bool SetUpEnvironment() {
    gProduct = plat::GetEnv("VEX_PRODUCT_DIR");
    bool own = gProduct.empty();
    if (own) {
        gProduct = plat::MakeTempFolder("vexnf-test-");
        plat::SetEnv("VEX_PRODUCT_DIR", gProduct);
        plat::SetEnv("VEX_CONFIG_DIR", gProduct + "/config");
        plat::SetEnv("VEX_NAMESPACE_DIR", gProduct + "/ns");
        plat::SetEnv("VEX_DEVICE_DIR", gProduct + "/dev");
        plat::SetEnv("VEX_DEBUG_OUTPUT", gProduct + "/debug-output.txt");
        // A driver stand-in started by an installation in a test ends once
        // no handle has been open for two seconds.
        plat::SetEnv("VEXNFDRV_IDLE_EXIT_MS", "2000");
    }
    gConfig = plat::GetEnv("VEX_CONFIG_DIR");
    if (gConfig.empty()) gConfig = gProduct + "/config";
    std::string dslog = gConfig + "/dslog.dat";
    if (ReadFile(dslog).empty()) {
        plat::CreateFolders(plat::Utf8ToUtf16(gConfig));
        WriteFile(dslog, "log_level=25\n");
    }
    return own;
}

const std::string& ProductDir() { return gProduct; }
const std::string& ConfigDir() { return gConfig; }
std::string LogPath() { return gProduct + "/log/module.vexnfdrvctrlIO.log"; }

std::string ReadFile(const std::string& path) {
    std::string text;
    if (std::FILE* f = plat::OpenFile(plat::Utf8ToUtf16(path), "rb")) {
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

void WriteFile(const std::string& path, const std::string& text) {
    if (std::FILE* f = plat::OpenFile(plat::Utf8ToUtf16(path), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

LogCapture::LogCapture() : start_(ReadFile(LogPath()).size()) {}

std::string LogCapture::Text() const {
    std::string all = ReadFile(LogPath());
    return all.size() > start_ ? all.substr(start_) : std::string();
}

bool LogCapture::Contains(const std::string& text) const { return Find(text) != std::string::npos; }

size_t LogCapture::Find(const std::string& text, size_t from) const { return Text().find(text, from); }

size_t LogCapture::Count(const std::string& text) const {
    const std::string all = Text();
    size_t count = 0;
    for (size_t at = all.find(text); !text.empty() && at != std::string::npos; at = all.find(text, at + text.size()))
        ++count;
    return count;
}

}  // namespace vextest
