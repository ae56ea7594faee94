// The filter-driver stand-in's core: control codes, access bits, sizes, rule
// set validation, replacement and read-back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver_test_util.h"
#include "nfdrv_core.h"
#include "platform/posix/devsock_protocol.h"

namespace {

using drvtest::BlockOffset;
using drvtest::RuleBytes;

// Drives the filter core in-process through NfDrvCoreDispatch, with no device or socket in
// between. The fixture hands the core a host whose allocate and free callbacks keep one counter,
// so a test that uses it also fails in TearDown when a block is still live after shutdown.
// Requests mostly go through Call, with SetRules and ReadModule built on top of it; the adoption
// test builds its own request because it passes a block the core may keep. Rule buffers come from
// the real serializer and are damaged byte by byte where a refusal is wanted. The final test needs
// no core and checks only how device names become socket file names.
struct Allocations {
    int live = 0;
};

void* Allocate(void* context, size_t size) {
    ++static_cast<Allocations*>(context)->live;
    return std::malloc(size);
}
// The counter drops on each call, even for a null block, so calls must pair one to one with
// Allocate for the balance to mean anything.
void Free(void* context, void* block, size_t) {
    --static_cast<Allocations*>(context)->live;
    std::free(block);
}

struct Reply {
    uint32_t error;
    uint32_t returned;
};

class DriverCore : public ::testing::Test {
protected:
    // The core gets a pointer to the fixture's counter, so allocations_ has to outlive the core;
    // both are members and shutdown runs in TearDown.
    void SetUp() override {
        NfDrvHost host{&allocations_, Allocate, Free};
        NfDrvCoreInit(&core_, &host);
    }
    void TearDown() override {
        NfDrvCoreShutdown(&core_);
        // Checked only after shutdown, because a rule set still installed at the end of a test
        // legitimately holds a block until then.
        EXPECT_EQ(allocations_.live, 0);
    }

    // Sends one request with the adopt field at 0, so the core may not keep the input; the
    // caller's buffer stays the caller's, which is what lets tests pass vectors and stack
    // variables.
    Reply Call(uint32_t code, const void* input, uint32_t inputLength, void* output = nullptr,
               uint32_t outputLength = 0, uint32_t access = NFDRV_ACCESS_READ | NFDRV_ACCESS_WRITE) {
        NfDrvRequest request{code, access, input, inputLength, output, outputLength, 0};
        // Starting from all ones makes a later check for 0 prove that the dispatcher wrote the
        // count, on failures too.
        Reply reply{0, 0xFFFFFFFFu};
        int adopted = 0;
        reply.error = NfDrvCoreDispatch(&core_, &request, &reply.returned, &adopted);
        EXPECT_EQ(adopted, 0);
        return reply;
    }
    Reply SetRules(const std::vector<uint8_t>& buffer) {
        return Call(NFDRV_IOCTL_SET_RULES, buffer.data(), static_cast<uint32_t>(buffer.size()));
    }
    // Reads one module's rules into a 4 MiB buffer by default and cuts the result to the returned
    // length. A failed read is reported here and gives an empty vector, shorter than the bare
    // header that a module without rules yields.
    std::vector<uint8_t> ReadModule(uint32_t module, uint32_t capacity = 4u << 20) {
        std::vector<uint8_t> out(capacity, 0xCC);
        Reply r = Call(NFDRV_IOCTL_READ_MODULE, &module, 4, out.data(), capacity);
        EXPECT_EQ(r.error, 0u);
        out.resize(r.error == 0 ? r.returned : 0);
        return out;
    }

