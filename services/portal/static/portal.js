/* Customer pages: voucher entry, coin purchase, time left, adding time, pausing.
   A module (strict, deferred, own scope) in plain ES2017, no build step.
   Server text reaches the page only through textContent. */
const $ = (id) => document.getElementById(id);
const ds = document.body.dataset;
const page = ds.page;
const POLL_MS = 2000;     // an unpolled coin session is dropped after 15 s
const SESSION_MS = 30000; // resync of the time left
const FETCH_MS = 8000;    // a hung request must not outlive that 15 s window
const DONE_RETRY_MS = 2000, DONE_RETRY_FOR_MS = 120000; // the box keeps a paid session it cannot finish yet
const LINE_ASK_MS = 3000, LINE_WAIT_MS = 120000; // the box keeps a place in line for the slot while the page asks
const RESYNC_AGAIN_MS = 2000; // a refusal may answer a change of the device still under way
const onSub = ds.sub === '1', unitReady = ds.ready === '1';
const countdown = Math.min(300, Math.max(10, parseInt(ds.countdown, 10) || 30));

/* formatting */
const NB = '\u00a0'; // keeps "1 h 30 min" on one line
const peso = (n) => '\u20b1' + n;
const plural = (n, one, many) => n + NB + (n === 1 ? one : many);
const cap = (s) => s.charAt(0).toUpperCase() + s.slice(1);
const two = (x) => (x < 10 ? '0' : '') + x;
function num(...vals) {
  for (let v of vals) {
    if (typeof v === 'string' && v.trim() !== '') v = Number(v);
    if (typeof v === 'number' && Number.isFinite(v)) return v;
  }
  return null;
}
// 90 -> "1 h 30 min", 2880 -> "2 days"
function duration(min) {
  min = Math.max(0, Math.round(min));
  if (min < 60) return min + NB + 'min';
  const d = Math.floor(min / 1440), h = Math.floor(min % 1440 / 60), m = min % 60, parts = [];
  if (d) parts.push(plural(d, 'day', 'days'));
  if (h) parts.push(h + NB + 'h');
  if (m) parts.push(m + NB + 'min');
  return parts.join(NB);
}
function clock(sec) {
  sec = Math.max(0, Math.floor(sec));
  const d = Math.floor(sec / 86400);
  const hms = Math.floor(sec % 86400 / 3600) + ':' + two(Math.floor(sec % 3600 / 60)) + ':' + two(sec % 60);
  return d ? plural(d, 'day', 'days') + ' ' + hms : hms;
}
function when(unix) {
  const t = new Date(unix * 1000);
  const time = t.toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' });
  if (t.toDateString() === new Date().toDateString()) return 'today ' + time;
  return t.toLocaleDateString([], { weekday: 'short', day: 'numeric', month: 'short' }) + ', ' + time;
}
// A code never used must be started by its deadline; from its first use on,
// its validity runs to an end, paused or not.
const byText = (saved, unix) => (saved ? 'start by ' : 'valid until ') + when(unix);
const validText = (minutes, validity) =>
  validity > 0 && validity !== minutes ? 'valid ' + duration(validity) : '';
// "P10 + 2xP1" -> "₱10 + 2×₱1"
const prettySummary = (s) => String(s || '').replace(/(\d+)x/g, '$1\u00d7').replace(/P(\d+)/g, '\u20b1$1');

/* messages and buttons */
function say(el, text, kind) {
  if (!el) return;
  el.textContent = text || '';
  el.className = 'msg' + (kind ? ' ' + kind : '');
  el.hidden = !text;
}
function busy(btn, on, label) {
  if (!btn) return;
  if (on && !btn.dataset.label) {
    btn.dataset.label = btn.textContent;
    btn.textContent = label;
  } else if (!on && btn.dataset.label) {
    btn.textContent = btn.dataset.label;
    delete btn.dataset.label;
  }
  btn.disabled = on;
}

// A refused tap: its words where the customer looks, beside what was
// tapped, and the device's state read again at once, since another page
// of the device may have changed it.
function refused(msg, text) {
  say(msg, text, 'err');
  const show = () => msg && !msg.hidden && msg.scrollIntoView({ block: 'nearest' });
  show();
  resync().then(show); // what the page shows above the words may have changed
}

