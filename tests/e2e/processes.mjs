// Processes seen through /proc, for the tests that check what the app leaves running.
import { readFileSync } from 'node:fs';

// A zombie has ended: it only waits for its parent (the WebDriver, for the app) to reap it,
// which a loaded machine may do late.
export function isRunning(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}
