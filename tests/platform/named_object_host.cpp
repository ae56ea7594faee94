// The other process of the named-object tests: opens an object by name as a
// watcher does (a process without the control object), runs one step and
// writes its findings as "key=value" lines to the given file.
//
//   named_object_host <out-file> wait-event <name>      waits up to 120 s
//   named_object_host <out-file> read-mapping <name> <size>
//   named_object_host <out-file> hold-mutex <name>      holds it until killed
//   named_object_host <out-file> count-under-mutex <name> <rounds>
//       adds 1 to the u32 of mapping <name>-count, <rounds> times, each a
//       plain read and write under the mutex <name>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "count_under_mutex.h"
#include "platform/testplat.h"

namespace {

std::FILE* gOut = nullptr;

void Put(const char* key, const std::string& value) {
    std::fprintf(gOut, "%s=%s\n", key, value.c_str());
    std::fflush(gOut);
}
void Put(const char* key, unsigned value) { Put(key, std::to_string(value)); }

std::string Hex(const uint8_t* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    gOut = plat::OpenFile(plat::Utf8ToUtf16(argv[1]), "wb");
    if (!gOut) return 2;
    std::string step = argv[2];
    std::u16string name = plat::Utf8ToUtf16(argv[3]);
    Put("pid", plat::CurrentProcessId());

    if (step == "wait-event") {
        plat::OwnedHandle event = plat::OpenNamedEvent(name);
        Put("open", event ? 0u : plat::GetLastError());
        if (!event) return 3;
        Put("waiting", 1u);
        Put("wait", plat::WaitForSingleObject(event.Get(), 120000));
    } else if (step == "read-mapping" && argc > 4) {
        plat::OwnedHandle mapping = plat::OpenNamedMapping(name);
        Put("open", mapping ? 0u : plat::GetLastError());
        if (!mapping) return 3;
        uint32_t size = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
        plat::MappedView writable = plat::MapView(mapping.Get(), size, true);
        Put("write_view", writable ? 0u : plat::GetLastError());
        plat::MappedView view = plat::MapView(mapping.Get(), size, false);
        Put("read_view", view ? 0u : plat::GetLastError());
        if (!view) return 3;
        Put("bytes", Hex(view.Data(), view.Size()));
    } else if (step == "hold-mutex") {
        plat::OwnedHandle mutex = plat::OpenNamedMutex(name);
        Put("open", mutex ? 0u : plat::GetLastError());
        if (!mutex) return 3;
        Put("wait", plat::WaitForSingleObject(mutex.Get(), 60000));
        Put("held", 1u);
        for (;;) plat::Sleep(1000);
    } else if (step == "count-under-mutex" && argc > 4) {
        plat::OwnedHandle mutex = plat::OpenNamedMutex(name);
        plat::OwnedHandle mapping = plat::OpenNamedMappingWritable(name + u"-count");
        plat::MappedView view = plat::MapView(mapping.Get(), 16, true);
        Put("open", mutex && view ? 0u : plat::GetLastError());
        if (!mutex || !view) return 3;
        const unsigned long rounds = std::strtoul(argv[4], nullptr, 10);
        Put("counting", 1u);
        Put("failures", vextest::CountUnderMutex(mutex.Get(), view.Data(), rounds));
    } else {
        return 2;
    }
    std::fclose(gOut);
    return 0;
}
