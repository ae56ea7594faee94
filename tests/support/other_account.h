// A second account for the tests of what another account can and cannot do
// (POSIX only): a body run in a forked child process that has dropped to
// the account "nobody" (uid and gid 65534).  Needs root; without it the
// tests skip with the reason.  The child runs nothing but the body and ends
// with its result, so the body may only use what a single-threaded child
// of this process may (system calls, the platform layer).
#pragma once

#ifndef _WIN32
#include <sys/types.h>

#include <functional>

namespace vextest {

constexpr uid_t kOtherUid = 65534;
constexpr gid_t kOtherGid = 65534;

// Why no second account can be used here, or null when it can.
const char* OtherAccountUnavailable();

// Runs `body` as the other account in a child process; the body's result
// (0..125), or 126 when the child could not drop to the account, 127 when it
// did not end normally.
int RunAsOtherAccount(const std::function<int()>& body);

}  // namespace vextest
#endif
