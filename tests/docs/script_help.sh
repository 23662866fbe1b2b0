#!/usr/bin/env bash
# Fails unless "SCRIPT --help" prints a usage and exits 0 without doing
# anything: nothing made in the working directory, nor anything named after
# the option at the top of the source tree.
#
# Usage: tests/docs/script_help.sh SCRIPT
set -euo pipefail
script="$(cd "$(dirname "${1:?usage: script_help.sh SCRIPT}")" && pwd)/$(basename "$1")"
root="$(cd "$(dirname "$script")/.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/vmpilot_script_help_XXXXXX")"
trap 'rm -rf "$work"' EXIT

for option in --help -h; do
    status=0
    out="$(cd "$work" && "$script" "$option" </dev/null 2>&1)" || status=$?
    if [[ $status -ne 0 ]]; then
        echo "$script $option exits with $status:"
        echo "$out"
        exit 1
    fi
    if ! grep -q '^Usage: ' <<<"$out"; then
        echo "$script $option prints no 'Usage: ' line:"
        echo "$out"
        exit 1
    fi
    if [[ -n "$(ls -A "$work")" ]]; then
        echo "$script $option left files in its working directory: $(ls -A "$work")"
        exit 1
    fi
    if [[ -e "$root/$option" ]]; then
        echo "$script $option made $root/$option"
        exit 1
    fi
done
