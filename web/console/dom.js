// Small helpers to build the pages' elements. Text always goes in as text nodes, never as
// markup, so nothing the API returns can inject HTML.

// An element: el('td', {class: 'num'}, 'text', otherNode). Attributes that are false or null
// are left out; `on*` functions become listeners.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === false || value === null || value === undefined) continue;
    if (name.startsWith('on') && typeof value === 'function') {
      node.addEventListener(name.slice(2), value);
    } else if (value === true) {
      node.setAttribute(name, '');
    } else {
      node.setAttribute(name, String(value));
    }
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(node, child);
    else node.append(child instanceof Node ? child : String(child));
  }
}

// Replaces everything in `node` with `children`.
export function fill(node, ...children) {
  node.replaceChildren();
  append(node, children);
  return node;
}

// A labelled control: <div class="field"><label for=id>text</label>control</div>.
export function field(labelText, control, hint) {
  const hintNode = hint ? el('span', {class: 'hint', id: `${control.id}-hint`}, hint) : null;
  if (hintNode) control.setAttribute('aria-describedby', hintNode.id);
  return el('div', {class: 'field'}, el('label', {for: control.id}, labelText), control, hintNode);
}

// A status line for what an action did; `kind` is 'ok', 'error' or '' (neutral). The words say
// what happened: the colour only repeats it.
export function say(node, text, kind = '') {
  node.className = `message ${kind}`.trim();
  node.textContent = text;
}

// A table with a caption and column headers; `body` is the tbody to fill.
export function table(caption, headers) {
  const body = el('tbody');
  const node = el('table', {},
    el('caption', {}, caption),
    el('thead', {}, el('tr', {}, headers.map((h) => el('th', {scope: 'col'}, h)))),
    body);
  return {node, body};
}

// A box that scrolls `child` (a wide table) sideways on a narrow screen: focusable, so that the
// keyboard can scroll it, and named `label` for a screen reader.
export function scroller(label, child) {
  return el('div', {class: 'scroll', tabindex: 0, role: 'region', 'aria-label': label}, child);
}

// Marks each cell of `tableNode` with its column's header (data-label), so that a narrow screen
// can show the table's rows as cards (style.css, table.cards), each value under its name.
export function labelCells(tableNode) {
  const headers = [...tableNode.tHead.rows[0].cells].map((th) => th.textContent);
  tableNode.classList.add('cards');
  for (const row of tableNode.tBodies[0].rows) {
    [...row.cells].forEach((cell, i) => cell.setAttribute('data-label', headers[i] || ''));
  }
}
