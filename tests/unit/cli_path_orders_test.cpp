// Registering with and without "add to PATH" in every order, then
// unregistering: the home folder (start files, ~/.config/environment.d and
// a brivok.conf the user had, text in them that looks like the program's
// block) comes back byte for byte, and the status tells
// after each step whether a new terminal finds the commands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "data/cli.hpp"
#include "py_fixture.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::tree_of;
using test::ScopedEnv;
using test::TempDir;
using test::TempRoot;
using test::write_text;

// The PATH a new session of `home` gets from environment.d, as the
// session's own generator works it out from PATH=/usr/bin:/bin (it prints
// only what the files set).
std::string session_path(const fs::path& home) {
  auto r = test::run_cmd({"/usr/bin/env", "-i", "HOME=" + home.string(), "PATH=/usr/bin:/bin",
                          "/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator"});
  EXPECT_EQ(r.status, 0) << r.out;
  size_t at = r.out.find("\nPATH=");
  if (r.out.rfind("PATH=", 0) == 0) at = 0;
  else if (at != std::string::npos) ++at;
  if (at == std::string::npos) return "/usr/bin:/bin";
  size_t end = r.out.find('\n', at);
  return r.out.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}

// Whether a new login and interactive bash of `home` finds `bv` in `bin`.
bool terminal_finds(const fs::path& home, const fs::path& bin) {
  for (const char* how : {"-lc", "-ic"}) {
    auto r = test::run_cmd({"/usr/bin/env", "-i", "HOME=" + home.string(), "PATH=/usr/bin:/bin", "SHELL=/bin/bash",
                            "TERM=dumb", "bash", how, "echo \"found:$(command -v bv)\""},
                           home);
    if (r.out.find("found:" + (bin / "bv").string() + "\n") == std::string::npos) return false;
  }
  return true;
}

struct HomeCase {
  const char* what;
  // Makes what the user had; `bin` is the folder registration puts on PATH.
  std::function<void(const fs::path& home, const fs::path& bin)> prepare;
  bool store_shared = true;  // the program's entry can go into brivok.conf
};

fs::path conf_of(const fs::path& home) { return home / ".config" / "environment.d" / "brivok.conf"; }

