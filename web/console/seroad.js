// The SE road page: for one cloud, each host's room for an SE VM, the cloud's SE VMs with their
// power and deletion, and a form to deploy one; every action is an operation whose steps show
// as they come.
import {allPages, call, get, listClouds, withQuery, ApiError} from './api.js';
import {el, fill, field, labelCells, say, scroller, table} from './dom.js';
import {followOperation, operationPanel} from './operation.js';
import {hostCapacity, powerState} from './words.js';

export const title = () => 'SE road';

// The cloud chosen, kept while the console stays open.
const view = {cloud: ''};

const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;

export async function show(root, signal) {
  const cloud = el('select', {id: 'se-cloud', name: 'cloud'});
  const pick = el('form', {id: 'se-cloud-form', class: 'row'}, field('Cloud', cloud));
  const message = el('p', {id: 'se-message', class: 'message', role: 'status', 'aria-live': 'polite'});
  const capacity = table('Room for one SE VM of the size in the form, per host', ['Host', 'Usable', 'Why']);
  capacity.node.id = 'capacity';
  const ses = table('SE VMs of the cloud', ['Name', 'Host', 'Power', 'Management address', 'vNICs', 'Actions']);
  ses.node.id = 'ses';
  const noSes = el('p', {class: 'empty', id: 'ses-empty', hidden: true}, 'No SE VM in this cloud yet.');
  const panel = operationPanel();
  const deploy = deployForm();
  fill(root,
    el('h1', {}, 'SE road'), pick, message,
    el('section', {'aria-labelledby': 'cap-title'}, el('h2', {id: 'cap-title'}, 'Host capacity'),
      scroller('Host capacity', capacity.node)),
    el('section', {'aria-labelledby': 'ses-title'}, el('h2', {id: 'ses-title'}, 'SE VMs'),
      scroller('SE VMs', ses.node), noSes),
    panel.node,
    el('section', {'aria-labelledby': 'deploy-title'}, el('h2', {id: 'deploy-title'}, 'Deploy an SE'), deploy.form));
  pick.addEventListener('submit', (event) => event.preventDefault());

  // The host names of the cloud by uuid (from the capacity answer), for the SE VMs' column.
  let hostNames = {};
  let reading = new AbortController();
  let following = new AbortController();
  signal.addEventListener('abort', () => {
    reading.abort();
    following.abort();
  });
  const base = () => `/api/v1/clouds/${encodeURIComponent(view.cloud)}`;

  async function readCapacity(rsignal) {
    fill(capacity.body, el('tr', {}, el('td', {colspan: 3}, 'Asking the connector…')));
    let answer;
    try {
      answer = await get(withQuery(`${base()}/se-capacity`, {cpu: deploy.cpu(), memory_mb: deploy.memory()}),
        {signal: rsignal});
    } catch (e) {
      if (e.name === 'AbortError') return;
      fill(capacity.body, el('tr', {}, el('td', {colspan: 3}, `The connector could not tell: ${e.message}`)));
      return;
    }
    const hosts = answer.items || [];
    for (const h of hosts) hostNames[h.uuid] = h.name;
    fill(capacity.body, hosts.length ? hosts.map((h) => {
      const c = hostCapacity(h);
      return el('tr', {'data-host': h.name || h.uuid, 'data-usable': String(c.usable)},
        el('th', {scope: 'row'}, h.name || h.uuid),
        el('td', {class: c.usable ? 'good' : 'bad'},
          el('span', {class: 'mark', 'aria-hidden': 'true'}, c.usable ? '✓ ' : '✕ '), c.usable ? 'Yes' : 'No'),
        el('td', {}, c.text));
    }) : el('tr', {}, el('td', {colspan: 3}, 'The cloud has no host.')));
  }

  async function readSes(rsignal) {
    let list;
    try {
      list = (await get(`${base()}/ses`, {signal: rsignal})).items || [];
    } catch (e) {
      if (e.name === 'AbortError') return;
      say(message, `The SE VMs cannot be listed: ${e.message}`, 'error');
      return;
    }
    noSes.hidden = list.length > 0;
    ses.node.hidden = list.length === 0;
    fill(ses.body, list.map((se) => seRow(se)));
    labelCells(ses.node);
  }

  function seRow(se) {
    const on = se.powerstate === 'poweredOn';
    const label = se.name || se.se_uuid;
    const power = el('button', {type: 'button', class: 'power', 'aria-label': `Power ${on ? 'off' : 'on'} ${label}`},
      on ? 'Power off' : 'Power on');
    power.addEventListener('click', () => act(`Powering ${on ? 'off' : 'on'} ${label}…`,
      () => call('POST', `${base()}/ses/${encodeURIComponent(se.se_uuid)}/power`, {action: on ? 'off' : 'on'}),
      `${label} was not powered ${on ? 'off' : 'on'}`));
    const remove = el('button', {type: 'button', class: 'danger', 'aria-label': `Delete ${label}`}, 'Delete');
    remove.addEventListener('click', () => {
      if (!window.confirm(`Delete the SE VM ${label}?`)) return;
      act(`Deleting ${label}…`, () => call('DELETE', `${base()}/ses/${encodeURIComponent(se.se_uuid)}`),
        `${label} was not deleted`);
    });
    return el('tr', {'data-se': label, 'data-power': se.powerstate || ''},
      el('th', {scope: 'row'}, label),
      el('td', {}, hostNames[se.host_uuid] || se.host_uuid || '—'),
      el('td', {class: on ? 'powerstate good' : 'powerstate'}, powerState(se.powerstate)),
      el('td', {}, se.mgmt_ip || '—'),
      el('td', {}, se.vnics ?? '—'),
      el('td', {class: 'buttons'}, power, remove));
  }

  // Starts an operation with `start` (a call answering 202 and the operation), follows it in
  // the panel, then reads the SE VMs and the capacity again.
  async function act(doing, start, refused) {
    following.abort();
    following = new AbortController();
    const mine = following;
    say(message, doing);
    let op;
    try {
      op = await start();
    } catch (e) {
      if (!(e instanceof ApiError)) throw e;
      say(message, `${refused}: ${e.message}`, 'error');
      return;
    }
    say(message, '');
    await followOperation(panel, op, mine.signal);
    if (!mine.signal.aborted) reload(false);
  }

  async function reload(withNetworks = true) {
    reading.abort();
    reading = new AbortController();
    const rsignal = reading.signal;
    hostNames = {};
    await readCapacity(rsignal);
    await Promise.all([readSes(rsignal), withNetworks ? deploy.readNetworks(rsignal) : null]);
  }

  deploy.onSize(() => {
    reading.abort();
    reading = new AbortController();
    readCapacity(reading.signal);
  });
  deploy.onSubmit((body) => act(`Deploying ${body.name}…`, () => call('POST', `${base()}/ses`, body),
    `${body.name} was not deployed`));

  cloud.addEventListener('change', () => {
    view.cloud = cloud.value;
    panel.node.hidden = true;
    reload();
  });
  const clouds = await listClouds(message, signal);
  if (clouds === null) return;
  if (!clouds.length) {
    say(message, 'No cloud yet: add one on the Clouds page.');
    root.querySelectorAll('section').forEach((s) => { s.hidden = true; });
    pick.hidden = true;
    return;
  }
  fill(cloud, clouds.map((c) => el('option', {value: c.uuid}, c.name)));
  view.cloud = (clouds.find((c) => c.uuid === view.cloud) || clouds[0]).uuid;
  cloud.value = view.cloud;
  reload();
}

