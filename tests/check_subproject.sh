#!/bin/sh
# SPDX-License-Identifier: MIT
# The project as a subproject: a parent that does add_subdirectory(libtorm)
# and installs a program of its own. libtorm must keep to its own binary
# directory: its man pages and staging prefix live there, devd-run's staging
# install and the install checks install libtorm's part only (the parent's
# program is not built), and the parent links the in-tree library through
# the names the installed package gives (libtorm::torm, libtorm::nemra).
# Then a second parent takes it in through FetchContent, with
# BUILD_SHARED_LIBS off, and its program carries the static libraries.
#   check_subproject.sh SOURCE_DIR C_SOURCE
set -eu
src=$1 csrc=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/parent"
cat > "$tmp/parent/CMakeLists.txt" <<EOT
cmake_minimum_required(VERSION 3.25)
project(parent C)
# (Its own directories first: libtorm's licence must still go into share/doc/libtorm.)
include(GNUInstallDirs)
add_subdirectory("$src" libtorm)
add_executable(parent_tool "$csrc")
set_target_properties(parent_tool PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
target_link_libraries(parent_tool PRIVATE libtorm::torm libtorm::nemra)
install(TARGETS parent_tool)
EOT
mkdir "$tmp/fetching"
cat > "$tmp/fetching/CMakeLists.txt" <<EOT
cmake_minimum_required(VERSION 3.25)
project(fetching C)
set(BUILD_SHARED_LIBS OFF)
include(FetchContent)
FetchContent_Declare(libtorm SOURCE_DIR "$src")
FetchContent_MakeAvailable(libtorm)
add_executable(fetching_tool "$csrc")
set_target_properties(fetching_tool PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
target_link_libraries(fetching_tool PRIVATE libtorm::torm)
EOT
quiet() {
  if ! "$@" > "$tmp/log" 2>&1; then
    echo "failed: $*"
    cat "$tmp/log"
    exit 1
  fi
}
build=$tmp/build
quiet cmake -S "$tmp/parent" -B "$build" -G Ninja -DTORM_BUILD_TESTS=ON
quiet cmake --build "$build" --target devd-run
status=0
grep -q '^total: [0-9]* events' "$tmp/log" || { echo "devd-run printed no summary:"; cat "$tmp/log"; status=1; }
for d in man stage devd-mnt include; do
  if [ -e "$build/$d" ]; then
    echo "libtorm wrote $d/ into the parent's binary directory"
    status=1
  fi
done
[ -x "$build/libtorm/stage/bin/torm-devd" ] || { echo "no staging install in libtorm's binary directory"; status=1; }
# libtorm's own install checks, from its binary directory.
if ! ctest --test-dir "$build/libtorm" -R '^(man_pages|install_pkgconfig|install_cmake_package)$' \
     --output-on-failure > "$tmp/log" 2>&1 || ! grep -q 'tests passed, 0 tests failed out of 3' "$tmp/log"; then
  echo "libtorm's install checks inside the parent:"
  cat "$tmp/log"
  status=1
fi
quiet cmake --build "$build" --target parent_tool
quiet "$build/parent_tool"
quiet cmake -S "$tmp/fetching" -B "$tmp/fetched" -G Ninja -DTORM_BUILD_MAN=OFF
quiet cmake --build "$tmp/fetched" --target fetching_tool
if readelf -d "$tmp/fetched/fetching_tool" | grep -q 'NEEDED.*\[lib\(torm\|nemra\)\.so'; then
  echo "BUILD_SHARED_LIBS off in the parent, yet its program needs a shared libtorm or libnemra"
  status=1
fi
quiet "$tmp/fetched/fetching_tool"
[ $status = 0 ] && echo "as a subproject: builds, stages, installs and links within its own binary directory; through FetchContent too, static"
exit $status
