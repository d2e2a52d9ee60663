// The panel application's logic without a page, under Node's test runner:
// the built script (ORVEX_PANEL_SCRIPT, the file the engine embeds) loaded as
// a module. ORVEX_NOBLE_DIR, when it holds @noble/post-quantum, adds an
// independent ML-KEM-768 to check the page's own against.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const {createHash, webcrypto} = require('node:crypto');

const scriptPath = process.env.ORVEX_PANEL_SCRIPT;
const panel = require(scriptPath);
const source = fs.readFileSync(scriptPath, 'utf8');

// A Storage of the Web Storage API over a Map.
class MemoryStorage {
  constructor(entries = {}) { this.map = new Map(Object.entries(entries)); }
  get length() { return this.map.size; }
  key(i) { return [...this.map.keys()][i] ?? null; }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) { this.map.set(k, String(v)); }
  removeItem(k) { this.map.delete(k); }
  entries() { return Object.fromEntries(this.map); }
}

const NOW = Date.parse('2026-12-19T10:00:00.000Z');

test('the message table lists what the panel protocol names and every handler exists', () => {
  assert.deepEqual(panel.MESSAGES.sent, [
    'offer', 'candidate', 'orvex.get_party_lines', 'orvex.get_party_line_members', 'orvex.join_party_line_listen',
    'orvex.leave_party_line_listen', 'orvex.join_party_line_talk', 'orvex.leave_party_line_talk',
    'orvex.set_party_line_volume', 'orvex.party_line_levels', 'orvex.party_line_transcripts', 'orvex.connection_stats',
    'orvex.get_keys', 'orvex.key_talk', 'orvex.key_listen', 'orvex.set_key_volume', 'orvex.set_member_volume',
    'orvex.call_signal', 'orvex.text_send', 'orvex.text_messages', 'orvex.rmk', 'orvex.get_video_sources',
    'orvex.video_subscribe', 'orvex.video_unsubscribe', 'orvex.mlkem_hello']);
  assert.deepEqual(Object.keys(panel.MESSAGES.handled).sort(), [
    'answer', 'candidate', 'connection', 'orvex.call_signal', 'orvex.camera_stopped', 'orvex.connection_ready',
    'orvex.connection_rejected', 'orvex.connection_stats', 'orvex.encryption', 'orvex.get_keys', 'orvex.get_party_line_members',
    'orvex.get_party_lines', 'orvex.join_party_line_listen', 'orvex.join_party_line_talk', 'orvex.key_levels',
    'orvex.key_listen', 'orvex.key_restore', 'orvex.key_state', 'orvex.key_sync', 'orvex.key_talk', 'orvex.keys',
    'orvex.leave_party_line_listen',
    'orvex.leave_party_line_talk', 'orvex.media_path', 'orvex.media_profile', 'orvex.member_volume', 'orvex.mlkem_hello', 'orvex.mlkem_key',
    'orvex.party_line_levels', 'orvex.party_line_transcript', 'orvex.party_line_transcription',
    'orvex.rmk_killed', 'orvex.rmk_result', 'orvex.roles_changed', 'orvex.set_key_volume', 'orvex.set_party_line_volume',
    'orvex.system_reloading', 'orvex.text_delivered', 'orvex.text_message', 'orvex.text_send', 'orvex.video_closed',
    'orvex.video_sources', 'orvex.video_subscribe']);
  for (const handler of new Set(Object.values(panel.MESSAGES.handled)))
    assert.match(source, new RegExp('\\n  (async )?' + handler + '\\('), handler + ' is a method of the panel');
  // Every type the page sends is in the table ("answer" is the engine's, given to the peer connection).
  for (const [, type] of source.matchAll(/type: '(orvex\.[a-z_]+|offer|candidate|answer)'/g))
    assert.ok(panel.MESSAGES.sent.includes(type) || type === 'answer', type + ' is listed as sent');
});

// The panel message types named in the engine's browser panel sources: the
// engine sends each (a reply echoes the type it answers, refusals included).
function engineMessageTypes() {
  const folders = ['panel', 'web_users'].map((f) => path.join(__dirname, '..', '..', 'engine', f));
  const types = new Set();
  const visit = (folder) => {
    for (const entry of fs.readdirSync(folder, {withFileTypes: true})) {
      const file = path.join(folder, entry.name);
      if (entry.isDirectory()) visit(file);
      else if (/\.(cpp|h)$/.test(entry.name))
        for (const [, type] of fs.readFileSync(file, 'utf8').matchAll(/"(orvex\.[a-z_]+)"/g)) types.add(type);
    }
  };
  folders.forEach(visit);
  return types;
}

test('every message type the engine sends is handled by the page or ignored on purpose', () => {
  const types = engineMessageTypes();
  assert.ok(types.size > 30, 'the engine\'s panel sources were read: ' + [...types].join(' '));
  const rows = [...types].sort().map((type) => [type, Object.hasOwn(panel.MESSAGES.handled, type) ? 'handled'
                                                  : Object.hasOwn(panel.MESSAGES.ignored, type) ? 'ignored' : 'missing']);
  assert.deepEqual(rows.filter(([, how]) => how === 'missing'), [], 'types the page neither handles nor ignores');
  for (const type of Object.keys(panel.MESSAGES.ignored)) {
    assert.ok(!Object.hasOwn(panel.MESSAGES.handled, type), type + ' is handled and ignored');
    assert.match(panel.MESSAGES.ignored[type], /\w{4}/, type + ' says why it is ignored');
    assert.ok(types.has(type), type + ' is ignored but the engine never sends it');
  }
  // What the page sends the engine reads (the signalling types are the peer connection's).
  for (const type of panel.MESSAGES.sent.filter((t) => t.startsWith('orvex.')))
    assert.ok(types.has(type), type + ' is sent but the engine does not know it');
  // The answers the page used to drop now have their handlers.
  for (const type of ['orvex.text_send', 'orvex.video_subscribe', 'orvex.set_key_volume', 'orvex.mlkem_hello'])
    assert.equal(rows.find(([t]) => t === type)[1], 'handled', type);
});

