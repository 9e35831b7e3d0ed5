import { ApiError, EventStream, boardPath, relayPath, request, tokenStore } from './api.js';

const STATE_TEXT = { on: 'ON', off: 'OFF', unknown: 'unknown' };
const CERTAINTY_TEXT = { confirmed: '✓ confirmed by the board', assumed: 'assumed, as sent' };
const LINK_TEXT = { open: 'Link open', lost: 'Link lost', failed: 'Link failed' };
// What made a change, from its record: [short, for the history lines, where space is tight;
// long, for "since … by"]. The service's own changes are named by what ended or applied them.
const SOURCE_TEXT = {
  http: ['HTTP', 'an HTTP client'],
  cli: ['quenvorctl', 'quenvorctl'],
  mqtt: ['MQTT', 'MQTT'],
  web: ['page', 'the web page'],
  timer: ['timer', 'a timer'],
  policy: ['policy', 'a policy'],
  lease: ['lease end', 'a lease that ended'],
  pdu: ['pdudaemon', 'a pdudaemon client'],
  board: ['at the board', 'a change made at the board'],
};
const OWN_CHANGE_TEXT = {
  'timer pulse': ['pulse end', 'the end of a pulse'],
  'timer cycle': ['power cycle end', 'the end of a power cycle'],
  'timer max-on': ['time limit', 'its time limit (max-on)'],
  'timer restart': ['restart', 'a restart that cut its time short'],
  'lease lease': ['lease end', 'a lease that ended'],
  'lease restart': ['restart', 'a restart that cut its lease short'],
  'policy on-connect': ['on-connect', 'the on-connect policy'],
  'policy interlock': ['interlock', 'its interlock'],
  'policy broker-lost': ['broker lost', 'the loss of the MQTT broker'],
};
// How many of a relay's changes it shows.
const HISTORY_SHOWN = 3;
const CONNECTION_TEXT = {
  connecting: 'Connecting to the service…',
  live: 'Live',
  down: 'Disconnected, reconnecting…',
  token: 'Waiting for a token',
};

const $ = (selector, root = document) => root.querySelector(selector);
const boardsRoot = $('#boards');
// name -> { section, link, allOnAllowed, relays: Map(number -> { item, relay, history }) }
const boards = new Map();
let boardsMade = 0;
// Only the live stream says what the relays are now: without it nothing is offered.
let connection = 'connecting';

function showConnection(state) {
  const element = $('#connection');
  element.dataset.state = state;
  element.textContent = CONNECTION_TEXT[state];
  connection = state;
  for (const name of boards.keys()) {
    showLinkText(name);
    showControls(name);
  }
}

// Why a board's controls are off, or '' when they are on.
function controlsOffReason(board) {
  if (connection === 'down') {
    return 'Controls are off until the service can be reached again; '
      + 'the states shown are the last it reported.';
  }
  if (connection !== 'live') return 'Controls are off until the page is connected to the service.';
  if (board.link !== 'open') return 'Controls are off until the link to the board is open again.';
  return '';
}

// Real `disabled`, so that neither a click nor a key can send what would only be refused.
function showControls(boardName) {
  const board = boards.get(boardName);
  if (!board) return;
  const { section } = board;
  const reason = controlsOffReason(board);
  section.dataset.usable = String(!reason);
  section.dataset.connection = connection;
  for (const control of section.querySelectorAll('button, input')) control.disabled = !!reason;
  $('.all-on', section).hidden = !board.allOnAllowed;
  $('.board-hint', section).textContent = reason;
}

function relayList(numbers) {
  const list = numbers.map(String);
  return list.length > 1 ? `${list.slice(0, -1).join(', ')} and ${list.at(-1)}` : list.join('');
}

function showInterlocks(boardName, interlocks) {
  const board = boards.get(boardName);
  if (!board) return;
  const lines = interlocks.map((interlock) => {
    const gap = interlock.gapMs > 0 ? `, ${interlock.gapMs} ms apart` : '';
    return `relays ${relayList(interlock.relays)} (${interlock.name}${gap})`;
  });
  let text = lines.length ? `Never on together: ${lines.join('; ')}.` : '';
  if (!board.allOnAllowed) text += ' ALL ON is not offered, as it could only be refused.';
  $('.interlocks', board.section).textContent = text;
  for (const [number, { item }] of board.relays) {
    const interlock = interlocks.find((candidate) => candidate.relays.includes(number));
    const others = interlock ? interlock.relays.filter((relay) => relay !== number) : [];
    $('.relay-interlock', item).textContent = others.length
      ? `Never on with ${relayList(others)}`
      : '';
  }
}

