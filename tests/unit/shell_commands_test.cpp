// The shell's own commands and process helpers: data URLs, start at log-on,
// the loopback proxy bypass, crash.log and the single-instance hand-over.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "data/crash_log.hpp"
#include "data/data_url.hpp"
#include "data/state.hpp"
#include "platform/autostart.hpp"
#include "platform/env.hpp"
#include "platform/proxy_env.hpp"
#include "platform/single_instance.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::TempRoot;

TEST(DataUrl, MimeTable) {
  struct Case {
    const char* name;
    const char* mime;
  } cases[] = {
      {"a.png", "image/png"},        {"a.JPG", "image/jpeg"},      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},        {"a.webp", "image/webp"},     {"a.bmp", "image/bmp"},
      {"a.svg", "image/svg+xml"},    {"a.pdf", "application/pdf"}, {"a.txt", "text/plain"},
      {"README.MD", "text/plain"},   {"a.csv", "text/csv"},        {"a.json", "application/json"},
      {"a.mp4", "application/octet-stream"},  {"a.tar.gz", "application/octet-stream"},
      {"Makefile", "application/octet-stream"}, {".png", "application/octet-stream"},
      {"dir.png/file", "application/octet-stream"}, {"a.", "application/octet-stream"},
      {"x/.hidden.png", "image/png"},
  };
  // The extension is matched without regard to case and taken only from the last path component; a
  // name that is only a dot plus an extension, an empty extension and unknown extensions such as
  // gz all give application/octet-stream.
  for (const auto& c : cases) EXPECT_EQ(data_url_mime(c.name), c.mime) << c.name;
}

TEST(DataUrl, ReadsFilesAndReportsFailures) {
  TempDir dir;
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return (dir.path() / name).string();
  };
  auto empty = write("empty.txt", "");
  auto one = write("one.bin", "A");
  auto pic = write("pic.JPG", "\xff\xd8\xff");
  // An empty file still gives a data URL, with nothing after "base64,".
  EXPECT_EQ(*read_file_as_data_url(empty), "data:text/plain;base64,");
  // One byte encodes to two characters plus two padding marks, and .bin has no entry in the table,
  // so the type is the octet-stream default.
  EXPECT_EQ(*read_file_as_data_url(one), "data:application/octet-stream;base64,QQ==");
  EXPECT_EQ(*read_file_as_data_url(pic), "data:image/jpeg;base64,/9j/");

  std::string missing = (dir.path() / "nope.png").string();
  EXPECT_EQ(read_file_as_data_url(missing).error(), "File not found: " + missing);
  std::string folder = dir.path().string();
  // A folder passes the existence check but fails the read, so only the message prefix is fixed
  // and the system's reason follows it.
  EXPECT_EQ(read_file_as_data_url(folder).error().rfind("Failed to read " + folder + ": ", 0), 0u);

  // Above the limit: refused instead of held in memory.
  auto big = write("big.png", std::string(2048, 'x'));
  // The second argument is the size limit in bytes; 2048 bytes against 1024 is refused before the
  // content is loaded.
  auto r = read_file_as_data_url(big, 1024);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "File too large: " + big + " (2048 bytes, the limit is 64 MiB)");
  // A file exactly at the limit is accepted, so only sizes above it are refused.
  EXPECT_TRUE(read_file_as_data_url(big, 2048).ok());
}

TEST(DataUrl, CommandAnswersAStringAndDecodesItsPath) {
  TempRoot root;
  auto file = root.home() / "note.md";
  std::ofstream(file) << "hi";
  // The command gets its arguments as a JSON object and answers the data URL as a JSON string.
  auto ok = test::invoke("read_file_base64", {{"path", file.string()}});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, json("data:text/plain;base64,aGk="));
  auto missing = test::invoke("read_file_base64", json::object());
  EXPECT_FALSE(missing.ok);
  // Both a missing path and a path of the wrong type fail with a message that names the argument.
  EXPECT_NE(missing.value.get<std::string>().find("path"), std::string::npos);
  auto wrong = test::invoke("read_file_base64", {{"path", 7}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.value.get<std::string>().find("path"), std::string::npos);
}

