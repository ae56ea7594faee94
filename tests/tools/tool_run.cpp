// vexnfctl started as a process of its own, for the tool's test files.
#include "tools/tool_run.h"

#include <cstring>

#include "json/json_rules.h"
#include "platform/device.h"
#include "rule_blocks.h"
#include "rule_buffer_layout.h"
#include "rules/rule_buffer.h"
#include "platform/testplat.h"
#include "driver/device_channel.h"
#include "support/test_env.h"

namespace tooltest {

#ifdef _WIN32
const std::string kExe = ".exe";
const std::string kLibrary = "VEXNfDrvCtrlIO.dll";
const std::string kSamples = "Z:" VEX_SAMPLES_DIR;  // Wine's drive of the Unix root
#else
const std::string kExe;
const std::string kLibrary = "VEXNfDrvCtrlIO.so";
const std::string kSamples = VEX_SAMPLES_DIR;
#endif

// The path of the running test program is cut at its last separator, so vexnfctl, the control
// library and announce_host are expected beside the test binary. Both "/" and "\" count as
// separators, whichever comes last; with neither in the path the whole path is returned.
std::string ProgramFolder() {
    const std::string self = plat::Utf16ToUtf8(plat::GetModuleFileName(nullptr));
    return self.substr(0, self.find_last_of("/\\"));
}

std::string InProduct(const std::string& name) { return vextest::ProductDir() + "/" + name; }
std::string Sample(const std::string& name) { return kSamples + "/" + name; }

std::string Printed(const std::string& path) {
    std::string text = vextest::ReadFile(path);
    std::string lines;
    // A '\r' is dropped only directly before '\n': "a\r\nb\r" gives "a\nb\r". The bound check
    // keeps a '\r' that ends the text, as happens when a file is read while its writer is between
    // the two bytes.
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lines += text[i];
    return lines;
}

ToolRun Tool(const std::vector<std::string>& args) {
    // Counts the runs of this test process, so each call writes to its own pair tool-N.out and
    // tool-N.err and an earlier run's output stays readable.
    static int runs = 0;
    const std::string base = InProduct("tool-" + std::to_string(++runs));
    std::vector<std::u16string> argv = {plat::Utf8ToUtf16(ProgramFolder() + "/vexnfctl" + kExe)};
    for (const std::string& a : args) argv.push_back(plat::Utf8ToUtf16(a));
    ToolRun run;
    plat::Process process =
        plat::SpawnProcessToFiles(argv, plat::Utf8ToUtf16(base + ".out"), plat::Utf8ToUtf16(base + ".err"));
    EXPECT_NE(process, nullptr);
    // Without a process the result keeps its initial code 99, which no test here expects, and both
    // texts stay empty.
    if (!process) return run;
    // After two minutes the tool is killed and waited for again to collect its code. The output is
    // read all the same, so a hung run still shows what it printed.
    if (!plat::WaitProcess(process, 120000, &run.code)) {
        plat::KillProcess(process);
        plat::WaitProcess(process, 30000, &run.code);
        ADD_FAILURE() << "vexnfctl did not end";
    }
    plat::CloseProcess(process);
    run.out = Printed(base + ".out");
    run.err = Printed(base + ".err");
    return run;
}

std::string Shown(const ToolRun& run) { return "exit " + std::to_string(run.code) + "\nout:\n" + run.out + "err:\n" + run.err; }

std::string LibraryCopy(const std::string& name) {
    const std::string folder = InProduct(name);
    plat::CreateFolders(plat::Utf8ToUtf16(folder));
    vextest::WriteFile(folder + "/" + kLibrary, vextest::ReadFile(ProgramFolder() + "/" + kLibrary));
    return folder;
}

bool DeviceOpens() {
    plat::OwnedDevice device(vex::OpenFilterDevice());
    return static_cast<bool>(device);
}

// Only text closed by '\n' counts: "a\nb" gives just "a". Tests that poll a growing file rely on
// this, since a half-written line is not taken for a whole one.
std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    const std::string text = Printed(path);
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

void WriteRules(const std::string& path, const vex::RuleArray& rules) {
    std::string text;
    // A failed ASSERT returns from this function only: the caller goes on, without the file having
    // been written.
    ASSERT_EQ(vex::RulesToJsonText(&rules, &text), VEX_S_OK);
    vextest::WriteFile(path, text);
}

// Works on its own copy of the buffer. Each block the walk returns has eight bytes zeroed per
// listed field; the walk ends at the first result other than RULE_WALK_BLOCK, and bytes it did not
// reach are compared as they are.
std::string WithoutAddresses(std::string buffer) {
    auto* bytes = reinterpret_cast<uint8_t*>(&buffer[0]);
    RuleBlockWalk walk;
    RuleBlockWalkStart(&walk, bytes, static_cast<uint32_t>(buffer.size()),
                       RuleBufferBlockCount(bytes, static_cast<uint32_t>(buffer.size())));
    RuleBlock block;
    while (RuleBlockWalkNext(&walk, &block) == RULE_WALK_BLOCK)
        for (size_t field : {VEX_RR_NEXT, VEX_RR_MAC_ADDR, VEX_RR_IP_ADDR, VEX_RR_PORT_ADDR, VEX_RR_PAYLOAD_ADDR,
                             VEX_RR_DOMAIN_ADDR, VEX_RR_LOG_ADDR})
            std::memset(bytes + block.Offset + field, 0, 8);
    return buffer;
}

std::string DriverRules() {
    plat::OwnedDevice device(vex::OpenFilterDevice());
    EXPECT_TRUE(static_cast<bool>(device));
    std::string rules;
    // Sized for the largest number of blocks, so one buffer serves every module in turn.
    std::vector<uint8_t> buffer(vex::FullRuleBufferSize(VEX_RB_MAX_BLOCKS));
    // Module numbers fit one byte, hence 0 to 255. A module whose read fails, or returns no more
    // than the header, adds nothing to the text.
    for (uint32_t module = 0; module < 256; ++module) {
        uint32_t returned = 0;
        const int32_t result = vex::ReadModuleRules(device.Get(), buffer.data(), static_cast<uint32_t>(buffer.size()),
                                                    &returned, module);
        if (result < 0 || returned <= VEX_RB_HEADER_SIZE) continue;
        rules += std::to_string(module) + ":" +
                 WithoutAddresses(std::string(reinterpret_cast<const char*>(buffer.data()), returned)) + "\n";
    }
    return rules;
}

std::string RuleText(const std::string& from, const std::string& to) {
    std::string rule =
        R"({"Action":2,"Direction":2,"Ethernet":2048,"Protocol":6,"ID":4242,"Macs":[],)"
        R"("IPs":[{"ipv4AddrLow":"10.1.2.3","ipv4AddrHigh":"10.1.2.9"}],)"
        R"("Ports":[{"localPortLow":65536,"localPortHigh":65536,"remotePortLow":22,"remotePortHigh":22}],)"
        R"("Payloads":[],"DomainsList":[]})";
    // An empty `from` returns the rule unchanged. Otherwise the first occurrence is replaced, so a
    // value that occurs twice, such as 22, has to be given with its key. A text that does not
    // occur fails the test.
    if (!from.empty()) {
        const size_t at = rule.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) rule.replace(at, from.size(), to);
    }
    return rule;
}

}  // namespace tooltest
