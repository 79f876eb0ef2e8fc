#!/usr/bin/env bash
# The platform's layers, as includes may cross them. Fails with the offending lines.
#
# Code under mac/ and tools/ includes the platform's stand-ins only, never our own
# Linux machinery under platform/linux/: a deliverable must read as if it ran on the
# platform itself.
#
# platform/linux/ carries the Foundation stand-ins and stands below everything else:
# it includes the Foundation stand-ins' headers (and fsevents/, posix/), never a
# header from AppKit/, FinderSync/ or FinderSyncHost/, which are built above it.
set -euo pipefail
top=${1:-$(dirname "$0")/..}
cd "$top"
sources=(--include='*.c' --include='*.cc' --include='*.cpp' --include='*.h' --include='*.hpp' --include='*.mm')
status=0
hits=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]*/)?(platform/)?linux/' \
  "${sources[@]}" mac tools || true)
if [ -n "$hits" ]; then
  echo "These files under mac/ or tools/ include platform/linux/ (use a stand-in's header instead):" >&2
  echo "$hits" >&2
  status=1
fi
hits=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]*/)?(AppKit|FinderSync|FinderSyncHost)/' \
  "${sources[@]}" platform/linux || true)
if [ -n "$hits" ]; then
  echo "These files under platform/linux/ include a layer above the Foundation stand-ins:" >&2
  echo "$hits" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "include boundary kept"
exit "$status"
