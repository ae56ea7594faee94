// Clearing of the large areas of a rule buffer that the writer does not read
// again (the unused log slots, most of every block).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vex::rb {

// Zeroes `size` bytes at `place`.  Where the processor has them, stores that
// bypass the cache do it: ordinary stores would first fetch every line of
// the area from memory.
void ZeroArea(uint8_t* place, size_t size);

// Copies `size` bytes from `from` to `place` the same way, for areas built
// in a small buffer first (`from` lies in the cache; `place` does not).
void StreamCopy(uint8_t* place, const uint8_t* from, size_t size);

// Orders the stores of ZeroArea and StreamCopy before the buffer is handed on.
void FinishZeroing();

// The ways ZeroArea and StreamCopy store, slowest first: plain memset and
// memcpy, 16-byte stores that bypass the cache (SSE2), 32-byte ones (AVX),
// one 64-byte store a line (AVX-512).  ZeroArea and StreamCopy take the
// widest this processor has; the Along forms one named (plain when it is
// missing), so that tests can compare them.  Same bytes along every path.
enum class StorePath { kPlain, kSse2, kAvx, kAvx512 };
bool HasStorePath(StorePath path);
void ZeroAreaAlong(StorePath path, uint8_t* place, size_t size);
void StreamCopyAlong(StorePath path, uint8_t* place, const uint8_t* from, size_t size);

}  // namespace vex::rb
