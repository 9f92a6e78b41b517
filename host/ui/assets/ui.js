// kalo ui's page: the tree of the plug-in's item and drives, the selected
// drive's or partition's details with the disk drawn to scale, and a
// sector viewer. Every text from a drive (names, labels, bytes) goes into
// the page as text nodes or attribute values, never as markup.
'use strict';

const state = { texts: {}, tree: null, drive: null, partition: null, lba: 0, sectors: 0 };
const barWidth = 1000;

function $(id) { return document.getElementById(id); }

function t(key, ...args) {
  let text = state.texts[key] || key;
  args.forEach((a, i) => { text = text.split('%' + (i + 1) + '%').join(String(a)); });
  return text;
}

// An element with attributes and children (strings become text nodes).
function el(tag, attributes, ...children) {
  const node = tag === 'svg' || tag === 'rect' || tag === 'text' || tag === 'title'
    ? document.createElementNS('http://www.w3.org/2000/svg', tag) : document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, String(value));
  for (const child of children) node.append(typeof child === 'string' ? document.createTextNode(child) : child);
  return node;
}

async function getJSON(path) {
  const response = await fetch(path, { credentials: 'same-origin' });
  const doc = await response.json();
  if (!response.ok) throw new Error(doc.error || String(response.status));
  return doc;
}

function humanSize(bytes) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
  let value = bytes, unit = 0;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit++; }
  return unit === 0 ? bytes + ' B' : value.toFixed(1) + ' ' + units[unit];
}

function driveLabel(d) { return t('drive_n', d.index) + ': ' + (d.name === null ? t('no_name') : d.name); }

function partitionLabel(p) {
  const what = p.name || p.type_name || p.type;
  return (p.number ? '#' + p.number : '–') + ' ' + what;
}

// --- the tree --------------------------------------------------------------

function treeItem(kind, labelChildren, data) {
  const label = el('span', { class: 'label', tabindex: '0' }, ...labelChildren);
  const item = el('li', { role: 'treeitem', 'data-kind': kind, 'aria-selected': 'false' }, label);
  for (const [name, value] of Object.entries(data)) item.dataset[name] = value;
  return item;
}

function partitionItems(d) {
  const group = el('ul', { role: 'group' });
  (d.layout ? d.layout.partitions : []).forEach((p, i) => {
    const item = treeItem('partition', [partitionLabel(p), el('span', { class: 'meta' }, humanSize(p.length))],
      { drive: d.index, partition: i });
    group.append(item);
  });
  return group;
}

function driveItem(d) {
  const meta = d.readable ? humanSize(d.size) + ', ' + t('sectors_of', d.sector_size) : t('unreadable');
  const item = treeItem('drive', [driveLabel(d), el('span', { class: d.readable ? 'meta' : 'meta unreadable' }, meta)],
    { drive: d.index });
  if (d.readable) item.append(partitionItems(d));
  return item;
}

function showTree(tree) {
  const root = treeItem('item', [el('img', { src: '/icons/' + encodeURIComponent(tree.item.icon), alt: '',
    title: tree.item.icon }), tree.item.name], {});
  root.setAttribute('aria-expanded', 'true');
  const group = el('ul', { role: 'group' });
  tree.drives.forEach(d => group.append(driveItem(d)));
  root.append(group);
  $('tree').replaceChildren(root);
  $('mode').textContent = tree.mode;
}

function select(item) {
  document.querySelectorAll('#tree li[aria-selected="true"]').forEach(n => n.setAttribute('aria-selected', 'false'));
  item.setAttribute('aria-selected', 'true');
  if (item.dataset.kind === 'item') return;
  const d = state.tree.drives.find(x => String(x.index) === item.dataset.drive);
  const p = item.dataset.partition === undefined ? null : d.layout.partitions[Number(item.dataset.partition)];
  showSelection(d, p);
}

// --- details and the bar -----------------------------------------------------

function row(name, value) { return el('tr', {}, el('th', {}, name), el('td', {}, String(value))); }

