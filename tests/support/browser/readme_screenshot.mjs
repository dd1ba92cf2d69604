// The README's picture of the fleet dashboard: five modules on a test
// network, one each ready, with its hopper empty, with a card jam, without
// its printer, and stopped. Needs root and a build.
//   node tests/support/browser/readme_screenshot.mjs docs/fleet.png
import { Testbed, startFleet, launchBrowser } from './testbed.mjs';
const bed = await Testbed.start({ modules: 5 });
const fleet = await startFleet(bed, ['--discover-every', '2']);
const browser = await launchBrowser(bed);
try {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 1300, height: 760 });
  await page.goto(fleet.url);
  await page.waitForFunction(() => document.querySelectorAll('article.card[data-level="ready"]').length === 5);
  await bed.printer(1, 'hopper 0');
  await bed.printer(2, 'fault 4');
  await bed.printer(3, 'unplug');
  await bed.stopModule(4);
  await page.waitForFunction(() => document.querySelectorAll('article.card[data-level="offline"]').length === 1
    && document.querySelectorAll('article.card[data-level="error"]').length === 2, null, { timeout: 20000 });
  await new Promise((r) => setTimeout(r, 4000));
  await page.screenshot({ path: process.argv[2] });
} finally {
  await browser.close();
  await fleet.stop();
  await bed.close();
}