function relayState(relay) {
  if (!relay.known) return 'unknown';
  return relay.on ? 'on' : 'off';
}

function formatTime(iso) {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return iso;
  const sameDay = date.toDateString() === new Date().toDateString();
  return sameDay ? date.toLocaleTimeString() : date.toLocaleString();
}

function timeElement(iso) {
  const element = document.createElement('time');
  element.dateTime = iso;
  element.textContent = formatTime(iso);
  return element;
}

// Who made a change, from its record; `long` for a sentence, else the history's short words.
function changedBy(change, long) {
  const pick = (words) => (words ? words[long ? 1 : 0] : change.source);
  const own = OWN_CHANGE_TEXT[`${change.source} ${change.who}`];
  if (own) return pick(own);
  const by = [pick(SOURCE_TEXT[change.source])];
  // A request's "who" is its token's name.
  if (change.who) by.push(long ? `(token ${change.who})` : `(${change.who})`);
  else if (change.client && change.source !== 'web') {
    by.push(long ? `at ${change.client}` : change.client);
  }
  return by.join(' ');
}

function describeRelay(relay) {
  const parts = [];
  // The same record as the history's newest line, so that the two always agree.
  const change = relay.change
    ?? (relay.since ? { time: relay.since, source: relay.source, who: '', client: '' } : null);
  if (change) {
    parts.push('since ', timeElement(change.time));
    if (change.source) parts.push(` by ${changedBy(change, true)}`);
  } else {
    parts.push(relay.known ? 'not switched yet' : 'not known until switched');
  }
  if (relay.cycleUntil) parts.push('; power cycle, on at ', timeElement(relay.cycleUntil));
  else if (relay.pulseUntil) parts.push('; off at ', timeElement(relay.pulseUntil));
  else if (relay.leaseUntil) parts.push('; lease ends ', timeElement(relay.leaseUntil));
  else if (relay.failsafeAt) parts.push('; time limit ', timeElement(relay.failsafeAt));
  if (relay.inverted) parts.push('; wired normally closed');
  return parts;
}

// An answer to our own request may arrive after a newer change from elsewhere.
function isOlder(relay, than) {
  if (!than?.since || !relay.since) return false;
  return Date.parse(relay.since) < Date.parse(than.since);
}

function showRelay(boardName, relay, force = true) {
  const entry = boards.get(boardName)?.relays.get(relay.relay);
  if (!entry) return;
  if (!force && isOlder(relay, entry.relay)) return;
  entry.relay = relay;
  const { item } = entry;
  const state = relayState(relay);
  item.dataset.state = state;
  const toggle = $('.toggle', item);
  toggle.setAttribute('aria-pressed', state === 'unknown' ? 'mixed' : String(relay.on));
  $('.number', item).textContent = relay.relay;
  $('.label', item).textContent = relay.label ?? '';
  $('.state-text', item).textContent = STATE_TEXT[state];
  // Read back from the board, or only what was sent to it.
  const certainty = $('.certainty', item);
  certainty.dataset.state = relay.state;
  certainty.textContent = relay.known ? (CERTAINTY_TEXT[relay.state] ?? '') : '';
  $('.meta', item).replaceChildren(...describeRelay(relay));
}

function historyKey(entry) {
  return `${entry.time}|${entry.to}|${entry.source}|${entry.who}|${entry.client}`;
}

function describeChange(entry) {
  const item = document.createElement('li');
  item.append(timeElement(entry.time), ` ${entry.to ? 'ON' : 'OFF'}, ${changedBy(entry, false)}`);
  return item;
}

// Merges changes from the history request and from the events: either may come first.
function addHistory(boardName, relayNumber, entries) {
  const entry = boards.get(boardName)?.relays.get(relayNumber);
  if (!entry) return;
  const byKey = new Map();
  for (const change of [...entry.history, ...entries]) byKey.set(historyKey(change), change);
  entry.history = [...byKey.values()]
    .sort((a, b) => Date.parse(b.time) - Date.parse(a.time))
    .slice(0, HISTORY_SHOWN);
  $('.history', entry.item).replaceChildren(...entry.history.map(describeChange));
}

