#!/usr/bin/env node
// kalo ui in a real browser: the system's Chromium, headless, driven by
// puppeteer-core. kalo serves the sample disks and one disk whose file name
// and partition name are markup; the page must show the tree as kalo list
// and kalo layout tell it, draw each partition to scale, show a sector's
// bytes as the image holds them, page with the keyboard, decode a GPT
// header and an EBR, show the markup as text, and refuse a script from
// elsewhere; without --jobs-dir it offers no jobs. Then a rescue started
// from the page over a failing NBD export, watched and stopped there
// (job_stage.js). Screenshots go to OUT_DIR.
//
//   browser_stage.js KALO SAMPLES_DIR OUT_DIR
//
// Exits 0 when every check passed, 1 when one failed, 77 when there is no
// puppeteer-core (npm ci in this folder) or no Chromium (CHROMIUM, or
// chromium on PATH).
'use strict';

const { spawn, spawnSync, execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { jobStage, checkReadOnly } = require('./job_stage');

const [kalo, samples, out] = process.argv.slice(2);
if (!kalo || !samples || !out) {
  console.error('usage: browser_stage.js KALO SAMPLES_DIR OUT_DIR');
  process.exit(2);
}

let puppeteer;
try {
  puppeteer = require('puppeteer-core');
} catch (e) {
  console.log('SKIP: no puppeteer-core (run npm ci in ' + __dirname + ')');
  process.exit(77);
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    const found = spawnSync('sh', ['-c', 'command -v ' + name], { encoding: 'utf8' });
    if (found.status === 0) return found.stdout.trim();
  }
  return null;
}

let failures = 0;
function check(what, ok, detail) {
  console.log((ok ? 'PASS ' : 'FAIL ') + what + (ok || detail === undefined ? '' : ': ' + detail));
  if (!ok) failures++;
}

// The disk whose names are markup: its file name is the drive's name, its
// GPT partition's name a tag.
const hostileName = '<b id=pwned-name>x.img';
const hostilePartition = '<img id=pwned-part src=x>';
function makeHostileDisk(dir) {
  const image = path.join(dir, hostileName);
  const script = `label: gpt\nunit: sectors\nstart=2048, size=2048, type=L, name="${hostilePartition}"\n`;
  execFileSync('sh', [path.join(__dirname, '../../../tools/make-disk-image'), image, String(4 << 20), '512'],
    { input: script });
  return image;
}

const disks = [['mbr.img', 512], ['gpt.img', 512], ['gpt4k.img', 4096]].map(([f, s]) => [path.join(samples, f), s]);

function kaloArgs(extra) {
  const args = [];
  for (const [file, sector] of disks) args.push('--disk', sector === 512 ? file : file + '@' + sector);
  return args.concat(extra);
}

const kaloEnv = { ...process.env, LANG: 'C.UTF-8', KALO_DRIVES: '' };
delete kaloEnv.LANGUAGE;

function kaloJson(args) {
  return JSON.parse(execFileSync(kalo, kaloArgs(['--json', ...args]), { env: kaloEnv, encoding: 'utf8' }));
}

// kalo ui started, its address read from the first line it prints.
function startServer() {
  return new Promise((resolve, reject) => {
    const server = spawn(kalo, kaloArgs(['ui']), { env: kaloEnv, stdio: ['ignore', 'pipe', 'inherit'] });
    let printed = '';
    server.stdout.on('data', chunk => {
      printed += chunk;
      const m = printed.match(/http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}/);
      if (m) resolve({ server, url: m[0] });
    });
    server.on('exit', code => reject(new Error('kalo ui ended with ' + code + ': ' + printed)));
  });
}

// The bytes the #hex block shows, from its lines "OFFSET  xx xx ...  |text|".
function bytesShown(text) {
  return Buffer.from(text.split('\n').map(line => line.slice(12, 12 + 49).replace(/\s+/g, '')).join(''), 'hex');
}

function imageBytes(file, offset, length) {
  const fd = fs.openSync(file, 'r');
  const b = Buffer.alloc(length);
  fs.readSync(fd, b, 0, length, offset);
  fs.closeSync(fd);
  return b;
}

