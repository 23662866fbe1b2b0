#!/bin/sh
# Runs a program on this host with the kernel's view changed as a test asks:
# the processor flags of /proc/cpuinfo and whether VirtualBox's driver device
# /dev/vboxdrv exists. Everything happens in a private mount namespace, so
# nothing reaches the host or the other tests.
#
#   host_view.sh FLAGS DEVICE PROGRAM [ARGUMENT...]
#
# FLAGS is the flags line's words ("fpu vmx", "fpu svm hypervisor", "fpu");
# DEVICE is yes or no. Exits 77 (skipped) when it cannot: not root, or no
# mount namespaces here.
set -eu
[ $# -ge 3 ] || { echo "usage: host_view.sh FLAGS DEVICE PROGRAM [ARGUMENT...]" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "host_view.sh: needs root for a mount namespace" >&2; exit 77; }
command -v unshare >/dev/null 2>&1 || { echo "host_view.sh: no unshare" >&2; exit 77; }
unshare -m --propagation private true 2>/dev/null ||
  { echo "host_view.sh: mount namespaces are not available" >&2; exit 77; }

flags="$1" device="$2"
shift 2
view="$(mktemp -d "${TMPDIR:-/tmp}/host_view.XXXXXX")"
trap 'rm -rf "$view"' EXIT
printf 'processor\t: 0\nvendor_id\t: HostView\nflags\t\t: %s\n\n' "$flags" >"$view/cpuinfo"
mkdir "$view/dev"

status=0
unshare -m --propagation private /bin/sh -euc '
  view="$1" device="$2"; shift 2
  mount --bind "$view/cpuinfo" /proc/cpuinfo
  mount -t tmpfs -o mode=755 host_view "$view/dev"
  for node in null zero full random urandom tty; do
    touch "$view/dev/$node"
    mount --bind "/dev/$node" "$view/dev/$node"
  done
  # A character device that stands where the driver puts its own; nothing
  # opens it.
  [ "$device" = yes ] && mknod -m 600 "$view/dev/vboxdrv" c 1 3
  mount --rbind "$view/dev" /dev
  exec "$@"
' host_view "$view" "$device" "$@" || status=$?
exit "$status"
