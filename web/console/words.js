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

// What the host's refusal of a cloud written through the form means for the operator. `error`
// is an ApiError; `name` the cloud's name and `vcenter` its address as typed.
export function cloudRefusal(error, name, vcenter) {
  const p = error.problem || {};
  const text = (p.connector_text || '').trim().replace(/[.\s]+$/, '');
  const said = text ? ` (the connector said: ${text})` : '';
  const stored = ` Cloud ${name} is stored all the same: delete it and add it again with the right details.`;
  switch (error.status) {
    case 0:
      return 'The host cannot be reached. Nothing was changed.';
    case 400:
      return `The host refused the form: ${p.detail || 'bad input'}.`;
    case 409:
      return `A cloud named ${name} already exists: choose another name. Nothing was changed.`;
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
