// The Clouds page: the host's clouds with their discovery as it goes (fed by the progress
// streams), a form to add a vCenter cloud, and deletion.
import {call, get, listClouds, stream, ApiError} from './api.js';
import {el, fill, field, say, table} from './dom.js';
import {cloudRefusal, discoveryFailed, discoveryState} from './words.js';

// Progress streams open at once: each holds one of the browser's few connections to the host.
// Clouds beyond wait for a slot; a stream closes when its cloud's discovery completes.
const MAX_STREAMS = 3;

export function show(root, signal) {
  const message = el('p', {id: 'cloud-message', class: 'message', role: 'status', 'aria-live': 'polite'});
  const list = table('Clouds of this host', ['Name', 'vCenter', 'Datacenter', 'State', 'Discovery', 'Actions']);
  list.node.id = 'clouds';
  const empty = el('p', {class: 'empty', hidden: true}, 'No cloud yet: add one below.');
  const form = addForm(message, () => refresh());
  fill(root,
    el('h1', {}, 'Clouds'),
    el('div', {class: 'scroll'}, list.node), empty,
    el('section', {'aria-labelledby': 'add-title'}, el('h2', {id: 'add-title'}, 'Add a vCenter cloud'), form, message));

  let watches = new AbortController();
  signal.addEventListener('abort', () => watches.abort());

  async function refresh() {
    watches.abort();
    watches = new AbortController();
    const clouds = await listClouds(message, signal);
    if (clouds === null) return;
    empty.hidden = clouds.length > 0;
    list.node.hidden = clouds.length === 0;
    const rows = clouds.map((cloud) => cloudRow(cloud, message, refresh));
    fill(list.body, rows.map((r) => r.node));
    follow(rows, watches.signal);
  }
  refresh();
}

// Reads each cloud's progress once, then follows those still discovering, MAX_STREAMS at a time.
async function follow(rows, signal) {
  const waiting = [];
  await Promise.all(rows.map(async (row) => {
    try {
      const p = await get(`/api/v1/clouds/${encodeURIComponent(row.uuid)}/progress`, {signal});
      row.update(p);
      if (!p.complete) waiting.push(row);
    } catch (e) {
      if (e.name !== 'AbortError') row.unknown(e);
    }
  }));
  const next = async () => {
    const row = waiting.shift();
    if (!row || signal.aborted) return;
    await stream(`/api/v1/clouds/${encodeURIComponent(row.uuid)}/progress?watch=1`, {
      signal,
      onEvent: (ev) => {
        if (ev.event !== 'progress') return false;
        const p = JSON.parse(ev.data);
        row.update(p);
        return p.complete === true;
      },
    });
    return next();
  };
  for (let i = 0; i < MAX_STREAMS; i++) next();
}

function cloudRow(cloud, message, refresh) {
  const vc = cloud.vcenter_configuration || {};
  const state = el('span', {}, '…');
  const bar = el('progress', {max: 100, 'aria-label': `Discovery of ${cloud.name}`});
  const percent = el('span', {class: 'percent'}, '');
  const remove = el('button', {type: 'button', class: 'danger', 'aria-label': `Delete cloud ${cloud.name}`}, 'Delete');
  remove.addEventListener('click', async () => {
    if (!window.confirm(`Delete cloud ${cloud.name} and the inventory discovered from it?`)) return;
    remove.disabled = true;
    try {
      await call('DELETE', `/api/v1/clouds/${encodeURIComponent(cloud.uuid)}`);
      say(message, `Cloud ${cloud.name} deleted.`, 'ok');
    } catch (e) {
      say(message, `Cloud ${cloud.name} was not deleted: ${e.message}`, 'error');
    }
    refresh();
  });
  const node = el('tr', {'data-cloud': cloud.name},
    el('th', {scope: 'row'}, cloud.name),
    el('td', {}, vc.vcenter_url || '—'),
    el('td', {}, vc.datacenter || '—'),
    el('td', {class: 'state'}, state),
    el('td', {class: 'discovery'}, bar, ' ', percent),
    el('td', {}, remove));
  return {
    node,
    uuid: cloud.uuid,
    update(p) {
      const failed = discoveryFailed(p.inventory_state);
      fill(state, failed ? el('span', {class: 'mark', 'aria-hidden': 'true'}, '✕ ') : null,
        discoveryState(p.inventory_state));
      state.className = failed ? 'bad' : (p.complete ? 'good' : '');
      const value = Math.max(0, Math.min(100, Number(p.progress) || 0));
      bar.value = value;
      percent.textContent = `${value} %`;
      const counts = `${p.num_hosts || 0} hosts, ${p.num_vms || 0} VMs, ${p.num_networks || 0} networks`;
      bar.title = counts;
      node.dataset.progress = String(value);
      node.dataset.complete = String(p.complete === true);
    },
    unknown(e) {
      fill(state, `Unknown (${e instanceof ApiError ? e.message : 'no answer'})`);
    },
  };
}

function addForm(message, refresh) {
  const input = (id, attrs = {}) => el('input', {id, name: id, type: 'text', autocomplete: 'off', spellcheck: 'false', ...attrs});
  const name = input('cloud-name', {required: true, maxlength: 255});
  const url = input('cloud-vcenter', {required: true, placeholder: 'vcenter.example.org'});
  const user = input('cloud-user', {required: true});
  const password = input('cloud-password', {type: 'password', required: true, autocomplete: 'new-password'});
  const datacenter = input('cloud-datacenter', {required: true});
  const network = input('cloud-network');
  const submit = el('button', {type: 'submit'}, 'Add cloud');
  const form = el('form', {id: 'cloud-form', class: 'grid'},
    field('Name', name),
    field('vCenter address', url),
    field('User name', user),
    field('Password', password),
    field('Datacenter', datacenter),
    field('Management network', network, 'Optional: the port group of the SEs\' management interface.'),
    el('div', {class: 'actions'}, submit));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (!form.reportValidity()) return;
    const body = {
      name: name.value.trim(),
      vcenter_configuration: {
        vcenter_url: url.value.trim(),
        username: user.value,
        password: password.value,
        datacenter: datacenter.value.trim(),
      },
    };
    if (network.value.trim()) body.vcenter_configuration.management_network = network.value.trim();
    submit.disabled = true;
    say(message, `Adding cloud ${body.name}: the connector checks the vCenter login…`);
    try {
      await call('POST', '/api/v1/clouds', body);
      say(message, `Cloud ${body.name} added: discovery started.`, 'ok');
      form.reset();
    } catch (e) {
      if (!(e instanceof ApiError)) throw e;
      say(message, cloudRefusal(e, body.name, body.vcenter_configuration.vcenter_url), 'error');
      password.value = '';
    } finally {
      submit.disabled = false;
    }
    refresh();
  });
  return form;
}
