// The jobs of kalo ui, for browser_stage.js: a rescue started from the page
// over an NBD export that fails reads at random (nbdkit's error filter over
// a file, slowed by its delay filter), its map watched as it fills in,
// stopped with the page's button; then the mapfile read back (it parses,
// and what it calls finished holds the export's bytes). Beside it, the
// requests a page of another site or a careless name could send: a POST
// without the token, naming another Host or coming from another Origin, and
// names that lead out of the jobs folder, each refused with nothing
// started and nothing written.
'use strict';

const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const path = require('path');

// One HTTP request with the headers given as they are (Host too).
function request(url, method, headers, body) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const r = http.request({ host: u.hostname, port: u.port, path: u.pathname + u.search, method, headers }, res => {
      let text = '';
      res.on('data', c => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    r.on('error', reject);
    if (body !== undefined) r.write(body);
    r.end();
  });
}

// The blocks of a mapfile (pos, size, status) or null when it is none:
// comments, the status line, then "pos size status" lines that follow on.
function parseMapfile(text) {
  const lines = text.split('\n').map(l => l.replace(/#.*/, '').trim()).filter(l => l !== '');
  if (lines.length < 2 || !/^0x[0-9a-f]+\s+[?*/\-FG+]\s+\d+$/i.test(lines[0])) return null;
  const blocks = [];
  let at = null;
  for (const line of lines.slice(1)) {
    const m = line.match(/^(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+([?*/\-+])$/i);
    if (!m) return null;
    const pos = Number(m[1]), size = Number(m[2]);
    if (size <= 0 || (at !== null && pos !== at)) return null;
    blocks.push({ pos, size, status: m[3] });
    at = pos + size;
  }
  return blocks;
}

function startNbdkit(dir, image, check) {
  const socket = path.join(dir, 'nbd.sock');
  const pidFile = path.join(dir, 'nbd.pid');
  const r = spawnSync('nbdkit', ['-U', socket, '-P', pidFile, '--filter=error', '--filter=delay', 'file', image,
    'error-pread-rate=10%', 'error=EIO', 'delay-read=10ms'], { encoding: 'utf8' });
  check('nbdkit serves the export that fails reads', r.status === 0, r.stderr);
  return { uri: 'nbd+unix:///?socket=' + socket, pid: Number(fs.readFileSync(pidFile, 'utf8')) };
}

// kalo ui over the export, with dir as its jobs folder.
function startUi(kalo, env, uri, dir) {
  return new Promise((resolve, reject) => {
    const server = spawn(kalo, ['--remote', uri, 'ui', '--jobs-dir', dir], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    let printed = '';
    server.stdout.on('data', chunk => {
      printed += chunk;
      const m = printed.match(/http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}/);
      if (m) resolve({ server, url: m[0] });
    });
    server.on('exit', code => reject(new Error('kalo ui ended with ' + code + ': ' + printed)));
  });
}

// POSTs that must be refused: no token, a foreign Host, a foreign Origin,
// and names outside the folder; none may start a job or write a file.
async function checkRefusals(url, jobsDir, outside, check) {
  const u = new URL(url);
  const own = u.host, token = u.searchParams.get('token');
  const cookie = 'kalo_ui_token=' + token;
  const api = `http://${own}/api/jobs`;
  const order = JSON.stringify({ drive: 0, file: 'refused.img', map: 'refused.map' });
  const guarded = [
    ['without the token', { Host: own, Origin: 'http://' + own }, 403],
    ['with a wrong token', { Host: own, Origin: 'http://' + own, Cookie: 'kalo_ui_token=' + '0'.repeat(64) }, 403],
    ['naming a foreign Host', { Host: 'evil.example:' + u.port, Origin: 'http://' + own, Cookie: cookie }, 403],
    ['from a foreign Origin', { Host: own, Origin: 'http://evil.example', Cookie: cookie }, 403],
    ['without an Origin', { Host: own, Cookie: cookie }, 403],
  ];
  for (const [what, headers, status] of guarded) {
    const r = await request(api, 'POST', { ...headers, 'Content-Type': 'application/json' }, order);
    check(`a POST ${what} is refused (${status})`, r.status === status, r.status + ' ' + r.text);
  }
  fs.mkdirSync(path.join(jobsDir, 'sub'));
  fs.symlinkSync(outside, path.join(jobsDir, 'out-link'));
  fs.symlinkSync(path.join(outside, 'victim.img'), path.join(jobsDir, 'victim-link.img'));
  fs.writeFileSync(path.join(outside, 'victim.img'), 'keep me');
  fs.writeFileSync(path.join(jobsDir, 'kept.img'), 'keep me too');
  const names = [
    ['".." out of the folder', { file: '../escaped.img', map: 'e.map' }],
    ['".." that comes back in', { file: 'sub/../back.img', map: 'b.map' }],
    ['an absolute path elsewhere', { file: path.join(outside, 'abs.img'), map: 'a.map' }],
    ['a folder link out of it', { file: 'out-link/linked.img', map: 'l.map' }],
    ['a mapfile through a folder link', { file: 'fine.img', map: 'out-link/linked.map' }],
    ['a file that is a link out', { file: 'victim-link.img', map: 'v.map', overwrite: true }],
    ['an existing file without overwrite', { file: 'kept.img', map: 'k.map' }],
    ['the folder itself', { file: '.', map: 'd.map' }],
  ];
  for (const [what, given] of names) {
    const r = await request(api, 'POST', { Host: own, Origin: 'http://' + own, Cookie: cookie,
      'Content-Type': 'application/json' }, JSON.stringify({ drive: 0, ...given }));
    check(`a job naming ${what} is refused (400)`, r.status === 400, r.status + ' ' + r.text);
  }
  const jobs = JSON.parse((await request(api, 'GET', { Host: own, Cookie: cookie })).text);
  check('no refused request started a job', jobs.job === null, JSON.stringify(jobs.job));
  const written = fs.readdirSync(outside).sort().join(' ') + ' | ' + fs.readdirSync(jobsDir).sort().join(' ');
  check('nothing was written outside the folder, nor the files there replaced',
    written === 'victim.img | kept.img out-link sub victim-link.img' &&
    fs.readFileSync(path.join(outside, 'victim.img'), 'utf8') === 'keep me' &&
    fs.readFileSync(path.join(jobsDir, 'kept.img'), 'utf8') === 'keep me too', written);
}

// The page's map picture as its cells' states, e.g. "+++??*".
function pictureCells(page) {
  return page.$$eval('#job-map-picture span', cells => cells.map(c => c.dataset.status).join(''));
}

async function runRescue(page, jobsDir, out, check) {
  check('the page offers jobs with --jobs-dir', await page.$eval('#job-form', f => !f.hidden));
  await page.select('#job-kind', 'rescue');
  await page.type('#job-file', 'rescued.img');
  await page.type('#job-map', 'rescued.map');
  await page.click('#job-start');
  await page.waitForFunction(() => document.body.dataset.jobState === 'running', { timeout: 5000 });
  // The map is saved every few seconds: two different pictures with more
  // rescued in the later one show it filling in.
  let first = '';
  await page.waitForFunction(() => document.querySelectorAll('#job-map-picture span[data-status="+"]').length > 0,
    { timeout: 20000 });
  first = await pictureCells(page);
  await page.waitForFunction(before => {
    const cells = Array.from(document.querySelectorAll('#job-map-picture span'), c => c.dataset.status).join('');
    return cells !== before;
  }, { timeout: 20000 }, first);
  const second = await pictureCells(page);
  const count = (cells, c) => cells.split(c).length - 1;
  check('the map picture fills in while the rescue runs', count(second, '+') > count(first, '+'),
    `${count(first, '+')} then ${count(second, '+')} rescued cells`);
  const screen = await page.$eval('#job-screen', e => e.textContent);
  check('the rescue screen\'s figures are shown', /rescued: .*non-tried: /.test(screen) && /phase: /.test(screen), screen);
  await page.screenshot({ path: path.join(out, 'ui-rescue-running.png'), fullPage: true });
  await page.click('#job-stop');
  await page.waitForFunction(() => document.body.dataset.jobState && document.body.dataset.jobState !== 'running',
    { timeout: 15000 });
  const state = await page.evaluate(() => document.body.dataset.jobState);
  const message = await page.$eval('#job-message', e => e.textContent);
  check('stop ends the rescue as an interruption', state === 'stopped' && message.includes('interrupted'),
    state + ': ' + message);
  await page.screenshot({ path: path.join(out, 'ui-rescue-stopped.png'), fullPage: true });
  return path.join(jobsDir, 'rescued.map');
}

function checkMapfile(mapfile, image, copy, check) {
  const blocks = parseMapfile(fs.readFileSync(mapfile, 'utf8'));
  check('the mapfile left by stop parses', blocks !== null);
  if (!blocks) return;
  const size = fs.statSync(image).size;
  const end = blocks.length ? blocks[blocks.length - 1].pos + blocks[blocks.length - 1].size : 0;
  check('it covers the whole drive from 0', blocks[0].pos === 0 && end === size, `${blocks[0].pos}..${end}`);
  const finished = blocks.filter(b => b.status === '+');
  const left = blocks.filter(b => b.status !== '+');
  check('it has finished parts and parts left for later', finished.length > 0 && left.length > 0,
    `${finished.length} finished, ${left.length} other`);
  const src = fs.openSync(image, 'r'), dst = fs.openSync(copy, 'r');
  let same = true, bytes = 0;
  for (const b of finished) {
    const a = Buffer.alloc(b.size), c = Buffer.alloc(b.size);
    fs.readSync(src, a, 0, b.size, b.pos);
    const n = fs.readSync(dst, c, 0, b.size, b.pos);
    if (n !== b.size || !a.equals(c)) { same = false; break; }
    bytes += b.size;
  }
  fs.closeSync(src);
  fs.closeSync(dst);
  check('what it calls finished holds the export\'s bytes', same && bytes > 0, `${bytes} bytes compared`);
}

// The whole stage; browser: the launched puppeteer browser.
async function jobStage({ kalo, env, browser, out, check }) {
  if (spawnSync('sh', ['-c', 'command -v nbdkit']).status !== 0) {
    console.log('SKIP the job stage: no nbdkit');
    return;
  }
  const work = fs.mkdtempSync(path.join(out, '.jobs-'));
  const jobsDir = path.join(work, 'jobs'), outside = path.join(work, 'outside');
  fs.mkdirSync(jobsDir);
  fs.mkdirSync(outside);
  // Random bytes: a copy that matches them copied them.
  const image = path.join(work, 'export.img');
  fs.writeFileSync(image, require('crypto').randomBytes(160 << 20));
  const nbd = startNbdkit(work, image, check);
  let ui = null;
  try {
    ui = await startUi(kalo, env, nbd.uri, jobsDir);
    await checkRefusals(ui.url, jobsDir, outside, check);
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 900 });
    await page.goto(ui.url);
    await page.waitForSelector('body[data-ready="true"]', { timeout: 10000 });
    const mapfile = await runRescue(page, jobsDir, out, check);
    checkMapfile(mapfile, image, path.join(jobsDir, 'rescued.img'), check);
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]', { timeout: 10000 });
    check('the server still answers after the stop', true);
  } finally {
    if (ui) {
      ui.server.kill('SIGINT');
      const code = await new Promise(resolve => ui.server.on('exit', c => resolve(c)));
      check('kalo ui with a stopped job ends with 0 on SIGINT', code === 0, code);
    }
    try { process.kill(nbd.pid, 'SIGTERM'); } catch (e) { /* gone already */ }
    fs.rmSync(work, { recursive: true, force: true });
  }
}

// The read-only page (no --jobs-dir): no job controls, the POST refused.
async function checkReadOnly(page, url, check) {
  const hidden = await page.$eval('#job-form', f => f.hidden);
  check('without --jobs-dir the page shows no job controls', hidden);
  const u = new URL(url);
  const cookie = 'kalo_ui_token=' + u.searchParams.get('token');
  const r = await request(`http://${u.host}/api/jobs`, 'POST', { Host: u.host, Origin: 'http://' + u.host, Cookie: cookie,
    'Content-Type': 'application/json' }, JSON.stringify({ drive: 0, file: 'x.img' }));
  check('without --jobs-dir a job is refused (403)', r.status === 403, r.status + ' ' + r.text);
}

module.exports = { jobStage, checkReadOnly, parseMapfile };
