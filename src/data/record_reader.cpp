// Strict readers of the file records: a record is a JSON object (unknown keys
// skipped, repeated known keys refused) or a JSON array of its field values in
// field order. Every failure fails the whole record.
#include <charconv>
#include <functional>
#include <limits>

#include "data/records.hpp"
#include "core/strict_json.hpp"

namespace brivok {

namespace {

using sjson::Kind;
using sjson::Node;

// Carries a decode failure, with its position already appended, out of any depth of nested
// reading. Only read_file_text and read_env_entry catch it and turn it into an error Result, so
// the helpers below never return a partial record.
struct DecodeError {
  std::string text;
};

// The message gets sjson::at(pos) appended, so every decode error names where in the text it
// arose.
[[noreturn]] void fail(const std::string& msg, const sjson::Pos& pos) { throw DecodeError{msg + sjson::at(pos)}; }

// Reported at the end position of the offending node, with the parser's own phrase for what was
// found.
[[noreturn]] void wrong_type(const Node& n, const std::string& expected) {
  fail("invalid type: " + sjson::type_phrase(n) + ", expected " + expected, n.end);
}

// Takes only a Number node flagged as an integer, so 3.0 or 3.5 is a type error. A negative
// integer is a value error, raised before any parsing. The text is parsed as a 64-bit value and
// then checked against the limit of T. For u32, "4294967296" parses to 4294967296, which is above
// 4294967295 and fails. Digits beyond 64 bits make from_chars itself fail.
template <class T>
T read_uint(const Node& n, const char* kind) {
  if (n.kind != Kind::Number || !n.integer) wrong_type(n, kind);
  if (n.negative) fail("invalid value: integer `" + n.text + "`, expected " + kind, n.end);
  std::uint64_t v = 0;
  auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  if (r.ec != std::errc() || v > std::numeric_limits<T>::max())
    fail("invalid value: integer `" + n.text + "`, expected " + kind, n.end);
  return static_cast<T>(v);
}

std::uint32_t read_u32(const Node& n) { return read_uint<std::uint32_t>(n, "u32"); }
std::uint64_t read_u64(const Node& n) { return read_uint<std::uint64_t>(n, "u64"); }

// Any Number is accepted, integer or not, so both 3 and 3.5 read.
double read_f64(const Node& n) {
  if (n.kind != Kind::Number) wrong_type(n, "f64");
  double d = 0;
  std::from_chars(n.text.data(), n.text.data() + n.text.size(), d);  // too small reads as 0
  return d;
}

std::string read_text(const Node& n) {
  if (n.kind != Kind::String) wrong_type(n, "a string");
  return n.text;
}

bool read_bool(const Node& n) {
  if (n.kind != Kind::Bool) wrong_type(n, "a boolean");
  return n.boolean;
}

// Null gives an empty optional. Any other kind goes through `inner`, which throws on a wrong type,
// so an optional field takes null or its own type and nothing else.
template <class T, class F>
std::optional<T> read_opt(const Node& n, F inner) {
  if (n.kind == Kind::Null) return std::nullopt;
  return inner(n);
}

// Any item that fails to decode fails the whole list, and through it the whole record.
template <class T, class F>
std::vector<T> read_list(const Node& n, F item) {
  if (n.kind != Kind::Array) wrong_type(n, "a sequence");
  std::vector<T> out;
  out.reserve(n.items.size());
  for (const auto& i : n.items) out.push_back(item(i));
  return out;
}

// `key` is matched in the object form, and the field's place in the vector is its index in the
// array form. `read` stores the decoded value into the record.
template <class R>
struct Field {
  const char* key;
  bool required;
  std::function<void(R&, const Node&)> read;
};

// Reads a record from an object or from the array of its field values.
// `init` holds the defaults of the optional fields.
template <class R>
R read_record(const Node& n, const std::string& name, const std::vector<Field<R>>& fields, R init) {
  R rec = std::move(init);
  const std::size_t count = fields.size();
  const std::string array_text = name + " with " + std::to_string(count) + " elements";
  // Each key is matched against the field table in order. Unknown keys are skipped without being
  // decoded, and only a known key can be a duplicate. For WorkspaceMeta, {"id":"a","x":1} skips x
  // and then fails with "missing field `name`", reported at the object's end.
  if (n.kind == Kind::Object) {
    std::vector<bool> seen(count, false);
    for (std::size_t m = 0; m < n.keys.size(); ++m) {
      std::size_t f = 0;
      while (f < count && n.keys[m] != fields[f].key) ++f;
      if (f == count) continue;  // unknown key: skipped
      if (seen[f]) fail("duplicate field `" + n.keys[m] + "`", n.key_ends[m]);
      seen[f] = true;
      fields[f].read(rec, n.items[m]);
    }
    for (std::size_t f = 0; f < count; ++f)
      if (!seen[f] && fields[f].required) fail(std::string("missing field `") + fields[f].key + "`", n.end);
    return rec;
  }
  // The array form reads values in field order. Extra items fail, and missing trailing items are
  // allowed only while every field left is optional. For PidFileData, [7] gives pid 7 with the
  // defaults kept from `init`. Four items fail with "invalid length 4, expected struct PidFileData
  // with 3 elements".
  if (n.kind == Kind::Array) {
    if (n.items.size() > count)
      fail("invalid length " + std::to_string(n.items.size()) + ", expected " + array_text, n.end);
    for (std::size_t f = 0; f < count; ++f) {
      if (f < n.items.size()) {
        fields[f].read(rec, n.items[f]);
      } else if (fields[f].required) {
        fail("invalid length " + std::to_string(n.items.size()) + ", expected " + array_text, n.end);
      }
    }
    return rec;
  }
  // Any other kind of node, such as a string or a number, is a type error naming the record.
  wrong_type(n, name);
}

WorkspaceMeta read_workspace_meta(const Node& n) {
  static const std::vector<Field<WorkspaceMeta>> fields = {
      {"id", true, [](WorkspaceMeta& r, const Node& v) { r.id = read_text(v); }},
      {"name", true, [](WorkspaceMeta& r, const Node& v) { r.name = read_text(v); }},
  };
  return read_record(n, "struct WorkspaceMeta", fields, WorkspaceMeta{});
}

// configVersion is 1 both when the key is absent (from `init`) and when it is null (value_or).
// workspaces goes through read_list, so null there is a type error rather than an empty list.
AppStateFile read_app_state_node(const Node& n) {
  static const std::vector<Field<AppStateFile>> fields = {
      {"configVersion", false, [](AppStateFile& r, const Node& v) { r.configVersion = read_opt<std::uint32_t>(v, read_u32).value_or(1); }},
      {"currentWorkspaceId", false, [](AppStateFile& r, const Node& v) { r.currentWorkspaceId = read_opt<std::string>(v, read_text); }},
      {"workspaces", false, [](AppStateFile& r, const Node& v) { r.workspaces = read_list<WorkspaceMeta>(v, read_workspace_meta); }},
      {"autoStartBackend", false, [](AppStateFile& r, const Node& v) { r.autoStartBackend = read_opt<bool>(v, read_bool); }},
      {"lastInstalledVersion", false, [](AppStateFile& r, const Node& v) { r.lastInstalledVersion = read_opt<std::string>(v, read_text); }},
      {"installMode", false, [](AppStateFile& r, const Node& v) { r.installMode = read_opt<std::string>(v, read_text); }},
      {"autoUpdate", false, [](AppStateFile& r, const Node& v) { r.autoUpdate = read_opt<bool>(v, read_bool); }},
  };
  AppStateFile init;
  init.configVersion = 1;
  return read_record(n, "struct AppStateFile", fields, init);
}

// An empty object, or a null custom_root, leaves custom_root empty.
RootConfig read_root_config_node(const Node& n) {
  static const std::vector<Field<RootConfig>> fields = {
      {"custom_root", false, [](RootConfig& r, const Node& v) { r.custom_root = read_opt<std::string>(v, read_text); }},
  };
  return read_record(n, "struct RootConfig", fields, RootConfig{});
}

// All four fields are required. The `added` member that cli.json also holds is skipped here as an
// unknown key.
CliConfig read_cli_config_node(const Node& n) {
  static const std::vector<Field<CliConfig>> fields = {
      {"commands", true, [](CliConfig& r, const Node& v) { r.commands = read_list<std::string>(v, read_text); }},
      {"addToPath", true, [](CliConfig& r, const Node& v) { r.addToPath = read_bool(v); }},
      {"binDir", true, [](CliConfig& r, const Node& v) { r.binDir = read_text(v); }},
      {"installedAt", true, [](CliConfig& r, const Node& v) { r.installedAt = read_text(v); }},
  };
  return read_record(n, "struct CliConfig", fields, CliConfig{});
}

CliAdded read_cli_added_node(const Node& n) {
  static const std::vector<Field<CliAdded>> fields = {
      {"startFiles", true, [](CliAdded& r, const Node& v) { r.startFiles = read_list<std::string>(v, read_text); }},
      {"pathStore", false, [](CliAdded& r, const Node& v) { r.pathStore = read_opt<std::string>(v, read_text); }},
  };
  return read_record(n, "struct CliAdded", fields, CliAdded{});
}

// The member `added` of the cli.json object.
std::optional<CliAdded> read_cli_added_member(const Node& n) {
  if (n.kind != Kind::Object) return std::nullopt;
  std::optional<CliAdded> out;
  bool seen = false;
  for (std::size_t m = 0; m < n.keys.size(); ++m) {
    if (n.keys[m] != "added") continue;
    if (seen) fail("duplicate field `added`", n.key_ends[m]);
    seen = true;
    out = read_opt<CliAdded>(n.items[m], read_cli_added_node);
  }
  return out;
}

// Only pid is required. When started_by is absent it keeps the struct default kLauncherMarker, and
// started_at stays 0.
PidFileData read_pid_node(const Node& n) {
  static const std::vector<Field<PidFileData>> fields = {
      {"pid", true, [](PidFileData& r, const Node& v) { r.pid = read_u32(v); }},
      {"started_by", false, [](PidFileData& r, const Node& v) { r.started_by = read_text(v); }},
      {"started_at", false, [](PidFileData& r, const Node& v) { r.started_at = read_u64(v); }},
  };
  return read_record(n, "struct PidFileData", fields, PidFileData{});
}

// pid and timestamp are required. timestamp accepts an integer too, phase defaults to empty and
// http_ready to false.
HeartbeatData read_heartbeat_node(const Node& n) {
  static const std::vector<Field<HeartbeatData>> fields = {
      {"pid", true, [](HeartbeatData& r, const Node& v) { r.pid = read_u32(v); }},
      {"timestamp", true, [](HeartbeatData& r, const Node& v) { r.timestamp = read_f64(v); }},
      {"phase", false, [](HeartbeatData& r, const Node& v) { r.phase = read_text(v); }},
      {"http_ready", false, [](HeartbeatData& r, const Node& v) { r.http_ready = read_bool(v); }},
  };
  return read_record(n, "struct HeartbeatData", fields, HeartbeatData{});
}

EnvEntry read_env_entry_node(const Node& n) {
  static const std::vector<Field<EnvEntry>> fields = {
      {"key", true, [](EnvEntry& r, const Node& v) { r.key = read_text(v); }},
      {"value", true, [](EnvEntry& r, const Node& v) { r.value = read_text(v); }},
  };
  return read_record(n, "struct EnvEntry", fields, EnvEntry{});
}

// A parse failure returns the parser's own error unchanged. Only a DecodeError is caught here, so
// any other exception leaves through the caller.
template <class R, class F>
Result<R> read_file_text(const std::string& text, F decode) {
  auto doc = sjson::parse(text);
  if (!doc.ok()) return err(doc.error());
  try {
    return decode(doc.value());
  } catch (const DecodeError& e) {
    return err(e.text);
  }
}

}  // namespace

Result<AppStateFile> read_app_state_file(const std::string& text) {
  return read_file_text<AppStateFile>(text, read_app_state_node);
}
Result<RootConfig> read_root_config_file(const std::string& text) {
  return read_file_text<RootConfig>(text, read_root_config_node);
}
Result<CliConfig> read_cli_config_file(const std::string& text) {
  return read_file_text<CliConfig>(text, read_cli_config_node);
}
Result<std::optional<CliAdded>> read_cli_added_file(const std::string& text) {
  return read_file_text<std::optional<CliAdded>>(text, read_cli_added_member);
}
Result<PidFileData> read_pid_file_data(const std::string& text) {
  return read_file_text<PidFileData>(text, read_pid_node);
}
Result<HeartbeatData> read_heartbeat_file(const std::string& text) {
  return read_file_text<HeartbeatData>(text, read_heartbeat_node);
}

// The value is first turned into an sjson node, so an entry gets the same strict rules as a record
// read from a file text.
Result<EnvEntry> read_env_entry(const json& value) {
  try {
    return read_env_entry_node(sjson::from_value(value));
  } catch (const DecodeError& e) {
    return err(e.text);
  }
}

}  // namespace brivok
