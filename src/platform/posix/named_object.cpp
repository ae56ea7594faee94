// Files of the POSIX backend's named objects: the namespace folder, object
// names as file names, the owner and mode checks, and the handle lock that
// gives the objects the lifetime of Win32 named objects.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "platform/posix/kobject.h"
#include "platform/posix/private_folder.h"

namespace plat::posix {

namespace {

// The folder may be readable by others (they may read the events and
// mappings), never writable: nobody else can create an object first.  It
// is this user's; for opening without writing (a watcher of another
// account's objects, such as an operator's of the administrator's service)
// a folder of root closed to others' writes serves as well.
bool SecureFolder(const std::string& folder, bool readOnly) {
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    return IsPrivateFolder(folder) || (readOnly && IsFolderClosedToOthers(folder, 0));
}

std::string ObjectPath(const std::string& folder, const std::u16string& name, const char* suffix) {
    // Object names keep letters, digits and {}-._; anything else (the
    // "Global\" separator included) becomes "_", so a name never leaves the
    // namespace folder.
    std::string file;
    for (char16_t c : name) {
        bool keep = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                    c == u'{' || c == u'}' || c == u'-' || c == u'.' || c == u'_';
        file += keep ? static_cast<char>(c) : '_';
    }
    if (file.empty() || file[0] == '.') file.insert(0, "_");
    return folder + "/" + file + suffix;
}

// True when another handle holds a lock on byte 0 (for a descriptor that
// may not take the write lock).
bool OtherHandleOpen(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

int Refuse(int fd, uint32_t error) {
    if (fd >= 0) close(fd);
    SetError(error);
    return -1;
}

}  // namespace

std::string NamespaceFolder(bool readOnly) {
    std::string folder = GetEnv("VEX_NAMESPACE_DIR");
    if (folder.empty()) folder = DefaultNamespaceFolder(GetEnv("XDG_RUNTIME_DIR"));
    if (SecureFolder(folder, readOnly)) return folder;
    RefuseFolder(folder, kErrorAccessDenied);
    return {};
}

std::string DefaultNamespaceFolder(const std::string& runtimeFolder) {
    return DefaultFolder("vexnf-ns", geteuid(), runtimeFolder);
}

bool LockByte(int fd, short type, off_t offset, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = 1;
    int rc;
    do {
        rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    } while (rc != 0 && errno == EINTR && wait);
    return rc == 0;
}

namespace {

// True while `path` names the file open as `fd`.
bool StillNamed(const std::string& path, int fd) {
    struct stat named {}, opened {};
    return stat(path.c_str(), &named) == 0 && fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev &&
           named.st_ino == opened.st_ino;
}

// Makes the object anew in a file of its own, initialised and handle-locked
// before it takes the name: whoever still maps the old file keeps it.
int RenewObjectFile(const std::string& path, mode_t mode, const std::function<bool(int fd)>& initialise) {
    const std::string fresh = path + ".new" + std::to_string(getpid());
    unlink(fresh.c_str());  // left by a process of this number that died making it
    int fd = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd < 0) return Refuse(-1, kErrorAccessDenied);
    if (fchmod(fd, mode) != 0 || !initialise(fd) || !LockByte(fd, F_RDLCK, 0, false) ||
        rename(fresh.c_str(), path.c_str()) != 0) {
        unlink(fresh.c_str());
        return Refuse(fd, kErrorAccessDenied);
    }
    return fd;
}

}  // namespace

int OpenObjectFile(const std::u16string& name, const char* suffix, mode_t mode, bool create, bool write,
                   const std::function<bool(int fd)>& initialise, bool renew) {
    SetRefusalCause({});
    const bool readOnly = !create && !write;
    std::string folder = NamespaceFolder(readOnly);
    if (folder.empty()) return Refuse(-1, kErrorAccessDenied);
    std::string path = ObjectPath(folder, name, suffix);
    int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
    for (;;) {
        int fd = open(path.c_str(), flags, mode);
        if (fd < 0) {
            if (errno == ENOENT) return Refuse(-1, kErrorFileNotFound);
            if (errno == ELOOP) {
                SetRefusalCause("object file " + path + ": a link");
                return Refuse(-1, kErrorAccessDenied);
            }
            return Refuse(-1, errno == EACCES || errno == EPERM ? kErrorAccessDenied : kErrorInvalidParameter);
        }
        // The file as opened, not the name: it must be a plain file of this
        // user (opened read only: or of root) that grants others no more than
        // `mode` does.
        struct stat st {};
        if (fstat(fd, &st) != 0) return Refuse(fd, kErrorAccessDenied);
        if (!S_ISREG(st.st_mode) || !(st.st_uid == geteuid() || (readOnly && st.st_uid == 0)) ||
            (st.st_mode & 077 & ~mode) != 0) {
            char found[64];
            std::snprintf(found, sizeof found, ": owner uid %u, mode %04o", static_cast<unsigned>(st.st_uid),
                          static_cast<unsigned>(st.st_mode & 07777));
            SetRefusalCause("object file " + path + found);
            return Refuse(fd, kErrorAccessDenied);
        }
        bool first = write ? LockByte(fd, F_WRLCK, 0, false) : !OtherHandleOpen(fd);
        if (first && !create) return Refuse(fd, kErrorFileNotFound);
        if (first && renew) {
            // The name may have moved to a file made anew while this one was
            // opened; then that file is the object.
            if (!StillNamed(path, fd)) {
                close(fd);
                continue;
            }
            int fresh = RenewObjectFile(path, mode, initialise);
            close(fd);
            if (fresh >= 0) SetError(kErrorSuccess);
            return fresh;
        }
        if (first && (fchmod(fd, mode) != 0 || !initialise(fd))) return Refuse(fd, kErrorAccessDenied);
        // Converts the write lock of a first handle atomically; waits while a
        // first handle of another process initialises the file.
        if (!LockByte(fd, F_RDLCK, 0, true)) return Refuse(fd, kErrorInvalidHandle);
        if (renew && !StillNamed(path, fd)) {
            close(fd);  // made anew while this handle waited
            continue;
        }
        SetError(create && !first ? kErrorAlreadyExists : kErrorSuccess);
        return fd;
    }
}

}  // namespace plat::posix
