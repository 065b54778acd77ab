#include "main/crash_handler.hpp"

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "commands/dispatcher.hpp"
#include "data/crash_log.hpp"
#include "platform/env.hpp"
#include "platform/fsutil.hpp"
#include "platform/single_instance.hpp"
#include "shell/shell_internal.hpp"

namespace brivok {

namespace {

std::terminate_handler g_previous_terminate = nullptr;
std::string g_self_exe;

// Starts this program as the box helper; its pid, or -1 (no display).
pid_t start_box_helper(const std::string& title, const std::string& text) {
  if (g_self_exe.empty()) return -1;
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    // The mask of a signal handler survives exec: start the box with none.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
    const char* argv[] = {g_self_exe.c_str(), "--crash-box", title.c_str(), text.c_str(), nullptr};
    ::execv(g_self_exe.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  return pid;
}

// Shows the box and waits for it to end: only where the process ends after.
void show_box_in_helper(const std::string& title, const std::string& text) {
  pid_t pid = start_box_helper(title, text);
  if (pid > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Shows the box from the main thread, which does not wait for it either.
void show_box_from_main(const std::string& title, const std::string& text) {
  run_on_main([title, text] {
    pid_t pid = start_box_helper(title, text);
    if (pid > 0) g_child_watch_add(pid, [](GPid p, gint, gpointer) { g_spawn_close_pid(p); }, nullptr);
  });
}

std::string current_exception_text() {
  if (auto p = std::current_exception()) {
    try {
      std::rethrow_exception(p);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown exception";
    }
  }
  return "std::terminate called without an active exception";
}

void on_terminate() {
  static bool entered = false;
  if (!entered) {
    entered = true;
    fatal_panic_hook(current_exception_text());
  }
  // An unrecoverable error ends the process with code 101.
  std::fflush(stderr);
  ::_exit(101);
}

// The toolkit's last fatal error message ("{domain}-ERROR: {text}"): GLib
// writes it, then stops the process, so the record can say why.
std::mutex g_fatal_log_mu;
char g_fatal_log[2048];

GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  if (level & G_LOG_LEVEL_ERROR) {
    std::string domain, text;
    for (gsize i = 0; i < n_fields; ++i) {
      const GLogField& f = fields[i];
      if (!f.value) continue;
      const char* v = static_cast<const char*>(f.value);
      const size_t len = f.length < 0 ? std::strlen(v) : static_cast<size_t>(f.length);
      if (std::strcmp(f.key, "GLIB_DOMAIN") == 0) domain.assign(v, len);
      if (std::strcmp(f.key, "MESSAGE") == 0) text.assign(v, len);
    }
    if (!domain.empty()) domain += "-";
    std::lock_guard lk(g_fatal_log_mu);
    std::snprintf(g_fatal_log, sizeof g_fatal_log, "%sERROR: %s", domain.c_str(), text.c_str());
  }
  return g_log_writer_default(level, fields, n_fields, nullptr);
}

}  // namespace

void panic_hook(const std::string& description) {
  std::string message = "PANIC: " + description;
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  const auto log = write_crash_log(message, false);
  show_box_from_main(kCrashBoxTitle, crash_box_text(message, platform::path_text(log)));
}

void fatal_panic_hook(const std::string& description) {
  std::string message = "PANIC: " + description;
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  write_crash_log(message, true);
}

void install_crash_handler(const char* argv0) {
  if (auto exe = platform::executable_path()) g_self_exe = exe->string();
  else if (argv0) g_self_exe = argv0;
  set_crash_box(show_box_in_helper);
  set_crash_reporter(panic_hook);
  set_fatal_reporter(fatal_panic_hook);
  g_previous_terminate = std::set_terminate(on_terminate);
  g_log_set_writer_func(log_writer, nullptr, nullptr);
  FatalSignalHooks hooks;
  hooks.detail = [] { return std::string(g_fatal_log); };
  hooks.after = [](const std::string& message, const std::filesystem::path& log) {
    // The process ends: a launch while the box shows starts afresh, and
    // nothing of the instance is left once it has ended. Bounded like the
    // record.
    ::alarm(5);
    platform::SingleInstance::release_current();
    ::alarm(0);
    show_box_in_helper(kCrashBoxTitle, crash_box_text(message, log.string()));
  };
  record_fatal_signals(std::move(hooks));
}

int run_crash_box(int argc, char** argv) {
  if (argc < 4 || !gtk_init_check(&argc, &argv)) return 1;
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", argv[3]);
  gtk_window_set_title(GTK_WINDOW(d), argv[2]);
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  return 0;
}

}  // namespace brivok
