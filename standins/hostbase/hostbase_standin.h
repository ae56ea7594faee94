// What the host base stand-ins promise beyond the slots the library calls:
// their result codes, the file of the common configuration and two
// inspection slots of the log sink.  Tests include this header; the library
// does not.
//
// Behaviour in short (details at each object):
// - Text converter: strict; ill-formed input (an unpaired surrogate, invalid
//   UTF-8) is refused with kResultNoTranslation and Produced = 0.
// - Path service: 0x200002 the product folder ending in a separator,
//   0x200007 the configuration folder (see folders.h).  On POSIX the
//   folders hold "/" separators.
// - Log sink: each accepted message becomes one UTF-8 line
//   "YYYY-MM-DD HH:MM:SS.mmm <level> <message>" (local time) appended to
//   <product folder>log/<module name>.log; "\n" is added unless the message
//   ends in one.  The sink accepts every level: filtering is the caller's.
// - Common configuration: the file kCommonConfigFile in the configuration
//   folder, read afresh by every section lookup (format below).
// - Function lookup: the named library when it is loaded in the process (or
//   can be loaded by that name), else null.  On POSIX a Windows name such as
//   "Advapi32.dll" is looked up as "Advapi32.so" and so normally gives null.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "support/hostbase_abi.h"

namespace vex::hbstandin {

// The converter's source is ill-formed.
constexpr VEXRESULT kResultNoTranslation = VEX_RESULT_FROM_WIN32(plat::kErrorNoUnicodeTranslation);
// No such configuration section or key.
constexpr VEXRESULT kResultNotFound = VEX_RESULT_FROM_WIN32(plat::kErrorNotFound);
// The common configuration file is missing.
constexpr VEXRESULT kResultFileNotFound = VEX_RESULT_FROM_WIN32(plat::kErrorFileNotFound);

// The common configuration file, in the configuration folder.  UTF-8 text
// (a leading byte-order mark is skipped), one entry per line, "\r\n" or "\n":
//   [section]        starts a section (blanks around the name are ignored)
//   key=value        the key is the text before the first "=", blanks
//                    around it ignored; the value is the rest of the line,
//                    exactly as written
//   # ... or ; ...   comment; blank lines are ignored
// Lines before the first section and lines without "=" are ignored; a key
// given twice in a section keeps its last value; sections and keys are
// compared exactly (case matters).  A value cannot span lines.
constexpr char16_t kCommonConfigFile[] = u"commonconfig.ini";

// The log sink's slots, with two inspection slots after the library's.
struct LogSinkInspectVtbl {
    hb::LogSinkVtbl sink;
    int32_t(VEXAPI* GetLevel)(hb::Object* self);                   // 8: value given to slot 5
    void(VEXAPI* GetOptions)(hb::Object* self, uint32_t* words4);  // 9: words given to slot 6
};

}  // namespace vex::hbstandin
