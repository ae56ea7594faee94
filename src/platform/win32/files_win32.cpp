// Win32 backend of the library's own files: opened by wide path, shared
// for reading, writing and deletion, in text mode (CR LF in the file).
#include <windows.h>

#include <algorithm>

#include "platform/files.h"
#include "platform/platform.h"

namespace plat {

namespace {

// Reads, writes, lists, moves and deletes files by wide path; apart from RemoveFile, the public
// functions return 0 or an error code. CheckTrustedFile and ReadWholeTextFile share OpenTrusted,
// which examines the handle it has opened, so that the checks and the later reads concern the same
// file. WriteNewTextFile and OverwriteTextFile send their text through ToFileText, WriteAll and
// FlushAndClose, while AppendToFile writes its bytes unconverted. When several steps fail, the
// first error is the one returned.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kChunk = 65536;

std::wstring WidePath(const std::u16string& path) {
    // wchar_t has 16 bits on Windows, so the UTF-16 units are copied one to one.
    std::wstring out(path.begin(), path.end());
    for (wchar_t& c : out)
        if (c == L'/') c = L'\\';
    return out;
}

// Adds "\r" before every "\n", even where one stands already: "a\r\n" becomes "a\r\r\n", which
// FromFileText turns back into "a\r\n".
std::string ToFileText(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Text mode: each CR LF of the file's bytes becomes LF, in place.
void FromFileText(std::string* bytes) {
    std::string& text = *bytes;
    size_t kept = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) text[kept++] = text[i];
    text.resize(kept);
}

// 0, or the error that stopped the writing.
uint32_t WriteAll(HANDLE file, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const DWORD part = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, kChunk));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data() + done, part, &written, nullptr)) return ::GetLastError();
        // A write that succeeds with 0 bytes makes no progress and would repeat forever, so it
        // counts as a full disk.
        if (written == 0) return kErrorDiskFull;
        done += written;
    }
    return 0;
}

// Flushes and closes; the first error of the two, or 0.
uint32_t FlushAndClose(HANDLE file) {
    uint32_t error = ::FlushFileBuffers(file) ? 0 : ::GetLastError();
    // The handle is closed even when the flush failed, and the close error counts only if the
    // flush gave none.
    if (!::CloseHandle(file) && error == 0) error = ::GetLastError();
    return error;
}


// The folders on the path: none may be a reparse point (a link to another
// folder).  0, or 1307 with the reason.  A drive's root and the server and
// share of a network path are not looked at.
uint32_t CheckFolders(const std::wstring& path, std::string* reason) {
    size_t from = 0;
    if (path.compare(0, 2, L"\\\\") == 0) {
        // "\\server\share\" or "\\?\C:\": past the first two parts.
        from = path.find(L'\\', 2);
        from = from == std::wstring::npos ? path.size() : path.find(L'\\', from + 1);
        if (from == std::wstring::npos) return 0;
    }
    for (size_t cut = path.find(L'\\', from + 1); cut != std::wstring::npos; cut = path.find(L'\\', cut + 1)) {
        const std::wstring folder = path.substr(0, cut);
        if (folder.empty() || folder.back() == L':') continue;
        const DWORD attributes = ::GetFileAttributesW(folder.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            if (reason) *reason = "lies in folder " + Utf16ToUtf8(std::u16string(folder.begin(), folder.end())) +
                                  ", which is a reparse point";
            return kErrorInvalidOwner;
        }
    }
    return 0;
}

// The trust check of the file as opened; `limit` 0: no bound on its size.
uint32_t CheckOpenedFile(HANDLE file, size_t limit, std::string* reason) {
    BY_HANDLE_FILE_INFORMATION info{};
    std::string found;
    uint32_t error = kErrorInvalidOwner;
    if (!::GetFileInformationByHandle(file, &info)) {
        return ::GetLastError();
    } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        found = "is a reparse point";
    } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        error = kErrorAccessDenied;
        found = "is a folder";
    } else if (::GetFileType(file) != FILE_TYPE_DISK) {
        found = "is not a regular file";
    } else if (info.nNumberOfLinks > 1) {
        // A second name of the file may lie where others can reach it.
        found = "has " + std::to_string(info.nNumberOfLinks) + " hard links";
    } else if (limit != 0 && (static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow) > limit) {
        error = kErrorFileTooLarge;
        found = "holds more than " + std::to_string(limit) + " bytes";
    } else {
        return 0;
    }
    if (reason) *reason = found;
    return error;
}

// Opens the file with `access` (a reparse point opened as itself, not
// followed) and makes the trust check on the file as opened.  The handle, or
// INVALID_HANDLE_VALUE with the error.
HANDLE OpenTrusted(const std::u16string& path, DWORD access, DWORD disposition, size_t limit, uint32_t* error,
                   std::string* reason) {
    if (reason) reason->clear();
    const std::wstring wide = WidePath(path);
    *error = CheckFolders(wide, reason);
    if (*error != 0) return INVALID_HANDLE_VALUE;
    HANDLE file = ::CreateFileW(wide.c_str(), access, kShareAll, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = ::GetLastError();
        return file;
    }
    *error = CheckOpenedFile(file, limit, reason);
    if (*error == 0) return file;
    ::CloseHandle(file);
    return INVALID_HANDLE_VALUE;
}

}  // namespace