function driveRows(d) {
  const rows = [row(t('name'), d.name === null ? t('no_name') : d.name),
    row(t('size'), t('bytes_n', d.size) + ' (' + humanSize(d.size) + ')'), row(t('sector_size'), t('bytes_n', d.sector_size))];
  const l = d.layout;
  if (!l) return rows.concat([row(t('style'), t('layout_error', d.layout_error || ''))]);
  rows.push(row(t('style'), l.style === 'raw' ? t('raw_disk') : l.style.toUpperCase()));
  if (l.signature) rows.push(row(t('signature'), l.signature));
  if (l.disk_id) rows.push(row(t('disk_guid'), l.disk_id));
  if (l.style === 'gpt') rows.push(row(t('usable'), t('bytes_n', l.usable_length) + ' @ ' + l.usable_offset));
  if (l.style !== 'raw' && l.partitions.length === 0) rows.push(row(t('style'), t('no_partitions')));
  return rows;
}

function partitionRows(d, p) {
  const rows = [row(t('start'), t('bytes_n', p.start) + ' (LBA ' + p.start / d.sector_size + ')'),
    row(t('length'), t('bytes_n', p.length) + ' (' + humanSize(p.length) + ')'),
    row(t('type'), p.type + (p.type_name ? ' ' + p.type_name : '') + (p.container ? ' ' + t('container') : ''))];
  if (p.past_end) rows.push(row('', t('past_end')));
  if (d.layout.style === 'gpt') {
    rows.push(row(t('name'), p.name), row(t('guid'), p.id));
    rows.push(row(t('attributes'), p.attributes + (p.attribute_names.length ? ' (' + p.attribute_names.join(', ') + ')' : '')));
  } else {
    rows.push(row(t('boot'), p.boot ? '*' : '-'));
  }
  return rows;
}

// Each partition a segment as wide as its share of the disk; containers
// (an extended partition, the links of its chain) outlined around them.
function bar(d, picked) {
  const svg = el('svg', { viewBox: `0 0 ${barWidth} 40`, role: 'img', 'aria-label': t('bar') });
  svg.append(el('rect', { class: 'disk', x: 0, y: 4, width: barWidth, height: 32 }));
  const scale = x => x / d.size * barWidth;
  for (const p of d.layout.partitions) {
    const x = scale(p.start), width = Math.max(scale(Math.min(p.length, d.size - Math.min(p.start, d.size))), 0.5);
    const attributes = { x: x.toFixed(3), width: width.toFixed(3), 'data-start': p.start, 'data-length': p.length,
      'data-number': p.number };
    if (p.container) {
      svg.append(el('rect', { ...attributes, class: 'container', y: 2, height: 36 }, el('title', {}, partitionLabel(p))));
      continue;
    }
    svg.append(el('rect', { ...attributes, class: p === picked ? 'segment picked' : 'segment', y: 8, height: 24 },
      el('title', {}, partitionLabel(p) + ', ' + humanSize(p.length))));
    if (width > 18) svg.append(el('text', { x: (x + width / 2).toFixed(3), y: 24 }, String(p.number)));
  }
  return svg;
}

function showSelection(d, p) {
  state.drive = d;
  state.partition = p;
  $('hint').hidden = true;
  $('details').hidden = false;
  $('details-title').textContent = p ? driveLabel(d) + ' – ' + t('partition_n', p.number || '–') : driveLabel(d);
  $('details-table').replaceChildren(...(p ? partitionRows(d, p) : driveRows(d)));
  $('bar-title').textContent = t('bar');
  $('bar').replaceChildren(d.layout && d.layout.partitions.length ? bar(d, p) : '');
  if (!d.readable) { $('sectors').hidden = true; return; }
  $('sectors').hidden = false;
  state.sectors = Math.floor(d.size / d.sector_size);
  $('sector-count').textContent = t('of_n', state.sectors - 1);
  fillJumps(d);
  showSector(p ? p.start / d.sector_size : 0);
}

// --- the sector viewer -----------------------------------------------------

function fillJumps(d) {
  const options = [[0, t('jump_mbr')]];
  const l = d.layout;
  if (l && l.style === 'gpt') options.push([1, t('jump_gpt')], [state.sectors - 1, t('jump_gpt_backup')]);
  for (const p of (l ? l.partitions : [])) {
    const lba = p.start / d.sector_size;
    if (p.container) options.push([lba, t('jump_ebr', lba)]);
    else options.push([lba, t('jump_partition', p.number)]);
  }
  $('jump').replaceChildren(el('option', { value: '' }, '…'),
    ...options.map(([lba, text]) => el('option', { value: lba }, text)));
}

