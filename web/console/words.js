// What the host's codes mean, in words an operator reads.

const DISCOVERY_STATES = {
  VCENTER_DISCOVERY_BAD_CREDENTIALS: 'Login refused',
  VCENTER_DISCOVERY_RETRIEVING_DC: 'Reading the datacenter',
  VCENTER_DISCOVERY_WAITING_DC: 'Waiting for its turn',
  VCENTER_DISCOVERY_RETRIEVING_NW: 'Reading the networks',
  VCENTER_DISCOVERY_ONGOING: 'Discovering',
  VCENTER_DISCOVERY_RESYNCING: 'Resynchronising',
  VCENTER_DISCOVERY_COMPLETE: 'Discovered',
  VCENTER_DISCOVERY_DELETING_VCENTER: 'Being deleted',
  VCENTER_DISCOVERY_FAILURE: 'Discovery failed',
  VCENTER_DISCOVERY_COMPLETE_NO_MGMT_NW: 'Discovered (no management network)',
  VCENTER_DISCOVERY_COMPLETE_PER_TENANT_IP_ROUTE: 'Discovered (per-tenant IP route)',
  VCENTER_DISCOVERY_MAKING_SE_OVA: 'Preparing the SE image',
  VCENTER_DISCOVERY_RESYNC_FAILED: 'Resynchronisation failed',
  VCENTER_DISCOVERY_OBJECT_LIMIT_REACHED: 'Object limit reached',
};

// The discovery state `state` (an enumeration name) in words.
export function discoveryState(state) {
  if (!state) return 'Not started';
  return DISCOVERY_STATES[state] || state.replace(/^VCENTER_DISCOVERY_/, '').toLowerCase().replace(/_/g, ' ');
}

// Whether the state is a failure (shown with a mark besides the words).
export function discoveryFailed(state) {
  return /BAD_CREDENTIALS|FAILURE|FAILED|LIMIT_REACHED/.test(state || '');
}

// What the host's refusal of a cloud written through a form means for the operator. `error`
// is an ApiError; `name` the cloud's name and `vcenter` its address as typed; `change` true for
// a change to a stored cloud (an edit), false for a new one.
export function cloudRefusal(error, name, vcenter, change = false) {
  const p = error.problem || {};
  const text = (p.connector_text || '').trim().replace(/[.\s]+$/, '');
  const said = text ? ` (the connector said: ${text})` : '';
  const stored = change ? ` The change to cloud ${name} is stored all the same: correct it and save again.`
    : ` Cloud ${name} is stored all the same: delete it and add it again with the right details.`;
  switch (error.status) {
    case 0:
      return 'The host cannot be reached. Nothing was changed.';
    case 400:
      return `The host refused the form: ${p.detail || 'bad input'}.`;
    case 404:
      return `There is no cloud ${name} any more. Nothing was changed.`;
    case 409:
      return `A cloud named ${name} already exists: choose another name. Nothing was changed.`;
    case 412:
      return `Cloud ${name} was changed meanwhile: open it again. Nothing was changed.`;
    case 422:
      if (/cannot connect|unreachable|not reachable|connection refused|timed? ?out/i.test(p.connector_text || '')) {
        return `vCenter ${vcenter} cannot be reached${said}.${stored}`;
      }
      return `Bad credentials: vCenter ${vcenter} refused the user name or password${said}.${stored}`;
    case 502:
      return `The connector refused the cloud: ${p.corvel_status || 'error'}${said}.${stored}`;
    case 503:
      return 'The vCenter manager is not connected to this host. Nothing was changed.';
    case 504:
      return `The connector did not answer in time.${stored}`;
    default:
      return `The host answered ${error.status}: ${p.detail || error.message}`;
  }
}

// An event's report time (its upper 32 bits are seconds since the epoch; a decimal string or a
// number) as local time; '' when there is none.
export function eventTime(reportTimestamp) {
  let seconds;
  try {
    seconds = Number(BigInt(reportTimestamp) >> 32n);
  } catch (e) {
    return '';
  }
  return seconds > 0 ? new Date(seconds * 1000).toLocaleString() : '';
}

// A VM's power state in words.
export function powerState(state) {
  return {poweredOn: 'On', poweredOff: 'Off', suspended: 'Suspended'}[state] || (state ? state : 'Unknown');
}

// One host's room for an SE VM (an item of se-capacity) in words: {usable, text}.
export function hostCapacity(h) {
  if (h.resource_ok) {
    const room = Number(h.num_se_possible) || 0;
    return {usable: true, text: `Usable: room for ${room} SE VM${room === 1 ? '' : 's'} of this size.`};
  }
  const lacks = [];
  if (h.se_mgmt_ok === false) {
    lacks.push('the SE management network is not on this host');
  } else {
    if (h.cpu_ok === false) lacks.push('not enough CPU');
    if (h.mem_ok === false) lacks.push('not enough memory');
    if (h.disk_ok === false) lacks.push('not enough disk');
  }
  // The connector's own reason, without the "Host : NAME" it starts with.
  const reason = (h.reason_str || '').replace(/^Host\s*:\s*\S+\s*/, '').trim();
  const said = reason && reason !== 'SUCCESS' ? ` (the connector said: ${reason})` : '';
  const why = lacks.length ? lacks.join(', ') : 'no reason given';
  return {usable: false, text: `Not usable: ${why}${said}.`};
}