test('the page never parses outside text as HTML', () => {
  for (const sink of ['innerHTML', 'outerHTML', 'insertAdjacentHTML', 'document.write', 'eval(', 'new Function'])
    assert.ok(!source.includes(sink), sink + ' is not used');
});

test('reconnect back-off: 1 s within two minutes of a reload, else 3 s doubling to 6 s', () => {
  const rows = [
    // failures, now, last "orvex.system_reloading", delay
    [0, NOW, null, 3000], [1, NOW, null, 6000], [2, NOW, null, 6000], [9, NOW, null, 6000], [60, NOW, null, 6000],
    [5, NOW, NOW - 1000, 1000], [5, NOW, NOW - 120000, 1000], [0, NOW, NOW - 120001, 3000], [3, NOW, NOW - 500000, 6000],
  ];
  for (const [failures, now, reloading, delay] of rows)
    assert.equal(panel.reconnectDelay(failures, now, reloading), delay, JSON.stringify([failures, now - (reloading ?? now)]));
});

// A clock of the page's shape that the test moves on.
class FakeClock {
  constructor() { this.time = NOW; this.next = 1; this.timers = new Map(); }
  now() { return this.time; }
  setTimeout(f, ms) { const id = this.next++; this.timers.set(id, {f, at: this.time + Math.max(0, ms)}); return id; }
  clearTimeout(id) { this.timers.delete(id); }
  pending() { return [...this.timers.values()].map((t) => t.at - this.time).sort((a, b) => a - b); }
  advance(ms) {
    const end = this.time + ms;
    for (;;) {
      let due = null;
      for (const [id, t] of this.timers) if (t.at <= end && (!due || t.at < due[1].at)) due = [id, t];
      if (!due) break;
      this.timers.delete(due[0]);
      this.time = due[1].at;
      due[1].f();
    }
    this.time = end;
  }
}

test('reconnection: each attempt is watched until ready, and the next is planned from the failed one\'s start', () => {
  const clock = new FakeClock();
  const r = new panel.Reconnection(clock);
  const events = [];
  const stalled = () => events.push(['stalled', clock.now() - NOW]);
  const connect = () => events.push(['connect', clock.now() - NOW]);
  // Up, then lost: tried again after the base delay, counted from the loss.
  r.begin(stalled);
  clock.advance(200);
  r.ready();
  clock.advance(60000);
  assert.deepEqual(events, [], 'a ready attempt is not stalled');
  assert.equal(r.plan(connect), 3000);
  clock.advance(3000);
  // Refused at once: 6 s, and 6 s at most however long it keeps failing.
  const first = r.begin(stalled);
  assert.equal(r.plan(connect), 6000);
  assert.ok(!r.current(first), 'a failed attempt is no longer current');
  clock.advance(6000);
  r.begin(stalled);
  assert.equal(r.plan(connect), 6000);
  clock.advance(6000);
  // A request that ran into its 5 s bound: the next 6 s after its start.
  r.begin(stalled);
  clock.advance(panel.RECONNECT.configMs);
  assert.equal(r.plan(connect), 6000 - panel.RECONNECT.configMs);
  clock.advance(1000);
  // A handshake that hangs: ended after 10 s, and the next made at once.
  const hung = r.begin(stalled);
  clock.advance(panel.RECONNECT.readyMs - 1);
  assert.ok(r.current(hung));
  clock.advance(1);
  assert.equal(r.plan(connect), 0);
  clock.advance(0);
  assert.deepEqual(events, [['connect', 63200], ['connect', 69200], ['connect', 75200], ['connect', 81200],
                            ['stalled', 91200], ['connect', 91200]]);
  // The network back ("online"): the planned attempt at once, once.
  r.begin(stalled);
  r.plan(connect);
  assert.equal(r.hurry(connect), true);
  assert.equal(r.hurry(connect), false);
  assert.deepEqual(clock.pending(), [], 'the hurried attempt planned nothing more');
  // Stopped: nothing is planned or watched, the attempt under way no longer current.
  const stopped = r.begin(stalled);
  r.cancel();
  assert.ok(!r.current(stopped));
  assert.deepEqual(clock.pending(), []);
  // Within two minutes of a reload: 1 s; a panel entered again starts from 3 s.
  r.reloading();
  assert.equal(r.plan(connect), 1000);
  clock.advance(120001);
  r.reset();
  assert.deepEqual(clock.pending(), []);
  assert.equal(r.plan(connect), 3000);
});

// Numbers in [0, 1) from a seed, for the looks' jitter.
function seeded(seed) {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 4294967296;
  };
}

