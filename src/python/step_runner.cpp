/*
 * Runs one child with its stdout and stderr on pipes. Two reader threads push sanitized chunks
 * into a shared ChunkChannel, and the calling thread forwards each chunk to the callback and the
 * log while it polls for the child's exit. A third pipe acts as a stop signal: one byte written to
 * it wakes both readers, which then close their read ends and leave as senders. After the child
 * exits, the pipes get kPipeDrainGrace to close before the readers are stopped and joined and the
 * channel is emptied.
 */
#include "python/step_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/fsutil.hpp"
#include "platform/spawn.hpp"

namespace brivok::python {

namespace {

// Unbounded channel: many senders, one receiver; closed when every sender is gone.
class ChunkChannel {
 public:
  explicit ChunkChannel(int senders) : senders_(senders) {}
  void send(std::string s) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(s));
    cv_.notify_one();
  }
  void drop_sender() {
    std::lock_guard lk(mu_);
    --senders_;
    cv_.notify_one();
  }
  enum class Got { Chunk, Closed, Timeout };
  Got recv(std::string& out, std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    // Wakes on a new chunk or when the last sender leaves; queued chunks are handed out before
    // Closed is reported, so nothing that was sent is lost.
    cv_.wait_for(lk, wait, [&] { return !q_.empty() || senders_ == 0; });
    if (!q_.empty()) {
      out = std::move(q_.front());
      q_.pop_front();
      return Got::Chunk;
    }
    return senders_ == 0 ? Got::Closed : Got::Timeout;
  }
  bool try_recv(std::string& out) {
    std::lock_guard lk(mu_);
    if (q_.empty()) return false;
    out = std::move(q_.front());
    q_.pop_front();
    return true;
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return senders_ == 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  int senders_;
};

// Reads until end of stream, a read error or the stop signal.
void pipe_reader_thread(int fd, int stop_fd, std::shared_ptr<ChunkChannel> ch) {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // Blocks until the child's pipe or the stop pipe is ready; the stop byte is never read, so it
    // stays readable for both readers.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Data on the child's pipe takes precedence over the stop byte: a reader stops only when a
    // poll finds its own pipe without data.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      ch->send(sanitize_utf8(std::string(buf, static_cast<size_t>(n))));
      continue;
    }
    if (fds[1].revents) break;
  }
  ::close(fd);
  // The sender is dropped only after the fd is closed, so the receiver sees Closed only once both
  // readers are done.
  ch->drop_sender();
}

void close_pair(int p[2]) {
  if (p[0] >= 0) ::close(p[0]);
  if (p[1] >= 0) ::close(p[1]);
}

}  // namespace

Result<int> run_logged_steps(const ChildCommand& cmd, const std::string& label, std::string& log,
                             const ChunkCallback& callback) {
  callback("\n=== " + label + " ===\n");
  log += "=== " + label + " ===\n";

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, stop_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    std::string e = platform::errno_text(errno);
    // Pairs that were never created still hold -1, which close_pair skips.
    close_pair(out_pipe);
    close_pair(err_pipe);
    close_pair(stop_pipe);
    return err(label + " failed to start: " + e);
  }
  platform::SpawnOptions opts;
  opts.argv.push_back(cmd.program.native());
  opts.argv.insert(opts.argv.end(), cmd.args.begin(), cmd.args.end());
  opts.env = cmd.env;
  opts.stdout_fd = out_pipe[1];
  opts.stderr_fd = err_pipe[1];
  auto pid = platform::spawn(opts);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!pid.ok()) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    close_pair(stop_pipe);
    return err(label + " failed to start: " + pid.error());
  }

  auto ch = std::make_shared<ChunkChannel>(2);
  std::thread out_reader, err_reader;
  try {
    out_reader = std::thread(pipe_reader_thread, out_pipe[0], stop_pipe[0], ch);
    err_reader = std::thread(pipe_reader_thread, err_pipe[0], stop_pipe[0], ch);
  } catch (const std::system_error& e) {
    // The reader that did start is stopped; the child is left to run out.
    (void)!::write(stop_pipe[1], "x", 1);
    if (out_reader.joinable()) out_reader.join();
    else ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    close_pair(stop_pipe);
    // A detached thread reaps the child later, so it does not linger as a zombie.
    std::thread([p = *pid] {
      int st;
      while (::waitpid(p, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return err(label + " failed to start: " + e.what());
  }

  auto deliver = [&](const std::string& chunk) {
    callback(chunk);
    log += chunk;
  };

  std::optional<int> status;
  std::string chunk;
  for (;;) {
    // After each 120 ms without a chunk, the loop checks whether the child has exited; chunks that
    // arrive are always delivered first.
    auto got = ch->recv(chunk, std::chrono::milliseconds(120));
    if (got == ChunkChannel::Got::Chunk) {
      deliver(chunk);
      continue;
    }
    // Closed means both readers have finished; the child's status is then collected by the
    // blocking wait below.
    if (got == ChunkChannel::Got::Closed) break;
    int st = 0;
    pid_t r = ::waitpid(*pid, &st, WNOHANG);
    if (r == *pid) {
      status = st;
      break;
    }
  }
  if (!status) {
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(*pid, &st, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
      std::string e = platform::errno_text(errno);
      // The readers end by themselves; they own their pipe ends and the channel.
      out_reader.detach();
      err_reader.detach();
      return err(label + " wait failed: " + e);
    }
    status = st;
  }

  // The child is gone: deliver what is still in the pipes. A process it left
  // behind may hold them open; it gets a grace period, then the readers stop.
  auto deadline = std::chrono::steady_clock::now() + kPipeDrainGrace;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    // If a background process left by the child still holds stdout, its output keeps being
    // delivered for up to 2000 ms, and then the readers are stopped.
    if (now >= deadline) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    auto got = ch->recv(chunk, std::min(left, std::chrono::milliseconds(120)));
    if (got == ChunkChannel::Got::Chunk) deliver(chunk);
    else if (got == ChunkChannel::Got::Closed) break;
  }
  if (!ch->closed()) (void)!::write(stop_pipe[1], "x", 1);
  out_reader.join();
  err_reader.join();
  close_pair(stop_pipe);
  while (ch->try_recv(chunk)) deliver(chunk);
  log += "\n\n";
  // A non-zero exit is answered as a code, and a child ended by a signal gives 128 plus the
  // signal.
  return exit_code_of(*status);
}

}  // namespace brivok::python
