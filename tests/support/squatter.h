// A squatter of a named object: named_object_host (tests/platform) as a
// process of this account that makes the object first, open to every
// account (Win32: under a restricted token without Administrators, with the
// DACL D:(A;;GA;;;WD); POSIX: its file opened to all), keeps it and, when
// asked, owns it (a mutex), until it is killed.
#pragma once

#include <string>
#include <vector>

#include "child_host.h"

namespace vextest {

class Squatter : public ChildHost {
public:
    Squatter(const std::string& tag, const std::u16string& name, const char* kind, bool hold)
        : ChildHost("named_object_host", tag, Args(name, kind, hold)), hold_(hold) {}

    // Waits until the object is made; empty when it was made first as
    // asked, else what went otherwise.
    std::string Ready() const {
        if (WaitFor("ready") != "1") return "not made: made=" + Value("made");
        if (Value("made") != "0") return "not made first: made=" + Value("made");
#ifdef _WIN32
        if (Value("restricted") != "1") return "not made under the restricted token";
#endif
        if (hold_ && Value("hold") != "0") return "not held: hold=" + Value("hold");
        return {};
    }

private:
    static std::vector<std::u16string> Args(const std::u16string& name, const char* kind, bool hold) {
        std::vector<std::u16string> args = {u"squat", name, plat::Utf8ToUtf16(kind)};
        if (hold) args.push_back(u"hold");
        return args;
    }

    bool hold_;
};

}  // namespace vextest
