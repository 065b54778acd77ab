/*
 * Builds child environments from the program's own environment. Each builder first strips the
 * listed Python variables and then sets its fixed pairs, so the values it sets win over inherited
 * ones. join_path_list builds a PYTHONPATH value.
 */
#include "python/child_env.hpp"

#include <strings.h>

#include <vector>

#include "platform/env.hpp"

namespace brivok::python {

void clear_python_env(EnvMap& env) {
  for (auto it = env.begin(); it != env.end();) {
    bool drop = false;
    for (const char* name : kClearedPythonVars) {
      if (::strcasecmp(it->first.c_str(), name) == 0) {
        drop = true;
        break;
      }
    }
    // erase returns the following element, so the walk stays valid while removing entries.
    it = drop ? env.erase(it) : std::next(it);
  }
}

void set_utf8_pair(EnvMap& env) {
  for (const auto& [name, value] : kUtf8PythonVars) env[name] = value;
}

EnvMap cleared_environment() {
  EnvMap env = platform::environment_map();
  clear_python_env(env);
  return env;
}

EnvMap server_child_env() {
  EnvMap env = cleared_environment();
  set_utf8_pair(env);
  // Each pair overwrites any existing value.
  for (const auto& [name, value] : kServerOutputVars) env[name] = value;
  return env;
}

EnvMap utf8_child_env(const std::optional<std::string>& pythonpath) {
  EnvMap env = cleared_environment();
  set_utf8_pair(env);
  if (pythonpath) env["PYTHONPATH"] = *pythonpath;
  return env;
}

EnvMap plain_child_env(const std::optional<std::string>& pythonpath) {
  EnvMap env = cleared_environment();
  if (pythonpath) env["PYTHONPATH"] = *pythonpath;
  return env;
}

// Fails on the first entry containing ':', leaving ok false with the error in value; an empty list
// gives ok with an empty text. Example: "/a" and "/b" join to "/a:/b".
JoinResult join_path_list(const std::vector<fs::path>& entries) {
  JoinResult r;
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& s = entries[i].native();
    if (s.find(':') != std::string::npos) {
      r.value = "path segment contains separator `:`";
      return r;
    }
    if (i) out += ':';
    out += s;
  }
  r.ok = true;
  r.value = std::move(out);
  return r;
}

}  // namespace brivok::python
