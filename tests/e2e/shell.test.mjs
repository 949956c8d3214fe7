// The real application under WebKitWebDriver: window, page serving and policy, bridge,
// permissions, local files, drops and exit. Run under `dbus-run-session -- xvfb-run -a`.
//
// ZELVO_APP: the test build of zelvo-gif; ZELVO_DIST: the dist/ folder it embeds.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createServer } from 'node:http';
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync,
} from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { Session } from './webdriver.mjs';

const app = process.env.ZELVO_APP;
const dist = process.env.ZELVO_DIST;
const here = fileURLToPath(new URL('.', import.meta.url));

let session;
let fixture;
let video;
let otherOrigin;
let otherOriginHits = 0;
const exitFile = () => join(fixture, 'exit-code');

// A 1×1 PNG, served by another loopback origin and as a data: URL.
const pixel = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==',
  'base64',
);

async function page(script, ...args) {
  return session.run(script, ...args);
}

async function fileUrl(path) {
  return session.execute('return window.__ZELVO__.convertFileSrc(arguments[0]);', path);
}

async function choose(...paths) {
  await page("await window.__ZELVO__.invoke('plugin:test|queue_dialog_answers', {answers: arguments[0]});", paths);
  for (const path of paths) assert.deepEqual(await page('return await window.__ZELVO__.dialog.open({});'), { ok: path });
}

// One request written by hand, for the headers fetch() will not let us set; the status code.
function rawStatus(url, host) {
  const { port, pathname } = new URL(url);
  return new Promise((resolve, reject) => {
    const socket = connect({ host: '127.0.0.1', port: Number(port) });
    let answer = '';
    socket.setTimeout(5000, () => socket.destroy(new Error('no answer')));
    socket.on('error', reject);
    socket.on('data', (chunk) => {
      answer += chunk;
      if (answer.includes('\r\n')) {
        socket.destroy();
        resolve(Number(answer.split(' ')[1]));
      }
    });
    socket.write(`HEAD ${pathname} HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`);
  });
}

// `count` connections to the origin of `url` that never send a request. In waves, so that a
// small listen backlog does not turn most of them away before the app sees them.
async function openIdleConnections(url, count) {
  const port = Number(new URL(url).port);
  const sockets = [];
  let closed = 0;
  while (sockets.length < count) {
    await Promise.all(Array.from({ length: Math.min(50, count - sockets.length) }, () => new Promise((resolve) => {
      const socket = connect({ host: '127.0.0.1', port });
      sockets.push(socket);
      socket.on('connect', resolve);
      socket.on('error', resolve);
      socket.on('close', () => { closed += 1; });
    })));
    await delay(50);
  }
  return { sockets, closed: () => closed };
}

// The chosen video's metadata as the page's <video> reads it, or the reason it could not.
function loadVideoInPage(path, on = session) {
  return on.run(`
    const v = document.createElement('video');
    v.muted = true;
    v.src = window.__ZELVO__.convertFileSrc(arguments[0]);
    document.body.append(v);
    try {
      return await new Promise((resolve, reject) => {
        v.addEventListener('loadedmetadata', () => resolve({ duration: v.duration, width: v.videoWidth }));
        v.addEventListener('error', () => reject('media error ' + (v.error && v.error.code)));
        setTimeout(() => reject('no metadata after 10 s'), 10000);
      });
    } finally {
      v.remove();
    }`, path);
}

// The desktop's handler of folders, pages, scripts and any other file, as this session's only
// one: it writes down what it was asked to open.
const openedLog = () => join(fixture, 'opened.log');
function installOpener() {
  const opener = join(fixture, 'opener.sh');
  writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${openedLog()}'\n`, { mode: 0o755 });
  const types = ['inode/directory', 'text/html', 'application/x-shellscript', 'text/x-sh', 'text/plain',
    'application/octet-stream'];
  mkdirSync(join(fixture, 'data', 'applications'), { recursive: true });
  mkdirSync(join(fixture, 'config'));
  writeFileSync(join(fixture, 'data', 'applications', 'zelvo-test-opener.desktop'),
    `[Desktop Entry]\nType=Application\nName=Opener\nExec=${opener} %u\nNoDisplay=true\nMimeType=${types.join(';')};\n`);
  writeFileSync(join(fixture, 'config', 'mimeapps.list'),
    `[Default Applications]\n${types.map((type) => `${type}=zelvo-test-opener.desktop`).join('\n')}\n`);
}

