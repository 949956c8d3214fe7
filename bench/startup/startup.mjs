// Start-up benchmark: launch-to-page-ready of zelvo-gif against a blank WebKitGTK program,
// measured in the same run, and the app's idle memory. Run under an X server:
//   dbus-run-session -- xvfb-run -a node startup.mjs APP BLANK [RUNS]
// "Ready" is the same for both: the web view's load-finished, printed as "ready" on stdout.
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { setTimeout as delay } from 'node:timers/promises';

const [app, blank, runsText = '10'] = process.argv.slice(2);
if (!app || !blank) {
  console.error('usage: node startup.mjs APP BLANK [RUNS]');
  process.exit(2);
}
const runs = Number(runsText);
const target = 1.3;

// Starts `binary`, resolves with the child and the milliseconds until it printed "ready".
function launch(binary, args) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'ignore'] });
    let output = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${binary} was not ready within 30 s`));
    }, 30000);
    child.stdout.on('data', (chunk) => {
      output += chunk;
      if (output.includes('ready\n')) {
        clearTimeout(timer);
        resolve({ child, ms: Number(process.hrtime.bigint() - started) / 1e6 });
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${binary} exited (${code}) before it was ready`));
    });
  });
}

async function stop(child) {
  child.removeAllListeners('exit');
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await exited;
  await delay(200);  // let the web and network processes go too
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

function rssKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0);
}

function descendants(pid) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parents.set(Number(entry), ppid);
    } catch {
      // gone meanwhile
    }
  }
  const found = [];
  const walk = (parent) => {
    for (const [child, ppid] of parents) {
      if (ppid === parent) {
        found.push(child);
        walk(child);
      }
    }
  };
  walk(pid);
  return found;
}

const subjects = { app: { binary: app, args: ['--report-ready'] }, blank: { binary: blank, args: [] } };
const times = { app: [], blank: [] };

// One warm-up each, then alternate so that both see the same machine state.
for (const name of ['app', 'blank']) await stop((await launch(subjects[name].binary, subjects[name].args)).child);
for (let i = 0; i < runs; i++) {
  for (const name of i % 2 ? ['blank', 'app'] : ['app', 'blank']) {
    const { child, ms } = await launch(subjects[name].binary, subjects[name].args);
    times[name].push(ms);
    await stop(child);
  }
}

const { child } = await launch(app, ['--report-ready']);
await delay(3000);
const own = rssKiB(child.pid);
const helpers = descendants(child.pid).reduce((sum, pid) => sum + rssKiB(pid), 0);
await stop(child);

const appMs = median(times.app);
const blankMs = median(times.blank);
const ratio = appMs / blankMs;
console.log(`runs: ${runs} each`);
console.log(`blank WebKitGTK page: median ${blankMs.toFixed(1)} ms  (${times.blank.map((t) => t.toFixed(0)).join(' ')})`);
console.log(`zelvo-gif:            median ${appMs.toFixed(1)} ms  (${times.app.map((t) => t.toFixed(0)).join(' ')})`);
console.log(`start-up ratio: ${ratio.toFixed(2)} (target <= ${target}) ${ratio <= target ? 'OK' : 'OVER TARGET'}`);
console.log(`idle RSS of zelvo-gif: ${(own / 1024).toFixed(1)} MiB (UI process); ` +
  `${((own + helpers) / 1024).toFixed(1)} MiB with its WebKit processes`);