/* JSON calls: resolve to {ok, status, data, error}, never throw */
function problem(d, status) {
  // "message" is the plainer text where the portal sends both (busy slot, lockout)
  let text = (typeof d.message === 'string' && d.message) || (typeof d.error === 'string' && d.error);
  if (!text) return 'Something went wrong (error ' + status + '). Please try again.';
  if (d.error === 'slot_busy') text += ': someone else is paying right now. Please try again in a moment.';
  if (Number.isInteger(d.coins)) text += ' (' + plural(d.coins, 'coin', 'coins') + ' counted)';
  return cap(text);
}
// token: the coin session's, which shows the box the session is this page's.
async function call(method, url, payload, token) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), FETCH_MS);
  const opt = { method, cache: 'no-store', signal: ctl.signal, headers: { Accept: 'application/json' } };
  if (token) opt.headers['X-Coin-Token'] = token;
  if (payload !== undefined) {
    opt.headers['Content-Type'] = 'application/json';
    opt.body = JSON.stringify(payload);
  }
  try {
    const res = await fetch(url, opt);
    const data = await res.json().catch(() => null);
    const d = data && typeof data === 'object' ? data : {};
    const ok = res.ok && d.ok !== false;
    return { ok, status: res.status, data: d, error: ok ? '' : problem(d, res.status) };
  } catch (e) {
    return { ok: false, status: 0, data: {},
      error: 'No answer from the hotspot. Check that you are still on its Wi-Fi, then try again.' };
  } finally {
    clearTimeout(timer);
  }
}

