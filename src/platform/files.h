// Files the library keeps beside itself (the rule cache files): whole-file
// reads and writes in the platform's text mode, opened shared with other
// readers and writers, and the replacement of a file by a new one in one
// step.  Paths are UTF-16 and may use "\" or "/"; on Windows they are opened
// by their wide name, so that any folder name works.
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

// Reads the whole file into `text`.  2 or 3 when there is no such file; 5
// when it may not be read or is a folder; 32 when another process holds it
// without sharing; 223 when it holds more than `limit` bytes; 1307 (POSIX)
// when another account owns it or others may write it, so its content is not
// to be trusted.  `text` is empty unless the result is 0.
uint32_t ReadWholeTextFile(const std::u16string& path, size_t limit, std::string* text);

// Creates the file, which must not exist yet (80 when it does), writes
// `text` and flushes it to the disk before closing it.  A file created here
// is removed again when a later step fails.
uint32_t WriteNewTextFile(const std::u16string& path, const std::string& text);

// Writes `text` over the file's old content, creating the file when it is
// missing, flushed to the disk before closing it.  The old content is cut
// only after the new text is written, so readers meanwhile see either text's
// beginning.
uint32_t OverwriteTextFile(const std::u16string& path, const std::string& text);

// Puts the file `source` in the place of `target` in one step that a crash
// cannot split (target keeps its old content or has the new one whole), and
// waits until the change is on the disk.  32 (or 5) when the target is held
// open by a process that does not share it for deletion.  0 once the target
// was replaced; when the change could not be flushed to the disk after that
// (POSIX: the folder's flush), the error is in *flushError (else 0).
uint32_t MoveFileOver(const std::u16string& source, const std::u16string& target, uint32_t* flushError = nullptr);

// The names of the entries of a folder (not "." and "..").
uint32_t ListFolder(const std::u16string& folder, std::vector<std::u16string>* names);

// What a path is, without following a link: a regular file (not a link, a
// reparse point or a folder), and the seconds since it was last written.
struct FileFacts {
    bool Regular = false;
    uint64_t AgeSeconds = 0;
};
uint32_t GetFileFacts(const std::u16string& path, FileFacts* facts);

// Removes the file; true when it is gone.
bool RemoveFile(const std::u16string& path);

}  // namespace plat
