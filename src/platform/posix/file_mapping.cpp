// Named file mapping of the POSIX backend: a file of the namespace folder,
// sized with ftruncate when the object is created and mapped shared.  A view
// is mapped only when the file, as opened, holds all of it: a file cut short
// would end the process with SIGBUS at the first access past its end.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/kobject.h"

namespace plat {
namespace posix {

namespace {

constexpr mode_t kMappingMode = 0644;

class FileMapping final : public KObject {
public:
    FileMapping(int fd, bool write) : fd_(fd), write_(write) {}
    ~FileMapping() override { close(fd_); }

    uint32_t Wait(uint32_t) override {
        SetError(kErrorInvalidHandle);
        return kWaitFailed;
    }

    int Fd() const { return fd_; }
    bool MayWrite() const { return write_; }

private:
    int fd_;
    bool write_;
};

OwnedHandle OpenMapping(const std::u16string& name, bool create, bool write, uint32_t size) {
    if (create && size == 0) {
        SetError(kErrorInvalidParameter);
        return {};
    }
    // A fresh mapping is zero-filled.
    int fd = OpenObjectFile(name, ".map", kMappingMode, create, write, [size](int fd) {
        return ftruncate(fd, 0) == 0 && ftruncate(fd, static_cast<off_t>(size)) == 0;
    });
    if (fd < 0) return {};
    return OwnedHandle(static_cast<KObject*>(new FileMapping(fd, write)));
}

}  // namespace
}  // namespace posix

OwnedHandle CreateNamedMapping(const std::u16string& name, uint32_t size) {
    return posix::OpenMapping(name, true, true, size);
}
OwnedHandle OpenNamedMapping(const std::u16string& name) { return posix::OpenMapping(name, false, false, 0); }
OwnedHandle OpenNamedMappingWritable(const std::u16string& name) {
    return posix::OpenMapping(name, false, true, 0);
}

MappedView MapView(Handle mapping, uint32_t size, bool write) {
    auto* file = dynamic_cast<posix::FileMapping*>(static_cast<posix::KObject*>(mapping));
    if (!file) {
        posix::SetError(kErrorInvalidHandle);
        return {};
    }
    if (size == 0) {
        posix::SetError(kErrorInvalidParameter);
        return {};
    }
    struct stat st {};
    if ((write && !file->MayWrite()) || fstat(file->Fd(), &st) != 0 || st.st_size < static_cast<off_t>(size)) {
        posix::SetError(kErrorAccessDenied);
        return {};
    }
    void* data = mmap(nullptr, size, PROT_READ | (write ? PROT_WRITE : 0), MAP_SHARED, file->Fd(), 0);
    if (data == MAP_FAILED) {
        posix::SetError(kErrorNotEnoughMemory);
        return {};
    }
    return MappedView(data, size);
}

void MappedView::Unmap(void* data, uint32_t size) { munmap(data, size); }

}  // namespace plat
