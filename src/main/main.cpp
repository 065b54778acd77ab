// Process entry of Brivok Desktop.
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/launch.hpp"
#include "backend/processes.hpp"
#include "commands/dispatcher.hpp"
#include "data/crash_log.hpp"
#include "data/maintenance.hpp"
#include "main/crash_handler.hpp"
#include "main/display.hpp"
#include "main/launch_steps.hpp"
#include "manifest/manifest.hpp"
#include "platform/env.hpp"
#include "platform/proxy_env.hpp"
#include "platform/single_instance.hpp"
#include "platform/spawn.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/shell_internal.hpp"
#include "shell/shell_run.hpp"
#include "tray/tray.hpp"

namespace {

using namespace brivok;

constexpr size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  assets::AssetTable* table;
  bool failed = false;
};

void* generate_context(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  pthread_setname_np(pthread_self(), "brivok-context");
  try {
    (void)manifest::main_window();
    (void)manifest::security_policy();
    (void)manifest::default_icon_rgba();
    fill_embedded_assets(*job->table);
  } catch (const std::exception& e) {
    fatal_panic_hook(e.what());
    job->failed = true;
  }
  return nullptr;
}

// Builds the application context on a thread with an 8 MiB stack and waits.
void create_context(assets::AssetTable& table) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  ContextJob job{&table};
  if (pthread_create(&thread, &attr, generate_context, &job) != 0) {
    pthread_attr_destroy(&attr);
    throw std::runtime_error("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::fprintf(stderr, "error while creating the generated context of the desktop application\n");
    std::exit(101);
  }
}

constexpr const char* kUsage =
    "Usage: brivok-desktop [OPTION]...\n"
    "Brivok Desktop: installs, configures, starts and watches the Brivok backend.\n"
    "\n"
    "Options:\n"
    "  --first-run               open the setup wizard\n"
    "  --background              start with the window hidden (used at log-on)\n"
    "  --clean-env venv|runtime  remove the data root's venv and/or runtime folder, then exit\n"
    "  -h, --help                show this help and exit\n"
    "\n"
    "With an instance already running, a launch only brings its window forward,\n"
    "says that it runs and where its window is, and exits with 0.\n"
    "\n"
    "Environment:\n"
    "  BRIVOK_ROOT         the data root (default: ~/.brivok)\n"
    "  BRIVOK_PYPI_MIRROR  package index for pip installs and version look-ups\n"
    "  BRIVOK_PYPI_URL     public package index for version look-ups\n";

[[noreturn]] void build_failed(const std::string& why) {
  std::string message = "error while building the desktop application (GTK/WebKitGTK): " + why;
  std::fprintf(stderr, "%s\n", message.c_str());
  write_crash_log(message, true);
  std::exit(1);
}

// Ctrl+C, SIGTERM and a hang-up (SIGHUP: the terminal that started the
// program was closed) take the tray's quit. A second Ctrl+C or SIGTERM while
// that quit runs ends the process at once. A hang-up is no second request:
// it may arrive more than once (the terminal sends it to its foreground
// process group, and the shell it ends sends it to its jobs again), and a
// launcher may pass the same hang-up on as SIGTERM. A program started with
// SIGHUP ignored (nohup) keeps ignoring it.
//
// The signals are blocked from the start of the program on, so every thread
// it starts has them blocked, and they are read from a signalfd in the main
// loop; a thread that a library started with them unblocked (before main, as
// the web engine's allocator does, or with a mask of its own) takes them
// through a handler that passes them on through a pipe read beside it. Both
// are in place before the single-instance files are made: a signal that such
// a thread took with the default action would end the process with the files
// left. A signal that comes before the window exists ends the program before
// it opens the display (quit_before_the_window); one that comes later waits
// for the main loop (a launch that hands over or cleans up passes it over:
// it ends with 0 all the same).
// The web engine's helper processes inherit the mask: a terminal's Ctrl+C or
// hang-up, which goes to its whole foreground process group, leaves them
// running, so the window keeps its page while the quit runs and shows why
// when the quit is refused. (A helper that died there would be started again
// by the engine, which ends the program with a fatal error when the new one
// dies at once.) The program's own children start with an empty mask
// (platform::spawn).
ShellApp* g_quit_app = nullptr;

// What began the quit in progress.
enum class QuitCause { None, Request, HangUp };
std::atomic<QuitCause> g_quitting{QuitCause::None};

// SIGINT and SIGTERM, and SIGHUP unless the program was started ignoring it.
const sigset_t& quit_signal_set() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    struct sigaction hup {};
    if (::sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler != SIG_IGN) sigaddset(&s, SIGHUP);
    return s;
  }();
  return set;
}

// Signals read before the program could take them (nothing runs the main
// loop that early; kept all the same): taken once it can.
std::vector<int> g_early_quit_signals;

