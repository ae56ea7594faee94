// The second account of the tests: a forked child that drops to nobody.
#ifndef _WIN32
#include "other_account.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace vextest {

const char* OtherAccountUnavailable() {
    return ::geteuid() == 0 ? nullptr : "a second account needs the tests to run as root (to drop to nobody)";
}

int RunAsOtherAccount(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return 127;
    if (child == 0) {
        // Groups and gid go first, because once the uid is dropped the process may no longer
        // change them. A child that fails here must not run the body with root's rights.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherGid, kOtherGid, kOtherGid) != 0 ||
            ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0 || ::geteuid() != kOtherUid)
            ::_exit(126);
        ::_exit(body() & 0x7F);
    }
    int status = 0;
    // A signal can interrupt the wait; only other errors give up.
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return 127;
    // A child killed by a signal has no exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}

}  // namespace vextest
#endif
