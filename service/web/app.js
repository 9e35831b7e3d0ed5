import { ApiError, EventStream, boardPath, relayPath, request, tokenStore } from './api.js';

const STATE_TEXT = { on: 'ON', off: 'OFF', unknown: 'unknown' };
const LINK_TEXT = { open: 'Link open', lost: 'Link lost', failed: 'Link failed' };
const SOURCE_TEXT = {
  http: 'an HTTP client',
  cli: 'quenvorctl',
  mqtt: 'MQTT',
  web: 'the web page',
  timer: 'a timer',
  policy: 'the start-up policy',
  lease: 'a lease that ended',
};
// Short words for the history lines, where space is tight.
const HISTORY_SOURCE_TEXT = { cli: 'quenvorctl', web: 'page', http: 'HTTP', mqtt: 'MQTT' };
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
const boards = new Map(); // name -> { section, relays: Map(number -> { item, relay }) }
let boardsMade = 0;

function showConnection(state) {
  const element = $('#connection');
  element.dataset.state = state;
  element.textContent = CONNECTION_TEXT[state];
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

function describeRelay(relay) {
  const parts = [];
  if (relay.since) {
    parts.push('since ', timeElement(relay.since));
    if (relay.source) parts.push(` by ${SOURCE_TEXT[relay.source] ?? relay.source}`);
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
  $('.meta', item).replaceChildren(...describeRelay(relay));
}

function historyKey(entry) {
  return `${entry.time}|${entry.to}|${entry.source}|${entry.who}|${entry.client}`;
}

function describeChange(entry) {
  const by = [HISTORY_SOURCE_TEXT[entry.source] ?? entry.source];
  if (entry.who) by.push(entry.who);
  else if (entry.client && entry.source !== 'web') by.push(entry.client);
  const item = document.createElement('li');
  item.append(timeElement(entry.time), ` ${entry.to ? 'ON' : 'OFF'}, ${by.join(' ')}`);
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
  const section = boards.get(boardName)?.section;
  if (!section) return;
  const element = $('.link', section);
  // Errors from while the link was down no longer hold once it is back.
  if (link === 'open' && section.dataset.link !== 'open') {
    for (const error of section.querySelectorAll('.error')) showError(error, null);
  }
  section.dataset.link = link;
  const text = LINK_TEXT[link] ?? `Link ${link}`;
  element.textContent = reason ? `${text}: ${reason}` : text;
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
  for (let number = 1; number <= 16; ++number) {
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
  boards.set(board.name, { section, relays });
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
    const section = boards.get(board.name)?.section ?? createBoard(board);
    boardsRoot.append(section); // keeps the service's order
    $('.board-port', section).textContent = board.port;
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

$('#token-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const input = $('#token');
  const token = input.value.trim();
  if (!token) return;
  tokenStore.set(token);
  input.value = '';
  $('#token-form').hidden = true;
  showConnection('connecting');
  start();
});

start();
