#!/bin/sh
# Launched by WebKitWebDriver in place of the app, so the tests can see how the app ended.
"$ZELVO_APP" "$@"
code=$?
echo "$code" > "$ZELVO_EXIT_FILE"
exit "$code"
