// Where the Python package index lives. The program's settings, from the
// environment: BRIVOK_PYPI_MIRROR (a mirror that serves /pypi/simple/ and
// /pypi/<name>/json) and BRIVOK_PYPI_URL (the public index).
#pragma once

#include <string>

namespace brivok::python {

std::string pypi_mirror_base();  // without trailing '/'
std::string pypi_public_base();  // without trailing '/'
// The default index for pip: "<mirror>/pypi/simple/".
std::string default_pip_index();
// "<base>/pypi/<package>/json".
std::string pypi_json_url(const std::string& base, const std::string& package);
// The host (with port) of a URL: after "//", up to the next '/'; after any
// user information. Empty when there is no "//".
std::string url_host(const std::string& url);

}  // namespace brivok::python
