// The argument door for paths: every path or file name a command or a
// framework call takes is refused when it holds a NUL or another control
// character, before any check or system call. The cases are derived from
// the command tables, so a new path argument is walked as soon as it is
// declared; an adapter that decodes an undeclared argument, or one of
// another kind, fails the table check.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "commands/dispatcher.hpp"
#include "commands/framework_calls.hpp"
#include "core/path_check.hpp"
#include "core/text.hpp"
#include "manifest/capability.hpp"
#include "platform/asset_table.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempRoot;
using test::write_text;

bool is_path_kind(ArgKind k) {
  return k == ArgKind::Path || k == ArgKind::OptPath || k == ArgKind::TypedPath || k == ArgKind::OptTypedPath;
}

// A value every decoder of the kind accepts; none for optional kinds (left out).
std::optional<json> valid_value(ArgKind k) {
  switch (k) {
    case ArgKind::Text:
    case ArgKind::ChildText: return json("x");
    case ArgKind::Path: return json("w");
    case ArgKind::TypedPath: return json("/nonexistent-brivok-root");
    case ArgKind::Bool: return json(false);
    case ArgKind::U16: return json(1);
    case ArgKind::TextList: return json::array();
    case ArgKind::EnvEntries: return json::array();
    case ArgKind::Raw: return json::object();
    default: return std::nullopt;
  }
}

// A value of the wrong JSON type for the kind; none for a raw value.
std::optional<json> wrong_value(ArgKind k) {
  switch (k) {
    case ArgKind::Bool: return json("x");
    case ArgKind::U16:
    case ArgKind::OptU64: return json(-1);
    case ArgKind::Raw: return std::nullopt;
    default: return json(5);
  }
}

// The payload with valid values for the arguments before `at` and `value` at `at`.
json payload_for(const CommandSpec& spec, size_t at, const json& value) {
  json p = json::object();
  for (size_t i = 0; i < at; ++i)
    if (auto v = valid_value(spec.args[i].kind)) p[std::string(spec.args[i].key)] = *v;
  p[std::string(spec.args[at].key)] = value;
  return p;
}

std::string arg_error_prefix(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
}

// Every name under a folder with its size (folders -1): what a refused call must leave as it was.
std::map<std::string, long long> tree(const fs::path& dir) {
  std::map<std::string, long long> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[it->path().string()] = S_ISDIR(st.st_mode) ? -1 : static_cast<long long>(st.st_size);
  }
  return out;
}

// Paths holding a control character, each of which a system call would take
// for the part before the NUL or store as a name here: made relative to the
// sandbox so that an unguarded body would leave something behind.
std::vector<std::string> bad_paths(const fs::path& sandbox, const std::string& tag) {
  const std::string base = (sandbox / ("made-" + tag)).string();
  return {
      base + std::string("\0", 1) + "/../x",
      "made-" + tag + std::string("\0", 1),
      base + "\x01" + "b",
      "a\nb",
      base + "/\x1f",
  };
}

std::string printable(const std::string& s) { return to_compact(json(s)); }

class PathDoor : public ::testing::Test {
 protected:
  TempRoot root_;
  fs::path sandbox() const { return root_.root().parent_path(); }
};

TEST_F(PathDoor, EveryCommandRefusesControlsInEachPathArgument) {
  fs::create_directories(root_.root() / "workspaces" / "w");
  int walked = 0;
  for (const auto& spec : command_table()) {
    for (size_t i = 0; i < spec.args.size(); ++i) {
      if (!is_path_kind(spec.args[i].kind)) continue;
      ++walked;
      const std::string tag = std::string(spec.name) + "-" + std::string(spec.args[i].key);
      for (const auto& bad : bad_paths(sandbox(), tag)) {
        const auto before = tree(sandbox());
        auto r = test::invoke(std::string(spec.name), payload_for(spec, i, bad), nullptr, 30);
        ASSERT_FALSE(r.ok) << spec.name << " " << spec.args[i].key << " " << printable(bad) << ": " << r.value;
        ASSERT_TRUE(r.value.is_string()) << r.value;
        EXPECT_EQ(r.value.get<std::string>(), arg_error_prefix(spec.name, spec.args[i].key) + path_text_refusal(bad))
            << spec.name << " " << spec.args[i].key << " " << printable(bad);
        EXPECT_EQ(tree(sandbox()), before) << spec.name << " touched files for " << printable(bad);
      }
    }
  }
  // The path arguments of the commands the audit named are among them.
  EXPECT_GE(walked, 50);
}