// A page on the fake clock through an outage that ends at `back` (ms after
// NOW), as the page's connect and look do: while the way is gone, a link
// down or a stopped core refuses an attempt and a look at once; a silent way
// keeps an attempt until its bound (configMs, for its "/config" or, after
// one that got no answer, for its own websocket's look), even when the way
// returns meanwhile, and the page does not look. With the way there, the
// core answers a look within 50 ms and an attempt is ready at once.
function outage(kind, back, random) {
  const clock = new FakeClock();
  const r = new panel.Reconnection(clock, random);
  const up = () => clock.now() - NOW >= back;
  const seen = {connectedAt: null, attempts: [], looks: [], inFlight: 0, most: 0, duringAttempt: 0};
  let attemptUnderWay = false;
  const probe = (end) => {
    if (attemptUnderWay) seen.duringAttempt++;
    seen.looks.push(clock.now() - NOW);
    seen.inFlight++;
    seen.most = Math.max(seen.most, seen.inFlight);
    let open = true;
    const finish = (answered) => { if (open) { open = false; seen.inFlight--; end(answered); } };
    if (up()) clock.setTimeout(() => finish(true), 50);
    else finish(false);
    return () => { if (open) { open = false; seen.inFlight--; } };
  };
  const connect = () => {
    seen.attempts.push(clock.now() - NOW);
    const attempt = r.begin(() => { attemptUnderWay = false; r.plan(connect); });
    if (up()) { r.ready(); seen.connectedAt = clock.now() - NOW; return; }
    if (kind !== 'silent') { r.plan(connect, probe); return; }
    attemptUnderWay = true;
    clock.setTimeout(() => {
      if (!r.current(attempt)) return;
      attemptUnderWay = false;
      r.plan(connect);
    }, panel.RECONNECT.configMs);
  };
  // The connection is found gone 3 s into the outage (the heartbeat).
  clock.advance(3000);
  r.plan(connect);
  clock.advance(back + 10000);
  seen.pending = clock.pending();
  return seen;
}

// However long the link was down or the core stopped, the page is back
// within probeMs + probeJitterMs of the way's return (the next look, and the
// core's answer); after a silent way, within
// 6 s (the attempt under way keeps until its bound, the next begins 6 s
// after it). Meanwhile the looks go one at a time, never beside an attempt,
// at least probeMs - probeJitterMs apart, and the attempts every 6 s at most.
test('reconnection: after a long cut, a stopped core or a silent way, back within seconds of the way\'s return', () => {
  const {probeMs, probeJitterMs, maxMs} = panel.RECONNECT;
  const rows = [
    // kind, outage, most from the way's return to connected
    ['link down', 150000, probeMs + probeJitterMs + 50],
    ['core stopped', 60000, probeMs + probeJitterMs + 50],
    ['silent', 60000, maxMs],
  ];
  for (const [kind, length, within] of rows) {
    for (let back = length; back < length + 8000; back += 125) {
      const seen = outage(kind, back, seeded(back));
      const what = kind + ' back at ' + back + ': ';
      assert.ok(seen.connectedAt !== null && seen.connectedAt - back <= within,
                what + 'connected at ' + seen.connectedAt + ', looks at ' + seen.looks.slice(-4));
      assert.equal(seen.most, kind === 'silent' ? 0 : 1, what + 'looks at once');
      assert.equal(seen.duringAttempt, 0, what + 'looks beside an attempt');
      const gaps = (times) => times.slice(1).map((t, i) => t - times[i]);
      assert.ok(gaps(seen.looks).every((gap) => gap >= probeMs - probeJitterMs), what + 'looks ' + seen.looks);
      const attempts = seen.attempts.filter((t) => t > 3000);
      assert.ok(gaps(attempts.filter((t) => t < back)).every((gap) => gap <= maxMs), what + 'attempts ' + attempts);
      assert.ok(seen.looks.length <= (back - 3000) / (probeMs - probeJitterMs) + 1, what + seen.looks.length + ' looks');
      assert.deepEqual(seen.pending, [], what + 'something is still planned once connected');
    }
  }
});

// The jitter spreads the looks of pages that lost their core at the same
// moment: the first look of each lies anywhere from probeMs - probeJitterMs to
// probeMs + probeJitterMs after its plan.
test('reconnection: the looks of pages cut off at once are spread by their jitter', () => {
  const {probeMs, probeJitterMs} = panel.RECONNECT;
  for (const [random, offset] of [[0, -probeJitterMs], [0.5, 0], [0.999999, probeJitterMs]]) {
    const clock = new FakeClock();
    const r = new panel.Reconnection(clock, () => random);
    r.begin(() => {});
    r.plan(() => {}, () => () => {});
    assert.deepEqual(clock.pending(), [probeMs + offset, panel.RECONNECT.baseMs], 'random ' + random);
  }
});

// An attempt the core answered and refused plans no look, nor does the loss
// of a connection that was up; a look that the core answers makes the
// planned attempt once, a look under way ends with the attempt that begins,
// and one that gets nothing within its bound ends the looking.
test('reconnection: looks only after an unanswered attempt, each ended by the attempt that begins', () => {
  const clock = new FakeClock();
  const r = new panel.Reconnection(clock, () => 0.5);
  let connects = 0, stops = 0, ends = [];
  const connect = () => connects++;
  const probe = (end) => { ends.push(end); return () => stops++; };
  r.begin(() => {});
  r.plan(connect);
  assert.deepEqual(clock.pending(), [3000], 'a refusal or a loss: only the attempt');
  clock.advance(3000);
  assert.equal(connects, 1);
  r.begin(() => {});
  r.plan(connect, probe);
  clock.advance(panel.RECONNECT.probeMs);
  assert.equal(ends.length, 1, 'the first look');
  // The core answers twice: the attempt is made once, the look ended.
  ends[0](true);
  ends[0](true);
  assert.equal(connects, 2);
  assert.equal(stops, 1);
  // A look under way when the attempt comes (the "online" event): ended.
  r.begin(() => {});
  r.plan(connect, probe);
  clock.advance(panel.RECONNECT.probeMs);
  assert.equal(ends.length, 2);
  assert.equal(r.hurry(connect), true);
  assert.equal(stops, 2);
  ends[1](true);
  assert.equal(connects, 3, 'a look that answers after its attempt began hurries nothing');
  // A look refused: the next one probeMs after it began.
  r.begin(() => {});
  r.plan(connect, probe);
  clock.advance(panel.RECONNECT.probeMs);
  ends[2](false);
  assert.equal(stops, 3);
  clock.advance(panel.RECONNECT.probeMs - 1);
  assert.equal(ends.length, 3);
  clock.advance(1);
  assert.equal(ends.length, 4, 'the look after the refused one');
  // A look that hangs ends at its bound, and no other comes before the attempt.
  clock.advance(panel.RECONNECT.probeTimeoutMs);
  assert.equal(stops, 4);
  assert.deepEqual(clock.pending(), [6000 - 2 * panel.RECONNECT.probeMs - panel.RECONNECT.probeTimeoutMs],
                   'only the attempt');
  assert.equal(ends.length, 4);
  r.cancel();
  assert.deepEqual(clock.pending(), []);
});

