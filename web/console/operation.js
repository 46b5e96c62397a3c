// An SE operation (deploy, power, delete) followed to its end: its status line and its steps as
// they come, each done or failed with the connector's detail, read by polling
// GET /api/v1/operations/{id}.
import {get, pause} from './api.js';
import {el, fill, say} from './dom.js';
import {operationLine} from './words.js';

// How often a running operation is asked again, in milliseconds.
const POLL_MS = 400;

// The panel that shows one operation at a time: a status line (a live region) and the list of
// steps (also live, so that a screen reader hears each new step).
export function operationPanel() {
  const heading = el('h2', {id: 'op-title'}, 'Last operation');
  const status = el('p', {id: 'op-status', class: 'message', role: 'status', 'aria-live': 'polite'});
  const steps = el('ol', {id: 'op-steps', class: 'steps', 'aria-live': 'polite', 'aria-relevant': 'additions',
    'aria-labelledby': 'op-title'});
  const node = el('section', {id: 'operation', 'aria-labelledby': 'op-title', hidden: true}, heading, status, steps);
  return {node, status, steps};
}

// Follows operation `op` (the 202 answer) in `panel` until it ends or `signal` aborts; resolves
// to the last answer read (null when the page was left).
export async function followOperation(panel, op, signal) {
  panel.node.hidden = false;
  panel.node.dataset.operation = op.id;
  panel.node.dataset.status = op.status;
  fill(panel.steps);
  let shown = 0;
  for (;;) {
    const steps = op.steps || [];
    for (; shown < steps.length; shown++) panel.steps.append(stepItem(steps[shown]));
    panel.node.dataset.status = op.status;
    say(panel.status, operationLine(op),
      op.status === 'succeeded' ? 'ok' : (op.status === 'failed' ? 'error' : ''));
    if (op.status !== 'running') return op;
    await pause(POLL_MS, signal);
    if (signal.aborted) return null;
    try {
      op = await get(`/api/v1/operations/${encodeURIComponent(op.id)}`, {signal});
    } catch (e) {
      if (e.name === 'AbortError') return null;
      say(panel.status, `The operation cannot be followed: ${e.message}`, 'error');
      return null;
    }
  }
}

function stepItem(step) {
  return el('li', {class: step.ok ? 'good' : 'bad', 'data-step': step.step || '', 'data-ok': String(step.ok === true)},
    el('span', {class: 'mark', 'aria-hidden': 'true'}, step.ok ? '✓ ' : '✕ '),
    el('strong', {}, step.step || 'step'), step.ok ? ': done' : ': failed',
    step.detail ? ` — ${step.detail}` : '');
}
