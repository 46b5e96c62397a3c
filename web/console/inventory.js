// The Inventory page: one runtime table of one cloud, a page at a time. Only the page shown is
// held; "Previous" re-reads the page before from the token that started it.
import {get, listClouds, withQuery} from './api.js';
import {el, fill, field, say, scroller, table} from './dom.js';

const count = (list) => (Array.isArray(list) ? list.length : 0);
const yesNo = (v) => (v ? 'yes' : 'no');
const gib = (bytes) => (bytes ? `${Math.round(Number(bytes) / 2 ** 30)} GiB` : '—');

// The columns of each table: header and how a record shows in it.
const TABLES = {
  hosts: {
    label: 'Hosts',
    columns: [
      ['Name', (r) => r.name], ['Cluster', (r) => r.cluster_name], ['Connection', (r) => r.connection_state],
      ['Power', (r) => r.powerstate], ['CPU threads', (r) => r.num_cpu_threads], ['Memory', (r) => gib(r.mem)],
      ['VMs', (r) => count(r.vm_uuids)], ['Quarantined', (r) => yesNo(r.quarantined)],
    ],
  },
  clusters: {
    label: 'Clusters',
    columns: [['Name', (r) => r.name], ['Object id', (r) => r.managed_object_id], ['Hosts', (r) => count(r.host_uuids)]],
  },
  networks: {
    label: 'Networks',
    columns: [
      ['Name', (r) => r.name], ['Object id', (r) => r.managed_object_id], ['Distributed', (r) => yesNo(r.dvs)],
      ['Ports', (r) => r.num_ports], ['Hosts', (r) => count(r.host_uuids)],
    ],
  },
  vms: {
    label: 'VMs',
    columns: [
      ['Name', (r) => r.name], ['Object id', (r) => r.managed_object_id], ['Power', (r) => r.powerstate],
      ['Connection', (r) => r.connection_state], ['vCPUs', (r) => r.num_cpu],
      ['Memory (MB)', (r) => r.memory], ['Host', (r) => r.host],
    ],
  },
  sevms: {
    label: 'SE VMs',
    columns: [
      ['Name', (r) => r.name], ['SE uuid', (r) => r.se_uuid], ['Power', (r) => r.powerstate], ['Host', (r) => r.host],
    ],
  },
};

const PAGE_SIZES = [5, 25, 100, 500];

// What the page shows, kept while the console stays open so that coming back finds it again.
const view = {cloud: '', cloudName: '', table: 'vms', filter: '', limit: 25};

export const title = () => 'Inventory';

export async function show(root, signal) {
  const cloud = el('select', {id: 'inv-cloud', name: 'cloud', required: true});
  const kind = el('select', {id: 'inv-table', name: 'table'},
    Object.entries(TABLES).map(([value, t]) => el('option', {value}, t.label)));
  const filter = el('input', {id: 'inv-filter', name: 'filter', type: 'search', autocomplete: 'off', spellcheck: 'false'});
  const limit = el('select', {id: 'inv-limit', name: 'limit'}, PAGE_SIZES.map((n) => el('option', {value: n}, String(n))));
  const form = el('form', {id: 'inventory-form', class: 'row', role: 'search'},
    field('Cloud', cloud), field('Table', kind),
    field('Filter', filter), field('Per page', limit),
    el('div', {class: 'actions'}, el('button', {type: 'submit'}, 'Show')));
  filter.parentElement.classList.add('wide');
  filter.setAttribute('aria-describedby', 'inv-filter-hint');
  const hint = el('p', {id: 'inv-filter-hint', class: 'hint'},
    'Filter: text to find in names, or terms such as ', el('code', {}, 'powerstate=poweredOn,name~web'),
    ' (= equals, ~ contains, all must hold).');
  const message = el('p', {id: 'inventory-message', class: 'message', role: 'status', 'aria-live': 'polite'});
  const holder = scroller('Table', null);
  const prev = el('button', {type: 'button', id: 'page-prev'}, 'Previous page');
  const next = el('button', {type: 'button', id: 'page-next'}, 'Next page');
  const where = el('span', {id: 'page-where', 'aria-live': 'polite'});
  fill(root, el('h1', {}, 'Inventory'), form, hint, message, holder,
    el('nav', {class: 'pager', 'aria-label': 'Pages of the table'}, prev, where, next));

  // The tokens that start the pages walked so far: tokens[0] is '' (the first page).
  let tokens = [''];
  let nextToken = '';
  let loading = null;
  let current = 0;
  signal.addEventListener('abort', () => loading && loading.abort());

  async function load(index) {
    if (loading) loading.abort();
    loading = new AbortController();
    prev.disabled = next.disabled = true;
    say(message, 'Loading…');
    const t = TABLES[view.table];
    let page;
    try {
      page = await get(withQuery(`/api/v1/${view.table}`, {
        cloud: view.cloud, filter: filterTerms(view.filter), limit: view.limit, page_token: tokens[index],
      }), {signal: loading.signal});
    } catch (e) {
      if (e.name === 'AbortError') return;
      say(message, `The ${t.label.toLowerCase()} cannot be read: ${e.message}`, 'error');
      fill(holder);
      where.textContent = '';
      return;
    }
    tokens = tokens.slice(0, index + 1);
    nextToken = page.next_page_token || '';
    const items = page.items || [];
    const grid = table(`${t.label} of cloud ${view.cloudName}, page ${index + 1}`, t.columns.map(([h]) => h));
    grid.node.id = 'inventory';
    fill(grid.body, items.map((r) => el('tr', {},
      t.columns.map(([, value], i) => el(i === 0 ? 'th' : 'td', i === 0 ? {scope: 'row'} : {}, cell(value(r)))))));
    fill(holder, grid.node);
    holder.setAttribute('aria-label', t.label);
    say(message, items.length ? `${items.length} shown.`
      : (nextToken ? 'None on this page: more may follow.' : `No ${t.label.toLowerCase()} match.`));
    where.textContent = `Page ${index + 1}`;
    where.dataset.page = String(index + 1);
    prev.disabled = index === 0;
    next.disabled = !nextToken;
    current = index;
  }

  prev.addEventListener('click', () => load(current - 1));
  next.addEventListener('click', () => {
    tokens[current + 1] = nextToken;
    load(current + 1);
  });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    Object.assign(view, {
      cloud: cloud.value, cloudName: cloud.selectedOptions[0].textContent,
      table: kind.value, filter: filter.value.trim(), limit: Number(limit.value),
    });
    tokens = [''];
    load(0);
  });

  const clouds = await listClouds(message, signal);
  if (clouds === null) return;
  if (!clouds.length) {
    say(message, 'No cloud yet: add one on the Clouds page.');
    form.hidden = true;
    prev.hidden = next.hidden = true;
    return;
  }
  fill(cloud, clouds.map((c) => el('option', {value: c.uuid}, c.name)));
  const chosen = clouds.find((c) => c.uuid === view.cloud) || clouds[0];
  Object.assign(view, {cloud: chosen.uuid, cloudName: chosen.name});
  cloud.value = view.cloud;
  kind.value = view.table;
  filter.value = view.filter;
  limit.value = String(view.limit);
  load(0);
}

// What the filter box holds as the API's filter: terms (FIELD=VALUE, FIELD~TEXT) as they are,
// plain text as a search in names.
function filterTerms(text) {
  if (!text) return '';
  return /[=~]/.test(text) ? text : `name~${text}`;
}

function cell(value) {
  return value === undefined || value === null || value === '' ? '—' : String(value);
}
