// Deflate64 (ZIP method 9): Deflate with a 64 KiB window, length code 285
// carrying 16 extra bits (lengths 3..65538) and distance codes 30 and 31.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/result.hpp"

namespace brivok::platform {

// Pulls compressed bytes: fills up to `cap` bytes and answers how many; 0 is
// the end of the input. A negative answer is a read error.
using ByteSource = std::function<std::ptrdiff_t(std::uint8_t* buf, std::size_t cap)>;
// Takes decompressed bytes in order; answering false stops the decoder,
// which then fails with "stopped".
using ByteSink = std::function<bool(const char* data, std::size_t len)>;

// Decodes one Deflate64 stream up to its final block. Streaming: memory is
// bounded (about 400 KiB) whatever the output size. A corrupt or truncated
// stream fails with a short description ("invalid distance too far back",
// "unexpected end of stream", ...); nothing past the failure is emitted.
Status inflate64(const ByteSource& source, const ByteSink& sink);

// CRC-32 (the ZIP polynomial), continued from `crc` (0 to start).
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t len);

}  // namespace brivok::platform
