"""A person's terminal for the script tests: an interactive bash with job
control on a pseudo-terminal, the controlling process of a session of its
own. What the terminal shows is kept until it is closed."""
import os
import pty
import re
import select
import signal
import threading
import time


class Terminal:
    def __init__(self, cwd, env, prefix=()):
        """`prefix`: a command that runs the shell (one that starts it as
        another user)."""
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(cwd)
                argv = [*prefix, "/bin/bash", "--norc", "--noprofile", "-i"]
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        self.out = b""
        self.shell_status = None
        self.changed = threading.Condition()
        self.wake_r, self.wake_w = os.pipe()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            ready, _, _ = select.select([self.master, self.wake_r], [], [])
            data = b""
            if self.master in ready and self.wake_r not in ready:
                try:
                    data = os.read(self.master, 65536)
                except OSError:
                    pass
            with self.changed:
                if not data:
                    self.reader_done = True
                    self.changed.notify_all()
                    return
                self.out += data
                self.changed.notify_all()

    reader_done = False

    def type(self, line):
        os.write(self.master, line.encode() + b"\n")

    def wait_for(self, pattern, limit):
        """The first match of the bytes `pattern` in what the terminal
        showed; None when nothing more can come or `limit` seconds passed."""
        deadline = time.monotonic() + limit
        with self.changed:
            while True:
                found = re.search(pattern, self.out)
                if found or self.reader_done:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.changed.wait(left)

    def text(self):
        """What the terminal showed, without its colour and mode sequences."""
        with self.changed:
            return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", self.out.decode(errors="replace"))

    def close(self):
        """Closes the terminal as its window is closed: the master goes, and
        the session is hung up."""
        if self.master is None:
            return
        os.write(self.wake_w, b"x")
        self.reader.join()
        os.close(self.master)
        self.master = None
        os.close(self.wake_r)
        os.close(self.wake_w)

    def shell_ended(self):
        if self.shell_status is None and os.waitpid(self.pid, os.WNOHANG)[0] == self.pid:
            self.shell_status = "ended"
        return self.shell_status is not None

    def end(self):
        """Kills whatever still runs in the terminal's session (a stopped job
        too) and the shell, then closes the terminal."""
        for p in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{p}/stat") as f:
                    session = int(f.read().rsplit(")", 1)[1].split()[3])
            except (OSError, IndexError, ValueError):
                continue
            if session == self.pid:
                try:
                    os.kill(int(p), signal.SIGKILL)
                except OSError:
                    pass
        if not self.shell_ended():
            os.waitpid(self.pid, 0)
            self.shell_status = "killed"
        self.close()
