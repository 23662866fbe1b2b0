#!/usr/bin/env bash
# Runs scripts/demo on a built tree and fails unless it reads as one story:
# exit status 0 and the outcome in words; no WARNING and no note to upgrade
# the client on this happy path; every line of the story starts with the
# date and time (a line without one continues the log line before it); no
# escaped line end in the client's lines; the client's EXIT line after
# everything vmpilot logged, its kelpa_finish included.
#
# Usage: tests/docs/demo_story.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$(cd "${1:?usage: demo_story.sh BUILD_DIR SOURCE_DIR}" && pwd)"
src="${2:?usage: demo_story.sh BUILD_DIR SOURCE_DIR}"
out="$(mktemp "${TMPDIR:-/tmp}/vmpilot_demo_story_XXXXXX")"
trap 'rm -f "$out"' EXIT

status=0
VMPILOT_DEMO_BUILD="$build" VMPILOT_DEMO_BUILT=1 "$src/scripts/demo" basic >"$out" 2>&1 ||
    status=$?
failed=0
fail() {
    echo "demo: $*"
    failed=1
}
[[ $status -eq 0 ]] || fail "exit status $status"
grep -q '^finished with status 0 and message "Example job finished."' "$out" ||
    fail "no outcome in words"
if grep -n 'WARNING' "$out"; then fail "a WARNING on the happy path"; fi
if grep -n 'Upgrading to KELPA' "$out"; then fail "a note to upgrade the client"; fi
if grep -n 'client: .*\\n' "$out"; then fail "an escaped line end in a client line"; fi

# The story: from the line after "== the job's log" to the count of status
# reports.
story="$(sed -n '/^== the job.s log/,/status reports of the task not shown/p' "$out" | sed '1d;$d')"
[[ -n "$story" ]] || fail "no story between its heading and the count of status reports"
stamp='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '
# (spelled out for awks without intervals)
awk -v stamp='^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] ' '
    $0 ~ stamp { stamped = 1; next }
    NR == 1 || !stamped || /client: / { print "unstamped line " NR ": " $0; bad = 1 }
    END { exit bad }' <<<"$story" || fail "lines without the date and time"
exit_line="$(grep -n ' client: EXIT run=1 ' <<<"$story" | cut -d: -f1 | head -n 1)"
last_vmpilot="$(grep -nE "$stamp"'\([0-9]+\): ' <<<"$story" | tail -n 1 | cut -d: -f1)"
finish="$(grep -n 'called kelpa_finish(0)' <<<"$story" | cut -d: -f1 | head -n 1)"
if [[ -z "$exit_line" || -z "$last_vmpilot" || -z "$finish" ]]; then
    fail "no client EXIT line, vmpilot line or kelpa_finish line"
elif [[ "$exit_line" -le "$last_vmpilot" || "$exit_line" -le "$finish" ]]; then
    fail "the client's EXIT line (story line $exit_line) comes before vmpilot's last line ($last_vmpilot)"
fi
if [[ $failed -ne 0 ]]; then
    echo "--- the demo printed:"
    cat "$out"
    exit 1
fi
echo "the demo reads as one story ($(wc -l <<<"$story") lines)"