async function waitForSector(page, lba) {
  await page.waitForFunction(n => document.getElementById('hex').dataset.lba === String(n), { timeout: 5000 }, lba);
  return page.$eval('#hex', e => e.textContent);
}

async function checkTree(page, list, layouts) {
  const root = await page.$eval('#tree > li > .label', e => e.textContent);
  check('the tree starts with the item of the plug-in', root === list.item.name, root);
  const icon = await page.$eval('#tree > li > .label img', e => ({ src: e.getAttribute('src'), w: e.naturalWidth }));
  check('the item shows the icon the plug-in names, loaded', icon.src === '/icons/' + list.item.icon && icon.w > 0,
    JSON.stringify(icon));
  const drives = await page.$$eval('#tree li[data-kind="drive"]', items => items.map(li => ({
    label: li.querySelector('.label').textContent, partitions: li.querySelectorAll('li[data-kind="partition"]').length })));
  check('one tree entry per drive', drives.length === list.drives.length, drives.length);
  list.drives.forEach((d, n) => {
    const shown = drives[n] || { label: '', partitions: -1 };
    const size = (d.size / (1 << 20)).toFixed(1) + ' MiB';
    check(`drive ${n}: its name, size and sector size`, shown.label.startsWith(`Drive ${n}: ${d.name}`) &&
      shown.label.includes(size) && shown.label.includes(`sectors of ${d.sector_size} bytes`), shown.label);
    check(`drive ${n}: its partitions`, shown.partitions === layouts[n].partitions.length, shown.partitions);
  });
}

async function checkMarkupShownAsText(page) {
  const injected = await page.evaluate(() => !!document.getElementById('pwned-name') || !!document.getElementById('pwned-part'));
  check('names that are markup add no element to the page', !injected);
  const labels = await page.$eval('#tree', e => e.textContent);
  check('they are shown as the text they are', labels.includes(hostileName) && labels.includes(hostilePartition));
}

async function checkBar(page, layout) {
  const rects = await page.$$eval('#bar rect[data-start]', rs => rs.map(r => ({
    x: Number(r.getAttribute('x')), width: Number(r.getAttribute('width')), start: Number(r.dataset.start),
    length: Number(r.dataset.length), container: r.classList.contains('container') })));
  check('the bar has a segment or outline per partition', rects.length === layout.partitions.length, rects.length);
  layout.partitions.forEach((p, i) => {
    const r = rects[i] || {};
    const x = p.start / layout.size * 1000, width = p.length / layout.size * 1000;
    check(`segment ${i}: at ${x.toFixed(1)}, ${width.toFixed(1)} wide, to scale`,
      Math.abs(r.x - x) < 0.01 && Math.abs(r.width - width) < 0.01 && r.container === !!p.container,
      JSON.stringify(r));
  });
}

async function selectPartition(page, drive, partition) {
  await page.click(`#tree li[data-kind="partition"][data-drive="${drive}"][data-partition="${partition}"] > .label`);
}

async function checkSectors(page, layouts) {
  // gpt.img, its second partition: the viewer opens at its first sector.
  const gpt = layouts[1], p = gpt.partitions[1];
  await selectPartition(page, 1, 1);
  const title = await page.$eval('#details-title', e => e.textContent);
  check('the details name the partition selected', title.includes('Partition ' + p.number), title);
  await checkBar(page, gpt);
  const picked = await page.$eval('#bar rect.picked', r => Number(r.dataset.start));
  check('the bar marks the partition selected', picked === p.start, picked);
  const lba = p.start / 512;
  let hex = await waitForSector(page, lba);
  check(`sector ${lba} of gpt.img shows the image's bytes`, bytesShown(hex).equals(imageBytes(disks[1][0], p.start, 512)));
  await page.screenshot({ path: path.join(out, 'ui-partition.png'), fullPage: true });

  await page.focus('#hex');
  await page.keyboard.press('PageDown');
  hex = await waitForSector(page, lba + 1);
  check('PageDown shows the next sector', bytesShown(hex).equals(imageBytes(disks[1][0], p.start + 512, 512)));
  await page.keyboard.press('PageUp');
  await page.keyboard.press('PageUp');
  await waitForSector(page, lba - 1);
  check('PageUp goes back', true);

  await page.select('#jump', '1');
  hex = await waitForSector(page, 1);
  check('the jump to the GPT header shows sector 1', bytesShown(hex).equals(imageBytes(disks[1][0], 512, 512)));
  const fields = await page.$eval('#fields', e => e.textContent);
  check('the GPT header is decoded into its fields', fields.includes('GPT header') && fields.includes('my_lba') &&
    fields.includes(gpt.disk_id), fields.slice(0, 200));
  await page.screenshot({ path: path.join(out, 'ui-gpt-header.png'), fullPage: true });
}

