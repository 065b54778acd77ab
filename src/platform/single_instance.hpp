// One running instance per user: the first instance holds a lock file and
// listens on a Unix socket (mode 0600) in the runtime folder; a later launch
// sends it its working folder and arguments, reads its answer (one line the
// running instance chooses) and ends.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brivok::platform {

struct LaunchMessage {
  std::string cwd;
  std::vector<std::string> args;
};

// $XDG_RUNTIME_DIR when set and usable, else the session's /run/user/<uid>
// when it is ours and private, else a per-user folder (0700) in /tmp (or the
// temp folder). None when none can be used safely.
std::optional<std::filesystem::path> runtime_dir(const std::string& app_id);

class SingleInstance {
 public:
  enum class Role {
    Primary,  // this process is the running instance
    Handed,   // another instance runs and received our message
  };
  // Takes the instance lock in `dir`, or hands `msg` to the running instance.
  // Without a usable folder the process runs as Primary without a socket.
  static SingleInstance acquire(const std::string& app_id, const std::optional<std::filesystem::path>& dir,
                                const LaunchMessage& msg);

  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  ~SingleInstance();

  Role role() const { return role_; }
  // Handed: the running instance's answer (without its line break); empty
  // when it did not answer.
  const std::string& answer() const { return answer_; }
  // The listening socket (-1 without one); readable when a launch arrives.
  int listen_fd() const { return listen_fd_; }
  std::filesystem::path socket_path() const { return socket_path_; }
  // Accepts one pending connection, reads its message and answers it with
  // `answer` (one line). None when the peer is another user (it gets no
  // answer), the message is malformed or nothing was pending.
  std::optional<LaunchMessage> accept_one(const std::string& answer = "");
  // From now on a thread of its own takes the launches: each gets `answer`
  // at once, whatever the main thread is busy with, and `on_launch` runs on
  // that thread with its message. The thread owns the socket (listen_fd()
  // is -1 then) and ends with the process; release() removes the socket's
  // file, so no launch reaches it after that. False when there is no socket
  // or no thread could be started.
  bool answer_launches(std::string answer, std::function<void(const LaunchMessage&)> on_launch);
  // Stops being the running instance: removes the socket and the lock file
  // (and the per-user folder in the temporary folder when that is where
  // they were), then drops the lock. Also on destruction, and when the
  // process ends through exit() while it is the running instance (a start
  // that fails leaves nothing).
  void release();
  // Releases the running instance of this process, if any (where the process
  // is about to end without its destructors or exit handlers).
  static void release_current();

 private:
  SingleInstance() = default;
  Role role_ = Role::Primary;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  bool own_dir_ = false;  // the folder is runtime_dir's last resort
  bool answering_ = false;  // answer_launches' thread owns the socket
  std::filesystem::path socket_path_;
  std::filesystem::path lock_path_;  // set while the lock is held
  std::string answer_;
};

// The running instance's answer to a second launch: where its window is
// (its pid, its display, and on X11 the display's access file when one is
// set), one line of JSON.
std::string encode_instance_answer(long pid, const std::string& display, const std::string& xauthority);
// What a second launch says, from that answer: that the program runs and
// where its window is; as much as the answer tells (an older instance
// answers "1").
std::string already_running_text(const std::string& answer);

std::string encode_launch_message(const LaunchMessage& m);
std::optional<LaunchMessage> decode_launch_message(const std::string& text);

}  // namespace brivok::platform