/* theme, banner, rates */
// Button text in black or white, whichever reads better on the operator's accent.
function fitAccentText() {
  const m = /^#([0-9a-f]{6})$/i.exec(getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());
  if (!m) return;
  const lin = (i) => {
    const c = parseInt(m[1].substr(i, 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
  };
  const lum = 0.2126 * lin(0) + 0.7152 * lin(2) + 0.0722 * lin(4);
  const black = (lum + 0.05) / 0.05 >= 1.05 / (lum + 0.05);
  document.documentElement.style.setProperty('--on-accent', black ? '#000' : '#fff');
}
// The operator's banner can fail to load: show our own picture instead.
function bannerFallback() {
  const img = document.querySelector('img[data-fallback]');
  if (!img) return;
  const swap = () => {
    img.src = img.dataset.fallback;
    img.removeAttribute('data-fallback');
    img.className = 'art';
    img.alt = '';
  };
  if (img.complete && img.naturalWidth === 0) swap();
  else img.addEventListener('error', swap, { once: true });
}
// Rate rows: figures in data attributes, plain text for browsers without script.
const span = (cls, text) => {
  const el = document.createElement('span');
  el.className = cls;
  el.textContent = text;
  return el;
};
// A name that only says the rate again ("P1 = 12 min" beside ₱1 and 12 min)
// is left out.
const restates = (name, coins, minutes) =>
  new RegExp('^\\s*[P\u20b1]\\s*' + coins + '\\s*=\\s*' + minutes + '\\s*min\\s*$', 'i').test(name);
function rateRow(li, coins, minutes, validity, name) {
  const main = span('r-main', '');
  main.append(span('r-time', duration(minutes)), span('r-valid', validText(minutes, validity)));
  li.textContent = '';
  li.append(span('r-price', peso(coins)), main);
  if (!restates(name, coins, minutes)) li.append(span('r-name', name));
}
function showRates() {
  const list = $('rates');
  if (!list) return;
  list.querySelectorAll('li').forEach((li) => {
    const d = li.dataset, name = li.querySelector('.r-name');
    rateRow(li, num(d.coins) || 0, num(d.minutes) || 0, num(d.validity) || 0, name ? name.textContent : '');
  });
  $('rates-box').hidden = !list.querySelector('li');
}
// A remote coin unit keeps its own prices: an array, or {rates: [...]}, of rate-card entries.
async function loadUnitRates() {
  const r = await call('GET', '/api/sub/rates');
  if (!r.ok) return;
  const raw = Array.isArray(r.data) ? r.data : r.data.rates, list = $('rates');
  list.textContent = '';
  for (const x of Array.isArray(raw) ? raw : []) {
    const coins = x && num(x.coins, x.price), minutes = x && num(x.minutes);
    if (coins === null || minutes === null) continue;
    const li = document.createElement('li');
    rateRow(li, coins, minutes, num(x.validity_minutes, x.validity) || 0, typeof x.name === 'string' ? x.name : '');
    list.appendChild(li);
  }
  $('rates-box').hidden = !list.firstChild;
}

/* What one page tells the next in this tab: a note for the status page,
   the whole code of a paused voucher for the paused page. Kept in the tab
   only: the box never puts a paused code into a page, which anyone who
   copies the device's MAC could read. */
const NOTICE_KEY = 'status-notice', PAUSED_KEY = 'paused-code', SAVED_KEY = 'started-saved';
function keep(key, value) {
  try { sessionStorage.setItem(key, value); } catch (e) { /* the next page goes without it */ }
}
function kept(key) {
  try { return sessionStorage.getItem(key) || ''; } catch (e) { return ''; }
}
function forget(key) {
  try { sessionStorage.removeItem(key); } catch (e) { /* nothing kept */ }
}
const NOTE_CODE = (code) => 'Your code is ' + code + '. Write it down: you need it to use your time on another ' +
  'device, or when this page is gone.';
const PAUSED_OTHER = 'The code that was running here is paused and keeps its time: it is under ' +
  '“Also on this device”. To use it again, pause this code, then resume that one.';

/* voucher connect: a typed code, or a waiting one resumed by the row the
   box named (its code never reaches the page) */
// made: the code was just bought here, and the status page asks to note it.
async function connect(code, msg, btn, made) {
  code = String(code || '').trim();
  if (!code) {
    say(msg, 'Type your voucher code first.', 'err');
    return false;
  }
  return connectBy('/api/voucher/connect', { code }, msg, btn, made ? NOTE_CODE(code) : '');
}
// savedEnd: the end of a saved code's code: this customer never saw the
// code, so the status page shows it to note once it runs.
const resume = (ref, msg, btn, savedEnd) =>
  connectBy('/api/voucher/resume', { resume: String(ref) }, msg, btn, '', savedEnd);
async function connectBy(url, payload, msg, btn, note, savedEnd) {
  busy(btn, true, 'Connecting…');
  say(msg, 'Connecting…');
  const r = await call('POST', url, payload);
  if (r.ok) {
    // One code runs at a time: the one that was running is paused, its time
    // kept. The status page says so, where the customer reads it.
    const notes = [note, r.data.paused_other > 0 ? PAUSED_OTHER : ''].filter(Boolean);
    if (notes.length) keep(NOTICE_KEY, notes.join(' '));
    if (savedEnd) keep(SAVED_KEY, savedEnd);
    say(msg, 'Connected! Opening your time…', 'ok');
    location.assign('/status');
    return true;
  }
  busy(btn, false);
  refused(msg, r.error);
  // A typed code not found: what a code looks like, beside the field.
  if (r.status === 404 && 'code' in payload) $('code-hint').classList.add('warn');
  return false;
}

/* coin sessions: buying on the login page, adding time on the status page */
const FLOWS = {
  buy: { start: '/api/insert-coin/start', done: '/api/insert-coin/done', cancel: '/api/insert-coin/cancel', poll: pollBuy },
  extend: { start: '/api/extend/start', done: '/api/extend/done', cancel: '/api/extend/cancel', poll: pollExtend },
  subBuy: { start: '/api/sub/insert-coin/start', done: '/api/sub/done', cancel: '/api/sub/insert-coin/stop', poll: pollUnit, sub: true },
  subExtend: { start: '/api/sub/extend/start', done: '/api/sub/done', cancel: '/api/sub/insert-coin/stop', poll: pollUnit, sub: true },
};
let coin = null;    // the open coin session
let session = null; // status page: the voucher as last reported
// The box's coin sessions belong to the page that started them: its token
// outlives a reload of this tab, so a start from here goes on with them.
const TOKEN_KEY = 'coin-token';
const keptToken = () => kept(TOKEN_KEY);
const keepToken = (token) => keep(TOKEN_KEY, token);

// The other customer's countdown, which each of their coins starts again.
function slotWait(secs) {
  if (secs === null) return 'when the other customer is done';
  if (secs <= 5) return 'in a moment';
  return 'in about ' + (secs < 60 ? Math.ceil(secs / 5) * 5 + NB + 's' : duration(secs / 60));
}
function buysText(minutes, validity, summary, forfeited) {
  if (!(minutes > 0)) return '';
  const valid = validText(minutes, validity || 0);
  return '= ' + duration(minutes) + (valid ? ' · ' + valid : '') +
    (summary ? ' (' + prettySummary(summary) + ')' : '') +
    (forfeited > 0 ? ' · ' + plural(forfeited, 'coin', 'coins') + ' not used' : '');
}
// Polls give {alive, coins, buys}, or null when this answer tells nothing new.
async function pollBuy(c) {
  const r = await call('GET', '/api/status', undefined, c.token);
  if (!r.ok) return null;
  const p = r.data.combo_preview;
  return { alive: r.data.paying_session_active === true, saved: savedBy(r.data, c), coins: num(r.data.coins_in_session),
    buys: p ? buysText(p.minutes, p.validity_minutes, p.summary, p.coins_forfeited) : '' };
}
// Whether the box says it stored the voucher of this page's own session.
const savedBy = (d, c) => typeof d.saved_session === 'number' && d.saved_session === c.id;
async function pollExtend(c) {
  const r = await call('GET', '/api/session', undefined, c.token);
  if (!r.ok) return null;
  showSession(r.data);
  const x = r.data.extend;
  if (!r.data.voucher) return { alive: false };
  return x ? { alive: true, coins: num(x.coins_inserted),
    buys: buysText(x.added_minutes, x.added_validity_minutes, x.summary, x.coins_forfeited) } : null;
}
async function pollUnit(c) {
  const r = await call('GET', '/api/sub/status?sid=' + encodeURIComponent(c.sid));
  const d = r.data;
  return r.ok ? { alive: true, coins: num(d.currentCoins, d.coins, d.coins_inserted), buys: '' } : null;
}
// The relay hands bodies to the coin unit unchanged; the unit pairs our calls by sid.
const unitBody = (c) => (c.kind === 'subExtend' && c.code ? { sid: c.sid, code: c.code } : { sid: c.sid });
function newSid() {
  const b = crypto.getRandomValues(new Uint8Array(8));
  return Array.from(b, (x) => (x < 16 ? '0' : '') + x.toString(16)).join('');
}

function drawCoin() {
  const c = coin, armed = $('coin-cancel').dataset.armed;
  $('coin-amount').textContent = c.coins === null ? '\u20b1\u2013' : peso(c.coins);
  $('coin-buys').textContent = c.coins === null ? 'The coin machine counts your coins.' : c.buys;
  $('coin-hint').textContent = armed ? 'Cancel now and the ' + peso(c.coins) + ' inserted is lost.'
    : c.coins > 0 ? 'Add more, or tap Done' : 'Insert coins now';
  $('coin-timer').textContent = c.left <= 0 ? 'Finishing…'
    : c.coins > 0 ? 'Finishing by itself in ' + c.left + ' s' : c.left + ' s left to insert a coin';
  $('coin-bar').style.width = (100 * c.left / c.full) + '%';
  $('coin-done').disabled = c.ending || c.coins === 0;
  $('coin-cancel').disabled = c.ending;
}
function showPanel(open) {
  $('coin-panel').hidden = !open;
  $('coin-start').hidden = open;
  if ($('pause-btn')) $('pause-btn').disabled = open;
}
function endCoin(c) {
  clearInterval(c.tick);
  clearTimeout(c.poll);
  coin = null;
  showPanel(false);
}

async function coinStart(kind) {
  if (coin) return;
  const f = FLOWS[kind], btn = $('coin-start'), msg = $('coin-msg');
  const c = { kind, f, sid: f.sub ? newSid() : '', code: session ? session.code : '',
    coins: f.sub ? null : 0, buys: '', full: countdown, left: countdown, ending: false };
  say(msg, '');
  busy(btn, true, 'Starting…');
  const start = () => call('POST', f.start, f.sub ? unitBody(c) : undefined, f.sub ? '' : keptToken());
  let r = await start();
  // Someone else has the slot: the box gives it to those who asked, in turn,
  // so keep asking for a while.
  const until = Date.now() + LINE_WAIT_MS;
  const inLine = () => !f.sub && r.status === 409 && r.data.message === 'Coinslot in use';
  while (inLine() && Date.now() < until) {
    say(msg, 'Someone else is using the coin slot. You are in line: it is yours as soon as it is free, ' +
      slotWait(num(r.data.wait_seconds)) + '. Please keep this page open.');
    await new Promise((go) => setTimeout(go, LINE_ASK_MS));
    r = await start();
  }
  say(msg, '');
  busy(btn, false);
  if (!r.ok) {
    refused(msg, r.error);
    if (r.data.error === 'abuse_locked') btn.disabled = true; // until the page is loaded again
    return;
  }
  if (Number.isInteger(r.data.tries_left)) {
    say(msg, 'Tries left without a coin: ' + r.data.tries_left + ', this one included. ' +
      'Then the coin slot locks for you for a while.', 'err');
  }
  if (f.sub && typeof r.data.sid === 'string' && r.data.sid) c.sid = r.data.sid; // the unit's own id wins
  if (!f.sub) {
    c.id = r.data.session;
    c.token = typeof r.data.token === 'string' ? r.data.token : '';
    keepToken(c.token);
  }
  coin = c;
  c.tick = setInterval(coinTick, 1000);
  showPanel(true);
  drawCoin();
  $('coin-cancel').focus();
  coinPoll();
}
async function coinPoll() {
  const c = coin;
  if (!c || c.ending) return;
  const p = await c.f.poll(c);
  if (coin !== c || c.ending) return;
  if (p && !p.alive) {
    endCoin(c);
    if (c.kind === 'buy' && p.saved) return findSavedTime($('coin-msg'), c);
    return say($('coin-msg'), 'The coin session has ended. Tap the button to start again.', 'err');
  }
  if (p && p.coins !== null) {
    if (c.coins === null || p.coins > c.coins) c.left = c.full; // each coin restarts the clock
    c.coins = p.coins;
  }
  if (p) c.buys = p.buys;
  drawCoin();
  c.poll = setTimeout(coinPoll, POLL_MS);
}
function coinTick() {
  const c = coin;
  if (!c || c.ending) return;
  c.left = Math.max(0, c.left - 1);
  if (!c.left) coinFinish(c.coins !== 0, 'Time is up and no coin came in, so nothing was charged.');
  drawCoin();
}
async function coinFinish(done, note) {
  const c = coin, msg = $('coin-msg');
  if (!c || c.ending) return;
  c.ending = true;
  drawCoin();
  say(msg, done ? 'Counting your coins…' : 'Stopping…');
  // An extension's Done names its session: asked again after an answer it
  // missed, the box says whether it credited that session's coins.
  const url = done ? c.f.done : c.f.cancel;
  const body = c.f.sub ? unitBody(c) : done && c.kind === 'extend' ? { session: c.id } : undefined;
  let r = await call('POST', url, body, c.token);
  // No answer, or the box could not count yet: it keeps the session, so ask again.
  // A box starting again finishes what its last run kept within a countdown
  // and a few passes: the page waits that long too, then finds the saved code.
  const until = Date.now() + DONE_RETRY_FOR_MS, startedBy = until + countdown * 1000;
  const unsettled = () => !c.f.sub && !r.ok && (r.status === 0 || r.status >= 500);
  const starting = () => r.data.error === 'starting';
  while (unsettled() && (Date.now() < until || starting() && Date.now() < startedBy)) {
    say(msg, (starting() ? 'The hotspot is starting. ' : '') + (done ? 'Saving your coins…' : 'Stopping…') +
      ' Please keep this page open.');
    await new Promise((go) => setTimeout(go, DONE_RETRY_MS));
    r = await call('POST', url, body, c.token);
  }
  endCoin(c);
  if (unsettled()) {
    say(msg, 'Your coins are still being saved. Open this page again in a few minutes to find your time.', 'err');
  } else if (!r.ok && c.kind === 'buy' && r.data.error === 'no paying session' && savedBy(r.data, c)) {
    findSavedTime(msg, c); // the box finished the purchase while this page was away
  } else if (!r.ok) {
    refused(msg, r.error);
  } else if (!done) {
    say(msg, note || 'Cancelled.');
  } else if (c.kind === 'extend') {
    const v = r.data.voucher || {};
    say(msg, 'Added ' + duration(num(v.added_minutes) || 0) + '. You now have ' +
      duration(num(v.new_minutes_remaining) || 0) + ' left.', 'ok');
    loadSession();
  } else if (c.kind === 'subExtend') {
    say(msg, 'Your coins were taken. Your time is being updated.', 'ok');
    loadSession();
    setTimeout(loadSession, 2000);
  } else {
    bought(r.data, msg);
  }
}
// A purchase the box finished by itself (the phone slept with coins in, or
// the box restarted) is saved for this device: this Done connects it, as a
// Done connects the code it bought. Nothing else starts a code never used:
// the device's list names the purchase of each saved code, and this page
// opens its own (c), never another saved one.
async function findSavedTime(msg, c) {
  say(msg, 'Your coins were saved for this device. Opening your time…', 'ok');
  const r = await call('GET', '/api/session');
  const waiting = r.ok && Array.isArray(r.data.waiting) ? r.data.waiting : [];
  const saved = waiting.find((w) => w && w.saved === true && w.session === c.id && typeof w.resume === 'string');
  if (!saved) return location.assign('/login');
  return resume(saved.resume, msg, null, String(saved.code_end || ''));
}
async function bought(d, msg) {
  const v = d.voucher && typeof d.voucher === 'object' ? d.voucher : {};
  const code = [v.code, d.voucher, d.code].find((x) => typeof x === 'string' && x) || '';
  if (!code) return say(msg, 'Your coins were taken. If the coin machine shows a code, type it in below.', 'ok');
  const mins = num(v.minutes);
  $('code').value = code; // stays in the form should connecting fail
  say(msg, 'Your code is ' + code + (mins ? ' (' + duration(mins) + ')' : '') + '. Write it down. Connecting…', 'ok');
  if (!await connect(code, $('voucher-msg'), $('voucher-btn'), true)) {
    say(msg, 'Your code is ' + code + '. Write it down, then tap Connect below to try again.', 'err');
  }
}
function wireCoin(kindFor) {
  const cancel = $('coin-cancel');
  if (!$('coin-start')) return;
  $('coin-start').addEventListener('click', () => coinStart(kindFor()));
  $('coin-done').addEventListener('click', () => coinFinish(true));
  const disarm = () => {
    if (cancel.dataset.armed) cancel.textContent = cancel.dataset.armed;
    delete cancel.dataset.armed;
    if (coin) drawCoin();
  };
  cancel.addEventListener('click', () => {
    // coins already in are lost on cancel: ask for a second tap
    if (coin && coin.coins > 0 && !cancel.dataset.armed) {
      cancel.dataset.armed = cancel.textContent;
      cancel.textContent = 'Yes, cancel';
      drawCoin();
      setTimeout(disarm, 4000);
      return;
    }
    disarm();
    coinFinish(false);
  });
  // Leaving mid-session frees the slot. The box's own sessions always get
  // done: a coin the last poll did not show yet is still credited, and done
  // without coins ends the session without a voucher.
  addEventListener('pagehide', () => {
    const c = coin;
    if (!c || c.ending || !navigator.sendBeacon) return;
    const url = !c.f.sub || c.coins > 0 ? c.f.done : c.f.cancel;
    navigator.sendBeacon(url, new Blob([JSON.stringify(c.f.sub ? unitBody(c) : { token: c.token })],
      { type: 'application/json' }));
  });
  addEventListener('beforeunload', (e) => {
    if (coin && coin.coins > 0 && !coin.ending) {
      e.preventDefault();
      e.returnValue = '';
    }
  });
}

/* status page: time left */
let endsAt = 0, refresh = 0, refetched = true, subNow = onSub;
let minutesLeft = null, minutesTotal = 0, minuteSecs = 60;

// The device's paused and saved codes: each can be resumed without typing
// it, once no other time runs (two would be billed at once).
function showWaiting(waiting, running) {
  const list = $('waiting');
  list.textContent = '';
  for (const w of waiting) {
    const li = document.createElement('li'), main = span('w-main', ''), mins = num(w.minutes_remaining) || 0;
    main.append(span('code', '\u2026' + String(w.code_end || '')), ' ' + duration(mins) + ' ' + (w.saved ? 'saved for you' : 'paused'));
    if (num(w.expires_at)) main.append(span('w-by', byText(w.saved, w.expires_at)));
    li.append(main);
    if (!running) {
      const btn = document.createElement('button');
      btn.className = 'btn';
      btn.type = 'button';
      btn.textContent = 'Resume';
      const savedEnd = w.saved ? String(w.code_end || '') : '';
      btn.addEventListener('click', () => resume(w.resume, $('resume-msg'), btn, savedEnd));
      li.append(btn);
    }
    list.appendChild(li);
  }
  $('waiting-card').hidden = !waiting.length;
  $('waiting-h').textContent = running ? 'Also on this device' : 'Still on this device';
  $('waiting-note').hidden = !running;
}
function showSession(d) {
  // A voucher whose time is up stays active until the box's next billing
  // pass: nothing runs any more, so the device's other codes can be resumed.
  const v = d.voucher && num(d.voucher.seconds_remaining_validity) > 0 ? d.voucher : null;
  const waiting = Array.isArray(d.waiting) ? d.waiting.filter((w) => w && typeof w.resume === 'string') : [];
  session = v;
  drawNotice(v);
  $('facts').hidden = $('pause-card').hidden = $('other-code-note').hidden = !v;
  $('buy-more').hidden = !!v;
  if ($('coin')) $('coin').hidden = !v && !coin; // none on a box without a slot of its own
  showWaiting(waiting, !!v);
  if (!v) {
    endsAt = 0;
    $('clock').textContent = clock(0);
    const held = waiting.reduce((n, w) => n + (num(w.minutes_remaining) || 0), 0);
    $('ends').textContent = held ? 'Your time is up, but this device still holds ' + duration(held) +
      ' on ' + plural(waiting.length, 'code', 'codes') + ' below.' : 'You have no time left on this device.';
    return;
  }
  const secs = num(v.seconds_remaining_validity);
  endsAt = Date.now() + secs * 1000; // counted on our own clock: the phone's time may be off
  refetched = false; // look again when the clock runs out
  minutesLeft = num(v.minutes_remaining);
  minutesTotal = num(v.minutes_total) || 0;
  minuteSecs = num(v.minute_seconds) || 60;
  $('s-code').textContent = v.code || '';
  $('s-valid').textContent = num(v.expires_at) ? when(v.expires_at) : '–';
  $('ends').textContent = 'Online until about ' + when(Date.now() / 1000 + secs) + ' if you stay connected.';
  showPauseCost(v);
  drawClock();
  // coins go to the unit of the segment the device is on now
  if ((v.on_sub_vendo === true) !== subNow) setSubMode(!subNow);
}
// A code's validity runs on while it is paused. Where it ends no later than
// its minutes would, every pause loses its length: the Pause card says so
// before the customer taps.
function showPauseCost(v) {
  const end = num(v.expires_at), runsOut = num(v.effective_ends_at_unix), loses = $('pause-loses');
  loses.hidden = !(end && runsOut !== null && end - runsOut < (num(v.minute_seconds) || 60));
  loses.textContent = loses.hidden ? '' : 'Pausing does not stop this code\u2019s validity: its minutes run out at ' +
    when(end) + ', paused or not, so the time you pause is lost.';
  $('pause-by').textContent = end && loses.hidden ? ', before they run out at ' + when(end) +
    ': the validity keeps running while the code is paused' : '';
}
function drawClock() {
  const left = endsAt ? Math.max(0, Math.round((endsAt - Date.now()) / 1000)) : 0;
  $('clock').textContent = clock(left);
  if (session) {
    // the balance goes down with the clock: never a minute the clock has not left
    const shown = minutesLeft === null ? null : Math.min(minutesLeft, Math.ceil(left / minuteSecs));
    $('s-left').textContent = shown === null ? '–'
      : duration(shown) + (minutesTotal ? ' of ' + duration(minutesTotal) : '');
  }
  if (!left && !refetched) {
    refetched = true;
    loadSession();
  }
}
async function loadSession() {
  clearTimeout(refresh);
  const r = await call('GET', '/api/session');
  say($('session-msg'), r.error, 'err');
  if (r.ok) showSession(r.data);
  refresh = setTimeout(loadSession, r.ok ? SESSION_MS : 10000);
}
// The device's state read again, and once more a moment later for a change
// still under way. Away from the status page, a code that runs now is
// shown there.
async function resync() {
  if (page === 'status') {
    setTimeout(loadSession, RESYNC_AGAIN_MS);
    return loadSession();
  }
  const r = await call('GET', '/api/session');
  if (r.ok && r.data.voucher && num(r.data.voucher.seconds_remaining_validity) > 0) location.assign('/status');
}
function setSubMode(sub) {
  const blocked = sub && !unitReady;
  subNow = sub;
  if (!$('coin')) return;
  $('sub-wait').hidden = !blocked;
  $('coin-intro').hidden = blocked;
  if (!coin) $('coin-start').hidden = blocked;
  if (sub && unitReady) loadUnitRates();
}
async function pause() {
  const btn = $('pause-btn'), msg = $('pause-msg');
  busy(btn, true, 'Pausing…');
  say(msg, '');
  const r = await call('POST', '/api/voucher/logout');
  if (!r.ok) {
    busy(btn, false);
    refused(msg, r.error);
    return;
  }
  // The page finds the paused code itself (no code in addresses) and shows
  // its end; this tab, which showed the whole code, gives it the rest.
  if (session && session.code) keep(PAUSED_KEY, session.code);
  location.assign('/logout');
}
// The paused page: the whole code when this tab paused it (a code saved
// for the device, never started, has no end to match).
function showPausedCode() {
  const shown = $('paused-code'), whole = kept(PAUSED_KEY);
  if (!shown || !whole || !shown.dataset.end || !whole.endsWith(shown.dataset.end)) return;
  shown.textContent = whole;
  $('code-note').hidden = true;
  $('code-note-whole').hidden = false;
}
// The status page's notice, what the page before asked to say, speaks of
// the code that runs: once none runs, it is gone. A saved code just
// started adds its note: this customer never saw the code.
let notice = '';
function takeNotice() {
  notice = kept(NOTICE_KEY);
  forget(NOTICE_KEY);
  say($('notice'), notice, 'ok');
}
function drawNotice(v) {
  const savedEnd = kept(SAVED_KEY);
  forget(SAVED_KEY);
  if (!v) notice = '';
  else if (savedEnd && String(v.code || '').endsWith(savedEnd)) {
    notice = [NOTE_CODE(v.code), notice].filter(Boolean).join(' ');
  }
  say($('notice'), notice, 'ok');
}
function wireVoucherForm() {
  $('voucher-form').addEventListener('submit', (e) => {
    e.preventDefault();
    connect($('code').value, $('voucher-msg'), $('voucher-btn'));
  });
}

/* pages */
function wireResume() {
  document.querySelectorAll('[data-resume]').forEach((btn) =>
    btn.addEventListener('click', () => resume(btn.dataset.resume, $('resume-msg'), btn, btn.dataset.saved || '')));
}
fitAccentText();
bannerFallback();
document.querySelectorAll('[data-min]').forEach((el) => {
  const n = num(el.dataset.min);
  if (n !== null) el.textContent = duration(n);
});
document.querySelectorAll('[data-at]').forEach((el) => {
  const t = num(el.dataset.at);
  if (t) el.textContent = when(t);
});
showRates();
wireResume();
if (page === 'login') {
  wireVoucherForm();
  wireCoin(() => (onSub ? 'subBuy' : 'buy'));
  if (onSub && unitReady) loadUnitRates();
} else if (page === 'status') {
  takeNotice();
  wireVoucherForm();
  wireCoin(() => (subNow ? 'subExtend' : 'extend'));
  if (onSub && unitReady) loadUnitRates();
  $('pause-btn').addEventListener('click', pause);
  setInterval(drawClock, 1000);
  loadSession();
} else if (page === 'logout') {
  showPausedCode();
}