// The deployment form: name, size, management address and gateway, data networks.
function deployForm() {
  const input = (id, attrs = {}) => el('input', {id, name: id, type: 'text', autocomplete: 'off', spellcheck: 'false', ...attrs});
  const name = input('se-name', {required: true, maxlength: 63});
  const cpu = input('se-cpu', {type: 'number', min: 1, max: 128, step: 1, value: 1, required: true});
  const memory = input('se-memory', {type: 'number', min: 1024, max: 4194304, step: 256, value: 2048, required: true});
  const mgmt = input('se-mgmt-ip', {placeholder: '10.10.10.50/24'});
  const gateway = input('se-gateway', {placeholder: '10.10.10.1'});
  const networks = el('div', {id: 'se-networks', class: 'choices'});
  const message = el('p', {id: 'deploy-message', class: 'message', role: 'status', 'aria-live': 'polite'});
  const submit = el('button', {type: 'submit'}, 'Deploy SE');
  const form = el('form', {id: 'deploy-form', class: 'grid', novalidate: true},
    field('SE name', name),
    field('vCPUs', cpu),
    field('Memory (MB)', memory),
    field('Management address', mgmt, 'Optional: a.b.c.d/len; DHCP when empty.'),
    field('Gateway', gateway, 'Optional: a.b.c.d, in the management subnet.'),
    el('fieldset', {class: 'wide'}, el('legend', {}, 'Data networks'), networks),
    el('div', {class: 'actions'}, submit),
    el('div', {class: 'wide'}, message));
  const self = {
    form,
    cpu: () => Number(cpu.value) || 1,
    memory: () => Number(memory.value) || 2048,
    onSize(callback) {
      cpu.addEventListener('change', callback);
      memory.addEventListener('change', callback);
    },
    onSubmit(callback) {
      form.addEventListener('submit', async (event) => {
        event.preventDefault();
        const problem = check();
        if (problem) return say(message, problem, 'error');
        say(message, '');
        const body = {name: name.value.trim(), num_cpu: self.cpu(), memory: self.memory()};
        if (mgmt.value.trim()) body.mgmt_ip = mgmt.value.trim();
        if (gateway.value.trim()) body.gateway = gateway.value.trim();
        const chosen = [...networks.querySelectorAll('input:checked')].map((box) => box.value);
        if (chosen.length) body.data_networks = chosen;
        submit.disabled = true;
        try {
          await callback(body);
        } finally {
          submit.disabled = false;
        }
      });
    },
    async readNetworks(signal) {
      fill(networks, el('span', {class: 'hint'}, 'Reading the networks…'));
      let found;
      try {
        found = await allPages('networks', {cloud: view.cloud}, {signal});
      } catch (e) {
        if (e.name === 'AbortError') return;
        fill(networks, el('span', {class: 'hint'}, `The networks cannot be read: ${e.message}`));
        return;
      }
      fill(networks, found.items.length ? found.items.map((n, i) => el('div', {class: 'choice'},
        el('input', {type: 'checkbox', id: `se-net-${i}`, value: n.uuid, 'data-name': n.name}),
        el('label', {for: `se-net-${i}`}, n.name || n.uuid))) : el('span', {class: 'hint'}, 'The cloud has no network.'),
      found.more ? el('span', {class: 'hint'}, 'Only the first networks are shown.') : null);
    },
  };

  // What is wrong with the form, in words; '' when it can be sent.
  function check() {
    for (const box of [name, cpu, memory]) box.removeAttribute('aria-invalid');
    for (const box of [mgmt, gateway]) box.removeAttribute('aria-invalid');
    const bad = (box, text) => {
      box.setAttribute('aria-invalid', 'true');
      box.focus();
      return text;
    };
    if (!name.value.trim()) return bad(name, 'Give the SE a name.');
    if (!/^[A-Za-z0-9][A-Za-z0-9._-]*$/.test(name.value.trim())) {
      return bad(name, 'The SE name takes letters, digits, dots, dashes and underscores.');
    }
    if (!Number.isInteger(Number(cpu.value)) || Number(cpu.value) < 1 || Number(cpu.value) > 128) {
      return bad(cpu, 'vCPUs: a whole number from 1 to 128.');
    }
    if (!Number.isInteger(Number(memory.value)) || Number(memory.value) < 1024) {
      return bad(memory, 'Memory: a whole number of MB, 1024 or more.');
    }
    const m = mgmt.value.trim().match(/^([^/]+)\/(\d{1,2})$/);
    if (mgmt.value.trim() && !(m && IPV4.test(m[1]) && Number(m[2]) <= 32)) {
      return bad(mgmt, 'Management address: write it as a.b.c.d/len, for example 10.10.10.50/24.');
    }
    const gw = gateway.value.trim();
    if (gw && !IPV4.test(gw)) return bad(gateway, 'Gateway: write it as a.b.c.d, for example 10.10.10.1.');
    if (gw && !m) return bad(mgmt, 'A gateway needs a management address.');
    if (gw && !sameSubnet(m[1], gw, Number(m[2]))) {
      return bad(gateway, `Gateway ${gw} is not in the management subnet ${mgmt.value.trim()}.`);
    }
    return '';
  }
  return self;
}

function sameSubnet(a, b, len) {
  const n = (ip) => ip.split('.').reduce((acc, o) => acc * 256 + Number(o), 0);
  const size = 2 ** (32 - len);
  return Math.floor(n(a) / size) === Math.floor(n(b) / size);
}
