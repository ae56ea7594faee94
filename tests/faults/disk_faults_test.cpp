// The disk refusing a cache save: the cache folder read-only, and a file-size
// limit (RLIMIT_FSIZE) reached in the middle of the save.  Where the save
// cannot be made it fails with its messages and leaves the old cache file as
// it was, and the rule operation that asked for it keeps its own result.
// POSIX only: Windows has no file-size limit, and under Wine, run by root, no
// folder is closed to writing.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "VEXNfDrvCtrlIO.h"
#include "cache_test_util.h"
#include "component/control.h"
#include "daemon.h"
#include "file_access.h"
#include "persist/text_file.h"
#include "test_env.h"

namespace {

using cachetest::Join;

// While it lives, the calling thread has no right to write or search where
// the modes forbid it, as an account other than root has none: the file
// capabilities that override the modes leave its effective set.
class ModesApply {
public:
    ModesApply() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~(1u << CAP_DAC_OVERRIDE | 1u << CAP_DAC_READ_SEARCH | 1u << CAP_FOWNER);
        held_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~ModesApply() {
        if (held_) ::syscall(SYS_capset, &header_, saved_);
    }
    ModesApply(const ModesApply&) = delete;
    ModesApply& operator=(const ModesApply&) = delete;
    bool Held() const { return held_ || ::geteuid() != 0; }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    bool held_ = false;
};

// A rule buffer of module 1's rules 1001 ... .
std::vector<uint8_t> NewRules(uint32_t count, uint32_t entries) {
    vex::RuleArray rules;
    cachetest::AddRules(&rules, 1, 1001, count, entries);
    std::vector<uint8_t> buffer(vex::RuleBufferSize(&rules));
    uint32_t needed = 0;
    EXPECT_GE(vex::SerializeFilterRule(&rules, buffer.data(), static_cast<uint32_t>(buffer.size()), &needed), 0);
    buffer.resize(needed);
    return buffer;
}

class DiskFaults : public ::testing::Test {
protected:
    void SetUp() override {
        plat::SetEnv("VEXNFCTRL_RESULT", "0x80004005");
        ASSERT_TRUE(daemon_.Start());
    }
    void TearDown() override {
        daemon_.Terminate();
        plat::SetEnv("VEXNFCTRL_RESULT", "");
    }

    // A folder whose cache file holds module 4's rules.
    std::string FolderWithCache(const std::string& name, uint32_t rules, uint32_t entries) {
        const std::string folder = cachetest::NewFolder(vextest::ProductDir(), name);
        vex::RuleArray old;
        cachetest::AddRules(&old, 4, 4001, rules, entries);
        EXPECT_TRUE(cachetest::WriteDocument(Join(folder, "nf_rules_cache"), old));
        return folder;
    }