    Allocations allocations_;
    NfDrvCore core_;
};

// Input and output are both valid 4-byte buffers, so the code alone can cause the refusal.
TEST_F(DriverCore, UnknownCodesFailWithInvalidFunction) {
    for (uint32_t code : {0u, 0x83282181u, 0x8328A1B4u, 0x8329A1B0u, 0x832821B8u, 0xFFFFFFFFu}) {
        uint32_t value = 1;
        Reply r = Call(code, &value, 4, &value, 4);
        EXPECT_EQ(r.error, NFDRV_ERROR_INVALID_FUNCTION) << std::hex << code;
        EXPECT_EQ(r.returned, 0u);
    }
}

// Tries 8 codes with 3 access values each. Only the access verdict counts: a call may still fail
// for another reason, as SET_RULES does with write access, since 4 zero bytes are no rule buffer.
TEST_F(DriverCore, CodesThatChangeStateNeedWriteAccess) {
    struct Case {
        uint32_t code;
        bool needsWrite;
    };
    const Case cases[] = {
        {NFDRV_IOCTL_GET_VALUE64, false}, {NFDRV_IOCTL_SET_VALUE, true},  {NFDRV_IOCTL_GET_VALUE, false},
        {NFDRV_IOCTL_SET_SUPER, true},    {NFDRV_IOCTL_GET_SUPER, false}, {NFDRV_IOCTL_SET_VALUE2, true},
        {NFDRV_IOCTL_SET_RULES, true},    {NFDRV_IOCTL_READ_MODULE, false},
    };
    for (const Case& c : cases) {
        // The required access is part of the code's own value, so a code defined with the wrong
        // bits fails here before any dispatch.
        EXPECT_EQ(NFDRV_CODE_ACCESS(c.code), c.needsWrite ? NFDRV_ACCESS_WRITE : 0u) << std::hex << c.code;
        for (uint32_t access : {0u, NFDRV_ACCESS_READ, NFDRV_ACCESS_WRITE}) {
            uint8_t block[28] = {};
            uint32_t module = 1;
            const void* input = c.code == NFDRV_IOCTL_READ_MODULE ? static_cast<const void*>(&module) : block;
            std::vector<uint8_t> out(64);
            Reply r = Call(c.code, input, c.code == NFDRV_IOCTL_SET_SUPER ? 28 : 4, out.data(), 64, access);
            bool denied = r.error == NFDRV_ERROR_ACCESS_DENIED;
            // Read access alone does not open a changing code, while the reading codes pass even
            // with access 0.
            EXPECT_EQ(denied, c.needsWrite && access != NFDRV_ACCESS_WRITE)
                << std::hex << c.code << " access " << access;
        }
    }
}

TEST_F(DriverCore, ValuesTravelWithTheirExactSizes) {
    // Written as bytes and read back as a number, so the test expects little-endian order: 7, 0,
    // 0, 0 is 7.
    const uint8_t seven[4] = {7, 0, 0, 0};
    EXPECT_EQ(Call(NFDRV_IOCTL_SET_VALUE, seven, 4).error, 0u);
    uint32_t value = 0;
    Reply r = Call(NFDRV_IOCTL_GET_VALUE, nullptr, 0, &value, 4);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.returned, 4u);
    EXPECT_EQ(value, 7u);
    // Reading calls are recorded as the last code too, not just those that change state.
    EXPECT_EQ(core_.LastCode, NFDRV_IOCTL_GET_VALUE);

    uint32_t nine = 9;
    EXPECT_EQ(Call(NFDRV_IOCTL_SET_VALUE2, &nine, 4).error, 0u);
    EXPECT_EQ(core_.Value2, 9u);
    EXPECT_EQ(core_.LastInputLength, 4u);
    EXPECT_EQ(std::memcmp(core_.LastInput, "\x09\x00\x00\x00", 4), 0);

