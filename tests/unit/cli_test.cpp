// Command-line shims, cli.json and the user PATH store. Registration writes
// into the bin folder beside the executable, so those cases run a copy of the
// invoke driver in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>

#include "data/cli.hpp"
#include "kill_trace.hpp"
#include "core/marked_block.hpp"
#include "platform/user_path.hpp"
#include "py_fixture.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

using platform::PathScope;
using platform::PathStore;
using test::read_text;
using test::tree_of;
using test::ScopedEnv;
using test::TempDir;
using test::TempRoot;
using test::write_text;

TEST(CliNames, Rule) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"brivok", true}, {"bv", true},    {"a-b_C9", true}, {"-x", true},   {"", false},
               {"a.b", false},   {"a b", false},  {"é", false},     {"../x", false}, {"a/b", false},
               {"$(x)", false},  {"a\nb", false}, {"a;b", false}};
  for (const auto& c : cases) EXPECT_EQ(valid_cli_name(c.name), c.ok) << c.name;
}

TEST(CliPathEntries, MatchAndRemove) {
  EXPECT_TRUE(path_entry_matches("/opt/app/bin", "/opt/app/bin"));
  EXPECT_TRUE(path_entry_matches("/opt/app/bin///", "/opt/app/bin/"));
  EXPECT_FALSE(path_entry_matches("/opt/App/bin", "/opt/app/bin"));  // case matters here
  EXPECT_FALSE(path_entry_matches(" /opt/app/bin", "/opt/app/bin"));
  EXPECT_FALSE(path_entry_matches("/opt/app/bin2", "/opt/app/bin"));

  struct Case {
    const char* value;
    const char* left;
  } cases[] = {{"/a:/opt/app/bin/:/b", "/a:/b"},
               {"/opt/app/bin", ""},
               {"/a::/b", "/a::/b"},
               {"/opt/app/bin:/opt/app/bin//:/c", "/c"}};
  for (const auto& c : cases) EXPECT_EQ(remove_path_entries(c.value, "/opt/app/bin"), c.left) << c.value;
}

// The store's lines naming the folders below `dir` it made.
std::string made_lines(const fs::path& dir, const std::vector<std::string>& folders) {
  std::string out;
  for (const auto& f : folders) out += "# Brivok Desktop made this folder for this file: " + (dir / f).string() + "\n";
  return out;
}

