#!/bin/bash
# Runs a command in a private mount namespace with its own tmpfs over /dev, so that the
# loop devices and LV links a test makes are its own. Without root or unshare the command
# runs as it is, with RUK_TEST_NO_NAMESPACE=<reason> set for the tests to skip on.
#
#   in_namespace.sh CMD [ARGS...]
set -u
(($#)) || { echo "usage: in_namespace.sh CMD [ARGS...]" >&2; exit 2; }

LOOP_NODES=64   # loop0..63; stand-in tools make higher ones on demand

if [[ ${RUK_IN_NAMESPACE:-} != 1 ]]; then
  if [[ $(id -u) != 0 ]]; then
    export RUK_TEST_NO_NAMESPACE="not running as root"
    exec "$@"
  fi
  if ! unshare -m --propagation private true 2>/dev/null; then
    export RUK_TEST_NO_NAMESPACE="unshare -m is not permitted here"
    exec "$@"
  fi
  RUK_IN_NAMESPACE=1 exec unshare -m --propagation private "$0" "$@"
fi

# Now inside the namespace: build the private /dev. If that goes wrong, fall back to the
# namespace's copy of the host /dev (unmounting a half-made tmpfs) and let tests skip.
unset RUK_IN_NAMESPACE
fail() {  # fail REASON CMD...
  export RUK_TEST_NO_NAMESPACE="private /dev could not be set up: $1"
  shift
  umount -l /dev 2>&-
  exec "$@"
}
mount -t tmpfs -o mode=0755,nosuid tmpfs /dev 2>/dev/null || fail "mount tmpfs on /dev failed" "$@"
{
  mknod -m 0666 /dev/null c 1 3 &&
    mknod -m 0666 /dev/zero c 1 5 &&
    mknod -m 0666 /dev/full c 1 7 &&
    mknod -m 0666 /dev/random c 1 8 &&
    mknod -m 0666 /dev/urandom c 1 9 &&
    mknod -m 0666 /dev/tty c 5 0 &&
    mknod -m 0660 /dev/loop-control c 10 237 &&
    mkdir -m 1777 /dev/shm &&
    mkdir /dev/mapper /dev/pts &&
    ln -s /proc/self/fd /dev/fd &&
    ln -s /proc/self/fd/0 /dev/stdin &&
    ln -s /proc/self/fd/1 /dev/stdout &&
    ln -s /proc/self/fd/2 /dev/stderr
} || fail "mknod in the new /dev failed" "$@"
for ((i = 0; i < LOOP_NODES; i++)); do
  mknod -m 0660 "/dev/loop$i" b 7 "$i" || fail "mknod /dev/loop$i failed" "$@"
done
export RUK_TEST_NAMESPACE=1
exec "$@"
