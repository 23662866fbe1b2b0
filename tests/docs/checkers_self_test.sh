#!/usr/bin/env bash
# The docs checkers on planted faults: each must fail and name the fault,
# and pass on the same input without it.
#
# Usage: tests/docs/checkers_self_test.sh SOURCE_DIR VMPILOT
set -euo pipefail
src="${1:?usage: checkers_self_test.sh SOURCE_DIR VMPILOT}"
vmpilot="${2:?usage: checkers_self_test.sh SOURCE_DIR VMPILOT}"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/vmpilot_docs_self_test_XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0

# expect NAME STATUS TEXT COMMAND...: COMMAND exits with STATUS and, when
# TEXT is not empty, prints it.
expect() {
    local name="$1" want="$2" text="$3" status=0 out
    shift 3
    out="$("$@" 2>&1)" || status=$?
    if [[ $status -ne $want ]] || { [[ -n "$text" ]] && ! grep -qF -- "$text" <<<"$out"; }; then
        echo "FAIL $name: status $status (want $want), output:"
        echo "$out"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

# Merge markers, in a tree that is no git checkout (the file listing of the
# tree is used).
lt='<<<<<<<' gt='>>>>>>>'
mkdir -p "$work/tree/docs" "$work/clean/docs"
printf 'Title\n=======\n\ntext\n' >"$work/clean/docs/page.md"
printf 'one\n%s HEAD\ntwo\n=======\nthree\n%s side\n' "$lt" "$gt" >"$work/tree/docs/page.md"
expect "merge markers found" 1 "docs/page.md:2:" "$here/merge_markers.sh" "$work/tree"
expect "closing marker found" 1 "docs/page.md:6:" "$here/merge_markers.sh" "$work/tree"
expect "a heading underline is no marker" 0 "" "$here/merge_markers.sh" "$work/clean"

# The manual page without one option, and with one the help does not list.
page="$src/docs/vmpilot.1"
grep -v 'register_only' "$page" >"$work/missing.1"
cp "$page" "$work/extra.1"
printf '.TP\n.B \\-\\-frobnicate\nNot an option.\n' >>"$work/extra.1"
sed 's/^\.TH VMPILOT 1 .*/.TH VMPILOT 1 "January 2027" "vmpilot 0.0.1" "User Commands"/' "$page" \
    >"$work/version.1"
expect "man page in step" 0 "" "$here/man_page_sync.sh" "$vmpilot" "$page"
expect "option missing from the page" 1 "does not describe: --register_only" \
    "$here/man_page_sync.sh" "$vmpilot" "$work/missing.1"
expect "option the help lacks" 1 "does not list: --frobnicate" \
    "$here/man_page_sync.sh" "$vmpilot" "$work/extra.1"
expect "page of another version" 1 "does not name vmpilot" \
    "$here/man_page_sync.sh" "$vmpilot" "$work/version.1"

# A README whose first block is the test command.
printf '# x\n\nRun the tests:\n\n    scripts/test\n\nBuild:\n\n    cmake -S . -B build && cmake --build build\n\nDemo:\n\n    scripts/demo\n' \
    >"$work/README.md"
expect "README in the wrong order" 1 "first command block is not the plain build" \
    "$here/readme_commands.sh" "$work/README.md"
# shellcheck disable=SC2016  # the backquotes are the README's fence
printf '# x\n\n```sh\ncmake -S . -B build && cmake --build build\n```\n\n    scripts/demo\n\nthen\n\n    scripts/test\n' \
    >"$work/README.md"
expect "README in order" 0 "" "$here/readme_commands.sh" "$work/README.md"

[[ $failures -eq 0 ]] || { echo "$failures checker case(s) failed"; exit 1; }