// XDG_CONFIG_HOME in a temp folder: the user PATH store lives there.
struct UserStore {
  TempDir dir;
  ScopedEnv xdg{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  fs::path file = dir.path() / "config" / "environment.d" / "brivok.conf";
  std::string value() {
    auto s = PathStore::open(PathScope::User, false);
    EXPECT_TRUE(s.ok());
    auto v = s->read_value();
    EXPECT_TRUE(v.ok());
    return v.ok() ? v.value() : "<error>";
  }
};

// The program's entry in the store: its folders made for it, then its line.
std::string entry_block(const std::string& folder, FileWas was, const std::string& made = "") {
  return marked_block({"# >>> Brivok Desktop: command folder on PATH >>>", "# <<< Brivok Desktop: command folder on PATH <<<"},
                      was, made + "PATH=${PATH}:" + folder + "\n");
}

// The program's entry goes after the user's lines, which stay byte for byte
// and count as the user PATH; set again it is replaced where it stands, and
// taken out the file is as it was.
TEST(UserPathStore, TheProgramsEntryBesideTheUsersLines) {
  UserStore u;
  EXPECT_EQ(platform::user_path_store_file(), u.file);
  EXPECT_EQ(u.value(), "");
  EXPECT_FALSE(platform::store_holds_entry(u.file, "/b"));
  const struct {
    const char* what;
    std::optional<std::string> user;  // the file before, none when missing
    const char* value;                // the user PATH with the entry /b
  } cases[] = {
      {"no file", std::nullopt, "/b"},
      {"an empty file", "", "/b"},
      {"lines of the user's, a quoted $PATH form", "# mine\nFOO=1\nPATH=\"$PATH:/x\"\n", "/x:/b"},
      {"no final line break", "FOO=bar", "/b"},
      {"PATH lines of the user's and a blank line", "PATH=/opt/first:$PATH\nPATH=${PATH}:/opt/mine\n\n",
       "/opt/first:/opt/mine:/b"},
      {"CRLF lines", "A=1\r\nB=2\r\n", "/b"},
      // Text like the program's entry is the user's.
      {"marker lines around a line of the user's",
       "# >>> Brivok Desktop: command folder on PATH >>>\nFOO=1\n# <<< Brivok Desktop: command folder on PATH <<<\n", "/b"},
      {"a copied entry with a line of the user's in it",
       "# >>> Brivok Desktop: command folder on PATH >>> (the file was made for it)\nFOO=1\nPATH=${PATH}:/a\n"
       "# <<< Brivok Desktop: command folder on PATH <<<\n",
       "/a:/b"},
      {"a CRLF copy of an entry",
       "# >>> Brivok Desktop: command folder on PATH >>>\r\nPATH=${PATH}:/a\r\n"
       "# <<< Brivok Desktop: command folder on PATH <<<\r\n",
       "/a:/b"},
      {"a lone begin line without a final line break", "A=1\n# >>> Brivok Desktop: command folder on PATH >>>", "/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(u.dir.path() / "config", ec);
    if (c.user) write_text(u.file, *c.user);
    const std::string made =
        c.user ? std::string() : made_lines(u.dir.path(), {"config", "config/environment.d"});
    const FileWas was = !c.user                                   ? FileWas::Missing
                        : c.user->empty() || c.user->back() == '\n' ? FileWas::Plain
                                                                    : FileWas::WithoutFinalBreak;
    const std::string head = c.user ? *c.user + (was == FileWas::WithoutFinalBreak ? "\n" : "") : "";
    ASSERT_TRUE(platform::set_store_entry(u.file, "/a").ok());
    EXPECT_EQ(read_text(u.file), head + entry_block("/a", was, made));
    ASSERT_TRUE(platform::set_store_entry(u.file, "/b", "/a").ok());
    EXPECT_EQ(read_text(u.file), head + entry_block("/b", was, made));
    EXPECT_EQ(u.value(), c.value);
    EXPECT_TRUE(platform::store_holds_entry(u.file, "/b"));
    EXPECT_FALSE(platform::store_holds_entry(u.file, "/a"));
    // Another folder's entry is not taken out.
    ASSERT_TRUE(platform::remove_store_entry(u.file, "/a").ok());
    EXPECT_EQ(read_text(u.file), head + entry_block("/b", was, made));
    ASSERT_TRUE(platform::remove_store_entry(u.file, "/b/").ok());
    if (c.user) EXPECT_EQ(read_text(u.file), *c.user);
    else EXPECT_FALSE(fs::exists(u.dir.path() / "config"));
  }

  // A line break in the folder is refused; a value that is not UTF-8 is an
  // error.
  write_text(u.file, "FOO=1\n");
  EXPECT_FALSE(platform::set_store_entry(u.file, "/a\nLD_PRELOAD=/evil.so").ok());
  EXPECT_EQ(read_text(u.file), "FOO=1\n");
  write_text(u.file, "PATH=${PATH}:/\xff\n");
  EXPECT_FALSE(PathStore::open(PathScope::User, false)->read_value().ok());

  // The machine store is never opened for writing.
  EXPECT_FALSE(PathStore::open(PathScope::Machine, true).ok());
  EXPECT_TRUE(PathStore::open(PathScope::Machine, false).ok());
}

// A store that cannot be shared is left as it is; a link to the user's file
// is edited where it leads and stays a link.
TEST(UserPathStore, AStoreThatCannotBeSharedIsLeftAlone) {
  const struct {
    const char* what;
    std::function<void(const fs::path& file)> make;
  } cases[] = {
      {"a folder", [](const fs::path& f) { fs::create_directories(f / "mine"); }},
      {"a FIFO",
       [](const fs::path& f) {
         fs::create_directories(f.parent_path());
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
       }},
      {"a link that leads nowhere",
       [](const fs::path& f) {
         fs::create_directories(f.parent_path());
         fs::create_symlink("gone.conf", f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UserStore u;
    c.make(u.file);
    const auto kind = fs::symlink_status(u.file).type();
    EXPECT_FALSE(platform::set_store_entry(u.file, "/b").ok());
    EXPECT_FALSE(add_to_user_path("/b").ok());
    EXPECT_EQ(fs::symlink_status(u.file).type(), kind);
    EXPECT_FALSE(fs::exists(u.file.parent_path() / "gone.conf"));
  }
  UserStore u;
  write_text(u.dir.path() / "dotfiles" / "env.conf", "FOO=1");
  fs::create_directories(u.file.parent_path());
  fs::create_symlink(u.dir.path() / "dotfiles" / "env.conf", u.file);
  ASSERT_TRUE(platform::set_store_entry(u.file, "/b").ok());
  EXPECT_TRUE(fs::is_symlink(u.file));
  EXPECT_EQ(read_text(u.dir.path() / "dotfiles" / "env.conf"), "FOO=1\n" + entry_block("/b", FileWas::WithoutFinalBreak));
  ASSERT_TRUE(platform::remove_store_entry(u.file, "/b").ok());
  EXPECT_TRUE(fs::is_symlink(u.file));
  EXPECT_EQ(read_text(u.dir.path() / "dotfiles" / "env.conf"), "FOO=1");
}

// Folders made for the store go when it goes; folders that were there, or
// that hold something else by then, stay.
TEST(UserPathStore, FoldersMadeForTheStoreGoWithIt) {
  const struct {
    const char* what;
    std::vector<std::string> there;  // folders below the temp folder before
    std::vector<std::string> made;
    const char* later;  // a file of the user's put there meanwhile
  } cases[] = {
      {"no config folder", {}, {"config", "config/environment.d"}, nullptr},
      {"a config folder", {"config"}, {"config/environment.d"}, nullptr},
      {"an empty environment.d of the user's", {"config/environment.d"}, {}, nullptr},
      {"the user's file in a made folder", {}, {"config", "config/environment.d"}, "config/mine.conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UserStore u;
    for (const auto& f : c.there) fs::create_directories(u.dir.path() / f);
    ASSERT_TRUE(platform::set_store_entry(u.file, "/a").ok());
    EXPECT_EQ(read_text(u.file), entry_block("/a", FileWas::Missing, made_lines(u.dir.path(), c.made)));
    ASSERT_TRUE(platform::set_store_entry(u.file, "/b", "/a").ok());  // a rewrite keeps the record
    EXPECT_EQ(read_text(u.file), entry_block("/b", FileWas::Missing, made_lines(u.dir.path(), c.made)));
    if (c.later) write_text(u.dir.path() / c.later, "mine");
    ASSERT_TRUE(platform::remove_store_entry(u.file, "/b").ok());
    EXPECT_FALSE(fs::exists(u.file));
    for (const auto& f : c.there) EXPECT_TRUE(fs::is_directory(u.dir.path() / f)) << f;
    if (c.later) {
      EXPECT_EQ(read_text(u.dir.path() / c.later), "mine");
      EXPECT_FALSE(fs::exists(u.dir.path() / "config" / "environment.d"));
    } else {
      for (const auto& f : c.made) EXPECT_FALSE(fs::exists(u.dir.path() / f)) << f;
    }
  }
  // A record naming a folder that is not above the store is no record.
  UserStore u;
  fs::create_directories(u.dir.path() / "other");
  write_text(u.file, entry_block("/a", FileWas::Missing,
                                 "# Brivok Desktop made this folder for this file: " + (u.dir.path() / "other").string() + "\n"));
  ASSERT_TRUE(platform::remove_store_entry(u.file, "/a").ok());
  EXPECT_FALSE(fs::exists(u.file));
  EXPECT_TRUE(fs::is_directory(u.dir.path() / "other"));
}

// The layout of earlier versions: the program's folder among the user's in
// one PATH line. Only that entry goes; a file left with nothing but the
// program's comments goes with its folders.
TEST(UserPathStore, AnEntryOfTheEarlierLayoutComesOut) {
  const std::string bin = "/app/bin";
  const struct {
    const char* what;
    std::string before;
    std::optional<std::string> after;  // none: the file and its folders are gone
  } cases[] = {
      {"made for the entry", "PATH=${PATH}:/app/bin\n", std::nullopt},
      {"the user's lines kept beside it", "# mine\nFOO=1\nPATH=${PATH}:/x:/app/bin/\n", "# mine\nFOO=1\nPATH=${PATH}:/x\n"},
      {"the folder first, no final line break", "PATH=${PATH}:/app/bin:/x", "PATH=${PATH}:/x"},
      {"another folder only", "PATH=${PATH}:/x\n", "PATH=${PATH}:/x\n"},
      {"a user's line of another form", "PATH=$PATH:/app/bin\n", "PATH=$PATH:/app/bin\n"},
      {"the program's block of now", entry_block(bin, FileWas::Missing), entry_block(bin, FileWas::Missing)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UserStore u;
    write_text(u.file, made_lines(u.dir.path(), {"config", "config/environment.d"}) + c.before);
    ASSERT_TRUE(platform::remove_earlier_store_entry(u.file, bin).ok());
    if (c.after) EXPECT_EQ(read_text(u.file), made_lines(u.dir.path(), {"config", "config/environment.d"}) + *c.after);
    else EXPECT_FALSE(fs::exists(u.dir.path() / "config"));
  }
}

TEST(UserPathStore, AddToUserPath) {
  UserStore u;
  fs::path bin = u.dir.path() / "app" / "bin";
  ASSERT_TRUE(add_to_user_path(bin).ok());
  EXPECT_EQ(u.value(), bin.string());
  ASSERT_TRUE(add_to_user_path(bin).ok());  // already there: unchanged
  EXPECT_EQ(u.value(), bin.string());

  // Present with trailing slashes: no write at all.
  write_text(u.file, "PATH=${PATH}:/a:" + bin.string() + "//\n");
  auto before = fs::last_write_time(u.file);
  ASSERT_TRUE(add_to_user_path(bin).ok());
  EXPECT_EQ(read_text(u.file), "PATH=${PATH}:/a:" + bin.string() + "//\n");
  EXPECT_EQ(fs::last_write_time(u.file), before);

  // A value ending with ":" gains an empty entry.
  write_text(u.file, "PATH=${PATH}:/a:\n");
  ASSERT_TRUE(add_to_user_path(bin).ok());
  EXPECT_EQ(u.value(), "/a::" + bin.string());

  // Folders the store would split or expand are refused.
  for (const char* bad : {"/opt/a:b/bin", "/opt/$HOME/bin", "/opt/a\\b", "/opt/\"q\"/bin"})
    EXPECT_EQ(add_to_user_path(bad).error(), "写入 PATH 注册表失败: unsupported character in folder path") << bad;
  write_text(u.file, "PATH=${PATH}:/\xff\n");
  EXPECT_EQ(add_to_user_path(bin).error(), "PATH 注册表值类型异常: not UTF-8 text");
}

TEST(UserPathStore, LengthLimit) {
  UserStore u;
  std::string folder = "/f";
  for (size_t total : {2047u, 2048u}) {
    std::string filler = "/" + std::string(total - folder.size() - 2, 'x');  // filler ":" folder
    write_text(u.file, "PATH=${PATH}:" + filler + "\n");
    auto r = add_to_user_path(folder);
    if (total == 2047) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(u.value().size(), 2047u);
    } else {
      EXPECT_EQ(r.error(), "PATH 环境变量已接近长度限制 (2048)，无法追加");
      EXPECT_EQ(u.value(), filler);
    }
  }
  // Three bytes per CJK character.
  std::string cjk = "/数据";  // 7 bytes
  write_text(u.file, "PATH=${PATH}:/" + std::string(2048 - 7 - 1 - 1, 'x') + "\n");
  EXPECT_FALSE(add_to_user_path(cjk).ok());
}

// The command line of `script` (sh; $1 is `folder`, then `args`) in a
// private mount namespace where `folder` is a read-only mount, which refuses
// root as well. A bind asked for read-only at once is remounted with that
// flag alone, dropping the nosuid and nodev of a /tmp mounted so, which the
// kernel refuses in a user namespace; a remount of its own keeps them.
std::vector<std::string> in_read_only(const fs::path& folder, const std::string& script,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private"};
  if (::geteuid() != 0) argv.push_back("--map-root-user");
  argv.insert(argv.end(), {"/bin/sh", "-c",
                           "{ mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\"; } || exit 9; "
                           "touch \"$1/probe\" 2>/dev/null && exit 8; " + script,
                           "sh", folder.string()});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A program folder with the invoke driver, a temporary data root and user
// PATH store.
struct Program {
  TempRoot root;
  TempDir dir;
  ScopedEnv xdg{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  test::InvokeCopy invoke{dir.path() / "app"};
  fs::path bin = dir.path() / "app" / "bin";
  fs::path store = dir.path() / "config" / "environment.d" / "brivok.conf";
  fs::path server = invoke.server_dir() / "brivok-server";

  test::InvokeCopy::Out run(const std::string& name, const json& args = json::object()) {
    return invoke.run(name, args);
  }
};

// A stand-in program: prints its tag and each argument in brackets; with
// `env`, then the sorted environment.
void fake_program(const fs::path& file, const std::string& tag, bool env = false) {
  write_text(file, "#!/bin/sh\necho " + tag + "\nfor a in \"$@\"; do echo \"[$a]\"; done\n" + (env ? "env | sort\n" : ""));
  fs::permissions(file, fs::perms::owner_all);
}

TEST(CliRegister, RefusedBeforeAnythingIsCreated) {
  Program p;
  auto empty = p.run("register_cli", {{"commands", json::array()}, {"addToPath", false}});
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.value, "至少需要选择一个命令名称");
  for (const char* bad : {"a.b", "a b", "é", "", "../x", "x/y", "$(id)"}) {
    auto r = p.run("register_cli", {{"commands", {"brivok", bad}}, {"addToPath", true}});
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_EQ(r.value, std::string("命令名 '") + bad + "' 包含非法字符");
  }
  EXPECT_FALSE(fs::exists(p.bin));
  EXPECT_FALSE(fs::exists(p.store));

  // No backend at all: the folder is made, nothing else.
  auto none = p.run("register_cli", {{"commands", {"brivok"}}, {"addToPath", true}});
  EXPECT_FALSE(none.ok);
  fs::path venv = p.root.root() / "venv" / "bin";
  EXPECT_EQ(none.value, "未找到后端可执行文件（brivok-server 或 venv python）\n已检查: " + p.server.string() + " | " +
                            (venv / "brivok").string() + " | " + (venv / "python").string());
  EXPECT_NE(none.stderr_text.find("[cli_backend_exe_path] not found. checked:\n  bundled: " + p.server.string() +
                                  "\n  venv: " + (venv / "brivok").string() + "\n  venv: " + (venv / "python").string() +
                                  "\n"),
            std::string::npos);
  EXPECT_TRUE(fs::is_directory(p.bin));
  EXPECT_TRUE(fs::is_empty(p.bin));
  EXPECT_FALSE(fs::exists(p.root.root() / "cli.json"));
}

TEST(CliRegister, RegisterStatusUnregister) {
  Program p;
  fs::create_directories(p.root.root());
  write_text(p.root.root() / "venv" / "bin" / "python", "");  // the venv alone suffices

  auto r = p.run("register_cli", {{"commands", {"brivok", "bv"}}, {"addToPath", false}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, "CLI 命令已注册: brivok, bv，将运行: " + (p.root.root() / "venv" / "bin" / "python").string() +
                         " -m brivok.main");
  EXPECT_FALSE(fs::exists(p.store));
  for (const char* name : {"brivok", "bv"}) {
    EXPECT_EQ(read_text(p.bin / name), cli_shim_content(p.server, p.root.root()));
    EXPECT_EQ(fs::status(p.bin / name).permissions() & fs::perms::all, fs::perms(0755));
  }
  json cfg = json::parse(read_text(p.root.root() / "cli.json"));
  std::vector<std::string> keys;
  for (auto it = cfg.begin(); it != cfg.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"commands", "addToPath", "binDir", "installedAt", "added"}));
  EXPECT_EQ(cfg["added"], json({{"startFiles", json::array()}, {"pathStore", nullptr}}));
  EXPECT_EQ(cfg["commands"], json({"brivok", "bv"}));
  EXPECT_EQ(cfg["binDir"], p.bin.string());
  EXPECT_GT(std::stoll(cfg["installedAt"].get<std::string>()), 1700000000);
  EXPECT_EQ(p.run("get_cli_status").value,
            json({{"registeredCommands", {"brivok", "bv"}}, {"inPath", false}, {"binDir", p.bin.string()}}));

  // With the PATH: twice, the entry is added once; other entries stay.
  write_text(p.store, "PATH=${PATH}:/a:/b\n");
  for (int i = 0; i < 2; ++i) {
    auto again = p.run("register_cli", {{"commands", {"brivok", "bv"}}, {"addToPath", true}});
    ASSERT_TRUE(again.ok) << again.value;
    EXPECT_EQ(again.value.get<std::string>().rfind("CLI 命令已注册: brivok, bv (已添加到 PATH)，将运行: ", 0), 0u);
  }
  EXPECT_EQ(read_text(p.store), "PATH=${PATH}:/a:/b\n" + entry_block(p.bin.string(), FileWas::Plain));
  // The record names where the entry went: the store and each start file
  // given the block.
  const json added = json::parse(read_text(p.root.root() / "cli.json"))["added"];
  EXPECT_EQ(added["pathStore"], p.store.string());
  std::vector<std::string> with_block;
  for (const auto& e : fs::directory_iterator(p.root.home()))
    if (read_text(e.path()).find(path_start_block(p.bin.string(), StartFileWas::Missing)) != std::string::npos)
      with_block.push_back(e.path().string());
  std::sort(with_block.begin(), with_block.end());
  std::vector<std::string> listed = added["startFiles"];
  std::sort(listed.begin(), listed.end());
  EXPECT_FALSE(listed.empty());
  EXPECT_EQ(listed, with_block);
  fs::remove(p.bin / "bv");
  EXPECT_EQ(p.run("get_cli_status").value,
            json({{"registeredCommands", {"brivok"}}, {"inPath", true}, {"binDir", p.bin.string()}}));

  auto un = p.run("unregister_cli");
  ASSERT_TRUE(un.ok) << un.value;
  EXPECT_EQ(un.value, "CLI 命令已注销");
  EXPECT_EQ(read_text(p.store), "PATH=${PATH}:/a:/b\n");
  EXPECT_FALSE(fs::exists(p.bin));  // empty, removed
  EXPECT_FALSE(fs::exists(p.root.root() / "cli.json"));
  auto twice = p.run("unregister_cli");
  EXPECT_FALSE(twice.ok);
  EXPECT_EQ(twice.value, "未找到 CLI 配置");
  // Without a record the PATH is not consulted.
  write_text(p.store, "PATH=${PATH}:" + p.bin.string() + "\n");
  EXPECT_EQ(p.run("get_cli_status").value,
            json({{"registeredCommands", json::array()}, {"inPath", false}, {"binDir", p.bin.string()}}));
}

TEST(CliRegister, UnregisterOnlyRemovesShims) {
  Program p;
  fs::create_directories(p.root.root());
  // A record naming files outside the bin folder, and a file of the user's.
  write_text(p.dir.path() / "precious", "keep");
  write_text(p.bin / "notes.txt", "mine");
  json cfg = {{"commands", {"../precious", "brivok"}}, {"addToPath", false}, {"binDir", p.bin.string()}, {"installedAt", "1"}};
  write_text(p.bin / "brivok", cli_shim_content(p.server, p.root.root()));
  write_text(p.root.root() / "cli.json", cfg.dump());
  write_text(p.store, "PATH=${PATH}:" + p.bin.string() + "\n");
  auto un = p.run("unregister_cli");
  ASSERT_TRUE(un.ok) << un.value;
  EXPECT_EQ(read_text(p.dir.path() / "precious"), "keep");
  EXPECT_FALSE(fs::exists(p.bin / "brivok"));
  EXPECT_EQ(read_text(p.bin / "notes.txt"), "mine");  // folder not empty: stays
  EXPECT_EQ(read_text(p.store), "PATH=${PATH}:" + p.bin.string() + "\n");  // addToPath false: untouched
}

// What a shim with no backend prints: the server only when the build had
// one, then what it found of the venv.
enum class VenvState { Missing, NoPython, NoPackage };
std::string not_installed_text(const std::string& name, const std::optional<fs::path>& server, const fs::path& venv,
                               VenvState state) {
  const std::string v = venv.string();
  const std::string looked = server ? "随程序提供的服务器 " + server->string() + "（不存在）；" : "";
  const std::string found = state == VenvState::Missing    ? "数据目录中没有 venv（" + v + "）"
                            : state == VenvState::NoPython ? "venv " + v + " 中没有可运行的 bin/python"
                                                           : "venv " + v + " 中有 Python，但没有 brivok 包";
  const std::string install = state == VenvState::NoPackage
                                  ? "\"" + v + "/bin/python\" -m pip install brivok"
                                  : "python3 -m venv \"" + v + "\" && \"" + v + "/bin/pip\" install brivok";
  return name + ": 后端未安装。已查找: " + looked + found +
         "。\n请尝试: 1) 在桌面程序中按 Ctrl+Shift+O 重新运行初始设置（将自动创建 venv 并安装后端）  "
         "2) 或在终端中安装: " + install + "\n";
}

// The registered shim runs, the first that exists: the shipped server, the
// venv's console script through the venv's python, the venv's python with
// -m brivok.main; the
// registration names the one it finds. The arguments pass through unchanged.
TEST(CliShim, RunsTheFirstBackendItFinds) {
  Program p;
  const fs::path venv_bin = p.root.root() / "venv" / "bin";
  fake_program(p.server, "server");
  fake_program(venv_bin / "brivok", "script");
  fake_program(venv_bin / "python", "python");
  const std::vector<std::string> args = {"status", "a b", "$HOME", "`id`", "it's"};
  const std::string passed = "[status]\n[a b]\n[$HOME]\n[`id`]\n[it's]\n";
  struct Case {
    fs::path remove;  // before this case
    std::string runs;
    std::string head;  // what the program prints before the user's arguments
  } cases[] = {
      {{}, p.server.string(), "server\n"},
      {p.server, (venv_bin / "python").string() + " " + (venv_bin / "brivok").string(),
       "python\n[" + (venv_bin / "brivok").string() + "]\n"},
      {venv_bin / "brivok", (venv_bin / "python").string() + " -m brivok.main", "python\n[-m]\n[brivok.main]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runs);
    if (!c.remove.empty()) fs::remove(c.remove);
    auto r = p.run("register_cli", {{"commands", {"bv"}}, {"addToPath", false}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, "CLI 命令已注册: bv，将运行: " + c.runs);
    std::vector<std::string> argv = {(p.bin / "bv").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = test::run_cmd(argv);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, c.head + passed);
    // Called by its name through PATH, from another folder.
    auto via_path = test::run_cmd({"/bin/sh", "-c", "PATH=\"" + p.bin.string() + ":$PATH\" bv x"}, p.root.home());
    EXPECT_EQ(via_path.out, c.head + "[x]\n");
  }
  // Nothing left: the shim says what it looked for and runs nothing else.
  fs::remove(venv_bin / "python");
  auto missing = test::run_cmd({(p.bin / "bv").string(), "status"});
  EXPECT_EQ(missing.status, 127);
  EXPECT_EQ(missing.out, not_installed_text("bv", std::nullopt, p.root.root() / "venv", VenvState::NoPython));
  auto refused = p.run("register_cli", {{"commands", {"bv"}}, {"addToPath", false}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.get<std::string>().rfind("未找到后端可执行文件（brivok-server 或 venv python）\n已检查: ", 0), 0u);
}

// The backend gets the Python child environment of the server (inherited
// Python, conda and pip variables dropped, whatever their case; the UTF-8
// pair, unbuffered output, no colour) and the data root of the registration,
// unless BRIVOK_ROOT names another one where the shim runs.
TEST(CliShim, PythonEnvironmentAndDataRoot) {
  Program p;
  // A data root whose path needs quoting.
  const fs::path root = p.dir.path() / "it's a \"root\" $HOME";
  ScopedEnv brivok_root("BRIVOK_ROOT", root.string());
  fake_program(root / "venv" / "bin" / "python", "python", true);
  write_text(root / "venv" / "bin" / "brivok", "");
  auto r = p.run("register_cli", {{"commands", {"bv"}}, {"addToPath", false}});
  ASSERT_TRUE(r.ok) << r.value;

  const std::string shim = (p.bin / "bv").string();
  auto out = test::run_cmd({"/usr/bin/env", "-u", "BRIVOK_ROOT", "PYTHONPATH=/x", "pythonpath=/y", "PYTHONHOME=/h",
                            "PYTHONSTARTUP=/s", "VIRTUAL_ENV=/v", "CONDA_PREFIX=/c", "Conda_Shlvl=1", "PIP_USER=1",
                            "PIP_INDEX_URL=http://127.0.0.1:9/simple", "PYTHONUNBUFFERED=0", "NO_COLOR=0", "KEEP_ME=1",
                            shim, "status"});
  ASSERT_EQ(out.status, 0) << out.out;
  auto has = [&](const std::string& line) { return out.out.find("\n" + line + "\n") != std::string::npos; };
  EXPECT_EQ(out.out.rfind("python\n[" + (root / "venv" / "bin" / "brivok").string() + "]\n[status]\n", 0), 0u);
  for (const std::string& line : {"BRIVOK_ROOT=" + root.string(), std::string("PYTHONUTF8=1"), std::string("PYTHONIOENCODING=utf-8"),
                                 std::string("PYTHONUNBUFFERED=1"), std::string("NO_COLOR=1"), std::string("KEEP_ME=1")})
    EXPECT_TRUE(has(line)) << line << "\n" << out.out;
  for (const char* gone : {"PYTHONPATH=", "pythonpath=", "PYTHONHOME=", "PYTHONSTARTUP=", "VIRTUAL_ENV=", "CONDA_PREFIX=",
                           "Conda_Shlvl=", "PIP_USER=", "PIP_INDEX_URL="})
    EXPECT_EQ(out.out.find(std::string("\n") + gone), std::string::npos) << gone;

  // Another data root named where the shim runs.
  const fs::path other = p.dir.path() / "other";
  fake_program(other / "venv" / "bin" / "python", "other", true);
  auto elsewhere = test::run_cmd({"/usr/bin/env", "BRIVOK_ROOT=" + other.string(), shim});
  EXPECT_EQ(elsewhere.out.rfind("other\n", 0), 0u);
  EXPECT_NE(elsewhere.out.find("\nBRIVOK_ROOT=" + other.string() + "\n"), std::string::npos);
}

// A venv with pip in which the fake platform package is installed from its
// wheel, offline: a real console script bin/brivok, whose first line names
// this venv's python.
void make_installed_venv(const fs::path& venv, const fs::path& work) {
  test::make_pip_venv(venv);
  const fs::path wheel = test::build_fake_wheel(work);
  auto r = test::run_cmd({(venv / "bin" / "python").string(), "-m", "pip", "install", "--no-index", "--no-deps",
                          "--disable-pip-version-check", "-q", wheel.string()});
  if (r.status != 0) throw std::runtime_error("pip install failed: " + r.out);
}

// A move of the data root: the registered shims run the moved venv's backend,
// its console script included, whose first line names the old venv's python.
TEST(CliRegister, ShimsFollowAMovedDataRoot) {
  Program p;
  ScopedEnv no_root("BRIVOK_ROOT", nullptr);
  const fs::path old_root = p.root.home() / ".brivok";
  const fs::path new_root = p.dir.path() / "moved-root";
  make_installed_venv(old_root / "venv", p.dir.path() / "wheel");
  const std::string script = read_text(old_root / "venv" / "bin" / "brivok");
  ASSERT_EQ(script.rfind("#!" + (old_root / "venv" / "bin" / "python").string() + "\n", 0), 0u) << script;
  auto r = p.run("register_cli", {{"commands", {"bv"}}, {"addToPath", false}});
  ASSERT_TRUE(r.ok) << r.value;
  auto before = test::run_cmd({(p.bin / "bv").string(), "--help"});
  ASSERT_EQ(before.status, 0) << before.out;
  auto moved = p.run("set_custom_root_dir", {{"path", new_root.string()}, {"migrate", true}});
  ASSERT_TRUE(moved.ok) << moved.value;
  ASSERT_FALSE(fs::exists(old_root / "venv"));
  for (const std::string& name : {std::string("--help"), std::string("status")}) {
    auto ran = test::run_cmd({(p.bin / "bv").string(), name}, p.dir.path());
    EXPECT_EQ(ran.status, 0) << name << ": " << ran.out;
    EXPECT_NE(ran.out.find(name == "--help" ? "usage: brivok" : "backend: not running"), std::string::npos) << ran.out;
  }
  EXPECT_NE(read_text(p.bin / "bv").find(new_root.string()), std::string::npos);
}

// A shim with no backend to run (a failed install, an installation removed)
// says so and how to install it, with exit status 127.
TEST(CliShim, NoBackendSaysItIsNotInstalled) {
  const struct {
    const char* what;
    bool server;  // the build had a server of its own, gone since
    std::function<void(const fs::path& venv)> leave;
    VenvState found;
  } cases[] = {
      {"a venv without the package (a failed install)", false, [](const fs::path&) {}, VenvState::NoPackage},
      {"a console script whose venv python is gone", false,
       [](const fs::path& venv) {
         write_text(venv / "bin" / "brivok", "#!" + (venv / "bin" / "python").string() +
                                                "\nimport sys\nfrom brivok.main import main\nsys.exit(main())\n");
         fs::permissions(venv / "bin" / "brivok", fs::perms::owner_all);
         for (const auto& e : fs::directory_iterator(venv / "bin"))
           if (e.path().filename().string().starts_with("python")) fs::remove(e.path());
       },
       VenvState::NoPython},
      {"the venv removed", false, [](const fs::path& venv) { fs::remove_all(venv); }, VenvState::Missing},
      {"the build's server and the venv removed", true, [](const fs::path& venv) { fs::remove_all(venv); },
       VenvState::Missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Program p;
    const fs::path venv = p.root.root() / "venv";
    auto made = test::run_cmd({test::python3().string(), "-m", "venv", "--without-pip", venv.string()});
    ASSERT_EQ(made.status, 0) << made.out;
    if (c.server) fake_program(p.server, "server");
    auto r = p.run("register_cli", {{"commands", {"brivok", "bv"}}, {"addToPath", false}});
    ASSERT_TRUE(r.ok) << r.value;
    if (c.server) fs::remove(p.server);
    c.leave(venv);
    for (const std::string name : {"brivok", "bv"}) {
      auto ran = test::run_cmd({(p.bin / name).string(), "status"}, p.dir.path());
      EXPECT_EQ(ran.status, 127);
      EXPECT_EQ(ran.out, not_installed_text(name, c.server ? std::optional<fs::path>(p.server) : std::nullopt, venv,
                                            c.found));
    }
  }
}

// A file of the user's at a shim's name, or a link, is never replaced or
// removed: only the shims the program wrote are.
TEST(CliRegister, TheUsersFilesAtShimNamesStay) {
  Program p;
  write_text(p.root.root() / "venv" / "bin" / "python", "");
  auto r = p.run("register_cli", {{"commands", {"brivok", "bv", "x"}}, {"addToPath", false}});
  ASSERT_TRUE(r.ok) << r.value;
  const std::string mine = "#!/bin/sh\necho mine\n";
  write_text(p.bin / "bv", mine);
  write_text(p.dir.path() / "target", "theirs");
  fs::remove(p.bin / "x");
  fs::create_symlink(p.dir.path() / "target", p.bin / "x");

  auto again = p.run("register_cli", {{"commands", {"brivok", "bv"}}, {"addToPath", false}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value, "写入 " + (p.bin / "bv").string() + " 失败: 此处已有一个不是 Brivok 写入的文件，未覆盖");
  EXPECT_EQ(read_text(p.bin / "bv"), mine);

  auto un = p.run("unregister_cli");
  ASSERT_TRUE(un.ok) << un.value;
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.bin / "brivok")));
  EXPECT_EQ(read_text(p.bin / "bv"), mine);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(p.bin / "x")));
  EXPECT_EQ(read_text(p.dir.path() / "target"), "theirs");
  EXPECT_FALSE(fs::exists(p.root.root() / "cli.json"));
}

// Whether a new terminal finds `name`: a fresh login bash ("-lc") or
// interactive bash ("-ic") with that HOME and nothing else inherited.
bool terminal_finds(const fs::path& home, const std::string& how, const std::string& name,
                    const fs::path& expected) {
  auto r = test::run_cmd({"/usr/bin/env", "-i", "HOME=" + home.string(), "PATH=/usr/bin:/bin", "SHELL=/bin/bash",
                          "TERM=dumb", "bash", how, "echo \"found:$(command -v " + name + ")\""},
                         home);
  return r.out.find("found:" + expected.string() + "\n") != std::string::npos;
}

// The shell start files through register, a moved bin folder and
// unregister: one marked block, written once, moved with the folder and
// removed again; the user's lines and links stay as they were; a file that
// cannot be read is left alone and named in the answer. `inPath` says what a
// new terminal finds.
TEST(CliPath, StartFilesOfANewTerminal) {
  const std::string profile = "# mine\nexport FOO=1\n";
  const std::string bashrc = "alias ll='ls -l'\nexport PATH=\"$PATH:/opt/mine\"\n";
  // Files that end without a line break.
  const std::string profile_cut = "# mine\nexport FOO=1";
  const std::string bashrc_cut = "alias ll='ls -l'";
  const struct {
    const char* what;
    std::function<void(const fs::path& home)> prepare;
    std::vector<std::string> edited;      // start files that get the block (where a link leads)
    std::vector<std::string> unreadable;  // start files left alone
    bool login_finds, interactive_finds;
  } cases[] = {
      {"no start files", [](const fs::path&) {}, {".profile", ".bashrc"}, {}, true, true},
      {"the user's lines",
       [&](const fs::path& h) {
         write_text(h / ".profile", profile);
         write_text(h / ".bashrc", bashrc);
       },
       {".profile", ".bashrc"}, {}, true, true},
      {"links to the user's files",
       [&](const fs::path& h) {
         write_text(h / "dotfiles" / "profile", profile);
         write_text(h / "dotfiles" / "bashrc", bashrc);
         fs::create_symlink("dotfiles/profile", h / ".profile");
         fs::create_symlink(h / "dotfiles" / "bashrc", h / ".bashrc");
       },
       {"dotfiles/profile", "dotfiles/bashrc"}, {}, true, true},
      {"the user's lines without a final line break, an empty file",
       [&](const fs::path& h) {
         write_text(h / ".profile", profile_cut);
         write_text(h / ".bashrc", "");
       },
       {".profile", ".bashrc"}, {}, true, true},
      {"links to files without a final line break",
       [&](const fs::path& h) {
         write_text(h / "dotfiles" / "profile", profile_cut);
         write_text(h / "dotfiles" / "bashrc", bashrc_cut);
         fs::create_symlink("dotfiles/profile", h / ".profile");
         fs::create_symlink(h / "dotfiles" / "bashrc", h / ".bashrc");
       },
       {"dotfiles/profile", "dotfiles/bashrc"}, {}, true, true},
      {"a login file of bash's own, and zsh",
       [&](const fs::path& h) {
         write_text(h / ".bash_profile", profile);
         write_text(h / ".zshrc", "# zsh\n");
       },
       {".profile", ".bashrc", ".bash_profile", ".zshenv"}, {}, true, true},
      {"start files that cannot be read",
       [&](const fs::path& h) {
         write_text(h / ".profile", profile);
         fs::create_directories(h / ".bashrc");
         ASSERT_EQ(::mkfifo((h / ".zshenv").c_str(), 0600), 0);
       },
       {".profile"}, {".bashrc", ".zshenv"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Program p;
    ScopedEnv shell("SHELL", "/bin/bash");
    const fs::path home = p.root.home();
    write_text(p.root.root() / "venv" / "bin" / "python", "");
    c.prepare(home);
    std::map<std::string, std::optional<std::string>> before;
    for (const auto& f : c.edited)
      before[f] = fs::exists(home / f) ? std::optional<std::string>(read_text(home / f)) : std::nullopt;
    const json args = {{"commands", {"brivok", "bv"}}, {"addToPath", true}};

    auto status = [&](const test::InvokeCopy& app) { return app.run("get_cli_status", json::object()).value; };
    auto check_found = [&](const fs::path& bin, bool expect_login, bool expect_interactive) {
      const bool login = terminal_finds(home, "-lc", "bv", bin / "bv");
      const bool interactive = terminal_finds(home, "-ic", "bv", bin / "bv");
      EXPECT_EQ(login, expect_login);
      EXPECT_EQ(interactive, expect_interactive);
    };
    // The block goes at the end, its begin line saying what the file was.
    auto check_blocks = [&](const fs::path& bin) {
      for (const auto& f : c.edited) {
        const auto& was = before[f];
        const std::string want = !was ? path_start_block(bin.string(), StartFileWas::Missing)
                                 : was->empty() || was->back() == '\n'
                                     ? *was + path_start_block(bin.string())
                                     : *was + "\n" + path_start_block(bin.string(), StartFileWas::WithoutFinalBreak);
        EXPECT_EQ(read_text(home / f), want) << f;
      }
    };
    auto check_untouched = [&](const std::string& answer) {
      for (const auto& f : c.unreadable) EXPECT_NE(answer.find((home / f).string() + " ("), std::string::npos) << answer;
      if (c.unreadable.empty()) { EXPECT_EQ(answer.find("未修改"), std::string::npos) << answer; }
    };

    // Registered twice: the block is written once.
    for (int i = 0; i < 2; ++i) {
      auto r = p.run("register_cli", args);
      ASSERT_TRUE(r.ok) << r.value;
      check_untouched(r.value.get<std::string>());
    }
    check_blocks(p.bin);
    check_found(p.bin, c.login_finds, c.interactive_finds);
    EXPECT_EQ(status(p.invoke)["inPath"], c.login_finds && c.interactive_finds);

    // The program, and with it the bin folder, moved: the block names the new
    // folder in its place.
    test::InvokeCopy moved{p.dir.path() / "moved-app"};
    const fs::path moved_bin = p.dir.path() / "moved-app" / "bin";
    auto r = moved.run("register_cli", args);
    ASSERT_TRUE(r.ok) << r.value;
    check_blocks(moved_bin);
    check_found(moved_bin, c.login_finds, c.interactive_finds);
    EXPECT_EQ(status(moved)["inPath"], c.login_finds && c.interactive_finds);

    auto un = moved.run("unregister_cli", json::object());
    ASSERT_TRUE(un.ok) << un.value;
    check_untouched(un.value.get<std::string>());
    // Byte for byte as they were; files made for the block are gone, and so
    // are the folders made for the session's store.
    for (const auto& f : c.edited) {
      if (before[f]) EXPECT_EQ(read_text(home / f), *before[f]) << f;
      else EXPECT_FALSE(fs::exists(fs::symlink_status(home / f))) << f;
    }
    if (std::string(c.what).starts_with("links to")) {
      for (const char* f : {".profile", ".bashrc"}) EXPECT_TRUE(fs::is_symlink(fs::symlink_status(home / f))) << f;
    }
    for (const auto& f : c.unreadable) EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(home / f))) << f;
    check_found(moved_bin, false, false);
    EXPECT_EQ(status(moved)["inPath"], false);
  }
}

// Text that looks like the program's block in a start file or the store:
// marker lines alone, copies of a block with lines of the user's in them,
// CRLF copies, blocks inside others. `lines` makes a block of the program's
// for a folder in a start file, `entry` one in the store.
struct LookAlike {
  std::string begin = "# >>> Brivok Desktop: command folder on PATH >>>";
  std::string end = "# <<< Brivok Desktop: command folder on PATH <<<";

  // The block with a line of the user's after its begin line.
  static std::string with_users_line(std::string block) { return block.insert(block.find('\n') + 1, "export EDITOR=vim\n"); }
  static std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  }
  static std::string lines(const std::string& folder, FileWas was = FileWas::Plain) { return path_start_block(folder, was); }
  static std::string entry(const std::string& folder, FileWas was = FileWas::Plain) { return entry_block(folder, was); }
};

// Registering with the PATH and unregistering again leave the home folder
// byte for byte as it was: start files with and without a final line break,
// reached through links or made for the block, the session's store in
// ~/.config/environment.d with the folders made for it, and text that only
// looks like the program's block, which is the user's. Look-alikes written
// over the program's blocks after a registration stay as they are too when
// unregistering, and a file the user wrote in is never removed.
TEST(CliPath, RegisterThenUnregisterLeavesTheHomeAsItWas) {
  const LookAlike l;
  const std::string other = "/opt/other/bin";
  const auto conf = [](const fs::path& h) { return h / ".config" / "environment.d" / "brivok.conf"; };
  const struct {
    const char* what;
    std::function<void(const fs::path& home, const std::string& bin)> prepare;
    // The case writes .profile and .bashrc, with nothing in them that is
    // exactly the program's block for its folder: written over the blocks
    // of a registration, they stay through unregistering.
    bool over_a_registration = false;
  } cases[] = {
      {"an empty home", [](const fs::path&, const std::string&) {}},
      {"files without a final line break",
       [](const fs::path& h, const std::string&) {
         write_text(h / ".profile", "# mine\nexport FOO=1");
         write_text(h / ".bashrc", "alias ll='ls -l'");
       }},
      {"a linked .bashrc without a final line break, an empty .profile, a config folder",
       [](const fs::path& h, const std::string&) {
         write_text(h / ".profile", "");
         write_text(h / "dotfiles" / "bashrc", "alias ll='ls -l'\n\n# end");
         fs::create_symlink("dotfiles/bashrc", h / ".bashrc");
         fs::create_directories(h / ".config");
       }},
      {"an empty environment.d of the user's",
       [](const fs::path& h, const std::string&) { fs::create_directories(h / ".config" / "environment.d"); }},
      {"a lone begin line, one at the end without a line break",
       [&](const fs::path& h, const std::string&) {
         write_text(h / ".profile", "# mine\n" + l.begin + "\nexport A=1\n");
         write_text(h / ".bashrc", "# mine\n" + l.begin);
       },
       true},
      {"a lone end line, one at the end without a line break",
       [&](const fs::path& h, const std::string&) {
         write_text(h / ".profile", l.end + "\n# mine\n");
         write_text(h / ".bashrc", "# mine\n" + l.end);
       },
       true},
      {"copies of the block with lines of the user's in them",
       [&](const fs::path& h, const std::string& bin) {
         write_text(h / ".profile", "# mine\n" + l.with_users_line(l.lines(bin)));
         write_text(h / ".bashrc", l.with_users_line(l.lines(bin, FileWas::WithoutFinalBreak)) + "# after\n");
         write_text(conf(h), "FOO=1\n" + l.with_users_line(l.entry(bin)));
       },
       true},
      {"CRLF copies of the block",
       [&](const fs::path& h, const std::string& bin) {
         write_text(h / ".profile", l.crlf("# mine\n" + l.lines(bin)));
         write_text(h / ".bashrc", l.crlf(l.lines(bin, FileWas::Missing)));
         write_text(conf(h), l.crlf(l.entry(bin, FileWas::Missing)));
       },
       true},
      {"copied blocks of a file made for them, with a line of the user's in them",
       [&](const fs::path& h, const std::string& bin) {
         write_text(h / ".profile", l.with_users_line(l.lines(bin, FileWas::Missing)));
         write_text(h / ".bashrc", l.with_users_line(l.lines(other, FileWas::Missing)));
         write_text(conf(h), l.with_users_line(l.entry(bin, FileWas::Missing)));
       },
       true},
      {"a block inside marker lines, two blocks of another folder",
       [&](const fs::path& h, const std::string&) {
         write_text(h / ".profile", l.begin + "\n" + l.lines(other) + "export X=1\n" + l.end + "\n");
         write_text(h / ".bashrc", l.lines(other) + "# mine\n" + l.lines(other) + l.end + "\n");
         write_text(conf(h), l.entry(other) + l.begin + "\n" + l.entry(other));
       },
       true},
      {"the program's block for its folder copied by the user, twice in one file",
       [&](const fs::path& h, const std::string& bin) {
         write_text(h / ".profile", "# mine\n" + l.lines(bin) + l.lines(bin));
         write_text(h / ".bashrc", l.lines(bin, FileWas::Missing));
         write_text(conf(h), l.entry(bin, FileWas::Missing));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool over : {false, true}) {
      if (over && !c.over_a_registration) continue;
      SCOPED_TRACE(over ? "written over a registration, then unregistered" : "registered, then unregistered");
      Program p;
      ScopedEnv shell("SHELL", "/bin/bash");
      ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
      const fs::path home = p.root.home();
      write_text(p.root.root() / "venv" / "bin" / "python", "");
      fs::create_directories(home);
      const json reg = {{"commands", {"bv"}}, {"addToPath", true}};
      if (over) { ASSERT_TRUE(p.run("register_cli", reg).ok); }
      c.prepare(home, p.bin.string());
      // What the user wrote, without what the registration had put there.
      TempDir users;
      c.prepare(users.path(), p.bin.string());
      const auto before = tree_of(over ? users.path() : home);
      if (!over) {
        auto r = p.run("register_cli", reg);
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_TRUE(fs::exists(home / ".config" / "environment.d" / "brivok.conf"));
        // (A shell stops reading a file at a CRLF line.)
        if (read_text(home / ".profile").find('\r') == std::string::npos) {
          EXPECT_TRUE(terminal_finds(home, "-lc", "bv", p.bin / "bv"));
        }
      }
      auto un = p.run("unregister_cli");
      ASSERT_TRUE(un.ok) << un.value;
      EXPECT_EQ(tree_of(home), before);
    }
  }
}

// A registration of an earlier version: cli.json without `added`, the store
// of the earlier layout (the folder among the user's entries in one PATH
// line, the folders made for it named above). Unregistering, or registering
// again and then unregistering, gives the home back; only what is
// unmistakably the program's goes where the record does not say.
TEST(CliPath, ARegistrationOfAnEarlierVersionComesOut) {
  const struct {
    const char* what;
    const char* users;      // the user's brivok.conf before, "" for none
    bool add_to_path;       // what the earlier record says
    const char* added;      // `added` written into the record, or null
    bool register_again;    // with "add to PATH" before unregistering
    bool users_line_stays;  // a line naming the folder is the user's
  } cases[] = {
      {"the store made for it", "", true, nullptr, false, false},
      {"the store made for it, registered again", "", true, nullptr, true, false},
      {"the user's lines merged into the earlier line", "FOO=1\nPATH=${PATH}:/opt/mine\n", true, nullptr, false, false},
      {"the user's lines merged, registered again", "FOO=1\nPATH=${PATH}:/opt/mine\n", true, nullptr, true, false},
      {"a record without the PATH: the line naming the folder is not known to be ours", "", false, nullptr, false, true},
      {"a record whose added cannot be read", "", true, "5", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Program p;
    ScopedEnv shell("SHELL", "/bin/bash");
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    const fs::path home = p.root.home();
    const fs::path store = home / ".config" / "environment.d" / "brivok.conf";
    write_text(p.root.root() / "venv" / "bin" / "python", "");
    write_text(home / ".bashrc", "# mine\n");
    if (*c.users) write_text(store, c.users);
    const auto before = tree_of(home);
    ASSERT_TRUE(p.run("register_cli", {{"commands", {"bv"}}, {"addToPath", false}}).ok);

    // What the earlier version left.
    const std::string bin = p.bin.string();
    json record = {{"commands", {"bv"}}, {"addToPath", c.add_to_path}, {"binDir", bin}, {"installedAt", "1"}};
    if (c.added) record["added"] = json::parse(c.added);
    write_text(p.root.root() / "cli.json", record.dump(2));
    write_text(home / ".bashrc", "# mine\n" + path_start_block(bin));
    write_text(home / ".profile", path_start_block(bin, StartFileWas::Missing));
    const std::string earlier =
        *c.users ? "FOO=1\nPATH=${PATH}:/opt/mine:" + bin + "\n"
                 : made_lines(home, {".config", ".config/environment.d"}) + "PATH=${PATH}:" + bin + "\n";
    write_text(store, earlier);

    if (c.register_again) {
      auto r = p.run("register_cli", {{"commands", {"bv"}}, {"addToPath", true}});
      ASSERT_TRUE(r.ok) << r.value;
      EXPECT_EQ(read_text(store), (*c.users ? std::string(c.users) : "") +
                                      entry_block(bin, *c.users ? FileWas::Plain : FileWas::Missing,
                                                  *c.users ? "" : made_lines(home, {".config", ".config/environment.d"})));
    }
    auto un = p.run("unregister_cli");
    ASSERT_TRUE(un.ok) << un.value;
    EXPECT_FALSE(fs::exists(p.root.root() / "cli.json"));
    EXPECT_EQ(read_text(home / ".bashrc"), "# mine\n");
    EXPECT_FALSE(fs::exists(home / ".profile"));
    if (c.users_line_stays) {
      EXPECT_EQ(read_text(store), earlier);
    } else {
      EXPECT_EQ(tree_of(home), before);
    }
  }
}

// A start file with other hard links (a dotfiles folder linked into the
// home) keeps them: it is changed in place and its names stay one file. A
// read-only one is left alone, also for root, and named in the answer of
// registering and of unregistering; so is another user's, whatever its mode,
// and a hard-linked one beside which a change that did not finish left its
// copy (the file differs from it by more than the program's block).
TEST(CliPath, HardLinkedAndReadOnlyStartFiles) {
  const std::string mine = "# mine\nexport FOO=1\n";
  struct Inode {
    dev_t dev;
    ino_t ino;
    nlink_t links;
    mode_t mode;
    uid_t owner;
    bool operator==(const Inode&) const = default;
  };
  auto inode = [](const fs::path& f) {
    struct stat st {};
    EXPECT_EQ(::lstat(f.c_str(), &st), 0) << f;
    return Inode{st.st_dev, st.st_ino, st.st_nlink, st.st_mode & 07777, st.st_uid};
  };
  // Another user's file in the home (only root can make one).
  constexpr uid_t kOther = 54321;
  auto others = [&](const fs::path& f, const std::string& text, mode_t mode) {
    write_text(f, text);
    if (::chown(f.c_str(), kOther, kOther) != 0) throw std::runtime_error("chown " + f.string());
    fs::permissions(f, fs::perms(mode), fs::perm_options::replace);
  };
  const struct {
    const char* what;
    // Prepares .bashrc (.profile is left to the program); `registered`:
    // the program's block for `bin` is in it already.
    std::function<void(const fs::path& home, const std::string& bin)> prepare;
    bool registered;
    bool left_alone;     // .bashrc is not the program's to change
    const char* reason;  // named in the answers then
  } cases[] = {
      {"hard-linked",
       [&](const fs::path& h, const std::string&) {
         write_text(h / "dotfiles" / "bashrc", mine);
         fs::create_hard_link(h / "dotfiles" / "bashrc", h / ".bashrc");
       },
       false, false, ""},
      {"hard-linked, with the block",
       [&](const fs::path& h, const std::string& bin) {
         write_text(h / "dotfiles" / "bashrc", mine + path_start_block(bin));
         fs::create_hard_link(h / "dotfiles" / "bashrc", h / ".bashrc");
       },
       true, false, ""},
      {"read-only",
       [&](const fs::path& h, const std::string&) {
         write_text(h / ".bashrc", mine);
         fs::permissions(h / ".bashrc", fs::perms(0444), fs::perm_options::replace);
       },
       false, true, "read-only file"},
      {"read-only, with the block",
       [&](const fs::path& h, const std::string& bin) {
         write_text(h / ".bashrc", mine + path_start_block(bin));
         fs::permissions(h / ".bashrc", fs::perms(0444), fs::perm_options::replace);
       },
       true, true, "read-only file"},
      {"read-only and hard-linked, with the block",
       [&](const fs::path& h, const std::string& bin) {
         write_text(h / "dotfiles" / "bashrc", mine + path_start_block(bin));
         fs::permissions(h / "dotfiles" / "bashrc", fs::perms(0444), fs::perm_options::replace);
         fs::create_hard_link(h / "dotfiles" / "bashrc", h / ".bashrc");
       },
       true, true, "read-only file"},
      {"another user's, 0644",
       [&](const fs::path& h, const std::string&) { others(h / ".bashrc", mine, 0644); },
       false, true, "owned by another user"},
      {"another user's, 0666",
       [&](const fs::path& h, const std::string&) { others(h / ".bashrc", mine, 0666); },
       false, true, "owned by another user"},
      {"another user's, 0666, with the block",
       [&](const fs::path& h, const std::string& bin) { others(h / ".bashrc", mine + path_start_block(bin), 0666); },
       true, true, "owned by another user"},
      {"another user's, 0666 and hard-linked, with the block",
       [&](const fs::path& h, const std::string& bin) {
         others(h / "dotfiles" / "bashrc", mine + path_start_block(bin), 0666);
         fs::create_hard_link(h / "dotfiles" / "bashrc", h / ".bashrc");
       },
       true, true, "owned by another user"},
      // Edited since a change that did not finish: the copy is the file as
      // it was before that change.
      {"hard-linked, with the copy of an unfinished change beside it",
       [&](const fs::path& h, const std::string& bin) {
         write_text(h / "dotfiles" / "bashrc", mine + path_start_block(bin) + "# later\n");
         fs::create_hard_link(h / "dotfiles" / "bashrc", h / ".bashrc");
         write_text(h / ".bashrc.brivok-backup", mine);
       },
       true, true,
       "a change that did not finish, or edits since, left it unlike the file as it was in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what).starts_with("another user's") && ::geteuid() != 0) continue;  // needs chown
    Program p;
    ScopedEnv shell("SHELL", "/bin/bash");
    const fs::path home = p.root.home();
    const fs::path bashrc = home / ".bashrc";
    write_text(p.root.root() / "venv" / "bin" / "python", "");
    const json reg = {{"commands", {"bv"}}, {"addToPath", true}};
    if (c.registered) {
      // The registration that wrote the block.
      ASSERT_TRUE(p.run("register_cli", reg).ok);
      fs::remove(bashrc);
    }
    c.prepare(home, p.bin.string());
    const std::string before = read_text(bashrc);
    const Inode was = inode(bashrc);
    const auto around = tree_of(home / "dotfiles");
    // The answer names .bashrc when it had to change and was left alone.
    auto check_answer = [&](const test::InvokeCopy::Out& r, bool named) {
      ASSERT_TRUE(r.ok) << r.value;
      const std::string answer = r.value.get<std::string>();
      if (named) {
        EXPECT_NE(answer.find("未修改: " + bashrc.string() + " (" + c.reason), std::string::npos) << answer;
      } else {
        EXPECT_EQ(answer.find("未修改"), std::string::npos) << answer;
      }
    };
    // The same file afterwards: the same inode with all its links, its mode.
    auto check_same_file = [&] {
      EXPECT_EQ(inode(bashrc), was);
      if (fs::exists(home / "dotfiles" / "bashrc")) {
        EXPECT_TRUE(fs::equivalent(bashrc, home / "dotfiles" / "bashrc"));
      }
      EXPECT_EQ(fs::exists(home / ".bashrc.brivok-backup"), std::string(c.what).find("unfinished") != std::string::npos);
    };

    check_answer(p.run("register_cli", reg), c.left_alone && !c.registered);
    check_same_file();
    EXPECT_EQ(read_text(bashrc), c.left_alone ? before : mine + path_start_block(p.bin.string()));
    // The other start file gets its block all the same.
    EXPECT_EQ(read_text(home / ".profile"), path_start_block(p.bin.string(), StartFileWas::Missing));
    if (!c.left_alone) {
      EXPECT_TRUE(terminal_finds(home, "-ic", "bv", p.bin / "bv"));
      // The program moved: its block is replaced where it stands, in place.
      test::InvokeCopy moved{p.dir.path() / "moved-app"};
      const fs::path moved_bin = p.dir.path() / "moved-app" / "bin";
      check_answer(moved.run("register_cli", reg), false);
      check_same_file();
      EXPECT_EQ(read_text(bashrc), mine + path_start_block(moved_bin.string()));
      EXPECT_TRUE(terminal_finds(home, "-ic", "bv", moved_bin / "bv"));
      check_answer(moved.run("unregister_cli", json::object()), false);
    } else {
      // Only a block in it makes unregistering want to change it.
      check_answer(p.run("unregister_cli"), c.registered);
      EXPECT_EQ(tree_of(home / "dotfiles"), around);
    }
    check_same_file();
    EXPECT_EQ(read_text(bashrc), c.left_alone ? before : mine);
    EXPECT_FALSE(fs::exists(home / ".profile"));
  }
}

// Names below `dir` that only the program's copies and temporary files take.
std::vector<std::string> program_leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& [name, what] : tree_of(dir))
    if (name.find(".brivok-") != std::string::npos) out.push_back(name);
  return out;
}

// Registering and unregistering killed at each of their changes while a
// hard-linked .bashrc is changed in place: the copy of the file as it was
// stands under its name only whole, the file stays one file with its links
// and holds what it held or the change, and the next run of either command
// settles what the killed one left, with nothing named and nothing left.
TEST(CliPath, AStartFilesCopyIsWholeAtEachKillPoint) {
  if (!test::can_trace_kill_points()) GTEST_SKIP() << "kill points are traced on x86-64 only";
  const std::string mine = "# mine\nexport FOO=1\n";
  for (const bool registering : {true, false}) {
    const std::string command = registering ? "register_cli" : "unregister_cli";
    const std::string other = registering ? "unregister_cli" : "register_cli";
    SCOPED_TRACE(command);
    // One run of the command in a fresh program folder and home, killed at
    // its `kill_at`th change (0: whole); answers what was wrong afterwards.
    auto run_point = [&](size_t kill_at, size_t* changes) -> std::string {
      Program p;
      ScopedEnv shell("SHELL", "/bin/bash");
      const fs::path home = p.root.home();
      const fs::path bashrc = home / ".bashrc";
      const fs::path copy = home / ".bashrc.brivok-backup";
      write_text(p.root.root() / "venv" / "bin" / "python", "");
      write_text(home / "dotfiles" / "bashrc", mine);
      fs::create_hard_link(home / "dotfiles" / "bashrc", bashrc);
      const json reg = {{"commands", {"bv"}}, {"addToPath", true}};
      const json none = json::object();
      if (!registering && !p.run("register_cli", reg).ok) return "the registration before did not succeed";
      const std::string with = mine + path_start_block(p.bin.string());
      const std::string before = read_text(bashrc), after = registering ? with : mine;
      const auto run = test::run_killed_at_change(
          {(p.dir.path() / "app" / "invoke").string(), command, (registering ? reg : none).dump()}, kill_at);
      if (!run.started) return "cannot trace the command driver";
      *changes = run.counted;
      if (kill_at == 0) return run.answered_ok ? "" : "the whole run did not succeed";
      if (!run.killed) return "not killed";
      std::string problems;
      auto problem = [&](const std::string& what) { problems += "  " + what + "\n"; };
      auto one_file = [&](const std::string& when) {
        if (!fs::equivalent(bashrc, home / "dotfiles" / "bashrc") || fs::hard_link_count(bashrc) != 2)
          problem(when + ": .bashrc is no longer one file with its link");
      };
      // Right after the kill.
      one_file("killed");
      const std::string now = read_text(bashrc);
      if (now != before && now != after) problem("killed: .bashrc holds neither what it held nor the change:\n" + now);
      if (fs::exists(copy) && read_text(copy) != before)
        problem("killed: the copy under its name is not the file as it was: [" + read_text(copy) + "]");
      // The same command again, then the opposite one.
      for (const auto& [next, want] : {std::pair{command, after}, std::pair{other, registering ? mine : with}}) {
        const fs::path record = p.root.root() / "cli.json";
        const bool recorded = fs::exists(record);
        // A registration killed before it wrote its record leaves its block
        // as anyone's: only a record that lists .bashrc takes it out.
        const bool listed = recorded && read_text(record).find(json(bashrc.string()).dump()) != std::string::npos;
        auto r = p.run(next, next == "register_cli" ? reg : none);
        const std::string answer = r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
        // An unregistration killed after it took its record out is done.
        const bool done_before = next == "unregister_cli" && !recorded && answer == "未找到 CLI 配置";
        if (!r.ok && !done_before) problem(next + " failed: " + answer);
        if (answer.find("未修改") != std::string::npos) problem(next + " named files: " + answer);
        one_file(next);
        const std::string holds = read_text(bashrc);
        if (holds != want && !(next == "unregister_cli" && !listed && holds == with))
          problem(next + ": .bashrc holds:\n" + holds);
        for (const auto& left : program_leftovers(home)) problem(next + ": left behind: " + left);
      }
      return problems;
    };
    // Counted twice, so that each kill point is the same step every run.
    size_t total = 0;
    for (int round = 0; round < 2; ++round) {
      size_t n = 0;
      const std::string bad = run_point(0, &n);
      ASSERT_EQ(bad, "");
      if (round == 1) {
        ASSERT_EQ(n, total) << "the command is not the same each time";
      }
      total = n;
    }
    ASSERT_GE(total, 10u);
    for (size_t at = 1; at <= total; ++at) {
      size_t n = 0;
      const std::string found = run_point(at, &n);
      EXPECT_EQ(found, "") << "killed at change " << at << " of " << total;
    }
  }
}

// A copy that a change in place left beside a start file goes at the next
// run when it holds nothing the file lacks (the change never came, or it
// finished, or the copy is empty); otherwise it stays, the file is not
// changed, and the answer names the copy as the file as it was. Whatever
// stands at the copy's name and is not a copy of this user stays too.
TEST(CliPath, ACopyLeftBesideAStartFileIsJudgedByWhatItHolds) {
  const std::string mine = "# mine\nexport FOO=1\n";
  const std::string waits = "a change that did not finish, or edits since, left it unlike the file as it was in ";
  struct Case {
    const char* what;
    std::function<std::string(const std::string& with)> file;  // .bashrc, given mine with the block
    std::function<std::string(const std::string& with)> copy;  // the copy beside it; none: a link there
    const char* named;  // the reason the answer gives; empty: the copy goes and the change is made
  };
  // Unregistering from mine, the block and a line after it, cut off after
  // the new content was written over the old, before the rest was cut.
  auto cut_off = [&](const std::string& with) {
    const std::string was = with + "# tail\n", next = mine + "# tail\n";
    return next + was.substr(next.size());
  };
  const Case cases[] = {
      {"a registration killed before it changed the file", [&](auto&) { return mine; },
       [&](auto&) { return mine; }, ""},
      {"a registration killed after it changed the file", [&](auto& with) { return with; },
       [&](auto&) { return mine; }, ""},
      {"an unregistration killed after it changed the file", [&](auto&) { return mine; },
       [&](auto& with) { return with; }, ""},
      {"an unregistration killed before it changed the file", [&](auto& with) { return with; },
       [&](auto& with) { return with; }, ""},
      {"an empty copy (an earlier version's, killed while writing it)", [&](auto&) { return mine; },
       [&](auto&) { return std::string(); }, ""},
      {"the file edited since", [&](auto&) { return mine + "# later\n"; }, [&](auto&) { return mine; }, "waits"},
      {"a change cut off while writing the file", cut_off, [&](auto& with) { return with + "# tail\n"; }, "waits"},
      {"the user's link at the copy's name", [&](auto&) { return mine; }, nullptr,
       " stands where a copy of the file would be kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Program p;
    ScopedEnv shell("SHELL", "/bin/bash");
    const fs::path home = p.root.home();
    const fs::path bashrc = home / ".bashrc";
    const fs::path copy = home / ".bashrc.brivok-backup";
    write_text(p.root.root() / "venv" / "bin" / "python", "");
    const json reg = {{"commands", {"bv"}}, {"addToPath", true}};
    const std::string block = path_start_block(p.bin.string());
    const std::string with = mine + block;
    const std::string file = c.file(with);
    // The command that changes .bashrc: unregistering takes the block out
    // (after the registration that put it there), registering adds it.
    const size_t block_at = file.find(block);
    if (block_at != std::string::npos) {
      ASSERT_TRUE(p.run("register_cli", reg).ok);
      fs::remove(bashrc);
    }
    write_text(home / "dotfiles" / "bashrc", file);
    fs::create_hard_link(home / "dotfiles" / "bashrc", bashrc);
    if (c.copy) write_text(copy, c.copy(with));
    else fs::create_symlink("dotfiles/bashrc", copy);
    const auto copy_was = tree_of(home);

    auto r = block_at != std::string::npos ? p.run("unregister_cli") : p.run("register_cli", reg);
    ASSERT_TRUE(r.ok) << r.value;
    const std::string answer = r.value.get<std::string>();
    if (std::string(c.named).empty()) {
      EXPECT_EQ(answer.find("未修改"), std::string::npos) << answer;
      EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
      EXPECT_EQ(read_text(bashrc), block_at != std::string::npos ? file.substr(0, block_at) : file + block);
    } else {
      const std::string why = std::string(c.named) == "waits" ? waits + copy.string() : copy.string() + c.named;
      EXPECT_NE(answer.find("未修改: " + bashrc.string() + " (" + why), std::string::npos) << answer;
      EXPECT_EQ(read_text(bashrc), file);
      EXPECT_EQ(tree_of(home).count("/.bashrc.brivok-backup"), 1u);
      EXPECT_EQ(tree_of(home).at("/.bashrc.brivok-backup"), copy_was.at("/.bashrc.brivok-backup"));
    }
    EXPECT_TRUE(fs::equivalent(bashrc, home / "dotfiles" / "bashrc"));
  }
}

// A start file made for the block that the user then linked elsewhere is
// the user's: unregistering empties it in place and both names stay.
TEST(CliPath, AStartFileMadeForTheBlockAndLinkedByTheUserStays) {
  Program p;
  ScopedEnv shell("SHELL", "/bin/bash");
  const fs::path home = p.root.home();
  write_text(p.root.root() / "venv" / "bin" / "python", "");
  ASSERT_TRUE(p.run("register_cli", {{"commands", {"bv"}}, {"addToPath", true}}).ok);
  ASSERT_EQ(read_text(home / ".profile"), path_start_block(p.bin.string(), StartFileWas::Missing));
  fs::create_directories(home / "dotfiles");
  fs::create_hard_link(home / ".profile", home / "dotfiles" / "profile");
  auto un = p.run("unregister_cli");
  ASSERT_TRUE(un.ok) << un.value;
  EXPECT_EQ(un.value, "CLI 命令已注销");
  ASSERT_TRUE(fs::exists(home / ".profile"));
  EXPECT_TRUE(fs::equivalent(home / ".profile", home / "dotfiles" / "profile"));
  EXPECT_EQ(read_text(home / "dotfiles" / "profile"), "");
}

// A system-wide install keeps the shims in the data root's bin (the program's
// folder is a read-only mount here, which refuses root as well): when the
// root moves, the start files' block follows the bin folder.
TEST(CliPath, StartFilesFollowTheDataRootsBin) {
  Program p;
  ScopedEnv no_root("BRIVOK_ROOT", nullptr);
  ScopedEnv shell("SHELL", "/bin/bash");
  const fs::path home = p.root.home();
  const fs::path old_root = home / ".brivok";
  const fs::path new_root = p.dir.path() / "moved-root";
  fake_program(old_root / "venv" / "bin" / "python", "python");
  write_text(home / ".bashrc", "# mine\n");
  const json reg = {{"commands", {"bv"}}, {"addToPath", true}};
  const json move = {{"path", new_root.string()}, {"migrate", true}};
  auto out = test::run_cmd(in_read_only(p.dir.path() / "app",
                                        "\"$2\" register_cli \"$3\" && \"$2\" set_custom_root_dir \"$4\"",
                                        {(p.dir.path() / "app" / "invoke").string(), reg.dump(), move.dump()}));
  ASSERT_EQ(out.status, 0) << out.out;
  ASSERT_FALSE(fs::exists(old_root / "bin"));
  const fs::path bin = new_root / "bin";
  EXPECT_EQ(read_text(home / ".profile"), path_start_block(bin.string(), StartFileWas::Missing));
  EXPECT_EQ(read_text(home / ".bashrc"), "# mine\n" + path_start_block(bin.string()));
  for (const char* how : {"-lc", "-ic"}) EXPECT_TRUE(terminal_finds(home, how, "bv", bin / "bv")) << how;
  auto ran = test::run_cmd({"/usr/bin/env", "-i", "HOME=" + home.string(), "PATH=/usr/bin:/bin", "bash", "-lc", "bv x"});
  EXPECT_EQ(ran.out, "python\n[-m]\n[brivok.main]\n[x]\n");
}

// A system-wide install: the program's folder cannot be written (here a
// read-only mount, which refuses root as well). The shims go to the data
// root's bin, which is the folder put on the PATH and recorded.
TEST(CliRegister, ReadOnlyProgramFolderUsesTheDataRootBin) {
  Program p;
  const fs::path venv_bin = p.root.root() / "venv" / "bin";
  fake_program(venv_bin / "python", "python");
  write_text(venv_bin / "brivok", "");
  const fs::path root_bin = p.root.root() / "bin";
  json args = {{"commands", {"brivok", "bv"}}, {"addToPath", true}};
  const std::string invoke = (p.dir.path() / "app" / "invoke").string();
  auto out = test::run_cmd(in_read_only(p.dir.path() / "app",
                                        "\"$2\" get_cli_status && \"$2\" register_cli \"$3\" && \"$2\" get_cli_status",
                                        {invoke, args.dump()}));
  ASSERT_EQ(out.status, 0) << out.out;
  std::vector<json> answers;
  size_t pos = 0;
  while (pos < out.out.size()) {
    size_t end = out.out.find('\n', pos);
    std::string line = out.out.substr(pos, end - pos);
    if (!line.empty() && line[0] == '{') answers.push_back(json::parse(line));
    pos = end == std::string::npos ? out.out.size() : end + 1;
  }
  ASSERT_EQ(answers.size(), 3u) << out.out;
  EXPECT_EQ(answers[0]["ok"]["binDir"], root_bin.string());
  EXPECT_EQ(answers[1]["ok"], "CLI 命令已注册: brivok, bv (已添加到 PATH)，将运行: " + (venv_bin / "python").string() + " " +
                                  (venv_bin / "brivok").string());
  EXPECT_EQ(answers[2]["ok"], json({{"registeredCommands", {"brivok", "bv"}}, {"inPath", true}, {"binDir", root_bin.string()}}));
  EXPECT_FALSE(fs::exists(p.bin));
  EXPECT_EQ(read_text(p.store),
            entry_block(root_bin.string(), FileWas::Missing, made_lines(p.dir.path(), {"config", "config/environment.d"})));
  EXPECT_EQ(json::parse(read_text(p.root.root() / "cli.json"))["binDir"], root_bin.string());
  auto ran = test::run_cmd({(root_bin / "bv").string(), "--help"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "python\n[" + (venv_bin / "brivok").string() + "]\n[--help]\n");

  // Writable again: the folder beside the program, as before.
  auto beside = p.run("register_cli", {{"commands", {"bv"}}, {"addToPath", false}});
  ASSERT_TRUE(beside.ok) << beside.value;
  EXPECT_TRUE(fs::exists(p.bin / "bv"));
}

}  // namespace
}  // namespace brivok
