// The host's API as the console calls it: the token (kept in this tab's sessionStorage only),
// JSON calls that turn problem documents into errors, and server-sent event streams read with
// fetch (EventSource cannot send the Authorization header).

import {say} from './dom.js';

const TOKEN_KEY = 'kyv.console.token';

export function token() {
  return sessionStorage.getItem(TOKEN_KEY) || '';
}

export function setToken(value) {
  if (value) sessionStorage.setItem(TOKEN_KEY, value);
  else sessionStorage.removeItem(TOKEN_KEY);
}

// Called when the host refuses the token (401, 403): set by the app to sign out.
let onRefused = () => {};
export function whenRefused(callback) {
  onRefused = callback;
}

// An answer that is not 2xx: `status` and the problem document (`detail`, `corvel_status`,
// `connector_text`, ...) when the host sent one.
export class ApiError extends Error {
  constructor(status, problem) {
    super(problem.detail || `the host answered ${status}`);
    this.status = status;
    this.problem = problem;
  }
}

function headers(extra = {}) {
  return {Authorization: `Bearer ${token()}`, Accept: 'application/json', ...extra};
}

async function failure(rsp) {
  let problem = {};
  try {
    problem = await rsp.json();
  } catch (e) {
    problem = {};
  }
  if (rsp.status === 401 || rsp.status === 403) onRefused(rsp.status);
  return new ApiError(rsp.status, problem);
}

// Calls `method` `path` with an optional JSON `body`; the answer's JSON (null for 204).
export async function call(method, path, body, {signal} = {}) {
  let rsp;
  try {
    rsp = await fetch(path, {
      method,
      headers: headers(body === undefined ? {} : {'Content-Type': 'application/json'}),
      body: body === undefined ? undefined : JSON.stringify(body),
      signal,
      cache: 'no-store',
    });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError(0, {detail: 'the host cannot be reached'});
  }
  if (!rsp.ok) throw await failure(rsp);
  return rsp.status === 204 ? null : rsp.json();
}

export const get = (path, options) => call('GET', path, undefined, options);

// The host's clouds; null, with the reason said in `message`, when they cannot be listed
// (nothing said when the page was left meanwhile).
export async function listClouds(message, signal) {
  try {
    return (await get('/api/v1/clouds', {signal})).items || [];
  } catch (e) {
    if (e.name !== 'AbortError') say(message, `The clouds cannot be listed: ${e.message}`, 'error');
    return null;
  }
}

// A path with query parameters; parameters that are empty are left out.
export function withQuery(path, params) {
  const query = new URLSearchParams();
  for (const [name, value] of Object.entries(params)) {
    if (value !== '' && value !== null && value !== undefined) query.set(name, String(value));
  }
  const text = query.toString();
  return text ? `${path}?${text}` : path;
}

// Every record of a runtime table `table` (one page after another, `limit` a page), at most
// `max` of them; {items, more} where `more` says records were left out past `max`.
export async function allPages(table, params, {signal, max = 5000, limit = 1000} = {}) {
  const items = [];
  let token = '';
  do {
    const page = await get(withQuery(`/api/v1/${table}`, {...params, limit, page_token: token}), {signal});
    items.push(...(page.items || []));
    token = page.next_page_token || '';
  } while (token && items.length < max);
  return {items: items.slice(0, max), more: Boolean(token) || items.length > max};
}

// Reads the server-sent events of `path` until `signal` aborts, calling onEvent({event, data,
// id}) for each. Reconnects after a failure (with Last-Event-ID, so that nothing is missed or
// repeated), waiting a little longer each time; onState('live' | 'reconnecting' | 'stopped')
// tells how it goes (nothing once the signal aborted). Resolves when stopped: by the signal, by
// an answer that retrying cannot change (401, 403, 404), or when onEvent returns true.
export async function stream(path, {signal, onEvent, onState = () => {}}) {
  let lastId = '';
  let delay = 500;
  while (!signal.aborted) {
    let done = false;
    try {
      const extra = lastId ? {'Last-Event-ID': lastId, Accept: 'text/event-stream'}
                           : {Accept: 'text/event-stream'};
      const rsp = await fetch(path, {headers: headers(extra), signal, cache: 'no-store'});
      if (!rsp.ok) {
        const error = await failure(rsp);
        if (rsp.status === 401 || rsp.status === 403 || rsp.status === 404) throw error;
        throw Object.assign(error, {retry: true});
      }
      onState('live');
      delay = 500;
      done = await readEvents(rsp.body, (ev) => {
        if (ev.id) lastId = ev.id;
        return onEvent(ev);
      });
    } catch (e) {
      if (signal.aborted) break;
      if (e instanceof ApiError && !e.retry) {
        onState('stopped', e);
        return;
      }
    }
    if (done || signal.aborted) break;
    onState('reconnecting');
    await pause(delay, signal);
    delay = Math.min(delay * 2, 10000);
  }
  if (!signal.aborted) onState('stopped');
}

// Resolves after `ms` milliseconds, or at once when `signal` aborts.
export function pause(ms, signal) {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    signal.addEventListener('abort', () => {
      clearTimeout(timer);
      resolve();
    }, {once: true});
  });
}

// Parses the event stream of `body`; true when `onEvent` asked to stop, false when the stream
// ended.
async function readEvents(body, onEvent) {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  let ev = {event: 'message', data: '', id: ''};
  try {
    for (;;) {
      const {value, done} = await reader.read();
      if (done) return false;
      buffer += decoder.decode(value, {stream: true});
      let end;
      while ((end = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, end).replace(/\r$/, '');
        buffer = buffer.slice(end + 1);
        if (line === '') {
          if (ev.data !== '' && onEvent(ev)) return true;
          ev = {event: 'message', data: '', id: ''};
        } else if (!line.startsWith(':')) {
          const colon = line.indexOf(':');
          const name = colon < 0 ? line : line.slice(0, colon);
          const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
          if (name === 'data') ev.data = ev.data ? `${ev.data}\n${value}` : value;
          else if (name === 'event') ev.event = value;
          else if (name === 'id') ev.id = value;
        }
      }
    }
  } finally {
    reader.cancel().catch(() => {});
  }
}