void on_quit_signal(int sig) {
  if (!g_quit_app) {
    g_early_quit_signals.push_back(sig);
    return;
  }
  const QuitCause running = g_quitting.load();
  if (running != QuitCause::None) {
    if (sig == SIGHUP || (sig == SIGTERM && running == QuitCause::HangUp)) {
      std::fprintf(stderr, "[quit] SIG%s: the quit is already under way\n", sigabbrev_np(sig));
      std::fflush(stderr);
      return;
    }
    std::fprintf(stderr, "[quit] SIG%s again: ending now\n", sigabbrev_np(sig));
    std::fflush(nullptr);
    platform::SingleInstance::release_current();
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    std::raise(sig);
    return;
  }
  g_quitting = sig == SIGHUP ? QuitCause::HangUp : QuitCause::Request;
  std::fprintf(stderr, "[quit] SIG%s: stopping the backends this program started\n", sigabbrev_np(sig));
  std::fflush(stderr);
  quit_program(*g_quit_app, [](const std::string& message) {
    std::fprintf(stderr, "[quit] %s\n", message.c_str());
    std::fflush(stderr);
    g_quitting = QuitCause::None;
  });
}

// Where the quit signals are read: the signalfd, and the pipe that the
// handler of threads with them unblocked writes each one's number into.
int g_signal_fd = -1;
int g_signal_pipe[2] = {-1, -1};

void pass_quit_signal_on(int sig) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(sig);
  (void)!::write(g_signal_pipe[1], &number, 1);
  errno = saved;
}