    // Wrong input sizes and short or missing output buffers.
    EXPECT_EQ(Call(NFDRV_IOCTL_SET_VALUE, seven, 3).error, NFDRV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Call(NFDRV_IOCTL_SET_VALUE, nullptr, 0).error, NFDRV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Call(NFDRV_IOCTL_SET_SUPER, seven, 4).error, NFDRV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Call(NFDRV_IOCTL_GET_VALUE, nullptr, 0, &value, 3).error, NFDRV_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(Call(NFDRV_IOCTL_GET_VALUE64, nullptr, 0, nullptr, 8).error, NFDRV_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(Call(NFDRV_IOCTL_GET_SUPER, nullptr, 0, &value, 4).error, NFDRV_ERROR_INSUFFICIENT_BUFFER);
    // Neither the refused calls nor SET_VALUE2, which stored 9 in its own field, touched Value.
    EXPECT_EQ(core_.Value, 7u);
}

TEST_F(DriverCore, SuperBlockIsWrittenAndReadBack) {
    // Eight words are 32 bytes, 4 more than the super block, so the last word shows whether the
    // core writes past 28.
    uint32_t block[8];
    std::memset(block, 0xCC, sizeof block);
    Reply r = Call(NFDRV_IOCTL_GET_SUPER, nullptr, 0, block, sizeof block);
    EXPECT_EQ(r.returned, 28u);
    // What a freshly initialised core returns before any SET_SUPER.
    const uint32_t any[7] = {0, 65536, 0, 65536, 0, 65536, 0};
    EXPECT_EQ(std::memcmp(block, any, 28), 0);
    EXPECT_EQ(block[7], 0xCCCCCCCCu);  // nothing beyond 28 bytes

    const uint32_t console[7] = {0x0A000001, 443, 0x0A000002, 8443, 0, 65536, 0};
    EXPECT_EQ(Call(NFDRV_IOCTL_SET_SUPER, console, 28).error, 0u);
    r = Call(NFDRV_IOCTL_GET_SUPER, nullptr, 0, block, 28);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(std::memcmp(block, console, 28), 0);
}

// AddRules numbers rules from 1 in list order, so modules 1, 7, 1 get IDs 1, 2, 3 and module 1
// owns IDs 1 and 3.
TEST_F(DriverCore, RuleSetIsReplacedWholeAndReadBackPerModule) {
    std::vector<uint8_t> first = RuleBytes({1, 7, 1});
    ASSERT_EQ(SetRules(first).error, 0u);
    EXPECT_EQ(core_.RuleCount, 3u);
    EXPECT_EQ(NfDrvCoreModuleRuleCount(&core_, 1), 2u);

    std::vector<uint8_t> module1 = ReadModule(1);
    // One block size serves for both, because the test rules differ only in module, ID and
    // position.
    size_t block = vex::RuleBlockSize(first.data() + VEX_RB_HEADER_SIZE);
    ASSERT_EQ(module1.size(), VEX_RB_HEADER_SIZE + 2 * block);
    EXPECT_EQ(module1[0], 2);  // version
    // Remaining counts are rewritten for the extract: rule 1 was first of three in the set but
    // reads 2 here, and rule 3 reads 1. Without this the library could not walk the result.
    EXPECT_EQ(module1[BlockOffset(module1, 0) + VEX_RR_REMAINING], 2);
    EXPECT_EQ(module1[BlockOffset(module1, 1) + VEX_RR_REMAINING], 1);
    vex::RuleArray back;
    EXPECT_EQ(vex::DeserializeFilterRule(module1.data(), static_cast<uint32_t>(module1.size()), &back), 0);
    ASSERT_EQ(back.Rules.size(), 2u);
    EXPECT_EQ(back.Rules[0]->ID, 1u);
    EXPECT_EQ(back.Rules[1]->ID, 3u);

    // A module without rules reads as the header alone.
    std::vector<uint8_t> none = ReadModule(9);
    ASSERT_EQ(none.size(), VEX_RB_HEADER_SIZE);
    EXPECT_EQ(none[0], 2);

    // The next set replaces the whole set.
    ASSERT_EQ(SetRules(RuleBytes({7})).error, 0u);
    EXPECT_EQ(core_.RuleCount, 1u);
    EXPECT_EQ(ReadModule(1).size(), VEX_RB_HEADER_SIZE);
    EXPECT_EQ(core_.Value64, 2u);  // accepted sets
}

TEST_F(DriverCore, ReadBackKeepsLogAreasAndRefusesSmallBuffers) {
    std::vector<uint8_t> buffer = RuleBytes({3});
    // With a single rule the log area is the tail of the buffer, so its start is found by counting
    // back from the end.
    size_t logArea = buffer.size() - VEX_LOG_AREA_SIZE;
    buffer[logArea + VEX_LOG_RECORD_TIME] = 0x5A;
    buffer[buffer.size() - 1] = 0xA5;
    ASSERT_EQ(SetRules(buffer).error, 0u);
    // Whole-buffer equality holds because one rule needs no renumbering; the two marked bytes must
    // survive the round trip.
    EXPECT_EQ(ReadModule(3), buffer);

    uint32_t module = 3;
    // One byte too small must fail as a whole: no count, and no partial data in the output.
    std::vector<uint8_t> out(buffer.size() - 1, 0xCC);
    Reply r = Call(NFDRV_IOCTL_READ_MODULE, &module, 4, out.data(), static_cast<uint32_t>(out.size()));
    EXPECT_EQ(r.error, NFDRV_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(r.returned, 0u);
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xCC));
    EXPECT_EQ(Call(NFDRV_IOCTL_READ_MODULE, &module, 2, out.data(), 64).error, NFDRV_ERROR_INVALID_PARAMETER);
}

TEST_F(DriverCore, NoInputOrHeaderOnlyClearsTheSet) {
    ASSERT_EQ(SetRules(RuleBytes({1, 2})).error, 0u);
    EXPECT_EQ(Call(NFDRV_IOCTL_SET_RULES, nullptr, 0).error, 0u);
    EXPECT_EQ(core_.RuleCount, 0u);
    // The old block is released at the clear itself, not at shutdown.
    EXPECT_EQ(allocations_.live, 0);

    ASSERT_EQ(SetRules(RuleBytes({1, 2})).error, 0u);
    ASSERT_EQ(SetRules(RuleBytes({})).error, 0u);
    EXPECT_EQ(core_.RuleCount, 0u);
    // Unlike the call without input, a header-only buffer is still stored, so the size is the
    // header's and not 0.
    EXPECT_EQ(core_.RulesSize, VEX_RB_HEADER_SIZE);
}

TEST_F(DriverCore, TrailingBytesAreAllowedAndNotKept) {
    // The library sends the size before validation: dropped rules leave
    // unused bytes behind the blocks.
    std::vector<uint8_t> buffer = RuleBytes({4, 4});
    size_t used = buffer.size();
    buffer.resize(used + 5000, 0);
    ASSERT_EQ(SetRules(buffer).error, 0u);
    EXPECT_EQ(core_.RuleCount, 2u);
    EXPECT_EQ(core_.RulesSize, used);
}

TEST_F(DriverCore, MalformedBuffersAreRefusedAndTheOldSetStays) {
    const std::vector<uint8_t> good = RuleBytes({5, 6});
    // One rule of module 8 is installed first; a damaged two-rule buffer that slipped through
    // would change both the count and the module.
    ASSERT_EQ(SetRules(RuleBytes({8})).error, 0u);
    const size_t second = BlockOffset(good, 1);
    // The test rules hold one IP record and one domain slot.
    const size_t firstDomain = VEX_RB_HEADER_SIZE + VEX_RR_SIZE + VEX_IP_RECORD_SIZE;
    // Each mutation gets the offsets of the second block and of the first domain slot, and ignores
    // what it does not need.
    struct Case {
        const char* what;
        void (*mutate)(std::vector<uint8_t>& b, size_t second, size_t domain);
    };
    const Case cases[] = {
        {"version 3", [](std::vector<uint8_t>& b, size_t, size_t) { b[0] = 3; }},
        {"version high word", [](std::vector<uint8_t>& b, size_t, size_t) { b[7] = 1; }},
        {"shorter than the header", [](std::vector<uint8_t>& b, size_t, size_t) { b.resize(15); }},
        {"last block cut", [](std::vector<uint8_t>& b, size_t, size_t) { b.pop_back(); }},
        {"first record cut", [](std::vector<uint8_t>& b, size_t, size_t) { b.resize(200); }},
        {"more blocks than present",
         [](std::vector<uint8_t>& b, size_t, size_t) { b[VEX_RB_FIRST_REMAINING] = 3; }},
        {"remaining count out of step",
         [](std::vector<uint8_t>& b, size_t s, size_t) { b[s + VEX_RR_REMAINING] = 2; }},
        {"mac count 129", [](std::vector<uint8_t>& b, size_t s, size_t) { b[s + VEX_RR_MAC_COUNT] = 129; }},
        {"domain count 200", [](std::vector<uint8_t>& b, size_t s, size_t) { b[s + VEX_RR_DOMAIN_COUNT] = 200; }},
        {"log capacity 129",
         [](std::vector<uint8_t>& b, size_t s, size_t) { b[s + VEX_RR_LOG_CAPACITY] = 129; }},
        {"domain slot without its zero",
         [](std::vector<uint8_t>& b, size_t, size_t d) { std::memset(&b[d], 'a', VEX_DOMAIN_SLOT_SIZE); }},
    };
    for (const Case& c : cases) {
        // A new copy per case keeps the damage to one fault at a time. For example, the second of
        // two blocks must say 1 remaining, so writing 2 there is enough for refusal.
        std::vector<uint8_t> bad = good;
        c.mutate(bad, second, firstDomain);
        EXPECT_EQ(SetRules(bad).error, NFDRV_ERROR_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(core_.RuleCount, 1u) << c.what;
        EXPECT_EQ(NfDrvCoreModuleRuleCount(&core_, 8), 1u) << c.what;
    }
    // Each refusal counts once and the accepted set of module 8 does not, so the counter equals
    // the number of cases.
    EXPECT_EQ(core_.Counters.RuleSetsRefused, sizeof cases / sizeof cases[0]);
}

TEST_F(DriverCore, PayloadPatternLongerThanSixteenIsRefused) {
    vex::RuleArray array;
    drvtest::AddRules(array, {2});
    vex::PayloadRule payload;
    payload.Record.Size = 16;
    array.Rules[0]->Payloads.push_back(payload);
    std::vector<uint8_t> buffer(vex::RuleBufferSize(&array));
    ASSERT_EQ(vex::SerializeFilterRule(&array, buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr), 0);
    // Size 16 has to pass first, so that the single byte changed to 17 is the only possible cause
    // of the later refusal.
    ASSERT_EQ(SetRules(buffer).error, 0u);
    size_t size = VEX_RB_HEADER_SIZE + VEX_RR_SIZE + VEX_IP_RECORD_SIZE + 6;  // PayloadRecord Size
    buffer[size] = 17;
    EXPECT_EQ(SetRules(buffer).error, NFDRV_ERROR_INVALID_PARAMETER);
}

TEST_F(DriverCore, AdoptedInputBecomesTheSetAndIsFreedThroughTheHost) {
    std::vector<uint8_t> bytes = RuleBytes({1});
    // Taken from the fixture's allocator because the core will release an adopted block through
    // the host's Free, which lowers the same counter.
    void* block = Allocate(&allocations_, bytes.size());
    std::memcpy(block, bytes.data(), bytes.size());
    NfDrvRequest request{NFDRV_IOCTL_SET_RULES, NFDRV_ACCESS_WRITE, block,
                         static_cast<uint32_t>(bytes.size()), nullptr, 0, 1};
    uint32_t returned = 0;
    int adopted = 0;
    ASSERT_EQ(NfDrvCoreDispatch(&core_, &request, &returned, &adopted), 0u);
    EXPECT_EQ(adopted, 1);
    // The same pointer and one live block show that the set is the input itself, not a copy.
    EXPECT_EQ(core_.Rules, block);
    EXPECT_EQ(allocations_.live, 1);
    NfDrvCoreClearRules(&core_);
    EXPECT_EQ(allocations_.live, 0);

    // A refused buffer is not adopted: it stays the host's.
    block = Allocate(&allocations_, 20);
    std::memset(block, 0, 20);
    request.Input = block;
    request.InputLength = 20;
    static_cast<uint8_t*>(block)[0] = 9;
    // adopted still holds 1 from the accepted call, so reading 0 afterwards proves that a refusal
    // writes it.
    EXPECT_EQ(NfDrvCoreDispatch(&core_, &request, &returned, &adopted), NFDRV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(adopted, 0);
    // Ownership never moved, so the test must free the block or TearDown would count it as leaked.
    Free(&allocations_, block, 20);
}

// Backslash, slash and dot become %5C, %2F and %2E, so a name can neither contain a separator nor
// climb with two dots; "../x/y" ends up as one plain file name.
TEST(DeviceSocketName, EveryNameStaysInsideTheFolder) {
    namespace ds = plat::devsock;
    EXPECT_EQ(ds::SocketFileName(NFDRV_DEVICE_NAME), "%5C%5C%2E%5C" NFDRV_DEVICE_BASE_NAME);
    EXPECT_EQ(ds::SocketFileName(NFDRV_GLOBAL_DEVICE_NAME), "%5C%5C%2E%5CGlobal%5C" NFDRV_DEVICE_BASE_NAME);
    EXPECT_EQ(ds::SocketFileName("../x/y"), "%2E%2E%2Fx%2Fy");
    EXPECT_EQ(ds::SocketFileName(".."), "%2E%2E");
    EXPECT_EQ(ds::SocketFileName(""), "");
}

}  // namespace
