/*
 * Decodes a command's JSON payload into typed values and throws ArgError with the key, the command
 * and the reason on bad input. Each typed getter first checks, through expect_kind, that the
 * command's declared table lists the key with that kind. A mismatch throws logic_error, since it
 * is a fault in the command code, not in the input. Required getters report a present null as a
 * type error naming the expected type, and an absent key as missing. Optional getters treat absent
 * and null alike as no value. Texts are then checked as child texts, paths or typed paths, and
 * integers go through check_uint.
 */
#include "commands/args.hpp"

#include <limits>

#include "core/child_text.hpp"
#include "core/path_check.hpp"
#include "core/text.hpp"
#include "data/records.hpp"

namespace brivok {

// Describes a value for error text: 3.5 gives "floating point `3.5`", true gives "boolean `true`",
// and a string is quoted by quoted_text. Arrays and objects are named without their contents.
std::string json_type_phrase(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string: return "string " + quoted_text(v.get_ref<const std::string&>());
    case json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

void Args::fail(const char* key, const std::string& reason) const {
  // The values a reason names are JSON-quoted; the controls JSON leaves raw
  // are escaped too, so the text reads as it is.
  throw ArgError(escape_control_characters("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason,
                                           ControlEscape::JsonQuoted));
}

// A payload that is not an object, an absent key and a JSON null all give nullptr, so optional
// getters read null as "not given".
const json* Args::find(const char* key) const {
  if (!payload_.is_object()) return nullptr;
  auto it = payload_.find(key);
  if (it == payload_.end() || it->is_null()) return nullptr;
  return &*it;
}

// Null gives "invalid type: null, expected a value"; an absent key or a non-object payload gives
// the missing-key reason. fail always throws, so the end is never reached.
const json& Args::required(const char* key) const {
  if (payload_.is_object()) {
    auto it = payload_.find(key);
    if (it != payload_.end()) {
      if (it->is_null()) fail(key, "invalid type: null, expected " + std::string("a value"));
      return *it;
    }
  }
  fail(key, "command " + command_ + " missing required key " + key);
}

// Hands back the value unchecked; only the table declaration is enforced.
const json* Args::raw(const char* key) const {
  expect_kind(key, ArgKind::Raw);
  return find(key);
}

namespace {
const char* kind_name(ArgKind k) {
  switch (k) {
    case ArgKind::Text: return "text";
    case ArgKind::OptText: return "optional text";
    case ArgKind::ChildText: return "child text";
    case ArgKind::OptChildText: return "optional child text";
    case ArgKind::Path: return "path";
    case ArgKind::OptPath: return "optional path";
    case ArgKind::TypedPath: return "typed path";
    case ArgKind::OptTypedPath: return "optional typed path";
    case ArgKind::Bool: return "bool";
    case ArgKind::U16: return "u16";
    case ArgKind::OptU64: return "optional u64";
    case ArgKind::TextList: return "text list";
    case ArgKind::OptTextMap: return "optional text map";
    case ArgKind::EnvEntries: return "list of EnvEntry";
    case ArgKind::Raw: return "raw value";
  }
  return "?";
}
}  // namespace

void Args::expect_kind(const char* key, ArgKind kind) const {
  // A command with no declared table skips the check entirely. With a table, the first entry with
  // the key decides.
  if (!declared_) return;
  for (const auto& a : *declared_) {
    if (a.key != key) continue;
    if (a.kind == kind) return;
    throw std::logic_error("command `" + command_ + "` decodes `" + key + "` as " + kind_name(kind) +
                           ", but its table declares " + kind_name(a.kind));
  }
  throw std::logic_error("command `" + command_ + "` decodes `" + key + "`, which its table does not declare");
}

namespace {
std::string expect(const json& v, const char* what) { return "invalid type: " + json_type_phrase(v) + ", expected " + what; }
}  // namespace

// Checking null here, before required, names the expected type. For example, {"name": null} gives
// "invalid type: null, expected a string" instead of "expected a value".
std::string Args::required_text(const char* key) const {
  if (payload_.is_object()) {
    auto it = payload_.find(key);
    if (it != payload_.end() && it->is_null()) fail(key, expect(*it, "a string"));
  }
  const json& v = required(key);
  if (!v.is_string()) fail(key, expect(v, "a string"));
  return v.get<std::string>();
}

std::string Args::text(const char* key) const {
  expect_kind(key, ArgKind::Text);
  return required_text(key);
}

std::optional<std::string> Args::opt_text(const char* key) const {
  expect_kind(key, ArgKind::OptText);
  const json* v = find(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) fail(key, expect(*v, "a string"));
  return v->get<std::string>();
}

std::string Args::child_text(const char* key) const {
  expect_kind(key, ArgKind::ChildText);
  std::string t = required_text(key);
  // The refusal reason comes from child_text_refusal, so the message says why the text was
  // rejected.
  if (!is_child_text(t)) fail(key, child_text_refusal(t));
  return t;
}

std::optional<std::string> Args::opt_child_text(const char* key) const {
  expect_kind(key, ArgKind::OptChildText);
  const json* v = find(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) fail(key, expect(*v, "a string"));
  std::string t = v->get<std::string>();
  if (!is_child_text(t)) fail(key, child_text_refusal(t));
  return t;
}

std::string Args::path(const char* key) const {
  expect_kind(key, ArgKind::Path);
  std::string p = required_text(key);
  if (!is_path_text(p)) fail(key, path_text_refusal(p));
  return p;
}

std::optional<std::string> Args::opt_path(const char* key) const {
  expect_kind(key, ArgKind::OptPath);
  const json* v = find(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) fail(key, expect(*v, "a string"));
  std::string p = v->get<std::string>();
  if (!is_path_text(p)) fail(key, path_text_refusal(p));
  return p;
}

std::string Args::typed_path(const char* key) const {
  expect_kind(key, ArgKind::TypedPath);
  std::string p = required_text(key);
  // Uses the typed-path test but the same refusal text as a plain path.
  if (!is_typed_path_text(p)) fail(key, path_text_refusal(p));
  return p;
}

std::optional<std::string> Args::opt_typed_path(const char* key) const {
  expect_kind(key, ArgKind::OptTypedPath);
  const json* v = find(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) fail(key, expect(*v, "a string"));
  std::string p = v->get<std::string>();
  if (!is_typed_path_text(p)) fail(key, path_text_refusal(p));
  return p;
}

bool Args::boolean(const char* key) const {
  expect_kind(key, ArgKind::Bool);
  if (payload_.is_object()) {
    auto it = payload_.find(key);
    if (it != payload_.end() && it->is_null()) fail(key, expect(*it, "a boolean"));
  }
  const json& v = required(key);
  if (!v.is_boolean()) fail(key, expect(v, "a boolean"));
  return v.get<bool>();
}

namespace {
// Integer check shared by u16 and u64: only integers written without a
// fraction are accepted, negative ones are out of range.
template <class T>
std::optional<std::string> check_uint(const json& v, const char* kind, T& out) {
  // For u16, 65536 gives "invalid value: integer `65536`, expected u16", -1 is out of range
  // through the signed branch, and 3.0 is refused as a floating point type.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return "invalid value: integer `" + v.dump() + "`, expected " + kind;
    out = static_cast<T>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    // A value built in memory holds non-negative integers as signed ones.
    auto n = v.get<std::int64_t>();
    // The sign is checked before the cast, so -1 cannot wrap to a huge unsigned value that passes
    // the bound.
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max())
      return "invalid value: integer `" + v.dump() + "`, expected " + kind;
    out = static_cast<T>(n);
    return std::nullopt;
  }
  return "invalid type: " + json_type_phrase(v) + ", expected " + kind;
}
}  // namespace

