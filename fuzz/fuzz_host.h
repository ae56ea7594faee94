// Host set-up shared by the fuzz targets: a product folder of this run for
// the host base stand-ins, whose "dslog.dat" silences every logger (a
// message on nearly every input would only slow the fuzzer and fill the
// disk), removed again when the run ends.  The folder is made in memory
// (/dev/shm) where the system has that: targets that write or log on every
// input would otherwise wait on the disk.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "platform/testplat.h"

namespace fuzzhost {

inline std::string& Folder() {
    static std::string folder;
    return folder;
}

// Makes the folder of this run, removed when the run ends.
inline const std::string& MakeRunFolder() {
    if (plat::FileExists(u"/dev/shm")) plat::SetEnv("TMPDIR", "/dev/shm");
    Folder() = plat::MakeTempFolder("vexnf-fuzz-");
    std::atexit([] { plat::RemoveTree(plat::Utf8ToUtf16(Folder())); });
    return Folder();
}

// Call once, before any library use.
inline void SetUpQuietHost() {
    const std::string& product = MakeRunFolder();
    plat::SetEnv("VEX_PRODUCT_DIR", product);
    plat::SetEnv("VEX_CONFIG_DIR", product + "/config");
    plat::CreateFolders(plat::Utf8ToUtf16(product + "/config"));
    if (std::FILE* file = plat::OpenFile(plat::Utf8ToUtf16(product + "/config/dslog.dat"), "wb")) {
        std::fputs("log_level=99\n", file);
        std::fclose(file);
    }
}

}  // namespace fuzzhost
