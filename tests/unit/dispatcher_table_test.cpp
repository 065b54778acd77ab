#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "backend_test_util.hpp"
#include "core/text.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

namespace fs = std::filesystem;

TEST(CommandTable, HasEightyThreeUniqueNamesFiftySync) {
  const auto& t = command_table();
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& c : t) {
    names.insert(c.name);
    if (c.mode == Mode::Sync) ++sync;
  }
  EXPECT_EQ(t.size(), 83u);
  EXPECT_EQ(names.size(), 83u);
  EXPECT_EQ(sync, 50);
}

TEST(CommandTable, NamesMatchExactlyByteForByte) {
  test::TempRoot root;
  for (const char* name : {"Is_first_run", "is_first_run ", "is_first", "", "IS_FIRST_RUN"}) {
    auto r = test::invoke(name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value, json(command_not_found_text(name))) << name;
  }
}

// The format characters (general category Cf of Unicode 15.0): none of
// them shows, and each can hide or mimic words.
const char32_t kFormatRanges[][2] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool is_format(char32_t c) {
  for (const auto& r : kFormatRanges)
    if (c >= r[0] && c <= r[1]) return true;
  return false;
}

// Whether the text shows something raw that a terminal or the page would act
// on, or that hides or reorders the text: bytes that are not UTF-8, C0, DEL,
// C1, the format characters (the direction controls among them) and the
// line and paragraph separators.
bool shows_raw_control(const std::string& text) {
  if (!is_valid_utf8(text)) return true;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : b & (0x3F >> (len - 1));
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
        (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029 || is_format(c))
      return true;
    i += len;
  }
  return false;
}

