#!/usr/bin/env bash
# `cmake --install` writes nothing outside its prefix: installed with --prefix into a
# scratch folder of the build, and with --prefix /usr under DESTDIR (as a package is
# staged), every file the install wrote lies below that folder, the GNOME Files
# module sits where Nautilus looks below the prefix, and the system's folders that an
# install could touch are as they were.
#
#   tests/install/install_prefix_test.sh BUILD_DIR
set -euo pipefail
build=$1
scratch="$build/tests/install-prefix"
fail() { echo "FAILED: $*" >&2; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT

extensiondir=$(pkg-config --variable=extensiondir libnautilus-extension-4 2>/dev/null || true)
nautilus_prefix=$(pkg-config --variable=prefix libnautilus-extension-4 2>/dev/null || true)
module="$build/tools/file-managers/nautilus/extensions-4/libnautilus-mirvane.so"

# What an install that ignored its prefix would write into: Nautilus's folder, the
# icon theme (emblems, its cache), the default prefix, the bundle's and the job's places.
watched=(/usr/local /usr/share/icons/hicolor /opt /Library /etc/systemd/system)
[ -n "$extensiondir" ] && watched+=("$extensiondir")
listing() {
  local folder
  for folder in "${watched[@]}"; do
    [ -e "$folder" ] && find "$folder" -xdev -printf '%p %y %s %T@\n' 2>/dev/null
  done | LC_ALL=C sort
}

# install_into ROOT [cmake --install arguments]: installs, then checks that every file
# the install's manifest names (below DESTDIR when that is set: the manifest leaves it
# out) lies below ROOT and exists there, and that nothing else was written there.
install_into() {
  local root=$1
  shift
  local before after
  before=$(listing)
  cmake --install "$build" "$@" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log" >&2; fail "cmake --install $*"; }
  after=$(listing)
  if [ "$before" != "$after" ]; then
    diff <(echo "$before") <(echo "$after") >&2 || true
    fail "cmake --install $* changed the system's folders"
  fi
  local manifest="$scratch/manifest" count=0 file
  [ -s "$build/install_manifest.txt" ] || fail "cmake --install $* left no manifest"
  # As the paths are, without "." or ".." components (a destination "." leaves "/./").
  while IFS= read -r file || [ -n "$file" ]; do realpath -ms -- "${DESTDIR:-}$file"; done \
    <"$build/install_manifest.txt" >"$manifest"
  while IFS= read -r file; do
    case "$file" in
      "$root"/*) ;;
      *) fail "cmake --install $* wrote $file, outside $root" ;;
    esac
    [ -e "$file" ] || [ -L "$file" ] || fail "the manifest names $file, which is not there"
    count=$((count + 1))
  done <"$manifest"
  # Nothing below ROOT that the manifest does not name (an install(CODE) block's own
  # writes would show here), apart from the folders the files are in.
  local extra
  extra=$(LC_ALL=C comm -13 <(LC_ALL=C sort "$manifest") <(find "$root" ! -type d | LC_ALL=C sort))
  [ -z "$extra" ] || fail "cmake --install $* wrote files that it does not list: $extra"
  echo "cmake --install $*: $count files, all below $root"
}

prefix="$scratch/prefix"
install_into "$prefix" --prefix "$prefix"
[ -f "$prefix/Mirvane.app/Contents/MacOS/mirvaned" ] || fail "the bundle is not in $prefix/Mirvane.app"
if [ -f "$module" ] && [ -n "$extensiondir" ]; then
  below=${extensiondir#"$nautilus_prefix"/}
  [ -f "$prefix/$below/libnautilus-mirvane.so" ] || fail "the module is not in $prefix/$below"
fi

# As a package is staged: the prefix Nautilus itself was installed with, below DESTDIR.
dest="$scratch/dest"
DESTDIR="$dest" install_into "$dest${nautilus_prefix:-/usr}" --prefix "${nautilus_prefix:-/usr}"
if [ -f "$module" ] && [ -n "$extensiondir" ]; then
  [ -f "$dest$extensiondir/libnautilus-mirvane.so" ] || fail "the module is not where Nautilus looks: $dest$extensiondir"
fi
echo "PASSED"