before(async () => {
  assert.ok(app && existsSync(app), 'ZELVO_APP must name the test build of zelvo-gif');
  assert.ok(dist && existsSync(join(dist, 'index.html')), 'ZELVO_DIST must name dist/');
  fixture = mkdtempSync(join(tmpdir(), 'zelvo-shell-e2e-'));
  video = join(fixture, 'clip.mp4');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10',
    '-t', '3', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', '-y', video]);
  copyFileSync(video, join(fixture, 'not chosen.mp4'));
  copyFileSync(video, join(fixture, 'vidéo déposée.mp4'));
  installOpener();

  otherOrigin = createServer((request, response) => {
    otherOriginHits += 1;
    response.writeHead(200, { 'content-type': 'image/png' });
    response.end(pixel);
  });
  await new Promise((resolve) => otherOrigin.listen(0, '127.0.0.1', resolve));

  session = await Session.start({
    binary: join(here, 'record-exit.sh'),
    args: ['--automation'],
    // The default limit of a desktop session: idle connections must not use it up.
    env: {
      ...process.env, ZELVO_APP: app, ZELVO_EXIT_FILE: exitFile(), ZELVO_NOFILE: '1024',
      XDG_DATA_HOME: join(fixture, 'data'), XDG_CONFIG_HOME: join(fixture, 'config'),
    },
  });
  await session.waitForPage();
});

after(async () => {
  await session?.close();
  await new Promise((resolve) => otherOrigin?.close(resolve));
  if (fixture) rmSync(fixture, { recursive: true, force: true });
});

test('cancel_conversion as the very first call answers null; unknown commands are named', async () => {
  assert.deepEqual(await page("return await window.__ZELVO__.invoke('cancel_conversion');"), { ok: null });
  assert.deepEqual(await page("return await window.__ZELVO__.invoke('cancel_conversion', {extra: 1});"), { ok: null });
  assert.deepEqual(await page("return await window.__ZELVO__.invoke('probe', {});"),
    { error: 'Command probe not found' });
});

test('one window of 960 × 720 that shrinks no further than 760 × 600', async () => {
  assert.equal((await session.command('GET', '/window/handles')).length, 1);
  assert.equal(await session.command('GET', '/title'), 'ZELVO GIF');
  const initial = await session.command('GET', '/window/rect');
  assert.deepEqual([initial.width, initial.height], [960, 720]);

  await session.command('POST', '/window/rect', { width: 500, height: 400 });
  const shrunk = await session.command('GET', '/window/rect');
  assert.deepEqual([shrunk.width, shrunk.height], [760, 600]);

  await session.command('POST', '/window/rect', { width: 1400, height: 1000 });
  const grown = await session.command('GET', '/window/rect');
  assert.deepEqual([grown.width, grown.height], [1400, 1000]);
});

test('the page arrives byte for byte, the markup with the exact policy', async () => {
  const markup = readFileSync(join(dist, 'index.html'), 'utf8');
  const assets = [...markup.matchAll(/(?:src|href)="(\/assets\/[^"]+)"/g)].map((m) => m[1]);
  assert.equal(assets.length, 2, 'the markup references one script and one style sheet');
  assert.ok(assets.some((p) => /^\/assets\/main-[0-9a-f]{8}\.js$/.test(p)));
  assert.ok(assets.some((p) => /^\/assets\/styles-[0-9a-f]{8}\.css$/.test(p)));

  const served = await page(`
    const out = {};
    for (const path of arguments[0]) {
      const response = await fetch(path);
      const bytes = new Uint8Array(await response.arrayBuffer());
      let binary = '';
      for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      out[path] = { status: response.status, type: response.headers.get('content-type'),
                    policy: response.headers.get('content-security-policy'), body: btoa(binary) };
    }
    const missing = await fetch('/assets/missing.js');
    out.missing = missing.status;
    out.origin = new URL(window.__ZELVO__.convertFileSrc('/x')).origin;
    return out;`, ['/index.html', ...assets]);
  const { ok } = served;
  const origin = ok.origin;
  assert.match(origin, /^http:\/\/127\.0\.0\.1:\d+$/);
  assert.equal(ok['/index.html'].policy,
    `default-src 'self'; img-src 'self' asset: ${origin} blob: data:; media-src 'self' asset: ${origin}; ` +
    "style-src 'self' 'unsafe-inline'");
  for (const path of ['/index.html', ...assets]) {
    assert.equal(ok[path].status, 200, path);
    assert.equal(Buffer.from(ok[path].body, 'base64').compare(readFileSync(join(dist, path.slice(1)))), 0,
      `${path} differs from dist/`);
  }
  assert.match(ok['/index.html'].type, /^text\/html/);
  assert.match(ok[assets.find((p) => p.endsWith('.js'))].type, /^text\/javascript/);
  assert.match(ok[assets.find((p) => p.endsWith('.css'))].type, /^text\/css/);
  assert.equal(ok.missing, 404);
});

