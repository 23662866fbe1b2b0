#!/usr/bin/env bash
# Installs the build into a temporary prefix with "cmake --install" and fails
# unless the program and its manual page are where a package puts them and
# the installed program runs.
#
# Usage: tests/docs/install_check.sh BUILD_DIR
set -euo pipefail
build="${1:?usage: install_check.sh BUILD_DIR}"
prefix="$(mktemp -d "${TMPDIR:-/tmp}/vmpilot_install_XXXXXX")"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
status=0
for f in bin/vmpilot share/man/man1/vmpilot.1; do
    [[ -f "$prefix/$f" ]] || { echo "cmake --install put no $f into the prefix"; status=1; }
done
[[ -x "$prefix/bin/vmpilot" ]] || { echo "the installed bin/vmpilot is not executable"; exit 1; }
version="$("$prefix/bin/vmpilot" --version)" || { echo "the installed vmpilot does not run"; exit 1; }
[[ "$version" == "vmpilot "* ]] || { echo "the installed vmpilot prints '$version'"; status=1; }
installed="$(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"
[[ $status -ne 0 ]] || echo "installed: $installed"
exit $status
