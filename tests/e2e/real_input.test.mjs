// The page on real input, in the real app with the real native side and ffmpeg: image files as
// sources, the layout at the smallest and the default window size, the trim handles under the
// real pointer, typed times, per-video frame rates, errors where the user looks and playback at
// the file's end. Run under `dbus-run-session -- xvfb-run -a`.
//
// ZELVO_APP: the test build of zelvo-gif. ZELVO_POINTER (optional): the real-pointer helper.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readdirSync, readFileSync, realpathSync, renameSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { promisify } from 'node:util';

import { isRunning } from './processes.mjs';
import { Session } from './webdriver.mjs';

const app = process.env.ZELVO_APP;
const pointer = process.env.ZELVO_POINTER;

let session;
let fixture;
const files = {};

function ffmpeg(...args) {
  execFileSync('ffmpeg', ['-v', 'error', ...args, '-y']);
}

const state = () => session.execute(`
  const el = (id) => document.getElementById(id);
  const shown = (id) => { const e = el(id); return !e.hidden && e.getClientRects().length > 0; };
  const image = el('source-image');
  const video = el('video');
  return {
    views: { drop: shown('drop-view'), edit: shown('edit-view'), result: shown('result-view') },
    fileName: el('file-name').textContent, estimate: el('size-estimate').textContent,
    estimateClass: el('size-estimate').className, outputDims: el('output-dims').textContent,
    start: Number(el('start-range').value), end: Number(el('end-range').value),
    fps: el('fps-range').value, fpsMax: el('fps-range').max, fpsShown: el('fps-value').textContent,
    imageShown: shown('source-image'), imageSrc: image.getAttribute('src') || '',
    imageWidth: image.complete ? image.naturalWidth : 0,
    videoShown: shown('video'), videoSrc: video.getAttribute('src') || '', videoPaused: video.paused,
    videoTime: video.currentTime, fallback: shown('video-fallback'),
    frameShown: shown('frame-preview'), renderPressed: el('render-toggle').getAttribute('aria-pressed'),
    frameWidth: el('frame-preview-image').complete ? el('frame-preview-image').naturalWidth : 0,
    editError: shown('edit-error') ? el('edit-error').textContent : '',
    dropError: shown('drop-error') ? el('drop-error').textContent : '',
  };`);

