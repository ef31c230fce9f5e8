#!/bin/sh
# Builds the R package's source tarball, tesk_<version>.tar.gz, with the
# library's sources in it (the repository keeps one copy of them, at the
# top; the tarball must stand alone) and the project's version in its
# DESCRIPTION. With --check, runs R CMD check on it.
#
#   r/build.sh [--check] [output folder, default: the current one]
set -eu
check=no
if [ "${1:-}" = "--check" ]; then
  check=yes
  shift
fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=$(mkdir -p "${1:-.}" && cd "${1:-.}" && pwd)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT INT TERM
cp -R "$here" "$stage/tesk"
(cd "$stage/tesk" && ./cleanup && rm -rf src/libtesk)

# The version is the project's, from the top CMakeLists.txt.
version=$(sed -n 's/^project(tesk VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "r/build.sh: no project version in $root/CMakeLists.txt" >&2; exit 1; }
sed -i "s/^Version: .*/Version: $version/" "$stage/tesk/DESCRIPTION"

# The sources of the library, the substitute host and the API, where
# configure looks for them in a tarball.
lib="$stage/tesk/src/libtesk"
mkdir -p "$lib/include"
cp "$root"/include/*.h "$lib/include/"
cp -R "$root"/include/tesk "$lib/include/"
for folder in variogram kriging simulation api host; do
  mkdir -p "$lib/$folder"
  for file in "$root/$folder"/*.cpp "$root/$folder"/*.h "$root/$folder"/*.hpp; do
    [ -f "$file" ] && cp "$file" "$lib/$folder/"
  done
done

cd "$out"
R CMD build --no-build-vignettes "$stage/tesk"
tarball=$(ls -t tesk_*.tar.gz | head -n 1)
echo "built $out/$tarball"
if [ "$check" = yes ]; then
  R CMD check --no-manual "$tarball"
fi
