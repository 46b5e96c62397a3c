// The Events page: the host's events as they happen (the follow stream), newest first, for
// every cloud or one.
import {get, stream, withQuery} from './api.js';
import {el, fill, field, say, scroller, table} from './dom.js';
import {eventTime} from './words.js';

// Rows kept on the page; older ones are dropped as new ones come.
const MAX_ROWS = 500;

const STATES = {
  live: ['Live: new events appear at the top.', 'ok'],
  reconnecting: ['Connection lost: reconnecting…', 'error'],
  stopped: ['Stopped.', ''],
};

// Says in `node` how an events stream goes (`s` and `error` as stream()'s onState gives them).
export function sayStreamState(node, s, error) {
  const [text, kind] = STATES[s];
  say(node, error ? `Stopped: ${error.message}` : text, error ? 'error' : kind);
}

export const title = () => 'Events';

export async function show(root, signal) {
  const cloud = el('select', {id: 'events-cloud', name: 'cloud'}, el('option', {value: ''}, 'All clouds'));
  const form = el('form', {id: 'events-form', class: 'row'}, field('Cloud', cloud));
  const state = el('p', {id: 'events-state', class: 'message', role: 'status', 'aria-live': 'polite'}, 'Connecting…');
  const list = table('Events, newest first', ['Time', 'Event', 'Cloud', 'Description']);
  list.node.id = 'events';
  fill(root, el('h1', {}, 'Events'), form, state, scroller('Events', list.node));
  form.addEventListener('submit', (event) => event.preventDefault());

  let following = null;
  signal.addEventListener('abort', () => following && following.abort());
  function follow() {
    if (following) following.abort();
    const mine = new AbortController();
    following = mine;
    fill(list.body);
    say(state, 'Connecting…');
    stream(withQuery('/api/v1/events', {follow: 1, cloud: cloud.value}), {
      signal: mine.signal,
      onEvent: (ev) => {
        if (ev.event === 'event') addEvent(list.body, JSON.parse(ev.data));
        return false;
      },
      onState: (s, error) => sayStreamState(state, s, error),
    });
  }
  cloud.addEventListener('change', follow);

  try {
    const clouds = (await get('/api/v1/clouds', {signal})).items || [];
    for (const c of clouds) cloud.append(el('option', {value: c.uuid}, c.name));
  } catch (e) {
    if (e.name === 'AbortError') return;
  }
  follow();
}

// Puts event `e` at the top of `body`, keeping at most `max` rows.
export function addEvent(body, e, max = MAX_ROWS) {
  const time = eventTime(e.report_timestamp ?? 0);
  body.prepend(el('tr', {'data-event': e.event_id || ''},
    el('td', {class: 'nowrap'}, time || '—'),
    el('td', {}, el('code', {}, e.event_id || '—')),
    el('td', {}, e.cloud_name || '—'),
    el('td', {class: 'description'}, e.description || '')));
  while (body.rows.length > max) body.lastElementChild.remove();
}
