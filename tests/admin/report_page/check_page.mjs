// Loads the report pages in the system's chromium and checks what a reader
// and a printer get: no console error, no request for anything outside the
// page, the hostile stored texts as text and never as elements, the charts,
// and a PDF of the chosen paper size.
//
//   node check_page.mjs CHROMIUM PROFILE_DIR PAGE.html:CHARTS ...
import { chromium } from 'playwright-core';
import { pathToFileURL } from 'node:url';

const [browserPath, profile, ...pages] = process.argv.slice(2);
const hostile = ['<script>alert(1)</script>', '"><img src=x onerror=alert(1)>'];
// Points (1/72 inch) of each paper, and its width less the page's 12 mm
// margins in CSS pixels (96 an inch).
const papers = {
  A4: { points: [595.28, 841.89], printable: ((210 - 24) / 25.4) * 96 },
  Letter: { points: [612, 792], printable: ((215.9 - 24) / 25.4) * 96 },
};

const failures = [];
const fail = (text) => failures.push(text);

const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
if (process.getuid() === 0) args.push('--no-sandbox');
// Every wait's limit only ends a hang (two minutes), far beyond what a
// loaded machine takes.
const hangLimit = 120000;
const context = await chromium.launchPersistentContext(profile, {
  executablePath: browserPath, headless: true, args, chromiumSandbox: process.getuid() !== 0, timeout: hangLimit,
});
context.setDefaultTimeout(hangLimit);
context.setDefaultNavigationTimeout(hangLimit);

for (const argument of pages) {
  const [path, charts] = argument.split(':');
  const url = pathToFileURL(path).href;
  const page = await context.newPage();
  const where = (text) => `${path}: ${text}`;
  page.on('console', (m) => { if (m.type() === 'error') fail(where(`console error: ${m.text()}`)); });
  page.on('pageerror', (e) => fail(where(`page error: ${e.message}`)));
  page.on('dialog', (d) => { fail(where(`a dialog opened: ${d.message()}`)); d.dismiss(); });
  page.on('request', (r) => { if (r.url() !== url) fail(where(`request for ${r.url()}`)); });
  await page.goto(url, { waitUntil: 'load' });

  const dom = await page.evaluate((texts) => ({
    scripts: document.querySelectorAll('script').length,
    images: document.querySelectorAll('img, iframe, object, embed, link[rel=stylesheet]').length,
    handlers: [...document.querySelectorAll('*')].filter((e) => [...e.attributes].some((a) => a.name.startsWith('on'))).length,
    cells: texts.map((t) => [...document.querySelectorAll('td, text, h2')].some((e) => e.textContent.includes(t))),
    svgs: document.querySelectorAll('svg').length,
    bars: document.querySelectorAll('svg rect').length,
    heading: document.querySelector('header')?.textContent ?? '',
  }), hostile);
  if (dom.scripts !== 0) fail(where(`${dom.scripts} script elements`));
  if (dom.images !== 0) fail(where(`${dom.images} elements that load something`));
  if (dom.handlers !== 0) fail(where(`${dom.handlers} elements with an event handler`));
  dom.cells.forEach((found, i) => { if (!found) fail(where(`the text ${hostile[i]} is not in the page`)); });
  if (dom.svgs !== Number(charts)) fail(where(`${dom.svgs} charts, not ${charts}`));
  if (Number(charts) > 0 && dom.bars === 0) fail(where('the charts have no bars'));
  if (!/Today: 2025-01-15/.test(dom.heading) || !/snapshot taken \d{4}-\d\d-\d\d/.test(dom.heading)) {
    fail(where(`heading without today or the snapshot's time: ${dom.heading}`));
  }

  for (const [format, paper] of Object.entries(papers)) {
    // Printed at the paper's width, nothing runs past its right edge.
    await page.emulateMedia({ media: 'print' });
    await page.setViewportSize({ width: Math.floor(paper.printable), height: 1000 });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    if (overflow > 0) fail(where(`${format}: ${overflow} px wider than the paper`));
    const pdf = (await page.pdf({ format, printBackground: true })).toString('latin1');
    const boxes = [...pdf.matchAll(/\/MediaBox\s*\[\s*([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s*\]/g)];
    if (boxes.length === 0) fail(where(`${format}: the PDF has no pages`));
    for (const box of boxes) {
      const [w, h] = [Number(box[3]) - Number(box[1]), Number(box[4]) - Number(box[2])];
      if (Math.abs(w - paper.points[0]) > 1.5 || Math.abs(h - paper.points[1]) > 1.5) {
        fail(where(`${format}: a page of ${w} x ${h} points`));
      }
    }
    console.log(`${path}: ${format}, ${boxes.length} page(s)`);
  }
  await page.close();
}
await context.close();

if (failures.length > 0) {
  for (const f of failures) console.error(`FAIL ${f}`);
  process.exit(1);
}
console.log(`${pages.length} pages checked`);