    drvtest::Daemon daemon_;
};

TEST_F(DiskFaults, AReadOnlyCacheFolder) {
    struct Case {
        const char* name;
        mode_t folderMode, fileMode;
        bool saved;  // replaced whole, or left as it was
        std::vector<std::string> messages;
    } cases[] = {
        // Neither a temporary file nor the file itself may be written.
        {"folder-and-file", 0555, 0444, false,
         {"write temporary file error", "write xml to file error:0x80004005", "cache filter rules error"}},
        // No temporary file beside it: the file itself could take the new
        // text, but writing over it is never safe, so the save fails.
        {"folder-only", 0555, 0644, false,
         {"write temporary file error", "write xml to file error:0x80004005", "cache filter rules error"}},
        // The file is replaced; only the folder's flush fails (the folder
        // cannot be opened for reading): a warning, not a failed save.
        {"folder-unreadable", 0300, 0644, true, {"file replaced, but its folder could not be flushed"}},
    };
    for (const Case& k : cases) {
        const std::string folder = FolderWithCache(std::string("read-only-") + k.name, 3, 1);
        const std::string file = Join(folder, "nf_rules_cache");
        const std::string before = vextest::ReadFile(file);
        ASSERT_FALSE(before.empty());
        ASSERT_EQ(::chmod(file.c_str(), k.fileMode), 0);
        ASSERT_EQ(::chmod(folder.c_str(), k.folderMode), 0);

        vex::BwCtrlImp object([&] { return cachetest::LibraryIn(folder); });
        IBwCtrl* self = object.Interface();
        std::vector<uint8_t> rules = NewRules(2, 1);
        vextest::LogCapture log;
        VEXRESULT result;
        {
            ModesApply modes;
            ASSERT_TRUE(modes.Held()) << "the modes cannot be made to apply to root";
            self->lpVtbl->SetModuleName(self, reinterpret_cast<const VEXWCHAR*>(u"fw.module"));
            result = self->lpVtbl->SetModuleRules(self, rules.data(), static_cast<uint32_t>(rules.size()), 0,
                                                  VEX_RULE_FLAG_CACHE);
        }
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

        EXPECT_EQ(result, VEX_S_OK) << k.name << ": the rule operation's own result";
        EXPECT_EQ(drvtest::DriverStatus()["rule_order"], "1:1001,1:1002") << k.name;
        for (const std::string& message : k.messages)
            EXPECT_TRUE(log.Contains(message)) << k.name << ": " << message << "\n" << log.Text();
        EXPECT_EQ(log.Contains("cache filter rules error"), !k.saved) << k.name << "\n" << log.Text();
        vex::RuleArray now;
        ASSERT_TRUE(cachetest::ReadDocument(file, &now)) << k.name;
        if (k.saved) {
            EXPECT_EQ(cachetest::Ids(now), (std::vector<uint32_t>{4001, 4002, 4003, 1001, 1002})) << k.name;
        } else {
            EXPECT_EQ(vextest::ReadFile(file), before) << k.name << ": the old file stays as it was";
        }
        EXPECT_EQ(cachetest::CountTemporaryFiles(folder), 0) << k.name;
    }
}

// The cache file belongs to another account, in a folder of another account
// that keeps each account's files its own (the sticky bit, as /tmp has it):
// the temporary file can be written, but it may not take the file's place.
// The saves wait in one temporary file, the newest text; once the file is
// the library's account's again, the next push of any module or the end of
// the object puts it in place, and the next object loads it.
TEST_F(DiskFaults, AReplacementRefusedByAStickyFolderWaitsAndLandsLater) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root gives files away";
    struct Case {
        const char* name;
        bool pushAfterwards;  // else the end of the object lands it
    } cases[] = {{"push", true}, {"end", false}};
    for (const Case& k : cases) {
        const std::string folder = FolderWithCache(std::string("sticky-") + k.name, 2, 1);
        const std::string file = Join(folder, "nf_rules_cache");
        const std::string before = vextest::ReadFile(file);
        ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
        ASSERT_EQ(::chown(folder.c_str(), 4243, 4243), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
        vextest::LogCapture log;
        {
            vex::BwCtrlImp object([&] { return cachetest::LibraryIn(folder); });
            ModesApply modes;
            ASSERT_TRUE(modes.Held()) << "the modes cannot be made to apply to root";
            IBwCtrl* self = object.Interface();
            EXPECT_EQ(cachetest::SetModuleRules(self, u"fw.module", 1, 1101, 2, VEX_RULE_FLAG_CACHE), VEX_S_OK);
            EXPECT_EQ(cachetest::SetModuleRules(self, u"edr.module", 6, 6001, 2, VEX_RULE_FLAG_CACHE), VEX_S_OK);
            EXPECT_EQ(vextest::ReadFile(file), before) << k.name << ": never written over";
            EXPECT_EQ(cachetest::CountTemporaryFiles(folder), 1) << k.name;
            const std::string refused = "replace file error:5";
            EXPECT_EQ(log.Count(refused), 1u) << k.name << ": logged once\n" << log.Text();
            EXPECT_TRUE(log.Contains(refused + " " + file + ", the new text waits in")) << k.name << log.Text();
            EXPECT_FALSE(log.Contains("cache filter rules error")) << k.name << log.Text();

            vex::LandWaitingSaves(false);
            EXPECT_EQ(vextest::ReadFile(file), before) << k.name << ": still refused";
            ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);  // the library's account's again
            if (k.pushAfterwards) {
                EXPECT_EQ(cachetest::SetModuleRules(self, u"arp.module", 2, 2001, 2, 0), VEX_S_OK);  // not cached
                EXPECT_EQ(cachetest::CountTemporaryFiles(folder), 0) << k.name << ": landed with the push";
            }
        }
        ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        EXPECT_TRUE(log.Contains("file replaced by the save that waited for it:" + file)) << k.name << log.Text();
        EXPECT_EQ(cachetest::CountTemporaryFiles(folder), 0) << k.name;
        // The other account's file was no rule document of the library's:
        // the module saved first started the new one.
        vex::RuleArray now;
        ASSERT_TRUE(cachetest::ReadDocument(file, &now)) << k.name;
        EXPECT_EQ(cachetest::Ids(now), (std::vector<uint32_t>{1101, 1102, 6001, 6002})) << k.name;

        vex::BwCtrlImp next([&] { return cachetest::LibraryIn(folder); });
        next.LoadRulesCache();
        EXPECT_EQ(cachetest::StoredIds(next.Store(), vex::RuleTableKind::kNormal, 1),
                  (std::vector<uint32_t>{1101, 1102}))
            << k.name;
        EXPECT_EQ(cachetest::StoredIds(next.Store(), vex::RuleTableKind::kNormal, 2), std::vector<uint32_t>())
            << k.name;
    }
}