test('storage keys of the signed-in user and the panel preferences', () => {
  assert.equal(panel.scopedKey('keySettings', 'carol', '3'), 'orvex.keySettings.carol.3');
  assert.equal(panel.STORAGE.callNotifications, 'orvex.callNotifications.enabled');
  const rows = [
    // remember, what is stored where
    [false, {session: {orvex_session: 'carol'}, local: {}}],
    [true, {session: {}, local: {orvex_session: 'carol', orvex_session_expiry: '2027-01-18T10:00:00.000Z'}}],
  ];
  for (const [remember, wanted] of rows) {
    const session = new MemoryStorage(), local = new MemoryStorage({'orvex.largeKeys': 'true'});
    panel.rememberUser(session, local, 'carol', remember, NOW);
    assert.deepEqual(session.entries(), wanted.session);
    assert.deepEqual(local.entries(), Object.assign({'orvex.largeKeys': 'true'}, wanted.local));
    assert.equal(panel.storedUser(session, local, NOW + 1000), 'carol');
  }
  // An expired pair, or a remembered user without expiry, is removed at start; the tab's own stays.
  const expired = new MemoryStorage({orvex_session: 'dave', orvex_session_expiry: '2026-12-19T09:59:59.000Z'});
  assert.equal(panel.storedUser(new MemoryStorage(), expired, NOW), '');
  assert.deepEqual(expired.entries(), {});
  const broken = new MemoryStorage({orvex_session: 'dave', orvex_session_expiry: 'soon'});
  assert.equal(panel.storedUser(new MemoryStorage({orvex_session: 'erin'}), broken, NOW), 'erin');
  assert.deepEqual(broken.entries(), {});
  const bare = new MemoryStorage({orvex_session: 'dave'});
  assert.equal(panel.storedUser(new MemoryStorage(), bare, NOW), '');
  const session = new MemoryStorage({orvex_session: 'carol'}), local = new MemoryStorage();
  panel.forgetUser(session, local);
  assert.equal(panel.storedUser(session, local, NOW), '');
});

function storedPreferences() {
  return new MemoryStorage({
    'orvex.callNotifications.enabled': 'false',
    'orvex.largeKeys': 'true',
    'orvex.keySettings.carol.1': JSON.stringify({7: {volume: 40, shortForm: 'DIR', pinned: true}}),
    'orvex.keyFilters.carol.1': JSON.stringify(['camera']),
    'orvex.pageOrder.carol.2': JSON.stringify([3, 1]),
    'orvex.keySettings.dave.1': JSON.stringify({1: {volume: 10}}),
    'orvex_session': 'carol',
    'unrelated': 'x',
  });
}

test('the export file holds the global preferences and the user\'s scoped entries only', () => {
  const file = panel.exportSettings(storedPreferences(), 'carol', NOW);
  assert.deepEqual(file, {
    format: 'orvex-web-panel-settings', version: 1, exportedAt: '2026-12-19T10:00:00.000Z', userId: 'carol',
    global: {'orvex.callNotifications.enabled': false, 'orvex.largeKeys': true},
    scoped: {1: {keySettings: {7: {volume: 40, shortForm: 'DIR', pinned: true}}, keyFilters: ['camera']},
             2: {pageOrder: [3, 1]}},
  });
  // Exported, reset and imported again: the same preferences, now for the importing user.
  const local = new MemoryStorage();
  const accepted = panel.readImport(JSON.stringify(file));
  assert.equal(accepted.error, undefined);
  panel.applyImport(local, 'erin', accepted);
  assert.deepEqual(panel.exportSettings(local, 'erin', NOW).scoped, file.scoped);
  assert.deepEqual(panel.exportSettings(local, 'erin', NOW).global, file.global);
  panel.resetPreferences(local, 'erin');
  assert.deepEqual(local.entries(), {});
});

// A storage that refuses a write taking it past `quota` characters, as a full local storage does.
class FullStorage extends MemoryStorage {
  constructor(entries, quota) { super(entries); this.quota = quota; }
  setItem(k, v) {
    const size = [...this.map].reduce((sum, [key, value]) => sum + (key === k ? 0 : key.length + value.length), 0);
    if (size + k.length + String(v).length > this.quota) throw new Error('QuotaExceededError');
    super.setItem(k, v);
  }
}

test('an import the storage cannot hold whole changes nothing and says so', () => {
  const before = {'orvex.largeKeys': 'false', 'orvex.keySettings.erin.1': JSON.stringify({7: {volume: 40}})};
  const local = new FullStorage(before, 200);
  const file = {format: 'orvex-web-panel-settings', version: 1, global: {'orvex.largeKeys': true},
                scoped: {1: {keySettings: {7: {volume: 90}}}, 2: {keyFilters: ['x'.repeat(300)]}}};
  assert.equal(panel.applyImport(local, 'erin', panel.readImport(JSON.stringify(file))), false);
  assert.deepEqual(local.entries(), before);
  delete file.scoped[2];
  assert.equal(panel.applyImport(local, 'erin', panel.readImport(JSON.stringify(file))), true);
  assert.deepEqual(local.entries(), {'orvex.largeKeys': 'true', 'orvex.keySettings.erin.1': JSON.stringify({7: {volume: 90}})});
  assert.match(source, /importNotStored: 'The panel settings could not be imported: [^']*Nothing was changed\.'/);
});

