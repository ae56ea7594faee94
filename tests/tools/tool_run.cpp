// vexnfctl started as a process of its own, for the tool's test files.
#include "tools/tool_run.h"

#include "platform/device.h"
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

std::string ProgramFolder() {
    const std::string self = plat::Utf16ToUtf8(plat::GetModuleFileName(nullptr));
    return self.substr(0, self.find_last_of("/\\"));
}

std::string InProduct(const std::string& name) { return vextest::ProductDir() + "/" + name; }
std::string Sample(const std::string& name) { return kSamples + "/" + name; }

std::string Printed(const std::string& path) {
    std::string text = vextest::ReadFile(path);
    std::string lines;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lines += text[i];
    return lines;
}

ToolRun Tool(const std::vector<std::string>& args) {
    static int runs = 0;
    const std::string base = InProduct("tool-" + std::to_string(++runs));
    std::vector<std::u16string> argv = {plat::Utf8ToUtf16(ProgramFolder() + "/vexnfctl" + kExe)};
    for (const std::string& a : args) argv.push_back(plat::Utf8ToUtf16(a));
    ToolRun run;
    plat::Process process =
        plat::SpawnProcessToFiles(argv, plat::Utf8ToUtf16(base + ".out"), plat::Utf8ToUtf16(base + ".err"));
    EXPECT_NE(process, nullptr);
    if (!process) return run;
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

std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    const std::string text = Printed(path);
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

}  // namespace tooltest
