"""A connect is one attempt and the user's last choice wins: a cancelled slow connect
leaves the page on none, a slow login check overtaken by a connect to B leaves it on B,
a login screen left while its login is under way keeps A and A's token, and leaving a
login screen keeps what was typed in a memory edit dialog and the chat composer. A
session ends only for the server that ended it: a late 401 of A after a login to B
leaves the page on B with B's token, A's sessions ending while a connect to B is under
way leave the page on B, and an expiry under B's login screen shows A's login screen
once B's is left; no token ever reaches a server that did not issue it. A suite of its
own, so that each stays well inside the tier's time for a suite on a loaded machine."""
import sys

from harness import Runner, parse_args
from suite_connection import attempts_end, login_left_while_under_way, login_screen_keeps_the_page, sessions_end


def main():
    opts = parse_args()
    runner = Runner()
    attempts_end(opts, runner)
    login_screen_keeps_the_page(opts, runner)
    login_left_while_under_way(opts, runner)
    sessions_end(opts, runner)
    return runner.finish("suite_attempts")


if __name__ == "__main__":
    sys.exit(main())