// Takes every quit signal that came (on_quit_signal); never waits.
void read_quit_signals() {
  signalfd_siginfo info;
  while (::read(g_signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    on_quit_signal(static_cast<int>(info.ssi_signo));
  unsigned char numbers[16];
  ssize_t n;
  while ((n = ::read(g_signal_pipe[0], numbers, sizeof numbers)) > 0)
    for (ssize_t i = 0; i < n; ++i) on_quit_signal(numbers[i]);
}

gboolean on_quit_signal_fd(gint, GIOCondition, gpointer) {
  read_quit_signals();
  return G_SOURCE_CONTINUE;
}

// First thing, before the program starts any thread (they inherit the mask).
void watch_quit_signals() {
  const sigset_t& quit_set = quit_signal_set();
  pthread_sigmask(SIG_BLOCK, &quit_set, nullptr);
  g_signal_fd = ::signalfd(-1, &quit_set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (g_signal_fd < 0) throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
  if (::pipe2(g_signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  g_unix_fd_add(g_signal_fd, G_IO_IN, on_quit_signal_fd, nullptr);
  g_unix_fd_add(g_signal_pipe[0], G_IO_IN, on_quit_signal_fd, nullptr);
  // For a thread that a library started with the signals unblocked; the
  // handler also replaces a disposition the program was started with
  // ignoring SIGINT or SIGTERM (as a command started with & has).
  struct sigaction sa {};
  sa.sa_handler = pass_quit_signal_on;
  sa.sa_flags = SA_RESTART;
  sigfillset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    if (sigismember(&quit_set, sig)) ::sigaction(sig, &sa, nullptr);
}

// A quit asked for before the window exists ends the program there, before
// it opens the display or builds the web view: the terminal whose hang-up
// asks for it may take the display with it (a desktop session that ends),
// and the toolkit and the graphics stack do not survive a display that goes
// while they set up. The quit stops the backends as every quit does and runs
// the exit handler; when it cannot stop them, the start goes on and the
// window's quit takes the signal and shows why.
void quit_before_the_window(platform::SingleInstance& instance) {
  static bool left_to_the_window = false;
  if (left_to_the_window) return;
  read_quit_signals();
  if (g_early_quit_signals.empty()) return;
  std::fprintf(stderr, "[quit] SIG%s: stopping the backends this program started\n",
               sigabbrev_np(g_early_quit_signals.front()));
  std::fflush(stderr);
  const QuitCheck check = stop_backends_for_quit();
  if (!check.ok()) {
    std::fprintf(stderr, "[quit] %s\n", check.message().c_str());
    std::fflush(stderr);
    left_to_the_window = true;
    return;
  }
  on_app_exit();
  instance.release();
  std::fflush(nullptr);
  std::_Exit(0);
}

// The program can take the quit signals from here on.
void take_quit_signals(ShellApp& app) {
  g_quit_app = &app;
  for (int sig : g_early_quit_signals) on_quit_signal(sig);
  g_early_quit_signals.clear();
}

int app_main(int argc, char** argv) {
  install_crash_handler(argv[0]);
  platform::apply_loopback_proxy_bypass();

  std::vector<std::string> args(argv + 1, argv + argc);

  // Before the single-instance files exist.
  watch_quit_signals();

  // A second launch hands over to the running instance before anything else.
  platform::LaunchMessage hello;
  std::error_code ec;
  hello.cwd = std::filesystem::current_path(ec).string();
  hello.args = args;
  auto instance = platform::SingleInstance::acquire(manifest::kIdentifier, platform::runtime_dir(manifest::kIdentifier),
                                                    hello);
  const bool clean_env = parse_clean_env(args).any();
  if (instance.role() == platform::SingleInstance::Role::Handed) {
    // Empty when the running instance did not answer (which it says itself).
    if (!instance.answer().empty())
      std::fprintf(stderr, "%s\n", platform::already_running_text(instance.answer()).c_str());
    if (clean_env) std::fprintf(stderr, "Clean env failed: Brivok Desktop is running; quit it first\n");
    return 0;
  }
  // --clean-env opens no window: it runs before the toolkit starts, as the
  // running instance (so none starts on the folders meanwhile), and ends.
  if (run_clean_env_switch(args, cleanup_old_environment)) {
    std::fflush(nullptr);
    return 0;
  }

  if (::geteuid() == 0 && !std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"))
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  // The web view keeps its cache in the user's cache folder under the
  // program's name, and the graphics stack's shader cache goes there too,
  // not into a folder of the cache that every program shares. The stack
  // makes only the last folder of the path it is given: the program's folder
  // (and a cache folder a new account has not got yet) is made here, private
  // as a user's cache folders are.
  constexpr const char* kProgramName = "brivok-desktop";
  if (!std::getenv("MESA_SHADER_CACHE_DIR") && !std::getenv("MESA_GLSL_CACHE_DIR")) {
    const std::string cache = (std::filesystem::path(g_get_user_cache_dir()) / kProgramName).string();
    g_mkdir_with_parents(cache.c_str(), 0700);
    platform::set_own_env("MESA_SHADER_CACHE_DIR", cache);
  }

  ShellApp app(args);
  create_context(app.state().assets);

  quit_before_the_window(instance);
  release_instance_when_display_is_lost();
  if (!gtk_init_check(&argc, &argv)) {
    // A display that went with the terminal whose hang-up asked to quit
    // meanwhile is no failure of the start.
    quit_before_the_window(instance);
    build_failed("cannot open the display");
  }
  // A second launch learns at once where the window is (the display is
  // open), whether the window is still being made or the main thread is
  // busy: its answer comes from a thread of its own. The second launch's
  // folder and arguments are not used: "main" comes forward when the main
  // loop gets to it (an idle source: the loop may not run yet, and a call
  // made on the main context before it runs would run on that thread).
  instance.answer_launches(instance_answer(), [&app](const platform::LaunchMessage&) {
    g_idle_add(
        [](gpointer a) -> gboolean {
          static_cast<ShellApp*>(a)->show_main();
          return G_SOURCE_REMOVE;
        },
        &app);
  });
  g_set_prgname(kProgramName);
  g_set_application_name("Brivok");

  ShellOptions opts;
  for (const auto& a : args)
    if (a == "--automation") opts.automation = true;
  opts.bench_echo = std::getenv("BRIVOK_BENCH_ECHO") != nullptr;
  quit_before_the_window(instance);
  start_shell(app, opts);

  // A quit from here on waits for the launch steps below.
  LAUNCH_STEPS_PENDING = true;
  take_quit_signals(app);

  struct Setup {
    ShellApp* app;
    std::vector<std::string> args;
  };
  static Setup setup{&app, args};
  g_idle_add(
      [](gpointer) -> gboolean {
        try {
          run_launch_steps(*setup.app, setup.args);
        } catch (const std::exception& e) {
          fatal_panic_hook(std::string("Failed to setup app: ") + e.what());
          std::exit(101);
        }
        return G_SOURCE_REMOVE;
      },
      nullptr);

  // Known before an update can replace the program file under this process.
  const auto self_exe = platform::executable_path();
  int code = run_shell(app);
  on_app_exit();
  // The process ends with _Exit: its socket and lock file go here (a new
  // process of a restart must become the running instance, so before it).
  instance.release();
  if (restart_requested(app)) {
    platform::SpawnOptions restart;
    restart.argv.push_back(self_exe.value_or(argv[0]).string());
    restart.argv.insert(restart.argv.end(), args.begin(), args.end());
    restart.new_session = true;
    restart.stdout_fd = STDOUT_FILENO;
    restart.stderr_fd = STDERR_FILENO;
    auto pid = platform::spawn(restart);
    if (!pid.ok()) std::fprintf(stderr, "restart failed: %s\n", pid.error().c_str());
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--crash-box") == 0) return run_crash_box(argc, argv);
  // Before the display, the running instance or anything else: a command
  // line that cannot be right is an error of its own.
  if (auto why = command_line_error(std::vector<std::string>(argv + 1, argv + argc))) {
    std::fprintf(stderr, "brivok-desktop: %s\n\n%s", why->c_str(), kUsage);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  try {
    return app_main(argc, argv);
  } catch (const std::exception& e) {
    fatal_panic_hook(e.what());
    return 101;
  }
}