TEST_F(DiskFaults, AFileSizeLimitReachedInTheMiddleOfASave) {
    // Large enough that the child's own log stays below the limit, which is
    // this file's size; the new document is larger.
    const std::string folder = FolderWithCache("size-limit", 20, 32);
    const std::string file = Join(folder, "nf_rules_cache");
    const std::string before = vextest::ReadFile(file);
    ASSERT_GT(before.size(), 100000u);

    // The child logs into a product folder of its own, away from this
    // program's log, which may be larger than the limit.
    const std::string product = cachetest::NewFolder(vextest::ProductDir(), "size-limit-product");
    const std::string childLog = product + "/log/module.vexnfdrvctrlIO.log";
    const std::string target = Join(product, "target"), out = Join(product, "out");
    vextest::WriteFile(target, folder);
    const std::string self = plat::Utf16ToUtf8(plat::GetModuleFileName(nullptr));
    plat::SetEnv("VEX_PRODUCT_DIR", product);
    plat::SetEnv("VEX_CONFIG_DIR", product + "/config");
    plat::Process child = plat::SpawnProcess({plat::Utf8ToUtf16(self.substr(0, self.rfind('/')) + "/cache_host"),
                                              u"limited", plat::Utf8ToUtf16(target), plat::Utf8ToUtf16(out)});
    plat::SetEnv("VEX_PRODUCT_DIR", vextest::ProductDir());
    plat::SetEnv("VEX_CONFIG_DIR", vextest::ConfigDir());
    ASSERT_NE(child, nullptr);
    uint32_t code = 99;
    EXPECT_TRUE(plat::WaitProcess(child, 120000, &code));
    plat::CloseProcess(child);
    EXPECT_EQ(code, 0u);

    EXPECT_EQ(vextest::ReadFile(out), "result=0x00000000\n") << "the rule operation's own result";
    EXPECT_EQ(drvtest::DriverStatus()["module.1"], std::to_string(cachetest::kCrashRules));
    const std::string log = vextest::ReadFile(childLog);
    for (const char* message : {"write temporary file error:223", "write xml to file error:0x80004005",
                                "cache filter rules error"})
        EXPECT_NE(log.find(message), std::string::npos) << message << "\n" << log;
    EXPECT_EQ(vextest::ReadFile(file), before) << "the old file stays as it was";
    EXPECT_EQ(cachetest::CountTemporaryFiles(folder), 0);
}

}  // namespace
