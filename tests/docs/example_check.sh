#!/usr/bin/env bash
# Prepares the slot of one example job with the script that runs it
# (scripts/demo --prepare: the job file and the disk image) and fails unless
# "vmpilot --check" finds no error in it.
#
# Usage: tests/docs/example_check.sh SOURCE_DIR VMPILOT NAME
set -euo pipefail
src="${1:?usage: example_check.sh SOURCE_DIR VMPILOT NAME}"
vmpilot="${2:?usage: example_check.sh SOURCE_DIR VMPILOT NAME}"
name="${3:?usage: example_check.sh SOURCE_DIR VMPILOT NAME}"
work="$(mktemp -d "${TMPDIR:-/tmp}/vmpilot_example_check_XXXXXX")"
trap 'rm -rf "$work"' EXIT

"$src/scripts/demo" --prepare "$name" "$work/slot"
status=0
"$vmpilot" --check "$work/slot" || status=$?
if [[ $status -ne 0 ]]; then
    echo "examples/$name: vmpilot --check exits with $status on the slot scripts/demo prepares"
    exit 1
fi