test('import refuses other files with the panel\'s sentence', () => {
  const rows = ['', 'not json', '[]', '{}', JSON.stringify({format: 'orvex-web-panel-settings', version: 2}),
                JSON.stringify({format: 'orvex-web-panel-settings', version: '1'}),
                JSON.stringify({format: 'other', version: 1})];
  for (const text of rows)
    assert.deepEqual(panel.readImport(text), {error: 'This file is not an Orvex web panel settings export.'}, text);
});

test('import keeps of each key only the known fields within their limits', () => {
  const rows = [
    // one key's imported settings, what is kept
    [{volume: 101, shortForm: 'ABCDE', hotkey: 'F1', pinned: true}, {hotkey: 'F1', pinned: true}],
    [{volume: 100, shortForm: 'ABCD'}, {volume: 100, shortForm: 'ABCD'}],
    [{volume: 0, shortForm: ''}, {volume: 0, shortForm: ''}],
    [{volume: -1}, {}],
    [{volume: '50'}, {}],
    [{volume: 12.5}, {volume: 12.5}],
    [{shortForm: 'ÄÖÜß'}, {shortForm: 'ÄÖÜß'}],
    [{hotkey: 'x'.repeat(40)}, {hotkey: 'x'.repeat(40)}],
    [{hotkey: 'x'.repeat(41)}, {}],
    [{tags: ['a', 'b']}, {tags: ['a', 'b']}],
    [{tags: ['a', 1]}, {}],
    [{tags: 'a'}, {}],
    [{pinned: 'yes', pttLinked: true, tally: false, audioIndicator: true, notifications: false},
     {pttLinked: true, tally: false, audioIndicator: true, notifications: false}],
    [{label: 'Director', talk: [1], volume: 30}, {volume: 30}],
    ['<img src=x onerror=alert(1)>', {}],
  ];
  for (const [setting, kept] of rows) {
    const file = {format: 'orvex-web-panel-settings', version: 1, global: {}, scoped: {1: {keySettings: {42: setting}}}};
    assert.deepEqual(panel.readImport(JSON.stringify(file)).scoped[1].keySettings, {42: kept}, JSON.stringify(setting));
  }
  // Key ids: 1 to 12 decimal digits.
  const ids = {'1': {}, '123456789012': {}, '1234567890123': {}, 'x1': {}, '-1': {}, '': {}, '1.5': {}};
  const file = {format: 'orvex-web-panel-settings', version: 1, scoped: {2: {keySettings: ids}}};
  assert.deepEqual(Object.keys(panel.readImport(JSON.stringify(file)).scoped[2].keySettings).sort(), ['1', '123456789012']);
  // Global entries other than the panel's preferences are not imported.
  const global = {format: 'orvex-web-panel-settings', version: 1,
                  global: {'orvex.largeKeys': true, 'orvex_session': 'mallory', 'orvex.keySettings.carol.1': {}}};
  assert.deepEqual(panel.readImport(JSON.stringify(global)).global, {'orvex.largeKeys': true});
});

test('sign-in and account texts', () => {
  const entra = [['denied', 'Microsoft sign-in was cancelled or refused.'],
    ['no_access', "Your Microsoft account isn't allowed to use the audio panels. Ask your administrator to give you access."],
    ['expired', 'Microsoft sign-in took too long. Please try again.'],
    ['off', 'Microsoft sign-in is turned off on this Orvex Core.'],
    ['failed', "Microsoft sign-in didn't complete. Please try again, or ask your administrator to check the Orvex Core's logs."],
    ['constructor', "Microsoft sign-in didn't complete. Please try again, or ask your administrator to check the Orvex Core's logs."]];
  for (const [code, text] of entra) assert.equal(panel.entraErrorText(code), text, code);

  const problems = [['', 'abcde', 'abcde', 'Enter your current password'],
    ['old', 'abcd', 'abcd', 'Password must be between 5 and 64 characters'],
    ['old', 'a'.repeat(65), 'a'.repeat(65), 'Password must be between 5 and 64 characters'],
    ['old', 'abcde', 'abcdf', 'Passwords do not match'],
    ['old', 'a'.repeat(64), 'a'.repeat(64), ''], ['old', 'abcde', 'abcde', '']];
  for (const [current, next, confirm, text] of problems)
    assert.equal(panel.passwordChangeProblem(current, next, confirm), text, JSON.stringify([current, next, confirm]));

  const failures = [[{failed: true}, 'The server could not be reached'],
    [{status: 400, error: 'Current password is wrong'}, 'Current password is wrong'],
    [{status: 503}, "Orvex Admin isn't reachable, so your password can't be changed right now."],
    [{status: 503, error: 'Orvex Admin is down'}, 'Orvex Admin is down'],
    [{status: 400}, 'The password could not be changed']];
  for (const [answer, text] of failures) assert.equal(panel.passwordChangeError(answer), text, JSON.stringify(answer));

  assert.deepEqual(panel.entraButtons({entraSignIn: false, entraTenants: [{id: 'a', name: 'A'}]}, true), []);
  assert.deepEqual(panel.entraButtons({entraSignIn: true, entraTenants: []}, false),
                   [{text: 'Sign in with Microsoft', href: '/auth/entra/start?remember=0'}]);
  assert.deepEqual(panel.entraButtons({entraSignIn: true, entraTenants: [{id: 't-1', name: 'Contoso'}, {id: '', name: ''}]}, true),
                   [{text: 'Sign in with Contoso', href: '/auth/entra/start?remember=1&tenant=t-1'},
                    {text: 'Sign in with Microsoft', href: '/auth/entra/start?remember=1'}]);
  assert.equal(panel.TEXTS.userIdRequired, 'User ID is required');
  assert.equal(panel.TEXTS.sessionExpired, 'Your session expired. Please sign in again.');
  assert.equal(panel.TEXTS.clientNotAllowed, 'This core does not allow browser connections. Ask your administrator to turn them on.');
});

