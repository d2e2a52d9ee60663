// Orvex Audio Panel: the browser panel application the engine serves from
// memory. It signs the user in, picks the role, opens the panel websocket,
// sets up the WebRTC audio and shows the role's key panel or the party-line
// panel.
//
// The first half is the panel's logic without a page (storage keys, the
// settings export file, the reconnect back-off, the texts, ML-KEM-768 and the
// panel crypto); Node's test runner loads this file as a CommonJS module and
// tests that half. The second half runs only in a browser.
//
// Every text that comes from outside (names, labels, texts, transcripts,
// error sentences) is placed with textContent; the page never parses HTML.
(function (root) {
'use strict';

// ---------------------------------------------------------------------------
// The websocket messages: what the page sends, and for each message it
// handles the method of the panel that handles it; `ignored` names, with
// why, the types the engine may send that the page needs nothing from (a
// refusal among them is still shown as a notice). A message of any other
// type is logged in the console and ignored.
const MESSAGES = {
  sent: [
    'offer', 'candidate', 'orvex.get_party_lines', 'orvex.get_party_line_members', 'orvex.join_party_line_listen',
    'orvex.leave_party_line_listen', 'orvex.join_party_line_talk', 'orvex.leave_party_line_talk',
    'orvex.set_party_line_volume', 'orvex.party_line_levels', 'orvex.party_line_transcripts',
    'orvex.connection_stats', 'orvex.get_keys', 'orvex.key_talk', 'orvex.key_listen', 'orvex.set_key_volume',
    'orvex.set_member_volume', 'orvex.call_signal', 'orvex.text_send', 'orvex.text_messages', 'orvex.rmk',
    'orvex.get_video_sources', 'orvex.video_subscribe', 'orvex.video_unsubscribe', 'orvex.mlkem_hello',
  ],
  handled: {
    'connection': 'onConnection',
    'answer': 'onAnswer',
    'candidate': 'onCandidate',
    'orvex.connection_ready': 'onConnectionReady',
    'orvex.system_reloading': 'onSystemReloading',
    'orvex.media_profile': 'onMediaProfile',
    'orvex.media_path': 'onMediaPath',
    'orvex.roles_changed': 'onRolesChanged',
    'orvex.get_party_lines': 'onPartyLines',
    'orvex.get_party_line_members': 'onPartyLineMembers',
    'orvex.join_party_line_listen': 'onLineMembership',
    'orvex.leave_party_line_listen': 'onLineMembership',
    'orvex.join_party_line_talk': 'onLineMembership',
    'orvex.leave_party_line_talk': 'onLineMembership',
    'orvex.set_party_line_volume': 'onLineVolume',
    'orvex.party_line_levels': 'onPartyLineLevels',
    'orvex.party_line_transcript': 'onTranscript',
    'orvex.party_line_transcription': 'onTranscription',
    'orvex.keys': 'onKeys',
    'orvex.get_keys': 'onKeysError',
    'orvex.key_state': 'onKeyState',
    'orvex.key_talk': 'onKeyRefused',
    'orvex.key_listen': 'onKeyRefused',
    'orvex.key_levels': 'onKeyLevels',
    'orvex.key_restore': 'onKeyRestore',
    'orvex.key_sync': 'onKeySync',
    'orvex.member_volume': 'onMemberVolume',
    'orvex.call_signal': 'onCallSignal',
    'orvex.text_message': 'onTextMessage',
    'orvex.text_delivered': 'onTextDelivered',
    'orvex.rmk_killed': 'onRmkKilled',
    'orvex.rmk_result': 'onRmkResult',
    'orvex.video_sources': 'onVideoSources',
    'orvex.video_closed': 'onVideoClosed',
    'orvex.camera_stopped': 'onCameraStopped',
    'orvex.mlkem_key': 'onMlkemKey',
    'orvex.encryption': 'onEncryption',
    'orvex.connection_rejected': 'onConnectionRejected',
    'orvex.text_send': 'onTextSent',
    'orvex.video_subscribe': 'onVideoSubscribed',
    'orvex.set_key_volume': 'onKeyVolume',
    'orvex.mlkem_hello': 'onMlkemHello',
    'orvex.connection_stats': 'onStatsAnswer',
  },
  ignored: {
    'orvex.party_line_transcripts': 'acknowledges the transcripts switch; the segments follow',
    'orvex.text_messages': 'acknowledges the texts switch; the texts follow',
    'orvex.video_unsubscribe': 'acknowledges a window the page already closed',
    'orvex.get_video_sources': 'answered by orvex.video_sources',
    'orvex.set_member_volume': 'answered by orvex.member_volume',
    'orvex.rmk': 'answered by orvex.rmk_result',
    'orvex.monitor_auth': 'administrators\' monitor connections only',
    'orvex.monitor_listen': 'administrators\' monitor connections only',
    'orvex.monitor_stop': 'administrators\' monitor connections only',
  },
};

const PROTOCOL_VERSION = 4;
// A key whose level is above this carries incoming audio.
const INCOMING_LEVEL = 0.05;
// A talk key let go within this many milliseconds of its press was tapped,
// and latches; held longer, it talks until it is let go.
const TAP_MS = 250;
const CLIENT_FEATURES = ['rmk'];

// ---------------------------------------------------------------------------
// Browser storage. The session itself is the HttpOnly cookie; the page keeps
// only who is signed in, and the panel preferences.
const STORAGE = {
  session: 'orvex_session',
  sessionExpiry: 'orvex_session_expiry',
  callNotifications: 'orvex.callNotifications.enabled',
  visualAlerts: 'orvex.visualAlerts',
  deviceName: 'orvex.deviceName',
  scopedKinds: ['keySettings', 'keyFilters', 'pageOrder'],
};
const REMEMBER_MS = 30 * 24 * 3600 * 1000;
// The global preferences (exported, imported and reset together).
const GLOBAL_PREFERENCES = [
  STORAGE.callNotifications, STORAGE.visualAlerts, 'orvex.largeKeys', 'orvex.highContrast', 'orvex.clickFeedback',
  'orvex.microphoneId', 'orvex.outputId',
];

// The name this browser gives its device, shown on the user's other panels
// while it talks: the browser and system from the user agent and a code of
// four characters kept in local storage, so two browsers of one kind differ.
function deviceName(localStore, userAgent, random = Math.random) {
  const stored = localStore.getItem(STORAGE.deviceName);
  if (stored) return stored.slice(0, 64);
  const ua = String(userAgent || '');
  const browser = /Edg\//.test(ua) ? 'Edge' : /Firefox\//.test(ua) ? 'Firefox' : /Chromium\//.test(ua) ? 'Chromium'
      : /Chrome\//.test(ua) ? 'Chrome' : /Safari\//.test(ua) ? 'Safari' : 'Browser';
  const system = /Android/.test(ua) ? 'Android' : /iPhone|iPad/.test(ua) ? 'iOS' : /Windows/.test(ua) ? 'Windows'
      : /Mac OS X/.test(ua) ? 'macOS' : /Linux|X11/.test(ua) ? 'Linux' : '';
  const code = Array.from({length: 4}, () => '0123456789ABCDEFGHJKLMNPQRSTUVWXYZ'[Math.floor(random() * 34)]).join('');
  const name = browser + (system ? ' on ' + system : '') + ' ' + code;
  localStore.setItem(STORAGE.deviceName, name);
  return name;
}

// What a key's tag says of the user's other devices (a sync frame's view),
// or '' when no other device has the key.
function elsewhereText(synced) {
  if (!synced) return '';
  const names = (Array.isArray(synced.talkingOn) ? synced.talkingOn : []).map((n) => String(n || 'another device'));
  if (names.length) return (synced.talkLatched ? 'Latched on ' : 'Talking on ') + names.join(', ');
  if (synced.talkLatched) return 'Latched on another device';
  if (synced.listening) return 'Listening on another device';
  return '';
}

function scopedKey(kind, userId, scope) {
  return 'orvex.' + kind + '.' + userId + '.' + scope;
}

// Who is signed in on this device, or ''. An expired remembered pair is removed.
function storedUser(sessionStore, localStore, now) {
  const expiry = localStore.getItem(STORAGE.sessionExpiry);
  if (expiry !== null) {
    const at = Date.parse(expiry);
    if (!(at > now)) {
      localStore.removeItem(STORAGE.session);
      localStore.removeItem(STORAGE.sessionExpiry);
    }
  } else if (localStore.getItem(STORAGE.session) !== null) {
    localStore.removeItem(STORAGE.session);
  }
  return sessionStore.getItem(STORAGE.session) || localStore.getItem(STORAGE.session) || '';
}

function rememberUser(sessionStore, localStore, userId, remember, now) {
  forgetUser(sessionStore, localStore);
  if (remember) {
    localStore.setItem(STORAGE.session, userId);
    localStore.setItem(STORAGE.sessionExpiry, new Date(now + REMEMBER_MS).toISOString());
  } else {
    sessionStore.setItem(STORAGE.session, userId);
  }
}

function forgetUser(sessionStore, localStore) {
  sessionStore.removeItem(STORAGE.session);
  localStore.removeItem(STORAGE.session);
  localStore.removeItem(STORAGE.sessionExpiry);
}

function storageKeys(store) {
  const keys = [];
  for (let i = 0; i < store.length; i++) keys.push(store.key(i));
  return keys.sort();
}

function parsedOr(text, fallback) {
  try { return JSON.parse(text); } catch (e) { return fallback; }
}

// ---------------------------------------------------------------------------
// The settings export file.
const EXPORT_FORMAT = 'orvex-web-panel-settings';
const EXPORT_VERSION = 1;

function exportSettings(localStore, userId, now) {
  const global = {};
  for (const key of GLOBAL_PREFERENCES) {
    const text = localStore.getItem(key);
    if (text !== null) global[key] = parsedOr(text, text);
  }
  const scoped = {};
  for (const key of storageKeys(localStore)) {
    for (const kind of STORAGE.scopedKinds) {
      const prefix = 'orvex.' + kind + '.' + userId + '.';
      if (!key.startsWith(prefix) || key.length === prefix.length) continue;
      const scope = key.slice(prefix.length);
      (scoped[scope] = scoped[scope] || {})[kind] = parsedOr(localStore.getItem(key), null);
    }
  }
  return {format: EXPORT_FORMAT, version: EXPORT_VERSION, exportedAt: new Date(now).toISOString(), userId, global, scoped};
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const KEY_ID = /^[0-9]{1,12}$/;
const KEY_BOOLEANS = ['pinned', 'pttLinked', 'tally', 'audioIndicator', 'notifications'];

// One key's imported settings: only the known fields of the right kind.
function filterKeySetting(value) {
  const kept = {};
  if (!isObject(value)) return kept;
  if (typeof value.volume === 'number' && Number.isFinite(value.volume) && value.volume >= 0 && value.volume <= 100)
    kept.volume = value.volume;
  if (typeof value.shortForm === 'string' && [...value.shortForm].length <= 4) kept.shortForm = value.shortForm;
  if (typeof value.hotkey === 'string' && [...value.hotkey].length <= 40) kept.hotkey = value.hotkey;
  if (Array.isArray(value.tags) && value.tags.every((t) => typeof t === 'string')) kept.tags = value.tags.slice();
  for (const name of KEY_BOOLEANS) if (typeof value[name] === 'boolean') kept[name] = value[name];
  return kept;
}

function filterKeySettings(value) {
  const kept = {};
  if (!isObject(value)) return kept;
  for (const [id, setting] of Object.entries(value)) if (KEY_ID.test(id)) kept[id] = filterKeySetting(setting);
  return kept;
}

// Reads an export file's text: {error} or {global, scoped} with what may be stored.
function readImport(text) {
  const file = parsedOr(text, null);
  if (!isObject(file) || file.format !== EXPORT_FORMAT || file.version !== EXPORT_VERSION)
    return {error: TEXTS.importRejected};
  const global = {};
  if (isObject(file.global))
    for (const key of GLOBAL_PREFERENCES) if (key in file.global) global[key] = file.global[key];
  const scoped = {};
  if (isObject(file.scoped)) {
    for (const [scope, kinds] of Object.entries(file.scoped)) {
      if (!isObject(kinds) || scope.length === 0 || scope.length > 64) continue;
      const entry = {};
      if ('keySettings' in kinds) entry.keySettings = filterKeySettings(kinds.keySettings);
      if (Array.isArray(kinds.keyFilters)) entry.keyFilters = kinds.keyFilters.filter((t) => typeof t === 'string');
      if (Array.isArray(kinds.pageOrder)) entry.pageOrder = kinds.pageOrder.filter((n) => Number.isInteger(n) && n >= 0);
      scoped[scope] = entry;
    }
  }
  return {global, scoped};
}

// Stores an accepted import for the signed-in user, whole or not at all:
// true when it was stored. A storage that refuses a write (full, or refused)
// gets back every entry the import had written over, so that the user keeps
// the preferences as they were.
function applyImport(localStore, userId, accepted) {
  const writes = Object.entries(accepted.global).map(([key, value]) => [key, JSON.stringify(value)]);
  for (const [scope, kinds] of Object.entries(accepted.scoped))
    for (const [kind, value] of Object.entries(kinds)) writes.push([scopedKey(kind, userId, scope), JSON.stringify(value)]);
  const before = [];
  try {
    for (const [key, text] of writes) {
      before.push([key, localStore.getItem(key)]);
      localStore.setItem(key, text);
    }
    return true;
  } catch (e) {
    for (const [key, text] of before.reverse()) {
      try {
        if (text === null) localStore.removeItem(key); else localStore.setItem(key, text);
      } catch (again) { /* a value that fitted before fits again once the import's are gone */ }
    }
    return false;
  }
}

// Removes the signed-in user's panel preferences and the global ones.
function resetPreferences(localStore, userId) {
  for (const key of storageKeys(localStore)) {
    const scopedOfUser = STORAGE.scopedKinds.some((kind) => key.startsWith('orvex.' + kind + '.' + userId + '.'));
    if (scopedOfUser || GLOBAL_PREFERENCES.includes(key)) localStore.removeItem(key);
  }
}

// The listen volume (0 to 1, as "orvex.set_party_line_volume" takes it) at
// which the engine joins a line's listener: 0 dB, where the engine's
// 84 x log10(1 + 9 x volume) - 72 dB is 0. A line's slider starts there, so
// that it shows what the page hears.
const LINE_JOIN_VOLUME = (Math.pow(10, 72 / 84) - 1) / 9;

// ---------------------------------------------------------------------------
// Reconnecting: 1 s within two minutes of a reload, else 3 s doubling up to
// 6 s, `failures` counting the attempts failed in a row. Every attempt is
// bounded (its "/config" request by configMs, its websocket by readyMs until
// "orvex.connection_ready"), so each one ends and plans the next; the delay
// runs from the start of the attempt that failed, or from the loss of a
// connection that was up. Through an outage the page sees nothing of (no
// "online" event: a switch, a VPN, a firewall, a link cut) it so tries at
// least every 6 s, and a connection lost after being up is tried again after
// 3 s.
// While an attempt waits after one that the way to the core refused at once
// (the link down, the core stopped), the page also looks whether the core
// answers: about every probeMs (probeJitterMs either way, so that the pages
// of a core that went down do not look in step), one look at a time; the
// first look the core answers makes the planned attempt at once. So the
// attempt begins within about half a second of the way's return, however
// long it was gone, and the page is live again a second or two later (its
// peer connection's checks), while a core that is down meets two looks a
// second per page, each refused by its host before the core sees it. A look
// that gets nothing within probeTimeoutMs (a silent way) ends the looking
// until the attempt. After an attempt the core answered and refused, the page
// only waits: looks would find the core there and hurry it on at once.
const RECONNECT = {baseMs: 3000, maxMs: 6000, reloadingMs: 1000, reloadWindowMs: 120000, configMs: 5000, readyMs: 10000,
                   probeMs: 500, probeJitterMs: 125, probeTimeoutMs: 2000};
function reconnectDelay(failures, now, lastReloadingAt) {
  if (lastReloadingAt !== null && lastReloadingAt !== undefined && now - lastReloadingAt <= RECONNECT.reloadWindowMs)
    return RECONNECT.reloadingMs;
  return Math.min(RECONNECT.maxMs, RECONNECT.baseMs * Math.pow(2, Math.min(failures, 10)));
}

// The connection attempts of a page on its clock: one at a time, each
// watched until it is ready, the next one planned when it fails, and the
// looks for the core while it waits. `random` gives numbers in [0, 1).
class Reconnection {
  constructor(clock, random = Math.random) {
    this.clock = clock;
    this.random = random;
    this.failures = 0;
    this.lastReloadingAt = null;
    // When the attempt under way began; null while connected or idle.
    this.startedAt = null;
    this.attempt = 0;
    this.retry = null;
    this.retryAt = null;
    this.watchdog = null;
    // The next look (its timer), and the one under way (its bound and what ends it).
    this.probeTimer = null;
    this.probeBound = null;
    this.probeStop = null;
  }

  // An attempt begins; onStalled runs when it is not ready within readyMs.
  // Returns the attempt's number, current() until the next begins or all stop.
  begin(onStalled) {
    this.cancel();
    this.startedAt = this.clock.now();
    const attempt = this.attempt;
    this.watchdog = this.clock.setTimeout(() => {
      this.watchdog = null;
      if (this.attempt === attempt) onStalled();
    }, RECONNECT.readyMs);
    return attempt;
  }

  current(attempt) { return this.attempt === attempt; }

  // The connection is up: the next loss is tried again after the base delay.
  ready() {
    this.clearWatchdog();
    this.failures = 0;
    this.startedAt = null;
  }

  reloading() { this.lastReloadingAt = this.clock.now(); }

  // The attempt failed or the connection was lost: `connect` runs after the
  // delay, which is returned. With `probe`, the way to the core refused the
  // attempt, and the page looks meanwhile: probe(end) starts a look, calls
  // end(true) once the core answers it or end(false) when the way refuses
  // it, and returns what ends the look unanswered.
  plan(connect, probe) {
    const now = this.clock.now();
    const since = this.startedAt === null ? now : this.startedAt;
    const wait = Math.max(0, since + reconnectDelay(this.failures, now, this.lastReloadingAt) - now);
    this.cancel();
    this.failures++;
    this.startedAt = null;
    this.retry = this.clock.setTimeout(() => { this.retry = null; connect(); }, wait);
    this.retryAt = now + wait;
    if (probe) this.lookAfter(now, connect, probe);
    return wait;
  }

  // The next look begins about probeMs after `from`, unless the planned attempt comes first.
  lookAfter(from, connect, probe) {
    const at = from + RECONNECT.probeMs + Math.round((2 * this.random() - 1) * RECONNECT.probeJitterMs);
    if (this.retry === null || at >= this.retryAt) return;
    const planned = this.attempt;
    this.probeTimer = this.clock.setTimeout(() => {
      this.probeTimer = null;
      const started = this.clock.now();
      let ended = false, silent = false;
      const end = (answered) => {
        if (ended) return;
        ended = true;
        this.endLook();
        if (this.attempt !== planned) return;
        if (answered) this.hurry(connect);
        else if (!silent) this.lookAfter(started, connect, probe);
      };
      this.probeBound = this.clock.setTimeout(() => {
        this.probeBound = null;
        silent = true;
        end(false);
      }, RECONNECT.probeTimeoutMs);
      const stop = probe(end);
      if (ended) {
        if (stop) stop();
      } else {
        this.probeStop = stop || null;
      }
    }, Math.max(0, at - this.clock.now()));
  }

  // Ends the look under way, if any, and its bound.
  endLook() {
    if (this.probeBound !== null) this.clock.clearTimeout(this.probeBound);
    this.probeBound = null;
    const stop = this.probeStop;
    this.probeStop = null;
    if (stop) stop();
  }

  // A planned attempt is made now (the network or the core is back); false when none was planned.
  hurry(connect) {
    if (this.retry === null) return false;
    this.cancel();
    connect();
    return true;
  }

  // Nothing is planned, watched or looked for any more, and the attempt under way is no longer current.
  cancel() {
    this.attempt++;
    if (this.retry !== null) this.clock.clearTimeout(this.retry);
    this.retry = null;
    this.retryAt = null;
    if (this.probeTimer !== null) this.clock.clearTimeout(this.probeTimer);
    this.probeTimer = null;
    this.endLook();
    this.clearWatchdog();
  }

  // A page that enters its panel again starts from the base delay.
  reset() {
    this.cancel();
    this.failures = 0;
    this.startedAt = null;
  }

  clearWatchdog() {
    if (this.watchdog !== null) this.clock.clearTimeout(this.watchdog);
    this.watchdog = null;
  }
}

// ---------------------------------------------------------------------------
// Texts.
const TEXTS = {
  userIdRequired: 'User ID is required',
  loginFailed: 'Login failed',
  busy: 'This server is busy. Taking you to another one, sign in there.',
  sessionExpired: 'Your session expired. Please sign in again.',
  clientNotAllowed: 'This core does not allow browser connections. Ask your administrator to turn them on.',
  rolesFailed: 'Failed to load roles',
  roleFailed: 'Failed to set role',
  blankAllowed: 'Leave blank for passwordless',
  enterCurrent: 'Enter your current password',
  passwordLength: 'Password must be between 5 and 64 characters',
  passwordsDiffer: 'Passwords do not match',
  unreachable: 'The server could not be reached',
  adminUnreachable: "Orvex Admin isn't reachable, so your password can't be changed right now.",
  notChanged: 'The password could not be changed',
  websocketError: 'WebSocket connection error',
  remember: 'Save login on this device for 30 days',
  importRejected: 'This file is not an Orvex web panel settings export.',
  importNotStored: 'The panel settings could not be imported: the storage of this browser for the page is full. Nothing was changed.',
  insecure: 'The Orvex panel must be loaded over HTTPS: this page is not a secure context, so the browser offers no microphone and no WebRTC.',
  firstUser: 'No panel users exist yet. On the engine\'s machine, as the user it runs as (or root), create the first one with: orvex WebUserService/CreateUser \'{"userId": "alice"}\' (scripts/orvex in a clone); then sign in here with its user ID and the resetToken it printed as the one-time code.',
  microsoft: 'Sign in with Microsoft',
  noMediaPath: 'No audio path to this core can exist from this browser.',
  noAudio: 'No audio is arriving from the core: the keys show nothing live until it does.',
  pressedOffline: 'Not connected: nothing was pressed. Press again once connected.',
  pressedWithoutAudio: 'No audio: nothing was pressed. Press again once the audio is back.',
};

const ENTRA_ERRORS = {
  denied: 'Microsoft sign-in was cancelled or refused.',
  no_access: "Your Microsoft account isn't allowed to use the audio panels. Ask your administrator to give you access.",
  expired: 'Microsoft sign-in took too long. Please try again.',
  off: 'Microsoft sign-in is turned off on this Orvex Core.',
  failed: "Microsoft sign-in didn't complete. Please try again, or ask your administrator to check the Orvex Core's logs.",
};
function entraErrorText(code) {
  return Object.prototype.hasOwnProperty.call(ENTRA_ERRORS, code) ? ENTRA_ERRORS[code] : ENTRA_ERRORS.failed;
}

function entraButtons(config, remember) {
  if (!config || config.entraSignIn !== true) return [];
  const tenants = Array.isArray(config.entraTenants) && config.entraTenants.length ? config.entraTenants : [{}];
  return tenants.map((tenant) => {
    const query = new URLSearchParams({remember: remember ? '1' : '0'});
    if (tenant && typeof tenant.id === 'string' && tenant.id) query.set('tenant', tenant.id);
    const name = tenant && typeof tenant.name === 'string' && tenant.name ? tenant.name : '';
    return {text: name ? 'Sign in with ' + name : TEXTS.microsoft, href: '/auth/entra/start?' + query.toString()};
  });
}

// The PTP problem of the sign-in screen: [] when there is none.
const PTP_UNSYNCED_MS = 30000;
function ptpProblems(status) {
  if (!isObject(status) || status.synced === true || status.free_running === true) return [];
  if (!(Number(status.unsynced_seconds) >= PTP_UNSYNCED_MS / 1000)) return [];
  const domains = Array.isArray(status.observed_domains) ? status.observed_domains.join(', ') : '';
  const texts = {
    domain_mismatch: 'PTP: this core listens on domain ' + status.domain + ' but the network carries domain(s) ' + domains + '.',
    no_traffic: 'PTP: no PTP traffic reaches this core (multicast group 224.0.1.129). Check the network and the PTP interface.',
    no_delay_response: 'PTP: the master does not answer this core\'s delay requests.',
    tx_failing: 'PTP: this core cannot send PTP messages.',
    sockets_down: 'PTP: the PTP sockets of this core are down.',
    wrong_version: 'PTP: the master speaks another PTP version.',
  };
  const fault = typeof status.fault === 'string' ? status.fault : 'none';
  const lead = 'The audio clock of this core is not synchronised (' + Math.floor(status.unsynced_seconds) + ' s).';
  return texts[fault] ? [lead, texts[fault]] : [lead];
}

function passwordChangeProblem(current, next, confirm) {
  if (!current) return TEXTS.enterCurrent;
  const length = [...next].length;
  if (length < 5 || length > 64) return TEXTS.passwordLength;
  if (next !== confirm) return TEXTS.passwordsDiffer;
  return '';
}

// The sentence for a failed password change: {failed: request failed, status, error}.
function passwordChangeError(answer) {
  if (answer.failed) return TEXTS.unreachable;
  if (answer.error) return answer.error;
  if (answer.status === 503) return TEXTS.adminUnreachable;
  return TEXTS.notChanged;
}

// Where "/api/route" sends this page, or ''.
function routeTarget(answer, location) {
  if (!isObject(answer) || answer.accepting !== false) return '';
  if (new URLSearchParams(location.search).has('routed')) return '';
  let url;
  try { url = new URL(String(answer.redirect_url || '')); } catch (e) { return ''; }
  if ((url.protocol !== 'https:' && url.protocol !== 'http:') || url.origin === location.origin) return '';
  url.searchParams.set('routed', String(answer.core_id));
  return url.toString();
}

// The role to use from "/me/roles": {roleId, select} or {picker: true}.
function chooseRole(answer) {
  const roles = Array.isArray(answer.roles) ? answer.roles : [];
  if (answer.forcedRoleId) return {roleId: answer.forcedRoleId, select: false};
  if (answer.activeRoleId) return {roleId: answer.activeRoleId, select: false};
  if (answer.defaultRoleId && roles.some((r) => r.id === answer.defaultRoleId)) return {roleId: answer.defaultRoleId, select: true};
  if (roles.length === 1) return {roleId: roles[0].id, select: true};
  if (roles.length === 0) return {roleId: 0, select: false};
  return {picker: true};
}

// ---------------------------------------------------------------------------
// ML-KEM-768 (FIPS 203): key generation and decapsulation, the browser's half
// of the panel encryption exchange, over Keccak written here (Web Crypto has
// no SHA-3).
const KECCAK_RC = [
  0x00000001, 0x00000000, 0x00008082, 0x00000000, 0x0000808a, 0x80000000, 0x80008000, 0x80000000,
  0x0000808b, 0x00000000, 0x80000001, 0x00000000, 0x80008081, 0x80000000, 0x00008009, 0x80000000,
  0x0000008a, 0x00000000, 0x00000088, 0x00000000, 0x80008009, 0x00000000, 0x8000000a, 0x00000000,
  0x8000808b, 0x00000000, 0x0000008b, 0x80000000, 0x00008089, 0x80000000, 0x00008003, 0x80000000,
  0x00008002, 0x80000000, 0x00000080, 0x80000000, 0x0000800a, 0x00000000, 0x8000000a, 0x80000000,
  0x80008081, 0x80000000, 0x00008080, 0x80000000, 0x80000001, 0x00000000, 0x80008008, 0x80000000];
const KECCAK_ROTATIONS = [0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14];

// The permutation on 25 lanes, each two 32-bit words (low, high).
function keccakF(s) {
  const c = new Uint32Array(10);
  const b = new Uint32Array(50);
  for (let round = 0; round < 24; round++) {
    for (let x = 0; x < 5; x++) {
      c[2 * x] = s[2 * x] ^ s[2 * x + 10] ^ s[2 * x + 20] ^ s[2 * x + 30] ^ s[2 * x + 40];
      c[2 * x + 1] = s[2 * x + 1] ^ s[2 * x + 11] ^ s[2 * x + 21] ^ s[2 * x + 31] ^ s[2 * x + 41];
    }
    for (let x = 0; x < 5; x++) {
      const p = (x + 4) % 5, n = (x + 1) % 5;
      const lo = c[2 * p] ^ ((c[2 * n] << 1) | (c[2 * n + 1] >>> 31));
      const hi = c[2 * p + 1] ^ ((c[2 * n + 1] << 1) | (c[2 * n] >>> 31));
      for (let y = 0; y < 25; y += 5) { s[2 * (x + y)] ^= lo; s[2 * (x + y) + 1] ^= hi; }
    }
    // rho and pi: lane (x, y) goes to (y, 2x + 3y).
    for (let x = 0; x < 5; x++) {
      for (let y = 0; y < 5; y++) {
        const from = x + 5 * y, to = y + 5 * ((2 * x + 3 * y) % 5);
        const r = KECCAK_ROTATIONS[from];
        let lo = s[2 * from], hi = s[2 * from + 1];
        if (r >= 32) { const t = lo; lo = hi; hi = t; }
        const k = r % 32;
        if (k) { const l = (lo << k) | (hi >>> (32 - k)); hi = (hi << k) | (lo >>> (32 - k)); lo = l; }
        b[2 * to] = lo; b[2 * to + 1] = hi;
      }
    }
    for (let y = 0; y < 25; y += 5) {
      for (let x = 0; x < 5; x++) {
        const i = x + y, i1 = (x + 1) % 5 + y, i2 = (x + 2) % 5 + y;
        s[2 * i] = b[2 * i] ^ (~b[2 * i1] & b[2 * i2]);
        s[2 * i + 1] = b[2 * i + 1] ^ (~b[2 * i1 + 1] & b[2 * i2 + 1]);
      }
    }
    s[0] ^= KECCAK_RC[2 * round];
    s[1] ^= KECCAK_RC[2 * round + 1];
  }
}

// Keccak sponge: rate in bytes, domain suffix (0x06 SHA-3, 0x1f SHAKE). The
// state's bytes are read through the words in little-endian order.
function keccak(rate, suffix, input, outLength) {
  const s = new Uint32Array(50);
  const bytes = new Uint8Array(s.buffer);
  let at = 0;
  for (let i = 0; i < input.length; i++) {
    bytes[at++] ^= input[i];
    if (at === rate) { keccakF(s); at = 0; }
  }
  bytes[at] ^= suffix;
  bytes[rate - 1] ^= 0x80;
  keccakF(s);
  const out = new Uint8Array(outLength);
  for (let i = 0; i < outLength; i += rate) {
    if (i) keccakF(s);
    out.set(bytes.subarray(0, Math.min(rate, outLength - i)), i);
  }
  return out;
}
const sha3_256 = (m) => keccak(136, 0x06, m, 32);
const sha3_512 = (m) => keccak(72, 0x06, m, 64);
const shake128 = (m, n) => keccak(168, 0x1f, m, n);
const shake256 = (m, n) => keccak(136, 0x1f, m, n);

function concatBytes(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

const Q = 3329, K = 3, DU = 10, DV = 4;
const bitRev7 = (i) => { let r = 0; for (let b = 0; b < 7; b++) r |= ((i >> b) & 1) << (6 - b); return r; };
const powMod = (base, e) => { let r = 1; for (let i = 0; i < e; i++) r = (r * base) % Q; return r; };
const ZETAS = Array.from({length: 128}, (_, i) => powMod(17, bitRev7(i)));
const GAMMAS = Array.from({length: 128}, (_, i) => powMod(17, 2 * bitRev7(i) + 1));
const mod = (x) => { const r = x % Q; return r < 0 ? r + Q : r; };

function ntt(f) {
  const a = f.slice();
  let i = 1;
  for (let len = 128; len >= 2; len >>= 1) {
    for (let start = 0; start < 256; start += 2 * len) {
      const zeta = ZETAS[i++];
      for (let j = start; j < start + len; j++) {
        const t = (zeta * a[j + len]) % Q;
        a[j + len] = mod(a[j] - t);
        a[j] = (a[j] + t) % Q;
      }
    }
  }
  return a;
}

function nttInverse(f) {
  const a = f.slice();
  let i = 127;
  for (let len = 2; len <= 128; len <<= 1) {
    for (let start = 0; start < 256; start += 2 * len) {
      const zeta = ZETAS[i--];
      for (let j = start; j < start + len; j++) {
        const t = a[j];
        a[j] = (t + a[j + len]) % Q;
        a[j + len] = (zeta * mod(a[j + len] - t)) % Q;
      }
    }
  }
  for (let j = 0; j < 256; j++) a[j] = (a[j] * 3303) % Q;
  return a;
}

function multiplyNtts(f, g) {
  const h = new Array(256);
  for (let i = 0; i < 128; i++) {
    const a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    h[2 * i] = (a0 * b0 + ((a1 * b1) % Q) * GAMMAS[i]) % Q;
    h[2 * i + 1] = (a0 * b1 + a1 * b0) % Q;
  }
  return h;
}
const addPolys = (f, g) => f.map((x, i) => (x + g[i]) % Q);
const zeroPoly = () => new Array(256).fill(0);

function sampleNtt(seed) {
  let stream = shake128(seed, 840);
  const a = [];
  for (let at = 0; a.length < 256; at += 3) {
    if (at + 3 > stream.length) stream = shake128(seed, stream.length * 2);
    const d1 = stream[at] + 256 * (stream[at + 1] & 15), d2 = (stream[at + 1] >> 4) + 16 * stream[at + 2];
    if (d1 < Q) a.push(d1);
    if (d2 < Q && a.length < 256) a.push(d2);
  }
  return a;
}

// Centred binomial distribution with eta 2 from 128 bytes.
function sampleCbd2(bytes) {
  const f = new Array(256);
  for (let i = 0; i < 256; i++) {
    const bits = (bytes[i >> 1] >> ((i & 1) * 4)) & 15;
    f[i] = mod((bits & 1) + ((bits >> 1) & 1) - ((bits >> 2) & 1) - ((bits >> 3) & 1));
  }
  return f;
}
const prf = (seed, n) => shake256(concatBytes(seed, [n]), 128);

function byteEncode(f, d) {
  const out = new Uint8Array(32 * d);
  let bit = 0;
  for (const value of f) {
    for (let j = 0; j < d; j++, bit++) if ((value >> j) & 1) out[bit >> 3] |= 1 << (bit & 7);
  }
  return out;
}
function byteDecode(bytes, d) {
  const f = zeroPoly();
  for (let i = 0, bit = 0; i < 256; i++) {
    for (let j = 0; j < d; j++, bit++) f[i] |= ((bytes[bit >> 3] >> (bit & 7)) & 1) << j;
    if (d === 12) f[i] %= Q;
  }
  return f;
}
const compress = (f, d) => f.map((x) => Math.floor((x * (1 << d) * 2 + Q) / (2 * Q)) & ((1 << d) - 1));
const decompress = (f, d) => f.map((y) => Math.floor((y * Q * 2 + (1 << d)) / (1 << (d + 1))));

// The matrix from rho; transposed, entry [i][j] is A[j][i].
function matrixA(rho, transposed) {
  const a = [];
  for (let i = 0; i < K; i++) {
    a.push([]);
    for (let j = 0; j < K; j++) a[i].push(sampleNtt(concatBytes(rho, transposed ? [i, j] : [j, i])));
  }
  return a;
}

function pkeEncrypt(ek, m, r) {
  const tHat = [];
  for (let i = 0; i < K; i++) tHat.push(byteDecode(ek.subarray(384 * i, 384 * (i + 1)), 12));
  const at = matrixA(ek.subarray(384 * K), true);
  let n = 0;
  const y = [], e1 = [];
  for (let i = 0; i < K; i++) y.push(ntt(sampleCbd2(prf(r, n++))));
  for (let i = 0; i < K; i++) e1.push(sampleCbd2(prf(r, n++)));
  const e2 = sampleCbd2(prf(r, n++));
  const parts = [];
  for (let i = 0; i < K; i++) {
    let sum = zeroPoly();
    for (let j = 0; j < K; j++) sum = addPolys(sum, multiplyNtts(at[i][j], y[j]));
    parts.push(byteEncode(compress(addPolys(nttInverse(sum), e1[i]), DU), DU));
  }
  let v = zeroPoly();
  for (let j = 0; j < K; j++) v = addPolys(v, multiplyNtts(tHat[j], y[j]));
  const mu = decompress(byteDecode(m, 1), 1);
  parts.push(byteEncode(compress(addPolys(addPolys(nttInverse(v), e2), mu), DV), DV));
  return concatBytes(...parts);
}

function pkeDecrypt(dkPke, c) {
  let w = zeroPoly();
  for (let i = 0; i < K; i++) {
    const u = decompress(byteDecode(c.subarray(320 * i, 320 * (i + 1)), DU), DU);
    w = addPolys(w, multiplyNtts(byteDecode(dkPke.subarray(384 * i, 384 * (i + 1)), 12), ntt(u)));
  }
  const v = decompress(byteDecode(c.subarray(320 * K), DV), DV);
  const inner = nttInverse(w);
  return byteEncode(compress(v.map((x, i) => mod(x - inner[i])), 1), 1);
}

// An ML-KEM-768 key pair from the 64 bytes d ‖ z: {publicKey: 1184 bytes, secretKey: 2400 bytes}.
function mlkemKeygen(seed) {
  const d = seed.subarray(0, 32), z = seed.subarray(32, 64);
  const g = sha3_512(concatBytes(d, [K]));
  const rho = g.subarray(0, 32), sigma = g.subarray(32);
  const a = matrixA(rho, false);
  let n = 0;
  const s = [], e = [];
  for (let i = 0; i < K; i++) s.push(ntt(sampleCbd2(prf(sigma, n++))));
  for (let i = 0; i < K; i++) e.push(ntt(sampleCbd2(prf(sigma, n++))));
  const tParts = [], sParts = [];
  for (let i = 0; i < K; i++) {
    let t = e[i];
    for (let j = 0; j < K; j++) t = addPolys(t, multiplyNtts(a[i][j], s[j]));
    tParts.push(byteEncode(t, 12));
    sParts.push(byteEncode(s[i], 12));
  }
  const publicKey = concatBytes(...tParts, rho);
  const secretKey = concatBytes(...sParts, publicKey, sha3_256(publicKey), z);
  return {publicKey, secretKey};
}

// The 32-byte shared secret of a 1088-byte ciphertext (implicit rejection).
function mlkemDecapsulate(ciphertext, secretKey) {
  const dkPke = secretKey.subarray(0, 384 * K);
  const ek = secretKey.subarray(384 * K, 768 * K + 32);
  const h = secretKey.subarray(768 * K + 32, 768 * K + 64);
  const z = secretKey.subarray(768 * K + 64);
  const m = pkeDecrypt(dkPke, ciphertext);
  const g = sha3_512(concatBytes(m, h));
  const rejected = shake256(concatBytes(z, ciphertext), 32);
  const again = pkeEncrypt(ek, m, g.subarray(32));
  let differ = again.length ^ ciphertext.length;
  for (let i = 0; i < again.length && i < ciphertext.length; i++) differ |= again[i] ^ ciphertext[i];
  return differ === 0 ? g.slice(0, 32) : rejected;
}

// ---------------------------------------------------------------------------
// Panel crypto through Web Crypto: the connection's keys from the ML-KEM
// secret, sealed texts, and the frame key of the encoded transforms.
const FRAME_KEY_SALT = '@ORVEX_FRAME_KEY_SALT@';
const FRAME_KEY_ITERATIONS = 100000;

function toBase64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i++) text += String.fromCharCode(bytes[i]);
  return btoa(text);
}
function fromBase64(text) {
  const raw = atob(String(text).replace(/[-_]/g, (c) => (c === '-' ? '+' : '/')).replace(/[\s]/g, ''));
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

// {textKey: AES-256-GCM CryptoKey, frameKey: 16 bytes} from the 32-byte secret.
async function connectionKeys(subtle, secret) {
  const base = await subtle.importKey('raw', secret, 'HKDF', false, ['deriveBits']);
  const derive = (label) => subtle.deriveBits(
      {name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: new TextEncoder().encode(label)}, base, 256);
  const textBits = await derive('orvex-panel text v1');
  const mediaBits = await derive('orvex-panel media v1');
  const textKey = await subtle.importKey('raw', textBits, 'AES-GCM', false, ['encrypt', 'decrypt']);
  const password = await subtle.importKey('raw', mediaBits, 'PBKDF2', false, ['deriveBits']);
  const frameKey = new Uint8Array(await subtle.deriveBits({name: 'PBKDF2', hash: 'SHA-256',
      salt: new TextEncoder().encode(FRAME_KEY_SALT), iterations: FRAME_KEY_ITERATIONS}, password, 128));
  return {textKey, frameKey};
}

// A sealed text: base64 of nonce ‖ ciphertext ‖ tag, the message type as associated data.
async function sealText(subtle, key, type, text, nonce) {
  const sealed = await subtle.encrypt({name: 'AES-GCM', iv: nonce, additionalData: new TextEncoder().encode(type)},
                                      key, new TextEncoder().encode(text));
  return toBase64(concatBytes(nonce, new Uint8Array(sealed)));
}
async function openText(subtle, key, type, sealed) {
  const bytes = fromBase64(sealed);
  if (bytes.length < 28) throw new Error('sealed text too short');
  const plain = await subtle.decrypt({name: 'AES-GCM', iv: bytes.subarray(0, 12),
                                      additionalData: new TextEncoder().encode(type)}, key, bytes.subarray(12));
  return new TextDecoder().decode(plain);
}

// The encoded-transform worker: every audio frame is sealed with the frame
// key (first byte clear, ciphertext, tag, IV, 0x0C, 0x00), every VP8 video
// frame with its payload header clear (vp8ClearBytes), once the page has
// posted the key; received frames are opened, and a plain one is let through
// only in the first two seconds after the key arrived. Until then frames pass
// as they are.
const FRAME_WORKER = `
'use strict';
let key = null, keyAt = 0, counter = 0;
const counts = {sent: 0, sealed: 0, opened: 0, failed: 0, plain: 0, videoSealed: 0, videoOpened: 0};
onmessage = async (event) => {
  if (event.data && event.data.frameKey) {
    key = await crypto.subtle.importKey('raw', new Uint8Array(event.data.frameKey), 'AES-GCM', false,
                                        ['encrypt', 'decrypt']);
    keyAt = performance.now();
  }
  if (event.data && event.data.counts) postMessage({counts});
};
const join = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};
const salt = crypto.getRandomValues(new Uint8Array(4));
const clearBytes = (kind, data) => {
  if (kind !== 'video') return Math.min(1, data.length);
  if (data.length === 0) return 0;
  return Math.min(data.length, (data[0] & 1) === 0 ? 10 : 3);
};
onrtctransform = (event) => {
  const side = event.transformer.options.side;
  const kind = event.transformer.options.kind || 'audio';
  event.transformer.readable.pipeThrough(new TransformStream({async transform(frame, controller) {
    const data = new Uint8Array(frame.data);
    if (side === 'send') {
      counts.sent++;
      if (key && data.length > 0) {
        const iv = new Uint8Array(12);
        iv.set(salt, 0);
        new DataView(iv.buffer).setUint32(4, Math.floor(counter / 4294967296));
        new DataView(iv.buffer).setUint32(8, counter % 4294967296);
        counter++;
        const clear = clearBytes(kind, data);
        const sealed = new Uint8Array(await crypto.subtle.encrypt({name: 'AES-GCM', iv, additionalData: data.subarray(0, clear)},
                                                                  key, data.subarray(clear)));
        frame.data = join(data.subarray(0, clear), sealed, iv, Uint8Array.from([12, 0])).buffer;
        counts.sealed++;
        if (kind === 'video') counts.videoSealed++;
      }
      controller.enqueue(frame);
      return;
    }
    if (!key) { controller.enqueue(frame); return; }
    const n = data.length;
    const clear = clearBytes(kind, data);
    if (n >= clear + 30 && data[n - 2] === 12 && data[n - 1] === 0) {
      try {
        const opened = new Uint8Array(await crypto.subtle.decrypt(
            {name: 'AES-GCM', iv: data.subarray(n - 14, n - 2), additionalData: data.subarray(0, clear)}, key,
            data.subarray(clear, n - 14)));
        frame.data = join(data.subarray(0, clear), opened).buffer;
        counts.opened++;
        if (kind === 'video') counts.videoOpened++;
        controller.enqueue(frame);
        return;
      } catch (e) {
        counts.failed++;
      }
    }
    if (performance.now() - keyAt < 2000) { counts.plain++; controller.enqueue(frame); }
  }})).pipeTo(event.transformer.writable);
};
`;

// ---------------------------------------------------------------------------
// Video: the bytes of a VP8 frame left clear when it is sealed (its payload
// header: 10 for a key frame, 3 for an interframe, at most the frame), and
// the windows (mid and source id) a new source list closes because their
// source left it.
function vp8ClearBytes(data) {
  if (!data || data.length === 0) return 0;
  return Math.min(data.length, (data[0] & 1) === 0 ? 10 : 3);
}
function windowsToClose(windows, sources) {
  const listed = new Set((Array.isArray(sources) ? sources : []).map((s) => s && s.sourceId));
  return windows.filter((w) => w.sourceId && !listed.has(w.sourceId)).map((w) => w.mid);
}
const VIDEO_ANSWER_MS = 10000;

// The notice of a remote mic kill's result. A kill the core could not hand to
// every other core it concerns is not done there: the cores that gave no
// answer are named, and the notice is a warning.
function rmkResultNotice(frame) {
  if (!frame || frame.status !== 'success')
    return {text: (frame && frame.error) || 'The microphones could not be turned off', kind: 'error'};
  const done = 'Microphones turned off: ' + Number(frame.killedUsers) + ' user(s), ' + Number(frame.killedKeys) + ' key(s)';
  const missed = (Array.isArray(frame.unreachableCores) ? frame.unreachableCores : []).map(String).filter((c) => c !== '');
  if (missed.length === 0) return {text: done, kind: ''};
  return {text: done + ' here and on the cores that answered; core' + (missed.length > 1 ? 's ' : ' ') + missed.join(', ') +
                ' did not answer, so microphones there may still be on',
          kind: 'warning'};
}

// The connection's health. The statistics report, every statsMs while
// connected, is the heartbeat the core answers: missedAnswers reports in a
// row without an answer mean the core or the way to it is gone (the
// websocket's own pings are not visible to the page). ICE "disconnected" for
// iceDisconnectedHoldMs means no audio passes. A page may be given other
// positive numbers in window.orvexTiming before the script runs.
// The received audio is looked at every mediaCheckMs; when no packet came
// for mediaSilentMs (the core's listen stream sends one every 10 or 20 ms,
// with DTX at least every 400 ms) no audio passes. While no audio passes, the
// received audio's sources are looked at every mediaReturnCheckMs, so that
// the page is live again within a packet or two of the audio's return.
const CONNECTION_TIMING = {statsMs: 5000, missedAnswers: 2, iceDisconnectedHoldMs: 2000, mediaCheckMs: 250,
                           mediaSilentMs: 1000, mediaReturnCheckMs: 5, membersMs: 1000};
function connectionTiming(overrides) {
  const timing = Object.assign({}, CONNECTION_TIMING);
  if (overrides && typeof overrides === 'object')
    for (const name of Object.keys(CONNECTION_TIMING))
      if (Number.isFinite(overrides[name]) && overrides[name] > 0) timing[name] = overrides[name];
  return timing;
}

// The page's audio delay, judged at every connection report: what its jitter
// buffer held of the core's audio since the last report plus what the core
// holds of its microphone ("receiveMs" of the core's answer). Raised while it
// is more than DELAY_RAISED_MS above the lowest seen on the connection.
const DELAY_RAISED_MS = 15;
class DelayWatch {
  constructor() {
    this.totals = null;
    this.bufferMs = null;
    this.floorMs = null;
  }

  // The jitter buffer's running totals from a report: seconds held, frames emitted.
  buffered(delaySeconds, emitted) {
    if (!Number.isFinite(delaySeconds) || !Number.isFinite(emitted)) return;
    const last = this.totals;
    this.totals = {delaySeconds, emitted};
    if (last && emitted > last.emitted) this.bufferMs = (delaySeconds - last.delaySeconds) / (emitted - last.emitted) * 1000;
  }

  // The core's answer: what it holds of the microphone. The verdict: the delay
  // now, the lowest seen and whether it is raised; null before a whole report.
  judge(receiveMs) {
    if (this.bufferMs === null) return null;
    const ms = this.bufferMs + (Number.isFinite(receiveMs) && receiveMs > 0 ? receiveMs : 0);
    this.floorMs = this.floorMs === null ? ms : Math.min(this.floorMs, ms);
    return {ms, floorMs: this.floorMs, raised: ms > this.floorMs + DELAY_RAISED_MS};
  }
}
function delayText(verdict) {
  return verdict && verdict.raised
    ? 'Audio delay raised: ' + Math.round(verdict.ms) + ' ms (usually ' + Math.round(verdict.floorMs) + ' ms)' : '';
}

// ---------------------------------------------------------------------------
// The page's clock: every timer of the panel goes through it, so that a test
// can put its own clock in window.orvexClock before the script runs.
const realClock = {
  now: () => Date.now(),
  setTimeout: (f, ms) => setTimeout(f, ms),
  clearTimeout: (id) => clearTimeout(id),
  setInterval: (f, ms) => setInterval(f, ms),
  clearInterval: (id) => clearInterval(id),
};

const logic = {
  MESSAGES, STORAGE, TEXTS, ENTRA_ERRORS, GLOBAL_PREFERENCES, PROTOCOL_VERSION, CLIENT_FEATURES, FRAME_KEY_SALT,
  scopedKey, deviceName, elsewhereText, storedUser, rememberUser, forgetUser, exportSettings, readImport, applyImport, resetPreferences,
  filterKeySetting, reconnectDelay, RECONNECT, Reconnection, entraErrorText, entraButtons, ptpProblems, passwordChangeProblem,
  passwordChangeError, routeTarget, chooseRole, mlkemKeygen, mlkemDecapsulate, sha3_256, sha3_512, shake128,
  shake256, connectionKeys, sealText, openText, toBase64, fromBase64, FRAME_WORKER, vp8ClearBytes, windowsToClose,
  VIDEO_ANSWER_MS, rmkResultNotice, CONNECTION_TIMING, connectionTiming, DELAY_RAISED_MS, DelayWatch, delayText,
};

if (typeof module !== 'undefined' && module.exports) {
  module.exports = logic;
  return;
}
root.OrvexPanel = logic;

// ===========================================================================
// The application in the page.

const clock = root.orvexClock || realClock;
const timing = connectionTiming(root.orvexTiming);
const subtle = root.crypto && root.crypto.subtle;

// Icons, drawn inline.
const ICONS = {
  mic: 'M12 14a3 3 0 0 0 3-3V5a3 3 0 0 0-6 0v6a3 3 0 0 0 3 3zm5-3a5 5 0 0 1-10 0H5a7 7 0 0 0 6 6.9V21h2v-3.1a7 7 0 0 0 6-6.9z',
  micOff: 'M19 11a7 7 0 0 1-1.2 3.9l-1.5-1.5A5 5 0 0 0 17 11zM4.3 3 3 4.3l6 6V11a3 3 0 0 0 4.5 2.6l1.6 1.6A5 5 0 0 1 7 11H5a7 7 0 0 0 6 6.9V21h2v-3.1a7 7 0 0 0 3.6-1.5l3.1 3.1 1.3-1.3zM15 10.2V5a3 3 0 0 0-5.8-1z',
  speaker: 'M3 9v6h4l5 5V4L7 9zm13.5 3A4.5 4.5 0 0 0 14 8v8a4.5 4.5 0 0 0 2.5-4z',
  user: 'M12 12a4 4 0 1 0-4-4 4 4 0 0 0 4 4zm0 2c-2.7 0-8 1.3-8 4v2h16v-2c0-2.7-5.3-4-8-4z',
  gear: 'M19.4 13a7.5 7.5 0 0 0 0-2l2.1-1.6-2-3.5-2.5 1a7.3 7.3 0 0 0-1.7-1L15 3h-4l-.4 2.9a7.3 7.3 0 0 0-1.7 1l-2.5-1-2 3.5L6.6 11a7.5 7.5 0 0 0 0 2l-2.1 1.6 2 3.5 2.5-1a7.3 7.3 0 0 0 1.7 1L11 21h4l.4-2.9a7.3 7.3 0 0 0 1.7-1l2.5 1 2-3.5zM13 15.5a3.5 3.5 0 1 1 3.5-3.5 3.5 3.5 0 0 1-3.5 3.5z',
  lock: 'M17 9h-1V7a4 4 0 0 0-8 0v2H7a2 2 0 0 0-2 2v9a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2v-9a2 2 0 0 0-2-2zm-7-2a2 2 0 0 1 4 0v2h-4z',
  bell: 'M12 22a2 2 0 0 0 2-2h-4a2 2 0 0 0 2 2zm6-6v-5a6 6 0 0 0-5-5.9V4a1 1 0 0 0-2 0v1.1A6 6 0 0 0 6 11v5l-2 2v1h16v-1z',
  message: 'M20 2H4a2 2 0 0 0-2 2v18l4-4h14a2 2 0 0 0 2-2V4a2 2 0 0 0-2-2z',
  eye: 'M12 5C7 5 2.7 8.1 1 12c1.7 3.9 6 7 11 7s9.3-3.1 11-7c-1.7-3.9-6-7-11-7zm0 11a4 4 0 1 1 4-4 4 4 0 0 1-4 4z',
};

function icon(name) {
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('class', 'icon');
  const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
  path.setAttribute('d', ICONS[name]);
  svg.append(path);
  return svg;
}

// An element: props set as properties (on* as listeners, class, attributes
// through attrs); string children become text.
function h(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props || {})) {
    if (value === undefined || value === null) continue;
    if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
    else if (name === 'class') node.className = value;
    else if (name === 'attrs') for (const [a, v] of Object.entries(value)) node.setAttribute(a, v);
    else if (name === 'dataset') Object.assign(node.dataset, value);
    else node[name] = value;
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    if (typeof child === 'string' || typeof child === 'number') {
      const text = document.createTextNode('');
      text.textContent = String(child);
      node.append(text);
    } else {
      node.append(child);
    }
  }
  return node;
}
const $ = (selector) => document.querySelector(selector);

// The listeners of a toggle button, which acts when it is pressed: on the
// pointer's press (the main button), or on a click no pointer made (the
// keyboard's Enter or Space, a script's click()).
function pressToggle(act) {
  return {onpointerdown: (event) => { if (event.button === 0) act(); },
          onclick: (event) => { if (event.detail === 0) act(); }};
}
const setText = (node, text) => { if (node) node.textContent = text; };

// The focused control of a key or line card, to be focused again once the
// cards are drawn anew (a keyboard user's next Enter goes to the same key).
function focusedControl(body) {
  const node = document.activeElement;
  const card = node && body.contains(node) && node.closest('.key, .line');
  if (!card || !node.classList.length) return null;
  return {card: card.classList.contains('key') ? '.key[data-key-id="' + card.dataset.keyId + '"]'
                                                : '.line[data-line-id="' + card.dataset.lineId + '"]',
          control: '.' + node.classList[0]};
}
// A refusal shown in a card as it is drawn (its error line, made when it has none).
function showRefusal(card, kind, text) {
  if (!card) return;
  let line = card.querySelector('.' + kind);
  if (!line) { line = h('p', {class: 'error ' + kind}); card.append(line); }
  setText(line, text);
}
function refocus(body, focus) {
  if (!focus) return;
  const node = body.querySelector(focus.card + ' ' + focus.control);
  if (node) node.focus({preventScroll: true});
}

// A modal dialog, removed once it closes (also by Escape).
function openDialog(dialog) {
  dialog.addEventListener('close', () => dialog.remove());
  document.body.append(dialog);
  dialog.showModal();
}

function readPreference(key, fallback) {
  const text = localStorage.getItem(key);
  return text === null ? fallback : parsedOr(text, fallback);
}
function writePreference(key, value) { localStorage.setItem(key, JSON.stringify(value)); }

class Panel {
  constructor() {
    this.app = $('#app');
    this.user = '';
    this.roles = [];
    this.roleId = 0;
    this.canChangePassword = false;
    this.routeRedirect = '';
    this.stopped = true;
    this.reconnection = new Reconnection(clock);
    // A line's press refused while nothing was live, by line id: kept past
    // the connection (whose lines go with it), so that the lines drawn anew
    // when the next connection lists them still show it, until live again.
    this.lineRefusals = new Map();
    // The last "/config" request got no answer within its bound.
    this.configUnanswered = false;
    this.hiddenAt = null;
    this.config = null;
    this.timers = {ptp: null, me: null, keys: null, stats: null, mic: null, iceHold: null, members: null};
    this.mediaWatch = null;
    this.returnWatch = null;
    this.mic = null;
    this.micMuted = false;
    this.context = null;
    this.resetConnection();
    // What the user chose, re-applied after a reconnection.
    this.wantedListen = new Set();
    this.wantedTalk = new Set();
    this.wantedKeyTalk = new Set();
    this.wantedKeyListen = new Set();
    // The listen volume the user set on each line, kept through reconnects:
    // the engine joins a listener at 0 dB, so it is given again after every
    // listen join.
    this.lineVolumes = new Map();
    // The talk keys this browser latched itself (a tap, Enter, its restore),
    // until it lets them go: the only latches a key sync gives back to it.
    this.ownLatches = new Set();
    // The core's run the page was last connected to ("coreRun"), and whether
    // the connection now is to another run: that core kept none of the key
    // states, and the page presses its latched keys again itself.
    this.coreRun = null;
    this.coreRestarted = false;
    this.wantedUser = '';
    // The keys pressed again after a core's restart, until the core answers.
    this.pressedAgain = new Map();
    this.transcriptsOn = false;
    this.calls = new Map();
    this.callNotices = new Map();
    // The key of each text sent and not yet answered, by its message id.
    this.pendingTexts = new Map();
    this.textsSent = 0;
    this.texts = [];
    this.memberVolumes = new Map();
    document.addEventListener('visibilitychange', () => this.onVisibility());
    root.addEventListener('online', () => this.onOnline());
    // A talk key is let go wherever the pointer is lifted, whatever was drawn
    // meanwhile; a pointer the page loses (cancelled, the window left) lets go.
    document.addEventListener('pointerup', (event) => this.onPointerLifted(event, false), true);
    document.addEventListener('pointercancel', (event) => this.onPointerLifted(event, true), true);
    root.addEventListener('blur', () => this.dropTalkHolds());
    document.addEventListener('keyup', (event) => this.onKeyLifted(event), true);
  }

  // Per-connection state, cleared whenever the websocket closes.
  resetConnection() {
    this.ws = null;
    this.pc = null;
    this.token = '';
    this.connected = false;
    // No audio passes: ICE has been "disconnected" for longer than the hold
    // (iceLost), or no packet of the received audio came for mediaSilentMs
    // (mediaLost); audioLost is either.
    this.audioLost = false;
    this.iceLost = false;
    this.mediaLost = false;
    // The received audio's packet count and when it last grew (real clock).
    this.media = {packets: -1, at: 0, pending: false};
    // Connection reports sent since the core last answered one.
    this.unanswered = 0;
    this.delayWatch = new DelayWatch();
    this.answered = false;
    this.pendingCandidates = [];
    this.keySet = null;
    this.keyStates = new Map();
    // The talk keys held now, by key id: {pointerId, at (the press's event
    // time), latched (the key was latched when pressed)}. Kept here and not
    // in a key's card, which is drawn anew whenever a key state arrives; a
    // hold ends with its connection, whose keys the engine releases.
    this.talkHolds = new Map();
    // The call buttons held now: key id to the pointer holding it. Kept here
    // for the same reason; the engine ends a closed connection's calls.
    this.callHolds = new Map();
    this.lines = [];
    this.lineState = new Map();
    this.mlkem = null;
    this.cryptoKeys = null;
    this.textCrypto = false;
    this.mediaCrypto = false;
    this.worker = null;
    this.mediaProfile = null;
    this.view = '';
    // Video: the sources listed, the windows (each a receive-only
    // transceiver) and the camera's send-only transceiver; offers after the
    // first go one at a time.
    this.videoSources = [];
    this.canShareCamera = false;
    this.maxWindows = 0;
    this.videoWindows = [];
    this.camera = null;
    this.negotiation = null;
    this.answerWaiter = null;
  }

  device() { return deviceName(localStorage, navigator.userAgent); }

  // ------------------------------------------------------------------ HTTP
  async request(method, path, body, options = {}) {
    const init = {method, headers: {}, cache: 'no-store', credentials: 'same-origin'};
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    // A request given timeoutMs fails when its answer is not whole by then.
    const abort = options.timeoutMs ? new AbortController() : null;
    const timer = abort ? clock.setTimeout(() => abort.abort(), options.timeoutMs) : null;
    if (abort) init.signal = abort.signal;
    let response, answer;
    try {
      response = await fetch(path, init);
      answer = await response.json().catch(() => ({}));
    } catch (e) {
      answer = null;
    } finally {
      if (timer !== null) clock.clearTimeout(timer);
    }
    if (answer === null || (abort && abort.signal.aborted))
      return {failed: true, timedOut: !!abort && abort.signal.aborted, status: 0, body: {}};
    const result = {failed: false, status: response.status, ok: response.ok && answer.status !== 'error', body: answer};
    if (options.session !== false && response.status === 401) {
      this.signOut(TEXTS.sessionExpired);
      result.signedOut = true;
    } else if (response.status === 403 && answer.error === 'client_not_allowed') {
      this.showNotAllowed();
      result.signedOut = true;
    }
    return result;
  }

  // ------------------------------------------------------------------ start
  async start() {
    if (!root.isSecureContext) console.error(TEXTS.insecure);
    const params = new URLSearchParams(location.search);
    const entraError = params.get('signin_error');
    const entraDone = params.get('signin') === 'entra';
    if (entraError !== null || entraDone) {
      params.delete('signin_error');
      params.delete('signin');
      const rest = params.toString();
      history.replaceState(null, '', location.pathname + (rest ? '?' + rest : ''));
    }
    await this.checkRoute();
    if (this.routeRedirect) { location.assign(this.routeRedirect); return; }
    let user = storedUser(sessionStorage, localStorage, clock.now());
    if (entraDone && !entraError) {
      const me = await this.request('GET', '/me', undefined, {session: false});
      if (me.ok && typeof me.body.userId === 'string') {
        user = me.body.userId;
        rememberUser(sessionStorage, localStorage, user, false, clock.now());
      }
    }
    if (user) {
      this.user = user;
      await this.afterSignIn();
      return;
    }
    await this.showSignIn(entraError !== null ? entraErrorText(entraError) : '');
  }

  async checkRoute() {
    const answer = await this.request('GET', '/api/route', undefined, {session: false, timeoutMs: 3000});
    this.routeRedirect = answer.failed ? '' : routeTarget(answer.body, location);
  }

  clearTimer(name, interval) {
    if (this.timers[name] === null) return;
    if (interval) clock.clearInterval(this.timers[name]); else clock.clearTimeout(this.timers[name]);
    this.timers[name] = null;
  }

  show(...nodes) {
    this.app.replaceChildren(...nodes);
  }

  // ------------------------------------------------------------------ sign-in
  async showSignIn(notice) {
    this.clearTimer('me', true);
    const config = await this.request('GET', '/config', undefined, {session: false});
    this.config = config.ok ? config.body : {};
    const user = h('input', {id: 'signin-user', name: 'userId', autocomplete: 'username'});
    const password = h('input', {id: 'signin-password', name: 'password', type: 'password', autocomplete: 'current-password'});
    const show = h('button', {id: 'signin-show', type: 'button', class: 'icon-button', title: 'Show password',
                              attrs: {'aria-label': 'Show password'},
                              onclick: () => {
                                const hidden = password.type === 'password';
                                password.type = hidden ? 'text' : 'password';
                                show.title = hidden ? 'Hide password' : 'Show password';
                              }}, icon('eye'));
    const remember = h('input', {id: 'signin-remember', type: 'checkbox'});
    const error = h('p', {id: 'signin-error', class: 'error', attrs: {role: 'alert'}});
    const entra = h('div', {id: 'entra-buttons', class: 'entra'});
    const drawEntra = () => entra.replaceChildren(...entraButtons(this.config, remember.checked).map(
        (b) => h('a', {class: 'button entra-button', href: b.href}, b.text)));
    remember.addEventListener('change', drawEntra);
    drawEntra();
    const form = h('form', {id: 'signin-form', class: 'card', onsubmit: (event) => {
      event.preventDefault();
      this.signIn(user.value.trim(), password.value, remember.checked, error);
    }},
    h('h1', {}, 'Orvex Audio Panel'),
    this.config.has_users === false && this.config.entraSignIn !== true ? h('p', {id: 'first-user', class: 'notice'}, TEXTS.firstUser) : null,
    notice ? h('p', {id: 'signin-notice', class: 'notice'}, notice) : null,
    h('label', {for: 'signin-user'}, 'User ID'), user,
    h('label', {for: 'signin-password'}, 'Password'), h('div', {class: 'password-row'}, password, show),
    h('label', {class: 'check'}, remember, TEXTS.remember),
    h('button', {id: 'signin-submit', type: 'submit', class: 'primary'}, 'Sign in'),
    error, entra);
    this.show(h('main', {class: 'centre'}, h('div', {id: 'ptp-banner', class: 'banner', hidden: true}), form));
    user.focus();
    this.clearTimer('ptp', true);
    const poll = () => this.pollPtp();
    poll();
    this.timers.ptp = clock.setInterval(poll, 5000);
  }

  async pollPtp() {
    const banner = $('#ptp-banner');
    if (!banner) { this.clearTimer('ptp', true); return; }
    const answer = await this.request('GET', '/api/ptp/status', undefined, {session: false});
    const texts = answer.ok ? ptpProblems(answer.body) : [];
    banner.replaceChildren(...texts.map((t) => h('p', {}, t)));
    banner.hidden = texts.length === 0;
  }

  async signIn(userId, password, remember, error) {
    setText(error, '');
    if (!userId) { setText(error, TEXTS.userIdRequired); return; }
    if (this.routeRedirect) {
      setText(error, TEXTS.busy);
      location.assign(this.routeRedirect);
      return;
    }
    const answer = await this.request('POST', '/login', {userId, password, rememberMe: remember}, {session: false});
    if (answer.signedOut) return;
    if (!answer.ok) { setText(error, answer.body.error || TEXTS.loginFailed); return; }
    if (answer.body.needsSetup) { this.showSetPassword(userId, password, answer.body.allowEmptyPassword === true, remember); return; }
    this.clearTimer('ptp', true);
    this.user = userId;
    rememberUser(sessionStorage, localStorage, userId, remember, clock.now());
    await this.afterSignIn();
  }

  showSetPassword(userId, code, allowEmpty, remember) {
    this.clearTimer('ptp', true);
    const password = h('input', {id: 'setup-password', type: 'password', autocomplete: 'new-password'});
    const confirm = h('input', {id: 'setup-confirm', type: 'password', autocomplete: 'new-password'});
    const error = h('p', {id: 'setup-error', class: 'error', attrs: {role: 'alert'}});
    const form = h('form', {id: 'setup-form', class: 'card', onsubmit: async (event) => {
      event.preventDefault();
      setText(error, '');
      const blank = allowEmpty && password.value === '' && confirm.value === '';
      if (!blank) {
        const problem = passwordChangeProblem('-', password.value, confirm.value);
        if (problem) { setText(error, problem); return; }
      }
      const answer = await this.request('POST', '/reset-password', {userId, currentPassword: code, password: password.value},
                                        {session: false});
      if (!answer.ok) { setText(error, answer.body.error || TEXTS.notChanged); return; }
      await this.signIn(userId, password.value, remember, error);
    }},
    h('h1', {}, 'Set your password'),
    h('p', {}, 'Choose a password for ', h('strong', {}, userId), '.'),
    h('label', {for: 'setup-password'}, 'New password'), password,
    h('label', {for: 'setup-confirm'}, 'Repeat the password'), confirm,
    allowEmpty ? h('p', {id: 'setup-hint', class: 'hint'}, TEXTS.blankAllowed) : null,
    h('button', {id: 'setup-submit', type: 'submit', class: 'primary'}, 'Set password'), error);
    this.show(h('main', {class: 'centre'}, form));
    password.focus();
  }

  showNotAllowed() {
    this.stopConnection();
    this.clearTimer('ptp', true);
    this.show(h('main', {class: 'centre'}, h('div', {id: 'not-allowed', class: 'card'},
        h('h1', {}, 'Orvex Audio Panel'), h('p', {class: 'error'}, TEXTS.clientNotAllowed))));
  }

  signOut(notice) {
    this.stopConnection();
    forgetUser(sessionStorage, localStorage);
    for (const key of storageKeys(sessionStorage)) if (key.startsWith('orvex.lines.')) sessionStorage.removeItem(key);
    this.user = '';
    this.roleId = 0;
    this.showSignIn(notice);
  }

  async logout() {
    this.stopConnection();
    await this.request('POST', '/logout', {}, {session: false});
    forgetUser(sessionStorage, localStorage);
    for (const key of storageKeys(sessionStorage)) if (key.startsWith('orvex.lines.')) sessionStorage.removeItem(key);
    this.user = '';
    await this.showSignIn('');
  }

  // ------------------------------------------------------------------ roles
  async loadRoles() {
    const answer = await this.request('GET', '/me/roles');
    if (answer.signedOut) return null;
    if (!answer.ok) return {error: TEXTS.rolesFailed};
    this.roles = Array.isArray(answer.body.roles) ? answer.body.roles : [];
    if (typeof answer.body.userId === 'string') this.user = answer.body.userId;
    return answer.body;
  }

  async selectRole(roleId) {
    const answer = await this.request('POST', '/select-role', {roleId});
    if (answer.signedOut) return false;
    if (!answer.ok) return false;
    this.roleId = answer.body.activeRoleId || roleId;
    return true;
  }

  async afterSignIn() {
    this.clearTimer('ptp', true);
    // What the page presses again after a reconnect is its user's: another
    // user signed in on it starts with nothing.
    if (this.wantedUser !== this.user) {
      for (const wanted of [this.wantedListen, this.wantedTalk, this.wantedKeyTalk, this.wantedKeyListen, this.ownLatches,
                            this.lineVolumes]) wanted.clear();
      this.wantedUser = this.user;
    }
    const roles = await this.loadRoles();
    if (!roles) return;
    if (roles.error) { this.showProblem(roles.error); return; }
    const choice = chooseRole(roles);
    if (choice.picker) { this.showRolePicker(); return; }
    if (choice.select && !(await this.selectRole(choice.roleId))) { if (this.user) this.showProblem(TEXTS.roleFailed); return; }
    this.roleId = choice.roleId;
    this.enterPanel();
  }

  showProblem(text) {
    this.show(h('main', {class: 'centre'}, h('div', {id: 'problem', class: 'card'}, h('h1', {}, 'Orvex Audio Panel'),
        h('p', {class: 'error'}, text),
        h('button', {type: 'button', onclick: () => this.logout()}, 'Sign out'))));
  }

  showRolePicker() {
    const error = h('p', {id: 'role-error', class: 'error', attrs: {role: 'alert'}});
    this.show(h('main', {class: 'centre'}, h('div', {id: 'role-picker', class: 'card'},
        h('h1', {}, 'Choose your role'),
        h('p', {}, 'Signed in as ', h('strong', {id: 'picker-user'}, this.user)),
        h('div', {class: 'role-list'}, this.roles.map((role) => h('button', {
          type: 'button', class: 'role-choice', dataset: {roleId: String(role.id)},
          onclick: async () => {
            if (await this.selectRole(role.id)) this.enterPanel();
            else if (this.user) setText(error, TEXTS.roleFailed);
          }}, ...this.roleChoiceText(role)))),
        error,
        h('button', {type: 'button', class: 'link', onclick: () => this.logout()}, 'Sign out'))));
  }

  // A role's button: its name and the party lines it names.
  roleChoiceText(role) {
    const names = new Map();
    for (const line of Array.isArray(role.partyLines) ? role.partyLines : [])
      if (line && typeof line.name === 'string' && !names.has(line.id)) names.set(line.id, line.name);
    return [h('span', {class: 'role-choice-name'}, role.name),
            names.size ? h('span', {class: 'role-choice-lines'}, [...names.values()].join(', ')) : null];
  }

  roleName() {
    const role = this.roles.find((r) => r.id === this.roleId);
    return role ? role.name : '';
  }

  // ------------------------------------------------------------------ the panel
  enterPanel() {
    this.loadLines();
    this.showPanelFrame();
    this.clearTimer('me', true);
    this.timers.me = clock.setInterval(() => { if (document.visibilityState === 'visible') this.refreshMe(); }, 1800000);
    this.refreshMe();
    this.stopped = false;
    this.reconnection.reset();
    this.connect();
  }

  async refreshMe() {
    const answer = await this.request('GET', '/me');
    if (!answer.ok) return;
    this.canChangePassword = answer.body.canChangePassword === true;
    const item = $('#menu-change-password');
    if (item) item.hidden = !this.canChangePassword;
  }

  onVisibility() {
    if (document.visibilityState === 'hidden') {
      this.hiddenAt = clock.now();
      this.dropTalkHolds();
      return;
    }
    const hiddenFor = this.hiddenAt === null ? 0 : clock.now() - this.hiddenAt;
    this.hiddenAt = null;
    if (this.user && !this.stopped && hiddenFor >= 60000) this.refreshMe();
  }

  showPanelFrame() {
    const menu = h('div', {id: 'account-menu', class: 'menu', hidden: true},
        h('p', {class: 'menu-user'}, this.user),
        h('button', {id: 'menu-change-password', type: 'button', hidden: !this.canChangePassword,
                     onclick: () => { menu.hidden = true; this.showPasswordDialog(); }}, 'Change password'),
        this.roles.length > 1 ? h('button', {id: 'menu-switch-role', type: 'button',
                                              onclick: () => { menu.hidden = true; this.showRoleSwitch(); }}, 'Switch role') : null,
        h('button', {id: 'menu-sign-out', type: 'button', onclick: () => this.logout()}, 'Sign out'));
    const output = h('input', {id: 'output-volume', type: 'range', min: '0', max: '100', value: '80',
                               title: 'Output volume', attrs: {'aria-label': 'Output volume'},
                               oninput: () => this.applyOutputVolume()});
    const header = h('header', {id: 'panel-header'},
        h('div', {class: 'brand'}, 'Orvex Audio Panel'),
        h('span', {id: 'role-name', class: 'role'}, this.roleName()),
        h('span', {id: 'connection-state', class: 'state', dataset: {state: 'connecting'}}, 'Connecting…'),
        h('span', {id: 'encryption-state', class: 'state secure', hidden: true}, icon('lock'), 'ML-KEM'),
        h('span', {id: 'audio-delay', class: 'state delayed', hidden: true}),
        h('div', {class: 'spacer'}),
        h('button', {id: 'mic-mute', type: 'button', class: 'icon-button', title: 'Mute microphone',
                     attrs: {'aria-pressed': 'false'}, onclick: () => this.toggleMute()}, icon('mic')),
        h('label', {class: 'volume'}, icon('speaker'), output),
        h('button', {id: 'settings-button', type: 'button', class: 'icon-button', title: 'Settings',
                     onclick: () => this.showSettings()}, icon('gear')),
        h('div', {class: 'account'}, h('button', {id: 'account-button', type: 'button', class: 'icon-button',
                                                   title: 'Account', onclick: () => { menu.hidden = !menu.hidden; }},
                                                icon('user')), menu));
    this.show(header,
        h('div', {id: 'connection-error', class: 'banner', hidden: true}),
        h('div', {id: 'notices', class: 'notices'}),
        h('div', {id: 'calls', class: 'calls', hidden: true}),
        h('main', {id: 'panel-body'}, h('p', {class: 'hint'}, 'Connecting…')),
        h('aside', {id: 'texts', class: 'texts', hidden: true}, h('h2', {}, icon('message'), 'Messages'),
          h('ul', {id: 'text-list'})),
        // Video: the sources, the camera and the open windows.
        h('div', {id: 'video-windows', hidden: true}));
    document.body.classList.toggle('large-keys', readPreference('orvex.largeKeys', false) === true);
    document.body.classList.toggle('high-contrast', readPreference('orvex.highContrast', false) === true);
  }

  setState(state, text) {
    const node = $('#connection-state');
    if (!node) return;
    node.dataset.state = state;
    setText(node, text);
  }

  showError(text) {
    const node = $('#connection-error');
    if (!node) return;
    setText(node, text);
    node.hidden = !text;
  }

  notice(text, kind) {
    const list = $('#notices');
    if (!list) return;
    const item = h('p', {class: 'notice ' + (kind || '')}, text,
                   h('button', {type: 'button', class: 'link', onclick: () => item.remove()}, 'Dismiss'));
    list.append(item);
    while (list.children.length > 5) list.firstChild.remove();
  }

  // ------------------------------------------------------------------ connecting
  stopConnection() {
    this.stopped = true;
    this.reconnection.cancel();
    this.clearTimer('me', true);
    this.closeConnection();
  }

  closeConnection() {
    this.clearTimer('keys');
    this.clearTimer('iceHold');
    this.clearTimer('stats', true);
    this.clearTimer('members', true);
    this.stopMediaWatch();
    this.stopReturnWatch();
    this.clearTimer('mic', true);
    const ws = this.ws, pc = this.pc, worker = this.worker, camera = this.camera;
    this.resetConnection();
    this.forgetCalls();
    this.gateMicrophone();
    this.showDelay(null);
    if (camera) camera.track.stop();
    this.renderVideo();
    if (ws) { ws.onclose = null; ws.onmessage = null; ws.onerror = null; try { ws.close(); } catch (e) { /* closed */ } }
    if (pc) pc.close();
    if (worker) worker.terminate();
  }

  // The connection is gone (its websocket closed, ICE failed, or the core
  // stopped answering): every per-connection state is cleared, what shows
  // stays drawn at rest, and a new attempt is scheduled.
  dropConnection() {
    this.closeConnection();
    this.showAtRest();
    this.scheduleReconnect();
  }

  // The network is back: a reconnect waiting for its delay is made now.
  onOnline() {
    if (!this.stopped) this.reconnection.hurry(() => this.connect());
  }

  // An attempt not ready in time (a request or a handshake that hangs on a
  // dead network) ends as a lost connection does.
  onAttemptStalled() {
    if (this.stopped || this.connected) return;
    console.warn('Orvex panel: the connection was not ready within ' + RECONNECT.readyMs / 1000 + ' s; trying again');
    this.dropConnection();
  }

  // Nothing is live while the page has no audio: keys and lines stay drawn,
  // none lit, every meter at rest, until the connection is whole again.
  live() { return this.connected && !this.audioLost; }

  showAtRest() {
    const body = $('#panel-body');
    if (!body) return;
    body.classList.add('at-rest');
    for (const card of body.querySelectorAll('.key')) card.classList.remove('talking', 'listening', 'incoming');
    for (const button of body.querySelectorAll('.toggle.on')) {
      button.classList.remove('on');
      button.setAttribute('aria-pressed', 'false');
    }
    for (const button of body.querySelectorAll('.key-talk')) {
      const label = button.lastChild;
      if (label && label.nodeType === 3 && label.textContent === 'Latched') label.textContent = 'Push to talk';
    }
    for (const tag of body.querySelectorAll('.key-synced')) tag.remove();
    for (const bar of body.querySelectorAll('.key-level, .line-level')) bar.style.width = '0%';
  }

  // After a redraw: at rest unless live.
  showLiveness() {
    const body = $('#panel-body');
    if (!body) return;
    if (this.live()) body.classList.remove('at-rest'); else this.showAtRest();
  }

  setIceLost(lost) {
    if (this.iceLost === lost) return;
    this.iceLost = lost;
    if (lost) console.warn('Orvex panel: ICE is disconnected; no audio passes');
    this.updateAudioLost();
  }

  setMediaLost(lost) {
    if (this.mediaLost === lost) return;
    this.mediaLost = lost;
    if (lost) console.warn('Orvex panel: no audio packet arrived for ' + timing.mediaSilentMs + ' ms');
    this.showError(lost ? TEXTS.noAudio : '');
    this.updateAudioLost();
  }

  updateAudioLost() {
    const lost = this.iceLost || this.mediaLost;
    if (this.audioLost === lost) return;
    this.audioLost = lost;
    if (lost) {
      this.setState('no-audio', 'No audio');
      this.showAtRest();
      this.gateMicrophone();
      this.startReturnWatch();
      return;
    }
    this.stopReturnWatch();
    if (this.connected) this.setState('connected', 'Connected');
    this.clearAtRestRefusals();
    this.renderBody();
    this.gateMicrophone();
  }

  // The microphone is heard only while the page draws its keys live. The core
  // keeps a browser's talks through a cut of its audio, and its audio comes
  // back before the page can see it: a microphone left on would be heard on
  // the lines while every key is still drawn at rest. It sends silence until
  // the keys are drawn as the core has them again.
  gateMicrophone() {
    if (this.mic) this.mic.track.enabled = !this.micMuted && this.live();
  }

  // While no audio passes, the received audio's newest packet (its RTP
  // timestamp, as the receiver's sources give it) is looked at every
  // mediaReturnCheckMs on the real clock: the first packet that comes back
  // makes the page live, without waiting for ICE's next check or the media
  // watch's next look.
  startReturnWatch() {
    const pc = this.pc;
    if (this.returnWatch !== null || !pc) return;
    const newest = () => {
      let rtp = null;
      for (const receiver of pc.getReceivers()) {
        if (!receiver.track || receiver.track.kind !== 'audio' || !receiver.getSynchronizationSources) continue;
        for (const source of receiver.getSynchronizationSources()) if (rtp === null) rtp = source.rtpTimestamp;
      }
      return rtp;
    };
    const before = newest();
    this.returnWatch = realClock.setInterval(() => {
      if (this.pc !== pc || !this.audioLost) { this.stopReturnWatch(); return; }
      const rtp = newest();
      if (rtp !== null && rtp !== before) this.onMediaReturned();
    }, timing.mediaReturnCheckMs);
  }

  stopReturnWatch() {
    if (this.returnWatch !== null) realClock.clearInterval(this.returnWatch);
    this.returnWatch = null;
  }

  // Audio arrives again: whatever ICE says, it passes.
  onMediaReturned() {
    console.warn('Orvex panel: audio arrives again');
    this.media.at = performance.now();
    this.clearTimer('iceHold');
    this.iceLost = false;
    if (this.mediaLost) {
      this.mediaLost = false;
      this.showError('');
    }
    this.updateAudioLost();
  }

  // Once live, a refusal of a press made at rest has done its work.
  clearAtRestRefusals() {
    for (const state of this.keyStates.values()) if (state.errorFrom === 'at-rest') { state.error = ''; state.errorFrom = ''; }
    for (const state of this.lineState.values())
      if (state.error === TEXTS.pressedOffline || state.error === TEXTS.pressedWithoutAudio) state.error = '';
    this.lineRefusals.clear();
  }

  // The received audio, looked at on the real clock (packets arrive in real
  // time, whatever clock the page's other timers run on).
  startMediaWatch() {
    this.stopMediaWatch();
    this.media = {packets: -1, at: performance.now(), pending: false};
    this.mediaWatch = realClock.setInterval(() => this.checkMedia(), timing.mediaCheckMs);
  }

  stopMediaWatch() {
    if (this.mediaWatch !== null) realClock.clearInterval(this.mediaWatch);
    this.mediaWatch = null;
  }

  async checkMedia() {
    const pc = this.pc;
    if (!pc || !this.connected || this.media.pending) return;
    this.media.pending = true;
    let packets = 0;
    try {
      const report = await pc.getStats();
      report.forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'audio') packets = Math.max(packets, s.packetsReceived || 0);
      });
    } catch (e) {
      packets = this.media.packets;
    } finally {
      this.media.pending = false;
    }
    if (this.pc !== pc) return;
    const now = performance.now();
    if (packets > this.media.packets) {
      this.media.packets = packets;
      this.media.at = now;
      this.setMediaLost(false);
    } else if (now - this.media.at >= timing.mediaSilentMs) {
      this.setMediaLost(true);
    }
  }

  // refused: the way to the core refused the attempt at once, and the page
  // looks for the core while it waits.
  scheduleReconnect(refused = false) {
    if (this.stopped) return;
    this.setState('reconnecting', 'Reconnecting…');
    this.reconnection.plan(() => this.connect(), refused ? (end) => this.lookForCore(end) : null);
  }

  send(frame) {
    if (this.ws && this.ws.readyState === 1) this.ws.send(JSON.stringify(frame));
  }

  features() {
    return this.config && Array.isArray(this.config.features) ? this.config.features : [];
  }

  transformsAvailable() {
    return typeof root.RTCRtpScriptTransform === 'function' && typeof root.Worker === 'function';
  }

  async connect() {
    if (this.stopped) return;
    const attempt = this.reconnection.begin(() => this.onAttemptStalled());
    if (this.configUnanswered && !(await this.anythingAnswers())) {
      if (!this.stopped && this.reconnection.current(attempt)) this.scheduleReconnect();
      return;
    }
    if (this.stopped || !this.reconnection.current(attempt)) return;
    const config = await this.request('GET', '/config', undefined, {timeoutMs: RECONNECT.configMs});
    if (this.stopped || config.signedOut || !this.reconnection.current(attempt)) return;
    this.configUnanswered = config.timedOut === true;
    if (!config.ok) { this.scheduleReconnect(config.failed && !config.timedOut); return; }
    this.config = config.body;
    if (!this.context && root.AudioContext) this.context = new AudioContext();
    const ws = new WebSocket(this.socketAddress());
    this.ws = ws;
    this.connectionWs = ws;
    ws.onopen = () => this.onOpen(ws);
    ws.onmessage = (event) => this.onFrame(event.data);
    ws.onerror = () => this.showError(TEXTS.websocketError);
    ws.onclose = (event) => {
      if (this.ws !== ws) return;
      // The sign-in ended (expired, signed out elsewhere, the account reset):
      // the core says why, and the page signs in anew rather than reconnect.
      if (event.code === 1008 && typeof event.reason === 'string' && event.reason.startsWith('Signed out')) {
        this.signOut(event.reason);
        return;
      }
      this.dropConnection();
    };
  }

  socketAddress() {
    const path = this.config && typeof this.config.wsPath === 'string' && this.config.wsPath ? this.config.wsPath : '/ws';
    return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + path;
  }

  // After a request the core never answered, the next attempts first look
  // with a websocket of their own whether anything answers on the way to it
  // (an open socket, a refusal, a reset), within configMs. A request's
  // unanswered connection attempts are kept by the browser for the page's
  // address, retrying at ever longer pauses, and later requests wait for
  // them; a websocket's attempt ends with it.
  anythingAnswers() {
    return new Promise((resolve) => {
      const probe = new WebSocket(this.socketAddress());
      const done = (answered) => {
        clock.clearTimeout(timer);
        probe.onopen = probe.onerror = probe.onclose = null;
        try { probe.close(); } catch (e) { /* closed */ }
        resolve(answered);
      };
      const timer = clock.setTimeout(() => done(false), RECONNECT.configMs);
      probe.onopen = probe.onerror = probe.onclose = () => done(true);
    });
  }

  // A look for the core while the page waits to try again: "/api/route",
  // which the core answers to anyone before any sign-in; any answer will do,
  // and a refusal or an unreachable network fails it at once. A request, not
  // a websocket: the browser holds back a page's new websockets after many
  // that failed, the next attempt's among them. Returns what ends the look:
  // one still under way is aborted, and since the browser keeps an aborted
  // request's connection attempt, the next attempt looks with a websocket
  // first.
  lookForCore(end) {
    const abort = new AbortController();
    let settled = false;
    const settle = (answered) => {
      if (settled) return;
      settled = true;
      end(answered);
    };
    fetch('/api/route', {method: 'GET', cache: 'no-store', credentials: 'same-origin', signal: abort.signal})
      .then(() => settle(true), () => settle(false));
    return () => {
      if (settled) return;
      settled = true;
      this.configUnanswered = true;
      abort.abort();
    };
  }

  onOpen(ws) {
    if (this.ws !== ws) return;
    this.showError('');
    if (this.features().includes('mlkem') && subtle) {
      const seed = crypto.getRandomValues(new Uint8Array(64));
      this.mlkem = mlkemKeygen(seed);
      seed.fill(0);
      this.send({type: 'orvex.mlkem_hello', publicKey: toBase64(this.mlkem.publicKey), media: this.transformsAvailable()});
    }
  }

  onFrame(text) {
    let frame;
    try { frame = JSON.parse(text); } catch (e) { console.warn('Orvex panel: unreadable frame', e); return; }
    const type = frame && typeof frame.type === 'string' ? frame.type : '';
    const handler = Object.prototype.hasOwnProperty.call(MESSAGES.handled, type) ? MESSAGES.handled[type] : '';
    if (!handler) {
      if (Object.prototype.hasOwnProperty.call(MESSAGES.ignored, type) && frame.status === 'error')
        this.notice(String(frame.error || 'The core refused a request'), 'error');
      else console.log('Orvex panel: ignored message', type);
      return;
    }
    Promise.resolve().then(() => this[handler](frame)).catch((e) => console.error('Orvex panel:', type, e));
  }

  async openMicrophone() {
    const deviceId = readPreference('orvex.microphoneId', '');
    const audio = {echoCancellation: false, noiseSuppression: false, autoGainControl: false};
    if (deviceId) audio.deviceId = {ideal: deviceId};
    const stream = await navigator.mediaDevices.getUserMedia({audio});
    const track = stream.getAudioTracks()[0];
    track.addEventListener('ended', () => this.reopenMicrophone());
    this.mic = {stream, track};
    this.gateMicrophone();
    return this.mic;
  }

  async reopenMicrophone() {
    console.warn('Orvex panel: the microphone track ended; opening it again');
    const mic = await this.openMicrophone().catch((e) => { console.error('Orvex panel: microphone', e); return null; });
    if (!mic || !this.pc) return;
    const sender = this.pc.getSenders().find((s) => s.track === null || s.track.kind === 'audio');
    if (sender) await sender.replaceTrack(mic.track);
    this.watchMicrophone();
  }

  // Reports a microphone that stays silent for 3 seconds.
  watchMicrophone() {
    this.clearTimer('mic', true);
    if (!this.context || !this.mic) return;
    const analyser = this.context.createAnalyser();
    analyser.fftSize = 2048;
    this.context.createMediaStreamSource(this.mic.stream).connect(analyser);
    const samples = new Float32Array(analyser.fftSize);
    let silentSince = clock.now(), reported = false;
    this.timers.mic = clock.setInterval(() => {
      analyser.getFloatTimeDomainData(samples);
      let peak = 0;
      for (const s of samples) peak = Math.max(peak, Math.abs(s));
      if (peak > 1e-4 || this.micMuted || !this.live()) { silentSince = clock.now(); reported = false; return; }
      if (!reported && clock.now() - silentSince >= 3000) {
        reported = true;
        console.warn('Orvex panel: the microphone has been silent for 3 seconds');
      }
    }, 500);
  }

  async onConnection(frame) {
    this.token = typeof frame.token === 'string' ? frame.token : '';
    const ws = this.ws;
    if (!this.mic) {
      await this.openMicrophone().catch((e) => {
        console.error('Orvex panel: microphone', e);
        this.showError('The microphone could not be opened: ' + (e && e.message ? e.message : String(e)));
      });
    }
    if (this.ws !== ws) return;
    const pc = new RTCPeerConnection({iceServers: Array.isArray(this.config.iceServers) ? this.config.iceServers : []});
    this.pc = pc;
    // Without a microphone the page still listens; the track joins when one opens.
    const sender = this.mic ? pc.addTrack(this.mic.track, this.mic.stream)
                            : pc.addTransceiver('audio', {direction: 'sendrecv'}).sender;
    // Encrypted media: the transforms go on before the offer, so that no
    // frame passes them; they seal and open once the frame key is known.
    if (this.features().includes('mlkem') && subtle && this.transformsAvailable()) {
      const url = URL.createObjectURL(new Blob([FRAME_WORKER], {type: 'text/javascript'}));
      this.worker = new Worker(url);
      sender.transform = new RTCRtpScriptTransform(this.worker, {side: 'send'});
      const transceiver = pc.getTransceivers().find((t) => t.sender === sender);
      transceiver.receiver.transform = new RTCRtpScriptTransform(this.worker, {side: 'receive'});
      if (this.cryptoKeys && this.mediaCrypto) this.worker.postMessage({frameKey: Array.from(this.cryptoKeys.frameKey)});
    }
    pc.ontrack = (event) => this.onTrack(event);
    pc.onicecandidate = (event) => {
      if (event.candidate) this.send({type: 'candidate', candidate: event.candidate.candidate,
                                      sdpMid: event.candidate.sdpMid, sdpMLineIndex: event.candidate.sdpMLineIndex});
    };
    pc.oniceconnectionstatechange = () => {
      if (this.pc !== pc) return;
      const state = pc.iceConnectionState;
      if (state === 'failed') {
        // As a closed websocket: cleared, and a new attempt.
        if (this.ws === ws) this.dropConnection();
        return;
      }
      if (state === 'disconnected') {
        if (this.timers.iceHold === null)
          this.timers.iceHold = clock.setTimeout(() => {
            this.timers.iceHold = null;
            if (this.pc === pc && pc.iceConnectionState === 'disconnected') this.setIceLost(true);
          }, timing.iceDisconnectedHoldMs);
        return;
      }
      this.clearTimer('iceHold');
      if (state === 'connected' || state === 'completed') this.setIceLost(false);
    };
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    if (this.ws !== ws) return;
    this.send({type: 'offer', sdp: offer.sdp, host: location.hostname, port: Number(location.port) || 443});
    const bound = await this.request('POST', '/connect', {connToken: this.token, protocol: PROTOCOL_VERSION,
                                                          features: CLIENT_FEATURES});
    if (bound.signedOut || this.ws !== ws) return;
    if (!bound.ok) { ws.close(); return; }
    this.send({type: 'orvex.get_keys', device: this.device()});
    this.clearTimer('keys');
    this.timers.keys = clock.setTimeout(() => {
      this.timers.keys = null;
      if (!this.keySet) this.showPartyLinePanel();
    }, 2000);
  }

  onTrack(event) {
    if (event.track.kind === 'video') { this.onVideoTrack(event); return; }
    const stream = event.streams[0] || new MediaStream([event.track]);
    let audio = $('#remote-audio');
    if (!audio) { audio = h('audio', {id: 'remote-audio', autoplay: true}); document.body.append(audio); }
    audio.srcObject = stream;
    const output = readPreference('orvex.outputId', '');
    if (output && audio.setSinkId) audio.setSinkId(output).catch(() => {});
    this.applyOutputVolume();
    audio.play().catch(() => {
      // Autoplay refused: the audio context plays it once the user touches the page.
      if (this.context) {
        this.context.createMediaStreamSource(stream).connect(this.context.destination);
        document.addEventListener('pointerdown', () => this.context.resume(), {once: true});
      }
    });
  }

  applyOutputVolume() {
    const audio = $('#remote-audio'), range = $('#output-volume');
    if (audio && range) audio.volume = Number(range.value) / 100;
  }

  async onAnswer(frame) {
    if (!this.pc) return;
    await this.pc.setRemoteDescription({type: 'answer', sdp: frame.sdp});
    this.answered = true;
    if (this.answerWaiter) { const waiter = this.answerWaiter; this.answerWaiter = null; waiter(true); }
    const waiting = this.pendingCandidates;
    this.pendingCandidates = [];
    for (const candidate of waiting) await this.addCandidate(candidate);
  }

  async onCandidate(frame) {
    if (!this.answered) { this.pendingCandidates.push(frame); return; }
    await this.addCandidate(frame);
  }

  async addCandidate(frame) {
    if (!this.pc || typeof frame.candidate !== 'string') return;
    try {
      await this.pc.addIceCandidate({candidate: frame.candidate, sdpMid: typeof frame.sdpMid === 'string' ? frame.sdpMid : '0'});
    } catch (e) {
      console.warn('Orvex panel: candidate refused', e);
    }
  }

  onConnectionReady(frame) {
    if (frame.status !== 'success') return;
    const run = typeof frame.coreRun === 'string' ? frame.coreRun : '';
    this.coreRestarted = this.coreRun !== null && run !== this.coreRun;
    this.coreRun = run;
    this.applyMediaProfile();
    this.connected = true;
    this.reconnection.ready();
    this.unanswered = 0;
    if (!this.audioLost) this.setState('connected', 'Connected');
    this.showError('');
    this.clearAtRestRefusals();
    for (const id of this.wantedListen) this.send({type: 'orvex.join_party_line_listen', id});
    for (const id of this.wantedTalk) this.send({type: 'orvex.join_party_line_talk', id});
    if (frame.keyRestore !== true) {
      for (const keyId of this.wantedKeyTalk) this.send({type: 'orvex.key_talk', keyId, active: true, latched: true});
      for (const keyId of this.wantedKeyListen) this.send({type: 'orvex.key_listen', keyId, active: true});
    }
    if (this.transcriptsOn) this.send({type: 'orvex.party_line_transcripts', enabled: true, partials: true});
    if (this.features().includes('text_messages')) this.send({type: 'orvex.text_messages', enabled: true});
    if (this.features().includes('video')) this.send({type: 'orvex.get_video_sources'});
    if (this.view === 'lines') this.send({type: 'orvex.party_line_levels', enabled: true});
    this.watchMicrophone();
    this.clearTimer('stats', true);
    this.timers.stats = clock.setInterval(() => this.sendStats(), timing.statsMs);
    this.clearTimer('members', true);
    this.timers.members = clock.setInterval(() => this.refreshMembers(), timing.membersMs);
    this.startMediaWatch();
    this.renderBody();
    this.gateMicrophone();
  }

  async sendStats() {
    if (!this.pc || !this.connected) return;
    if (this.unanswered >= timing.missedAnswers) {
      console.warn('Orvex panel: the core answered none of the last ' + this.unanswered + ' connection reports; reconnecting');
      this.dropConnection();
      return;
    }
    const pc = this.pc;
    const report = await pc.getStats();
    if (this.pc !== pc) return;
    let pair = null;
    const byId = new Map();
    report.forEach((s) => {
      byId.set(s.id, s);
      if (s.type === 'transport' && s.selectedCandidatePairId) pair = s.selectedCandidatePairId;
    });
    const stats = {type: 'orvex.connection_stats', relayed: false};
    const selected = pair ? byId.get(pair) : null;
    if (selected) {
      const local = byId.get(selected.localCandidateId);
      stats.relayed = !!local && local.candidateType === 'relay';
      if (stats.relayed && local.relayProtocol) stats.protocol = local.relayProtocol;
      if (typeof selected.currentRoundTripTime === 'number') stats.rttMs = selected.currentRoundTripTime * 1000;
    }
    report.forEach((s) => {
      if (s.type !== 'inbound-rtp' || s.kind !== 'audio' || !s.jitterBufferEmittedCount) return;
      stats.jitterBufferMs = (s.jitterBufferDelay / s.jitterBufferEmittedCount) * 1000;
      this.delayWatch.buffered(s.jitterBufferDelay, s.jitterBufferEmittedCount);
      if (typeof s.jitterBufferTargetDelay === 'number') stats.jitterBufferTargetMs = (s.jitterBufferTargetDelay / s.jitterBufferEmittedCount) * 1000;
      if (typeof s.jitterBufferMinimumDelay === 'number') stats.jitterBufferMinimumMs = (s.jitterBufferMinimumDelay / s.jitterBufferEmittedCount) * 1000;
    });
    if (this.context && typeof this.context.outputLatency === 'number') stats.outputLatencyMs = this.context.outputLatency * 1000;
    // Counted once it is on its way: a report still being put together awaits no answer.
    if (this.ws && this.ws.readyState === 1) this.unanswered++;
    this.send(stats);
  }

  // The core's answer to a connection report: it and the way to it are there.
  onStatsAnswer(frame) {
    this.unanswered = 0;
    this.showDelay(this.delayWatch.judge(Number(frame.receiveMs)));
  }

  // A raised audio delay is said in the header while it lasts.
  showDelay(verdict) {
    const node = $('#audio-delay');
    if (!node) return;
    const text = delayText(verdict);
    if (text && node.textContent !== text) console.warn('Orvex panel: ' + text);
    setText(node, text);
    node.hidden = !text;
  }

  onSystemReloading() {
    this.reconnection.reloading();
    this.setState('reloading', 'The core is reloading…');
  }

  // The core found that no media path to it can exist (a machine with no
  // network but loopback, no TURN server): the page says why instead of
  // "Connecting…", until a call is made after all.
  onMediaPath(frame) {
    if (frame.status !== 'none' || this.connected) return;
    this.setState('no-media-path', 'No audio path');
    this.showError(typeof frame.reason === 'string' && frame.reason ? frame.reason : TEXTS.noMediaPath);
  }

  onMediaProfile(frame) {
    this.mediaProfile = isObject(frame.audio) ? frame.audio : null;
    if (this.connected) this.applyMediaProfile();
  }

  applyMediaProfile() {
    if (!this.pc || !this.mediaProfile) return;
    const sender = this.pc.getSenders().find((s) => s.track && s.track.kind === 'audio');
    const kbps = Number(this.mediaProfile.bitrateKbps);
    if (!sender) return;
    const parameters = sender.getParameters();
    if (!parameters.encodings || !parameters.encodings.length) return;
    // 0 leaves the bitrate to the encoder.
    if (kbps > 0) parameters.encodings[0].maxBitrate = kbps * 1000;
    else delete parameters.encodings[0].maxBitrate;
    sender.setParameters(parameters).catch((e) => console.warn('Orvex panel: media profile', e));
  }

  async onRolesChanged() {
    const roles = await this.loadRoles();
    if (!roles || roles.error) return;
    const still = this.roles.some((r) => r.id === this.roleId);
    if (!still) {
      const choice = chooseRole(Object.assign({}, roles, {activeRoleId: 0}));
      if (choice.picker) { this.stopConnection(); this.showRolePicker(); return; }
      if (choice.select) await this.selectRole(choice.roleId);
      this.roleId = choice.roleId;
    }
    setText($('#role-name'), this.roleName());
    this.send({type: 'orvex.get_keys', device: this.device()});
  }

  showRoleSwitch() {
    const dialog = h('dialog', {id: 'role-dialog'}, h('h2', {}, 'Switch role'),
        this.roles.map((role) => h('button', {type: 'button', class: 'role-choice', dataset: {roleId: String(role.id)},
                                              onclick: async () => {
                                                dialog.close();
                                                if (await this.selectRole(role.id)) this.roleSwitched();
                                              }}, ...this.roleChoiceText(role))),
        h('button', {type: 'button', class: 'link', onclick: () => { dialog.close(); }}, 'Cancel'));
    openDialog(dialog);
  }

  // The session's panels follow the new role at once: the page asks for its
  // keys again. What it knows of the keys stays until the new role's keys
  // come (onKeys): the engine's frames of the new role may come before the
  // role's answer does, and are not to be forgotten.
  roleSwitched() {
    setText($('#role-name'), this.roleName());
    this.send({type: 'orvex.get_keys', device: this.device()});
    this.clearTimer('keys');
    this.timers.keys = clock.setTimeout(() => {
      this.timers.keys = null;
      if (!this.keySet && this.view !== 'lines') this.showPartyLinePanel();
    }, 2000);
  }

  toggleMute() {
    this.micMuted = !this.micMuted;
    this.gateMicrophone();
    const button = $('#mic-mute');
    if (button) {
      button.replaceChildren(icon(this.micMuted ? 'micOff' : 'mic'));
      button.setAttribute('aria-pressed', String(this.micMuted));
      button.title = this.micMuted ? 'Unmute microphone' : 'Mute microphone';
    }
  }

  renderBody() {
    if (this.view === 'keys') this.renderKeys();
    else if (this.view === 'lines') this.renderLines();
  }

  // ------------------------------------------------------------------ party lines
  showPartyLinePanel() {
    this.view = 'lines';
    this.send({type: 'orvex.get_party_lines'});
    this.send({type: 'orvex.party_line_levels', enabled: true});
    this.renderLines();
  }

  onPartyLines(frame) {
    if (frame.status !== 'success') { this.notice(frame.error || 'The party lines could not be loaded', 'error'); return; }
    this.lines = Array.isArray(frame.party_lines) ? frame.party_lines : [];
    this.roleMessage = typeof frame.roleMessage === 'string' ? frame.roleMessage : '';
    // A line the list no longer gives this connection is one the engine has
    // left for it: it is no longer shown as talked or listened on (should it
    // be given again), nor joined again at a reconnect.
    const listed = new Set(this.lines.map((line) => line.id));
    for (const [id, state] of this.lineState)
      if (!listed.has(id)) { state.talking = false; state.listening = false; }
    let dropped = false;
    for (const wanted of [this.wantedListen, this.wantedTalk])
      for (const id of [...wanted]) if (!listed.has(id)) { wanted.delete(id); dropped = true; }
    if (dropped) this.saveLines();
    if (this.view === 'lines') this.renderLines();
  }

  // The party lines this tab talks and listens on, kept in its session
  // storage per user and role: a reload joins them again as a reconnect does
  // (the key panel's latches the engine gives back itself). Only this tab's:
  // another device of the user never opens its microphone from them.
  linesStorageKey() { return 'orvex.lines.' + this.user + '.' + this.roleId; }

  saveLines() {
    if (!this.user) return;
    try {
      sessionStorage.setItem(this.linesStorageKey(), JSON.stringify({listen: [...this.wantedListen], talk: [...this.wantedTalk]}));
    } catch (e) { /* storage full or refused: a reload starts with nothing */ }
  }

  loadLines() {
    if (!this.user || this.wantedListen.size || this.wantedTalk.size) return;
    const saved = parsedOr(sessionStorage.getItem(this.linesStorageKey()), null);
    if (!isObject(saved)) return;
    const ids = (list) => (Array.isArray(list) ? list : []).filter((id) => Number.isInteger(id) && id >= 0);
    for (const id of ids(saved.listen)) this.wantedListen.add(id);
    for (const id of ids(saved.talk)) this.wantedTalk.add(id);
  }

  // The listen volume a line's slider shows: the user's, else the one the
  // engine joins at.
  lineVolume(id) {
    return this.lineVolumes.has(id) ? this.lineVolumes.get(id) : LINE_JOIN_VOLUME;
  }

  line(id) {
    if (!this.lineState.has(id)) this.lineState.set(id, {listening: false, talking: false, members: null, membersOpen: false,
                                                         transcript: [], transcription: '', error: '', level: 0});
    return this.lineState.get(id);
  }

  renderLines() {
    const body = $('#panel-body');
    if (!body) return;
    const toolbar = h('div', {class: 'toolbar'},
        h('label', {class: 'check'}, h('input', {id: 'transcripts-toggle', type: 'checkbox', checked: this.transcriptsOn,
                                                 onchange: (event) => {
                                                   this.transcriptsOn = event.target.checked;
                                                   this.send({type: 'orvex.party_line_transcripts', enabled: this.transcriptsOn, partials: true});
                                                   this.renderLines();
                                                 }}), 'Live transcripts'));
    const list = h('div', {id: 'partyline-panel', class: 'lines'});
    if (this.roleMessage && this.lines.length === 0) {
      list.append(h('p', {id: 'role-message', class: 'hint'}, this.roleMessage));
      const role = this.roleName();
      list.append(h('p', {id: 'role-message-help', class: 'hint'},
                    (role ? 'Selected role: ' + role + '. ' : '') +
                    'An administrator assigns party lines to roles in Orvex Admin.'));
    }
    for (const line of this.lines) list.append(this.lineCard(line));
    const focus = focusedControl(body);
    this.redrawing = true;
    body.replaceChildren(toolbar, list);
    this.redrawing = false;
    refocus(body, focus);
    this.showLiveness();
  }

  lineCard(line) {
    const state = this.line(line.id);
    const toggle = (kind) => {
      // A press while nothing is live is refused at once beside its line:
      // kept for later, it would join unseen when the connection is back.
      if (!this.live()) {
        // Drawn on the card as it stands (a lost connection's lines are gone
        // from the page's state) and kept for the cards drawn after it.
        const text = this.connected ? TEXTS.pressedWithoutAudio : TEXTS.pressedOffline;
        this.lineRefusals.set(line.id, text);
        showRefusal(card, 'line-error', text);
        return;
      }
      const on = kind === 'talk' ? state.talking : state.listening;
      this.send({type: 'orvex.' + (on ? 'leave' : 'join') + '_party_line_' + kind, id: line.id});
    };
    const card = h('section', {class: 'line', dataset: {lineId: String(line.id)}},
        h('div', {class: 'line-head'}, h('h3', {class: 'line-name'}, line.name),
          line.page ? h('span', {class: 'tag'}, line.page) : null,
          state.transcription ? h('span', {class: 'tag line-transcription'}, state.transcription) : null),
        h('div', {class: 'meter'}, h('div', {class: 'line-level', style: 'width:' + state.level + '%'})),
        h('div', {class: 'line-actions'},
          h('button', Object.assign({type: 'button', class: 'line-talk toggle' + (state.talking ? ' on' : ''),
                                     attrs: {'aria-pressed': String(state.talking)}}, pressToggle(() => toggle('talk'))),
            icon('mic'), 'Talk'),
          h('button', Object.assign({type: 'button', class: 'line-listen toggle' + (state.listening ? ' on' : ''),
                                     attrs: {'aria-pressed': String(state.listening)}}, pressToggle(() => toggle('listen'))),
            icon('speaker'), 'Listen'),
          h('input', {type: 'range', class: 'line-volume', min: '0', max: '100',
                      value: String(Math.round(this.lineVolume(line.id) * 100)),
                      title: 'Listen volume', onchange: (event) => {
                        const volume = Number(event.target.value) / 100;
                        this.lineVolumes.set(line.id, volume);
                        this.send({type: 'orvex.set_party_line_volume', id: line.id, volume});
                      }}),
          h('button', {type: 'button', class: 'line-members-button', onclick: () => {
            state.membersOpen = !state.membersOpen;
            if (state.membersOpen) this.send({type: 'orvex.get_party_line_members', id: line.id});
            else { state.members = null; this.renderLines(); }
          }}, icon('user'), 'Members')),
        state.error || this.lineRefusals.has(line.id)
          ? h('p', {class: 'error line-error'}, state.error || this.lineRefusals.get(line.id)) : null,
        state.members ? h('ul', {class: 'line-members'}, state.members.map((m) => this.memberRow(m))) : null,
        this.transcriptsOn ? h('div', {class: 'line-transcript'},
                               state.transcript.map((t) => h('p', {class: t.final ? 'final' : 'partial'},
                                                             h('strong', {}, t.speaker), ' ', t.text))) : null);
    return card;
  }

  memberRow(member) {
    const volume = this.memberVolumes.has(member.memberKey) ? this.memberVolumes.get(member.memberKey) : member.volume;
    return h('li', {class: 'member' + (member.online ? ' online' : '') + (member.talking ? ' talking' : '')},
        h('span', {class: 'member-name'}, member.name || member.userId),
        member.core ? h('span', {class: 'tag'}, member.core) : null,
        member.talking ? h('span', {class: 'tag'}, 'talking') : null,
        member.you ? h('span', {class: 'tag'}, 'you') : null,
        member.adjustable && member.memberKey ? h('input', {type: 'range', class: 'member-volume', min: '0', max: '100',
          value: String(Math.round(Number(volume) * 100)), title: 'Volume of ' + (member.name || member.userId),
          onchange: (event) => this.send({type: 'orvex.set_member_volume', memberKey: member.memberKey,
                                          volume: Number(event.target.value) / 100})}) : null);
  }

  onPartyLineMembers(frame) {
    if (frame.status !== 'success' || !Array.isArray(frame.members)) return;
    const state = this.line(frame.id);
    if (!state.membersOpen) return;
    state.members = frame.members;
    if (this.view === 'lines') this.renderLines();
  }

  // The engine answers a member list once, as it stands: an open list is
  // asked for again every membersMs, so that a member who stops talking or
  // leaves no longer shows so (an open list kept its first answer for good).
  refreshMembers() {
    if (!this.live() || this.view !== 'lines') return;
    for (const [id, state] of this.lineState)
      if (state.membersOpen) this.send({type: 'orvex.get_party_line_members', id});
  }

  onLineMembership(frame) {
    const [, action, , , kind] = frame.type.split(/[._]/);
    if (frame.status !== 'success') {
      if (typeof frame.id === 'number') this.line(frame.id).error = frame.error || 'Not possible right now';
      else this.notice(frame.error || 'Not possible right now', 'error');
      this.renderBody();
      return;
    }
    const state = this.line(frame.id);
    const on = action === 'join';
    const wanted = kind === 'talk' ? this.wantedTalk : this.wantedListen;
    if (kind === 'talk') state.talking = on; else state.listening = on;
    if (on) wanted.add(frame.id); else wanted.delete(frame.id);
    // A listen join is made at 0 dB: the volume the slider shows is given now.
    if (on && kind === 'listen' && this.lineVolumes.has(frame.id))
      this.send({type: 'orvex.set_party_line_volume', id: frame.id, volume: this.lineVolumes.get(frame.id)});
    this.saveLines();
    state.error = '';
    if (this.view === 'lines') this.renderLines();
  }

  onLineVolume(frame) {
    if (frame.status !== 'success') this.notice(frame.error || 'The volume could not be set', 'error');
  }

  // As with the keys, a line's level comes only when it changed: it is kept
  // for the line's next drawing, and drawn now while the page is live.
  onPartyLineLevels(frame) {
    if (!Array.isArray(frame.levels)) return;
    const live = this.live();
    for (const level of frame.levels) {
      const state = this.line(Number(level.id));
      state.level = Math.max(0, Math.min(100, ((Number(level.db) + 72) / 72) * 100)) || 0;
      if (!live) continue;
      const bar = document.querySelector('.line[data-line-id="' + Number(level.id) + '"] .line-level');
      if (bar) bar.style.width = state.level + '%';
    }
  }

  onTranscript(frame) {
    const state = this.line(frame.id);
    const entry = {key: frame.key, speaker: String(frame.speaker || ''), text: String(frame.text || ''), final: frame.final === true};
    const at = state.transcript.findIndex((t) => t.key === entry.key);
    if (at >= 0) state.transcript[at] = entry; else state.transcript.push(entry);
    if (state.transcript.length > 50) state.transcript.shift();
    if (this.view === 'lines') this.renderLines();
  }

  onTranscription(frame) {
    this.line(frame.id).transcription = frame.state === 'transcribing' ? 'transcribed' : '';
    if (this.view === 'lines') this.renderLines();
  }

  // ------------------------------------------------------------------ keys
  keyScope() { return String(this.roleId); }

  keySettings() {
    return readPreference(scopedKey('keySettings', this.user, this.keyScope()), {});
  }

  saveKeySetting(keyId, change) {
    const all = this.keySettings();
    all[keyId] = Object.assign({}, all[keyId], change);
    writePreference(scopedKey('keySettings', this.user, this.keyScope()), all);
  }

  onKeys(frame) {
    if (frame.status !== 'success') return;
    this.clearTimer('keys');
    const keys = Array.isArray(frame.keys) ? frame.keys : [];
    // The frame is of the role the engine bound this connection to, which
    // can come before the page's request to switch is answered: the frame's
    // role, not the one the page asked for last, says which panel it is.
    const roleId = Number(frame.roleId);
    // The keys of another role (its party-line panel's too): what the page
    // knew of the last role's keys is not of these (the engine released them,
    // and tells this role's states after this frame).
    if (this.keysRoleId !== undefined && roleId !== this.keysRoleId) {
      this.keyStates = new Map();
      this.wantedKeyTalk.clear();
      this.wantedKeyListen.clear();
      this.ownLatches.clear();
    }
    this.keysRoleId = roleId;
    // A role without keys of its own gets the party-line panel.
    const role = this.roles.find((r) => r.id === roleId);
    if (keys.length === 0 || (role && role.hasKeys === false)) {
      this.keySet = null;
      if (this.view !== 'lines') this.showPartyLinePanel();
      return;
    }
    this.keySet = frame;
    if (this.view === 'lines') this.send({type: 'orvex.party_line_levels', enabled: false});
    this.view = 'keys';
    this.page = this.page || 0;
    this.renderKeys();
  }

  onKeysError(frame) {
    if (frame.status === 'error') this.notice(frame.error || 'The keys could not be loaded', 'error');
  }

  keyState(keyId) {
    if (!this.keyStates.has(keyId)) this.keyStates.set(keyId, {talking: false, listening: false, talkLatched: false,
                                                               listenLatched: false, volume: 1, level: 0, error: '', unread: 0});
    return this.keyStates.get(keyId);
  }

  renderKeys() {
    const body = $('#panel-body');
    if (!body || !this.keySet) return;
    const settings = this.keySettings();
    // The engine lists the pages in their display order: the role's by position, then the pages
    // its keys name and it lacks, whose positions need not come after the role's.
    const pages = Array.isArray(this.keySet.pages) ? this.keySet.pages : [];
    const pageId = pages.length ? (pages.find((p) => p.id === this.pageId) || pages[0]).id : null;
    const keys = this.keySet.keys.filter((k) => pageId === null || k.pageId === pageId || !pages.some((p) => p.id === k.pageId))
        .sort((a, b) => ((settings[b.id] || {}).pinned === true) - ((settings[a.id] || {}).pinned === true) || a.position - b.position);
    const tabs = pages.length > 1 ? h('nav', {class: 'pages'}, pages.map((p) => h('button', {
      type: 'button', class: 'page-tab' + (p.id === pageId ? ' on' : ''), dataset: {pageId: String(p.id)},
      onclick: () => { this.pageId = p.id; this.renderKeys(); }}, p.name))) : null;
    const focus = focusedControl(body);
    this.redrawing = true;
    body.replaceChildren(...[
        h('div', {class: 'toolbar'}, h('span', {class: 'role'}, this.keySet.roleName || ''), this.rmkBar()),
        tabs, h('div', {id: 'key-panel', class: 'keys'}, keys.map((key) => this.keyCard(key, settings[key.id] || {})))]
        .filter(Boolean));
    this.redrawing = false;
    refocus(body, focus);
    this.showLiveness();
  }

  rmkBar() {
    const rmk = isObject(this.keySet.rmk) ? this.keySet.rmk : {permission: 'off'};
    if (rmk.permission === 'off' || !rmk.permission) return null;
    const kill = (message) => this.send(Object.assign({type: 'orvex.rmk', requestId: String(clock.now())}, message));
    const buttons = [];
    if (rmk.permission === 'everyone') buttons.push(h('button', {type: 'button', class: 'rmk-all danger', onclick: () => kill({scope: 'all'})}, 'Kill all microphones'));
    if (rmk.permission === 'party_lines')
      for (const id of rmk.partyLineIds || []) buttons.push(h('button', {type: 'button', class: 'rmk-line danger', onclick: () => kill({scope: 'line', lineId: id})}, 'Kill line ' + id));
    if (rmk.permission === 'users')
      for (const id of rmk.userIds || []) buttons.push(h('button', {type: 'button', class: 'rmk-user danger', onclick: () => kill({scope: 'user', userId: String(id)})}, 'Kill ' + id));
    return h('div', {class: 'rmk-bar'}, buttons);
  }

  keyCard(key, setting) {
    const state = this.keyState(key.id);
    const canTalk = Array.isArray(key.talk) && key.talk.length > 0;
    const canListen = Array.isArray(key.listen) && key.listen.length > 0;
    const texts = key.textMessaging === 'send' || key.textMessaging === 'both';
    // The call lasts while the button is held: let go (wherever, whatever was
    // drawn meanwhile), left or cancelled (a scroll, a long press), it ends.
    const callDown = (event) => {
      event.preventDefault();
      this.askNotifications();
      if (this.callHolds.has(key.id)) return;
      this.callHolds.set(key.id, event.pointerId);
      this.send({type: 'orvex.call_signal', keyId: key.id, active: true});
    };
    const callUp = () => this.releaseCall(key.id);
    const called = this.callsOnKey(key.id);
    const card = h('section', {class: 'key priority-' + (key.priority || 'normal') + (state.talking ? ' talking' : '') +
                               (state.listening ? ' listening' : '') + (state.level > INCOMING_LEVEL ? ' incoming' : '') +
                               (called.length && readPreference(STORAGE.visualAlerts, true) !== false ? ' called' : '') +
                               (called.some((c) => c.direct === true) ? ' called-direct' : ''),
                               dataset: {keyId: String(key.id)}},
        h('div', {class: 'key-head'}, h('h3', {class: 'key-label'}, key.label),
          setting.shortForm ? h('span', {class: 'tag key-short'}, setting.shortForm) : null,
          state.unread ? h('span', {class: 'badge key-unread'}, String(state.unread)) : null,
          elsewhereText(state.synced) ? h('span', {class: 'tag key-synced'}, elsewhereText(state.synced)) : null),
        canListen ? h('div', {class: 'meter'}, h('div', {class: 'key-level', style: 'width:' + Math.round(state.level * 100) + '%'})) : null,
        h('div', {class: 'key-actions'},
          canTalk || key.rmk ? h('button', {type: 'button', class: 'key-talk toggle' + (state.talking ? ' on' : '') + (key.rmk ? ' danger' : ''),
                                            attrs: {'aria-pressed': String(state.talking)},
                                            onpointerdown: (event) => this.pressTalk(key.id, event),
                                            onkeydown: (event) => this.onTalkKey(key.id, event),
                                            onblur: () => this.onTalkBlur(key.id),
                                            oncontextmenu: (event) => event.preventDefault()},
                                  icon('mic'), key.rmk ? 'Mic kill' : (state.talkLatched ? 'Latched' : 'Push to talk')) : null,
          canListen ? h('button', Object.assign({type: 'button', class: 'key-listen toggle' + (state.listening ? ' on' : ''),
                                                 attrs: {'aria-pressed': String(state.listening)}}, pressToggle(() => {
                                     if (this.refusedAtRest(key.id)) return;
                                     const on = !state.listening;
                                     if (on) this.wantedKeyListen.add(key.id); else this.wantedKeyListen.delete(key.id);
                                     this.send({type: 'orvex.key_listen', keyId: key.id, active: on});
                                   })), icon('speaker'), 'Listen') : null,
          key.allowCallSignal ? h('button', {type: 'button', class: 'key-call', title: 'Hold to call',
                                             onpointerdown: callDown, onpointerup: callUp, onpointerleave: callUp,
                                             onpointercancel: callUp, oncontextmenu: (event) => event.preventDefault()},
                                  icon('bell'), 'Call') : null,
          texts && this.features().includes('text_messages') ? h('button', {type: 'button', class: 'key-text', onclick: () => this.composeText(key)},
                                                                 icon('message'), 'Text') : null),
        canListen ? h('input', {type: 'range', class: 'key-volume', min: '0', max: '100', value: String(Math.round(state.volume * 100)),
                                title: 'Volume of ' + key.label, onchange: (event) => {
                                  const volume = Number(event.target.value) / 100;
                                  state.volume = volume;
                                  this.saveKeySetting(key.id, {volume: Math.round(volume * 100)});
                                  this.send({type: 'orvex.set_key_volume', keyId: key.id, volume});
                                }}) : null,
        state.error ? h('p', {class: 'error key-error'}, state.error) : null);
    return card;
  }

  // A talk key pressed: held, it talks at once (a momentary press); what the
  // lift makes of it is decided by onPointerLifted.
  pressTalk(keyId, event) {
    event.preventDefault();
    if (event.button !== 0 || this.talkHolds.has(keyId)) return;
    if (this.refusedAtRest(keyId)) return;
    if (this.isRmkKey(keyId)) { this.pressRmkKey(keyId); return; }
    const latched = this.keyState(keyId).talkLatched || this.wantedKeyTalk.has(keyId);
    this.talkHolds.set(keyId, {pointerId: event.pointerId, at: event.timeStamp, latched});
    try { event.currentTarget.setPointerCapture(event.pointerId); } catch (e) { /* a pointer the browser does not track */ }
    if (!latched) this.send({type: 'orvex.key_talk', keyId, active: true, latched: false});
  }

  // A mic kill key acts on its press alone: the engine kills at each press,
  // so a press is sent once and is neither held, latched nor pressed again
  // after a reconnect.
  isRmkKey(keyId) {
    const key = this.keySet && Array.isArray(this.keySet.keys) ? this.keySet.keys.find((k) => k.id === keyId) : null;
    return !!(key && key.rmk);
  }

  pressRmkKey(keyId) {
    this.send({type: 'orvex.key_talk', keyId, active: true, latched: false});
  }

  // A press while nothing is live (no connection, or no audio) is refused at
  // once beside its key: the engine would act on it unseen, or a reconnect
  // would press it long after.
  refusedAtRest(keyId) {
    if (this.live()) return false;
    const text = this.connected ? TEXTS.pressedWithoutAudio : TEXTS.pressedOffline;
    if (this.keySet) this.keyError(keyId, text, 'at-rest');
    else showRefusal(document.querySelector('.key[data-key-id="' + Number(keyId) + '"]'), 'key-error', text);
    return true;
  }

  // The keyboard on a focused talk key: Space talks while it is held, Enter
  // latches and a second Enter lets go. A held Space ends with its key's
  // release, the focus leaving the key, the window's blur or the page hidden.
  onTalkKey(keyId, event) {
    const space = event.key === ' ' || event.code === 'Space', enter = event.key === 'Enter';
    if (!space && !enter) return;
    event.preventDefault();
    if (event.repeat || this.talkHolds.has(keyId)) return;
    if (this.refusedAtRest(keyId)) return;
    if (this.isRmkKey(keyId)) { this.pressRmkKey(keyId); return; }
    const latched = this.keyState(keyId).talkLatched || this.wantedKeyTalk.has(keyId);
    if (space) {
      this.talkHolds.set(keyId, {pointerId: 'keyboard', at: event.timeStamp, latched});
      if (!latched) this.send({type: 'orvex.key_talk', keyId, active: true, latched: false});
      return;
    }
    if (latched) {
      this.wantedKeyTalk.delete(keyId);
      this.ownLatches.delete(keyId);
      this.send({type: 'orvex.key_talk', keyId, active: false, latched: true});
    } else {
      this.wantedKeyTalk.add(keyId);
      this.ownLatches.add(keyId);
      this.send({type: 'orvex.key_talk', keyId, active: true, latched: true});
    }
  }

  // A key of the keyboard let go: a Space that talks stops.
  onKeyLifted(event) {
    if (event.key !== ' ' && event.code !== 'Space') return;
    for (const [keyId, hold] of [...this.talkHolds]) if (hold.pointerId === 'keyboard') this.releaseTalk(keyId, null);
  }

  // The focus left a talk key (not a key drawn anew: its button goes, and
  // the new one takes the focus).
  onTalkBlur(keyId) {
    const hold = this.talkHolds.get(keyId);
    if (hold && hold.pointerId === 'keyboard' && !this.redrawing) this.releaseTalk(keyId, null);
  }

  onPointerLifted(event, cancelled) {
    for (const [keyId, hold] of [...this.talkHolds])
      if (hold.pointerId === event.pointerId) this.releaseTalk(keyId, cancelled ? null : event.timeStamp);
    for (const [keyId, pointerId] of [...this.callHolds]) if (pointerId === event.pointerId) this.releaseCall(keyId);
  }

  // Every held talk key and call button lets go (the window lost focus, the page was hidden).
  dropTalkHolds() {
    for (const keyId of [...this.talkHolds.keys()]) this.releaseTalk(keyId, null);
    for (const keyId of [...this.callHolds.keys()]) this.releaseCall(keyId);
  }

  // A held call button let go: the call ends.
  releaseCall(keyId) {
    if (!this.callHolds.delete(keyId)) return;
    this.send({type: 'orvex.call_signal', keyId, active: false});
  }

  // A hold ends: liftedAt is the lift's event time, null for a pointer that
  // was lost. A tap latches a key that was not latched and unlatches one that
  // was; a hold, or a lost pointer, ends the momentary talk and leaves a latch.
  releaseTalk(keyId, liftedAt) {
    const hold = this.talkHolds.get(keyId);
    if (!hold) return;
    this.talkHolds.delete(keyId);
    if (hold.latched) {
      if (liftedAt === null) return;
      this.wantedKeyTalk.delete(keyId);
      this.ownLatches.delete(keyId);
      this.send({type: 'orvex.key_talk', keyId, active: false, latched: true});
    } else if (liftedAt !== null && liftedAt - hold.at < TAP_MS) {
      this.wantedKeyTalk.add(keyId);
      this.ownLatches.add(keyId);
      this.send({type: 'orvex.key_talk', keyId, active: true, latched: true});
    } else {
      this.send({type: 'orvex.key_talk', keyId, active: false, latched: false});
    }
  }

  composeText(key) {
    const input = h('textarea', {id: 'text-input', maxLength: 1000, rows: 3});
    const error = h('p', {id: 'text-error', class: 'error'});
    const dialog = h('dialog', {id: 'text-dialog'}, h('h2', {}, 'Message on ', key.label), input, error,
        h('div', {class: 'row'},
          h('button', {id: 'text-send', type: 'button', class: 'primary', onclick: async () => {
            if (!input.value.trim()) { setText(error, 'The message is empty'); return; }
            await this.sendText(key.id, input.value);
            dialog.close();
          }}, 'Send'),
          h('button', {type: 'button', class: 'link', onclick: () => { dialog.close(); }}, 'Cancel')));
    openDialog(dialog);
    input.focus();
  }

  async sendText(keyId, text) {
    const message = {type: 'orvex.text_send', keyId, clientMsgId: 'm' + clock.now() + '-' + (++this.textsSent)};
    this.pendingTexts.set(message.clientMsgId, keyId);
    while (this.pendingTexts.size > 50) this.pendingTexts.delete(this.pendingTexts.keys().next().value);
    if (this.textCrypto && this.cryptoKeys) {
      message.sealed = await sealText(subtle, this.cryptoKeys.textKey, 'orvex.text_send', text, crypto.getRandomValues(new Uint8Array(12)));
    } else {
      message.text = text;
    }
    this.send(message);
  }

  onKeyState(frame) {
    if (typeof frame.keyId !== 'number') return;
    const state = this.keyState(frame.keyId);
    if (frame.status === 'error') {
      state.error = frame.error || 'The key could not be used';
    } else {
      Object.assign(state, {talking: frame.talking === true, listening: frame.listening === true,
                            talkLatched: frame.talkLatched === true, listenLatched: frame.listenLatched === true, error: ''});
      if (state.talkLatched) this.pressedAgain.delete(frame.keyId + ':talk');
      if (state.listening) this.pressedAgain.delete(frame.keyId + ':listen');
      // The engine's state is what a reconnect presses again (a state frame of
      // a tap's first, momentary press may arrive after the tap latched).
      if (state.talkLatched) this.wantedKeyTalk.add(frame.keyId); else if (!state.talking) this.wantedKeyTalk.delete(frame.keyId);
      if (state.listening) this.wantedKeyListen.add(frame.keyId); else this.wantedKeyListen.delete(frame.keyId);
    }
    if (this.view === 'keys') this.renderKeys();
  }

  // A press the engine refused: the key shows why, and a reconnect does not
  // press it again.
  onKeyRefused(frame) {
    if (frame.status !== 'error') return;
    if (typeof frame.keyId !== 'number') {
      this.notice(frame.error || 'The key could not be used', 'error');
      return;
    }
    if (frame.type === 'orvex.key_talk') { this.wantedKeyTalk.delete(frame.keyId); this.ownLatches.delete(frame.keyId); }
    else this.wantedKeyListen.delete(frame.keyId);
    // A latch pressed again after a core's restart that the core refused: the
    // panel names the key, as the core's refusal shows beside it.
    const side = frame.type === 'orvex.key_talk' ? 'talk' : 'listen';
    if (this.pressedAgain.delete(frame.keyId + ':' + side)) {
      const key = this.keySet && this.keySet.keys.find((k) => k.id === frame.keyId);
      this.notice('After the core restarted, ' + (side === 'talk' ? 'Talk' : 'Listen') + ' on "' +
                  (key ? key.label : 'key ' + frame.keyId) + '" could not be set again: ' +
                  String(frame.error || 'the core refused it'), 'error');
    }
    this.onKeyState(frame);
  }

  // The engine sends a key's level only when it changed: one that comes while
  // the page is at rest is kept, and drawn once the page is live again.
  onKeyLevels(frame) {
    if (!Array.isArray(frame.levels)) return;
    const live = this.live();
    for (const level of frame.levels) {
      const state = this.keyState(level.keyId);
      state.level = Math.max(0, Math.min(1, Number(level.level) || 0));
      if (!live) continue;
      const card = document.querySelector('.key[data-key-id="' + Number(level.keyId) + '"]');
      const bar = card && card.querySelector('.key-level');
      if (bar) bar.style.width = Math.round(state.level * 100) + '%';
      if (card) card.classList.toggle('incoming', state.level > INCOMING_LEVEL);
    }
  }

  // The engine gives back the keys the user had latched: the page presses
  // them. A core of the same run knows best (another of the user's browsers
  // may have let a key go meanwhile); a core that started again kept
  // nothing, and the page presses again what it had latched.
  onKeyRestore(frame) {
    const restored = {talk: new Set(), listen: new Set()};
    for (const key of Array.isArray(frame.keys) ? frame.keys : []) {
      if (key.talkLatched) restored.talk.add(key.keyId);
      if (key.listening) restored.listen.add(key.keyId);
      if (key.talkLatched) {
        this.ownLatches.add(key.keyId);
        this.send({type: 'orvex.key_talk', keyId: key.keyId, active: true, latched: true});
      }
      if (key.listening) this.send({type: 'orvex.key_listen', keyId: key.keyId, active: true});
      if (typeof key.volume === 'number') {
        this.keyState(key.keyId).volume = key.volume;
        this.send({type: 'orvex.set_key_volume', keyId: key.keyId, volume: key.volume});
      }
    }
    for (const member of Array.isArray(frame.memberVolumes) ? frame.memberVolumes : [])
      this.memberVolumes.set(member.memberKey, member.volume);
    if (this.coreRestarted) {
      this.coreRestarted = false;
      this.pressedAgain.clear();
      for (const keyId of this.wantedKeyTalk) {
        if (restored.talk.has(keyId)) continue;
        this.pressedAgain.set(keyId + ':talk', keyId);
        this.send({type: 'orvex.key_talk', keyId, active: true, latched: true});
      }
      for (const keyId of this.wantedKeyListen) {
        if (restored.listen.has(keyId)) continue;
        this.pressedAgain.set(keyId + ':listen', keyId);
        this.send({type: 'orvex.key_listen', keyId, active: true});
      }
      if (this.pressedAgain.size)
        console.info('Orvex panel: the core started again; pressing ' + this.pressedAgain.size + ' latched key(s) again');
    } else {
      this.wantedKeyTalk = restored.talk;
      this.wantedKeyListen = restored.listen;
    }
    if (this.view === 'keys') this.renderKeys();
  }

  // The user's stored state of a key of this role changed (on another of
  // the user's browsers, or the role's keys were edited). The tag shows only
  // what the engine says another live browser has; a frame of another role
  // is none of this panel's.
  onKeySync(frame) {
    if (typeof frame.keyId !== 'number' || !this.keySet || Number(frame.roleId) !== Number(this.keySet.roleId)) return;
    const state = this.keyState(frame.keyId);
    if (typeof frame.volume === 'number') state.volume = frame.volume;
    state.synced = {talkLatched: frame.talkLatchedElsewhere === true, listening: frame.listeningElsewhere === true,
                    talkingOn: Array.isArray(frame.talkingOn) ? frame.talkingOn : []};
    this.followKeySync(frame, state);
    if (this.view === 'keys') this.renderKeys();
  }

  // A key changed on another of the user's browsers (or the role's keys were
  // edited): this browser's loudspeaker follows its listen and volume (the
  // engine changes nothing for it). Talk never follows: a talk latched or
  // held on one device puts only that device's microphone on the line, and
  // this page names the device that talks. A role edit that changed a key
  // this very browser had latched gives the latch back to it.
  followKeySync(frame, state) {
    if (!this.keySet || Number(frame.roleId) !== Number(this.keySet.roleId)) return;
    const key = this.keySet.keys.find((k) => k.id === frame.keyId);
    if (!key || key.rmk) return;
    const talk = frame.talkLatched === true, listen = frame.listening === true;
    const ownLatch = this.ownLatches.has(key.id) && frame.talkLatchedElsewhere !== true;
    if (Array.isArray(key.talk) && key.talk.length && talk && ownLatch && !state.talkLatched)
      this.send({type: 'orvex.key_talk', keyId: key.id, active: true, latched: true});
    if (Array.isArray(key.listen) && key.listen.length) {
      if (listen !== state.listening) {
        if (listen) this.wantedKeyListen.add(key.id); else this.wantedKeyListen.delete(key.id);
        this.send({type: 'orvex.key_listen', keyId: key.id, active: listen});
      }
      if (typeof frame.volume === 'number' && frame.volume !== state.appliedVolume) {
        state.appliedVolume = frame.volume;
        this.saveKeySetting(key.id, {volume: Math.round(frame.volume * 100)});
        this.send({type: 'orvex.set_key_volume', keyId: key.id, volume: frame.volume});
      }
    }
  }

  // A key volume the engine refused shows beside the key.
  onKeyVolume(frame) {
    if (frame.status !== 'error') {
      if (typeof frame.keyId === 'number' && typeof frame.volume === 'number') this.keyState(frame.keyId).appliedVolume = frame.volume;
      return;
    }
    this.keyError(frame.keyId, frame.error || 'The volume could not be set', 'volume');
  }

  // Shows a refusal beside its key, or as a notice when no key of the panel is named.
  keyError(keyId, text, from) {
    if (typeof keyId !== 'number' || !this.keySet || !this.keySet.keys.some((k) => k.id === keyId)) {
      this.notice(String(text), 'error');
      return;
    }
    Object.assign(this.keyState(keyId), {error: String(text), errorFrom: from || ''});
    if (this.view === 'keys') this.renderKeys();
  }

  onMemberVolume(frame) {
    if (frame.status !== 'success') { this.notice(frame.error || 'The volume could not be set', 'error'); return; }
    this.memberVolumes.set(frame.memberKey, frame.volume);
  }

  // ------------------------------------------------------------------ calls, texts, mic kill
  onCallSignal(frame) {
    if (frame.status === 'error') {
      if (typeof frame.keyId === 'number') { this.keyState(frame.keyId).error = frame.error || ''; this.renderBody(); }
      return;
    }
    if (frame.outgoing === true) {
      if (frame.reason) this.notice(frame.reason);
      return;
    }
    if (typeof frame.callId !== 'string') return;
    if (frame.active === true) {
      const isNew = !this.calls.has(frame.callId);
      this.calls.set(frame.callId, frame);
      if (isNew && readPreference(STORAGE.callNotifications, true) !== false) {
        this.beep();
        this.desktopNotice(frame);
      }
    } else {
      this.calls.delete(frame.callId);
      const shown = this.callNotices.get(frame.callId);
      if (shown) { try { shown.close(); } catch (e) { /* already gone */ } this.callNotices.delete(frame.callId); }
    }
    this.renderCalls();
    if (this.view === 'keys') this.renderKeys();
  }

  // A call reaches a connection: the engine lets a recipient whose socket
  // closed go from its calls without a frame, and tells a new connection only
  // of calls made after it, so the calls shown end with their connection.
  forgetCalls() {
    for (const shown of this.callNotices.values()) { try { shown.close(); } catch (e) { /* already gone */ } }
    this.callNotices.clear();
    if (!this.calls.size) return;
    this.calls.clear();
    this.renderCalls();
    for (const card of document.querySelectorAll('.key.called')) card.classList.remove('called', 'called-direct');
  }

  // The live incoming calls that one of the panel's keys answers.
  callsOnKey(keyId) {
    return [...this.calls.values()].filter((c) => Array.isArray(c.keyIds) && c.keyIds.includes(keyId));
  }

  // While the page is hidden a new call shows as a desktop notification, when the browser allows them.
  desktopNotice(frame) {
    if (!document.hidden || typeof root.Notification !== 'function' || root.Notification.permission !== 'granted') return;
    try {
      const shown = new root.Notification('Call from ' + String(frame.fromName || frame.fromUserId || ''),
                                          {tag: 'orvex-call-' + frame.callId, body: frame.direct === true ? 'A direct call to you' : ''});
      this.callNotices.set(frame.callId, shown);
    } catch (e) {
      console.warn('Orvex panel: no desktop notification', e);
    }
  }

  // Asked on a press (browsers ask only after a user gesture).
  askNotifications() {
    if (typeof root.Notification !== 'function' || root.Notification.permission !== 'default') return;
    if (readPreference(STORAGE.callNotifications, true) === false) return;
    try { Promise.resolve(root.Notification.requestPermission()).catch(() => {}); } catch (e) { /* unsupported */ }
  }

  renderCalls() {
    const box = $('#calls');
    if (!box) return;
    box.replaceChildren(...[...this.calls.values()].map((call) => h('p', {class: 'call' + (call.direct === true ? ' direct' : ''),
                                                                        dataset: {callId: call.callId}},
        icon('bell'), 'Call from ', h('strong', {class: 'call-from'}, call.fromName || call.fromUserId || ''),
        call.direct === true ? h('span', {class: 'tag call-direct'}, 'Direct') : null)));
    box.hidden = this.calls.size === 0;
  }

  beep() {
    if (!this.context) return;
    const tone = this.context.createOscillator(), gain = this.context.createGain();
    gain.gain.value = 0.1;
    tone.frequency.value = 880;
    tone.connect(gain).connect(this.context.destination);
    tone.start();
    tone.stop(this.context.currentTime + 0.15);
  }

  async onTextMessage(frame) {
    let text = typeof frame.text === 'string' ? frame.text : '';
    if (typeof frame.sealed === 'string') {
      if (!this.cryptoKeys) return;
      try { text = await openText(subtle, this.cryptoKeys.textKey, 'orvex.text_message', frame.sealed); }
      catch (e) { console.warn('Orvex panel: a sealed text did not open'); return; }
    }
    this.texts.push({msgId: frame.msgId, from: String(frame.fromName || frame.fromUserId || ''), text, direct: frame.direct === true,
                     sentAt: Number(frame.sentAt) || clock.now()});
    if (this.texts.length > 100) this.texts.shift();
    for (const keyId of Array.isArray(frame.keyIds) ? frame.keyIds : []) this.keyState(keyId).unread++;
    this.renderTexts();
    if (this.view === 'keys') this.renderKeys();
  }

  renderTexts() {
    const list = $('#text-list'), box = $('#texts');
    if (!list) return;
    list.replaceChildren(...this.texts.map((t) => h('li', {class: 'text' + (t.direct ? ' direct' : ''), dataset: {msgId: String(t.msgId)}},
        h('strong', {class: 'text-from'}, t.from), ' ', h('span', {class: 'text-body'}, t.text))));
    box.hidden = this.texts.length === 0;
  }

  // The engine's answer to a text: a refusal (the rate limit, a key that
  // cannot send, a plain text where the connection seals its texts) shows
  // beside the key it was sent on.
  onTextSent(frame) {
    const keyId = typeof frame.keyId === 'number' ? frame.keyId : this.pendingTexts.get(frame.clientMsgId);
    this.pendingTexts.delete(frame.clientMsgId);
    if (frame.status === 'error') { this.keyError(keyId, frame.error || 'The message was not sent', 'text'); return; }
    // A text that went clears the refusal of an earlier one.
    const state = typeof keyId === 'number' ? this.keyStates.get(keyId) : null;
    if (state && state.error && state.errorFrom === 'text') {
      state.error = '';
      if (this.view === 'keys') this.renderKeys();
    }
  }

  // A refused key exchange: the connection stays without ML-KEM protection.
  onMlkemHello(frame) {
    if (frame.status === 'error') this.notice('The ML-KEM key exchange failed: ' + String(frame.error || ''), 'error');
  }

  onTextDelivered(frame) {
    console.log('Orvex panel: text', frame.msgId, 'reached', frame.delivered, 'panel(s)');
  }

  onRmkKilled(frame) {
    for (const keyId of Array.isArray(frame.keyIds) ? frame.keyIds : []) {
      const state = this.keyState(keyId);
      state.talking = false; state.talkLatched = false;
      this.wantedKeyTalk.delete(keyId);
      this.ownLatches.delete(keyId);
    }
    this.notice('Your microphone was turned off by ' + String(frame.byName || frame.byUserId || 'someone'), 'warning');
    this.renderBody();
  }

  onRmkResult(frame) {
    const notice = rmkResultNotice(frame);
    this.notice(notice.text, notice.kind);
  }

  // ------------------------------------------------------------------ video
  // Offers again after a transceiver was added or stopped; offers go one at
  // a time, each waiting at most 10 s for its answer (true when it came).
  renegotiate() {
    const run = async () => {
      const pc = this.pc, ws = this.ws;
      if (!pc || !ws) return false;
      const answered = new Promise((resolve) => {
        const timer = clock.setTimeout(() => { if (this.answerWaiter === settle) this.answerWaiter = null; resolve(false); },
                                       VIDEO_ANSWER_MS);
        const settle = (value) => { clock.clearTimeout(timer); resolve(value); };
        this.answerWaiter = settle;
      });
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      if (this.ws !== ws) return false;
      this.send({type: 'offer', sdp: offer.sdp, host: location.hostname, port: Number(location.port) || 443});
      return answered;
    };
    this.negotiation = (this.negotiation || Promise.resolve()).then(run, run);
    return this.negotiation;
  }

  // The encoded transform on a video sender or receiver while media may be sealed.
  videoTransform(side) {
    return this.worker ? new RTCRtpScriptTransform(this.worker, {side, kind: 'video'}) : null;
  }

  onVideoSources(frame) {
    if (frame.status !== 'success') { this.notice(frame.error || 'The video sources could not be listed', 'error'); return; }
    this.videoSources = Array.isArray(frame.sources) ? frame.sources.filter((s) => s && typeof s.sourceId === 'string') : [];
    this.canShareCamera = frame.canShareCamera === true;
    this.maxWindows = Number(frame.maxWindows) || 0;
    for (const mid of windowsToClose(this.videoWindows.filter((w) => w.mid), this.videoSources)) {
      const gone = this.videoWindows.find((w) => w.mid === mid);
      if (gone) this.closeWindow(gone, true);
    }
    // The list may tell of a role that no longer shares cameras before the
    // engine's own stop does: the camera stops here, and says why, as that
    // stop would have.
    if (!this.canShareCamera && this.camera) {
      this.notice('Your role no longer allows sharing your camera', 'warning');
      this.stopCamera();
    }
    this.renderVideo();
  }

  async openWindow(source) {
    if (!this.pc || !this.connected) return;
    const transceiver = this.pc.addTransceiver('video', {direction: 'recvonly'});
    const transform = this.videoTransform('receive');
    if (transform) transceiver.receiver.transform = transform;
    const video = h('video', {autoplay: true, muted: true, playsInline: true});
    const win = {transceiver, sourceId: source.sourceId, label: String(source.label || source.sourceId), mid: '', video};
    win.node = h('figure', {class: 'video-window', dataset: {sourceId: source.sourceId}},
        h('figcaption', {}, win.label), video,
        h('button', {type: 'button', class: 'video-close link', onclick: () => this.closeWindow(win, true)}, 'Close'));
    this.videoWindows.push(win);
    this.renderVideo();
    const answered = await this.renegotiate();
    if (!this.videoWindows.includes(win)) return;
    if (!answered || !transceiver.mid) {
      this.notice('The video window could not be opened', 'error');
      this.closeWindow(win, false);
      return;
    }
    win.mid = transceiver.mid;
    win.node.dataset.mid = win.mid;
    this.send({type: 'orvex.video_subscribe', sourceId: win.sourceId, mid: win.mid});
  }

  // A refused window keeps its place and shows why, without a picture.
  onVideoSubscribed(frame) {
    if (frame.status !== 'error') return;
    const win = this.videoWindows.find((w) => w.mid && w.mid === frame.mid);
    const reason = String(frame.error || 'This video could not be opened');
    if (!win) { this.notice(reason, 'error'); return; }
    win.mid = '';
    win.error = reason;
    win.video.hidden = true;
    win.node.querySelector('.video-error')?.remove();
    win.node.insertBefore(h('p', {class: 'error video-error', attrs: {role: 'alert'}}, reason), win.video);
    try { win.transceiver.stop(); } catch (e) { /* closed with the connection */ }
    if (this.pc) this.renegotiate();
  }

  onVideoTrack(event) {
    const win = this.videoWindows.find((w) => w.transceiver === event.transceiver);
    if (!win) return;
    win.video.srcObject = new MediaStream([event.track]);
    win.video.play().catch(() => {});
  }

  closeWindow(win, tell) {
    const at = this.videoWindows.indexOf(win);
    if (at < 0) return;
    this.videoWindows.splice(at, 1);
    if (tell && win.mid) this.send({type: 'orvex.video_unsubscribe', mid: win.mid});
    try { win.transceiver.stop(); } catch (e) { /* closed with the connection */ }
    win.video.srcObject = null;
    this.renderVideo();
    if (this.pc) this.renegotiate();
  }

  onVideoClosed(frame) {
    const win = this.videoWindows.find((w) => w.mid === frame.mid);
    this.notice(String(frame.reason || 'The video closed'), 'warning');
    if (win) this.closeWindow(win, false);
  }

  onCameraStopped(frame) {
    this.notice(String(frame.reason || 'Your camera stopped being shared'), 'warning');
    this.stopCamera();
  }

  async shareCamera() {
    if (!this.pc || !this.connected || this.camera) return;
    let stream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({video: {width: {ideal: 1280}, height: {ideal: 720}}});
    } catch (e) {
      this.notice('The camera could not be opened: ' + (e && e.message ? e.message : String(e)), 'error');
      return;
    }
    const track = stream.getVideoTracks()[0];
    if (!this.pc || !track) { for (const t of stream.getTracks()) t.stop(); return; }
    const transceiver = this.pc.addTransceiver(track, {direction: 'sendonly', streams: [stream]});
    const transform = this.videoTransform('send');
    if (transform) transceiver.sender.transform = transform;
    this.camera = {stream, track, transceiver};
    this.renderVideo();
    await this.renegotiate();
  }

  stopCamera() {
    const camera = this.camera;
    if (!camera) return;
    this.camera = null;
    try { camera.transceiver.stop(); } catch (e) { /* closed with the connection */ }
    camera.track.stop();
    this.renderVideo();
    if (this.pc) this.renegotiate();
  }

  renderVideo() {
    const box = $('#video-windows');
    if (!box) return;
    const viewing = new Set(this.videoWindows.map((w) => w.sourceId));
    const full = this.maxWindows > 0 && this.videoWindows.length >= this.maxWindows;
    const camera = this.canShareCamera || this.camera
        ? h('button', {id: 'camera-toggle', type: 'button', attrs: {'aria-pressed': this.camera ? 'true' : 'false'},
                       onclick: () => (this.camera ? this.stopCamera() : this.shareCamera())},
            this.camera ? 'Stop sharing my camera' : 'Share my camera')
        : null;
    box.replaceChildren(...[h('h2', {}, 'Video'), camera,
        h('ul', {id: 'video-sources'}, this.videoSources.map((s) => h('li', {class: 'video-source', dataset: {sourceId: s.sourceId, kind: String(s.kind || '')}},
          h('button', {type: 'button', class: 'video-open', disabled: viewing.has(s.sourceId) || full,
                       onclick: () => this.openWindow(s)}, String(s.label || s.sourceId))))),
        h('div', {id: 'video-grid'}, this.videoWindows.map((w) => w.node))].filter(Boolean));
    box.hidden = !this.features().includes('video') ||
        (this.videoSources.length === 0 && this.videoWindows.length === 0 && !camera);
  }

  // ------------------------------------------------------------------ encryption
  async onMlkemKey(frame) {
    if (frame.status !== 'success') { console.warn('Orvex panel: ML-KEM hello refused:', frame.error); return; }
    if (!this.mlkem) return;
    const secret = mlkemDecapsulate(fromBase64(frame.ciphertext), this.mlkem.secretKey);
    this.mlkem.secretKey.fill(0);
    this.mlkem = null;
    this.cryptoKeys = await connectionKeys(subtle, secret);
    secret.fill(0);
    this.cryptoKeys.keyId = frame.keyId;
    if (this.pendingEncryption) { const pending = this.pendingEncryption; this.pendingEncryption = null; this.onEncryption(pending); }
  }

  onEncryption(frame) {
    if (!this.cryptoKeys) { this.pendingEncryption = frame; return; }
    this.textCrypto = frame.enabled === true;
    this.mediaCrypto = frame.media === true;
    if (this.mediaCrypto && this.worker) this.worker.postMessage({frameKey: Array.from(this.cryptoKeys.frameKey)});
    const badge = $('#encryption-state');
    if (badge) {
      badge.hidden = !this.textCrypto;
      badge.title = this.mediaCrypto ? 'Texts, audio and video are ML-KEM protected' : 'Texts are ML-KEM protected';
    }
  }

  onConnectionRejected(frame) {
    this.stopConnection();
    this.setState('rejected', 'Refused');
    this.showError(String(frame.reason || frame.error || 'The core refused this connection'));
  }

  // ------------------------------------------------------------------ password and settings
  showPasswordDialog() {
    const current = h('input', {id: 'pw-current', type: 'password', autocomplete: 'current-password'});
    const next = h('input', {id: 'pw-new', type: 'password', autocomplete: 'new-password'});
    const confirm = h('input', {id: 'pw-confirm', type: 'password', autocomplete: 'new-password'});
    const error = h('p', {id: 'pw-error', class: 'error', attrs: {role: 'alert'}});
    const dialog = h('dialog', {id: 'password-dialog'}, h('h2', {}, 'Change password'),
        h('label', {for: 'pw-current'}, 'Current password'), current,
        h('label', {for: 'pw-new'}, 'New password'), next,
        h('label', {for: 'pw-confirm'}, 'Repeat the new password'), confirm, error,
        h('div', {class: 'row'},
          h('button', {id: 'pw-submit', type: 'button', class: 'primary', onclick: async () => {
            setText(error, '');
            const problem = passwordChangeProblem(current.value, next.value, confirm.value);
            if (problem) { setText(error, problem); return; }
            const answer = await this.request('POST', '/change-password', {currentPassword: current.value, newPassword: next.value});
            if (answer.signedOut) return;
            if (!answer.ok) { setText(error, passwordChangeError({failed: answer.failed, status: answer.status, error: answer.body.error})); return; }
            dialog.close();
            this.notice('Your password was changed');
          }}, 'Change password'),
          h('button', {id: 'pw-cancel', type: 'button', class: 'link', onclick: () => { dialog.close(); }}, 'Cancel')));
    openDialog(dialog);
    current.focus();
  }

  async showSettings() {
    const status = h('p', {id: 'settings-status', class: 'hint', attrs: {role: 'status'}});
    const devices = await navigator.mediaDevices.enumerateDevices().catch(() => []);
    const select = (id, kind, key) => h('select', {id, onchange: (event) => writePreference(key, event.target.value)},
        h('option', {value: ''}, 'Default'),
        devices.filter((d) => d.kind === kind).map((d) => h('option', {value: d.deviceId, selected: readPreference(key, '') === d.deviceId},
                                                            d.label || d.deviceId)));
    const check = (id, key, label, fallback, apply) => h('label', {class: 'check'}, h('input', {id, type: 'checkbox',
        checked: readPreference(key, fallback) === true, onchange: (event) => { writePreference(key, event.target.checked); if (apply) apply(event.target.checked); }}), label);
    const file = h('input', {id: 'settings-import-file', type: 'file', accept: 'application/json,.json', hidden: true,
                             onchange: async () => {
                               const chosen = file.files[0];
                               if (!chosen) return;
                               const accepted = readImport(await chosen.text());
                               file.value = '';
                               if (accepted.error) { setText(status, accepted.error); return; }
                               if (!applyImport(localStorage, this.user, accepted)) { setText(status, TEXTS.importNotStored); return; }
                               setText(status, 'The panel settings were imported.');
                               this.renderBody();
                             }});
    const dialog = h('dialog', {id: 'settings'}, h('h2', {}, 'Settings'),
        h('label', {for: 'settings-mic'}, 'Microphone'), select('settings-mic', 'audioinput', 'orvex.microphoneId'),
        h('label', {for: 'settings-output'}, 'Output'), select('settings-output', 'audiooutput', 'orvex.outputId'),
        h('h3', {}, 'Accessibility and feedback'),
        check('settings-large-keys', 'orvex.largeKeys', 'Large keys', false, (on) => document.body.classList.toggle('large-keys', on)),
        check('settings-high-contrast', 'orvex.highContrast', 'High contrast', false, (on) => document.body.classList.toggle('high-contrast', on)),
        check('settings-click', 'orvex.clickFeedback', 'Click sound on key presses', false),
        check('settings-call-notifications', STORAGE.callNotifications, 'Call notifications', true,
              (on) => { if (on) this.askNotifications(); }),
        check('settings-visual-alerts', STORAGE.visualAlerts, 'Visual alerts: flash the keys a call reaches', true,
              () => this.renderBody()),
        h('h3', {}, 'Panel preferences'),
        h('div', {class: 'row'},
          h('button', {id: 'settings-export', type: 'button', onclick: () => this.exportFile()}, 'Export'),
          h('button', {id: 'settings-import', type: 'button', onclick: () => file.click()}, 'Import'),
          h('button', {id: 'settings-reset', type: 'button', onclick: () => {
            resetPreferences(localStorage, this.user);
            setText(status, 'The panel settings were reset.');
            this.renderBody();
          }}, 'Reset')), file, status,
        h('div', {class: 'row'}, h('button', {id: 'settings-close', type: 'button', class: 'primary',
                                              onclick: () => { dialog.close(); }}, 'Close')));
    openDialog(dialog);
  }

  exportFile() {
    const data = JSON.stringify(exportSettings(localStorage, this.user, clock.now()), null, 2);
    const link = h('a', {href: URL.createObjectURL(new Blob([data], {type: 'application/json'})),
                         download: 'orvex-panel-settings-' + this.user + '.json'});
    document.body.append(link);
    link.click();
    link.remove();
  }
}

const start = () => {
  const panel = new Panel();
  root.orvexPanel = panel;
  panel.start();
};
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start); else start();
})(typeof globalThis !== 'undefined' ? globalThis : this);