std::uint16_t Args::u16(const char* key) const {
  expect_kind(key, ArgKind::U16);
  if (payload_.is_object()) {
    auto it = payload_.find(key);
    if (it != payload_.end() && it->is_null()) fail(key, expect(*it, "u16"));
  }
  const json& v = required(key);
  std::uint16_t out = 0;
  // out is written only when check_uint returns no reason, so the 0 is never returned on failure.
  if (auto e = check_uint(v, "u16", out)) fail(key, *e);
  return out;
}

std::optional<std::uint64_t> Args::opt_u64(const char* key) const {
  expect_kind(key, ArgKind::OptU64);
  const json* v = find(key);
  // Absent or null gives no value; any non-negative integer up to the u64 maximum is accepted.
  if (!v) return std::nullopt;
  std::uint64_t out = 0;
  if (auto e = check_uint(*v, "u64", out)) fail(key, *e);
  return out;
}

std::vector<std::string> Args::text_list(const char* key) const {
  expect_kind(key, ArgKind::TextList);
  if (payload_.is_object()) {
    auto it = payload_.find(key);
    if (it != payload_.end() && it->is_null()) fail(key, expect(*it, "a sequence"));
  }
  const json& v = required(key);
  if (!v.is_array()) fail(key, expect(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  // The first non-string item fails the whole list; the reason names the item's type, not its
  // index.
  for (const auto& item : v) {
    if (!item.is_string()) fail(key, expect(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::map<std::string, std::string>> Args::opt_text_map(const char* key) const {
  expect_kind(key, ArgKind::OptTextMap);
  const json* v = find(key);
  if (!v) return std::nullopt;
  if (!v->is_object()) fail(key, expect(*v, "a map"));
  std::map<std::string, std::string> out;
  // The result is a std::map, so the keys come back sorted whatever the payload's order.
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) fail(key, expect(it.value(), "a string"));
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

std::vector<EnvEntry> Args::env_entries(const char* key) const {
  expect_kind(key, ArgKind::EnvEntries);
  if (payload_.is_object()) {
    auto it = payload_.find(key);
    if (it != payload_.end() && it->is_null()) fail(key, expect(*it, "a sequence"));
  }
  const json& v = required(key);
  if (!v.is_array()) fail(key, expect(v, "a sequence"));
  std::vector<EnvEntry> out;
  for (const auto& item : v) {
    // Each item is decoded by read_env_entry; its error text becomes the reason, and the first bad
    // entry throws.
    auto e = read_env_entry(item);
    if (!e.ok()) fail(key, e.error());
    out.push_back(std::move(e.value()));
  }
  return out;
}

}  // namespace brivok