// An error text that repeats what the caller sent shows every control and
// format character (the direction characters among them) and the line and
// paragraph separators escaped, and bytes that are not UTF-8 as well: an unknown command's name, an argument's
// value, a refused command-line name, and every command body's error that
// names a path or a value the caller gave.
TEST(CommandErrors, RepeatWhatTheCallerSentEscaped) {
  test::TempRoot root;
  const std::uint16_t port = test::free_port();
  test::make_workspace("w", port);
  struct Char {
    std::string raw;
    std::string shown;  // in a text as it stands
    std::string json;   // inside a JSON-quoted value
  };
  std::vector<Char> chars;
  auto hex = [](const char* form, unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, form, v);
    return std::string(buf);
  };
  const std::map<unsigned, std::string> json_short = {{0x08, "\\b"}, {0x09, "\\t"}, {0x0A, "\\n"}, {0x0C, "\\f"}, {0x0D, "\\r"}};
  for (unsigned c = 0; c < 0x20; ++c)
    chars.push_back({std::string(1, static_cast<char>(c)), hex("\\x%02x", c),
                     json_short.count(c) ? json_short.at(c) : hex("\\u%04x", c)});
  chars.push_back({"\x7f", "\\x7f", "\\u007f"});
  for (char32_t c : std::u32string{0x80, 0x85, 0x9B, 0x9F, 0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D,
                                   0x202E, 0x2066, 0x2067, 0x2068, 0x2069, 0x2028, 0x2029}) {
    std::string raw;
    append_utf8(raw, c);
    chars.push_back({raw, hex("\\u%04x", c), hex("\\u%04x", c)});
  }
  // Every other format character: the ends of each range. One above U+FFFF
  // shows as its UTF-16 pair, as a JSON string writes it.
  for (const auto& r : kFormatRanges) {
    for (char32_t c : {r[0], r[1]}) {
      if (is_direction_control(c) || (c == r[1] && r[0] == r[1])) continue;
      std::string raw, shown;
      append_utf8(raw, c);
      if (c > 0xFFFF) {
        shown = hex("\\u%04x", 0xD800 + ((c - 0x10000) >> 10)) + hex("\\u%04x", 0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        shown = hex("\\u%04x", c);
      }
      chars.push_back({raw, shown, shown});
    }
  }
  // Not UTF-8: a stray continuation byte, a cut sequence, a surrogate. A
  // JSON value holds text only: there such bytes read as U+FFFD.
  for (const std::string bad : {"\x9b", "\xc2", "\xe2\x80", "\xed\xa0\x80", "\xff"}) {
    std::string shown;
    for (unsigned char b : bad) shown += hex("\\x%02x", b);
    chars.push_back({bad, shown, ""});
  }
  // The bodies whose errors repeat a path or value: each with its
  // arguments around the text sent, the start of its own error text, and
  // whether the argument is a path (the door of paths refuses controls
  // first, with the argument error).
  const fs::path r = root.root();
  const std::string top = "/brivok-missing-" + std::to_string(::getpid()) + "-";
  struct Row {
    const char* command;
    std::function<json(const std::string& sent)> args;
    std::string says;  // empty: the wording is the network layer's
    bool path;
    bool lines = false;  // the body's own text has line breaks (its arguments never do)
    bool text = false;   // the value goes into a JSON request first: only text reaches it (as from the page)
  };
  const std::vector<Row> rows = {
      {"show_item_in_folder", [&](const std::string& s) { return json{{"path", (r / s).string()}}; },
       "Path does not exist: ", true},
      {"read_file_base64", [&](const std::string& s) { return json{{"path", (r / s).string()}}; }, "File not found: ",
       true},
      {"save_log_export", [&](const std::string& s) { return json{{"filename", "d/" + s}, {"content", ""}}; },
       "save log export failed: not a plain file name: ", true},
      {"append_onboarding_log",
       [&](const std::string& s) { return json{{"logPath", (r / s).string()}, {"line", "x"}}; },
       "log path is not in the logs folder: ", true},
      {"append_onboarding_log_lines",
       [&](const std::string& s) { return json{{"logPath", (r / s).string()}, {"lines", {"x"}}}; },
       "log path is not in the logs folder: ", true},
      {"set_custom_root_dir", [&](const std::string& s) { return json{{"path", "/usr/brivok-" + s}, {"migrate", false}}; },
       "不能使用根目录、用户主目录及其上级目录或系统目录作为数据目录: /usr/brivok-", true},
      {"brivok_service_start",
       [&](const std::string& s) { return json{{"venvDir", (r / ("venv" + s)).string()}, {"workspaceId", "w"}}; },
       "后端可执行文件不存在: " + (r / "venv").string(), true, true},
      // Something that is not a venv stands at that name.
      {"create_venv",
       [&](const std::string& s) {
         fs::create_directories(r / "half");
         ::close(::open((r / "half" / s).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
         return json{{"pythonCommand", json::array()}, {"venvDir", (r / "half" / s).string()}};
       },
       "venv 目录已存在但不完整（缺少 " + (r / "half").string(), true},
      {"export_env_backup",
       [&](const std::string& s) { return json{{"workspaceId", "w"}, {"destPath", top + s + "/x.env"}}; },
       "Cannot create directory: no new folder is made at the top of the file system: " + top, true},
      {"export_diagnostic_bundle",
       [&](const std::string& s) {
         return json{{"workspaceId", "w"}, {"systemInfoJson", nullptr}, {"destPath", top + s + "/x.zip"}};
       },
       "Cannot create directory: no new folder is made at the top of the file system: " + top, true},
      {"export_workspace_backup",
       [&](const std::string& s) {
         return json{{"workspaceId", "w"}, {"outputDir", top + s}, {"includeUserdata", false},
                     {"includeMedia", false}, {"apiPort", port}};
       },
       "create output dir: no new folder is made at the top of the file system: " + top, true, false, true},
      {"http_get_json", [&](const std::string& s) { return json{{"url", s}}; }, "", false},
      {"http_proxy_request", [&](const std::string& s) { return json{{"url", s}, {"method", s}}; }, "", false},
  };
  for (const auto& c : chars) {
    SCOPED_TRACE(c.shown);
    const std::string sent = "a" + c.raw + "b";
    auto text = [](const test::Recorded& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); };

    auto unknown = test::invoke("is_first_run" + sent);
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(text(unknown), "Command is_first_runa" + c.shown + "b not found");

    auto bad_arg = test::invoke("set_auto_update", {{"enabled", sent}});
    EXPECT_FALSE(bad_arg.ok);
    EXPECT_FALSE(shows_raw_control(text(bad_arg))) << text(bad_arg);
    if (!c.json.empty()) {
      EXPECT_EQ(text(bad_arg), "invalid args `enabled` for command `set_auto_update`: invalid type: string \"a" + c.json +
                                   "b\", expected a boolean");
    }

    auto bad_name = test::invoke("register_cli", {{"commands", {sent}}, {"addToPath", false}});
    EXPECT_FALSE(bad_name.ok);
    EXPECT_EQ(text(bad_name), "命令名 'a" + c.shown + "b' 包含非法字符");

    // A path: the argument's door refuses controls, the body names a path
    // that does not exist.
    auto path = test::invoke("open_file_with_default", {{"path", (root.root() / sent).string()}});
    EXPECT_FALSE(path.ok);
    EXPECT_FALSE(shows_raw_control(text(path))) << text(path);
    if (!c.json.empty()) {
      EXPECT_NE(text(path).find("a" + c.json + "b"), std::string::npos) << text(path);
    }

    // Controls stop at the door of paths; direction characters, the
    // separators and bytes that are not UTF-8 reach the body.
    const bool control = has_control_character(c.raw);
    for (const auto& row : rows) {
      SCOPED_TRACE(row.command);
      if (row.text && c.json.empty()) continue;
      auto got = test::invoke(row.command, row.args(sent));
      const std::string t = text(got);
      EXPECT_FALSE(got.ok) << t;
      std::string shown = t;
      if (row.lines) std::erase(shown, '\n');
      EXPECT_FALSE(shows_raw_control(shown)) << t;
      const bool in_body = !(row.path && control);
      EXPECT_TRUE(t.find("a" + (in_body ? c.shown : c.json) + "b") != std::string::npos ||
                  (!in_body && c.json.empty()))
          << t;
      if (in_body && !row.says.empty()) {
        EXPECT_EQ(t.rfind(row.says, 0), 0u) << t;
      }
    }
    // Nothing was made at the top of the file system.
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(top + sent, ec))) << top + sent;
    fs::remove_all(top + sent, ec);
  }
}

}  // namespace
}  // namespace brivok