// Registers with "add to PATH" as `order` says, then unregisters, checking
// the home, the session's PATH, what a new terminal finds and the status
// after each step.
void check_order(const HomeCase& home_case, const std::vector<bool>& order) {
  const auto conf = conf_of;
  TempRoot root;
  TempDir dir;
  ScopedEnv shell("SHELL", "/bin/bash");
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  test::InvokeCopy app(dir.path() / "app");
  const fs::path bin = dir.path() / "app" / "bin";
  const fs::path home = root.home();
  write_text(root.root() / "venv" / "bin" / "python", "");
  home_case.prepare(home, bin);
  const auto before = tree_of(home, true);
  const std::string path_before = home_case.store_shared ? session_path(home) : "";
  const auto run = [&](const std::string& name, const json& args = json::object()) {
    return app.run(name, args);
  };

  // A store that cannot be shared is left alone, and named while the
  // registration puts the folder on PATH or takes it off.
  const auto names_store = [&](const json& answer) {
    return answer.get<std::string>().find(conf(home).string() + " (") != std::string::npos;
  };
  bool had = false;
  for (const bool add : order) {
    auto r = run("register_cli", {{"commands", {"bv"}}, {"addToPath", add}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(names_store(r.value), !home_case.store_shared && (add || had)) << r.value;
    had = add;
    EXPECT_EQ(run("get_cli_status").value,
              json({{"registeredCommands", {"bv"}}, {"inPath", add}, {"binDir", bin.string()}}));
    EXPECT_EQ(terminal_finds(home, bin), add);
    if (!add) {
      // Without "add to PATH" nothing of it is left in the home.
      EXPECT_EQ(tree_of(home, true), before);
      continue;
    }
    if (!home_case.store_shared) {
      for (const auto& [name, what] : before)
        if (name.find("brivok.conf") != std::string::npos) { EXPECT_EQ(tree_of(home, true)[name], what) << name; }
      continue;
    }
    // The user's lines stay as they were, the entry goes after them, and
    // a new session gets the user's PATH and the folder.
    const fs::path file = fs::canonical(conf(home));
    const auto users = before.find(file.string().substr(home.string().size()));
    if (users != before.end()) {
      const std::string mine = read_text(file);
      const std::string was = users->second.substr(users->second.find(' ', 5) + 1);
      EXPECT_EQ(mine.substr(0, was.size()), was);
    }
    const bool named = path_before.find(bin.string()) != std::string::npos;
    EXPECT_EQ(session_path(home), named ? path_before : path_before + ":" + bin.string());
  }

  auto un = run("unregister_cli");
  ASSERT_TRUE(un.ok) << un.value;
  EXPECT_EQ(names_store(un.value), !home_case.store_shared && had) << un.value;
  EXPECT_EQ(run("get_cli_status").value,
            json({{"registeredCommands", json::array()}, {"inPath", false}, {"binDir", bin.string()}}));
  EXPECT_FALSE(terminal_finds(home, bin));
  EXPECT_EQ(tree_of(home, true), before);
  if (home_case.store_shared) { EXPECT_EQ(session_path(home), path_before); }
  EXPECT_FALSE(fs::exists(bin));
  EXPECT_FALSE(fs::exists(root.root() / "cli.json"));
}

TEST(CliPath, EveryOrderOfAddToPathGivesTheHomeBack) {
  const auto conf = conf_of;
  const HomeCase homes[] = {
      {"an empty home", [](const fs::path&, const fs::path&) {}},
      {"start files with and without a final line break, a config folder",
       [](const fs::path& h, const fs::path&) {
         write_text(h / ".profile", "# mine\nexport FOO=1");
         write_text(h / ".bashrc", "alias ll='ls -l'\n");
         fs::create_directories(h / ".config");
       }},
      {"a brivok.conf without a final line break", [&](const fs::path& h, const fs::path&) { write_text(conf(h), "FOO=bar"); }},
      {"a brivok.conf with PATH lines of its own and a blank line",
       [&](const fs::path& h, const fs::path&) {
         write_text(conf(h), "PATH=/opt/first:$PATH\nPATH=${PATH}:/opt/mine\n\n");
       }},
      {"a brivok.conf of comments and blank lines, CRLF, private",
       [&](const fs::path& h, const fs::path&) {
         write_text(conf(h), "# my settings\r\n\r\nEDITOR=vim\r\n\n# end\n\n");
         fs::permissions(conf(h), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
       }},
      {"an empty brivok.conf", [&](const fs::path& h, const fs::path&) { write_text(conf(h), ""); }},
      {"a brivok.conf reached through a link, without a final line break",
       [&](const fs::path& h, const fs::path&) {
         write_text(h / "dotfiles" / "env.conf", "# mine\nPATH=$PATH:/opt/mine");
         fs::create_directories(conf(h).parent_path());
         fs::create_symlink("../../dotfiles/env.conf", conf(h));
       }},
      {"a brivok.conf whose own line names the folder",
       [&](const fs::path& h, const fs::path& bin) { write_text(conf(h), "PATH=${PATH}:" + bin.string() + "\n"); }},
      {"start files and a brivok.conf holding text like the program's block: a lone begin line, a copy of "
       "another folder's block with a line of the user's and a stray end line, a copied block of a file "
       "made for it with a line of the user's",
       [&](const fs::path& h, const fs::path&) {
         const std::string begin = "# >>> Brivok Desktop: command folder on PATH >>>";
         const std::string end = "# <<< Brivok Desktop: command folder on PATH <<<";
         std::string copy = path_start_block("/opt/other/bin");
         copy.insert(copy.find('\n') + 1, "export EDITOR=vim\n");
         write_text(h / ".profile", "# mine\n" + begin + "\nexport A=1\n");
         write_text(h / ".bashrc", copy + end + "\n");
         write_text(conf(h), begin + " (the file was made for it)\nEDITOR=vim\nPATH=${PATH}:/opt/other/bin\n" + end + "\n");
       }},
      {"a folder at the name of brivok.conf",
       [&](const fs::path& h, const fs::path&) { fs::create_directories(conf(h) / "mine"); }, false},
      {"a FIFO at the name of brivok.conf",
       [&](const fs::path& h, const fs::path&) {
         fs::create_directories(conf(h).parent_path());
         ASSERT_EQ(::mkfifo(conf(h).c_str(), 0600), 0);
       },
       false},
      {"a link at the name of brivok.conf that leads nowhere",
       [&](const fs::path& h, const fs::path&) {
         fs::create_directories(conf(h).parent_path());
         fs::create_symlink("gone.conf", conf(h));
       },
       false},
  };
  const std::vector<bool> orders[] = {{true, false}, {false, true}, {true, true}, {false, false}};
  for (const auto& home_case : homes)
    for (const auto& order : orders) {
      SCOPED_TRACE(std::string(home_case.what) + ", add to PATH " + (order[0] ? "on" : "off") + " then " +
                   (order[1] ? "on" : "off"));
      check_order(home_case, order);
    }
}

}  // namespace
}  // namespace brivok