async function loadHistory(boardName) {
  const board = boards.get(boardName);
  if (!board) return;
  await Promise.all([...board.relays.keys()].map(async (number) => {
    try {
      const answer = await request(
        'GET', `${boardPath(boardName)}/history?relay=${number}&limit=${HISTORY_SHOWN}`);
      addHistory(boardName, number, answer?.history ?? []);
    } catch (error) {
      if (!(error instanceof ApiError)) throw error;
      // Not worth an error of its own: the relay's state is what matters, and the events
      // still bring each change as it happens.
    }
  }));
}

function showLink(boardName, link, reason) {
  const board = boards.get(boardName);
  if (!board) return;
  const { section } = board;
  // Errors from while the link was down no longer hold once it is back.
  if (link === 'open' && section.dataset.link !== 'open') {
    for (const error of section.querySelectorAll('.error')) showError(error, null);
  }
  section.dataset.link = link;
  board.link = link;
  board.linkReason = reason;
  showLinkText(boardName);
  showControls(boardName);
}

// Without the service, the link is only what it last reported, and says so.
function showLinkText(boardName) {
  const board = boards.get(boardName);
  if (!board || board.link === undefined) return;
  const text = LINK_TEXT[board.link] ?? `Link ${board.link}`;
  const shown = board.linkReason ? `${text}: ${board.linkReason}` : text;
  $('.link', board.section).textContent =
    connection === 'down' ? `Last reported: ${shown}` : shown;
}

function showError(element, error) {
  element.textContent = error ? error.message : '';
}

async function act(boardName, relayNumber, method, path, body) {
  const entry = boards.get(boardName)?.relays.get(relayNumber);
  if (!entry) return;
  const errorElement = $('.relay-error', entry.item);
  entry.item.classList.add('busy');
  try {
    const answer = await request(method, path, body);
    showError(errorElement, null);
    if (typeof answer?.relay === 'number') showRelay(boardName, answer, false);
  } catch (error) {
    if (!(error instanceof ApiError)) throw error;
    if (error.status === 401) askForToken('The service refused the token.');
    showError(errorElement, error);
    // Show what the service reports now, never what was hoped for.
    try {
      showRelay(boardName, await request('GET', relayPath(boardName, relayNumber)));
    } catch {
      // The error text already says why; the last reported state stays.
    }
  } finally {
    entry.item.classList.remove('busy');
  }
}

async function actOnBoard(boardName, on) {
  const section = boards.get(boardName)?.section;
  if (!section) return;
  const errorElement = $('.board-error', section);
  try {
    const answer = await request('POST', `${boardPath(boardName)}/all`, { on });
    showError(errorElement, null);
    for (const relay of answer?.relays ?? []) showRelay(boardName, relay, false);
    for (const element of section.querySelectorAll('.relay-error')) showError(element, null);
  } catch (error) {
    if (!(error instanceof ApiError)) throw error;
    if (error.status === 401) askForToken('The service refused the token.');
    showError(errorElement, error);
    await reload();
  }
}

// The service's own bounds and words, so that nothing is sent that it would refuse.
const PULSE_MAX_MS = 86400000;
const PULSE_REFUSED = '"ms" is a whole number of milliseconds, 1 to 86400000';

// The field's length, or null when the service would refuse it.
function pulseLength(section) {
  const text = $('.pulse-ms', section).value.trim();
  if (!/^[0-9]+$/.test(text)) return null;
  const ms = Number(text);
  return ms >= 1 && ms <= PULSE_MAX_MS ? ms : null;
}

