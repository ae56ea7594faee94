// Files the library keeps beside itself (the rule cache files) and the
// files of outside configuration it reads: whole-file reads and writes in
// the platform's text mode, opened shared with other readers and writers,
// the replacement of a file by a new one in one step, and appending to a
// file that passes the trust check of the files it reads.  Paths are UTF-16
// and may use "\" or "/"; on Windows they are opened by their wide name, so
// that any folder name works.
//
// Text mode: on Windows a written "\n" becomes "\r\n" in the file and a read
// "\r\n" becomes "\n" again; on POSIX the bytes are kept as they are.
//
// Results are system error numbers as Win32 numbers them, 0 on success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// A file of outside configuration or a cache file larger than this is read
// by no one: it is no file the library or its tools wrote.
constexpr size_t kMostWholeFileBytes = 64u << 20;

// The most bytes a file of outside configuration ("dslog.dat", the console
// configuration file, the common configuration, module configuration
// files) may hold.
constexpr size_t kMostConfigurationFileBytes = 1u << 20;

// Every file the library reads or appends to passes one trust check, made
// on the file as opened (not again by its name): a regular file, not
// reached through a link (Win32: no reparse point), with one name only (no
// second hard link), of at most `limit` bytes (reads); on POSIX also owned
// by this account or the administrator (root), and neither its group nor
// others may write it.  Every folder on its path is looked at too: none may
// be a link (Win32: a reparse point), and on POSIX none may be open to the
// writes of group and others, unless it is sticky (as /tmp is: there no
// one renames or removes another's entries).
// Refusals: 5 for a folder, 1307 for a link, a reparse point, a file that
// is not regular, has a second name, is of another owner or writable by
// others, or lies in a folder refused as above, 223 for a file over the
// bound.  `reason` (when given) then says what was found, for the log: "is
// a link", "has 2 hard links", "is owned by uid 65534", "may be written by
// others (mode 0666)", "holds more than 1048576 bytes", "lies in folder
// /tmp/x, which may be written by others (mode 0777)"...; it is empty on
// success and when the file could not be opened at all (2, 3, 32).

// Reads the whole file into `text`.  2 when there is no such file, 3 when
// a folder of its path is missing; 5 when it may not be read or is a
// folder; 32 when another process holds it without sharing; 223 and 1307 as
// above.  `text` is empty unless the result is 0.
uint32_t ReadWholeTextFile(const std::u16string& path, size_t limit, std::string* text,
                           std::string* reason = nullptr);

// The same, with the file's bytes as they are (no text mode): for readers
// that decode the bytes themselves (the INI reader).
uint32_t ReadWholeFileBytes(const std::u16string& path, size_t limit, std::string* bytes,
                            std::string* reason = nullptr);

// The trust check alone, for a caller that names a refused file in its log
// before reading it through one of the readers above (which check again on
// the handle they read from): 0 when the file passes it, else the error as
// above.
uint32_t CheckTrustedFile(const std::u16string& path, size_t limit, std::string* reason);

// A file kept open for appending (the debugger output file, the host's log
// file).  Open creates the file (mode 0600 on POSIX) when missing and makes
// the trust check above on the handle it opened, so that a link, a second
// name or a file another account may change or made first is never written
// (1307 with the reason then).  POSIX: the descriptor is closed on exec.
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile() { Close(); }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    uint32_t Open(const std::u16string& path, std::string* reason = nullptr);
    bool IsOpen() const { return handle_ != -1; }
    // Appends the bytes as they are; 0 or the error that stopped them.
    uint32_t Append(const std::string& bytes);
    void Close();

private:
    intptr_t handle_ = -1;  // the descriptor (Win32: the HANDLE); -1 when closed
};

// Opens, appends `bytes` and closes again.
inline uint32_t AppendToFile(const std::u16string& path, const std::string& bytes, std::string* reason = nullptr) {
    AppendFile file;
    const uint32_t error = file.Open(path, reason);
    return error != 0 ? error : file.Append(bytes);
}

// The copy of the debugger output into the file VEX_DEBUG_OUTPUT names, when
// it is set (both backends' OutputDebugString): appended as AppendFile does.
// A refused file is named once, through `tell` (the debugger output
// itself): "VEX_DEBUG_OUTPUT file PATH refused: REASON (error N)".
void CopyToDebugOutputFile(const std::string& text, void (*tell)(const char* text));

// Creates the file, which must not exist yet (80 when it does), writes
// `text` and flushes it to the disk before closing it.  A file created here
// is removed again when a later step fails.  POSIX: the file gets the
// permissions of the regular file `modeOf` names (a file it is to replace),
// less write for group and others, which the trust check refuses; without
// one, 0644 less the umask.  Win32: `modeOf` is not looked at; the file gets
// the security its folder gives new files.
uint32_t WriteNewTextFile(const std::u16string& path, const std::string& text, const std::u16string& modeOf = {});

// Writes `text` over the file's old content, creating the file when it is
// missing, flushed to the disk before closing it.  The old content is cut
// only after the new text is written, so readers meanwhile see either text's
// beginning.
uint32_t OverwriteTextFile(const std::u16string& path, const std::string& text);

// Puts the file `source` in the place of `target` in one step that a crash
// cannot split (target keeps its old content or has the new one whole), and
// waits until the change is on the disk.  32 (or 5) when the target is held
// open by a process that does not share it for deletion (under Wine: by any
// process that holds it open).  0 once the target was replaced; when the
// change could not be flushed to the disk after that (POSIX: the folder's
// flush), the error is in *flushError (else 0).
uint32_t MoveFileOver(const std::u16string& source, const std::u16string& target, uint32_t* flushError = nullptr);

// The names of the entries of a folder (not "." and "..").
uint32_t ListFolder(const std::u16string& folder, std::vector<std::u16string>* names);

// What a path is, without following a link: a regular file (not a link, a
// reparse point or a folder).
struct FileFacts {
    bool Regular = false;
};
uint32_t GetFileFacts(const std::u16string& path, FileFacts* facts);

// Removes the file; true when it is gone.
bool RemoveFile(const std::u16string& path);

}  // namespace plat
