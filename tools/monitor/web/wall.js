// The wall: a tile per source, updated from the server's push channel
// (/events, Server-Sent Events); a source's own page at /source/ID.
'use strict';

const match = /^\/source\/(\d+)$/.exec(location.pathname);
const focus = match ? Number(match[1]) : -1;
// What the page did, for whoever looks (tests, benchmarks): messages taken
// and pictures shown per source id.
window.wallStats = { messages: 0, pictures: {} };

const tiles = new Map();
const $ = (id) => document.getElementById(id);
const fmt = (v, digits = 1) => (v === null || v === undefined || !isFinite(v) ? '-' : Number(v).toFixed(digits));

function el(tag, cls, parent) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (parent) parent.appendChild(e);
  return e;
}

// A picture element that asks for the next picture only when the last one
// has loaded, so a slow page never queues pictures.
function picture(img, id) {
  const p = { img, shown: 0, wanted: 0, busy: false };
  img.addEventListener('load', () => {
    p.busy = false;
    window.wallStats.pictures[id] = (window.wallStats.pictures[id] || 0) + 1;
    if (p.wanted !== p.shown) p.load();
  });
  img.addEventListener('error', () => { p.busy = false; });
  p.load = () => {
    if (p.busy || !p.wanted) return;
    p.busy = true;
    p.shown = p.wanted;
    img.src = '/picture/' + id + '?n=' + p.wanted;
  };
  p.offer = (n) => { p.wanted = n; p.load(); };
  return p;
}

function makeTile(s) {
  const tile = el('article', 'tile', $('wall'));
  tile.dataset.id = s.id;
  const a = el('a', '', tile);
  a.href = '/source/' + s.id;
  const shot = el('div', 'shot', a);
  const img = el('img', '', shot);
  img.alt = s.name;
  const badge = el('span', 'badge', shot);
  const name = el('div', 'name', a);
  const figs = el('div', 'figs', tile);
  const loud = el('div', 'figs', tile);
  const meters = el('div', 'meters', tile);
  const t = { tile, badge, name, figs, loud, meters, pic: picture(img, s.id) };
  tiles.set(s.id, t);
  return t;
}

function meters(box, peaks) {
  while (box.children.length > peaks.length) box.lastChild.remove();
  while (box.children.length < peaks.length) { const m = el('div', 'meter', box); el('i', '', m); }
  peaks.forEach((db, c) => {
    const bar = box.children[c].firstChild;
    const level = db === null ? 0 : Math.max(0, Math.min(1, (db + 60) / 60));
    bar.style.height = (level * 100).toFixed(1) + '%';
    bar.classList.toggle('hot', db !== null && db > -1);
  });
}

function loudnessText(s) {
  if (!s.loudness || !s.loudness.length) return 'no audio';
  const pairs = s.loudness.map((l) => `M ${fmt(l.m)} S ${fmt(l.s)} I ${fmt(l.i)}`).join(' | ');
  const tp = (s.true_peak || []).map((v) => fmt(v)).join('/');
  return `${pairs} LUFS  TP ${tp} dBTP`;
}

function figuresText(s) {
  const rate = `${fmt(s.pictures_per_s, 2)}/s` + (s.nominal ? ` of ${fmt(s.nominal, 2)}` : '');
  const av = s.av_offset_ms === null ? '' : `  A/V ${fmt(s.av_offset_ms)} ms`;
  return `${rate}  dropped ${s.dropped}  changes ${s.connection_changes}  last ${fmt(s.since_last_picture_s)} s${av}`;
}

function updateTile(s) {
  const t = tiles.get(s.id) || makeTile(s);
  t.tile.dataset.state = s.state;
  t.badge.textContent = s.state.replace(/_/g, ' ');
  t.name.textContent = s.name;
  t.name.title = s.name + (s.address ? ' at ' + s.address : '');
  t.figs.textContent = figuresText(s);
  t.loud.textContent = loudnessText(s);
  meters(t.meters, s.audio_peak_dbfs || []);
  if (s.picture) t.pic.offer(s.picture);
  t.seen = true;
}

function graph(box, title, values, unit) {
  const g = el('div', 'graph', box);
  const finite = values.filter((v) => v !== null && isFinite(v));
  const last = finite.length ? finite[finite.length - 1] : null;
  el('div', '', g).textContent = `${title}: ${fmt(last, 2)} ${unit}`;
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('viewBox', '0 0 300 100');
  svg.setAttribute('preserveAspectRatio', 'none');
  g.appendChild(svg);
  if (finite.length < 2) return;
  let lo = Math.min(...finite), hi = Math.max(...finite);
  if (hi - lo < 1e-9) { lo -= 1; hi += 1; }
  const points = values.map((v, i) => (v === null || !isFinite(v) ? null :
    `${(i * 300 / Math.max(1, values.length - 1)).toFixed(1)},${(100 - (v - lo) * 100 / (hi - lo)).toFixed(1)}`));
  const line = document.createElementNS('http://www.w3.org/2000/svg', 'polyline');
  line.setAttribute('points', points.filter((p) => p).join(' '));
  svg.appendChild(line);
}

let big = null;
function updatePage(s, history) {
  $('title').textContent = s.name;
  if (!big) big = picture($('big'), s.id);
  if (s.picture) big.offer(s.picture);
  const facts = [
    ['state', s.state], ['address', s.address || '-'], ['connections', s.connections],
    ['pictures', `${fmt(s.pictures_per_s, 2)}/s (nominal ${fmt(s.nominal, 2)})`],
    ['received / dropped', `${s.received} / ${s.dropped}`], ['connection changes', s.connection_changes],
    ['since the last picture', `${fmt(s.since_last_picture_s, 1)} s`],
    ['A/V offset', s.av_offset_ms === null ? '-' : `${fmt(s.av_offset_ms)} ms`],
    ['audio peak', (s.audio_peak_dbfs || []).map((v) => fmt(v)).join(' / ') + ' dBFS'],
    ['loudness', loudnessText(s)],
    ['loudness range', (s.loudness || []).map((l) => fmt(l.lra)).join(' / ') + ' LU'],
  ];
  const box = $('facts');
  box.textContent = '';
  for (const [k, v] of facts) { const d = el('div', '', box); el('b', '', d).textContent = k; d.append(String(v)); }
  const graphs = $('graphs');
  graphs.textContent = '';
  if (!history) return;
  graph(graphs, 'pictures per second', history.pictures_per_s, '/s');
  graph(graphs, 'pictures dropped', history.dropped, '');
  graph(graphs, 'short-term loudness', history.short_term_lufs, 'LUFS');
  graph(graphs, 'seconds since the last picture', history.since_last_picture_s, 's');
}

function take(message) {
  const state = JSON.parse(message.data);
  window.wallStats.messages += 1;
  if (focus >= 0) {
    const s = state.sources.find((x) => x.id === focus);
    if (s) updatePage(s, state.history);
    else $('title').textContent = 'no such source (any more)';
    return;
  }
  for (const t of tiles.values()) t.seen = false;
  state.sources.forEach(updateTile);
  for (const [id, t] of tiles) if (!t.seen) { t.tile.remove(); tiles.delete(id); }
}

function start() {
  if (focus >= 0) { $('wall').hidden = true; $('page').hidden = false; }
  const events = new EventSource('/events' + (focus >= 0 ? '?source=' + focus : ''));
  events.onmessage = take;
  events.onopen = () => { $('link').textContent = 'live'; $('link').classList.add('up'); };
  events.onerror = () => { $('link').textContent = 'reconnecting'; $('link').classList.remove('up'); };
}

start();
