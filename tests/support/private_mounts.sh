#!/bin/sh
# Runs a test program in a private mount namespace of its own, so that the mounts
# it makes (images, tmpfs, FUSE) reach no other process of the machine and go with
# it. Without root rights there is nothing to mount: the program runs as it is (and
# skips what needs root).
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -m --propagation private -- "$@"
fi
exec "$@"
