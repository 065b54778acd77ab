// Layout faults of the shown view, as a list of texts (empty when it fits):
// - the document, the main column, the content area or the top bar scroll sideways;
// - an element reaches past the window or the content area;
// - an element reaches past a box around it (a card, a panel, a table cell: anything
//   with a border, a background or its own overflow), popups and canvases aside;
// - a pane inside the view scrolls sideways (code blocks and the node canvas aside);
// - a word is broken inside a heading, a table header, a button or a label, or
//   broken so often that its lines hold fewer than four letters;
// - a text cut with an ellipsis has no title to read it whole;
// - page content shows below the configuration's sticky save bar;
// - two cards side by side or one below the other touch (less than 4 px apart).
const faults = [];
const content = document.querySelector('.content');
const win = window.innerWidth;
const name = (e) => {
  const cls = [...e.classList].slice(0, 3).join('.');
  const id = e.id ? '#' + e.id : '';
  const text = (e.innerText || '').trim().replace(/\s+/g, ' ').slice(0, 40);
  return `${e.tagName.toLowerCase()}${id}${cls ? '.' + cls : ''}${text ? ` "${text}"` : ''}`;
};
const add = (kind, text) => { if (faults.length < 12) faults.push(`${kind}: ${text}`); };

for (const [k, sel] of [['document', null], ['main', '.main'], ['content', '.content'], ['topbar', '.topbar']]) {
  const e = sel ? document.querySelector(sel) : document.documentElement;
  if (e && e.scrollWidth > e.clientWidth + 1) add('scrolls sideways', `${k} ${e.scrollWidth} > ${e.clientWidth}`);
}
if (!content) return faults;

const cs = new Map();
const style = (e) => { let s = cs.get(e); if (!s) { s = getComputedStyle(e); cs.set(e, s); } return s; };
const visible = (e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0; };
const transparent = (c) => c === 'transparent' || /rgba\(.*,\s*0\)$/.test(c);
const isBox = (e) => {
  const s = style(e);
  return parseFloat(s.borderLeftWidth) > 0 || parseFloat(s.borderRightWidth) > 0 || !transparent(s.backgroundColor) ||
    s.overflowX !== 'visible' || e.tagName === 'TD' || e.tagName === 'TH';
};
// Parts that are meant to reach out or scroll: popups, canvases, code.
const EXEMPT = '.react-flow, pre, .menu-pop, [role=tooltip], .ctx-menu, canvas, svg, textarea';
const floating = (e, box) => {
  for (let x = e; x && x !== box; x = x.parentElement) {
    const p = style(x).position;
    if (p === 'absolute' || p === 'fixed') return true;
  }
  return false;
};
const right = content.getBoundingClientRect().right;
const all = [...content.querySelectorAll('*')].filter((e) => !e.closest(EXEMPT) && visible(e));
const seen = new Set();
for (const e of all) {
  const r = e.getBoundingClientRect();
  if (r.right > Math.min(right, win) + 1 && style(e).position !== 'fixed') {
    add('past the window', `${name(e)} ${Math.round(r.right)} > ${Math.round(Math.min(right, win))}`);
    continue;
  }
  for (let box = e.parentElement; box && box !== content; box = box.parentElement) {
    if (!isBox(box)) continue;
    const br = box.getBoundingClientRect();
    const sx = style(box).overflowX;
    if (sx === 'auto' || sx === 'scroll') break;  // a scrolling pane: checked below
    if (r.right > br.right + 1 && !floating(e, box) && !seen.has(box)) {
      seen.add(box);
      add('past its box', `${name(e)} ends at ${Math.round(r.right)}, ${name(box)} at ${Math.round(br.right)}`);
    }
    break;
  }
}
for (const e of all) {
  const sx = style(e).overflowX;
  if ((sx === 'auto' || sx === 'scroll') && e.scrollWidth > e.clientWidth + 1)
    add('pane scrolls sideways', `${name(e)} ${e.scrollWidth} > ${e.clientWidth}`);
}

// Words broken across lines.
const WHOLE = 'th, button, label, h1, h2, h3, h4, .btn, .pill, .beta, .tab, summary';
const walker = document.createTreeWalker(content, NodeFilter.SHOW_TEXT);
const range = document.createRange();
let checked = 0;
for (let n = walker.nextNode(); n && checked < 4000; n = walker.nextNode()) {
  const el = n.parentElement;
  if (!el || el.closest(EXEMPT + ', code, .st-log') || !visible(el)) continue;
  const re = /[A-Za-z][A-Za-z0-9_.:/@-]*[A-Za-z0-9]/g;
  for (let m = re.exec(n.data); m; m = re.exec(n.data)) {
    checked++;
    range.setStart(n, m.index);
    range.setEnd(n, m.index + m[0].length);
    const tops = new Set([...range.getClientRects()].filter((q) => q.width > 0).map((q) => Math.round(q.top)));
    if (tops.size < 2) continue;
    const whole = el.closest(WHOLE);
    if ((whole && /^[A-Za-z]+$/.test(m[0])) || m[0].length / tops.size < 4) {
      add('word broken', `"${m[0]}" on ${tops.size} lines in ${name(whole || el)}`);
    }
  }
}

// Cut texts without a title.
for (const e of all) {
  const s = style(e);
  if (s.textOverflow === 'ellipsis' && e.scrollWidth > e.clientWidth + 1 && !e.closest('[title]'))
    add('cut without a title', name(e));
}

// The sticky save bar ends at the content area's lower edge while the content scrolls.
const bar = content.querySelector('.cfg-footer');
if (bar && content.scrollHeight > content.clientHeight + 40 && content.scrollTop + content.clientHeight < content.scrollHeight - 40) {
  const cr = content.getBoundingClientRect();
  const inner = cr.top + content.clientTop + content.clientHeight;
  const gap = inner - bar.getBoundingClientRect().bottom;
  if (gap > 1) add('content below the save bar', `${Math.round(gap)} px`);
}
// Cards that touch.
for (const p of content.querySelectorAll('.panel')) {
  const n = p.nextElementSibling;
  if (!n || !n.classList.contains('panel') || !visible(p) || !visible(n)) continue;
  const a = p.getBoundingClientRect();
  const b = n.getBoundingClientRect();
  if (Math.max(b.top - a.bottom, b.left - a.right) < 4) add('cards touch', `${name(p)} and ${name(n)}`);
}
return faults;
