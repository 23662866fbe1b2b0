#!/usr/bin/env bash
# Fails unless the README's command blocks begin as a newcomer needs them:
# the first block is the plain build, a later one the demo, and a later one
# still the test command.
#
# Usage: tests/docs/readme_commands.sh README
set -euo pipefail
readme="${1:?usage: readme_commands.sh README}"

# Every command line of the README's code blocks (indented by four blanks,
# or inside ``` fences), with the number of its block: "N<TAB>command".
blocks="$(awk '
    /^```/ { if (fenced) { fenced = 0 } else { fenced = 1; n++ } ; last_blank = 0; next }
    fenced { print n "\t" $0; next }
    /^    [^ ]/ && (in_block || last_blank) { if (!in_block) n++; in_block = 1; sub(/^    /, ""); print n "\t" $0; next }
    /^$/ { last_blank = 1; next }
    { in_block = 0; last_blank = 0 }
' "$readme")"

first_block_of() {  # the first block holding a line equal to the command
    awk -F'\t' -v c="$1" '$2 == c { print $1; exit }' <<<"$blocks"
}
build="$(first_block_of 'cmake -S . -B build && cmake --build build')"
demo="$(first_block_of 'scripts/demo')"
tests="$(first_block_of 'scripts/test')"
status=0
if [[ "$build" != 1 ]]; then
    echo "$readme: the first command block is not the plain build 'cmake -S . -B build && cmake --build build'"
    status=1
fi
if [[ -z "$demo" || -z "$build" || "$demo" -le "$build" ]]; then
    echo "$readme: no block with 'scripts/demo' after the build"
    status=1
fi
if [[ -z "$tests" || -z "$demo" || "$tests" -le "$demo" ]]; then
    echo "$readme: no block with the test command 'scripts/test' after the demo"
    status=1
fi
[[ $status -ne 0 ]] || echo "$readme: build (block $build), demo (block $demo), tests (block $tests)"
exit $status