// A host's reachability from its record and its resource entry, in words: {good, text}.
export function hostReach(record = {}, resource = {}) {
  const words = [];
  let good = true;
  if (record.connection_state && record.connection_state !== 'connected') {
    good = false;
    words.push(`${record.connection_state} in vCenter`);
  }
  if (resource.accessible === false) {
    good = false;
    words.push('not reachable');
  }
  if (record.powerstate && record.powerstate !== 'poweredOn') {
    good = false;
    words.push(`power ${powerState(record.powerstate).toLowerCase()}`);
  }
  if (resource.quarantined || record.quarantined) {
    good = false;
    words.push('quarantined after failed SE VMs');
  }
  return {good, text: good ? 'Reachable' : words.join(', ').replace(/^./, (c) => c.toUpperCase())};
}

const OPERATION_KINDS = {se_deploy: 'Deployment', se_delete: 'Deletion', se_power: 'Power change'};

// An operation's status line in words, e.g. "Deployment of se-1: running".
export function operationLine(op) {
  const what = `${OPERATION_KINDS[op.kind] || op.kind} of ${op.sevm_name || op.se_uuid || 'the SE'}`;
  if (op.status === 'running') return `${what}: running…`;
  const outcome = op.outcome ? `: ${op.outcome}` : '';
  return op.status === 'succeeded' ? `${what} succeeded${outcome}.` : `${what} failed${outcome}.`;
}

const CONNECTOR_STATES = {
  CC_STATE_UNKNOWN: 'Unknown',
  CC_STATE_DECONFIG_IN_PROGRESS: 'Being removed',
  CC_STATE_CONFIG_IN_PROGRESS: 'Being configured',
  CC_STATE_INIT_IN_PROGRESS: 'Starting',
  CC_STATE_IMAGE_IN_PROGRESS: 'Preparing SE images',
  CC_STATE_INIT_COMPLETE: 'Started',
  CC_STATE_IMAGE_COMPLETE: 'SE images ready',
  CC_STATE_IMAGE_FAILED: 'SE image failed',
  CC_STATE_HEALTH_OK: 'Healthy',
  CC_STATE_MAINTENANCE_MODE_IN_PROGRESS: 'Entering maintenance mode',
  CC_STATE_CONFIG_FAILED: 'Configuration failed',
  CC_STATE_INIT_FAILED: 'Start failed',
  CC_STATE_HEALTH_FAILED: 'Unhealthy',
  CC_STATE_IN_MAINTENANCE_MODE: 'In maintenance mode',
  CC_STATE_PLACEMENT_READY: 'Ready for SE placement',
};

const CLOUD_STATES = {
  CLOUD_STATE_UNKNOWN: 'Unknown',
  CLOUD_STATE_IN_PROGRESS: 'Being set up',
  CLOUD_STATE_FAILED: 'Failed',
  CLOUD_STATE_PLACEMENT_READY: 'Ready for SE placement',
  CLOUD_STATE_DELETING: 'Being deleted',
  CLOUD_STATE_NOT_CONNECTED: 'Not connected',
};

const IMAGE_STATES = {
  IMG_STATE_UNKNOWN: 'Unknown',
  IMG_GEN_IN_PROGRESS: 'Being prepared',
  IMG_GEN_FAILED: 'Failed',
  IMG_GEN_COMPLETE: 'Ready',
};

// An enumeration name not in `words`, readable all the same: without `prefix`, lower case.
function named(words, prefix, state) {
  if (!state) return 'Unknown';
  return words[state] || state.replace(prefix, '').toLowerCase().replace(/_/g, ' ');
}

// The connector's state of a cloud (CloudConnectorState name) in words.
export const connectorState = (state) => named(CONNECTOR_STATES, /^CC_STATE_/, state);

// A cloud's state (CloudState name) in words.
export const cloudState = (state) => named(CLOUD_STATES, /^CLOUD_STATE_/, state);

// Whether a connector, cloud or SE image state is a failure (shown with a mark besides the words).
export function stateFailed(state) {
  return /FAILED|NOT_CONNECTED/.test(state || '');
}

// One SE image (an item of a connector status's se_image_state) in words: {good, failed, text}.
export function seImage(image = {}) {
  const failed = stateFailed(image.state);
  const reason = (image.reason || '').trim().replace(/[.\s]+$/, '');
  const text = named(IMAGE_STATES, /^IMG_(GEN_|STATE_)?/, image.state) +
    (failed && reason ? ` (${reason})` : '');
  return {good: image.state === 'IMG_GEN_COMPLETE', failed, text};
}
