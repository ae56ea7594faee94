// Internals shared by the files of the POSIX backend: kernel-object handles,
// the last error, paths, and the files of named objects.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace plat::posix {

struct KObject {
    virtual ~KObject() = default;
    // WaitForSingleObject semantics: 0 signalled/acquired, 128 abandoned,
    // 258 time-out, 0xFFFFFFFF failure.
    virtual uint32_t Wait(uint32_t milliseconds) = 0;
    // SetEvent (true) / ResetEvent (false); false with the last error.
    virtual bool SetState(bool on);
};

void SetError(uint32_t error);
// Sets what LastRefusalCause() gives this thread next ("" clears it).
void SetRefusalCause(std::string cause);
// Records a refused folder as the cause and reports it on the debugger
// output; returns `error`.
uint32_t RefuseFolder(const std::string& folder, uint32_t error);

// A Windows path with "\" as "/", UTF-8.
std::string ToPosixPath(const std::u16string& path);

// The namespace folder (VEX_NAMESPACE_DIR, else the default below), made
// when missing; empty, with the folder reported (RefuseFolder), when it is
// not a folder of this user closed to others' writes (`readOnly`: or of
// root so closed).
std::string NamespaceFolder(bool readOnly);
// The default namespace folder: DefaultFolder's "vexnf-ns" of this user
// (private_folder.h): /run/vexnf-ns for root, "vexnf-ns" in the user's
// runtime folder (XDG_RUNTIME_DIR, given as `runtimeFolder`) when that is
// private to the user, else /tmp/vexnf-ns-<uid>.
std::string DefaultNamespaceFolder(const std::string& runtimeFolder);

// Opens the file of a named object in the namespace folder: `suffix` tells
// the kinds apart, `mode` is the file's mode (also the most that others may
// be granted on an existing one).  Every open handle holds a read lock on
// byte 0; a handle that finds no other holder is the first one: with
// `create` it initialises the file (`initialise`, while later openers wait)
// and the last error becomes 0, else 183; without `create` it fails with 2,
// as no such object exists.  `write` opens the file for writing as well.
// With `renew` a first handle makes the object in a new file that replaces
// the name, so that a mapping that outlived its handles is never
// initialised again under whoever still uses it.
// Opened without writing, a folder and files of root serve as well.
// Returns the descriptor, or -1 with the last error (5 for a file of
// another owner, a link, a file others may change, or an unsafe folder;
// then LastRefusalCause() names it).
int OpenObjectFile(const std::u16string& name, const char* suffix, mode_t mode, bool create, bool write,
                   const std::function<bool(int fd)>& initialise, bool renew = false);

// One-byte open-file-description lock at `offset` (F_RDLCK, F_WRLCK or
// F_UNLCK); `wait` blocks until it is granted.
bool LockByte(int fd, short type, off_t offset, bool wait);

}  // namespace plat::posix