uint32_t CheckTrustedFile(const std::u16string& path, size_t limit, std::string* reason) {
    uint32_t error = 0;
    HANDLE file = OpenTrusted(path, GENERIC_READ, OPEN_EXISTING, limit, &error, reason);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    return error;
}

uint32_t ReadWholeFileBytes(const std::u16string& path, size_t limit, std::string* text, std::string* reason) {
    text->clear();
    uint32_t error = 0;
    HANDLE file = OpenTrusted(path, GENERIC_READ, OPEN_EXISTING, limit, &error, reason);
    if (file == INVALID_HANDLE_VALUE) return error;
    // Read straight into the text, made as large as the file is: it is
    // neither grown nor copied on the way.
    std::string bytes;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file, &size)) bytes.reserve(static_cast<size_t>(size.QuadPart));
    std::string buffer(kChunk, '\0');
    while (error == 0) {
        DWORD n = 0;
        if (!::ReadFile(file, &buffer[0], kChunk, &n, nullptr)) {
            error = ::GetLastError();
            break;
        }
        if (n == 0) break;
        // Another writer may make it grow while it is read.
        if (bytes.size() + n > limit) {
            error = kErrorFileTooLarge;
            if (reason) *reason = "holds more than " + std::to_string(limit) + " bytes";
        } else {
            bytes.append(buffer.data(), n);
        }
    }
    ::CloseHandle(file);
    if (error == 0) text->swap(bytes);
    return error;
}

uint32_t ReadWholeTextFile(const std::u16string& path, size_t limit, std::string* text, std::string* reason) {
    const uint32_t error = ReadWholeFileBytes(path, limit, text, reason);
    FromFileText(text);
    return error;
}

uint32_t AppendFile::Open(const std::u16string& path, std::string* reason) {
    Close();
    uint32_t error = 0;
    HANDLE file = OpenTrusted(path, FILE_APPEND_DATA, OPEN_ALWAYS, 0, &error, reason);
    if (file == INVALID_HANDLE_VALUE) return error;
    handle_ = reinterpret_cast<intptr_t>(file);
    return 0;
}

uint32_t AppendFile::Append(const std::string& bytes) {
    return IsOpen() ? WriteAll(reinterpret_cast<HANDLE>(handle_), bytes) : kErrorInvalidHandle;
}

void AppendFile::Close() {
    if (IsOpen()) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

uint32_t WriteNewTextFile(const std::u16string& path, const std::string& text, const std::u16string&) {
    const std::wstring wide = WidePath(path);
    HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
    uint32_t error = WriteAll(file, ToFileText(text));
    const uint32_t closed = FlushAndClose(file);
    if (error == 0) error = closed;
    if (error != 0) ::DeleteFileW(wide.c_str());
    return error;
}

uint32_t OverwriteTextFile(const std::u16string& path, const std::string& text) {
    // OPEN_ALWAYS keeps an existing file and its old bytes, and the new text is written over them
    // from the start.
    HANDLE file = ::CreateFileW(WidePath(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
    uint32_t error = WriteAll(file, ToFileText(text));
    // The file position now stands behind the new text, and cutting there removes the rest of a
    // longer old one: 10 bytes written over 25 leave 10.
    if (error == 0 && !::SetEndOfFile(file)) error = ::GetLastError();
    const uint32_t closed = FlushAndClose(file);
    return error != 0 ? error : closed;
}

uint32_t MoveFileOver(const std::u16string& source, const std::u16string& target, uint32_t* flushError) {
    // MOVEFILE_WRITE_THROUGH makes the flush part of the move, so there is no separate flush error
    // to report and this stays 0.
    if (flushError) *flushError = 0;
    if (::MoveFileExW(WidePath(source).c_str(), WidePath(target).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    return ::GetLastError();
}

uint32_t ListFolder(const std::u16string& folder, std::vector<std::u16string>* names) {
    names->clear();
    std::wstring pattern = WidePath(folder);
    // Avoids a doubled separator: both "C:\a" and "C:\a\" give "C:\a\*". An empty folder name
    // gives "*", the current folder.
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return ::GetLastError();
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names->push_back(std::u16string(name.begin(), name.end()));
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return 0;
}

uint32_t GetFileFacts(const std::u16string& path, FileFacts* facts) {
    *facts = FileFacts();
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(WidePath(path).c_str(), GetFileExInfoStandard, &data)) return ::GetLastError();
    facts->Regular = (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                               FILE_ATTRIBUTE_DEVICE)) == 0;
    return 0;
}

bool RemoveFile(const std::u16string& path) {
    // A file that is already missing counts as removed; another error, such as a missing parent
    // folder, gives false.
    return ::DeleteFileW(WidePath(path).c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

}  // namespace plat
