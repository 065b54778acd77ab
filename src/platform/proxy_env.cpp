#include "platform/proxy_env.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "platform/env.hpp"
#include "platform/fsutil.hpp"

namespace brivok::platform {

std::string with_loopback_bypass(const std::string& old_value) {
  if (old_value.find("127.0.0.1") != std::string::npos) return old_value;
  if (old_value.empty()) return "localhost,127.0.0.1";
  return old_value + ",localhost,127.0.0.1";
}

void apply_loopback_proxy_bypass() {
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    std::string value = get_env(name).value_or("");
    if (sanitize_utf8(value) != value) value.clear();
    std::string next = with_loopback_bypass(value);
    if (next == value) continue;
    if (::setenv(name, next.c_str(), 1) != 0)
      throw std::runtime_error(std::string("failed to set environment variable ") + name + ": " + errno_text(errno));
  }
}

}  // namespace brivok::platform
