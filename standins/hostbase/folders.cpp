/*
 * Turns two settings and the library's own file name into a product and a configuration folder,
 * and joins names onto folders. ResolveFolders works from its arguments alone; CurrentFolders
 * feeds it the process's values once and keeps the answer.
 */
#include "folders.h"

#include "platform/platform.h"

namespace vex::hbstandin {
namespace {

char16_t SeparatorOf(const std::u16string& path) {
    const size_t last = path.find_last_of(u"/\\");
    return last == std::u16string::npos ? u'/' : path[last];
}

std::u16string WithTrailingSeparator(std::u16string path) {
    // The empty test guards back(); an empty path becomes "/", so joining "a" to it gives "/a".
    if (path.empty() || !IsSeparator(path.back())) path += SeparatorOf(path);
    return path;
}

}  // namespace

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

std::u16string JoinPath(const std::u16string& folder, const std::u16string& name) {
    return WithTrailingSeparator(folder) + name;
}

Folders ResolveFolders(const std::string& productSetting, const std::string& configSetting,
                       const std::u16string& libraryFile) {
    Folders folders;
    if (!productSetting.empty()) {
        folders.product = WithTrailingSeparator(plat::Utf8ToUtf16(productSetting));
    } else {
        const size_t last = libraryFile.find_last_of(u"/\\");
        // Cutting at last + 1 keeps the separator: "/opt/x.so" gives "/opt/".
        folders.product = last == std::u16string::npos ? std::u16string(u"./")
                                                       : libraryFile.substr(0, last + 1);
    }
    folders.config = !configSetting.empty() ? plat::Utf8ToUtf16(configSetting)
                                            : folders.product + u"config";
    return folders;
}

const Folders& CurrentFolders() {
    // Initialised once even when threads race here; later changes to the environment go unseen.
    static const Folders folders =
        ResolveFolders(plat::GetEnv("VEX_PRODUCT_DIR"), plat::GetEnv("VEX_CONFIG_DIR"),
                       plat::GetModuleFileName(plat::SelfModule()));
    return folders;
}

}  // namespace vex::hbstandin
