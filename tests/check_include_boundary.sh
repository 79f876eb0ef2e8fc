#!/usr/bin/env bash
# Code under mac/ and tools/ includes the platform's stand-ins only, never our own
# Linux machinery under platform/linux/: a deliverable must read as if it ran on the
# platform itself. Fails with the offending lines.
set -euo pipefail
top=${1:-$(dirname "$0")/..}
cd "$top"
hits=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]*/)?(platform/)?linux/' \
  --include='*.c' --include='*.cc' --include='*.cpp' --include='*.h' --include='*.hpp' --include='*.mm' \
  mac tools || true)
if [ -n "$hits" ]; then
  echo "These files under mac/ or tools/ include platform/linux/ (use a stand-in's header instead):" >&2
  echo "$hits" >&2
  exit 1
fi
echo "include boundary kept"
