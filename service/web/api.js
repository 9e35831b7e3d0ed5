// Talks to quenvord: JSON requests with the token as a bearer header, and the events socket.

const TOKEN_KEY = 'quenvor.token';

export const tokenStore = {
  get: () => sessionStorage.getItem(TOKEN_KEY),
  set: (token) => sessionStorage.setItem(TOKEN_KEY, token),
  clear: () => sessionStorage.removeItem(TOKEN_KEY),
};

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

export const boardPath = (board) => `/api/v1/boards/${encodeURIComponent(board)}`;
export const relayPath = (board, relay) => `${boardPath(board)}/relays/${relay}`;

/// Sends one request; answers the parsed JSON body, or throws an ApiError with the service's text.
export async function request(method, path, body) {
  // The source label lets the service tell changes made here from other HTTP clients.
  const headers = { Accept: 'application/json', 'X-Quenvor-Source': 'web' };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const token = tokenStore.get();
  if (token) headers.Authorization = `Bearer ${token}`;
  let response;
  try {
    response = await fetch(path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
      credentials: 'omit',
    });
  } catch {
    throw new ApiError(0, 'The service cannot be reached.');
  }
  const text = await response.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (!response.ok) {
    const message = typeof data?.error === 'string' && data.error
      ? data.error
      : `${response.status} ${response.statusText}`.trim();
    throw new ApiError(response.status, message);
  }
  return data;
}

const RETRY_FIRST_MS = 250;
const RETRY_MAX_MS = 3000;

/// The live feed: reconnects by itself, and hands on every message it can parse.
export class EventStream {
  #handlers;
  #socket = null;
  #retryMs = RETRY_FIRST_MS;
  #timer = 0;

  /// handlers: message(msg), down(), unauthorized()
  constructor(handlers) {
    this.#handlers = handlers;
  }

  /// Drops the socket there is (its close is not reported) and opens a new one, which sends
  /// the token held now.
  restart() {
    const socket = this.#socket;
    this.#socket = null;
    socket?.close();
    this.start();
  }

  start() {
    clearTimeout(this.#timer);
    if (this.#socket) return;
    const url = new URL('/api/v1/events', window.location.href);
    url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
    const socket = new WebSocket(url);
    this.#socket = socket;
    socket.addEventListener('open', () => {
      // A browser cannot put a header on a WebSocket, so the token is the first message.
      const token = tokenStore.get();
      if (token) socket.send(JSON.stringify({ token }));
    });
    socket.addEventListener('message', (event) => {
      if (this.#socket !== socket) return;
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      if (message?.type === 'state') this.#retryMs = RETRY_FIRST_MS;
      this.#handlers.message(message);
    });
    socket.addEventListener('close', (event) => {
      if (this.#socket !== socket) return;
      this.#socket = null;
      if (event.code === 4401) {
        this.#handlers.unauthorized();
        return;
      }
      this.#handlers.down();
      this.#timer = setTimeout(() => this.start(), this.#retryMs);
      this.#retryMs = Math.min(this.#retryMs * 2, RETRY_MAX_MS);
    });
  }
}
