// The Clouds page: the host's clouds with their discovery as it goes (fed by the progress
// streams), a form to add a vCenter cloud, and deletion.
import {call, get, listClouds, stream, ApiError} from './api.js';
import {el, fill, field, labelCells, say, scroller, table} from './dom.js';
import {cloudRefusal, discoveryFailed, discoveryState} from './words.js';

// Progress streams open at once: each holds one of the browser's few connections to the host.
// Clouds beyond wait for a slot; a stream closes when its cloud's discovery completes.
const MAX_STREAMS = 3;

export const title = () => 'Clouds';

export function show(root, signal) {
  const message = el('p', {id: 'cloud-message', class: 'message', role: 'status', 'aria-live': 'polite'});
  const list = table('Clouds of this host', ['Name', 'vCenter', 'Datacenter', 'State', 'Discovery', 'Actions']);
  list.node.id = 'clouds';
  const empty = el('p', {class: 'empty', hidden: true}, 'No cloud yet: add one below.');
  const form = addForm(message, () => refresh());
  const edit = editForm(message, () => refresh());
  fill(root,
    el('h1', {}, 'Clouds'),
    scroller('Clouds', list.node), empty, edit.node,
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
    const rows = clouds.map((cloud) => cloudRow(cloud, message, refresh, edit));
    fill(list.body, rows.map((r) => r.node));
    labelCells(list.node);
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

function cloudRow(cloud, message, refresh, edit) {
  const vc = cloud.vcenter_configuration || {};
  const path = `/api/v1/clouds/${encodeURIComponent(cloud.uuid)}`;
  const state = el('span', {}, '…');
  const bar = el('progress', {max: 100, 'aria-label': `Discovery of ${cloud.name}`});
  const percent = el('span', {class: 'percent'}, '');
  const button = (cls, label, text) => el('button', {type: 'button', class: cls, 'aria-label': label}, text);
  const change = button('edit', `Edit cloud ${cloud.name}`, 'Edit');
  change.addEventListener('click', () => edit.open(cloud));
  const again = button('rediscover', `Rediscover cloud ${cloud.name}`, 'Rediscover');
  again.addEventListener('click', async () => {
    again.disabled = true;
    say(message, `Asking the connector to discover cloud ${cloud.name} again…`);
    try {
      await call('POST', `${path}/rediscover`);
      say(message, `Rediscovery of cloud ${cloud.name} started.`, 'ok');
    } catch (e) {
      if (!(e instanceof ApiError)) throw e;
      say(message, e.status === 503 ? `Cloud ${cloud.name} cannot be rediscovered now: ${e.message}.`
        : cloudRefusal(e, cloud.name, vc.vcenter_url, true), 'error');
    }
    refresh();
  });
  // APIC mode: the button says what it will do, the State column what it is.
  const apicOn = cloud.apic_mode === true;
  const apic = button('apic', `Turn APIC mode ${apicOn ? 'off' : 'on'} for cloud ${cloud.name}`,
    `Turn APIC ${apicOn ? 'off' : 'on'}`);
  apic.addEventListener('click', async () => {
    const on = !apicOn;
    apic.disabled = true;
    say(message, `Turning APIC mode ${on ? 'on' : 'off'} for cloud ${cloud.name}…`);
    try {
      await call('PATCH', path, {apic_mode: on});
      say(message, `APIC mode of cloud ${cloud.name} is ${on ? 'on' : 'off'}.`, 'ok');
    } catch (e) {
      if (!(e instanceof ApiError)) throw e;
      say(message, cloudRefusal(e, cloud.name, vc.vcenter_url, true), 'error');
    }
    refresh();
  });
  const remove = button('danger', `Delete cloud ${cloud.name}`, 'Delete');
  remove.addEventListener('click', async () => {
    if (!window.confirm(`Delete cloud ${cloud.name} and the inventory discovered from it?`)) return;
    remove.disabled = true;
    try {
      await call('DELETE', path);
      say(message, `Cloud ${cloud.name} deleted.`, 'ok');
    } catch (e) {
      say(message, `Cloud ${cloud.name} was not deleted: ${e.message}`, 'error');
    }
    refresh();
  });
  const node = el('tr', {'data-cloud': cloud.name},
    el('th', {scope: 'row'}, el('a', {href: `#/cloud/${encodeURIComponent(cloud.name)}`}, cloud.name)),
    el('td', {}, vc.vcenter_url || '—'),
    el('td', {}, vc.datacenter || '—'),
    el('td', {class: 'state'}, state, apicOn ? el('span', {class: 'apic-state'}, 'APIC mode on') : null),
    el('td', {class: 'discovery'}, bar, ' ', percent),
    el('td', {class: 'buttons'}, change, again, apic, remove));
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

const input = (id, attrs = {}) => el('input', {id, name: id, type: 'text', autocomplete: 'off', spellcheck: 'false', ...attrs});

function addForm(message, refresh) {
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

// The form that changes a stored cloud: its vCenter details. The stored password is never shown;
// left empty it stays, typed it is replaced. Only the fields changed are sent.
function editForm(message, refresh) {
  const url = input('edit-vcenter', {required: true});
  const user = input('edit-user', {required: true});
  const password = input('edit-password', {type: 'password', autocomplete: 'new-password'});
  const datacenter = input('edit-datacenter', {required: true});
  const network = input('edit-network');
  const heading = el('h2', {id: 'edit-title'}, 'Edit cloud');
  const save = el('button', {type: 'submit'}, 'Save changes');
  const cancel = el('button', {type: 'button', class: 'plain'}, 'Cancel');
  const form = el('form', {id: 'edit-form', class: 'grid'},
    field('vCenter address', url),
    field('User name', user),
    field('Password', password, 'Leave empty to keep the stored password.'),
    field('Datacenter', datacenter),
    field('Management network', network, 'The port group of the SEs\' management interface.'),
    el('p', {class: 'hint wide'}, 'A new user name or password makes the connector restart the host ' +
      '(its service manager starts it again).'),
    el('div', {class: 'actions'}, save, cancel));
  const node = el('section', {id: 'edit-cloud', 'aria-labelledby': 'edit-title', hidden: true}, heading, form);
  let cloud = null;
  let stored = {};
  cancel.addEventListener('click', () => {
    node.hidden = true;
    cloud = null;
  });
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (!cloud || !form.reportValidity()) return;
    const typed = {vcenter_url: url.value.trim(), username: user.value, datacenter: datacenter.value.trim(),
      management_network: network.value.trim()};
    const changes = {};
    for (const [key, value] of Object.entries(typed)) {
      if (value !== (stored[key] || '')) changes[key] = value;
    }
    if (password.value) changes.password = password.value;
    const name = cloud.name;
    if (!Object.keys(changes).length) {
      say(message, `Nothing to change in cloud ${name}.`);
      return;
    }
    save.disabled = true;
    say(message, `Saving cloud ${name}: the connector checks the vCenter…`);
    try {
      await call('PATCH', `/api/v1/clouds/${encodeURIComponent(cloud.uuid)}`, {vcenter_configuration: changes});
      say(message, `Cloud ${name} changed.`, 'ok');
      node.hidden = true;
      cloud = null;
    } catch (e) {
      if (!(e instanceof ApiError)) throw e;
      say(message, cloudRefusal(e, name, typed.vcenter_url, true), 'error');
    } finally {
      password.value = '';
      save.disabled = false;
    }
    refresh();
  });
  return {
    node,
    // Opens the form on `record`, as the host stores it now.
    async open(record) {
      cloud = record;
      heading.textContent = `Edit cloud ${record.name}`;
      let fresh = record;
      try {
        fresh = await get(`/api/v1/clouds/${encodeURIComponent(record.uuid)}`);
      } catch (e) {
        if (!(e instanceof ApiError)) throw e;
      }
      stored = fresh.vcenter_configuration || {};
      url.value = stored.vcenter_url || '';
      user.value = stored.username || '';
      password.value = '';
      datacenter.value = stored.datacenter || '';
      network.value = stored.management_network || '';
      node.hidden = false;
      url.focus();
    },
  };
}
