// The operations of this session (upgrade, reboot, reset), each with its
// module, its progress and its result, in a panel above every page, in the
// page's flow: it pushes the page down rather than covering any of it, and
// folds to its title line. An upgrade's bar counts the bytes sent, then
// runs without an end while the module erases, writes and checks its
// flash. "Clear finished" asks the dashboard to forget the finished ones,
// so a page loaded again does not show them either.
import { post } from './api.js';
import { h, fill, clock } from './dom.js';
import { store, subscribe } from './store.js';
import { nameOf } from './admin.js';

let panel = null;
let listening = false;

function jobView(j) {
  const running = j.state === 'running' || j.state === 'queued';
  const measured = j.measured && j.total > 0;
  const elapsed = Math.max(0, Math.round((Date.now() - j.started) / 1000));
  const bar = h('progress', { 'aria-label': `${j.title} on ${nameOf(j.module)}` });
  if (measured) { bar.max = j.total; bar.value = j.done; }
  if (!running) { bar.max = 1; bar.value = 1; }
  let detail = j.phase;
  if (measured) detail += `: ${Math.round(j.done / 1024)} of ${Math.round(j.total / 1024)} KiB`;
  else if (running && j.state === 'running') detail += ` (${elapsed} s)`;
  const result = j.result && j.result.installed ? versionsResult(j.result) : '';
  return h('li', { class: `job job-${j.state}`, dataset: { job: j.id, module: j.module, state: j.state } },
    h('div', { class: 'job-title' }, h('strong', {}, j.title), ' · ', nameOf(j.module)),
    running ? bar : null,
    h('div', { class: 'job-detail' },
      running ? detail : `${j.state === 'done' ? 'Done' : 'Failed'}: ${j.message}`,
      j.finished ? ` (${clock(j.finished)})` : ''),
    result ? h('div', { class: 'job-result' }, result) : null);
}

// "runs: kernel A, file system B · installed, runs after the reboot:
// file system C": the versions the module runs until it restarts, and
// what the upgrade wrote.
function versionsResult({ running, installed }) {
  const parts = [];
  const changed = (k) => !running || running[k] !== installed[k];
  if (running) parts.push(`runs: kernel ${running.kernel}, file system ${running.filesystem}`);
  const fresh = [changed('kernel') ? `kernel ${installed.kernel}` : null,
    changed('filesystem') ? `file system ${installed.filesystem}` : null].filter(Boolean);
  if (fresh.length) parts.push(`installed, runs after the reboot: ${fresh.join(', ')}`);
  return parts.join(' · ');
}

let folded = false;
let clearError = '';

async function clearFinished() {
  clearError = '';
  try {
    const { jobs } = await post('/api/jobs/clear');
    store.jobs = new Map(jobs.map((j) => [j.id, j]));
  } catch (err) {
    clearError = err.message;
  }
  draw();
}

function draw() {
  if (!panel) return;
  const jobs = [...store.jobs.values()].reverse();
  panel.hidden = !jobs.length;
  if (!jobs.length) return;
  const finished = jobs.filter((j) => j.state === 'done' || j.state === 'failed').length;
  const running = jobs.length - finished;
  const counts = [running ? `${running} under way` : null, finished ? `${finished} finished` : null].filter(Boolean).join(', ');
  fill(panel,
    h('div', { class: 'jobs-head' },
      h('h2', {}, 'Operations'),
      h('span', { class: 'jobs-counts' }, counts),
      h('button', {
        type: 'button', class: 'link fold', 'aria-expanded': String(!folded),
        onclick: () => { folded = !folded; draw(); },
      }, folded ? 'Show' : 'Hide'),
      finished ? h('button', { type: 'button', class: 'link clear', onclick: clearFinished }, 'Clear finished') : null),
    clearError ? h('p', { class: 'form-error', role: 'alert' }, clearError) : null,
    folded ? null : h('ol', {}, jobs.map(jobView)));
}

export function showJobs(el) {
  panel = el;
  draw();
  if (listening) return;
  listening = true;
  subscribe((kind) => { if (kind === 'job' || kind === 'fleet') draw(); });
  setInterval(() => {
    if ([...store.jobs.values()].some((j) => j.state === 'running')) draw();
  }, 1000);
}
