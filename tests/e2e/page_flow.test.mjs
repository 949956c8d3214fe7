// The whole page flow in the real app, with the real native side and ffmpeg: drop a clip, edit,
// rendered frame, format tabs, export through the save dialog, back to the editor, an APNG export
// followed by an idle editor, and a cancelled export. Saves a screenshot of each view to docs/screenshots/.
// Run under `dbus-run-session -- xvfb-run -a`.
//
// ZELVO_APP: the test build of zelvo-gif. ZELVO_SCREENSHOTS (optional): where the screenshots go.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { isRunning } from './processes.mjs';
import { Session } from './webdriver.mjs';

const app = process.env.ZELVO_APP;
const here = fileURLToPath(new URL('.', import.meta.url));
const screenshots = process.env.ZELVO_SCREENSHOTS || join(here, '..', '..', 'docs', 'screenshots');

let session;
let fixture;
let clip;
let longClip;
let grainyClip;
let appTemp;

// Written again here rather than imported, so that a fault in the page's own helper shows.
function formatSize(bytes) {
  if (bytes < 1048576) return `${Math.round(bytes / 1024)}\u00a0Ko`;
  return `${(bytes / 1024 / 1024).toFixed(1).replace('.', ',')}\u00a0Mo`;
}

function makeClip(path, source, extra = []) {
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', source, ...extra,
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', '-y', path]);
}

// What the page shows, read in one round trip.
function pageState() {
  return session.execute(`
    const el = (id) => document.getElementById(id);
    const shown = (id) => { const e = el(id); return !e.hidden && e.getClientRects().length > 0; };
    const image = el('frame-preview-image');
    const gif = el('gif-preview');
    return {
      views: { drop: shown('drop-view'), edit: shown('edit-view'), result: shown('result-view') },
      fileName: el('file-name').textContent, fileMeta: el('file-meta').textContent,
      estimate: el('size-estimate').textContent, estimateClass: el('size-estimate').className,
      outputDims: el('output-dims').textContent, selectionInfo: el('selection-info').textContent,
      start: el('start-range').value, end: el('end-range').value,
      renderPressed: el('render-toggle').getAttribute('aria-pressed'),
      frameShown: shown('frame-preview'), frameLoading: el('frame-preview').classList.contains('is-loading'),
      frameSrc: image.getAttribute('src') || '', frameWidth: image.naturalWidth,
      badge: el('frame-badge').textContent,
      gifTab: el('tab-gif').getAttribute('aria-selected'), apngTab: el('tab-apng').getAttribute('aria-selected'),
      gifPanel: shown('gif-panel'), apngPanel: shown('apng-panel'),
      exportLabel: el('export-button').textContent,
      progressShown: shown('progress-block'), progressTitle: el('progress-title').textContent,
      percent: el('progress-percent').textContent,
      doneShown: shown('done-block'), gifInfo: el('gif-info').textContent,
      gifLoaded: gif.complete && gif.naturalWidth > 0, gifWidth: gif.naturalWidth, gifHeight: gif.naturalHeight,
      gifSrc: gif.getAttribute('src') || '',
      resultError: el('result-error').hidden ? '' : el('result-error').textContent,
      dropError: el('drop-error').hidden ? '' : el('drop-error').textContent,
    };`);
}

// Polls the page until `check` holds; fails with the last state seen.
async function waitFor(label, check, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  let state;
  for (;;) {
    state = await pageState();
    if (check(state)) return state;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${label}; page: ${JSON.stringify(state, null, 1)}`);
    await delay(50);
  }
}

// A real pointer click through the driver, which also checks that the element can be clicked.
async function click(id) {
  const found = await session.command('POST', '/element', { using: 'css selector', value: `#${id}` });
  await session.command('POST', `/element/${Object.values(found)[0]}/click`, {});
}

async function screenshot(name) {
  const png = Buffer.from(await session.command('GET', '/screenshot'), 'base64');
  mkdirSync(screenshots, { recursive: true });
  writeFileSync(join(screenshots, name), png);
}

function queueDialogAnswer(path) {
  return session.run("await window.__ZELVO__.invoke('plugin:test|queue_dialog_answers', {answers: [arguments[0]]});", path);
}

function drop(path) {
  return session.run("await window.__ZELVO__.invoke('plugin:test|simulate_drop', {paths: [arguments[0]]});", path);
}

// A number input as a user leaves it: the value, then its change event.
function typeInto(id, value) {
  return session.execute(`
    const input = document.getElementById(arguments[0]);
    input.value = arguments[1];
    input.dispatchEvent(new Event('change', { bubbles: true }));`, id, value);
}

// The first process (if any) whose argument list `match` accepts.
function processWhere(match) {
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    let argv;
    try {
      argv = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;  // gone meanwhile
    }
    if (match(argv)) return pid;
  }
  return null;
}