async function waitFor(label, check, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await state();
    if (check(last)) return last;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${label}; page: ${JSON.stringify(last, null, 1)}`);
    await delay(50);
  }
}

async function element(selector) {
  const found = await session.command('POST', '/element', { using: 'css selector', value: selector });
  return Object.values(found)[0];
}

async function click(id) {
  await session.command('POST', `/element/${await element(`#${id}`)}/click`, {});
}

// Types over a field's text with the keyboard, key by key, then leaves it with Tab.
async function typeInto(id, text) {
  await click(id);
  await session.execute('document.getElementById(arguments[0]).select();', id);
  const keys = [...text, '\uE004'].flatMap((value) => [{ type: 'keyDown', value }, { type: 'keyUp', value }]);
  await session.command('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: keys }] });
  await session.command('DELETE', '/actions');
}

function drop(path) {
  return session.run("await window.__ZELVO__.invoke('plugin:test|simulate_drop', {paths: [arguments[0]]});", path);
}

// A page that spins answers nothing, so every step that could meet it is raced against a clock.
async function answersWithin(label, step, ms = 1000) {
  const begun = Date.now();
  const late = delay(ms + 4000).then(() => assert.fail(`${label}: the page did not answer`));
  await Promise.race([step(), late]);
  const took = Date.now() - begun;
  assert.ok(took < ms, `${label}: the page answered in ${took} ms`);
}

const roundTrip = () => session.execute('return 1;');

async function openInEditor(path, name) {
  await drop(path);
  return waitFor(`${name} in the editor`,
    (s) => s.views.edit && s.fileName === name && s.estimate.startsWith('Poids estimé'));
}

function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return null;
  }
}

function descendantsOf(root) {
  const pids = readdirSync('/proc').filter((name) => /^\d+$/.test(name)).map(Number);
  const found = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const pid of pids) {
      if (!found.has(pid) && found.has(parentOf(pid))) {
        found.add(pid);
        grew = true;
      }
    }
  }
  found.delete(root);
  return [...found];
}

before(async () => {
  assert.ok(app && existsSync(app), 'ZELVO_APP must name the test build of zelvo-gif');
  fixture = mkdtempSync(join(tmpdir(), 'zelvo-input-e2e-'));
  const at = (name) => (files[name] = join(fixture, name));
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=32x32:rate=10:duration=1', at('tiny.gif'));
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=10:duration=2', at('large.gif'));
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=1', '-frames:v', '1', at('still.png'));
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=160x120:rate=10:duration=1', '-plays', '0', '-f', 'apng',
    at('anim.apng'));
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=160x120:rate=10:duration=1,format=rgba,colorchannelmixer=aa=0.5',
    '-plays', '0', '-f', 'apng', at('sticker.apng'));
  const x264 = ['-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart'];
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=6', ...x264,
    at('un clip au nom assez long pour pousser la barre d’outils jusqu’au bout.mp4'));
  files.clip = files['un clip au nom assez long pour pousser la barre d’outils jusqu’au bout.mp4'];
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=10:duration=4', ...x264, at('ten.mp4'));
  ffmpeg('-f', 'lavfi', '-i', 'sine=duration=2', '-c:a', 'aac', at('voice.mp4'));
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=160x120:rate=10:duration=1,format=yuva420p,colorchannelmixer=aa=0.5',
    '-c:v', 'libvpx-vp9', '-pix_fmt', 'yuva420p', '-deadline', 'realtime', at('sticker.webm'));
  // H.264 and sound in AVI: WebKit plays the sound, but never shows a picture nor reports an
  // error (without the sound it reports one).
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=10:duration=3', '-f', 'lavfi', '-i',
    'sine=duration=3', '-c:v', 'libx264', '-bf', '0', '-pix_fmt', 'yuv420p', '-c:a', 'pcm_s16le',
    at('camera.avi'));
  execFileSync('sh', ['-c', `echo notes > "${at('notes.txt')}"`]);
  copyFileSync(files.clip, at('moved.mp4'));

  session = await Session.start({ binary: app, args: ['--automation'] });
  await session.waitForPage();
});

after(async () => {
  // A page that hangs may keep the session from closing: the driver then goes by force.
  await Promise.race([session?.close(), delay(15000).then(() => session?.driver.kill('SIGKILL'))]);
  if (fixture) rmSync(fixture, { recursive: true, force: true });
});

test('each image kind shows as an image in the stage, and the page answers at once afterwards', async () => {
  const images = [['tiny.gif', 32], ['large.gif', 320], ['still.png', 320], ['anim.apng', 160]];
  for (const [name, width] of images) {
    const shown = await openInEditor(files[name], name);
    const loaded = await waitFor(`${name} drawn`, (s) => s.imageWidth > 0, 5000);
    assert.deepEqual([shown.imageShown, shown.videoShown, shown.videoSrc], [true, false, ''], name);
    assert.equal(loaded.imageWidth, width, name);
    // Animations run for a while, as when a user looks at them, before the page is used again.
    await delay(1500);

    await answersWithin(`${name}, "← Autre vidéo"`, () => click('back-button'));
    await answersWithin(`${name}, then the page`, roundTrip);
    const back = await state();
    assert.deepEqual(back.views, { drop: true, edit: false, result: false }, name);
    assert.equal(back.imageSrc, '', `${name}: no picture is left behind`);

    await openInEditor(files[name], name);
    await delay(1500);
    await answersWithin(`${name}, a new drop`, () => drop(files['ten.mp4']));
    await answersWithin(`${name}, then the page`, roundTrip);
    const next = await waitFor('the next video', (s) => s.fileName === 'ten.mp4' && s.videoShown);
    assert.deepEqual([next.imageShown, next.imageSrc], [false, ''], `${name}: no stale picture`);
    assert.ok(next.videoSrc.startsWith('http://127.0.0.1:'), name);
  }
});

// ffmpeg's own VP9 decoder drops the alpha; the probe decodes with libvpx, which keeps it.
test('a transparent VP9 sticker opens on the checkerboard, its transparency kept in the APNG', async () => {
  await openInEditor(files['sticker.webm'], 'sticker.webm');
  await click('tab-apng');
  const seen = await session.execute(`
    const el = (id) => document.getElementById(id);
    return { checkerboard: el('video').parentElement.classList.contains('has-alpha'),
      badge: !el('alpha-badge').hidden, status: el('alpha-status').textContent };`);
  assert.deepEqual([seen.checkerboard, seen.badge], [true, true], JSON.stringify(seen));
  assert.match(seen.status, /Transparence détectée/);
  // WebKit draws the video itself opaque: the editor opens on the rendered frame, which lets
  // the checkerboard through.
  await waitFor('the rendered frame', (s) => s.frameShown && s.renderPressed === 'true' && s.frameWidth > 0, 20000);
  // The frame as it stands once the latest one asked for has decoded. The sticker is half
  // transparent throughout: so must every pixel of its frame be.
  await delay(1000);
  const alpha = await session.run(`
    const image = document.getElementById('frame-preview-image');
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
    let seeThrough = 0;
    for (let i = 3; i < data.length; i += 4) if (data[i] > 96 && data[i] < 160) seeThrough++;
    return { seeThrough, pixels: data.length / 4 };`);
  assert.ok(alpha.ok.pixels > 0 && alpha.ok.seeThrough === alpha.ok.pixels, JSON.stringify(alpha));
  await click('render-toggle');
  await click('tab-gif');
});

test('a video WebKit opens without a picture shows the rendered frame and the badge, a playable one does not', async () => {
  await openInEditor(files['camera.avi'], 'camera.avi');
  const stand_in = await waitFor('the rendered frame instead of a black stage',
    (s) => s.fallback && s.frameShown && s.renderPressed === 'true', 10000);
  assert.equal(stand_in.videoShown, false);

  await drop(files['ten.mp4']);
  await waitFor('the next video', (s) => s.fileName === 'ten.mp4' && s.videoShown);
  // Longer than the page waits for a picture: the playable video keeps its stage.
  await delay(2500);
  const playable = await state();
  assert.deepEqual([playable.videoShown, playable.fallback, playable.frameShown], [true, false, false]);
});

test('an image takes a typed selection and shows the frame rendered for it', async () => {
  await openInEditor(files['large.gif'], 'large.gif');
  await typeInto('start-input', '0,5');
  await typeInto('end-input', '1,5');
  const trimmed = await state();
  assert.deepEqual([trimmed.start, trimmed.end], [0.5, 1.5]);
  assert.equal(trimmed.outputDims, 'GIF de 320 × 240\u00a0px, 10\u00a0images');
  await click('render-toggle');
  await waitFor('the rendered frame', (s) => s.frameShown && s.renderPressed === 'true');
  await click('frame-preview');
  const back = await waitFor('the image again', (s) => !s.frameShown);
  assert.equal(back.imageShown, true);
});

// A notice that changes what the file will be is read before exporting: at the default window
// size it lies whole in the settings column as it opens, above the footer, in its own tab.
test('at 960 × 720 the transparency notices are in view without scrolling, in both tabs', async () => {
  await session.command('POST', '/window/rect', { width: 960, height: 720 });
  const cases = [
    ['sticker.apng', 'tab-gif', 'gif-alpha-hint', /le GIF n'en garde qu'un niveau/],
    ['sticker.apng', 'tab-apng', 'alpha-status', /Transparence détectée/],
    ['ten.mp4', 'tab-apng', 'alpha-status', /l'APNG sera opaque/],
  ];
  for (const [name, tab, notice, text] of cases) {
    await openInEditor(files[name], name);
    await click(tab);
    await delay(150);
    const seen = await session.execute(`
      const body = document.querySelector('.settings-body');
      body.scrollTop = 0;
      const notice = document.getElementById(arguments[0]);
      const r = notice.getBoundingClientRect();
      const view = body.getBoundingClientRect();
      const hit = document.elementFromPoint((r.left + r.right) / 2, r.bottom - 2);
      return { text: notice.textContent, shown: !notice.hidden && r.height > 0, top: r.top, bottom: r.bottom,
        viewTop: view.top, viewBottom: view.bottom, footerTop: document.querySelector('.settings-footer').getBoundingClientRect().top,
        hit: hit?.closest('#' + arguments[0]) !== null };`, notice);
    const label = `${name}, ${tab}: ${JSON.stringify(seen)}`;
    assert.ok(seen.shown && text.test(seen.text), label);
    assert.ok(seen.top >= seen.viewTop && seen.bottom <= seen.viewBottom && seen.bottom <= seen.footerTop, label);
    assert.ok(seen.hit, `${label}: nothing covers its last line`);
  }
  await click('tab-gif');
});

const layouts = [[760, 600], [960, 720]];

test('the estimate and the export button stay in view at 760 × 600 and 960 × 720, in both tabs', async () => {
  await openInEditor(files.clip, baseNameOf(files.clip));
  for (const [width, height] of layouts) {
    await session.command('POST', '/window/rect', { width, height });
    for (const tab of ['tab-gif', 'tab-apng']) {
      await click(tab);
      await delay(150);
      const layout = await session.execute(`
        const box = (sel) => { const r = document.querySelector(sel).getBoundingClientRect();
          return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height }; };
        const hit = (sel) => { const b = box(sel);
          return document.elementFromPoint((b.left + b.right) / 2, (b.top + b.bottom) / 2)?.closest(sel) !== null; };
        return { inner: [innerWidth, innerHeight], button: box('#export-button'), estimate: box('#size-estimate'),
          buttonHit: hit('#export-button'), estimateHit: hit('#size-estimate'), back: box('#back-button'),
          groups: [...document.querySelectorAll('.trim-group')].map((g) => { const r = g.getBoundingClientRect();
            return { top: r.top, height: r.height, left: r.left, right: r.right }; }),
          row: box('.trim-row') };`);
      const label = `${width} × ${height} ${tab}`;
      assert.deepEqual(layout.inner, [width, height], label);
      for (const part of ['button', 'estimate']) {
        assert.ok(layout[part].top >= 0 && layout[part].bottom <= height && layout[part].right <= width,
          `${label}: ${part} ${JSON.stringify(layout[part])}`);
      }
      assert.ok(layout.estimate.height > 0, label);
      assert.ok(layout.buttonHit && layout.estimateHit, `${label}: nothing covers them`);
      // One line for "← Autre vidéo" beside the long name.
      assert.ok(layout.back.height < 40, `${label}: back button ${layout.back.height} px high`);
      // The start and end groups share the first line; playback sits on it or alone below it.
      const [first, play, last] = layout.groups;
      assert.equal(first.top, last.top, `${label}: ${JSON.stringify(layout.groups)}`);
      assert.ok(layout.groups.every((g) => g.height < 40), `${label}: a group wrapped`);
      assert.ok(first.left <= layout.row.left + 1 && last.right >= layout.row.right - 1, label);
      const middle = (play.left + play.right) / 2;
      assert.ok(Math.abs(middle - (layout.row.left + layout.row.right) / 2) < 2, `${label}: playback centred`);
    }
  }
  await click('tab-gif');
});

test('"▶︎ Lire" and "❚❚ Pause" take the same room; a selection to the file\'s end loops', async () => {
  await session.command('POST', '/window/rect', { width: 960, height: 720 });
  const measure = () => session.execute(`
    const r = document.getElementById('play-button').getBoundingClientRect();
    const g = document.querySelector('.trim-group:nth-child(2)').getBoundingClientRect();
    return [r.width, g.left, document.getElementById('play-button').textContent];`);
  await typeInto('start-input', '4,5');
  const typed = await state();
  assert.deepEqual([typed.start, typed.end], [4.5, 6]);
  const paused = await measure();
  await session.execute(`window.__times = [];
    document.getElementById('video').addEventListener('timeupdate', (e) => window.__times.push(e.target.currentTime));`);
  await click('play-button');
  await waitFor('playback', (s) => !s.videoPaused, 5000);
  const playing = await measure();
  assert.equal(playing[2], '❚❚ Pause');
  assert.deepEqual(playing.slice(0, 2), paused.slice(0, 2), 'the play button and its group keep their place');

  await delay(3500);
  const later = await state();
  const times = await session.execute('return window.__times;');
  assert.equal(later.videoPaused, false, 'still playing after the file\'s end');
  assert.ok(times.some((t, i) => i > 0 && t < times[i - 1] - 0.5), `started over: ${times.join(' ')}`);
  assert.ok(times.every((t) => t >= 4.4), `within the selection: ${times.join(' ')}`);
  await click('play-button');
  await waitFor('pause', (s) => s.videoPaused, 5000);
});

// Screen position of a page point: the real pointer reports where it is in page coordinates.
async function pageToScreen() {
  const rect = await session.command('GET', '/window/rect');
  const probe = [rect.x + 400, rect.y + 300];
  await session.execute(`window.__pointerAt = null;
    window.addEventListener('pointermove', (e) => { window.__pointerAt = [e.clientX, e.clientY]; });`);
  execFileSync(pointer, ['move', String(probe[0] - 5), String(probe[1])]);
  execFileSync(pointer, ['move', String(probe[0]), String(probe[1])]);
  let at = null;
  for (let i = 0; i < 40 && !at; i++) {
    at = await session.execute('return window.__pointerAt;');
    if (!at) await delay(25);
  }
  assert.ok(at, 'the page sees the real pointer');
  return ([x, y]) => [Math.round(x + probe[0] - at[0]), Math.round(y + probe[1] - at[1])];
}

test('touching trim handles come apart under the real pointer, at either end of the file', async (t) => {
  if (!pointer || !existsSync(pointer)) {
    t.skip('ZELVO_POINTER not built');
    return;
  }
  const toScreen = await pageToScreen();
  // Where the centre of a handle's thumb lies, in page coordinates.
  const thumbCentre = (id) => session.execute(`
    const input = document.getElementById(arguments[0]);
    const r = input.getBoundingClientRect();
    const ratio = Number(input.value) / Number(input.max);
    return [r.left + 8 + ratio * (r.width - 16), (r.top + r.bottom) / 2];`, id);
  const cases = [
    // start pushed against the end at the file's end: dragging left moves the start
    { start: '5,9', end: '6', grab: 'start-range', by: -150, moves: 'start' },
    // end pushed against the start at the file's start: dragging right moves the end
    { start: '0', end: '0,1', grab: 'end-range', by: 150, moves: 'end' },
  ];
  for (const c of cases) {
    await typeInto('end-input', '6');
    await typeInto('start-input', c.start);
    await typeInto('end-input', c.end);
    const before = await state();
    assert.ok(before.end - before.start < 0.11, JSON.stringify(before));
    const [x, y] = toScreen(await thumbCentre(c.grab));
    await promisify(execFile)(pointer, ['drag', String(x), String(y), String(x + c.by), String(y)]);
    const after = await state();
    const still = c.moves === 'start' ? 'end' : 'start';
    assert.equal(after[still], before[still], `${c.moves} drag: the other handle stays`);
    assert.ok(Math.abs(after[c.moves] - before[c.moves]) > 1, `${c.moves} drag: ${JSON.stringify([before, after])}`);
  }
});

test('a new video starts from 15 images per second within its own rate', async () => {
  const slow = await openInEditor(files['ten.mp4'], 'ten.mp4');
  assert.deepEqual([slow.fps, slow.fpsMax, slow.fpsShown], ['10', '10', '10']);
  const fast = await openInEditor(files.clip, baseNameOf(files.clip));
  assert.deepEqual([fast.fps, fast.fpsMax, fast.fpsShown], ['15', '25', '15']);
  assert.equal(fast.outputDims, 'GIF de 480 × 270\u00a0px, 90\u00a0images');
});

test('errors show in the editor the user looks at, and go when the view changes', async () => {
  await drop(files['notes.txt']);
  const refused = await waitFor('the refusal', (s) => s.editError !== '', 5000);
  assert.equal(refused.editError, 'Ce fichier ne semble pas être une vidéo.');
  assert.equal(refused.views.edit, true);

  await drop(files['voice.mp4']);
  const audio = await waitFor('the audio-only refusal', (s) => s.editError !== '' && s.editError !== refused.editError, 15000);
  assert.equal(audio.editError, 'Format vidéo non reconnu ou non pris en charge.');
  assert.equal(audio.fileName, baseNameOf(files.clip), 'the editor keeps its video');

  await click('back-button');
  const dropView = await state();
  assert.deepEqual([dropView.views.drop, dropView.dropError, dropView.editError], [true, '', '']);

  // A source moved away after loading, or a link that now leads to another video: the editor
  // says once, in French, that the video is gone, however many requests found it so.
  const gone = "La vidéo n'est plus là : elle a été déplacée, renommée ou supprimée depuis son ouverture.";
  const timesShown = () => session.execute('return document.body.innerText.split(arguments[0]).length - 1;', gone);
  await openInEditor(files['moved.mp4'], 'moved.mp4');
  renameSync(files['moved.mp4'], join(fixture, 'ailleurs.mp4'));
  await click('render-toggle');
  await waitFor('the video said gone', (s) => s.editError === gone && s.renderPressed === 'false');
  await click('tab-apng');
  await delay(1500);
  const moved = await state();
  assert.deepEqual([moved.editError, moved.estimate, moved.estimateClass], [gone, '', 'size-estimate']);
  assert.equal(await timesShown(), 1);
  await click('tab-gif');

  symlinkSync(files['ten.mp4'], join(fixture, 'link.mp4'));
  await openInEditor(join(fixture, 'link.mp4'), 'link.mp4');
  rmSync(join(fixture, 'link.mp4'));
  symlinkSync(files.clip, join(fixture, 'link.mp4'));
  await click('render-toggle');
  await waitFor('the linked video said gone', (s) => s.editError === gone && s.renderPressed === 'false');
  assert.equal(await timesShown(), 1);
});

// Last: it ends the app.
test('no web process is left spinning once the window has closed', async () => {
  await openInEditor(files['tiny.gif'], 'tiny.gif');
  await delay(1000);
  const appPath = realpathSync(app);
  const appPid = readdirSync('/proc').filter((n) => /^\d+$/.test(n)).find((pid) => {
    try {
      const argv0 = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0];
      return argv0 === app || argv0 === appPath;
    } catch {
      return false;
    }
  });
  assert.ok(appPid, 'the app process is found');
  const children = descendantsOf(Number(appPid));
  assert.ok(children.length > 0, 'the web view runs in its own processes');
  await session.command('DELETE', '/window');
  for (let i = 0; i < 100 && isRunning(appPid); i++) await delay(50);
  assert.equal(isRunning(appPid), false, 'the app has ended');
  for (let i = 0; i < 60 && children.some(isRunning); i++) await delay(50);
  assert.deepEqual(children.filter(isRunning), [], 'every process of the app has ended within 3 s');
});

function baseNameOf(path) {
  return path.slice(path.lastIndexOf('/') + 1);
}
