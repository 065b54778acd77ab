#include "backend/loopback_http.hpp"

#include <cstring>

namespace brivok {

Result<LoopbackAnswer> loopback_request(const char* method, std::uint16_t port, const std::string& path,
                                        const net::ReadLimits& limits, bool read_body) {
  net::HttpRequest req("http://127.0.0.1:" + std::to_string(port) + path, limits);
  req.method = method;
  if (std::strcmp(method, "POST") == 0) req.body = std::string();
  req.use_proxy = false;
  req.follow_redirects = false;
  req.protocols = "http";
  LoopbackAnswer answer;
  net::StreamHandlers h;
  h.on_head = [&](const net::HttpHead& head) {
    answer.status = head.status;
    // Each head restarts the body, so only the last answer's bytes are kept.
    answer.body.clear();
  };
  h.on_data = [&](const char* d, size_t n) {
    if (read_body) answer.body.append(d, n);
    return true;
  };
  auto st = net::http_stream(req, h);
  if (!st.ok()) return err(st.error());
  return answer;
}

}  // namespace brivok
