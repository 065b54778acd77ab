// Small blocking HTTP requests to the local backend on 127.0.0.1, without
// any proxy, through the program's one HTTP reader.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "net/http.hpp"

namespace brivok {

struct LoopbackAnswer {
  long status = 0;
  std::string body;
};

// `limits`: the bounds of the answer (net::limits::kBackendHealth, ...); the
// body is kept only with `read_body`. The error is the client's text
// (refused, timed out, too long, ...).
Result<LoopbackAnswer> loopback_request(const char* method, std::uint16_t port, const std::string& path,
                                        const net::ReadLimits& limits, bool read_body);

}  // namespace brivok
