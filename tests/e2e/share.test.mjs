// A finished animation handed to other applications, in the real app under WebKitWebDriver and
// Xvfb: dragged out of the result view with the real pointer onto another application's window,
// and copied with "Copier", the clipboard read back with xclip as another application would.
//
// ZELVO_APP: the test build; ZELVO_POINTER: the real-pointer helper; ZELVO_DROP_WINDOW: the other
// application's window. Run under `dbus-run-session -- xvfb-run -a`.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { pathToFileURL } from 'node:url';

import { Session } from './webdriver.mjs';

const app = process.env.ZELVO_APP;
const pointer = process.env.ZELVO_POINTER;
const dropWindow = process.env.ZELVO_DROP_WINDOW;

let session;
let fixture;
let clip;

function shown(id) {
  return session.execute('const e = document.getElementById(arguments[0]); return !e.hidden && e.getClientRects().length > 0;', id);
}

async function until(label, probe, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${label}`);
    await delay(50);
  }
}

async function click(id) {
  const found = await session.command('POST', '/element', { using: 'css selector', value: `#${id}` });
  await session.command('POST', `/element/${Object.values(found)[0]}/click`, {});
}

// An export through the save dialog, answered in the user's place, up to the finished image.
async function exportAs(format, output) {
  if (await shown('result-view')) await click('edit-again-button');
  await click(format === 'apng' ? 'tab-apng' : 'tab-gif');
  await session.run("await window.__ZELVO__.invoke('plugin:test|queue_dialog_answers', {answers: [arguments[0]]});", output);
  // Each export's image has an address of its own: the last one's must not pass for it.
  const before = await session.execute("return document.getElementById('gif-preview').getAttribute('src');");
  await click('export-button');
  await until(`the ${format} result`, () => session.execute(`const img = document.getElementById('gif-preview');
    return !document.getElementById('done-block').hidden && img.getAttribute('src') !== arguments[0]
      && img.complete && img.naturalWidth > 0;`, before), 60000);
  assert.equal(await session.execute("const e = document.getElementById('result-error'); return e.hidden ? '' : e.textContent;"), '');
}

// Screen position of a page point, found from where the real pointer is reported.
async function pageToScreen() {
  const rect = await session.command('GET', '/window/rect');
  const probe = [rect.x + 400, rect.y + 300];
  await session.execute(`window.__pointerAt = null;
    window.addEventListener('pointermove', (e) => { window.__pointerAt = [e.clientX, e.clientY]; });`);
  execFileSync(pointer, ['move', String(probe[0] - 5), String(probe[1])]);
  execFileSync(pointer, ['move', String(probe[0]), String(probe[1])]);
  const at = await until('the page to see the real pointer', () => session.execute('return window.__pointerAt;'), 5000);
  return ([x, y]) => [Math.round(x + probe[0] - at[0]), Math.round(y + probe[1] - at[1])];
}

function clipboard(target) {
  return execFileSync('xclip', ['-selection', 'clipboard', '-o', '-t', target], { timeout: 10000 });
}

before(async () => {
  assert.ok(app && existsSync(app), 'ZELVO_APP must name the test build of zelvo-gif');
  fixture = mkdtempSync(join(tmpdir(), 'zelvo-share-'));
  clip = join(fixture, 'clip.mp4');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=30000/1001',
    '-t', '1.5', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-y', clip]);
  session = await Session.start({ binary: app, args: ['--automation', clip] });
  await session.waitForPage();
  await until('the editor', () => session.execute(
    "return !document.getElementById('edit-view').hidden && document.getElementById('size-estimate').textContent !== '';"));
});

after(async () => {
  await session?.close();
  if (fixture) rmSync(fixture, { recursive: true, force: true });
});

test('the result image dragged with the real pointer reaches another application as the file alone', async (t) => {
  if (!pointer || !existsSync(pointer) || !dropWindow || !existsSync(dropWindow)) {
    t.skip('ZELVO_POINTER or ZELVO_DROP_WINDOW not built');
    return;
  }
  // A name that must be escaped in a URI.
  const output = join(fixture, 'glissé #1.gif');
  await exportAs('gif', output);
  const toScreen = await pageToScreen();
  const image = await session.execute(`const r = document.getElementById('gif-preview').getBoundingClientRect();
    return [r.x + r.width / 2, r.y + r.height / 2];`);
  const from = toScreen(image);

  const other = spawn(dropWindow, ['1300', '400'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const ended = new Promise((resolve) => other.once('exit', resolve));
  let said = '';
  other.stdout.on('data', (chunk) => { said += chunk; });
  try {
    await until('the other window', () => said.includes('shown\n'), 10000);
    await delay(300);
    execFileSync(pointer, ['drag', String(from[0]), String(from[1]), '1450', '550']);
    await until('the drop', () => said.includes('dropped\n'), 10000);
  } finally {
    other.kill();
    await ended;
  }
  const lines = said.trim().split('\n');
  // The file and nothing else: no address of the app's local-file origin, no page markup.
  assert.deepEqual(lines.filter((l) => l.startsWith('target ')), ['target text/uri-list']);
  assert.deepEqual(lines.filter((l) => l.startsWith('uri ')), [`uri ${pathToFileURL(output).href}`]);

  // The page is not left holding a press: the next click works.
  await click('copy-button');
  await until('the copy', () => session.execute("return document.getElementById('copy-status').textContent;"), 5000);
});

test('"Copier" puts the file on the clipboard as a file and as its image, and says so', async () => {
  for (const [format, name, imageType] of [['gif', 'copié.gif', 'image/gif'], ['apng', 'copié.png', 'image/png']]) {
    const output = join(fixture, name);
    await exportAs(format, output);
    assert.equal(await session.execute("return document.getElementById('copy-status').textContent;"), '', format);
    await click('copy-button');
    assert.equal(await until('the confirmation', () => session.execute(
      "return document.getElementById('copy-status').textContent;"), 5000), 'Copié dans le presse-papiers.', format);

    const targets = clipboard('TARGETS').toString().split('\n').filter(Boolean);
    for (const wanted of ['text/uri-list', 'x-special/gnome-copied-files', imageType])
      assert.ok(targets.includes(wanted), `${format}: ${wanted} among ${targets}`);
    const uri = pathToFileURL(output).href;
    assert.equal(clipboard('text/uri-list').toString().trim(), uri, format);
    assert.equal(clipboard('x-special/gnome-copied-files').toString(), `copy\n${uri}`, format);
    assert.ok(clipboard(imageType).equals(readFileSync(output)), `${format}: the image's own bytes`);
  }
});

test('only an animation this window wrote is copied or dragged', async () => {
  const refusal = 'Partage refusé : seule une animation exportée depuis cette fenêtre peut être copiée ou glissée.';
  for (const call of ['copyFile', 'dragFile']) {
    // The video was chosen, but no export wrote it.
    const answer = await session.run(`return await window.__ZELVO__.${call}(arguments[0]);`, clip);
    assert.deepEqual(answer, { error: refusal }, call);
  }
});
