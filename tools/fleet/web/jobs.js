// The operations of this session (upgrade, reboot, reset), each with its
// module, its progress and its result, in a panel at the side of every
// page. An upgrade's bar counts the bytes sent, then runs without an end
// while the module erases, writes and checks its flash.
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
  const result = j.result && j.result.filesystem !== undefined
    ? `now: kernel ${j.result.kernel}, file system ${j.result.filesystem}` : '';
  return h('li', { class: `job job-${j.state}`, dataset: { job: j.id, module: j.module, state: j.state } },
    h('div', { class: 'job-title' }, h('strong', {}, j.title), ' · ', nameOf(j.module)),
    running ? bar : null,
    h('div', { class: 'job-detail' },
      running ? detail : `${j.state === 'done' ? 'Done' : 'Failed'}: ${j.message}`,
      j.finished ? ` (${clock(j.finished)})` : ''),
    result ? h('div', { class: 'job-result' }, result) : null);
}

function draw() {
  if (!panel) return;
  const jobs = [...store.jobs.values()].reverse();
  panel.hidden = !jobs.length;
  if (!jobs.length) return;
  fill(panel,
    h('h2', {}, 'Operations'),
    h('button', { type: 'button', class: 'link clear', onclick: () => {
      for (const [id, j] of store.jobs) if (j.state === 'done' || j.state === 'failed') store.jobs.delete(id);
      draw();
    } }, 'Clear finished'),
    h('ol', {}, jobs.map(jobView)));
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
