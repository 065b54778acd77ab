// Decoding of a command's arguments from its JSON payload, one key at a time
// in the command table's order. The first failure throws ArgError, which the
// adapter turns into the call's rejection; later keys are never looked at.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "commands/call.hpp"

namespace brivok {

struct EnvEntry;

class ArgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Args {
 public:
  Args(std::string_view command, const json& payload) : command_(command), payload_(payload) {}

  std::string text(const char* key) const;
  std::optional<std::string> opt_text(const char* key) const;
  bool boolean(const char* key) const;
  std::uint16_t u16(const char* key) const;
  std::optional<std::uint64_t> opt_u64(const char* key) const;
  std::vector<std::string> text_list(const char* key) const;
  std::optional<std::map<std::string, std::string>> opt_text_map(const char* key) const;
  std::vector<EnvEntry> env_entries(const char* key) const;
  // The raw value of a key (absent or null gives nullptr); for commands whose
  // arguments are not plain kinds (channels).
  const json* raw(const char* key) const;

  const std::string& command() const { return command_; }

 private:
  // Throws the invalid-arguments error for `key`.
  [[noreturn]] void fail(const char* key, const std::string& reason) const;
  const json* find(const char* key) const;
  const json& required(const char* key) const;

  std::string command_;
  const json& payload_;
};

// Reason texts shared by the decoders.
std::string json_type_phrase(const json& v);

}  // namespace brivok
