// Idle connections against the local-file origin: the app under `ulimit -n 1024`, 2,000
// connections that never send a request, opened in waves of 50. Prints the descriptors the app
// holds with them open and 8 s later, whether the chosen video still loads in the page and
// probe_video still answers, and whether the origin still accepts. Run under an X server:
//   dbus-run-session -- xvfb-run -a node idle_connections.mjs APP
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { Session } from '../../tests/e2e/webdriver.mjs';

const [app] = process.argv.slice(2);
if (!app) {
  console.error('usage: node idle_connections.mjs APP');
  process.exit(2);
}
const fixture = mkdtempSync(join(tmpdir(), 'zelvo-bench-connections-'));
const video = join(fixture, 'clip.mp4');
execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10', '-t', '3',
  '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-y', video]);
const launcher = join(fixture, 'launch.sh');
writeFileSync(launcher, `#!/bin/sh\nulimit -n 1024\necho $$ > "${fixture}/pid"\nexec "${app}" "$@"\n`, { mode: 0o755 });

const session = await Session.start({ binary: launcher, args: ['--automation'] });
const sockets = [];
try {
  await session.waitForPage();
  const pid = Number(readFileSync(join(fixture, 'pid'), 'utf8'));
  const held = () => {
    const fds = readdirSync(`/proc/${pid}/fd`);
    const open = fds.filter((fd) => {
      try {
        return readlinkSync(`/proc/${pid}/fd/${fd}`).startsWith('socket:');
      } catch {
        return false;
      }
    });
    return `${fds.length} descriptors (${open.length} sockets)`;
  };
  const withTimeout = (body) => `return await Promise.race([(async () => { ${body} })(),
    new Promise((resolve) => setTimeout(() => resolve('no answer in 10 s'), 10000))]);`;
  await session.run(`await window.__ZELVO__.invoke('plugin:test|queue_dialog_answers', {answers: [arguments[0]]});
    await window.__ZELVO__.dialog.open({});`, video);
  const url = await session.execute('return window.__ZELVO__.convertFileSrc(arguments[0]);', video);
  const port = Number(new URL(url).port);
  console.log(`app at rest: ${held()}`);

  for (let wave = 0; wave < 40; wave++) {
    await Promise.all(Array.from({ length: 50 }, () => new Promise((resolve) => {
      const socket = connect({ host: '127.0.0.1', port });
      sockets.push(socket);
      socket.on('connect', resolve);
      socket.on('error', resolve);
    })));
    await delay(50);
  }
  await delay(1000);
  console.log(`2,000 idle connections open: app holds ${held()}`);
  const loaded = await session.run(withTimeout(`
    const v = document.createElement('video');
    v.muted = true;
    v.src = window.__ZELVO__.convertFileSrc(arguments[0]);
    return await new Promise((resolve) => {
      v.onloadedmetadata = () => resolve('loaded, ' + v.videoWidth + ' px wide');
      v.onerror = () => resolve('media error');
    });`), video);
  const probed = await session.run(withTimeout(`
    return await window.__ZELVO__.invoke('probe_video', {path: arguments[0]})
      .then((info) => 'answered, ' + info.width + ' px wide', (error) => 'failed: ' + error);`), video);
  console.log(`video in the page: ${loaded.ok ?? loaded.error}; probe_video: ${probed.ok ?? probed.error}`);
  await delay(8000);
  const open = sockets.filter((socket) => socket.readyState === 'open').length;
  console.log(`8 s later: app holds ${held()}; ${open} of 2,000 client connections still open`);
  const fresh = await fetch(url, { signal: AbortSignal.timeout(5000) }).then((r) => `${r.status}`, (e) => e.name);
  console.log(`a new request to the origin: ${fresh}`);
} finally {
  for (const socket of sockets) socket.destroy();
  await session.close();
  rmSync(fixture, { recursive: true, force: true });
}
