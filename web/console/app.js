// The console's entry point: the token form, the navigation between pages (hash routes) and the
// page shown. Each page gets a signal that aborts its calls and streams when it is left.
import {get, setToken, token, whenRefused, ApiError} from './api.js';
import {say} from './dom.js';
import * as clouds from './clouds.js';
import * as inventory from './inventory.js';
import * as events from './events.js';
import * as cloud from './cloud.js';
import * as seroad from './seroad.js';

// The pages by the first part of their route (#/NAME or #/NAME/ARGUMENT); a page not in the
// navigation (a cloud's own page) says which entry it belongs under.
const PAGES = {clouds, inventory, events, cloud, seroad};
const $ = (id) => document.getElementById(id);

let leaving = null;

function route() {
  if (leaving) leaving.abort();
  leaving = null;
  if (!token()) return signIn();
  $('sign-in').hidden = true;
  $('nav').hidden = false;
  $('sign-out').hidden = false;
  const [, name, arg = ''] = location.hash.match(/^#\/(\w+)(?:\/(.*))?$/) || [];
  if (!PAGES[name]) {
    location.replace('#/clouds');
    return;
  }
  for (const link of document.querySelectorAll('#nav a')) {
    if (link.dataset.page === name) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  let argument = '';
  try {
    argument = decodeURIComponent(arg);
  } catch (e) {
    argument = arg;
  }
  document.title = `${PAGES[name].title(argument)} · hearthd console`;
  leaving = new AbortController();
  PAGES[name].show($('page'), leaving.signal, argument);
}

function signIn(text = '', kind = '') {
  $('page').replaceChildren();
  $('nav').hidden = true;
  $('sign-out').hidden = true;
  $('sign-in').hidden = false;
  say($('token-message'), text, kind);
  $('token').focus();
}

$('token-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const value = $('token').value.trim();
  if (!value) return say($('token-message'), 'Type the token first.', 'error');
  setToken(value);
  say($('token-message'), 'Checking the token…');
  try {
    await get('/api/v1/status');
  } catch (e) {
    setToken('');
    const text = e instanceof ApiError && (e.status === 401 || e.status === 403)
      ? 'This host does not accept that token.' : `The host cannot be asked: ${e.message}`;
    return say($('token-message'), text, 'error');
  }
  $('token').value = '';
  say($('token-message'), '');
  route();
  $('main').focus();
});

$('sign-out').addEventListener('click', () => {
  setToken('');
  route();
});

whenRefused(() => {
  if (!token()) return;
  setToken('');
  if (leaving) leaving.abort();
  leaving = null;
  signIn('The host no longer accepts the token: type it again.', 'error');
});

window.addEventListener('hashchange', () => {
  route();
  if (token()) $('main').focus();
});
route();
