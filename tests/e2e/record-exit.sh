#!/bin/sh
# Launched by WebKitWebDriver in place of the app, so the tests can see how the app ended.
# ZELVO_NOFILE, when set, is the app's limit on open descriptors (soft and hard).
if [ -n "${ZELVO_NOFILE:-}" ]; then ulimit -n "$ZELVO_NOFILE" || exit 125; fi
"$ZELVO_APP" "$@"
code=$?
echo "$code" > "$ZELVO_EXIT_FILE"
exit "$code"
