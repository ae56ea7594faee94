// Whole text files by UTF-8 path, as the rule cache keeps them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/files.h"
#include <vector>

namespace vex {

// A larger file is not taken for a rule document.
constexpr size_t kMaxRuleDocumentSize = plat::kMostWholeFileBytes;

// Reads the file whole into `text`.  0x80070057 for a missing path or
// output.  A missing file, an empty path, a file above
// kMaxRuleDocumentSize and a file that is not to be trusted give 0 and no
// text (the last two with a message).  A file that exists but cannot be read
// gives its system error (0x8007xxxx) and no text.
int32_t ReadTextFile(const char* path, std::string* text);

// Replaces the file's content with `text`, creating the file when missing.
// The text goes to a new temporary file beside it first, flushed to the
// disk, which then takes the file's place in one step; so a crash leaves the
// old content or the new one, whole.  A file another process holds open
// against replacement is retried briefly.  The old file is never written
// over: a save that cannot be made this way fails and leaves it as it was.
// 0, 0x80070057 for a missing path, 0x80004005 when the text could not be
// stored whole (the temporary file is gone again).
int32_t WriteTextFile(const char* path, const std::string& text);

// Removes the temporary files "<target>.<pid>.<n>.tmp" that saves of
// `target` left behind when they were killed: only names of that pattern,
// only regular files (never a link), only when their writer is gone or they
// are older than a minute.
void SweepTemporaries(const std::u16string& target);

}  // namespace vex
