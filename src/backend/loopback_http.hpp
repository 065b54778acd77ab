// Small blocking HTTP requests to the local backend on 127.0.0.1, without
// any proxy.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.hpp"

namespace brivok {

struct LoopbackAnswer {
  long status = 0;
  std::string body;
};

// The error is the client's text (refused, timed out, ...).
Result<LoopbackAnswer> loopback_request(const char* method, std::uint16_t port, const std::string& path,
                                        long timeout_ms, bool read_body);

}  // namespace brivok
