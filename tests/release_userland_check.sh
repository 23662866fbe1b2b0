#!/usr/bin/env bash
# Runs a release executable inside another Debian userland (a root made by
# scripts/release-roots) and checks that it starts there: --version answers
# as it does on the build host, and a run in an empty slot logs its banner and
# goes on to the start-up's first decision (no VirtualBox in the root: the
# hypervisor message and a temporary exit).
#
# Usage: release_userland_check.sh RELEASE_BINARY DEVELOPMENT_BINARY SUITE
# Exit status 77 (skipped, with one line saying why) when the root, the
# binary or the rights to chroot are missing, or when the binary is of
# another revision than the development build.
set -euo pipefail

binary="$1" development="$2" suite="$3"
here="$(cd "$(dirname "$0")" && pwd)"
roots="$("$here/../scripts/release-roots" --dir)"
rootfs="$roots/$suite"

skip() {
    echo "SKIPPED: $*"
    exit 77
}
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

[[ "$(id -u)" == 0 ]] || skip "needs root to chroot into $rootfs"
[[ -f "$rootfs/.vmpilot-root-complete" ]] ||
    skip "no $suite root in $roots (make it with scripts/release-roots; VMPILOT_RELEASE_ROOTS moves it)"
[[ -x "$binary" ]] || skip "no executable $binary (build it with scripts/release)"
expected="$("$binary" --version)" || fail "$binary --version failed on the build host"
[[ "$expected" == "$("$development" --version)" ]] ||
    skip "$binary says '$expected', not this build's revision: run scripts/release again"

host_libc="$(getconf GNU_LIBC_VERSION)"
work="$(mktemp -d "$rootfs/tmp/vmpilot-check.XXXXXX")"
trap 'rm -rf "$work"' EXIT
inside="/tmp/$(basename "$work")"
mkdir "$work/slot"
cp "$binary" "$work/vmpilot"

# In a private mount namespace: /proc for the root lasts as long as the run.
# Nothing of the host reaches the root but this file and the empty slot.
# The inner script takes its paths as arguments, hence the single quotes.
# shellcheck disable=SC2016
unshare -m --propagation private sh -c '
    mount -t proc proc "$1/proc" || exit 90
    exec chroot "$1" /usr/bin/env -i PATH=/usr/bin:/bin HOME="$2" sh -c "
        getconf GNU_LIBC_VERSION >\"$2/libc.txt\"
        \"$2/vmpilot\" --version >\"$2/version.txt\" 2>&1 || exit 91
        cd \"$2/slot\" && exec timeout 60 \"$2/vmpilot\" >\"$2/run.out\" 2>&1"
' check "$rootfs" "$inside" && status=0 || status=$?

root_libc="$(cat "$work/libc.txt" 2>/dev/null || true)"
echo "$suite root: $root_libc; build host: $host_libc; $(basename "$binary")"
[[ $status -ne 90 ]] || fail "could not mount /proc in $rootfs"
[[ $status -ne 91 ]] || fail "--version failed inside $suite: $(cat "$work/version.txt")"
[[ -n "$root_libc" && "$root_libc" != "$host_libc" ]] ||
    fail "the $suite root's C library ('$root_libc') is not another one than the host's"
[[ "$(cat "$work/version.txt")" == "$expected" ]] ||
    fail "--version inside $suite says '$(cat "$work/version.txt")', expected '$expected'"

log="$work/slot/stderr.txt"
[[ -f "$log" ]] || fail "no stderr.txt in the slot (exit status $status): $(cat "$work/run.out")"
revision="${expected#*(revision }"
revision="${revision%)}"
version="${expected#vmpilot }"
version="${version%% *}"
banner="vmpilot ($version): starting (revision $revision)"
grep -qF -- "): $banner" "$log" || fail "no banner '$banner' in the log:$(printf '\n')$(cat "$log")"
grep -qF -- "Could not detect VM Hypervisor. Rescheduling execution for a later date." "$log" ||
    fail "the run did not reach the hypervisor detection:$(printf '\n')$(cat "$log")"
[[ $status -eq 0 && -f "$work/slot/kelpa_temporary_exit" ]] ||
    fail "expected a temporary exit with status 0, got status $status:$(printf '\n')$(cat "$log")"
echo "PASSED: $banner, then a temporary exit, inside $suite"