function createBoard(board) {
  const section = $('#board-template').content.firstElementChild.cloneNode(true);
  const headingId = `board-${++boardsMade}`;
  section.dataset.board = board.name;
  section.setAttribute('aria-labelledby', headingId);
  const heading = $('.board-name', section);
  heading.id = headingId;
  heading.textContent = board.name;
  $('.all-on', section).addEventListener('click', () => actOnBoard(board.name, true));
  $('.all-off', section).addEventListener('click', () => actOnBoard(board.name, false));
  const pulseField = $('.pulse-ms', section);
  pulseField.setAttribute('aria-label', `Pulse length for ${board.name}, in milliseconds`);
  if (Number.isInteger(board.pulseDefault)) pulseField.value = board.pulseDefault;
  const cycleSeconds = Number.isInteger(board.cycleDefault) ? board.cycleDefault / 1000 : null;
  const list = $('.relays', section);
  const relays = new Map();
  // Each board has its own count of relays.
  for (let number = 1; number <= board.relays.length; ++number) {
    const item = $('#relay-template').content.firstElementChild.cloneNode(true);
    item.dataset.relay = number;
    $('.pulse', item).setAttribute('aria-label', `Pulse relay ${number}`);
    const cycle = $('.cycle', item);
    cycle.setAttribute('aria-label', `Power cycle relay ${number}`);
    if (cycleSeconds !== null) cycle.title = `Off, then on again after ${cycleSeconds} s`;
    $('.history', item).setAttribute('aria-label', `Last changes of relay ${number}`);
    $('.toggle', item).addEventListener('click', () => {
      const current = relays.get(number).relay;
      const on = !(current?.known && current.on);
      act(board.name, number, 'PUT', relayPath(board.name, number), { on });
    });
    $('.pulse', item).addEventListener('click', () => {
      const ms = pulseLength(section);
      if (ms === null) {
        showError($('.relay-error', item), { message: PULSE_REFUSED });
        return;
      }
      act(board.name, number, 'POST', `${relayPath(board.name, number)}/pulse`, { ms });
    });
    // No length: the board's cycle-default.
    cycle.addEventListener('click', () => {
      act(board.name, number, 'POST', `${relayPath(board.name, number)}/cycle`);
    });
    list.append(item);
    relays.set(number, { item, relay: null, history: [] });
  }
  // Every control keeps its name; when it is off, the hint says why.
  $('.board-hint', section).id = `${headingId}-hint`;
  for (const control of section.querySelectorAll('button, input')) {
    control.setAttribute('aria-describedby', `${headingId}-hint`);
  }
  boards.set(board.name, { section, relays, link: board.link, allOnAllowed: true });
  return section;
}

// Only what keeps the board off the broker is worth a line.
function mqttNote(mqtt) {
  if (!mqtt || mqtt.state === 'connected' || mqtt.state === 'connecting') return '';
  return `MQTT ${mqtt.state}: ${mqtt.reason}`;
}

function showBoards(list) {
  const seen = new Set();
  for (const board of list) {
    seen.add(board.name);
    // A board reconfigured with another count of relays gets its rows anew.
    const shown = boards.get(board.name);
    if (shown && shown.relays.size !== board.relays.length) {
      shown.section.remove();
      boards.delete(board.name);
    }
    const section = boards.get(board.name)?.section ?? createBoard(board);
    boardsRoot.append(section); // keeps the service's order
    $('.board-port', section).textContent = board.port;
    // Older services say nothing of interlocks: ALL ON stays offered there.
    boards.get(board.name).allOnAllowed = board.allOnAllowed !== false;
    showInterlocks(board.name, board.interlocks ?? []);
    showLink(board.name, board.link, board.reason);
    $('.board-note', section).textContent = mqttNote(board.mqtt);
    for (const relay of board.relays) showRelay(board.name, relay);
    loadHistory(board.name);
  }
  for (const [name, { section }] of boards) {
    if (seen.has(name)) continue;
    section.remove();
    boards.delete(name);
  }
  $('#load-error').textContent = list.length ? '' : 'The service has no boards configured.';
}

const events = new EventStream({
  message(message) {
    switch (message?.type) {
      case 'state':
        showBoards(message.boards ?? []);
        showConnection('live');
        break;
      case 'relay':
        showRelay(message.board, message.relay);
        break;
      case 'link':
        showLink(message.board, message.link, message.reason);
        break;
      case 'history':
        addHistory(message.board, message.relay, [message]);
        break;
      default:
        break;
    }
  },
  down() {
    showConnection('down');
  },
  unauthorized() {
    askForToken('The service refused the token.');
  },
});

function askForToken(problem) {
  tokenStore.clear();
  showConnection('token');
  const form = $('#token-form');
  $('#token-error').textContent = problem ?? '';
  const wasHidden = form.hidden;
  form.hidden = false;
  if (wasHidden) $('#token').focus();
}

async function reload() {
  try {
    const answer = await request('GET', '/api/v1/boards');
    $('#load-error').textContent = '';
    showBoards(answer?.boards ?? []);
    return true;
  } catch (error) {
    if (!(error instanceof ApiError)) throw error;
    if (error.status === 401) {
      askForToken(tokenStore.get() ? 'The service refused the token.' : '');
      return false;
    }
    $('#load-error').textContent = error.message;
    return true; // the events socket keeps trying and fills the page in when it can
  }
}

async function start() {
  if (await reload()) events.start();
}

$('#token-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const input = $('#token');
  const token = input.value.trim();
  if (!token) return;
  tokenStore.set(token);
  input.value = '';
  $('#token-form').hidden = true;
  showConnection('connecting');
  // A socket still open was opened with the old token: a new one is live once it is accepted.
  if (await reload()) events.restart();
});

start();
