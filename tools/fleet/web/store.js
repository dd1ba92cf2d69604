// What the page knows, kept up to date by the dashboard's event stream
// (server-sent events): the modules, the operations of this session, the
// modules this session has unlocked, and the log lines as they come.
// Views subscribe and redraw what changed; nothing reloads.
const listeners = new Set();

export const store = {
  modules: new Map(),   // id -> view, in the order the dashboard found them
  jobs: new Map(),      // id -> job
  unlocked: new Set(),  // module ids with an administrator password given
  connected: false,
};

// fn(kind, data): kind is 'fleet', 'module', 'removed', 'log', 'job',
// 'cards-run' or 'connection'.
export function subscribe(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

function emit(kind, data) {
  for (const fn of [...listeners]) {
    try { fn(kind, data); } catch (e) { console.error(e); }
  }
}

let source = null;

// Opens the stream; onLost() runs when the dashboard ends it for good (the
// session is gone), so the page can start again.
export function connect(onLost) {
  if (source) source.close();
  source = new EventSource('/api/events');
  source.addEventListener('open', () => { store.connected = true; emit('connection', true); });
  source.addEventListener('error', () => {
    store.connected = false;
    emit('connection', false);
    if (source.readyState === EventSource.CLOSED) onLost();
  });
  source.addEventListener('fleet', (e) => {
    const hello = JSON.parse(e.data);
    store.modules = new Map(hello.modules.map((m) => [m.id, m]));
    store.jobs = new Map(hello.jobs.map((j) => [j.id, j]));
    store.unlocked = new Set(hello.unlocked);
    emit('fleet', hello);
  });
  source.addEventListener('module', (e) => {
    const m = JSON.parse(e.data);
    // Another address of a module the dashboard has: its card lists it.
    if (m.mergedInto) {
      store.modules.delete(m.id);
      store.unlocked.delete(m.id);
      emit('removed', m.id);
      return;
    }
    store.modules.set(m.id, m);
    emit('module', m);
  });
  source.addEventListener('removed', (e) => {
    const { id } = JSON.parse(e.data);
    store.modules.delete(id);
    store.unlocked.delete(id);
    emit('removed', id);
  });
  source.addEventListener('log', (e) => emit('log', JSON.parse(e.data)));
  // A run of cards changed ({id}); its view reads it again.
  source.addEventListener('cards-run', (e) => emit('cards-run', JSON.parse(e.data)));
  source.addEventListener('job', (e) => {
    const j = JSON.parse(e.data);
    store.jobs.set(j.id, j);
    emit('job', j);
  });
}

export function disconnect() {
  if (source) source.close();
  source = null;
}

export function setUnlocked(id, unlocked) {
  if (unlocked) store.unlocked.add(id); else store.unlocked.delete(id);
  emit('unlocked', id);
}