TEST(ProxyBypass, Values) {
  struct Case {
    const char* old;
    const char* now;
  } cases[] = {
      {"", "localhost,127.0.0.1"},
      {"corp.example", "corp.example,localhost,127.0.0.1"},
      {"localhost", "localhost,localhost,127.0.0.1"},
      {"10.0.0.1,127.0.0.1:8080", "10.0.0.1,127.0.0.1:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::with_loopback_bypass(c.old), c.now) << c.old;
}

TEST(ProxyBypass, EnvironmentBothSpellings) {
  // The two spellings are handled on their own: an unset NO_PROXY is set to the loopback list and
  // the lowercase one keeps its value with the list appended.
  test::ScopedEnv a("NO_PROXY", nullptr);
  test::ScopedEnv b("no_proxy", "intranet");
  platform::apply_loopback_proxy_bypass();
  EXPECT_EQ(*platform::get_env("NO_PROXY"), "localhost,127.0.0.1");
  EXPECT_EQ(*platform::get_env("no_proxy"), "intranet,localhost,127.0.0.1");
  // A value that is not valid UTF-8 is not kept; it is replaced by the loopback list alone.
  test::ScopedEnv c("NO_PROXY", "bad\xff");
  platform::apply_loopback_proxy_bypass();
  EXPECT_EQ(*platform::get_env("NO_PROXY"), "localhost,127.0.0.1");
}

TEST(Autostart, EntryOnOffAndDisabledBySystem) {
  TempRoot root;
  test::ScopedEnv cfg("XDG_CONFIG_HOME", (root.home() / "cfg").string());
  platform::AutostartEntry entry("com.brivok.setupcenter", "Brivok Desktop", "/opt/My Apps/brivok-desktop",
                                 {"--background"});
  // The entry goes under $XDG_CONFIG_HOME/autostart and is named after the application id plus
  // ".desktop".
  EXPECT_EQ(entry.path(), root.home() / "cfg/autostart/com.brivok.setupcenter.desktop");
  EXPECT_FALSE(*entry.is_enabled());
  ASSERT_TRUE(entry.enable().ok());
  // Enabling an entry that already exists succeeds and writes it again.
  ASSERT_TRUE(entry.enable().ok());  // twice: written again
  EXPECT_TRUE(*entry.is_enabled());
  std::string text = test::read_text(entry.path());
  // The program path is quoted because it holds a space, while the argument is written bare.
  EXPECT_NE(text.find("\nExec=\"/opt/My Apps/brivok-desktop\" --background\n"), std::string::npos) << text;

  // The user switched it off in the session's start-up settings.
  for (const char* mark : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
    // An entry marked Hidden=true or X-GNOME-Autostart-enabled=false counts as disabled even
    // though the file exists.
    test::write_text(entry.path(), "[Desktop Entry]\nType=Application\nExec=/x --background\n" + std::string(mark));
    EXPECT_FALSE(*entry.is_enabled()) << mark;
    ASSERT_TRUE(entry.enable().ok());  // enabling writes a fresh entry
    EXPECT_TRUE(*entry.is_enabled());
  }

  ASSERT_TRUE(entry.disable().ok());
  EXPECT_FALSE(*entry.is_enabled());
  // Disabling removes the file, so a second disable fails with the system's missing-file text.
  auto again = entry.disable();
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().find("No such file"), std::string::npos);
}

TEST(Autostart, ExecQuoting) {
  EXPECT_EQ(platform::desktop_exec_quote("/usr/bin/brivok", true), "\"/usr/bin/brivok\"");
  EXPECT_EQ(platform::desktop_exec_quote("--background", false), "--background");
  EXPECT_EQ(platform::desktop_exec_quote("/a b/$x\"q\\", true), "\"/a b/\\\\$x\\\\\"q\\\\\\\\\"");
  // A percent sign is doubled so it is not read as a field code.
  EXPECT_EQ(platform::desktop_exec_quote("/a%b", true), "\"/a%%b\"");
}

TEST(Autostart, CommandsRecordTheChoiceInState) {
  TempRoot root;
  test::ScopedEnv cfg("XDG_CONFIG_HOME", (root.home() / "cfg").string());
  auto on = test::invoke("autostart_set_enabled", {{"enabled", true}});
  EXPECT_TRUE(on.ok) << on.value;
  // Success answers JSON null; the choice is also saved as autoStartBackend in the app state.
  EXPECT_EQ(on.value, json(nullptr));
  EXPECT_EQ(read_app_state().autoStartBackend, std::optional<bool>(true));
  EXPECT_EQ(test::invoke("autostart_is_enabled").value, json(true));
  EXPECT_TRUE(test::invoke("autostart_set_enabled", {{"enabled", false}}).ok);
  EXPECT_EQ(read_app_state().autoStartBackend, std::optional<bool>(false));
  EXPECT_EQ(test::invoke("autostart_is_enabled").value, json(false));

  // Disabling a missing entry fails and leaves state.json as it was.
  auto off = test::invoke("autostart_set_enabled", {{"enabled", false}});
  // With no entry left, disable fails, the command reports the failure with a fixed prefix and the
  // saved choice is not rewritten.
  EXPECT_FALSE(off.ok);
  EXPECT_EQ(off.value.get<std::string>().rfind("autostart disable failed: ", 0), 0u);
  EXPECT_EQ(read_app_state().autoStartBackend, std::optional<bool>(false));
  // A non-boolean argument is refused.
  auto bad = test::invoke("autostart_set_enabled", {{"enabled", "yes"}});
  EXPECT_FALSE(bad.ok);
}

TEST(CrashLog, RecordFormatAndAppend) {
  // A record is a bracketed header line with exe, cwd and home, then the text, then a "---" line;
  // a text spanning several lines is kept as given.
  EXPECT_EQ(format_crash_record(12, "/bin/x", "/w", "<None>", "PANIC: a\nb"),
            "[12] exe=/bin/x cwd=/w home=<None>\nPANIC: a\nb\n---\n");
  TempRoot root;
  std::string shown_title, shown_text;
  // The hook replaces the real message box so the test can capture its title and text; it is reset
  // to nullptr afterwards so later tests are unaffected.
  set_crash_box([&](const std::string& t, const std::string& x) {
    shown_title = t;
    shown_text = x;
  });
  auto path = write_crash_log("PANIC: one", true);
  // The second flag decides whether the box is shown: here the record is only appended after the
  // first, and the box keeps the first call's text.
  write_crash_log("PANIC: two", false);
  set_crash_box(nullptr);
  EXPECT_EQ(path, root.root() / "logs" / "crash.log");
  std::string log = test::read_text(path);
  EXPECT_NE(log.find("home=" + root.home().string() + "\nPANIC: one\n---\n["), std::string::npos) << log;
  EXPECT_NE(log.find("\nPANIC: two\n---\n"), std::string::npos);
  EXPECT_EQ(shown_title, "Brivok \u2013 Crash");
  EXPECT_EQ(shown_text, crash_box_text("PANIC: one", path.string()));
  // The box text starts with the bilingual startup-failed heading, then the panic text, then the
  // line giving the log path.
  EXPECT_EQ(shown_text.rfind("Brivok Desktop 启动失败 (startup failed)\n\nPANIC: one\n\n崩溃日志已写入 (crash log): ", 0), 0u);
}

TEST(CrashLog, UnwritableLogsFolderStillShowsTheBox) {
  TempRoot root;
  std::filesystem::create_directories(root.root());
  // A plain file named logs stops the folder from being created, so the write must fail.
  test::write_text(root.root() / "logs", "a file where the folder should be");
  bool shown = false;
  set_crash_box([&](const std::string&, const std::string&) { shown = true; });
  auto path = write_crash_log("PANIC: x", true);
  set_crash_box(nullptr);
  // A failed write still shows the box, and the returned path is the one it tried to write.
  EXPECT_TRUE(shown);
  EXPECT_EQ(path, root.root() / "logs" / "crash.log");
}

// crash.log that is not a regular file: no record goes anywhere, and the
// writer never waits (a FIFO with a reader would take the record, one
// without would hold the writer).
TEST(CrashLog, OnlyARegularFileTakesTheRecord) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& log, const fs::path& victim)> make;
  } cases[] = {
      {"a FIFO", [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
      {"a link to another file", [](const fs::path& log, const fs::path& victim) { fs::create_symlink(victim, log); }},
      {"a dangling link", [](const fs::path& log, const fs::path& victim) {
         // The link points at a name that does not exist yet; following it would create new.log,
         // which the last check forbids.
         fs::create_symlink(victim.parent_path() / "new.log", log);
       }},
  };
  for (const auto& c : cases) {
    TempRoot root;
    const fs::path log = root.root() / "logs" / "crash.log", victim = root.root() / "victim.txt";
    fs::create_directories(log.parent_path());
    test::write_text(victim, "mine");
    c.make(log, victim);
    // A reader on the FIFO: the record would flow into it.
    int reader = fs::is_fifo(log) ? ::open(log.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    EXPECT_EQ(write_crash_log("PANIC: x", false), log) << c.what;
    if (reader >= 0) {
      char buf[64];
      // A read of 0 (no writer, nothing sent) or -1 (nothing available) means no record went into
      // the FIFO.
      EXPECT_LE(::read(reader, buf, sizeof buf), 0) << c.what << ": the record went into the FIFO";
      ::close(reader);
    }
    // The file a link points at must keep its content, so nothing was written through the link.
    EXPECT_EQ(test::read_text(victim), "mine") << c.what;
    EXPECT_FALSE(fs::exists(root.root() / "new.log")) << c.what;
  }
}

TEST(SingleInstance, SecondLaunchHandsOverAndTheSocketIsPrivate) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  // The last argument is the launch message: working folder and arguments, which a later launch
  // sends to the one that holds the lock.
  auto first = platform::SingleInstance::acquire("test.app", dir.path(), {"/", {}});
  ASSERT_EQ(first.role(), platform::SingleInstance::Role::Primary);
  ASSERT_GE(first.listen_fd(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(first.socket_path().c_str(), &st), 0);
  // Only the owner may read or write the socket, so other users cannot send launch messages.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The running instance answers where its window is; the second launch keeps the answer.
  const std::string answer = platform::encode_instance_answer(4321, ":7", "/tmp/d/Xauthority");
  std::optional<platform::LaunchMessage> got;
  // Polls accept_one up to 200 × 10 ms, about 2 s, while the second acquire on this thread
  // connects, sends its message and waits for the answer.
  std::thread server([&] {
    for (int i = 0; i < 200 && !got; ++i) {
      got = first.accept_one(answer);
      if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto second = platform::SingleInstance::acquire("test.app", dir.path(), {"/work", {"--background", "x y"}});
  server.join();
  // Handed means the launch found a running instance, gave it the message and got its answer back.
  EXPECT_EQ(second.role(), platform::SingleInstance::Role::Handed);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->cwd, "/work");
  EXPECT_EQ(got->args, (std::vector<std::string>{"--background", "x y"}));
  EXPECT_EQ(second.answer(), answer);
  EXPECT_EQ(platform::already_running_text(second.answer()),
            "Brivok Desktop is already running (pid 4321); its window is on display :7 (access file "
            "/tmp/d/Xauthority) and was brought forward. This launch ends.");
}

TEST(SingleInstance, ASecondLaunchSaysWhatTheAnswerTells) {
  struct Case {
    const char* what;
    std::string answer;
    std::string text;
  };
  const std::string head = "Brivok Desktop is already running";
  const Case cases[] = {
      {"pid and display", platform::encode_instance_answer(12, "wayland-0", ""),
       head + " (pid 12); its window is on display wayland-0 and was brought forward. This launch ends."},
      {"an older instance's acknowledgement", "1", head + "; its window was brought forward. This launch ends."},
      {"not JSON", "{", head + "; its window was brought forward. This launch ends."},
      {"fields of other types", R"({"pid":"12","display":3})", head + "; its window was brought forward. This launch ends."},
      {"control characters", platform::encode_instance_answer(1, ":1\x1b[2J", "/x\ny"),
       head + " (pid 1); its window is on display :1\\x1b[2J (access file /x\\x0ay) and was brought forward. "
              "This launch ends."},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::already_running_text(c.answer), c.text) << c.what;
}

TEST(SingleInstance, StaleSocketOfAnEndedInstanceIsReplaced) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  {
    auto first = platform::SingleInstance::acquire("test.app", dir.path(), {"/", {}});
    ASSERT_EQ(first.role(), platform::SingleInstance::Role::Primary);
  }
  // A regular file left at the socket path is not taken as a live instance; the next acquire
  // replaces it and becomes primary.
  test::write_text(dir.path() / "test.app.sock", "stale");
  auto next = platform::SingleInstance::acquire("test.app", dir.path(), {"/", {}});
  EXPECT_EQ(next.role(), platform::SingleInstance::Role::Primary);
  EXPECT_GE(next.listen_fd(), 0);
}

// The socket and the lock file go when the instance ends, and so does the
// per-user folder of the temporary folder that holds them; the next launch
// is the running instance again.
TEST(SingleInstance, EndingRemovesTheSocketAndTheLock) {
  // The per-user folder name that acquire removes at the end, built from the application name and
  // the user id.
  const std::string fallback = "test.app-" + std::to_string(::getuid());
  struct Case {
    const char* what;
    const char* folder;  // inside a private temporary folder
    bool folder_goes;
    bool explicit_release;
  } cases[] = {
      {"runtime folder, released", "run", false, true},
      {"runtime folder, destroyed", "run", false, false},
      {"per-user folder of the temporary folder", fallback.c_str(), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path dir = tmp.path() / c.folder;
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    for (int round = 0; round < 2; ++round) {
      {
        // In the fallback case the folder is gone after the first round, so the second round's
        // success shows that acquire creates it again.
        auto si = platform::SingleInstance::acquire("test.app", dir, {"/", {}});
        ASSERT_EQ(si.role(), platform::SingleInstance::Role::Primary);
        ASSERT_GE(si.listen_fd(), 0);
        EXPECT_TRUE(fs::exists(dir / "test.app.sock"));
        EXPECT_TRUE(fs::exists(dir / "test.app.lock"));
        // release and the destructor must leave the same result: socket and lock removed.
        if (c.explicit_release) si.release();
      }
      EXPECT_FALSE(fs::exists(dir / "test.app.sock")) << round;
      EXPECT_FALSE(fs::exists(dir / "test.app.lock")) << round;
      // Only the per-user fallback folder is removed; a runtime folder given by the caller stays.
      EXPECT_EQ(fs::exists(dir), !c.folder_goes) << round;
    }
  }
}

// Descriptors of this process open on `path`.
int open_count(const fs::path& path) {
  int n = 0;
  std::error_code ec;
  // Each entry of /proc/self/fd is a link to what that descriptor has open; errors from listing or
  // reading links are ignored and count nothing.
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code ec2;
    if (fs::read_symlink(e.path(), ec2) == path) ++n;
  }
  return n;
}

// A launch that opened the lock file of an instance which then ends (and
// removes the file) does not take the lock of the removed file: it takes the
// lock of the file there now, so a third launch finds it running.
TEST(SingleInstance, ALockFileRemovedMeanwhileIsNotKept) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  const fs::path lock = dir.path() / "test.app.lock";
  // An instance that is ending: it holds the lock and no longer answers.
  int ending = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(ending, 0);
  ASSERT_EQ(::flock(ending, LOCK_EX | LOCK_NB), 0);

  std::optional<platform::SingleInstance> second;
  // The launch runs on its own thread; the test waits until the count reaches 2 (this descriptor
  // plus the launch's), then removes the file and closes the descriptor, dropping the lock on a
  // file that is no longer at the path.
  std::thread launch([&] { second.emplace(platform::SingleInstance::acquire("test.app", dir.path(), {"/", {}})); });
  while (open_count(lock) < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::unlink(lock.c_str());
  ::close(ending);
  launch.join();
  // The launch became primary after the lock file was removed and recreated at the path, which is
  // why it still exists.
  ASSERT_EQ(second->role(), platform::SingleInstance::Role::Primary);
  EXPECT_TRUE(fs::exists(lock));

  std::atomic<bool> answered{false};
  std::thread server([&] {
    for (int i = 0; i < 500 && !answered; ++i) {
      // This overload answers the connecting launch with no explicit answer text.
      answered = second->accept_one().has_value();
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto third = platform::SingleInstance::acquire("test.app", dir.path(), {"/", {}});
  server.join();
  // The third launch finds the lock file now at the path held, connects to the second instance and
  // is handed over.
  EXPECT_EQ(third.role(), platform::SingleInstance::Role::Handed);
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace brivok
