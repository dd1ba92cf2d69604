// tavik-fleet with 20 modules (README.md beside this file): how long until
// every module is on the page, how soon a change of a printer shows, what
// the page takes to draw the fleet, and tavik-fleet's CPU at idle against a
// bare poller making the same status polls, measured in the same run.
//   node bench/fleet/fleet_bench.mjs [MODULES] [IDLE_SECONDS]
import fs from 'node:fs';
import path from 'node:path';
import { Testbed, startFleet, launchBrowser, buildDir } from '../../tests/support/browser/testbed.mjs';

const modules = Number(process.argv[2] || 20);
const idleSeconds = Number(process.argv[3] || 60);
const ticksPerSecond = 100;  // Linux's USER_HZ, the unit of /proc/PID/stat

function cpuMs(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / ticksPerSecond;  // utime + stime
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const cards = (level) => `article.card${level ? `[data-level="${level}"]` : ':not([data-level="unknown"])'}`;

console.log(`starting ${modules} modules on one test network…`);
const bed = await Testbed.start({ modules });
const browser = await launchBrowser(bed);
const results = {};
let fleet;
try {
  const page = await browser.newPage();
  await page.goto('about:blank');

  // 1. From start until every module shows its state on the page.
  const t0 = Date.now();
  fleet = await startFleet(bed);
  const listening = Date.now() - t0;
  await page.goto(fleet.url);
  await page.waitForFunction((n) => document.querySelectorAll('article.card:not([data-level="unknown"])').length >= n,
    modules, { timeout: 30000, polling: 20 });
  results.allShownMs = Date.now() - t0;
  results.listeningMs = listening;
  const marks = await page.evaluate(() => ({
    shown: performance.getEntriesByName('fleet-shown')[0]?.startTime,
    renders: performance.getEntriesByName('fleet-render').map((m) => m.duration),
    dcl: performance.getEntriesByType('navigation')[0]?.domContentLoadedEventEnd,
  }));
  // The page drawing all the cards at once (the first snapshot, and the
  // redraws after it), from the browser's own clock.
  const full = await page.evaluate(() => {
    const start = performance.now();
    window.dispatchEvent(new HashChangeEvent('hashchange'));
    return new Promise((resolve) => requestAnimationFrame(() => resolve(performance.now() - start)));
  });
  results.pageRenderMs = Math.max(...marks.renders);
  results.pageLoadedMs = marks.dcl;
  results.pageRedrawToFrameMs = full;
  await page.waitForFunction((n) => document.querySelectorAll('article.card:not([data-level="unknown"])').length >= n, modules);

  // 2. A printer's change on the page: the hopper of five modules emptied
  // and refilled, each timed from the printer's change to the card's.
  const latencies = [];
  for (let i = 0; i < Math.min(5, modules); ++i) {
    const address = bed.modules[i].address;
    for (const [line, level] of [['hopper 0', 'warning'], ['hopper 100', 'ready']]) {
      await bed.printer(i, line);
      const t = Date.now();
      await page.waitForSelector(`article.card[data-module="${address}"][data-level="${level}"]`, { timeout: 10000 });
      latencies.push(Date.now() - t);
    }
  }
  results.changeShownMedianMs = median(latencies);
  results.changeShownMaxMs = Math.max(...latencies);

  // 3. Idle: every module polled once a second, the page open, nothing
  // changing. tavik-fleet's CPU, then the bare poller's for the same time.
  await new Promise((r) => setTimeout(r, 3000));
  const c0 = cpuMs(fleet.pid);
  await new Promise((r) => setTimeout(r, idleSeconds * 1000));
  const fleetCpu = cpuMs(fleet.pid) - c0;
  await page.close();
  await fleet.stop();
  fleet = null;
  const bare = await bed.runInside(path.join(buildDir, 'bench/fleet/fleet-bare-poller'),
    [String(idleSeconds), ...bed.modules.map((m) => m.address)]);
  const baseline = JSON.parse(bare.out.trim().split('\n').pop());
  results.idleCpuPercentOfOneCore = (100 * fleetCpu) / (idleSeconds * 1000);
  results.idleCpuMsPerModulePerMinute = (fleetCpu / modules) * (60 / idleSeconds);
  results.bareCpuMsPerModulePerMinute = (baseline.cpuMs / modules) * (60 / idleSeconds);
  results.idleCpuRatioToBare = fleetCpu / Math.max(baseline.cpuMs, 1);
} finally {
  if (fleet) await fleet.stop();
  await browser.close();
  await bed.close();
}

const goals = [
  ['all modules shown after start', `${results.allShownMs} ms`, results.allShownMs <= 3000, 'within 3 s'],
  ['a printer change on the page (median / max)', `${results.changeShownMedianMs} / ${results.changeShownMaxMs} ms`,
    results.changeShownMaxMs <= 2000, 'within 2 s'],
  ['tavik-fleet at idle', `${results.idleCpuPercentOfOneCore.toFixed(3)} % of one core`,
    results.idleCpuPercentOfOneCore < 1, 'under 1 %'],
];
console.log(`\n${modules} modules, idle measured over ${idleSeconds} s\n`);
for (const [what, value, met, goal] of goals) console.log(`${what.padEnd(45)} ${value.padEnd(26)} goal ${goal}: ${met ? 'met' : 'MISSED'}`);
console.log(`${'page: largest draw of the fleet'.padEnd(45)} ${results.pageRenderMs.toFixed(1)} ms`);
console.log(`${'page: redraw to the next frame'.padEnd(45)} ${results.pageRedrawToFrameMs.toFixed(1)} ms`);
console.log(`${'page: document loaded'.padEnd(45)} ${results.pageLoadedMs.toFixed(0)} ms after navigation`);
console.log(`${'status polls: tavik-fleet CPU per module'.padEnd(45)} ${results.idleCpuMsPerModulePerMinute.toFixed(1)} ms per minute`);
console.log(`${'status polls: bare poller CPU per module'.padEnd(45)} ${results.bareCpuMsPerModulePerMinute.toFixed(1)} ms per minute`);
console.log(`${'ratio tavik-fleet / bare poller'.padEnd(45)} ${results.idleCpuRatioToBare.toFixed(2)}`);
console.log(`\n${JSON.stringify(results)}`);