TEST_F(PathDoor, EveryFrameworkCallRefusesControlsInEachPathArgument) {
  for (const auto& spec : framework_path_calls()) {
    for (size_t i = 0; i < spec.args.size(); ++i) {
      if (!is_path_kind(spec.args[i].kind)) continue;
      const std::string tag = std::string(spec.name.substr(spec.name.find(':') + 1)) + "-" + std::string(spec.args[i].key);
      for (const auto& bad : bad_paths(sandbox(), tag)) {
        json payload = payload_for(spec, i, bad);
        if (spec.name.starts_with("fs:write")) payload["contents"] = "aGk=";
        const auto before = tree(sandbox());
        const std::string want = arg_error_prefix(spec.name, spec.args[i].key) + path_text_refusal(bad);
        Status door = check_framework_paths(spec.name, payload);
        ASSERT_FALSE(door.ok()) << spec.name << " " << printable(bad);
        EXPECT_EQ(door.error(), want);
        if (is_fs_call(spec.name)) {
          auto r = run_fs_call(spec.name, payload);
          ASSERT_FALSE(r.ok()) << spec.name << " " << printable(bad);
          EXPECT_EQ(r.error(), want);
        }
        EXPECT_EQ(tree(sandbox()), before) << spec.name << " touched files for " << printable(bad);
      }
    }
  }
}

// The audit's case: after a pick in the save dialog, a path that names
// another file up to its NUL and normalises to the picked file must not
// write that other file; the picked file itself is written, and the path
// the scope admits is the one written (a link on the way changes nothing).
TEST_F(PathDoor, FileWritesAfterAPickReachOnlyThePickedFile) {
  const fs::path picked = sandbox() / "exports" / "报告 1.txt";
  const fs::path autostart = root_.home() / ".config" / "autostart";
  fs::create_directories(picked.parent_path());
  fs::create_directories(autostart);
  capability::fs_scope().admit(picked.string());
  const std::string nul(1, '\0');
  std::string up;
  for (const auto& part : autostart / "evil.desktop") (void)part, up += "/..";
  const std::string trick = (autostart / "evil.desktop").string() + nul + up + picked.string();
  ASSERT_EQ(fs::path(trick).lexically_normal(), picked);  // what the scope compares
  for (const char* key : {"fs:write_text_file", "fs:write_file", "fs:exists"}) {
    auto r = run_fs_call(key, {{"path", trick}, {"contents", "aGk="}});
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_EQ(r.error(), arg_error_prefix(key, "path") + path_text_refusal(trick));
  }
  EXPECT_FALSE(fs::exists(autostart / "evil.desktop"));
  EXPECT_FALSE(fs::exists(picked));

  // The picked file itself: written, as text and as bytes.
  auto w = run_fs_call("fs:write_text_file", {{"path", picked.string()}, {"contents", "导出 ok"}});
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(read_text(picked), "导出 ok");
  w = run_fs_call("fs:write_file", {{"path", picked.string()}, {"contents", "aGk="}});
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(read_text(picked), "hi");
  auto e = run_fs_call("fs:exists", {{"path", picked.string()}});
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(e.value(), true);

  // "<link>/../<name>" normalises to the picked file; the system would
  // resolve it through the link to another folder. The write goes to the
  // picked file.
  const fs::path elsewhere = sandbox() / "elsewhere" / "deep";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, picked.parent_path() / "link");
  const std::string via_link = (picked.parent_path() / "link" / ".." / picked.filename()).string();
  w = run_fs_call("fs:write_text_file", {{"path", via_link}, {"contents", "via link"}});
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(read_text(picked), "via link");
  EXPECT_FALSE(fs::exists(elsewhere.parent_path() / picked.filename()));

  // A path nothing admitted stays refused with the scope's text.
  const std::string other = (picked.parent_path() / "other.txt").string();
  auto o = run_fs_call("fs:write_text_file", {{"path", other}, {"contents", "x"}});
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error(), "forbidden path: " + other);
}

