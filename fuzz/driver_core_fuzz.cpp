// Fuzzes the driver core's request entry: any code, access, sizes and input
// bytes, in sequences on one core, as a daemon meets them from any client.
// Checks that the core never reads or writes outside the buffers it is given
// (ASan), reports no more bytes than the output holds, and that the rule set
// it keeps is always one it would accept again.  The status report is
// written after every request into exactly the room the request offered.
// An input makes at most 16 requests: each is followed by the whole status
// report and a check of the stored set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nfdrv_core.h"
#include "nfdrv_status.h"

namespace {

const uint32_t kCodes[] = {NFDRV_IOCTL_GET_VALUE64, NFDRV_IOCTL_SET_VALUE,  NFDRV_IOCTL_GET_VALUE,
                           NFDRV_IOCTL_SET_SUPER,   NFDRV_IOCTL_GET_SUPER,  NFDRV_IOCTL_SET_VALUE2,
                           NFDRV_IOCTL_SET_RULES,   NFDRV_IOCTL_READ_MODULE};

void* Allocate(void*, size_t size) { return std::malloc(size); }
void Free(void*, void* block, size_t) { std::free(block); }

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

void CheckStoredSet(const NfDrvCore& core) {
    if (core.Rules == nullptr) return;
    uint32_t blocks = 0, used = 0;
    Check(NfDrvValidateRuleBuffer(core.Rules, core.RulesSize, &blocks, &used) == 0);
    Check(blocks == core.RuleCount && used == core.RulesSize);
}

struct Reader {
    const uint8_t* data;
    size_t size;
    uint32_t Take(size_t bytes) {
        uint32_t value = 0;
        for (size_t i = 0; i < bytes && size > 0; ++i, ++data, --size) value |= uint32_t(*data) << (8 * i);
        return value;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NfDrvHost host{nullptr, Allocate, Free};
    NfDrvCore core;
    NfDrvCoreInit(&core, &host);
    Reader in{data, size};
    // Mode 0: the rest is one rule buffer, read back per module afterwards.
    // Mode 1: a sequence of framed requests.
    if ((in.Take(1) & 1) == 0) {
        std::vector<uint8_t> buffer(in.data, in.data + in.size);
        NfDrvRequest set{NFDRV_IOCTL_SET_RULES, NFDRV_ACCESS_WRITE, buffer.empty() ? nullptr : buffer.data(),
                         static_cast<uint32_t>(buffer.size()), nullptr, 0, 0};
        uint32_t returned = 0;
        int adopted = 0;
        NfDrvCoreDispatch(&core, &set, &returned, &adopted);
        CheckStoredSet(core);
        for (uint32_t module : {0u, 1u, 2u, 7u, 255u, 256u}) {
            std::vector<uint8_t> out(core.RulesSize + 16);
            NfDrvRequest read{NFDRV_IOCTL_READ_MODULE, 0, &module, 4, out.data(),
                              static_cast<uint32_t>(out.size()), 0};
            uint32_t error = NfDrvCoreDispatch(&core, &read, &returned, &adopted);
            Check(error == 0 && returned <= out.size());
            uint32_t blocks = 0, used = 0;
            Check(NfDrvValidateRuleBuffer(out.data(), returned, &blocks, &used) == 0 && used == returned);
            Check(blocks == NfDrvCoreModuleRuleCount(&core, module));
        }
    } else {
        for (int made = 0; made < 16 && in.size > 0; ++made) {
            uint32_t selector = in.Take(1);
            uint32_t code = selector < 0xF0 ? kCodes[selector % 8] : in.Take(4);
            uint32_t access = in.Take(1) & 3;
            uint32_t outputLength = in.Take(2);
            uint32_t inputLength = in.Take(2);
            if (inputLength > in.size) inputLength = static_cast<uint32_t>(in.size);
            // Exact-size copies, so that any overrun is caught.
            std::vector<uint8_t> input(in.data, in.data + inputLength);
            in.data += inputLength;
            in.size -= inputLength;
            std::vector<uint8_t> output(outputLength);
            NfDrvRequest request{code,
                                 access,
                                 input.empty() ? nullptr : input.data(),
                                 inputLength,
                                 output.empty() ? nullptr : output.data(),
                                 outputLength,
                                 0};
            uint32_t returned = 0;
            int adopted = 0;
            uint32_t error = NfDrvCoreDispatch(&core, &request, &returned, &adopted);
            Check(returned <= outputLength && (error == 0 || returned == 0) && adopted == 0);
            CheckStoredSet(core);
            std::vector<char> report(outputLength);
            uint32_t length = NfDrvStatusText(&core, 1, 0, report.empty() ? nullptr : report.data(), outputLength);
            Check(length > 0 && (length > outputLength || report[length - 1] == '\n'));
        }
    }
    NfDrvCoreShutdown(&core);
    return 0;
}
