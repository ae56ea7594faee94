/* Status report of the filter-driver stand-in: see nfdrv_status.h. */
#include "nfdrv_status.h"

/* Builds the report in one pass over the core's state, sending every byte through PutChar, which
   counts it whether or not it still fits. The final count is therefore the exact room needed,
   which lets a caller detect a cut report and retry or fail. The rule set is walked twice through
   callbacks, first to total blocks per module, then to print their order. Nothing here takes a
   lock, so callers hold the core's mutex throughout. */
typedef struct Writer {
    char* Out;
    uint32_t Capacity;
    uint32_t Length; /* of the whole report, also past Capacity */
} Writer;

static void PutChar(Writer* w, char c) {
    /* With capacity 0 this test never passes, so Out may be null, as when the kernel image has no
       buffer. */
    if (w->Length < w->Capacity) w->Out[w->Length] = c;
    ++w->Length;
}

static void PutText(Writer* w, const char* text) {
    while (*text != '\0') PutChar(w, *text++);
}

static void PutDecimal(Writer* w, uint64_t value) {
    /* Twenty digits hold the largest 64-bit value. Digits come out lowest first and are printed
       backwards: 405 is stored as 5, 0, 4. The do loop makes zero print as "0". */
    char digits[20];
    int n = 0;
    do {
        digits[n++] = (char)('0' + (int)(value % 10u));
        value /= 10u;
    } while (value != 0);
    while (n > 0) PutChar(w, digits[--n]);
}

static void PutHexByte(Writer* w, uint8_t value) {
    static const char kHex[] = "0123456789abcdef";
    PutChar(w, kHex[value >> 4]);
    PutChar(w, kHex[value & 15]);
}

static void PutLine(Writer* w, const char* key, uint64_t value) {
    PutText(w, key);
    PutChar(w, '=');
    PutDecimal(w, value);
    PutChar(w, '\n');
}

/* Blocks per MID, counted in one walk over the set. */
static void CountModule(void* context, uint32_t moduleId, uint32_t ruleId) {
    (void)ruleId;
    /* The mask keeps the index inside the 256-entry table; an id of 259 would be counted under 3. */
    ++((uint32_t*)context)[moduleId & 255u];
}

typedef struct OrderWriter {
    Writer* W;
    uint32_t Written;
} OrderWriter;

static void PutOrder(void* context, uint32_t moduleId, uint32_t ruleId) {
    OrderWriter* order = (OrderWriter*)context;
    if (order->Written++ != 0) PutChar(order->W, ',');
    PutDecimal(order->W, moduleId);
    PutChar(order->W, ':');
    PutDecimal(order->W, ruleId);
}

uint32_t NfDrvStatusText(const NfDrvCore* core, uint64_t processId, uint32_t connections, char* out,
                         uint32_t capacity) {
    Writer w = {out, capacity, 0};
    uint32_t module, i, shown;
    uint32_t counts[256] = {0};
    OrderWriter order = {&w, 0};
    PutLine(&w, "pid", processId);
    PutLine(&w, "connections", connections);
    PutLine(&w, "rules", core->RuleCount);
    PutLine(&w, "rules_bytes", core->RulesSize);
    NfDrvCoreVisitRules(core, CountModule, counts);
    for (module = 0; module < 256; ++module) {
        uint32_t count = counts[module];
        if (count == 0) continue;
        PutText(&w, "module.");
        PutDecimal(&w, module);
        PutChar(&w, '=');
        PutDecimal(&w, count);
        PutChar(&w, '\n');
    }
    PutText(&w, "rule_order=");
    NfDrvCoreVisitRules(core, PutOrder, &order);
    PutChar(&w, '\n');
    PutLine(&w, "value64", core->Value64);
    PutLine(&w, "value", core->Value);
    PutLine(&w, "value2", core->Value2);
    PutText(&w, "super=");
    for (i = 0; i < 7; ++i) {
        if (i != 0) PutChar(&w, ',');
        PutDecimal(&w, core->Super[i]);
    }
    PutChar(&w, '\n');
    PutLine(&w, "requests", core->Counters.Requests);
    PutLine(&w, "failures", core->Counters.Failures);
    PutLine(&w, "rule_sets_accepted", core->Counters.RuleSetsAccepted);
    PutLine(&w, "rule_sets_refused", core->Counters.RuleSetsRefused);
    PutText(&w, "last_code=0x");
    /* Highest byte first, with leading zeros kept: 0x832823FC shifts by 24, 16, 8 and 0 to give
       832823fc. */
    for (i = 4; i > 0; --i) PutHexByte(&w, (uint8_t)(core->LastCode >> (8 * (i - 1))));
    PutChar(&w, '\n');
    PutLine(&w, "last_error", core->LastError);
    PutLine(&w, "last_input_length", core->LastInputLength);
    PutText(&w, "last_input=");
    /* Stops at the bytes the core keeps, while last_input_length above still gives the full
       length. */
    shown = core->LastInputLength < NFDRV_LAST_INPUT_BYTES ? core->LastInputLength : NFDRV_LAST_INPUT_BYTES;
    for (i = 0; i < shown; ++i) PutHexByte(&w, core->LastInput[i]);
    PutChar(&w, '\n');
    return w.Length;
}
