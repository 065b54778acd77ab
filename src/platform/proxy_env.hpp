// Loopback proxy bypass: NO_PROXY / no_proxy always name 127.0.0.1.
#pragma once

#include <string>

namespace brivok::platform {

// The new value for a proxy-exclusion variable, or the old one unchanged
// when it already contains "127.0.0.1" anywhere.
std::string with_loopback_bypass(const std::string& old_value);

// Applies with_loopback_bypass to NO_PROXY, then no_proxy. An unset value or
// one that is not valid UTF-8 counts as empty. Throws when setenv fails.
void apply_loopback_proxy_bypass();

}  // namespace brivok::platform
