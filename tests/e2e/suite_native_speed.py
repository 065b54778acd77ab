"""The window keeps answering while long synchronous commands run: a page
command (answered on the main loop) comes back promptly during a large local
export and during a diagnostic bundle, and the export still completes."""
import os
import sys

from harness import Program, Runner, check, free_port, parse_args

# Starts a long command without waiting for it, then times a main-loop
# command a few times while it runs.
PROBE = """
const [name, args, done] = arguments;
const B = window.__BRIVOK__;
let finished = null;
const long = B.invoke(name, args).then((v) => { finished = {ok: true}; }, (e) => { finished = {ok: false, e: String(e)}; });
(async () => {
  await new Promise((r) => setTimeout(r, 300));
  const lat = [];
  for (let i = 0; i < 5 && finished === null; i++) {
    const t0 = performance.now();
    await B.invoke('app:version', {});
    lat.push(performance.now() - t0);
    await new Promise((r) => setTimeout(r, 100));
  }
  const during = finished === null;
  await long;
  done({lat, during, finished});
})().catch((e) => done({error: String(e)}));
"""


def write_big(path, mib):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(block)


def main():
    opts = parse_args()
    runner = Runner()
    with Program(opts, workspace=True) as app:
        out = os.path.join(app.tmp, "out")
        os.makedirs(out)

        def probe(name, args):
            app.session.set_timeouts(300000)
            got = app.execute_async(PROBE, name, args)
            check("error" not in got, f"probe: {got}")
            check(got["finished"] and got["finished"]["ok"], f"{name} failed: {got}")
            check(got["during"] and got["lat"], f"{name} ended before the probes ran: {got}")
            # Generous against machine noise: a frozen loop waits for the whole command.
            check(max(got["lat"]) < 100, f"main-loop command latencies during {name}: {got['lat']}")

        def export_keeps_window_answering():
            write_big(os.path.join(app.workspace_dir(), "data", "sessions", "big.bin"), 200)
            probe("export_workspace_backup", {"workspaceId": "default", "outputDir": out, "includeUserdata": False,
                                              "includeMedia": False, "apiPort": free_port()})
            names = [n for n in os.listdir(out) if n.endswith(".zip")]
            check(len(names) == 1 and os.path.getsize(os.path.join(out, names[0])) > 200 << 20, f"archive: {names}")

        def bundle_keeps_window_answering():
            write_big(os.path.join(app.workspace_dir(), "logs", "big.log"), 200)
            dest = os.path.join(out, "bundle.zip")
            probe("export_diagnostic_bundle", {"workspaceId": "default", "destPath": dest})
            check(os.path.getsize(dest) > 200 << 20, "bundle size")

        runner.case("a large export leaves the window answering", export_keeps_window_answering)
        runner.case("a large diagnostic bundle leaves the window answering", bundle_keeps_window_answering)
    return runner.finish("suite_native_speed")


if __name__ == "__main__":
    sys.exit(main())
