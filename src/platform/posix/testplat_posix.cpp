// POSIX backend of the platform services for tests, tools and stand-ins.
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/posix/kobject.h"
#include "platform/testplat.h"

// Runs child processes, sets environment variables, and makes or removes folders through POSIX
// calls. A Process is a heap-allocated Child: SpawnProcessWith creates it, WaitProcess and
// KillProcess work on it, and CloseProcess frees it, after which the pointer must not be used.
// WaitProcess alone reaps the child and records its exit code, so KillProcess sends a signal but
// leaves done unset until a wait follows.
extern char** environ;

namespace plat {

namespace {

struct Child {
    pid_t pid;
    bool done = false;
    uint32_t exitCode = 0;
};

}  // namespace

void SetEnv(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

std::string MakeTempFolder(const char* prefix) {
    std::string base = GetEnv("TMPDIR");
    if (base.empty()) base = "/tmp";
    std::string pattern = base + "/" + prefix + "XXXXXX";
    if (!mkdtemp(&pattern[0])) return {};
    return pattern;
}

bool CreateFolders(const std::u16string& path) {
    std::string p = posix::ToPosixPath(path);
    // Creates every prefix that ends before a slash or at the end: "/a/b" gives "/a", then "/a/b".
    // Starting at 1 skips the empty prefix before a leading slash.
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == '/') {
            std::string part = p.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    // EEXIST also comes back for a plain file, so the result depends on a folder being there.
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RemoveTree(const std::u16string& path) {
    std::string p = posix::ToPosixPath(path);
    // The callback returns 0 even when remove fails, so the walk goes on and the lstat below
    // decides the result. FTW_DEPTH visits the contents before their folder.
    nftw(
        p.c_str(), [](const char* name, const struct stat*, int, struct FTW*) { return remove(name) == 0 ? 0 : 0; },
        16, FTW_DEPTH | FTW_PHYS);
    struct stat st {};
    return lstat(p.c_str(), &st) != 0;
}

// Starts the child; output files (when given) become its descriptors 1 and 2.
Process SpawnProcessWith(const std::vector<std::u16string>& argv, bool newGroup, const std::u16string* outputFile,
                         const std::u16string* errorFile) {
    if (argv.empty()) return nullptr;
    std::vector<std::string> args;
    for (const auto& a : argv) args.push_back(posix::ToPosixPath(a));
    std::vector<char*> raw;
    // These pointers lead into the strings of args, which must stay unchanged until posix_spawn
    // returns.
    for (auto& a : args) raw.push_back(&a[0]);
    raw.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (newGroup) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string output = outputFile ? posix::ToPosixPath(*outputFile) : std::string();
    const std::string error = errorFile ? posix::ToPosixPath(*errorFile) : std::string();
    if (outputFile) {
        const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND;
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), flags, 0644);
        if (error == output) {
            // With equal paths both streams share one open file, and so one file offset.
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        } else {
            posix_spawn_file_actions_addopen(&actions, 2, error.c_str(), flags, 0644);
        }
    }
    pid_t pid = 0;
    int rc = posix_spawn(&pid, raw[0], &actions, &attr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        posix::SetError(kErrorFileNotFound);
        return nullptr;
    }
    return new Child{pid};
}


bool WaitProcess(Process process, uint32_t milliseconds, uint32_t* exitCode) {
    auto* child = static_cast<Child*>(process);
    if (!child) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!child->done) {
        int status = 0;
        pid_t r = waitpid(child->pid, &status, WNOHANG);
        if (r == child->pid) {
            child->done = true;
            // A child ended by a signal reports 128 plus the signal number: SIGKILL (9) gives 137.
            child->exitCode = WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status))
                                                : 128u + static_cast<uint32_t>(WTERMSIG(status));
            break;
        }
        // The deadline is tested after waitpid, so a wait of 0 milliseconds still checks the child
        // once.
        if (r < 0 || (milliseconds != kInfinite && std::chrono::steady_clock::now() >= deadline)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (child->done && exitCode) *exitCode = child->exitCode;
    return child->done;
}

bool KillProcess(Process process) {
    auto* child = static_cast<Child*>(process);
    // After reaping, the system may give the pid to another process, so a finished child gets no
    // signal.
    return child && !child->done && kill(child->pid, SIGKILL) == 0;
}

void CloseProcess(Process process) { delete static_cast<Child*>(process); }

uint32_t ProcessId(Process process) {
    auto* child = static_cast<Child*>(process);
    return child ? static_cast<uint32_t>(child->pid) : 0;
}


}  // namespace plat