function hexLines(hex, offset) {
  const lines = [];
  for (let at = 0; at < hex.length / 2; at += 16) {
    const bytes = [];
    let text = '';
    for (let i = at; i < Math.min(at + 16, hex.length / 2); i++) {
      const b = parseInt(hex.substr(2 * i, 2), 16);
      bytes.push(hex.substr(2 * i, 2));
      text += b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.';
    }
    lines.push((offset + at).toString(16).padStart(10, '0') + '  ' + bytes.slice(0, 8).join(' ') + '  ' +
      bytes.slice(8).join(' ') + '  |' + text + '|');
  }
  return lines.join('\n');
}

function fieldTable(fields) {
  return el('table', {}, el('tr', {}, el('th', {}, t('field')), el('th', {}, t('offset')), el('th', {}, t('value'))),
    ...fields.map(f => el('tr', {}, el('td', {}, f.name), el('td', {}, String(f.offset)),
      el('td', { class: 'value' }, String(f.value)))));
}

function showRecord(record) {
  if (!record) { $('fields').replaceChildren(); return; }
  const parts = [el('h3', {}, t('fields') + ': ' + t('kind_' + record.kind)), fieldTable(record.fields)];
  for (const slot of record.slots || [])
    parts.push(el('h4', {}, t('slot_n', slot.slot) + (slot.type_name ? ' – ' + slot.type_name : '')), fieldTable(slot.fields));
  $('fields').replaceChildren(...parts);
}

async function showSector(lba) {
  const d = state.drive;
  lba = Math.max(0, Math.min(Math.floor(lba), state.sectors - 1));
  state.lba = lba;
  $('lba').value = lba;
  try {
    const doc = await getJSON(`/api/drives/${d.index}/sectors?lba=${lba}&count=1`);
    if (state.drive !== d || state.lba !== lba) return;  // another sector was asked for meanwhile
    $('sector-error').hidden = true;
    $('hex').textContent = hexLines(doc.hex, doc.offset);
    $('hex').dataset.lba = lba;
    showRecord(doc.records[0]);
  } catch (e) {
    $('sector-error').hidden = false;
    $('sector-error').textContent = t('read_error', e.message);
  }
}

function page(step) { if (state.drive) showSector(state.lba + step); }

function onKey(event) {
  if (!state.drive || event.target.tagName === 'INPUT' || event.target.tagName === 'SELECT') return;
  const steps = { PageDown: 1, ']': 1, PageUp: -1, '[': -1 };
  if (event.key in steps) { page(steps[event.key]); event.preventDefault(); }
  if (event.key === 'Home') { showSector(0); event.preventDefault(); }
}


// --- jobs ------------------------------------------------------------------------

const cellClasses = { '+': 's-finished', '?': 's-non-tried', '*': 's-non-trimmed', '/': 's-non-scraped', '-': 's-bad' };

function showPicture(picture) {
  const box = $('job-map-picture');
  if (!picture) { box.replaceChildren(); return; }
  const cells = Array.from(picture.cells).filter(c => c in cellClasses)
    .map(c => el('span', { class: cellClasses[c], 'data-status': c }));
  box.replaceChildren(...cells);
  box.setAttribute('aria-label', t('job_rescued', humanSize(picture.rescued), humanSize(picture.end - picture.start)));
}

function showJob(doc) {
  const job = doc.job;
  $('job-stop').disabled = !(job && job.running);
  $('job-start').disabled = !doc.enabled || Boolean(job && job.running);
  if (!job) return false;
  $('job-status').hidden = false;
  $('job-title').textContent = t(job.kind === 'rescue' ? 'job_rescue_of' : 'job_image_of', job.drive, job.file);
  $('job-state').textContent = t('job_state_' + job.state);
  document.body.dataset.jobState = job.state;
  const done = job.picture ? job.picture.rescued : job.read || 0;
  $('job-progress').textContent = t('job_done', humanSize(done), humanSize(job.total),
    (job.total ? (100 * done / job.total).toFixed(1) : '100') + '%');
  $('job-message').textContent = job.message || '';
  showPicture(job.picture);
  $('job-screen').textContent = (job.screen || []).join('\n');
  const digests = job.result && job.result.digests ? Object.entries(job.result.digests) : [];
  $('job-digests').textContent = digests.map(([k, v]) => k + ' ' + v).join('  ');
  return job.running;
}

