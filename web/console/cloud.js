// A cloud's own page (#/cloud/NAME): its state and the connector's, its SE images, how much was
// discovered, its hosts' reachability and its recent events (followed live).
import {allPages, get, stream, withQuery} from './api.js';
import {el, fill, say, scroller, table} from './dom.js';
import {addEvent, sayStreamState} from './events.js';
import {cloudState, connectorState, discoveryFailed, discoveryState, hostReach, seImage, stateFailed} from './words.js';

// Events shown: the newest of the host's tail for this cloud, then each new one.
const EVENTS = 30;

export const title = (name) => `Cloud ${name}`;

export async function show(root, signal, name) {
  const message = el('p', {id: 'cloud-page-message', class: 'message', role: 'status', 'aria-live': 'polite'});
  const facts = el('dl', {id: 'cloud-facts', class: 'facts'});
  const counts = el('dl', {id: 'cloud-counts', class: 'facts counts'});
  const hosts = table('Hosts of the cloud', ['Host', 'Reachability', 'SE VMs', 'Resource scale']);
  hosts.node.id = 'cloud-hosts';
  const images = table('SE images of the cloud', ['SE version', 'State']);
  images.node.id = 'cloud-se-images';
  const events = table(`Recent events of cloud ${name}, newest first`, ['Time', 'Event', 'Cloud', 'Description']);
  events.node.id = 'cloud-events';
  const eventsState = el('p', {id: 'cloud-events-state', class: 'message', role: 'status', 'aria-live': 'polite'});
  fill(root,
    el('p', {class: 'crumbs'}, el('a', {href: '#/clouds'}, 'Clouds'), ' › ', name),
    el('h1', {}, `Cloud ${name}`), message,
    el('div', {class: 'columns'},
      el('section', {'aria-labelledby': 'facts-title'}, el('h2', {id: 'facts-title'}, 'State'), facts),
      el('section', {'aria-labelledby': 'counts-title'}, el('h2', {id: 'counts-title'}, 'Discovered'), counts)),
    el('section', {'aria-labelledby': 'images-title'}, el('h2', {id: 'images-title'}, 'SE images'),
      scroller('SE images', images.node)),
    el('section', {'aria-labelledby': 'hosts-title'}, el('h2', {id: 'hosts-title'}, 'Hosts'),
      scroller('Hosts', hosts.node)),
    el('section', {'aria-labelledby': 'events-title'}, el('h2', {id: 'events-title'}, 'Recent events'), eventsState,
      scroller('Recent events', events.node)));

  const path = `/api/v1/clouds/${encodeURIComponent(name)}`;
  let record;
  try {
    record = await get(path, {signal});
  } catch (e) {
    if (e.name === 'AbortError') return;
    say(message, e.status === 404 ? `There is no cloud named ${name}.` : `Cloud ${name} cannot be read: ${e.message}`, 'error');
    root.querySelectorAll('section').forEach((s) => { s.hidden = true; });
    return;
  }
  const uuid = record.uuid;
  const quiet = (promise) => promise.catch((e) => (e.name === 'AbortError' ? undefined : {error: e}));
  const [progress, status, clusters, ses, resources, records, cc] = await Promise.all([
    quiet(get(`${path}/progress`, {signal})),
    quiet(get('/api/v1/status', {signal})),
    quiet(allPages('clusters', {cloud: uuid}, {signal})),
    quiet(get(`${path}/ses`, {signal})),
    quiet(get(`${path}/host-resources`, {signal})),
    quiet(allPages('hosts', {cloud: uuid}, {signal})),
    quiet(get(`${path}/connector-status`, {signal})),
  ]);
  if (signal.aborted) return;

  const vc = record.vcenter_configuration || {};
  const p = progress && !progress.error ? progress : null;
  const failed = p && discoveryFailed(p.inventory_state);
  fill(facts,
    fact('Discovery', p ? el('span', {class: failed ? 'bad' : (p.complete ? 'good' : '')},
      failed ? el('span', {class: 'mark', 'aria-hidden': 'true'}, '✕ ') : null,
      `${discoveryState(p.inventory_state)}, ${p.progress || 0} %`) : unknown(progress)),
    fact('Connector', connector(status)),
    fact('Connector state', reported(cc, () => stated(cc.state, connectorState))),
    fact('Cloud state', reported(cc, () => stated((cc.detail || {}).state, cloudState))),
    fact('vCenter', vc.vcenter_url || '—'),
    fact('Datacenter', vc.datacenter || '—'),
    fact('Management network', vc.management_network || 'None set'),
    fact('APIC mode', record.apic_mode ? 'On' : 'Off'),
    vc.vcenter_template_se_location ? fact('SE template location', vc.vcenter_template_se_location) : null);
  const many = (list) => (list && !list.error ? `${list.items.length}${list.more ? ' or more' : ''}` : unknown(list));
  fill(counts,
    fact('Hosts', p ? String(p.num_hosts || 0) : unknown(progress)),
    fact('Clusters', many(clusters)),
    fact('Networks', p ? String(p.num_networks || 0) : unknown(progress)),
    fact('VMs', p ? String(p.num_vms || 0) : unknown(progress)),
    fact('SE VMs', ses && !ses.error ? String((ses.items || []).length) : unknown(ses)));

  const byUuid = {};
  for (const h of records && !records.error ? records.items : []) byUuid[h.uuid] = h;
  const weights = resources && !resources.error ? resources.items || [] : [];
  const uuids = [...new Set([...weights.map((w) => w.uuid), ...Object.keys(byUuid)])];
  const weightOf = Object.fromEntries(weights.map((w) => [w.uuid, w]));
  fill(hosts.body, uuids.length ? uuids.map((u) => {
    const h = byUuid[u] || {};
    const w = weightOf[u] || {};
    const reach = hostReach(h, w);
    return el('tr', {'data-host': h.name || w.name || u, 'data-reachable': String(reach.good)},
      el('th', {scope: 'row'}, h.name || w.name || u),
      el('td', {class: reach.good ? 'good' : 'bad'},
        el('span', {class: 'mark', 'aria-hidden': 'true'}, reach.good ? '✓ ' : '✕ '), reach.text),
      el('td', {}, w.num_ses ?? '—'),
      el('td', {}, w.host_scale ?? '—'));
  }) : el('tr', {}, el('td', {colspan: 4},
    resources && resources.error ? `The hosts cannot be read: ${resources.error.message}` : 'No host discovered.')));

  const imageList = cc && !cc.error ? cc.se_image_state || [] : [];
  fill(images.body, imageList.length ? imageList.map((img) => {
    const words = seImage(img);
    return el('tr', {'data-version': img.version || '', 'data-state': img.state || ''},
      el('th', {scope: 'row'}, img.version || '—'),
      el('td', {class: words.failed ? 'bad' : (words.good ? 'good' : '')},
        words.failed ? el('span', {class: 'mark', 'aria-hidden': 'true'}, '✕ ') : null, words.text));
  }) : el('tr', {}, el('td', {colspan: 2}, cc && cc.error
    ? `The SE images cannot be read: ${cc.error.message}` : 'No SE image prepared for this cloud.')));

  say(eventsState, 'Connecting…');
  stream(withQuery('/api/v1/events', {follow: 1, cloud: uuid, max: EVENTS}), {
    signal,
    onEvent: (ev) => {
      if (ev.event === 'event') addEvent(events.body, JSON.parse(ev.data), EVENTS);
      return false;
    },
    onState: (s, error) => sayStreamState(eventsState, s, error),
  });
}

function fact(term, value) {
  return el('div', {'data-fact': term}, el('dt', {}, term), el('dd', {}, value));
}

// A state of the connector status `cc` (via `words`), or why there is none.
function reported(cc, words) {
  if (!cc || cc.error) return unknown(cc);
  return cc.reported ? words() : 'Not reported by the connector yet';
}

// An enumeration name in words, marked when it is a failure.
function stated(state, words) {
  return stateFailed(state)
    ? el('span', {class: 'bad'}, el('span', {class: 'mark', 'aria-hidden': 'true'}, '✕ '), words(state))
    : words(state);
}

function unknown(answer) {
  return answer && answer.error ? `Unknown (${answer.error.message})` : 'Unknown';
}

// The host's link to the vCenter manager, which the connector works through, in words.
function connector(status) {
  if (!status || status.error) return unknown(status);
  if (status.role === 'follower') return `Runs on the leader ${status.cluster_leader || ''}`.trim();
  return status.vcmgr_connected ? 'Connected to the vCenter manager'
    : el('span', {class: 'bad'}, 'Not connected to the vCenter manager');
}
