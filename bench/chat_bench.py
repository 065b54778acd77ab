"""Chat benchmarks in the real window against the fake backend (run through
run_chat_bench.sh: a private network namespace, so the fake may take 18901).

1. Streaming: 20,000 text_delta events sent as fast as the fake can. The time
   from the send to the whole answer on screen, beside a bare reader of the
   same stream in the same page (fetch, read every chunk, decode); and the
   longest gap between animation frames meanwhile (a blocked frame).
2. Long conversation: 5,000 cached messages; the time from a click on the
   conversation to its last message on screen, and the web engine's memory.
"""
import argparse
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Program, wait_until  # noqa: E402
from shell_bench import rss_kib  # noqa: E402

N_DELTAS = 20000

BARE = """
const [n, done] = arguments;
let maxGap = 0, last = performance.now(), running = true;
const tick = (t) => { maxGap = Math.max(maxGap, t - last); last = t; if (running) requestAnimationFrame(tick); };
requestAnimationFrame((t) => { last = t; requestAnimationFrame(tick); });
const t0 = performance.now();
fetch('http://127.0.0.1:18901/api/chat', {method: 'POST', headers: {'Content-Type': 'application/json'},
  body: JSON.stringify({message: 'bare', conversation_id: 'bench-bare-' + n})})
  .then(async (r) => {
    const reader = r.body.getReader();
    const dec = new TextDecoder();
    let text = '';
    for (;;) {
      const {value, done: end} = await reader.read();
      if (end) break;
      text += dec.decode(value, {stream: true});
    }
    const ms = performance.now() - t0;
    running = false;
    done({ms, bytes: text.length, maxGap});
  }, (e) => done({error: String(e)}));
"""

VIEW = """
const [n, done] = arguments;
const want = 'w' + (n - 1);
const ta = document.querySelector('[data-testid=chat-input]');
Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(ta, 'bench');
ta.dispatchEvent(new Event('input', {bubbles: true}));
let maxGap = 0, last = performance.now(), running = true;
const tick = (t) => { maxGap = Math.max(maxGap, t - last); last = t; if (running) requestAnimationFrame(tick); };
requestAnimationFrame((t) => { last = t; requestAnimationFrame(tick); });
const t0 = performance.now();
document.querySelector('[data-testid=chat-send]').click();
// Checked once per frame (cheap until the answer reports it ended), so the
// measurement itself does not load the page.
const check = () => {
  const rows = document.querySelectorAll('[data-role=assistant]');
  const m = rows[rows.length - 1];
  const a = m && m.dataset.streaming === '0' && m.querySelector('[data-testid=chat-answer]');
  if (a && a.textContent.trimEnd().endsWith(want)) {
    const ms = performance.now() - t0;
    running = false;
    done({ms, maxGap, chars: a.textContent.length});
    return;
  }
  requestAnimationFrame(check);
};
requestAnimationFrame(check);
"""

OPEN_LONG = """
const [id, lastText, done] = arguments;
const t0 = performance.now();
document.querySelector('[data-conv-id="' + id + '"]').click();
const check = () => {
  const rows = document.querySelectorAll('[data-testid=chat-messages] [data-role]');
  const hit = Array.from(rows).some((r) => r.textContent.includes(lastText));
  if (hit) { requestAnimationFrame(() => done({ms: performance.now() - t0, rows: rows.length})); return; }
  setTimeout(check, 1);
};
check();
"""


def web_processes():
    """The web engine's content processes of this namespace."""
    out = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open(f"/proc/{p}/comm") as f:
                    if f.read().strip() == "WebKitWebProces":
                        out.append(int(p))
            except OSError:
                pass
    return out