// The asset protocol decodes its URL path: an encoded NUL or line break is
// refused like an argument, before the file is opened.
TEST(PathDoorAssets, EncodedControlsAreRefused) {
  for (const char* request : {"/etc/hostname%00.png", "/tmp/a%0Ab.png", "/tmp/%01"}) {
    auto decoded = assets::percent_decode(request);
    ASSERT_TRUE(decoded) << request;
    auto r = assets::local_asset_path(request);
    EXPECT_EQ(r.error, path_text_refusal(*decoded)) << request;
    EXPECT_EQ(r.path, "") << request;
  }
  auto ok = assets::local_asset_path("/home/u/%E5%9B%BE%20%E7%89%87.png");
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.path, "/home/u/图 片.png");
}

// Only controls are refused: Unicode and spaces pass, and a typed path may
// carry white space (line breaks, tabs) around it, which its command trims.
TEST_F(PathDoor, RealPathsPass) {
  const fs::path pic = sandbox() / "图片 a b" / "x 1.txt";
  write_text(pic, "x");
  auto r = test::invoke("read_file_base64", {{"path", pic.string()}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, "data:text/plain;base64,eA==");
  fs::create_directories(root_.root() / "workspaces" / "w");
  r = test::invoke("workspace_write_file", {{"workspaceId", "w"}, {"relativePath", "笔记 a/文件 #1.md"}, {"content", "c"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(read_text(root_.root() / "workspaces" / "w" / "笔记 a" / "文件 #1.md"), "c");
  const std::string typed = "\t " + (sandbox() / "新 根").string() + "\r\n";
  r = test::invoke("preflight_migrate_root", {{"targetPath", typed}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["targetPath"], (sandbox() / "新 根").string());
  EXPECT_TRUE(is_path_text("C:\\Users\\名字\\file with spaces.txt"));
  // One rule for control characters, whether in a path or in a .env text.
  for (char32_t c = 0; c < 0x100; ++c) {
    std::string text = "a";
    append_utf8(text, c);
    EXPECT_EQ(is_path_text(text), !has_control_character(text)) << static_cast<unsigned>(c);
    EXPECT_EQ(is_path_text(text), c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) << static_cast<unsigned>(c);
  }
  EXPECT_FALSE(is_typed_path_text(" a\tb "));
}

// The tables are the truth about the arguments: for each declared argument
// in turn, the arguments before it valid and it of the wrong type, the call
// is refused naming exactly that argument (so the adapter decodes the
// declared arguments in their order, and nothing undeclared before them).
TEST_F(PathDoor, TablesMatchTheAdapters) {
  for (const auto& spec : command_table()) {
    for (size_t i = 0; i < spec.args.size(); ++i) {
      auto wrong = wrong_value(spec.args[i].kind);
      if (!wrong) continue;
      auto r = test::invoke(std::string(spec.name), payload_for(spec, i, *wrong), nullptr, 30);
      ASSERT_FALSE(r.ok) << spec.name << " " << spec.args[i].key;
      ASSERT_TRUE(r.value.is_string()) << r.value;
      EXPECT_EQ(r.value.get<std::string>().rfind(arg_error_prefix(spec.name, spec.args[i].key), 0), 0u)
          << spec.name << " " << spec.args[i].key << ": " << r.value;
    }
  }
  // A text argument named like a path would bypass the door.
  auto names_a_path = [](std::string_view key) {
    std::string k(key);
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* w : {"path", "dir", "file", "folder", "root"})
      if (k.find(w) != std::string::npos) return true;
    return false;
  };
  auto is_text = [](ArgKind k) { return k == ArgKind::Text || k == ArgKind::OptText || k == ArgKind::TextList; };
  for (const auto* table : {&command_table(), &framework_path_calls()}) {
    for (const auto& spec : *table) {
      for (const auto& a : spec.args) {
        EXPECT_FALSE(is_text(a.kind) && names_a_path(a.key)) << spec.name << " declares " << a.key << " as text";
      }
    }
  }
}

TEST(PathDoorArgs, DecodingOutsideTheTableIsAFault) {
  const std::vector<ArgSpec> declared = {{"path", ArgKind::Path}};
  json payload = {{"path", "/x"}, {"other", "y"}};
  Args a("probe", payload, &declared);
  EXPECT_EQ(a.path("path"), "/x");
  EXPECT_THROW((void)a.text("path"), std::logic_error);
  EXPECT_THROW((void)a.text("other"), std::logic_error);
  // Without a table (tests, tools) any key decodes.
  EXPECT_EQ(Args("probe", payload).text("other"), "y");
}

}  // namespace
}  // namespace brivok
