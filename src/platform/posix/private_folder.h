// Folders that only this user can change, POSIX only.  The named-object
// folder and the device folder must be such folders, so that nobody else
// can put an object or a device in front of ours.  Header only: the driver
// stand-in daemon and the installer stand-in check the same way.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace plat::posix {

// True when `folder`, not followed if it is a link, is a folder owned by
// this process's user that neither its group nor others may write to.
inline bool IsPrivateFolder(const std::string& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

}  // namespace plat::posix
