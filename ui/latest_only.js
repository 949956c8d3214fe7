// Native calls answer in the order their work ends, so of each kind of request only the latest
// may show its answer. `schedule` sends after a pause of `delayMs` since its last call (a burst
// of changes sends one request), `start` sends at once; each retires every earlier request, as
// `cancel` does. A request is handed `isLatest` and tests it after every wait.
export function latestOnly(delayMs = 0) {
  let timer = null;
  let latest = 0;
  const retire = () => {
    clearTimeout(timer);
    timer = null;
    latest += 1;
    return latest;
  };
  const checkFor = (number) => () => number === latest;
  return {
    cancel: retire,
    start: (request) => request(checkFor(retire())),
    schedule(request) {
      const isLatest = checkFor(retire());
      timer = setTimeout(() => {
        timer = null;
        request(isLatest);
      }, delayMs);
    },
  };
}
