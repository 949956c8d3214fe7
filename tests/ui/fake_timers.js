import { afterEach, beforeEach, vi } from "vitest";

// Every page test runs under fake timers, so that a debounced request left by one test never
// fires in the next one; the tests that wait for a debounce advance the clock themselves.
beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
});