async function watchJob() {
  try {
    const running = showJob(await getJSON('/api/jobs'));
    if (running) setTimeout(watchJob, 500);
  } catch (e) {
    $('job-error').hidden = false;
    $('job-error').textContent = String(e.message);
  }
}

async function postJSON(path, doc) {
  const response = await fetch(path, {
    method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(doc),
  });
  const answer = await response.json();
  if (!response.ok && response.status !== 409) throw new Error(answer.error || String(response.status));
  if (response.status === 409 && answer.error) throw new Error(answer.error);
  return answer;
}

async function startJob(event) {
  event.preventDefault();
  $('job-error').hidden = true;
  const rescue = $('job-kind').value === 'rescue';
  const order = {
    drive: Number($('job-drive').value), file: $('job-file').value, overwrite: $('job-overwrite').checked,
    hashes: Array.from(document.querySelectorAll('input[name="hash"]:checked'), c => c.value),
  };
  if (rescue) order.map = $('job-map').value;
  try {
    await postJSON('/api/jobs', order);
    watchJob();
  } catch (e) {
    $('job-error').hidden = false;
    $('job-error').textContent = t('job_refused', e.message);
  }
}

async function stopJob() {
  try { await postJSON('/api/jobs/stop', {}); } catch (e) { /* it ended already */ }
  watchJob();
}

async function setUpJobs(tree) {
  const doc = await getJSON('/api/jobs');
  $('jobs-note').textContent = doc.enabled ? t('jobs_folder', doc.folder) : t('jobs_read_only');
  $('job-form').hidden = !doc.enabled;
  const drives = tree.drives.filter(d => d.readable);
  $('job-drive').replaceChildren(...drives.map(d => el('option', { value: d.index }, driveLabel(d))));
  if (showJob(doc)) watchJob();
}

function setJobTexts() {
  $('jobs-title').textContent = t('jobs');
  $('job-drive-label').textContent = t('job_drive');
  $('job-kind-label').textContent = t('job_kind');
  $('job-kind-rescue').textContent = t('job_kind_rescue');
  $('job-kind-image').textContent = t('job_kind_image');
  $('job-file-label').textContent = t('job_file');
  $('job-map-label').textContent = t('job_map');
  $('job-hashes-label').textContent = t('job_hashes');
  $('job-overwrite-label').textContent = t('job_overwrite');
  $('job-start').textContent = t('job_start');
  $('job-stop').textContent = t('job_stop');
  $('job-form').addEventListener('submit', startJob);
  $('job-stop').addEventListener('click', stopJob);
  $('job-kind').addEventListener('change', () => { $('job-map-field').hidden = $('job-kind').value !== 'rescue'; });
}

// --- start ---------------------------------------------------------------------

function setStaticTexts() {
  $('hint').textContent = t('select_hint');
  $('sectors-title').textContent = t('sectors');
  $('sector-label').textContent = t('sector');
  $('previous').textContent = t('previous');
  $('next').textContent = t('next');
  $('show').textContent = t('show');
  $('jump-label').textContent = t('jump');
  $('keys').textContent = t('keys');
}

function wire() {
  $('tree').addEventListener('click', e => { const item = e.target.closest('li'); if (item) select(item); });
  $('tree').addEventListener('keydown', e => {
    if (e.key === 'Enter' || e.key === ' ') { const item = e.target.closest('li'); if (item) { select(item); e.preventDefault(); } }
  });
  $('previous').addEventListener('click', () => page(-1));
  $('next').addEventListener('click', () => page(1));
  $('show').addEventListener('click', () => showSector(Number($('lba').value)));
  $('lba').addEventListener('keydown', e => { if (e.key === 'Enter') showSector(Number($('lba').value)); });
  $('jump').addEventListener('change', () => { if ($('jump').value !== '') showSector(Number($('jump').value)); });
  document.addEventListener('keydown', onKey);
}

async function start() {
  wire();
  try {
    state.texts = await getJSON('/api/texts');
    setStaticTexts();
    state.tree = await getJSON('/api/tree');
    showTree(state.tree);
    setJobTexts();
    await setUpJobs(state.tree);
    document.body.dataset.ready = 'true';
  } catch (e) {
    $('hint').textContent = String(e.message);
  }
}

start();