def long_conversation(n):
    now = int(time.time() * 1000)
    msgs = []
    for i in range(n):
        role = "user" if i % 2 == 0 else "assistant"
        text = (f"问题 {i}：这个函数为什么慢？" if role == "user"
                else f"回答 {i}：**原因**是每次循环都重新分配内存。可以先预留容量，再 `push`。\n\n- 第一点\n- 第二点")
        msgs.append({"id": f"m{i}", "role": role, "content": text, "timestamp": now - (n - i) * 1000})
    return msgs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--artifacts", default="bench/artifacts")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--messages", type=int, default=5000)
    ap.add_argument("--skip-stream", action="store_true")
    a = ap.parse_args()
    with Program(a, workspace=True, backend=True, knobs={"chat_deltas": N_DELTAS}) as app:
        app.wait_backend()
        app.navigate("#/chat")
        wait_until(lambda: app.execute("return !!document.querySelector('[data-testid=chat-view]');"), timeout=60,
                   what="the chat view")
        rss0 = max((rss_kib(p) for p in web_processes()), default=0) / 1024
        app.session.set_timeouts(280000)
        app.session.timeout = 300
        bare, view, gaps, bare_gaps = [], [], [], []
        for i in range(0 if a.skip_stream else a.runs):
            r = app.execute_async(BARE, i)
            if "error" in r:
                raise RuntimeError(r["error"])
            bare.append(r["ms"])
            bare_gaps.append(r["maxGap"])
            app.execute("document.querySelector('[data-testid=chat-new]').click();")
            time.sleep(0.3)
            r = app.execute_async(VIEW, N_DELTAS)
            view.append(r["ms"])
            gaps.append(r["maxGap"])
            time.sleep(0.5)
        if not a.skip_stream:
            b, v = statistics.median(bare), statistics.median(view)
            print(f"stream of {N_DELTAS} text_delta events: bare reader median {b:.0f} ms, "
              f"chat view (whole answer shown) median {v:.0f} ms over {a.runs} runs")
            print(f"ratio: {v / b:.2f}x (target <= 1.3x); longest frame gap {max(gaps):.0f} ms (target <= 50 ms); "
              f"runs bare {[round(x) for x in bare]} view {[round(x) for x in view]} gaps {[round(x) for x in gaps]}; "
              f"longest frame gap of the bare reader {[round(x) for x in bare_gaps]}")
            # Each view run follows its own bare run: their ratio is steadier
            # than the ratio of the medians while the machine's speed drifts.
            paired = statistics.median(x / y for x, y in zip(view, bare))
            print(f"paired: median of each run's view/bare ratio {paired:.2f}x, "
                  f"median extra time {statistics.median(x - y for x, y in zip(view, bare)):.0f} ms")

        # A conversation of N cached messages, opened from another one.
        t_start = time.time()
        msgs = long_conversation(a.messages)
        conv = {"id": "bench-long", "title": "长对话", "lastMessage": "", "timestamp": int(time.time() * 1000) - 10**7,
                "messageCount": a.messages, "status": "completed"}
        app.execute("""
          const [conv, msgs] = arguments;
          const list = JSON.parse(localStorage.getItem('chat_conversations') || '[]').filter((c) => !c.id.startsWith('bench-'));
          list.push(conv, {...conv, id: 'bench-short', title: '短对话', messageCount: 2});
          localStorage.setItem('chat_msgs_bench-short', JSON.stringify(JSON.parse(msgs).slice(0, 2)));
          localStorage.setItem('chat_conversations', JSON.stringify(list));
          localStorage.setItem('chat_msgs_' + conv.id, msgs);
          // Reloaded in the same turn: a late write of the page's own list (a title arriving) cannot undo the seed.
          location.reload();
        """, conv, json.dumps(msgs, ensure_ascii=False))
        print(f"seeded {a.messages} messages ({time.time() - t_start:.1f} s)", flush=True)
        time.sleep(1)
        wait_until(lambda: app.execute("return document.getElementById('boot') === null && !!window.__BRIVOK__;"),
                   timeout=60, what="the page after reload")
        app.navigate("#/chat")
        wait_until(lambda: app.execute("return !!document.querySelector('[data-conv-id=\"bench-long\"]');"), timeout=60,
                   what="the long conversation in the list")
        print(f"reloaded ({time.time() - t_start:.1f} s)", flush=True)
        rss_reloaded = max((rss_kib(p) for p in web_processes()), default=0) / 1024
        opens = []
        other = "bench-short"
        for _ in range(a.runs):
            app.execute("document.querySelector('[data-conv-id=\"' + arguments[0] + '\"]').click();", other)
            time.sleep(0.5)
            print("list:", app.execute("return [...document.querySelectorAll('[data-conv-id]')].map((e) => e.dataset.convId);"), flush=True)
            r = app.execute_async(OPEN_LONG, "bench-long", f"回答 {a.messages - 1}：")
            opens.append(r["ms"])
            time.sleep(0.5)
        time.sleep(1)
        rss = max((rss_kib(p) for p in web_processes()), default=0) / 1024
        print(f"open a conversation of {a.messages} cached messages: median {statistics.median(opens):.0f} ms "
              f"(target < 300 ms), runs {[round(x) for x in opens]}")
        print(f"web content process resident memory: {rss:.0f} MiB (target < 300 MiB); "
              f"{rss0:.0f} MiB with the chat view open before the benchmark, {rss_reloaded:.0f} MiB after the reload "
              f"with the long conversation cached, before it opened")


if __name__ == "__main__":
    main()