test('the PTP problem shows after 30 s unsynced, one text per fault', () => {
  const base = {synced: false, free_running: false, unsynced_seconds: 30, domain: 0, observed_domains: [5, 7], fault: 'none'};
  const rows = [
    [{synced: true}, []],
    [{free_running: true}, []],
    [{unsynced_seconds: 29}, []],
    [{}, ['The audio clock of this core is not synchronised (30 s).']],
    [{fault: 'domain_mismatch'}, /domain 0 .*domain\(s\) 5, 7/],
    [{fault: 'no_traffic'}, /224\.0\.1\.129/],
    [{fault: 'no_delay_response'}, /delay requests/],
    [{fault: 'tx_failing'}, /cannot send/],
    [{fault: 'sockets_down'}, /sockets/],
    [{fault: 'wrong_version'}, /version/],
  ];
  for (const [change, wanted] of rows) {
    const texts = panel.ptpProblems(Object.assign({}, base, change));
    if (Array.isArray(wanted)) assert.deepEqual(texts, wanted, JSON.stringify(change));
    else { assert.equal(texts.length, 2, JSON.stringify(change)); assert.match(texts[1], wanted); }
  }
});

test('a core that is not accepting sends the page on once', () => {
  const here = {origin: 'https://core-a:8443', search: ''};
  const rows = [
    [{accepting: false, redirect_url: 'https://core-b:8443/', core_id: 7}, here, 'https://core-b:8443/?routed=7'],
    [{accepting: false, redirect_url: 'http://core-b/?x=1', core_id: 2}, here, 'http://core-b/?x=1&routed=2'],
    [{accepting: false, redirect_url: 'https://core-b:8443/', core_id: 7}, {origin: here.origin, search: '?routed=3'}, ''],
    [{accepting: false, redirect_url: 'https://core-b:8443/', core_id: 7}, {origin: here.origin, search: '?routed'}, ''],
    [{accepting: true, redirect_url: 'https://core-b:8443/', core_id: 7}, here, ''],
    [{accepting: false, redirect_url: '', core_id: 7}, here, ''],
    [{accepting: false, redirect_url: 'javascript:alert(1)', core_id: 7}, here, ''],
    [{accepting: false, redirect_url: 'https://core-a:8443/other', core_id: 7}, here, ''],
  ];
  for (const [answer, location, target] of rows)
    assert.equal(panel.routeTarget(answer, location), target, JSON.stringify([answer, location.search]));
});

test('the role is taken silently when there is one to take, else the picker shows', () => {
  const two = [{id: 1, name: 'A'}, {id: 2, name: 'B'}];
  const rows = [
    [{forcedRoleId: 2, activeRoleId: 1, roles: two}, {roleId: 2, select: false}],
    [{activeRoleId: 1, roles: two}, {roleId: 1, select: false}],
    [{defaultRoleId: 2, roles: two}, {roleId: 2, select: true}],
    [{defaultRoleId: 9, roles: two}, {picker: true}],
    [{roles: two}, {picker: true}],
    [{roles: [{id: 5, name: 'Only'}]}, {roleId: 5, select: true}],
    [{roles: []}, {roleId: 0, select: false}],
  ];
  for (const [answer, choice] of rows) assert.deepEqual(panel.chooseRole(answer), choice, JSON.stringify(answer));
});

test('ML-KEM-768 of the page: known answers, and the same keys and secrets as an independent implementation', async () => {
  const seed = new Uint8Array(64).map((_, i) => (i * 29 + 3) & 255);
  const keys = panel.mlkemKeygen(seed);
  const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
  assert.equal(keys.publicKey.length, 1184);
  assert.equal(keys.secretKey.length, 2400);
  assert.equal(sha256(keys.publicKey), '7732cf1937e4703e06502b7275a481b929f680599e1264d76c18c69be7ab22fd');
  assert.equal(sha256(keys.secretKey), '11f71f1f35d49d5ddaf68a333ff7d0c1ec872ed918139a30dd6d207f37055d9f');
  // A ciphertext that is not one of this key: the implicit rejection's secret.
  const forged = new Uint8Array(1088).map((_, i) => (i * 13 + 7) & 255);
  assert.equal(Buffer.from(panel.mlkemDecapsulate(forged, keys.secretKey)).toString('hex'),
               '5e66e2c00527b31c582680deb78c0c084779ce1bcf4df451a860cd9a73be1a12');
  assert.equal(Buffer.from(panel.sha3_256(new TextEncoder().encode('abc'))).toString('hex'),
               '3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532');

  const noble = process.env.ORVEX_NOBLE_DIR &&
      path.join(process.env.ORVEX_NOBLE_DIR, 'node_modules/@noble/post-quantum/ml-kem.js');
  if (!noble || !fs.existsSync(noble)) return;
  const {ml_kem768} = await import(noble);
  for (let round = 0; round < 4; round++) {
    const random = webcrypto.getRandomValues(new Uint8Array(64));
    const mine = panel.mlkemKeygen(random), theirs = ml_kem768.keygen(random);
    assert.deepEqual(mine.publicKey, Uint8Array.from(theirs.publicKey));
    assert.deepEqual(mine.secretKey, Uint8Array.from(theirs.secretKey));
    const {cipherText, sharedSecret} = ml_kem768.encapsulate(mine.publicKey);
    assert.deepEqual(panel.mlkemDecapsulate(cipherText, mine.secretKey), Uint8Array.from(sharedSecret));
    cipherText[round * 100] ^= 1;
    assert.deepEqual(panel.mlkemDecapsulate(cipherText, mine.secretKey),
                     Uint8Array.from(ml_kem768.decapsulate(cipherText, mine.secretKey)));
  }
});

