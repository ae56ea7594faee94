// A structured exception frame around one call (CallCatchingFaults), for
// calls into code this library does not control.  MinGW has no __try: the
// frame is pushed on the thread's exception chain (fs:0) by hand, and its
// handler unwinds the frames above it and jumps back behind the call.
#include "platform/platform.h"
#include "platform/win32/win32.h"

#include <intrin.h>

namespace plat {
namespace {

struct Frame {
    EXCEPTION_REGISTRATION_RECORD record;  // first: the chain points here
    void* jump[5];                         // __builtin_setjmp buffer
    DWORD code;
};

// Called by the system's exception dispatcher for every exception that
// reaches this frame, and again (unwinding) when a frame below unwinds
// through it.
extern "C" EXCEPTION_DISPOSITION __cdecl FaultHandler(EXCEPTION_RECORD* record, void* establisher, CONTEXT*,
                                                      void*) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    // RtlUnwind keeps neither ebx, esi nor edi: the frame is read again
    // from memory after it.
    Frame* volatile frame = static_cast<Frame*>(establisher);
    frame->code = record->ExceptionCode;
    // The frames that the faulting code registered above ours run their
    // unwind handlers and leave the chain; then the call is abandoned.
    RtlUnwind(establisher, nullptr, record, nullptr);
    __builtin_longjmp(frame->jump, 1);
}

EXCEPTION_REGISTRATION_RECORD* ChainHead() {
    return reinterpret_cast<EXCEPTION_REGISTRATION_RECORD*>(__readfsdword(0));
}

void SetChainHead(EXCEPTION_REGISTRATION_RECORD* head) { __writefsdword(0, reinterpret_cast<DWORD>(head)); }

}  // namespace

__attribute__((noinline)) bool CallCatchingFaults(void (*body)(void*), void* context, uint32_t* code) {
    Frame frame{};
    uint32_t* volatile out = code;
    frame.record.Handler = reinterpret_cast<PEXCEPTION_ROUTINE>(&FaultHandler);
    frame.record.Next = ChainHead();
    if (__builtin_setjmp(frame.jump) != 0) {
        SetChainHead(frame.record.Next);
        if (out != nullptr) *out = frame.code;
        return false;
    }
    SetChainHead(&frame.record);
    try {
        body(context);
    } catch (...) {
        SetChainHead(frame.record.Next);
        throw;
    }
    SetChainHead(frame.record.Next);
    return true;
}

}  // namespace plat
