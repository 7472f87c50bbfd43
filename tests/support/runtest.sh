#!/usr/bin/env bash
# Runs one test program for CTest. A run that passed but skipped a case because a tool it needs
# is missing ("missing tool: ..." in its SKIP line) ends with 77, which CTest reports as skipped:
# a machine without the tool never shows the test as passed.
set -uo pipefail
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
"$@" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
if [ "$rc" -eq 0 ] && grep -q '^SKIP   : .*missing tool: ' "$log"; then
    exit 77
fi
exit "$rc"
