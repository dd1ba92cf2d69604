// The page's start: the session (and a login first when the dashboard asks
// for one), the event stream, the top bar and the pages of pages.js.
import { get, post, setCsrf, ApiError } from './api.js';
import { h, fill } from './dom.js';
import { pages } from './pages.js';
import { connect, disconnect, subscribe, store } from './store.js';
import { showJobs } from './jobs.js';

const view = document.getElementById('view');
let leave = null;
let session = null;

function location() {
  return decodeURIComponent(window.location.hash.replace(/^#/, '')) || '/';
}

async function route() {
  if (!session) return;
  if (leave) { leave(); leave = null; }
  const loc = location();
  const page = pages.find((p) => p.match(loc));
  drawNav(page);
  if (!page) {
    fill(view, h('p', { class: 'empty' }, 'No such page. ', h('a', { href: '#/' }, 'Back to the fleet')));
    return;
  }
  const mod = await page.load();
  leave = mod.render(view, loc) || null;
}

function drawNav(current) {
  fill(document.getElementById('nav'),
    pages.filter((p) => p.nav).map((p) =>
      h('a', { href: p.href, class: current && current.id === p.id ? 'current' : '' }, p.title)));
}

function drawAccount() {
  const box = document.getElementById('account');
  if (!session || !session.loginRequired) { fill(box); return; }
  fill(box, `Logged in as ${session.user} `,
    h('button', { type: 'button', class: 'link', onclick: logout }, 'Log out'));
}

async function logout() {
  try { await post('/api/logout'); } catch { /* the session is gone either way */ }
  disconnect();
  session = null;
  start();
}

function drawLogin(message) {
  drawNav(null);
  const error = h('p', { class: 'form-error', role: 'alert' }, message || '');
  const user = h('input', { name: 'user', autocomplete: 'username', required: true });
  const password = h('input', { name: 'password', type: 'password', autocomplete: 'current-password', required: true });
  const form = h('form', { class: 'login', onsubmit: async (e) => {
    e.preventDefault();
    error.textContent = '';
    try {
      const s = await post('/api/login', { user: user.value, password: password.value });
      password.value = '';
      setCsrf(s.csrf);
      begin(s);
    } catch (err) {
      password.value = '';
      error.textContent = err.message;
      password.focus();
    }
  } },
  h('h1', {}, 'Log in to the fleet dashboard'),
  h('label', {}, 'Name', user),
  h('label', {}, 'Password', password),
  error,
  h('button', { type: 'submit' }, 'Log in'));
  fill(view, form);
  user.focus();
}

function begin(s) {
  session = s;
  drawAccount();
  connect(() => { session = null; start(); });
  showJobs(document.getElementById('jobs'));
  route();
}

async function start() {
  try {
    const s = await get('/api/session');
    setCsrf(s.csrf);
    if (s.loginRequired && !s.loggedIn) {
      session = null;
      drawAccount();
      drawLogin();
      return;
    }
    begin(s);
  } catch (err) {
    fill(view, h('p', { class: 'form-error' },
      err instanceof ApiError ? err.message : 'The dashboard does not answer.'));
    setTimeout(start, 3000);
  }
}

subscribe((kind, up) => {
  if (kind !== 'connection') return;
  const el = document.getElementById('connection');
  el.textContent = up ? '' : 'Connection to the dashboard lost; trying again…';
  el.classList.toggle('lost', !up);
});

window.addEventListener('hashchange', route);
start();
export { store };
