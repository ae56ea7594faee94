// Folders that only this user can change, POSIX only.  The named-object
// folder and the device folder must be such folders, so that nobody else
// can put an object or a device in front of ours.  Header only: the driver
// stand-in daemon and the installer stand-in check and choose the same way.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace plat::posix {

// True when `folder`, not followed if it is a link, is a folder owned by
// `owner` that neither its group nor others may write to.
inline bool IsFolderClosedToOthers(const std::string& folder, uid_t owner) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return st.st_uid == owner && (st.st_mode & 022) == 0;
}

// True when `folder`, not followed if it is a link, is a folder owned by
// this process's user that neither its group nor others may write to.
inline bool IsPrivateFolder(const std::string& folder) { return IsFolderClosedToOthers(folder, ::geteuid()); }

// What a refused folder is, for the log: "folder PATH: owner uid U, mode
// 0777", "folder PATH: a link, owner uid U", "folder PATH: missing".
inline std::string DescribeRefusedFolder(const std::string& folder) {
    struct stat st {};
    std::string found;
    if (::lstat(folder.c_str(), &st) != 0) {
        found = "missing";
    } else if (S_ISLNK(st.st_mode)) {
        found = "a link, owner uid " + std::to_string(st.st_uid);
    } else if (!S_ISDIR(st.st_mode)) {
        found = "not a folder, owner uid " + std::to_string(st.st_uid);
    } else {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        found = "owner uid " + std::to_string(st.st_uid) + ", mode " + mode;
    }
    return "folder " + folder + ": " + found;
}

// Where the folder `name` ("vexnf-ns", "vexnf-devices") of the account
// `uid` lives when no setting names it:
//   root: <systemFolder>/<name> (systemFolder is /run), when that folder is
//         root's and closed to others' writes, so no other account can make
//         the folder first;
//   other accounts, and root without it: <runtimeFolder>/<name> when the
//         account's runtime folder (XDG_RUNTIME_DIR) is absolute, its own and
//         closed to others;
//   else, the last resort: /tmp/<name>-<uid>, a name that any account can
//         take first (the folder check then refuses it).
inline std::string DefaultFolder(const char* name, uid_t uid, const std::string& runtimeFolder,
                                 const std::string& systemFolder = "/run") {
    if (uid == 0 && !systemFolder.empty() && systemFolder[0] == '/' && IsFolderClosedToOthers(systemFolder, 0))
        return systemFolder + "/" + name;
    if (!runtimeFolder.empty() && runtimeFolder[0] == '/' && IsFolderClosedToOthers(runtimeFolder, uid))
        return runtimeFolder + "/" + name;
    return "/tmp/" + std::string(name) + "-" + std::to_string(uid);
}

// The device folder: the setting VEX_DEVICE_DIR, else DefaultFolder's
// "vexnf-devices" of this process's user.
inline std::string DeviceFolder() {
    const char* setting = std::getenv("VEX_DEVICE_DIR");
    if (setting && *setting) return setting;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return DefaultFolder("vexnf-devices", ::geteuid(), runtime ? runtime : "");
}

}  // namespace plat::posix
