// Decoding of a command's arguments from its JSON payload, one key at a time
// in the command table's order. The first failure throws ArgError, which the
// adapter turns into the call's rejection; later keys are never looked at.
//
// Paths and file names have a kind of their own (path, typed_path): every
// path that reaches the program passes it before any check or system call.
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

// The kinds of the command table's arguments.
enum class ArgKind {
  Text,
  OptText,
  ChildText,     // a text handed to a child process: a text that is_child_text accepts
  OptChildText,
  Path,          // a path or file name: a text that is_path_text accepts
  OptPath,
  TypedPath,     // a path the user typed, trimmed by its command (is_typed_path_text)
  OptTypedPath,
  Bool,
  U16,
  OptU64,
  TextList,
  OptTextMap,
  EnvEntries,
  Raw,           // taken as it is (channels)
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

class Args {
 public:
  // With `declared`, every key decoded must be one of these, of its declared
  // kind: an adapter that decodes otherwise is a fault of the program
  // (std::logic_error), so the table stays the truth about the arguments.
  Args(std::string_view command, const json& payload, const std::vector<ArgSpec>* declared = nullptr)
      : command_(command), payload_(payload), declared_(declared) {}

  std::string text(const char* key) const;
  std::optional<std::string> opt_text(const char* key) const;
  // A text that reaches a child process (an argument or an environment
  // value): refused with "invalid value: string ..., expected a text without
  // NUL" when it holds U+0000, which the child would never see.
  std::string child_text(const char* key) const;
  std::optional<std::string> opt_child_text(const char* key) const;
  // A path or file name: refused with "invalid value: string ..., expected a
  // path without NUL or other control characters" when it holds U+0000 to U+001F.
  std::string path(const char* key) const;
  std::optional<std::string> opt_path(const char* key) const;
  // A path the command trims of white space first: control characters in
  // that white space are allowed, none inside. The text reaches the body as sent.
  std::string typed_path(const char* key) const;
  std::optional<std::string> opt_typed_path(const char* key) const;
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
  // Checks `key` against the declared arguments (when there are any).
  void expect_kind(const char* key, ArgKind kind) const;
  std::string required_text(const char* key) const;

  std::string command_;
  const json& payload_;
  const std::vector<ArgSpec>* declared_ = nullptr;
};

// Reason texts shared by the decoders.
std::string json_type_phrase(const json& v);

}  // namespace brivok