test('the policy blocks other origins and inline script, and lets data: images in', async () => {
  const otherUrl = `http://127.0.0.1:${otherOrigin.address().port}/pixel.png`;
  const { ok } = await page(`
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI, policy: e.originalPolicy }));
    const load = (src) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve('loaded');
      img.onerror = () => resolve('blocked');
      img.src = src;
    });
    const other = await load(arguments[0]);
    const data = await load('data:image/png;base64,' + arguments[1]);
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.head.append(script);
    await new Promise((resolve) => setTimeout(resolve, 300));
    return { other, data, inlineRan: window.__inlineRan === true, violations,
             origin: new URL(window.__ZELVO__.convertFileSrc('/x')).origin };`, otherUrl, pixel.toString('base64'));
  assert.equal(ok.other, 'blocked');
  assert.equal(ok.data, 'loaded');
  assert.equal(ok.inlineRan, false);
  assert.equal(otherOriginHits, 0, 'the blocked image never left the web view');
  assert.ok(ok.violations.some((v) => v.directive === 'img-src' && v.blocked.startsWith(otherUrl.slice(0, 20))),
    JSON.stringify(ok.violations));
  assert.ok(ok.violations.some((v) => v.directive.startsWith('script-src')), JSON.stringify(ok.violations));
  const expected = `default-src 'self'; img-src 'self' asset: ${ok.origin} blob: data:; media-src 'self' asset: ` +
    `${ok.origin}; style-src 'self' 'unsafe-inline'`;
  assert.ok(ok.violations.every((v) => v.policy === expected), 'the enforced policy is exactly ours');
});

test('the permission check refuses programs, unknown plug-ins and file: URLs', async () => {
  const cases = [
    ['plugin:shell|execute', { program: 'sh', args: ['-c', 'true'] },
      "Appel refusé : plugin:shell|execute n'est pas autorisé."],
    ['plugin:process|spawn', { program: '/bin/true' }, "Appel refusé : plugin:process|spawn n'est pas autorisé."],
    ['plugin:shell|spawn', { program: '/bin/true' }, "Appel refusé : plugin:shell|spawn n'est pas autorisé."],
    ['plugin:fs|read_file', { path: '/etc/hostname' }, "Appel refusé : plugin:fs|read_file n'est pas autorisé."],
    ['plugin:opener|open_url', { url: 'file:///etc/hostname' },
      'Adresse refusée : seules les adresses mailto:, tel:, http: et https: peuvent être ouvertes.'],
    ['plugin:opener|open_url', { url: 'FILE:/etc/hostname' },
      'Adresse refusée : seules les adresses mailto:, tel:, http: et https: peuvent être ouvertes.'],
    ['plugin:opener|open_url', { url: 'javascript:alert(1)' },
      'Adresse refusée : seules les adresses mailto:, tel:, http: et https: peuvent être ouvertes.'],
  ];
  for (const [name, args, text] of cases) {
    assert.deepEqual(await page('return await window.__ZELVO__.invoke(arguments[0], arguments[1]);', name, args),
      { error: text }, name);
  }
  assert.deepEqual(await page("return await window.__ZELVO__.openUrl('file:///etc/hostname');"), {
    error: 'Adresse refusée : seules les adresses mailto:, tel:, http: et https: peuvent être ouvertes.',
  });
  // Granted listener calls answer.
  assert.deepEqual(await page("return await window.__ZELVO__.invoke('plugin:event|listen', {event: 'x'});"), { ok: null });
});

test('plug-in calls with mistyped arguments answer with the argument error and show nothing', async () => {
  const cases = [
    ['plugin:opener|reveal_item_in_dir', { path: 5 },
      'invalid args `path` for command `plugin:opener|reveal_item_in_dir`: invalid type: integer `5`, expected a string'],
    ['plugin:opener|open_url', {},
      'invalid args `url` for command `plugin:opener|open_url`: command plugin:opener|open_url missing required key url'],
    ['plugin:dialog|open', { filters: [{ name: 'Vidéos', extensions: ['mp4', 4] }] },
      'invalid args `filters` for command `plugin:dialog|open`: invalid type: integer `4`, expected a string'],
    ['plugin:dialog|save', { defaultPath: ['a.gif'] },
      'invalid args `defaultPath` for command `plugin:dialog|save`: invalid type: sequence, expected a string'],
    ['plugin:test|simulate_drop', { paths: '/etc/hostname' },
      'invalid args `paths` for command `plugin:test|simulate_drop`: invalid type: string "/etc/hostname", expected a sequence'],
  ];
  for (const [name, args, text] of cases) {
    assert.deepEqual(await page('return await window.__ZELVO__.invoke(arguments[0], arguments[1]);', name, args),
      { error: text }, name);
  }
});

