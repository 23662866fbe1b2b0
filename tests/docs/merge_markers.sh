#!/usr/bin/env bash
# Fails when a file of the source tree still holds a merge conflict's markers:
# a line that starts with seven '<', '>' or '|' followed by a blank or the
# line's end. In a git checkout the files are the tracked ones (git
# ls-files); elsewhere (a tarball, an exported tree) every file below the
# source directory except build trees and .git.
#
# Usage: tests/docs/merge_markers.sh SOURCE_DIR
set -euo pipefail
src="$(cd "${1:?usage: merge_markers.sh SOURCE_DIR}" && pwd -P)"
cd "$src"
pattern='^(<{7}|>{7}|[|]{7})( |$)'

list_files() {
    local top
    if top="$(git -C "$src" rev-parse --show-toplevel 2>/dev/null)" &&
        [[ "$(cd "$top" && pwd -P)" == "$src" ]]; then
        git -C "$src" ls-files -z
    else
        find . \( -name .git -o -name 'build*' \) -prune -o -type f -print0
    fi
}

# -I leaves binary files out; -s is quiet about a tracked file deleted in
# the working tree.
found="$(list_files | xargs -0 -r grep -HnIsE -- "$pattern" || true)"
if [[ -n "$found" ]]; then
    echo "unresolved merge conflict markers (resolve them, keeping what is true of the code):"
    echo "$found"
    exit 1
fi
echo "no merge conflict markers in $src"