async function checkEbr(page, layouts) {
  const mbr = layouts[0];
  await page.click('#tree li[data-kind="drive"][data-drive="0"] > .label');
  await checkBar(page, mbr);
  const link = mbr.partitions.find(p => p.container && p.slot >= 4);
  const lba = link.start / 512;
  await page.select('#jump', String(lba));
  const hex = await waitForSector(page, lba);
  check(`the jump to the EBR at sector ${lba} shows it`, bytesShown(hex).equals(imageBytes(disks[0][0], link.start, 512)));
  const fields = await page.$eval('#fields', e => e.textContent);
  check('the EBR is decoded with its slots', fields.includes('Extended boot record') && fields.includes('first_lba'));
  await page.screenshot({ path: path.join(out, 'ui-ebr.png'), fullPage: true });
}

// A script from elsewhere, added to the page: the policy stops it.
async function checkPolicy(page) {
  const blocked = await page.evaluate(() => new Promise(resolve => {
    document.addEventListener('securitypolicyviolation', e => resolve(e.violatedDirective), { once: true });
    const s = document.createElement('script');
    s.src = 'http://127.0.0.2:9/evil.js';
    document.head.append(s);
    setTimeout(() => resolve(null), 3000);
  }));
  check('a script from elsewhere is refused by the page\'s policy', blocked && blocked.startsWith('script-src'), blocked);
}

async function main() {
  const chromium = findChromium();
  if (!chromium) {
    console.log('SKIP: no chromium (install Debian\'s chromium, or set CHROMIUM)');
    process.exit(77);
  }
  fs.mkdirSync(out, { recursive: true });
  const work = fs.mkdtempSync(path.join(out, '.disks-'));
  disks.push([makeHostileDisk(work), 512]);
  const list = kaloJson(['list']);
  const layouts = list.drives.map((d, n) => kaloJson(['layout', String(n)]));
  const { server, url } = await startServer();
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--window-size=1280,900'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');  // Chromium refuses root otherwise
  const userData = fs.mkdtempSync(path.join(out, '.profile-'));
  const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args, userDataDir: userData });
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 900 });
    await page.goto(url);
    check('the printed address leads to the page without the token', new URL(page.url()).search === '', page.url());
    await page.waitForSelector('body[data-ready="true"]', { timeout: 10000 });
    await page.screenshot({ path: path.join(out, 'ui-tree.png'), fullPage: true });
    await checkTree(page, list, layouts);
    await checkMarkupShownAsText(page);
    await checkSectors(page, layouts);
    await checkEbr(page, layouts);
    await checkPolicy(page);
    await checkReadOnly(page, url, check);
    await jobStage({ kalo, env: kaloEnv, browser, out, check });
  } finally {
    await browser.close();
    server.kill('SIGINT');
    const code = await new Promise(resolve => server.on('exit', c => resolve(c)));
    check('kalo ui ends with 0 on SIGINT', code === 0, code);
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(userData, { recursive: true, force: true });
  }
  console.log(failures ? `${failures} checks failed` : 'all checks passed; screenshots in ' + out);
  process.exit(failures ? 1 : 0);
}

main().catch(e => {
  console.error('FAIL ' + (e.stack || e));
  process.exit(1);
});