test('sealed texts: the connection key and the message type both bind the text', async () => {
  const secret = new Uint8Array(32).map((_, i) => i);
  const keys = await panel.connectionKeys(webcrypto.subtle, secret);
  assert.equal(keys.frameKey.length, 16);
  const nonce = new Uint8Array(12).fill(9);
  const sealed = await panel.sealText(webcrypto.subtle, keys.textKey, 'orvex.text_send', 'Stand by <b>cam 2</b>', nonce);
  assert.equal(panel.fromBase64(sealed).length, 12 + 21 + 16);
  assert.deepEqual(panel.fromBase64(sealed).subarray(0, 12), nonce);
  assert.equal(await panel.openText(webcrypto.subtle, keys.textKey, 'orvex.text_send', sealed), 'Stand by <b>cam 2</b>');
  await assert.rejects(panel.openText(webcrypto.subtle, keys.textKey, 'orvex.text_message', sealed));
  const other = await panel.connectionKeys(webcrypto.subtle, new Uint8Array(32).fill(1));
  await assert.rejects(panel.openText(webcrypto.subtle, other.textKey, 'orvex.text_send', sealed));
  // URL-safe alphabet and no padding read as well.
  assert.deepEqual(panel.fromBase64('-_8'), Uint8Array.from([0xfb, 0xff]));
  assert.equal(panel.FRAME_KEY_SALT.length, 25);
});

// The encoded-transform worker in a context of its own with a clock the test sets.
function frameWorker() {
  const context = {crypto: webcrypto, TransformStream, Uint8Array, DataView, Math, performance: {now: () => context.time},
                   time: 0, postMessage: () => {}};
  vm.runInNewContext(panel.FRAME_WORKER, context);
  const run = async (side, payloads, kind) => {
    const out = [];
    const readable = new ReadableStream({start(c) { for (const p of payloads) c.enqueue({data: Uint8Array.from(p).buffer}); c.close(); }});
    const writable = new WritableStream({write(frame) { out.push(new Uint8Array(frame.data)); }});
    await context.onrtctransform({transformer: {options: {side, kind}, readable, writable}});
    await new Promise((r) => setTimeout(r, 50));
    return out;
  };
  return {context, run, key: (frameKey) => context.onmessage({data: {frameKey}})};
}

test('media frames: passed until the key comes, then sealed and opened in the engine\'s frame format', async () => {
  const worker = frameWorker();
  const frame = [0x78, 1, 2, 3, 4, 5, 6, 7, 8, 9];
  assert.deepEqual(await worker.run('send', [frame]), [Uint8Array.from(frame)]);
  const frameKey = Array.from({length: 16}, (_, i) => i + 1);
  await worker.key(frameKey);
  const [sealed, second] = await worker.run('send', [frame, frame]);
  assert.equal(sealed.length, frame.length + 30);
  assert.equal(sealed[0], 0x78);
  assert.deepEqual(Array.from(sealed.subarray(-2)), [0x0c, 0x00]);
  const ivOf = (f) => Buffer.from(f.subarray(f.length - 14, f.length - 2)).toString('hex');
  assert.notEqual(ivOf(sealed), ivOf(second));
  const key = await webcrypto.subtle.importKey('raw', Uint8Array.from(frameKey), 'AES-GCM', false, ['decrypt']);
  const opened = new Uint8Array(await webcrypto.subtle.decrypt(
      {name: 'AES-GCM', iv: sealed.subarray(frame.length + 16, frame.length + 28), additionalData: sealed.subarray(0, 1)},
      key, sealed.subarray(1, frame.length + 16)));
  assert.deepEqual(Array.from(opened), frame.slice(1));
  // Received: sealed frames open; plain ones pass only in the first 2 s after the key.
  assert.deepEqual(await worker.run('receive', [sealed, frame]), [Uint8Array.from(frame), Uint8Array.from(frame)]);
  worker.context.time = 2500;
  const tampered = Uint8Array.from(sealed);
  tampered[3] ^= 1;
  assert.deepEqual(await worker.run('receive', [frame, tampered, sealed]), [Uint8Array.from(frame)]);
});

test('video frames: a VP8 key frame keeps its 10 header bytes clear, an interframe 3, both open again', async () => {
  const cases = [
    {what: 'key frame', frame: [0x50, 0x2d, 0x00, 0x9d, 0x01, 0x2a, 0x80, 0x02, 0xe0, 0x01, 7, 7, 7], clear: 10},
    {what: 'interframe', frame: [0x31, 0x02, 0x00, 9, 9, 9, 9], clear: 3},
  ];
  const worker = frameWorker();
  const frameKey = Array.from({length: 16}, (_, i) => 200 - i);
  await worker.key(frameKey);
  const key = await webcrypto.subtle.importKey('raw', Uint8Array.from(frameKey), 'AES-GCM', false, ['decrypt']);
  for (const c of cases) {
    assert.equal(panel.vp8ClearBytes(Uint8Array.from(c.frame)), c.clear, c.what);
    const [sealed] = await worker.run('send', [c.frame], 'video');
    const n = sealed.length;
    assert.equal(n, c.frame.length + 30, c.what);
    assert.deepEqual(Array.from(sealed.subarray(0, c.clear)), c.frame.slice(0, c.clear), c.what);
    const opened = new Uint8Array(await webcrypto.subtle.decrypt(
        {name: 'AES-GCM', iv: sealed.subarray(n - 14, n - 2), additionalData: sealed.subarray(0, c.clear)}, key,
        sealed.subarray(c.clear, n - 14)));
    assert.deepEqual(Array.from(opened), c.frame.slice(c.clear), c.what);
    assert.deepEqual(await worker.run('receive', [sealed], 'video'), [Uint8Array.from(c.frame)], c.what);
  }
  assert.equal(panel.vp8ClearBytes(new Uint8Array(0)), 0);
  assert.equal(panel.vp8ClearBytes(Uint8Array.from([0x10, 1, 2, 3])), 4);
});