// An ffmpeg process (if any) of the export into `folder`: the one writing there, or, for an
// export split into parts, a run writing into the app's private temporary directory (under
// `appTemp`): a part or a palette pass, which report "-progress", or the run cutting the
// clip's frames into the parts' files ("-f segment"). Estimates write there too, without either.
function ffmpegWritingInto(folder) {
  return processWhere((argv) => argv[0].endsWith('ffmpeg') &&
    (argv.some((a) => a.startsWith(folder + '/')) ||
     (argv.some((a) => a.startsWith(appTemp + '/')) &&
      (argv.includes('-progress') || argv.includes('segment')))));
}

async function startExportInto(folder, name) {
  await queueDialogAnswer(join(folder, name));
  await click('export-button');
  await waitFor('the result view', (s) => s.views.result, 10000);
  const deadline = Date.now() + 20000;
  while (!ffmpegWritingInto(folder)) {
    assert.ok(Date.now() < deadline, 'ffmpeg never started writing the export');
    await delay(20);
  }
  assert.equal((await pageState()).doneShown, false, 'the export is still running');
}

before(async () => {
  assert.ok(app && existsSync(app), 'ZELVO_APP must name the test build of zelvo-gif');
  fixture = mkdtempSync(join(tmpdir(), 'zelvo-page-e2e-'));
  clip = join(fixture, 'clip.mp4');
  longClip = join(fixture, 'long.mp4');
  grainyClip = join(fixture, 'grainy.mp4');
  makeClip(clip, 'testsrc2=size=640x360:rate=25:duration=6');
  // Small to make, slow to export: the cancel lands while ffmpeg still runs.
  makeClip(longClip, 'testsrc2=size=320x180:rate=25:duration=40', ['-preset', 'ultrafast']);
  // Camera-like grain: its GIF at the editor's settings weighs several Mo.
  makeClip(grainyClip, 'testsrc2=size=640x360:rate=25:duration=5,noise=alls=30:allf=t', ['-preset', 'ultrafast']);
  mkdirSync(join(fixture, 'out'));
  mkdirSync(join(fixture, 'fitted'));
  mkdirSync(join(fixture, 'cancelled'));
  mkdirSync(join(fixture, 'closed'));

  // The app's own temporary folder, so that its export runs are told from any other ffmpeg.
  appTemp = join(fixture, 'tmp');
  mkdirSync(appTemp);
  // Through the wrapper that records how the app ended.
  session = await Session.start({
    binary: join(here, 'record-exit.sh'),
    args: ['--automation'],
    env: { ...process.env, TMPDIR: appTemp, ZELVO_APP: app, ZELVO_EXIT_FILE: join(fixture, 'exit-code') },
  });
  await session.waitForPage();
});

after(async () => {
  // Let the estimates still running for the last clip end before the app goes.
  if (session) {
    try {
      await waitFor('the last estimate', (s) => !s.estimateClass.includes('is-pending'), 30000);
    } catch {
      // the tests already report what went wrong
    }
  }
  await session?.close();
  if (fixture) rmSync(fixture, { recursive: true, force: true });
});

test('the page opens on the drop view', async () => {
  const state = await waitFor('the drop view', (s) => s.views.drop);
  assert.deepEqual(state.views, { drop: true, edit: false, result: false });
  const texts = await session.execute(`return [document.querySelector('.drop-title').textContent,
    document.querySelector('.drop-hint').textContent, document.title];`);
  assert.deepEqual(texts, ['Glisse une vidéo ici', 'ou clique pour en choisir une — MP4, MOV, MKV, WebM, AVI…',
    'ZELVO GIF']);
  await screenshot('drop-view.png');
});

