// Platform layer, profile part: one value of an INI file, as
// GetPrivateProfileStringW reads it.
//
// A reader of our own on every platform that follows the Windows reader
// (Wine's, the reference of the tests), over the file's bytes as read from
// the handle that passed the trust check of the files the library reads
// (files.h), never again by its name: the file is UTF-8, UTF-16 (little or
// big endian) after a byte-order mark, else 8-bit text (read as UTF-8
// here); lines end at "\n" or "\r"; blanks around lines, section names, key
// names and values are dropped; section and key names compare without
// regard to the case of ASCII letters; only the first section of the wanted
// name is searched and its first line of the wanted key decides; a line
// without "=" names a key without a value, which gives the default; a value
// in matching quotes loses them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace plat {

// Copies the value of `key` in `section` of the INI file at `path` (the
// default, "" for none, when the file, the section or the key is missing or
// the key has no value) into `buffer` of `size` characters, cut to size - 1
// characters and zero-terminated; returns the characters copied.  The last
// error is cleared first: it is 0 afterwards unless the system set one (2
// when the file does not exist, 3 when its folder does not).  A file that
// fails the trust check is not read: the default, with that check's error
// (1307, 223 or 5) as the last error.  A null buffer or a size of 0 gives 0
// and writes nothing.
uint32_t GetPrivateProfileString(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
                                 char16_t* buffer, uint32_t size, const std::u16string& path);

}  // namespace plat
