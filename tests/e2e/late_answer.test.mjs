// An answer that comes after WebKit has let its idle JavaScript context go, in the real app run
// under Valgrind. WebKit keeps one context for the page's calls and replaces it after 10 s
// without one; an answer must leave nothing in the new context that points into the old one,
// which WebKit frees later, when the app idles again.
// Run under `dbus-run-session -- xvfb-run -a`.
//
// ZELVO_APP: the test build of zelvo-gif (not a sanitizer build: Valgrind cannot run those).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { Session } from './webdriver.mjs';

const app = process.env.ZELVO_APP;
const here = fileURLToPath(new URL('.', import.meta.url));

let session;
let fixture;
let log;

// Valgrind's reports of reads, writes and frees of memory that is not the program's, inside
// WebKit's JavaScript engine.
function engineMemoryErrors(text) {
  return text.split(/\n(?===\d+== (?=\S))/)
    .filter((block) => /== Invalid (read|write|free)/.test(block) && block.includes('libjavascriptcoregtk'));
}

before(async () => {
  assert.ok(app && existsSync(app), 'ZELVO_APP must name the test build of zelvo-gif');
  fixture = mkdtempSync(join(tmpdir(), 'zelvo-late-answer-'));
  log = join(fixture, 'valgrind.log');
  session = await Session.start({
    binary: join(here, 'valgrind-app.sh'),
    args: ['--automation'],
    env: { ...process.env, ZELVO_APP: app, ZELVO_VALGRIND_LOG: log },
  });
  // Under Valgrind the page takes a while.
  for (let attempt = 0; ; attempt++) {
    try {
      await session.waitForPage();
      break;
    } catch (error) {
      if (attempt === 9) throw error;
    }
  }
});

after(async () => {
  await session?.close();
  if (fixture) rmSync(fixture, { recursive: true, force: true });
});

test('an answer 12 s after its call, then 15 s of idle, leaves WebKit\'s memory clean', async () => {
  const text = 'a long export\'s answer, in a string of its own';
  const late = await session.run(
    "return await window.__ZELVO__.invoke('plugin:test|answer_later', {ms: 12000, text: arguments[0]});", text);
  assert.deepEqual(late, { ok: text });
  await delay(15000);
  assert.deepEqual(await session.run("return await window.__ZELVO__.invoke('cancel_conversion');"), { ok: null });
  await session.command('DELETE', '/window');
  // Valgrind writes its summary as the app ends.
  for (let i = 0; i < 600 && !readFileSync(log, 'utf8').includes('ERROR SUMMARY'); i++) await delay(100);
  const report = readFileSync(log, 'utf8');
  assert.match(report, /ERROR SUMMARY/);
  // The first lines of each: what was touched, and where.
  assert.deepEqual(engineMemoryErrors(report).map((block) => block.split('\n').slice(0, 12).join('\n')), []);
});
