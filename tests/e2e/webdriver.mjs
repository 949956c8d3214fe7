// A small W3C WebDriver client for WebKitWebDriver, on Node's fetch.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { setTimeout as delay } from 'node:timers/promises';

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export class WebDriverError extends Error {
  constructor(status, value) {
    super(`${status}: ${value?.error ?? ''} ${value?.message ?? JSON.stringify(value)}`);
    this.value = value;
  }
}

export class Session {
  constructor(base, id, driver) {
    this.base = base;
    this.id = id;
    this.driver = driver;
  }

  // Starts WebKitWebDriver and a session on `binary` (which the driver launches with
  // --automation followed by `args`).
  static async start({ binary, args = [], env = process.env, driverPath = 'WebKitWebDriver' }) {
    const port = await freePort();
    const driver = spawn(driverPath, [`--port=${port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
    const base = `http://127.0.0.1:${port}`;
    for (let attempt = 0; ; attempt++) {
      try {
        const status = await fetch(`${base}/status`);
        if (status.ok) break;
      } catch {
        // not listening yet
      }
      if (attempt > 100 || driver.exitCode !== null) {
        driver.kill();
        throw new Error('WebKitWebDriver did not start');
      }
      await delay(100);
    }
    const capabilities = {
      alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } },
    };
    const created = await request(base, 'POST', '/session', { capabilities });
    return new Session(base, created.sessionId, driver);
  }

  // The page script has run once __ZELVO__ exists and the document is complete.
  async waitForPage() {
    for (let i = 0; i < 100; i++) {
      const ready = await this.execute(
        "return document.readyState === 'complete' && typeof window.__ZELVO__ === 'object';");
      if (ready) return;
      await delay(100);
    }
    throw new Error('the page did not load');
  }

  command(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }

  execute(script, ...args) {
    return this.command('POST', '/execute/sync', { script, args });
  }

  // `script` is an async function body; its awaited value is the result.
  run(script, ...args) {
    const wrapped = `const done = arguments[arguments.length - 1];
      (async (...args) => { ${script} })(...Array.prototype.slice.call(arguments, 0, -1))
        .then((value) => done({ ok: value === undefined ? null : value }),
              (error) => done({ error: typeof error === 'string' ? error : String(error?.message ?? error) }));`;
    return this.command('POST', '/execute/async', { script: wrapped, args });
  }

  async close() {
    try {
      await request(this.base, 'DELETE', `/session/${this.id}`);
    } catch {
      // the browser may already be gone
    }
    this.driver.kill();
    await new Promise((resolve) => (this.driver.exitCode !== null ? resolve() : this.driver.once('exit', resolve)));
  }
}

async function request(base, method, path, body) {
  const response = await fetch(`${base}${path}`, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  const parsed = text ? JSON.parse(text) : {};
  if (!response.ok) throw new WebDriverError(response.status, parsed.value);
  return parsed.value ?? parsed;
}
