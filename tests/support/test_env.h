// Test environment shared by every test program: each program runs in a
// temporary product folder of its own (settings VEX_PRODUCT_DIR,
// VEX_CONFIG_DIR, VEX_NAMESPACE_DIR, VEX_DEVICE_DIR), with "dslog.dat"
// letting every message through (log_level=25) and the host base stand-ins
// loaded (the test programs link them).
#pragma once

#include <string>

namespace vextest {

// Folders of this test program, UTF-8, without trailing separator.
const std::string& ProductDir();
const std::string& ConfigDir();
// The log file the host base stand-in's sink writes for this library.
std::string LogPath();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// The log text written since construction (UTF-8, the sink's lines).
class LogCapture {
public:
    LogCapture();
    std::string Text() const;
    bool Contains(const std::string& text) const;
    // Position of `text` in Text(), or npos; lets a test check message order.
    size_t Find(const std::string& text, size_t from = 0) const;
    // How often `text` occurs in Text().
    size_t Count(const std::string& text) const;

private:
    size_t start_;
};

}  // namespace vextest
