#!/bin/sh
# Launched by WebKitWebDriver in place of the app: the app under Valgrind's memory checker, its
# report in ZELVO_VALGRIND_LOG. Malloc=1 makes WebKit allocate through malloc, so that Valgrind
# sees the memory WebKit frees.
Malloc=1 exec valgrind --error-limit=no --leak-check=no --num-callers=24 --log-file="$ZELVO_VALGRIND_LOG" "$ZELVO_APP" "$@"
