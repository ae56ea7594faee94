// POSIX backend of the library's own files.  Text mode keeps the bytes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/posix/kobject.h"

namespace plat {

namespace {

// Reads, appends, writes, replaces, lists and removes files for the library on POSIX calls,
// turning errno into the platform's own error numbers, with 0 for success. Paths arrive as UTF-16
// and have their backslashes turned into slashes before the system sees them. Reading opens the
// file first, checks the open descriptor and then reads from that same descriptor, so the check
// and the content concern one file. Writers loop until the whole text is out, and the first error
// met is the one reported.
std::string NativePath(const std::u16string& path) {
    std::string out = Utf16ToUtf8(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// Pass errno before another call can change it. ELOOP counts as access denied here, so callers
// that report a link as kErrorInvalidOwner test for it first. Unlisted values, such as EMFILE or
// EXDEV, become kErrorIoDevice.
uint32_t ErrorFromErrno(int error) {
    switch (error) {
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ELOOP: return kErrorAccessDenied;
    case EBUSY:
    case ETXTBSY: return kErrorSharingViolation;
    case EEXIST: return kErrorFileExists;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case EFBIG: return kErrorFileTooLarge;
    case ENOMEM: return kErrorNotEnoughMemory;
    default: return kErrorIoDevice;
    }
}

// The mask drops the file type bits: 0100664 gives "0664". At most four digits remain, which fit
// the buffer.
std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// 0, or the error that stopped the writing.
uint32_t WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ErrorFromErrno(errno);
        // A write that takes nothing sets no errno, and trying again could loop forever.
        if (n == 0) return kErrorDiskFull;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Flushes and closes; the first error of the two, or 0.
uint32_t SyncAndClose(int fd) {
    uint32_t error = ::fsync(fd) == 0 ? 0 : ErrorFromErrno(errno);
    // The descriptor is closed even after a failed flush, but a close error never replaces the
    // flush error.
    if (::close(fd) != 0 && error == 0) error = ErrorFromErrno(errno);
    return error;
}

// What makes a file or folder one that others may change: "may be written
// by others (mode 0666)" when group or others may write it (a sticky folder
// excepted: there no one renames or removes another's entries); empty
// when none may.
std::string OpenModeFault(const struct stat& st) {
    if ((st.st_mode & 022) == 0 || (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0)) return {};
    return "may be written by others (mode " + Octal(st.st_mode) + ")";
}

// Opens the folder that holds the file `path` names, one folder at a time
// without following a link, each checked on its descriptor as it is opened:
// none may be a link or one that group or others may write (sticky ones
// allowed).  The folder's descriptor (O_PATH), and in *name the file's own
// name; or -1 with the error (3 for a missing folder; 1307 and the reason
// for a refused one).
int OpenTrustedFolder(const std::string& path, std::string* name, uint32_t* error, std::string* reason) {
    std::vector<std::string> parts;
    for (size_t at = 0; at <= path.size();) {
        const size_t end = std::min(path.find('/', at), path.size());
        if (end > at && path.compare(at, end - at, ".") != 0) parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    if (parts.empty()) {
        *error = kErrorFileNotFound;
        return -1;
    }
    *name = parts.back();
    parts.pop_back();
    const bool absolute = !path.empty() && path[0] == '/';
    std::string shown = absolute ? "/" : ".";
    int folder = ::open(shown.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    *error = folder < 0 ? ErrorFromErrno(errno) : 0;
    for (size_t i = 0; folder >= 0; ++i) {
        struct stat st {};
        std::string fault;
        if (::fstat(folder, &st) != 0)
            *error = ErrorFromErrno(errno);
        else if (S_ISLNK(st.st_mode))
            fault = "is a link";
        else if (!S_ISDIR(st.st_mode))
            *error = kErrorPathNotFound;
        else
            fault = OpenModeFault(st);
        if (*error != 0 || !fault.empty() || i == parts.size()) {
            if (*error == 0 && fault.empty()) return folder;
            ::close(folder);
            if (!fault.empty()) *error = kErrorInvalidOwner;
            if (!fault.empty() && reason) *reason = "lies in folder " + shown + ", which " + fault;
            return -1;
        }
        const int next = ::openat(folder, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) *error = errno == ENOENT || errno == ENOTDIR ? kErrorPathNotFound : ErrorFromErrno(errno);
        ::close(folder);
        folder = next;
        shown = shown == "/" ? "/" + parts[i] : shown == "." ? parts[i] : shown + "/" + parts[i];
    }
    return -1;
}

// Opens the file in its checked folder without following a link.
int OpenInTrustedFolder(const std::string& path, int flags, uint32_t* error, std::string* reason) {
    if (reason) reason->clear();
    std::string name;
    const int folder = OpenTrustedFolder(path, &name, error, reason);
    if (folder < 0) return -1;
    const int fd = ::openat(folder, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
    const int openError = errno;
    ::close(folder);
    if (fd >= 0) return fd;
    // A link in the file's place is not the file the library reads.
    if (openError == ELOOP) {
        *error = kErrorInvalidOwner;
        if (reason) *reason = "is a link";
    } else {
        *error = ErrorFromErrno(openError);
    }
    return -1;
}

// The trust check of the file as opened; `limit` 0: no bound on its size.
uint32_t CheckOpenedFile(int fd, size_t limit, std::string* reason) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return ErrorFromErrno(errno);
    std::string found;
    uint32_t error = kErrorInvalidOwner;
    if (S_ISDIR(st.st_mode)) {
        error = kErrorAccessDenied;
        found = "is a folder";
    } else if (!S_ISREG(st.st_mode)) {
        found = "is not a regular file";
    } else if (st.st_nlink > 1) {
        // A second name of the file may lie where others can reach it (0:
        // replaced since it was opened, which leaves the text whole).
        found = "has " + std::to_string(st.st_nlink) + " hard links";
    } else if (st.st_uid != geteuid() && st.st_uid != 0) {
        // Its own account's or the administrator's, nobody else's.
        found = "is owned by uid " + std::to_string(st.st_uid);
    } else if ((st.st_mode & 022) != 0) {
        found = OpenModeFault(st);
    } else if (limit != 0 && static_cast<uint64_t>(st.st_size) > limit) {
        error = kErrorFileTooLarge;
        found = "holds more than " + std::to_string(limit) + " bytes";
    } else {
        return 0;
    }
    if (reason) *reason = found;
    return error;
}

// Opens the file and makes the trust check; the descriptor or -1 with the
// error.
int OpenTrusted(const std::u16string& path, size_t limit, uint32_t* error, std::string* reason) {
    int fd = OpenInTrustedFolder(NativePath(path), O_RDONLY, error, reason);
    if (fd < 0) return -1;
    *error = CheckOpenedFile(fd, limit, reason);
    if (*error == 0) return fd;
    ::close(fd);
    return -1;
}

}  // namespace

uint32_t CheckTrustedFile(const std::u16string& path, size_t limit, std::string* reason) {
    uint32_t error = 0;
    int fd = OpenTrusted(path, limit, &error, reason);
    if (fd >= 0) ::close(fd);
    return error;
}

uint32_t ReadWholeFileBytes(const std::u16string& path, size_t limit, std::string* bytes, std::string* reason) {
    bytes->clear();
    uint32_t error = 0;
    int fd = OpenTrusted(path, limit, &error, reason);
    if (fd < 0) return error;
    // Made as large as the file is, so that it is not grown on the way.
    std::string content;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    while (error == 0) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = ErrorFromErrno(errno);
        if (n <= 0) break;
        // Another writer may make it grow while it is read.
        if (content.size() + static_cast<size_t>(n) > limit) {
            error = kErrorFileTooLarge;
            if (reason) *reason = "holds more than " + std::to_string(limit) + " bytes";
        } else {
            content.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    if (error == 0) bytes->swap(content);
    return error;
}

uint32_t ReadWholeTextFile(const std::u16string& path, size_t limit, std::string* text, std::string* reason) {
    return ReadWholeFileBytes(path, limit, text, reason);
}

uint32_t AppendFile::Open(const std::u16string& path, std::string* reason) {
    Close();
    uint32_t error = 0;
    const int fd = OpenInTrustedFolder(NativePath(path), O_WRONLY | O_CREAT | O_APPEND, &error, reason);
    if (fd < 0) return error;
    error = CheckOpenedFile(fd, 0, reason);
    if (error != 0) {
        ::close(fd);
        return error;
    }
    handle_ = fd;
    return 0;
}

uint32_t AppendFile::Append(const std::string& bytes) {
    return IsOpen() ? WriteAll(static_cast<int>(handle_), bytes) : kErrorInvalidHandle;
}

void AppendFile::Close() {
    if (IsOpen()) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

uint32_t WriteNewTextFile(const std::u16string& path, const std::string& text, const std::u16string& modeOf) {
    const std::string native = NativePath(path);
    // A private file stays private when it is replaced: the new one has its
    // permissions exactly (fchmod, which the umask does not cut).
    struct stat old {};
    const bool keepMode = !modeOf.empty() && ::lstat(NativePath(modeOf).c_str(), &old) == 0 && S_ISREG(old.st_mode);
    const mode_t mode = keepMode ? (old.st_mode & 0755) : 0644;
    int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return ErrorFromErrno(errno);
    uint32_t error = keepMode && ::fchmod(fd, mode) != 0 ? ErrorFromErrno(errno) : 0;
    if (error == 0) error = WriteAll(fd, text);
    const uint32_t closed = SyncAndClose(fd);
    if (error == 0) error = closed;
    if (error != 0) ::unlink(native.c_str());
    return error;
}

uint32_t OverwriteTextFile(const std::u16string& path, const std::string& text) {
    // Without O_TRUNC the old bytes stay until they are written over, so a failure can leave new
    // and old text mixed.
    int fd = ::open(NativePath(path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return ErrorFromErrno(errno);
    uint32_t error = WriteAll(fd, text);
    // Cuts off the old tail: 10 bytes written over a file of 25 leave 15 old ones until this call.
    if (error == 0 && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) error = ErrorFromErrno(errno);
    const uint32_t closed = SyncAndClose(fd);
    return error != 0 ? error : closed;
}

// A result of 0 means the target was replaced, even when the folder flush failed; that error goes
// only to *flushError.
uint32_t MoveFileOver(const std::u16string& source, const std::u16string& target, uint32_t* flushError) {
    if (flushError) *flushError = 0;
    const std::string to = NativePath(target);
    if (::rename(NativePath(source).c_str(), to.c_str()) != 0) return ErrorFromErrno(errno);
    // The file is replaced now.  The new name is durable once the folder
    // itself is flushed; a failed flush does not undo the replacement.
    const size_t cut = to.rfind('/');
    // "a.txt" gives ".", "/a.txt" gives "/", and "/x/y/a.txt" gives "/x/y".
    const std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : to.substr(0, cut);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const uint32_t flushed = fd < 0 ? ErrorFromErrno(errno) : SyncAndClose(fd);
    if (flushError) *flushError = flushed;
    return 0;
}

// Names come without the folder, in whatever order the system yields them, subfolders included.
uint32_t ListFolder(const std::u16string& folder, std::vector<std::u16string>* names) {
    names->clear();
    DIR* dir = ::opendir(NativePath(folder).c_str());
    if (dir == nullptr) return ErrorFromErrno(errno);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names->push_back(Utf8ToUtf16(name));
    }
    ::closedir(dir);
    return 0;
}

uint32_t GetFileFacts(const std::u16string& path, FileFacts* facts) {
    *facts = FileFacts();
    struct stat st;
    if (::lstat(NativePath(path).c_str(), &st) != 0) return ErrorFromErrno(errno);
    facts->Regular = S_ISREG(st.st_mode);
    return 0;
}

bool RemoveFile(const std::u16string& path) {
    const std::string native = NativePath(path);
    // A file that is already gone counts as removed, so calling this twice is fine.
    return ::unlink(native.c_str()) == 0 || errno == ENOENT;
}

}  // namespace plat