test('a chosen video plays and seeks; the local-file origin serves only chosen files', async () => {
  await page("await window.__ZELVO__.invoke('plugin:test|queue_dialog_answers', {answers: [arguments[0], null]});", video);
  const filters = [{ name: 'Vidéos', extensions: ['mp4', 'mov'] }];
  assert.deepEqual(await page('return await window.__ZELVO__.dialog.open({multiple: false, directory: false, filters: arguments[0]});', filters),
    { ok: video });
  assert.deepEqual(await page('return await window.__ZELVO__.dialog.open({filters: arguments[0]});', filters), { ok: null });

  const playback = await page(`
    const v = document.createElement('video');
    v.muted = true;
    v.src = window.__ZELVO__.convertFileSrc(arguments[0]);
    document.body.append(v);
    const once = (name) => new Promise((resolve, reject) => {
      v.addEventListener(name, resolve, { once: true });
      v.addEventListener('error', () => reject('media error ' + (v.error && v.error.code)), { once: true });
    });
    await once('loadedmetadata');
    await v.play();
    while (v.currentTime <= 0.2) await once('timeupdate');
    v.pause();
    const played = v.currentTime;
    const seeked = once('seeked');
    v.currentTime = 2.5;
    await seeked;
    const result = { duration: v.duration, played, seekedTo: v.currentTime, width: v.videoWidth };
    v.remove();
    return result;`, video);
  assert.ok(playback.ok, JSON.stringify(playback));
  assert.ok(Math.abs(playback.ok.duration - 3) < 0.2, `duration ${playback.ok.duration}`);
  assert.ok(playback.ok.played > 0.2);
  assert.ok(Math.abs(playback.ok.seekedTo - 2.5) < 0.15, `seeked to ${playback.ok.seekedTo}`);
  assert.equal(playback.ok.width, 160);

  const bytes = readFileSync(video);
  const url = await fileUrl(video);
  const cases = [
    { method: 'GET', headers: {}, status: 200, body: bytes },
    { method: 'GET', headers: { range: 'bytes=100-199' }, status: 206, body: bytes.subarray(100, 200),
      contentRange: `bytes 100-199/${bytes.length}` },
    { method: 'GET', headers: { range: 'bytes=-10' }, status: 206, body: bytes.subarray(bytes.length - 10),
      contentRange: `bytes ${bytes.length - 10}-${bytes.length - 1}/${bytes.length}` },
    { method: 'GET', headers: { range: `bytes=${bytes.length}-` }, status: 416, contentRange: `bytes */${bytes.length}` },
    { method: 'HEAD', headers: {}, status: 200, length: String(bytes.length) },
    { method: 'POST', headers: {}, status: 405 },
    { method: 'PUT', headers: {}, status: 405 },
  ];
  for (const c of cases) {
    const response = await fetch(url, { method: c.method, headers: c.headers });
    const label = `${c.method} ${JSON.stringify(c.headers)}`;
    assert.equal(response.status, c.status, label);
    const body = Buffer.from(await response.arrayBuffer());
    if (c.body) assert.equal(body.compare(c.body), 0, label);
    if (c.contentRange) assert.equal(response.headers.get('content-range'), c.contentRange, label);
    if (c.length) assert.equal(response.headers.get('content-length'), c.length, label);
    if (c.status < 300) assert.equal(response.headers.get('accept-ranges'), 'bytes', label);
  }

  assert.equal((await fetch(await fileUrl(join(fixture, 'not chosen.mp4')))).status, 403);
  assert.equal((await fetch(await fileUrl('/etc/passwd'))).status, 403);
  const wrongToken = url.replace(/\/[0-9a-f]{32}\//, '/00000000000000000000000000000000/');
  assert.notEqual(wrongToken, url);
  assert.equal((await fetch(wrongToken)).status, 404);
});

test('a dropped file reaches the page with its path, joins the served files and leaves the page in place', async () => {
  const dropped = join(fixture, 'vidéo déposée.mp4');
  assert.equal((await fetch(await fileUrl(dropped))).status, 403, 'not served before the drop');
  const { ok } = await page(`
    const events = [];
    const id = window.__ZELVO__.onDragDrop((event) => events.push(event));
    await window.__ZELVO__.invoke('plugin:test|simulate_drop', { paths: [arguments[0]] });
    while (events.length < 3) await new Promise((resolve) => setTimeout(resolve, 20));
    window.__ZELVO__.unlisten(id);
    return { events, href: location.href };`, dropped);
  assert.deepEqual(ok.events, [
    { type: 'enter', paths: [dropped] },
    { type: 'over', paths: [] },
    { type: 'drop', paths: [dropped] },
  ]);
  assert.equal(ok.href, 'zelvo://app/index.html');
  assert.equal((await fetch(await fileUrl(dropped))).status, 200);
  await delay(300);
  assert.equal(await session.command('GET', '/url'), 'zelvo://app/index.html');
});

test('commands read only the videos the user chose and write only where the save dialog said', async () => {
  // Each choice replaces the files of the one before that the page does not show.
  await choose(video);
  const stranger = join(fixture, 'not chosen.mp4');
  const victim = join(fixture, 'victime.gif');
  writeFileSync(victim, 'keep me');
  const options = (input, output) => ({ input, output, format: 'gif', start: 0, end: 1, fps: 5, width: 64,
    loopCount: 0, colors: 32, dither: 'none' });
  const input = "Fichier refusé : cette vidéo n'a pas été choisie dans ZELVO GIF. Ouvrez-la ou déposez-la dans la fenêtre.";
  const output = "Destination refusée : choisissez l'emplacement de l'animation dans la fenêtre d'enregistrement.";
  const cases = [
    ['probe_video', { path: stranger }, input],
    ['probe_video', { path: '/etc/passwd' }, input],
    ['render_preview_frame', { options: options(stranger), time: 0.5 }, input],
    ['estimate_output_size', { options: options(stranger) }, input],
    ['fit_output_size', { options: options(stranger), maxBytes: 100000 }, input],
    ['export_animation', { options: options(stranger, victim) }, input],
    ['export_animation', { options: options(video, victim) }, output],
    // Opening a file is no leave to overwrite it.
    ['export_animation', { options: options(video, video) }, output],
  ];
  for (const [name, args, text] of cases) {
    assert.deepEqual(await page('return await window.__ZELVO__.invoke(arguments[0], arguments[1]);', name, args),
      { error: text }, `${name} ${JSON.stringify(args).slice(0, 120)}`);
  }
  assert.equal(readFileSync(victim, 'utf8'), 'keep me');
  assert.equal(readFileSync(video).length > 1000, true);

  // The chosen video itself still works, and a missing argument keeps its own error.
  const probed = await page("return await window.__ZELVO__.invoke('probe_video', {path: arguments[0]});", video);
  assert.equal(probed.ok?.width, 160, JSON.stringify(probed));
  assert.deepEqual(await page("return await window.__ZELVO__.invoke('probe_video', {});"),
    { error: 'invalid args `path` for command `probe_video`: command probe_video missing required key path' });
});

test('the reveal shows only a file an export of this window wrote, and opens only its folder', async () => {
  const html = join(fixture, 'page.html');
  const script = join(fixture, 'run.sh');
  writeFileSync(html, '<p>page</p>');
  writeFileSync(script, '#!/bin/sh\n', { mode: 0o755 });
  const folder = join(fixture, 'revealed');
  mkdirSync(folder);
  const output = join(folder, 'anim.gif');
  await choose(video);
  assert.deepEqual(await page(`
    await window.__ZELVO__.invoke('plugin:test|queue_dialog_answers', {answers: [arguments[0]]});
    return await window.__ZELVO__.dialog.save({});`, output), { ok: output });
  const reveal = (path) => page(
    "return await window.__ZELVO__.invoke('plugin:opener|reveal_item_in_dir', {path: arguments[0]});", path);
  const refused = { error: 'Affichage refusé : seule une animation exportée depuis cette fenêtre peut être ' +
    'montrée dans le gestionnaire de fichiers.' };
  const cases = [
    ['a page under a made-up name', join(html, 'x')],
    ['a script under a made-up name', join(script, 'x')],
    ['a file of the system', '/etc/shadow'],
    ['the opened video', video],
    ['a destination not yet written', output],
  ];
  for (const [what, path] of cases) assert.deepEqual(await reveal(path), refused, what);

  const written = await page("return await window.__ZELVO__.invoke('export_animation', {options: arguments[0]});", {
    input: video, output, format: 'gif', start: 0, end: 1, fps: 5, width: 64, loopCount: 0, colors: 32, dither: 'none',
  });
  assert.equal(typeof written.ok, 'number', JSON.stringify(written));
  assert.deepEqual(await reveal(output), { ok: null });
  // With no file manager on the bus, the folder handler gets the folder, and nothing else was
  // opened.
  const opened = () => (existsSync(openedLog())
    ? readFileSync(openedLog(), 'utf8').trim().split('\n').map((line) => line.replace(/^file:\/\//, '')) : []);
  for (let waited = 0; opened().length === 0 && waited < 10000; waited += 100) await delay(100);
  await delay(500);
  assert.deepEqual(opened(), [folder]);
});

test('an export follows no link that another user planted after the save dialog', async (t) => {
  if (process.getuid() !== 0) {
    t.skip('planting a link as another user needs root');
    return;
  }
  chmodSync(fixture, 0o755);
  const shared = join(fixture, 'shared');
  mkdirSync(shared);
  chmodSync(shared, 0o1777);
  const secret = join(fixture, 'private', 'secret.txt');
  mkdirSync(join(fixture, 'private'), { mode: 0o700 });
  writeFileSync(secret, 'secret');
  const output = join(shared, 'clip.gif');
  await choose(video);
  assert.deepEqual(await page(`
    await window.__ZELVO__.invoke('plugin:test|queue_dialog_answers', {answers: [arguments[0]]});
    return await window.__ZELVO__.dialog.save({});`, output), { ok: output });
  execFileSync('setpriv', ['--reuid=4242', '--regid=4242', '--clear-groups', 'ln', '-s', secret, output]);

  const answer = await page("return await window.__ZELVO__.invoke('export_animation', {options: arguments[0]});", {
    input: video, output, format: 'gif', start: 0, end: 1, fps: 5, width: 64, loopCount: 0, colors: 32, dither: 'none',
  });
  assert.deepEqual(answer, { error: "La conversion a échoué.\nLa destination passe par un lien qu'un autre " +
    'utilisateur a posé dans un dossier partagé : choisissez un autre nom de fichier.' });
  assert.equal(readFileSync(secret, 'utf8'), 'secret');
  assert.deepEqual(readdirSync(shared), ['clip.gif']);
  assert.deepEqual(readdirSync(join(fixture, 'private')), ['secret.txt']);
});

test('the origin serves a chosen file only while its path still names that file', async () => {
  const chosen = join(fixture, 'épinglée.mp4');
  const link = join(fixture, 'lien.mp4');
  copyFileSync(video, chosen);
  symlinkSync(video, link);
  // One drop of three: each choice replaces the files of the one before.
  await page("await window.__ZELVO__.invoke('plugin:test|simulate_drop', {paths: arguments[0]});",
    [chosen, link, video]);
  const url = await fileUrl(chosen);
  assert.equal((await fetch(url)).status, 200);
  assert.equal((await fetch(await fileUrl(link))).status, 200, 'a link chosen as such serves what it named');

  const swaps = [
    ['a link to another file', () => symlinkSync('/etc/passwd', chosen)],
    ['a named pipe', () => execFileSync('mkfifo', [chosen])],
    ['another regular file', () => copyFileSync(video, chosen)],
  ];
  for (const [what, swap] of swaps) {
    rmSync(chosen);
    swap();
    const response = await fetch(url, { signal: AbortSignal.timeout(5000) });
    assert.equal(response.status, 403, what);
    // The server thread never waited on it.
    assert.equal((await fetch(await fileUrl(video), { signal: AbortSignal.timeout(5000) })).status, 200, what);
  }
});

test('answers carry nosniff and a sandbox, answer only their own host and never serve a document', async () => {
  const html = join(fixture, 'page.html');
  const svg = join(fixture, 'image.svg');
  writeFileSync(html, '<script>parent.hit = 1</script>');
  writeFileSync(svg, '<svg xmlns="http://www.w3.org/2000/svg"><script>parent.hit = 1</script></svg>');
  await page("await window.__ZELVO__.invoke('plugin:test|simulate_drop', {paths: arguments[0]});",
    [video, html, svg]);
  const cases = [
    [video, 200, 'video/mp4'],
    [html, 200, 'application/octet-stream'],
    [svg, 200, 'application/octet-stream'],
    ['/etc/passwd', 403, null],
  ];
  for (const [path, status, type] of cases) {
    const response = await fetch(await fileUrl(path));
    assert.equal(response.status, status, path);
    if (type) assert.equal(response.headers.get('content-type'), type, path);
    assert.equal(response.headers.get('x-content-type-options'), 'nosniff', path);
    assert.equal(response.headers.get('content-security-policy'), 'sandbox', path);
  }

  const url = await fileUrl(video);
  const { host, port } = new URL(url);
  assert.equal(await rawStatus(url, host), 200);
  for (const other of [`localhost:${port}`, `evil.example:${port}`, '127.0.0.1', `127.0.0.1:${Number(port) + 1}`])
    assert.equal(await rawStatus(url, other), 403, other);
});

test('a file dragged onto the window with the real pointer is reported, not opened', async (t) => {
  const dragSource = process.env.ZELVO_DRAG_SOURCE;
  if (!dragSource || !existsSync(dragSource)) {
    t.skip('ZELVO_DRAG_SOURCE not built');
    return;
  }
  const dragged = join(fixture, 'glissé.mp4');
  copyFileSync(video, dragged);
  await session.execute(`
    window.__drops = [];
    window.__dropListener = window.__ZELVO__.onDragDrop((event) => window.__drops.push(event));`);
  const rect = await session.command('GET', '/window/rect');
  const drag = spawn(dragSource, [dragged, String(rect.x + 300), String(rect.y + 300)], { stdio: 'inherit' });
  const dragExit = new Promise((resolve) => drag.once('exit', resolve));
  let drops = [];
  for (let i = 0; i < 100; i++) {
    drops = await session.execute('return window.__drops;');
    if (drops.some((d) => d.type === 'drop')) break;
    await delay(100);
  }
  assert.equal(await dragExit, 0);
  await session.execute('window.__ZELVO__.unlisten(window.__dropListener);');
  const types = drops.map((d) => d.type);
  assert.equal(types[0], 'enter', JSON.stringify(types));
  assert.deepEqual(drops[0].paths, [dragged]);
  assert.equal(types.at(-1), 'drop', JSON.stringify(types));
  assert.deepEqual(drops.at(-1).paths, [dragged]);
  assert.ok(types.slice(1, -1).every((type) => type === 'over'), JSON.stringify(types));
  assert.ok(drops.filter((d) => d.type === 'over').every((d) => d.paths.length === 0));
  await delay(300);
  assert.equal(await session.command('GET', '/url'), 'zelvo://app/index.html');
  assert.equal((await fetch(await fileUrl(dragged))).status, 200);
});

test('every one of many concurrent calls gets its own answer', async () => {
  const { ok } = await page(`
    const answers = await Promise.all(Array.from({ length: 50 }, (_, i) =>
      window.__ZELVO__.invoke(i % 2 ? 'cancel_conversion' : 'nope' + i).then((v) => v, (e) => e)));
    return answers;`);
  assert.equal(ok.length, 50);
  ok.forEach((answer, i) => assert.deepEqual(answer, i % 2 ? null : `Command nope${i} not found`));
});

test('an export saved through the save dialog sends its progress events in order and is then served', async () => {
  const output = join(fixture, 'sortie.gif');
  await choose(video);
  await page("await window.__ZELVO__.invoke('plugin:test|queue_dialog_answers', {answers: [arguments[0]]});", output);
  const { ok } = await page(`
    const saved = await window.__ZELVO__.dialog.save({ defaultPath: arguments[1],
      filters: [{ name: 'GIF animé', extensions: ['gif'] }] });
    const ratios = [];
    const id = window.__ZELVO__.listen('export-progress', (payload) => ratios.push(payload.ratio));
    const size = await window.__ZELVO__.invoke('export_animation', { options: {
      input: arguments[0], output: saved, format: 'gif', start: 0, end: 3, fps: 10, width: 160,
      loopCount: 0, colors: 64, dither: 'sierra2_4a' } });
    await new Promise((resolve) => setTimeout(resolve, 100));
    window.__ZELVO__.unlisten(id);
    return { saved, size, ratios };`, video, output);
  assert.equal(ok.saved, output);
  assert.equal(typeof ok.size, 'number');
  assert.equal(ok.size, readFileSync(output).length);
  assert.ok(ok.ratios.length > 0, 'progress events arrived');
  assert.ok(ok.ratios.every((r, i) => r >= 0 && r <= 1 && (i === 0 || r >= ok.ratios[i - 1])),
    `ratios in order: ${ok.ratios}`);
  const served = await fetch(await fileUrl(output));
  assert.equal(served.status, 200);
  assert.equal(served.headers.get('content-type'), 'image/gif');
  assert.equal(Buffer.from(await served.arrayBuffer()).compare(readFileSync(output)), 0);
});

// A call may outlive its page: the answer of an export started before a reload reaches no one,
// the export still ends in its file, and the new page's calls get their own answers.
test('a reload while an export runs leaves the export to finish and the new page answered', async () => {
  const long = join(fixture, 'long.mp4');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25', '-t', '20',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-y', long]);
  await choose(long);
  const output = join(fixture, 'reloaded.gif');
  await page("await window.__ZELVO__.invoke('plugin:test|queue_dialog_answers', {answers: [arguments[0]]});", output);
  await page(`
    const saved = await window.__ZELVO__.dialog.save({});
    window.__ZELVO__.invoke('export_animation', { options: {
      input: arguments[0], output: saved, format: 'gif', start: 0, end: 20, fps: 25, width: 320,
      loopCount: 0, colors: 256, dither: 'sierra2_4a' } }).catch(() => {});`, long);
  await session.execute('location.reload();');
  assert.equal(existsSync(output), false, 'the export still runs as the page goes');
  await session.waitForPage();
  const settled = () => existsSync(output) && !readdirSync(fixture).some((name) => name.startsWith('.reloaded'));
  for (let i = 0; i < 600 && !settled(); i++) await delay(100);
  assert.ok(settled(), `the export ended in its file: ${readdirSync(fixture)}`);
  assert.equal(readFileSync(output).subarray(0, 6).toString('latin1'), 'GIF89a');
  const probed = await page("return await window.__ZELVO__.invoke('probe_video', {path: arguments[0]});", long);
  assert.equal(probed.ok?.width, 320, JSON.stringify(probed));
  assert.deepEqual(await page("return await window.__ZELVO__.invoke('cancel_conversion');"), { ok: null });
});

test('a call nested 50,000 deep, with 90,000 keys or of 2 MiB is refused, and the app goes on', async () => {
  const { ok } = await page(`
    const deep = '['.repeat(50000) + ']'.repeat(50000);
    const wide = '{' + Array.from({ length: 90000 }, (_, i) => '"k' + i + '":0').join(',') + '}';
    const post = (text) => window.webkit.messageHandlers.zelvo.postMessage(text).then(() => 'answered', (e) => e.message);
    return [await post('{"cmd":"probe_video","args":{"path":' + deep + '}}'),
            await post('{"cmd":"plugin:dialog|open","args":{"filters":' + deep + '}}'),
            await post(deep),
            await post('{"cmd":"estimate_output_size","args":{"options":' + wide + '}}'),
            await post('{"cmd":"cancel_conversion","args":' + wide + '}'),
            await post('{"cmd":"cancel_conversion","args":{"p":"' + 'x'.repeat(2 << 20) + '"}}')];`);
  assert.deepEqual(ok, [
    'invalid args `path` for command `probe_video`: nested deeper than 64 levels',
    'invalid args `filters` for command `plugin:dialog|open`: nested deeper than 64 levels',
    'Appel mal formé.',
    'invalid args `options` for command `estimate_output_size`: more than 1000 keys',
    'Appel mal formé.',
    "Appel trop long : plus d'un Mio de texte.",
  ]);
  assert.deepEqual(await page("return await window.__ZELVO__.invoke('cancel_conversion');"), { ok: null });
});

test('two thousand idle connections neither starve the app nor stop the origin', async () => {
  await choose(video);
  const { sockets, closed } = await openIdleConnections(await fileUrl(video), 2000);
  try {
    // Every descriptor the app has left would be one of them without the cap.
    const loaded = await loadVideoInPage(video);
    assert.ok(loaded.ok, JSON.stringify(loaded));
    assert.equal(loaded.ok.width, 160);
    const probed = await page(`return await Promise.race([
      window.__ZELVO__.invoke('probe_video', {path: arguments[0]}),
      new Promise((resolve, reject) => setTimeout(() => reject('no answer after 10 s'), 10000))]);`, video);
    assert.equal(probed.ok?.width, 160, JSON.stringify(probed));
    // The idle ones are let go within seconds.
    for (let i = 0; i < 150 && closed() < sockets.length; i++) await delay(100);
    assert.equal(closed(), sockets.length, 'idle connections closed by the app');
    // And the origin still accepts.
    assert.equal((await fetch(await fileUrl(video))).status, 200);
  } finally {
    for (const socket of sockets) socket.destroy();
  }
});

test('closing the window ends the process with exit code 0', async () => {
  await session.command('DELETE', '/window');
  // The wrapper's shell makes the file before it writes the code into it.
  const code = () => (existsSync(exitFile()) ? readFileSync(exitFile(), 'utf8').trim() : '');
  for (let i = 0; i < 100 && code() === ''; i++) await delay(100);
  assert.equal(code(), '0');
});

// A logout or a kill from a terminal goes the way of a closed window, so the app still cleans up.
// Starts `command` with `args`, which runs the app with --report-ready, and reads its output up
// to "ready". On a loaded two-core machine Xvfb now and then refuses one connection of the many
// this file makes; that says nothing of what a test checks, so such a start is tried again.
async function startUntilReady(command, args, env = process.env) {
  const start = async () => {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], env });
    // 'close' rather than 'exit': what the app printed last has been read by then.
    const exited = new Promise((resolve) => child.once('close', (code, by) => resolve({ code, by })));
    let errors = '';
    child.stderr.on('data', (chunk) => { errors += chunk; process.stderr.write(chunk); });
    let output = '';
    for await (const chunk of child.stdout) {
      output += chunk;
      if (output.includes('ready\n')) break;
    }
    return { child, exited, ready: output.includes('ready\n'), errors: () => errors };
  };
  let run = await start();
  for (let i = 0; i < 2 && !run.ready; i++) {
    await run.exited;
    if (!run.errors().includes('cannot open the display')) break;
    await delay(500);
    run = await start();
  }
  return run;
}