// "Open with" starts the app with the file's path; from a terminal it may be relative. An
// argument that looks like an option is no file.
test('a path given at start opens in the editor as a drop would, relative or not', async () => {
  const started = await Session.start({ binary: app, args: ['--automation', '--no-such-option', relative(process.cwd(), clip)] });
  try {
    await started.waitForPage();
    let shown;
    for (const deadline = Date.now() + 30000; Date.now() < deadline;) {
      shown = await started.execute(`const el = (id) => document.getElementById(id);
        return { edit: !el('edit-view').hidden, name: el('file-name').textContent, meta: el('file-meta').textContent,
          error: el('drop-error').hidden ? '' : el('drop-error').textContent,
          // Chosen, so the local-file origin serves it to the <video>.
          playable: el('video').readyState >= 2 };`);
      if ((shown.edit && shown.meta && shown.playable) || shown.error) break;
      await delay(50);
    }
    assert.deepEqual(shown, { edit: true, name: 'clip.mp4', meta: '640 × 360 · 25\u00a0i/s · 0:06,0', error: '', playable: true });
    await keyboardFlow(started);
  } finally {
    await started.close();
  }
});

// Real key presses through the driver, one after another.
async function pressKeys(on, ...chords) {
  const actions = chords.flatMap((chord) => {
    const keys = [chord].flat();
    return [...keys.map((value) => ({ type: 'keyDown', value })), ...keys.reverse().map((value) => ({ type: 'keyUp', value }))];
  });
  await on.command('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
  await on.command('DELETE', '/actions');
}

const key = { tab: '\uE004', shift: '\uE008', ctrl: '\uE009', enter: '\uE007', end: '\uE010', left: '\uE012', right: '\uE014' };

// The editor from the keyboard alone: Tab walks the controls in reading order with a visible
// focus, the arrows trim, Ctrl+Entrée exports through the save dialog.
async function keyboardFlow(on) {
  await on.execute('document.activeElement.blur();');
  const walked = [];
  for (let i = 0; i < 20; i++) {
    await pressKeys(on, key.tab);
    walked.push(await on.execute(`const e = document.activeElement;
      const ringed = e.closest('.range-dual') ? e.matches(':focus-visible') : getComputedStyle(e).outlineStyle === 'solid';
      return e.id + (ringed ? '' : ' (no focus ring)');`));
  }
  assert.deepEqual(walked, ['back-button', 'playhead-range', 'start-range', 'end-range', 'start-input', 'set-start',
    'play-button', 'render-toggle', 'set-end', 'end-input', 'tab-gif', 'tab-apng', 'width-select', 'fps-range',
    'loop-checkbox', 'colors-range', 'dither-select', 'gif-engine-select', 'size-limit-select', 'export-button']);

  await on.execute("document.getElementById('start-range').focus();");
  await pressKeys(on, [key.shift, key.right], key.right);
  await on.execute("document.getElementById('end-range').focus();");
  await pressKeys(on, [key.shift, key.left], key.left, key.left);
  const selection = await on.execute("return document.getElementById('selection-info').textContent;");
  assert.equal(selection, 'Sélection : 0:01,1 → 0:04,8 (3,7\u00a0s)');

  const output = join(fixture, 'by-keys', 'by-keys.gif');
  mkdirSync(join(fixture, 'by-keys'));
  await on.run("await window.__ZELVO__.invoke('plugin:test|queue_dialog_answers', {answers: [arguments[0]]});", output);
  await pressKeys(on, [key.ctrl, key.enter]);
  let info = '';
  for (let i = 0; i < 600 && !info; i++) {
    info = await on.execute("const done = document.getElementById('done-block'); return done.hidden ? '' : document.getElementById('gif-info').textContent;");
    if (!info) await delay(50);
  }
  assert.match(info, /^by-keys\.gif — /);
  assert.equal(readFileSync(output).subarray(0, 6).toString('latin1'), 'GIF89a');
}

test('a dropped clip opens in the editor with its name, metadata, selection and an estimate', async () => {
  await drop(clip);
  const state = await waitFor('the estimate', (s) => s.views.edit && s.estimate.startsWith('Poids estimé : ≈\u00a0'));
  assert.deepEqual(state.views, { drop: false, edit: true, result: false });
  assert.equal(state.fileName, 'clip.mp4');
  assert.equal(state.fileMeta, '640 × 360 · 25\u00a0i/s · 0:06,0');
  assert.equal(state.selectionInfo, 'Sélection : 0:00,0 → 0:06,0 (6,0\u00a0s)');
  assert.equal(state.outputDims, 'GIF de 480 × 270\u00a0px, 90\u00a0images');
  assert.match(state.estimate, /^Poids estimé : ≈\u00a0\d+(,\d)?\u00a0[KM]o$/);
  assert.equal(state.estimateClass, 'size-estimate');
  assert.equal(state.renderPressed, 'false');
  assert.equal(state.frameShown, false);
  assert.equal(state.dropError, '');
});

test('"Voir le rendu" shows the frame rendered as a GIF, with its badge', async () => {
  // A narrower selection, so that the later checks of an unchanged editor mean something.
  await typeInto('start-input', '1');
  await typeInto('end-input', '4');
  await click('render-toggle');
  const state = await waitFor('the rendered frame',
    (s) => s.frameShown && !s.frameLoading && s.frameSrc.startsWith('data:image/gif;base64,') && s.frameWidth > 0
      && s.estimate.startsWith('Poids estimé'));
  assert.equal(state.renderPressed, 'true');
  assert.equal(state.badge, 'Rendu GIF 480 × 270\u00a0px · cliquer pour revenir à la vidéo');
  assert.equal(state.selectionInfo, 'Sélection : 0:01,0 → 0:04,0 (3,0\u00a0s)');
  assert.equal(state.outputDims, 'GIF de 480 × 270\u00a0px, 45\u00a0images');
});

test('the APNG tab renders a PNG frame and names its export; the GIF tab brings everything back', async () => {
  await click('tab-apng');
  const apng = await waitFor('the APNG frame',
    (s) => s.frameShown && !s.frameLoading && s.frameSrc.startsWith('data:image/png;base64,')
      && s.estimate.startsWith('Poids estimé'));
  assert.equal(apng.exportLabel, "Créer l'APNG");
  assert.deepEqual([apng.gifTab, apng.apngTab, apng.gifPanel, apng.apngPanel], ['false', 'true', false, true]);
  assert.equal(apng.badge, 'Rendu APNG 480 × 270\u00a0px · cliquer pour revenir à la vidéo');
  assert.equal(apng.outputDims, 'APNG de 480 × 270\u00a0px, 45\u00a0images');
  // The picture of the editor: at the default size, with the export button wholly in view.
  const button = await session.execute(`const r = document.getElementById('export-button').getBoundingClientRect();
    return [r.top, r.bottom, innerHeight];`);
  assert.ok(button[0] >= 0 && button[1] <= button[2], `export button at ${button}`);
  await screenshot('edit-view.png');

  await click('tab-gif');
  const gif = await waitFor('the GIF frame again',
    (s) => s.frameShown && !s.frameLoading && s.frameSrc.startsWith('data:image/gif;base64,')
      && s.estimate.startsWith('Poids estimé'));
  assert.equal(gif.exportLabel, 'Créer le GIF');
  assert.deepEqual([gif.gifTab, gif.apngTab, gif.gifPanel, gif.apngPanel], ['true', 'false', true, false]);
  assert.equal(gif.badge, 'Rendu GIF 480 × 270\u00a0px · cliquer pour revenir à la vidéo');
});

let editorBeforeExport;

test('an export through the save dialog ends on the done view with the file as written', async () => {
  editorBeforeExport = await pageState();
  const output = join(fixture, 'out', 'clip.gif');
  await queueDialogAnswer(output);
  await click('export-button');
  const running = await waitFor('the result view', (s) => s.views.result, 10000);
  assert.equal(running.views.edit, false);
  assert.equal(running.progressTitle, 'Création du GIF…');

  const done = await waitFor('the done block', (s) => s.doneShown && (s.gifLoaded || s.resultError !== ''), 60000);
  assert.equal(done.resultError, '');
  assert.equal(done.progressShown, false);
  // The last progress line gives the last frame's time, a little short of the end.
  assert.match(done.percent, /^\d+\u00a0%$/);
  assert.notEqual(done.percent, '0\u00a0%', 'progress events reached the page');
  assert.ok(done.gifLoaded, 'the animation is loaded');
  assert.deepEqual([done.gifWidth, done.gifHeight], [480, 270]);

  const bytes = readFileSync(output);
  assert.equal(bytes.subarray(0, 6).toString('latin1'), 'GIF89a');
  assert.equal(done.gifInfo, `clip.gif — ${formatSize(statSync(output).size)}`);
  assert.deepEqual(readdirSync(join(fixture, 'out')), ['clip.gif'], 'nothing else is left beside it');
  await screenshot('result-view.png');
});

test('"Modifier les réglages" returns to the editor as it was', async () => {
  await click('edit-again-button');
  const state = await waitFor('the editor', (s) => s.views.edit);
  assert.deepEqual(state.views, { drop: false, edit: true, result: false });
  for (const key of ['fileName', 'fileMeta', 'start', 'end', 'selectionInfo', 'outputDims', 'estimate', 'gifTab',
    'apngTab', 'exportLabel', 'renderPressed', 'frameShown', 'frameSrc', 'badge']) {
    assert.deepEqual(state[key], editorBeforeExport[key], key);
  }
});

// WebKit drops the JavaScript context that carries the page's calls after 10 s without one, and
// makes a new one for the next call: the idle editor and the calls after it cross that change.
test('after an APNG export and "Modifier les réglages", the editor outlives 15 s of idle and still answers', async () => {
  const appPath = realpathSync(app);
  const appPid = processWhere((argv) => argv[0] === app || argv[0] === appPath);
  assert.ok(appPid, 'the app process is found');
  await click('tab-apng');
  await waitFor('the APNG frame', (s) => s.frameShown && !s.frameLoading && s.frameSrc.startsWith('data:image/png;base64,')
    && s.estimate.startsWith('Poids estimé'));
  const output = join(fixture, 'out', 'clip.png');
  await queueDialogAnswer(output);
  await click('export-button');
  await waitFor('the result view', (s) => s.views.result, 10000);
  const done = await waitFor('the APNG', (s) => s.doneShown && !s.progressShown && (s.gifLoaded || s.resultError !== ''), 60000);
  assert.equal(done.resultError, '');
  assert.deepEqual([done.gifWidth, done.gifHeight], [480, 270]);
  const bytes = readFileSync(output);
  assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG');
  assert.ok(bytes.indexOf('acTL') > 0 && bytes.indexOf('acTL') < bytes.indexOf('IDAT'), 'an animated PNG');

  await click('edit-again-button');
  await waitFor('the editor', (s) => s.views.edit);
  await delay(15000);
  assert.ok(isRunning(appPid), 'the app is still running');
  await click('tab-gif');
  const gif = await waitFor('a GIF frame and an estimate after the idle',
    (s) => s.frameShown && !s.frameLoading && s.frameSrc.startsWith('data:image/gif;base64,')
      && s.estimate.startsWith('Poids estimé : ≈\u00a0'), 30000);
  assert.equal(gif.exportLabel, 'Créer le GIF');
});

// The size limit, read in the same round trip as the estimate.
function limitState() {
  return session.execute(`
    const el = (id) => document.getElementById(id);
    return {
      estimate: el('size-estimate').textContent, estimateClass: el('size-estimate').className,
      status: el('size-limit-status').hidden ? '' : el('size-limit-status').textContent,
      fitShown: !el('fit-button').hidden, fitBusy: el('fit-button').disabled,
      fps: el('fps-range').value, colors: el('colors-range').value, width: el('width-select').value,
      customWidth: el('custom-width-input').value,
      // The done block of an earlier export stays in the hidden result view: only this one counts.
      done: !el('result-view').hidden && !el('done-block').hidden && el('progress-block').hidden,
      gifInfo: el('gif-info').textContent,
      fitNote: el('fit-note').hidden ? '' : el('fit-note').textContent,
      resultError: el('result-error').hidden ? '' : el('result-error').textContent,
    };`);
}

async function waitForLimit(label, check, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const state = await limitState();
    if (check(state)) return state;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${label}; page: ${JSON.stringify(state, null, 1)}`);
    await delay(100);
  }
}

function chooseLimit(value) {
  return session.execute(`
    const select = document.getElementById('size-limit-select');
    select.value = arguments[0];
    select.dispatchEvent(new Event('change', { bubbles: true }));`, value);
}

test('with "Poids maximal" at 2 Mo, "Ajuster" finds settings that fit and the export stays under 2 Mo of 1,048,576 bytes', async () => {
  await drop(grainyClip);
  await waitFor('the grainy clip', (s) => s.fileName === 'grainy.mp4' && s.estimate.startsWith('Poids estimé : ≈\u00a0'), 60000);
  await chooseLimit('2');
  const over = await waitForLimit('the verdict', (s) => s.status !== '', 5000);
  assert.match(over.status, /^dépasse 2\u00a0Mo de \d+(,\d)?\u00a0[KM]o$/);
  assert.ok(over.fitShown, 'the Ajuster button is shown');

  await click('fit-button');
  const fitted = await waitForLimit('the fitted settings', (s) => !s.fitBusy && s.status !== '' && !s.estimateClass.includes('is-pending'), 120000);
  assert.equal(fitted.status, 'tient dans 2\u00a0Mo');
  assert.ok(Number(fitted.colors) < 256 || Number(fitted.fps) < 15 || fitted.width !== '480', 'a setting went down');
  await screenshot('size-limit.png');

  const output = join(fixture, 'fitted', 'grainy.gif');
  await queueDialogAnswer(output);
  await click('export-button');
  const done = await waitForLimit('the export', (s) => s.done, 120000);
  assert.equal(done.resultError, '');
  const size = statSync(output).size;
  assert.ok(size <= 2 * 1048576, `the file weighs ${size} bytes`);
  assert.equal(readFileSync(output).subarray(0, 6).toString('latin1'), 'GIF89a');
  assert.equal(done.gifInfo, `grainy.gif — ${formatSize(size)}`);
  assert.deepEqual(readdirSync(join(fixture, 'fitted')), ['grainy.gif']);

  await click('edit-again-button');
  await waitFor('the editor again', (s) => s.views.edit);
  await chooseLimit('none');
});

test('at 960 × 720, "Autre…" keeps the "Poids maximal" select whole, and a refused entry says why', async () => {
  await session.command('POST', '/window/rect', { width: 960, height: 720 });
  await drop(clip);
  await waitFor('the clip', (s) => s.fileName === 'clip.mp4' && s.views.edit);
  await chooseLimit('custom');
  await typeInto('custom-limit-input', 'abc');
  const layout = await session.execute(`
    const box = (id) => { const r = document.getElementById(id)?.getBoundingClientRect();
      return r && { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width }; };
    const select = document.getElementById('size-limit-select');
    // The width the select needs for its longest choice, measured on a copy left free to size.
    const free = select.cloneNode(true);
    free.removeAttribute('id');
    free.style.cssText = 'position: absolute; visibility: hidden; width: auto; min-width: 0; flex: none;';
    document.body.append(free);
    const needed = free.getBoundingClientRect().width;
    free.remove();
    return { inner: [innerWidth, innerHeight], select: box('size-limit-select'), needed,
      settings: box('size-limit-select').right <= document.querySelector('.settings').getBoundingClientRect().right,
      input: box('custom-limit-input'), error: box('custom-limit-error'),
      errorText: document.getElementById('custom-limit-error')?.textContent,
      fitShown: !document.getElementById('fit-button').hidden,
      button: box('export-button'), estimate: box('size-estimate') };`);
  assert.deepEqual(layout.inner, [960, 720]);
  assert.ok(layout.select.width >= layout.needed, `the select is ${layout.select.width} px wide, its choices need ${layout.needed}`);
  assert.ok(layout.settings, 'the select stays inside the settings column');
  assert.ok(layout.input.top >= layout.select.bottom && layout.input.width > 40, JSON.stringify(layout));
  assert.equal(layout.errorText, "« abc » n'est pas un poids : écris un nombre de Mo, par exemple 2,5.");
  assert.equal(layout.fitShown, false, 'no "Ajuster" without a limit taken');
  for (const part of ['button', 'estimate', 'error']) {
    assert.ok(layout[part].top >= 0 && layout[part].bottom <= 720, `${part} ${JSON.stringify(layout[part])}`);
  }
  // The view paints the changes on its next frame.
  await delay(300);
  await screenshot('size-limit-custom.png');
  await chooseLimit('none');
});

test('when even the lightest settings exceed the limit, the export button says so and stays in view', async () => {
  await session.command('POST', '/window/rect', { width: 960, height: 720 });
  await drop(clip);
  await waitFor('the clip', (s) => s.fileName === 'clip.mp4' && s.views.edit);
  await chooseLimit('custom');
  await typeInto('custom-limit-input', '0,01');
  await waitForLimit('the verdict', (s) => s.status.startsWith('dépasse'), 30000);
  await click('fit-button');
  const doomed = await waitForLimit('the floors', (s) => !s.fitBusy && s.status.startsWith('Même au minimum'), 60000);
  assert.match(doomed.status, /^Même au minimum : ≈\u00a0\d+(,\d)?\u00a0[KM]o\. Raccourcis la sélection\.$/);
  const button = await session.execute(`
    const b = document.getElementById('export-button');
    const r = b.getBoundingClientRect();
    return { text: b.textContent, top: r.top, bottom: r.bottom, height: r.height,
      line: parseFloat(getComputedStyle(b).lineHeight) || 20 };`);
  assert.equal(button.text, 'Créer le GIF quand même (plus de 0,01\u00a0Mo)');
  assert.ok(button.top >= 0 && button.bottom <= 720, JSON.stringify(button));
  await delay(300);
  await screenshot('size-limit-doomed.png');
  await chooseLimit('none');
  assert.equal((await pageState()).exportLabel, 'Créer le GIF');
});

test('a cancelled export returns to the editor and leaves no file behind', async () => {
  await drop(longClip);
  const loaded = await waitFor('the long clip', (s) => s.fileName === 'long.mp4' && s.views.edit);
  assert.equal(loaded.fileMeta, '320 × 180 · 25\u00a0i/s · 0:40,0');

  const folder = join(fixture, 'cancelled');
  await startExportInto(folder, 'long.gif');

  await click('cancel-button');
  const back = await waitFor('the editor after the cancel', (s) => s.views.edit, 15000);
  assert.deepEqual(back.views, { drop: false, edit: true, result: false });
  assert.equal(back.fileName, 'long.mp4');
  assert.equal(back.resultError, '');
  assert.deepEqual(readdirSync(folder), [], 'no file, hidden or not, is left in the destination folder');
  for (let i = 0; i < 100 && ffmpegWritingInto(folder); i++) await delay(50);
  assert.equal(ffmpegWritingInto(folder), null, 'the export ffmpeg is gone');
});

// Last: it ends the app.
test('closing the window during an export leaves no file and no ffmpeg behind', async () => {
  const folder = join(fixture, 'closed');
  writeFileSync(join(folder, 'long.gif'), 'an earlier export');
  await startExportInto(folder, 'long.gif');

  const appPath = realpathSync(app);
  const appPid = processWhere((argv) => argv[0] === app || argv[0] === appPath);
  assert.ok(appPid, 'the app process is found');
  await session.command('DELETE', '/window');
  // A loaded machine may take WebKit a while to close the window; the point is what is left.
  for (let i = 0; i < 600 && isRunning(appPid); i++) await delay(50);
  assert.equal(isRunning(appPid), false, 'the app has ended');
  // The export still running answers its call as the app ends: that must not kill the app.
  const exitFile = join(fixture, 'exit-code');
  const code = () => (existsSync(exitFile) ? readFileSync(exitFile, 'utf8').trim() : '');
  for (let i = 0; i < 100 && code() === ''; i++) await delay(100);
  assert.equal(code(), '0', 'the app ended with exit code 0');

  // An ffmpeg left running would die of SIGPIPE soon after, leaving its partial file; give it time.
  await delay(1000);
  assert.equal(ffmpegWritingInto(folder), null, 'the export ffmpeg is gone');
  assert.deepEqual(readdirSync(folder), ['long.gif'], 'no partial file is left in the destination folder');
  assert.equal(readFileSync(join(folder, 'long.gif'), 'utf8'), 'an earlier export');
});
