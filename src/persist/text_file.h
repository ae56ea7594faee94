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

// Reads the file whole into `text`: while a save of the file waits
// (WriteTextFile), the text of that save, which is the newest.  0x80070057
// for a missing path or output.  A missing file, an empty path, a file above
// kMaxRuleDocumentSize and a file that is not to be trusted give 0 and no
// text (the last two with a message).  A file that exists but cannot be read
// gives its system error (0x8007xxxx) and no text.
int32_t ReadTextFile(const char* path, std::string* text);

// WriteTextFile's result when the text is whole on the disk but waits to
// take the file's place.
constexpr int32_t kSaveWaits = 2;

// Replaces the file's content with `text`, creating the file when missing.
// The text goes to a new temporary file beside it first, flushed to the
// disk, which then takes the file's place in one step; so a crash leaves the
// old content or the new one, whole.  The old file is never written over.
// A replacement that another process refuses by holding the file open (on
// Windows any holder that does not share deletion; under Wine any holder)
// is retried briefly; when it still fails (refused, or any failure other
// than the temporary file being gone) the save waits: kSaveWaits,
// the temporary file is kept, the refusal is logged once, and the next
// WriteTextFile of the file (whose text takes the waiting one's place) or
// LandWaitingSaves puts it in place.  0 once replaced, 0x80070057 for a
// missing path, 0x80004005 when the text could not be stored whole (the
// temporary file is gone again).  POSIX: the new file has the old one's
// permissions (plat::WriteNewTextFile).  Win32: the replaced file has the
// security its folder gives new files, not the old file's.
int32_t WriteTextFile(const char* path, const std::string& text);

// Tries again to put every waiting save of this process in place; each one
// that lands is logged.  With `lastTry` (the end of the control object) a
// refused one is retried briefly and then given up: its temporary file is
// removed and the file keeps its older text (logged).
void LandWaitingSaves(bool lastTry);

// Removes the temporary files "<target>.<pid>.<n>.tmp" that saves of
// `target` left behind when they were killed: only names of that pattern,
// only regular files (never a link), only when their writer is gone.  A
// writer still running may be saving, or hold a save that waits.
void SweepTemporaries(const std::u16string& target);

}  // namespace vex