test('video windows: a new source list closes the windows whose source left it', () => {
  const windows = [{mid: '2', sourceId: 'webrtc/7'}, {mid: '3', sourceId: 'inbound/1'}, {mid: '4', sourceId: 'file/2'}];
  const cases = [
    {what: 'all still listed', sources: [{sourceId: 'file/2'}, {sourceId: 'inbound/1'}, {sourceId: 'webrtc/7'}], closed: []},
    {what: 'the camera left', sources: [{sourceId: 'inbound/1'}, {sourceId: 'file/2'}], closed: ['2']},
    {what: 'an empty list', sources: [], closed: ['2', '3', '4']},
    {what: 'no list at all', sources: null, closed: ['2', '3', '4']},
  ];
  for (const c of cases) assert.deepEqual(panel.windowsToClose(windows, c.sources), c.closed, c.what);
  assert.equal(panel.VIDEO_ANSWER_MS, 10000);
});

test('a remote mic kill that some cores did not take is not shown as done', () => {
  const cases = [
    {what: 'every core answered', frame: {status: 'success', killedUsers: 2, killedKeys: 3},
     notice: {text: 'Microphones turned off: 2 user(s), 3 key(s)', kind: ''}},
    {what: 'an empty list', frame: {status: 'success', killedUsers: 0, killedKeys: 0, unreachableCores: []},
     notice: {text: 'Microphones turned off: 0 user(s), 0 key(s)', kind: ''}},
    {what: 'one core down', frame: {status: 'success', killedUsers: 1, killedKeys: 1, unreachableCores: ['3']},
     notice: {text: 'Microphones turned off: 1 user(s), 1 key(s) here and on the cores that answered; core 3 did not ' +
                    'answer, so microphones there may still be on', kind: 'warning'}},
    {what: 'two cores down', frame: {status: 'success', killedUsers: 0, killedKeys: 0, unreachableCores: ['3', '12']},
     notice: {text: 'Microphones turned off: 0 user(s), 0 key(s) here and on the cores that answered; cores 3, 12 did ' +
                    'not answer, so microphones there may still be on', kind: 'warning'}},
    {what: 'refused', frame: {status: 'error', error: 'Too many requests; wait a moment and try again'},
     notice: {text: 'Too many requests; wait a moment and try again', kind: 'error'}},
    {what: 'refused without a text', frame: {status: 'error'},
     notice: {text: 'The microphones could not be turned off', kind: 'error'}},
  ];
  for (const c of cases) assert.deepEqual(panel.rmkResultNotice(c.frame), c.notice, c.what);
});

test('the connection heartbeat, the ICE hold and the received-audio watch take a page\'s positive numbers and keep the rest', () => {
  const base = {statsMs: 5000, missedAnswers: 2, iceDisconnectedHoldMs: 2000, mediaCheckMs: 250, mediaSilentMs: 1000,
                mediaReturnCheckMs: 5, membersMs: 1000};
  assert.deepEqual(panel.CONNECTION_TIMING, base);
  for (const [given, wanted] of [
    [undefined, base],
    [{statsMs: 500}, Object.assign({}, base, {statsMs: 500})],
    [{statsMs: 0, missedAnswers: -1, iceDisconnectedHoldMs: '9', mediaSilentMs: -5}, base],
    [{statsMs: Infinity, missedAnswers: 3, other: 1}, Object.assign({}, base, {missedAnswers: 3})],
    [{mediaCheckMs: 100, mediaSilentMs: 400}, Object.assign({}, base, {mediaCheckMs: 100, mediaSilentMs: 400})],
  ])
    assert.deepEqual(panel.connectionTiming(given), wanted, JSON.stringify(given));
});

test('the audio delay is raised while it is more than 15 ms above the lowest seen on the connection', () => {
  assert.equal(panel.DELAY_RAISED_MS, 15);
  const watch = new panel.DelayWatch();
  assert.equal(watch.judge(20), null, 'no whole report yet');
  // [jitter buffer seconds held so far, frames emitted so far, the core's hold in ms] -> [delay, floor, text]
  const steps = [
    [[0.3, 10, 5], null],
    [[0.6, 20, 5], [35, 35, '']],
    [[0.85, 30, 8], [33, 33, '']],
    [[1.35, 40, 60], [110, 33, 'Audio delay raised: 110 ms (usually 33 ms)']],
    [[1.6, 50, 20], [45, 33, '']],
    [[1.85, 60, 23.1], [48.1, 33, 'Audio delay raised: 48 ms (usually 33 ms)']],
    [[2.1, 60, NaN], [25, 25, '']],
  ];
  for (const [[seconds, emitted, hold], wanted] of steps) {
    watch.buffered(seconds, emitted);
    const verdict = watch.judge(hold);
    if (wanted === null) { assert.equal(verdict, null); continue; }
    assert.ok(Math.abs(verdict.ms - wanted[0]) < 1e-6, JSON.stringify([verdict, wanted]));
    assert.ok(Math.abs(verdict.floorMs - wanted[1]) < 1e-6, JSON.stringify([verdict, wanted]));
    assert.equal(panel.delayText(verdict), wanted[2]);
  }
  assert.equal(panel.delayText(null), '');
});