test('a termination signal ends the app with exit code 0 and nothing left in TMPDIR', async () => {
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    const temp = mkdtempSync(join(fixture, 'tmp-'));
    const { child, exited, ready } = await startUntilReady(app, ['--report-ready'], { ...process.env, TMPDIR: temp });
    assert.ok(ready, `the app started (${signal})`);
    child.kill(signal);
    assert.deepEqual(await exited, { code: 0, by: null }, signal);
    assert.deepEqual(readdirSync(temp), [], signal);
  }
});

test('the app raises its soft limit on open files to the hard limit', async () => {
  const run = await startUntilReady('sh', ['-c', 'ulimit -Sn 256 && ulimit -Hn 4096 && exec "$0" --report-ready', app]);
  assert.ok(run.ready, 'the app started');
  const limits = readFileSync(`/proc/${run.child.pid}/limits`, 'utf8');
  run.child.kill('SIGTERM');
  await run.exited;
  assert.match(limits, /^Max open files\s+4096\s+4096\s+files/m);
});

// Descriptors so few that the connections use them up before their cap: the app keeps some
// for its commands, and goes on accepting.
test('out of descriptors, the origin keeps accepting and the commands keep working', async () => {
  const low = await Session.start({
    binary: join(here, 'record-exit.sh'),
    args: ['--automation'],
    env: { ...process.env, ZELVO_APP: app, ZELVO_EXIT_FILE: join(fixture, 'exit-code-low'), ZELVO_NOFILE: '90' },
  });
  let flood;
  try {
    await low.waitForPage();
    await low.run("await window.__ZELVO__.invoke('plugin:test|queue_dialog_answers', {answers: [arguments[0]]});" +
      'await window.__ZELVO__.dialog.open({});', video);
    const url = await low.execute('return window.__ZELVO__.convertFileSrc(arguments[0]);', video);
    flood = await openIdleConnections(url, 600);
    const loaded = await loadVideoInPage(video, low);
    assert.equal(loaded.ok?.width, 160, JSON.stringify(loaded));
    const probed = await low.run(`return await Promise.race([
      window.__ZELVO__.invoke('probe_video', {path: arguments[0]}),
      new Promise((resolve, reject) => setTimeout(() => reject('no answer after 10 s'), 10000))]);`, video);
    assert.equal(probed.ok?.width, 160, JSON.stringify(probed));
    assert.equal((await fetch(url, { signal: AbortSignal.timeout(5000) })).status, 200);
  } finally {
    for (const socket of flood?.sockets ?? []) socket.destroy();
    await low.close();
  }
});
