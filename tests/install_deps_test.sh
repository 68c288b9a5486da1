#!/usr/bin/env bash
# scripts/install-deps against a made-up machine: a root holding some of the
# headers (XD_DEPS_ROOT), a directory of stand-in commands (XD_DEPS_PATH), and
# an apt-get (and sudo) on PATH that only write down how they were called.
#   install_deps_test.sh SOURCE_DIR
set -u
script="$1/scripts/install-deps"
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A fresh machine below $work/NAME: root/ with every header of the run and
# test groups, cmds/ with every command the groups look for, fake/ with apt-get
# and sudo.
machine() {
  local m=$work/$1
  rm -rf "$m"
  mkdir -p "$m/root" "$m/cmds" "$m/fake"
  local header
  for header in lz4.h openssl/evp.h nlohmann/json.hpp fuse3/fuse_lowlevel.h gtest/gtest.h gmock/gmock.h; do
    mkdir -p "$(dirname "$m/root/usr/include/$header")"
    : >"$m/root/usr/include/$header"
  done
  local module
  for module in pytest pip setuptools; do
    mkdir -p "$m/root/usr/lib/python3/dist-packages/$module"
    : >"$m/root/usr/lib/python3/dist-packages/$module/__init__.py"
  done
  local cmd
  for cmd in cmake g++ make pkg-config fusermount3 abidiff readelf groff dpkg-shlibdeps lintian \
      x86_64-w64-mingw32-g++ wine dpkg-source clang++ emcc chromium firefox-esr node npm squashfuse_ll mksquashfs; do
    printf '#!/bin/sh\n' >"$m/cmds/$cmd"
    chmod +x "$m/cmds/$cmd"
  done
  # Debian's sources there and fetched (the ci and web groups want them).
  mkdir -p "$m/root/etc/apt/sources.list.d" "$m/root/var/lib/apt/lists"
  printf 'deb-src mirror-z:/debian stable main\n' >"$m/root/etc/apt/sources.list"
  : >"$m/root/var/lib/apt/lists/mirror-z_dists_stable_main_source_Sources"
  printf '#!/bin/sh\necho "apt-get $*" >>"%s/apt.log"\n' "$m" >"$m/fake/apt-get"
  printf '#!/bin/sh\necho "sudo" >>"%s/apt.log"\nexec "$@"\n' "$m" >"$m/fake/sudo"
  chmod +x "$m/fake/apt-get" "$m/fake/sudo"
}

# Runs the script on machine NAME with GROUPS; sets out and status.
deps() {
  local m=$work/$1
  shift
  out=$(XD_DEPS_ROOT=$m/root XD_DEPS_PATH=$m/cmds PATH="$m/fake:$PATH" bash "$script" "$@" 2>&1)
  status=$?
}

aptLog() { cat "$work/$1/apt.log" 2>/dev/null; }

# Everything there: nothing printed, apt-get never called, nothing written.
machine all
before=$(cd "$work/all" && find . | sort)
for groups in run test "run test"; do
  deps all $groups
  [[ $status == 0 ]] || fail "all present ($groups): status $status"
  [[ -z $out ]] || fail "all present ($groups): printed: $out"
done
[[ -z $(aptLog all) ]] || fail "all present: apt-get was called: $(aptLog all)"
[[ $(cd "$work/all" && find . | sort) == "$before" ]] || fail "all present: the machine changed"

# One thing missing, of each kind: exactly its package is asked for.
#   NAME  GROUPS  WHAT TO TAKE AWAY  PACKAGE
while read -r name groups away package; do
  machine "$name"
  rm -f "$work/$name/$away"
  deps "$name" ${groups//,/ }
  [[ $status == 0 ]] || fail "$name: status $status: $out"
  [[ $out == "install-deps: installing $package"* ]] || fail "$name: printed: $out"
  [[ $(grep -c . <<<"$out") == 1 ]] || fail "$name: printed more than one line: $out"
  log=$(aptLog "$name" | grep -v '^sudo$')
  expected="apt-get update -qq
apt-get install -y -q --no-install-recommends $package"
  [[ $log == "$expected" ]] || fail "$name: apt-get was called as: $log"
done <<'CASES'
lz4      run       root/usr/include/lz4.h              liblz4-dev
json     run       root/usr/include/nlohmann/json.hpp  nlohmann-json3-dev
cmake    run       cmds/cmake                          cmake
gtest    run,test  root/usr/include/gtest/gtest.h      libgtest-dev
abidiff  test      cmds/abidiff                        abigail-tools
node     web       cmds/node                           nodejs
firefox  web       cmds/firefox-esr                    firefox-esr
squash   bench     cmds/squashfuse_ll                  squashfuse
CASES

# A group that is not asked for is not looked at.
machine other
rm -f "$work/other/cmds/lintian"
deps other run
[[ $status == 0 && -z $out && -z $(aptLog other) ]] || fail "run looked at the test group: $out"

# Without apt-get: one line in words, status 2, nothing else run.
machine bare
rm -f "$work/bare/root/usr/include/lz4.h" "$work/bare/cmds/cmake" "$work/bare/fake/apt-get"
tools=$work/bare/tools
mkdir -p "$tools"
for tool in grep sed tee env; do ln -s "$(command -v "$tool")" "$tools/$tool"; done
out=$(XD_DEPS_ROOT=$work/bare/root XD_DEPS_PATH=$work/bare/cmds PATH="$work/bare/fake:$tools" \
  "$BASH" "$script" run 2>&1)
status=$?
[[ $status == 2 ]] || fail "no apt-get: status $status"
[[ $out == "needs: cmake, liblz4 (headers)" ]] || fail "no apt-get: printed: $out"

# ci: deb-src entries copied from the machine's own binary entries, in both
# forms, then the lists fetched; nothing to install.
machine ci
r=$work/ci/root
rm -f "$r"/var/lib/apt/lists/*
mkdir -p "$r/usr/lib/wine" "$r/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux"
: >"$r/usr/lib/wine/wine64"
: >"$r/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a"
printf 'Types: deb\nURIs: mirror-a:/debian\nSuites: stable stable-updates\nComponents: main\n' \
  >"$r/etc/apt/sources.list.d/main.sources"
printf '# a comment\ndeb [arch=amd64] mirror-b:/debian stable main contrib\n' >"$r/etc/apt/sources.list"
deps ci run test ci
[[ $status == 0 ]] || fail "ci: status $status: $out"
expected="Types: deb-src
URIs: mirror-a:/debian
Suites: stable stable-updates
Components: main"
[[ $(cat "$r/etc/apt/sources.list.d/xdimage-src.sources" 2>&1) == "$expected" ]] ||
  fail "ci: deb822 entries: $(cat "$r/etc/apt/sources.list.d/xdimage-src.sources" 2>&1)"
[[ $(cat "$r/etc/apt/sources.list.d/xdimage-src.list" 2>&1) == \
   "deb-src [arch=amd64] mirror-b:/debian stable main contrib" ]] ||
  fail "ci: one-line entries: $(cat "$r/etc/apt/sources.list.d/xdimage-src.list" 2>&1)"
[[ $(aptLog ci | grep -v '^sudo$') == "apt-get update -qq" ]] || fail "ci: apt-get: $(aptLog ci)"
# Once there (and fetched), nothing more is done.
mkdir -p "$r/var/lib/apt/lists"
: >"$r/var/lib/apt/lists/mirror_dists_stable_main_source_Sources"
rm -f "$work/ci/apt.log"
deps ci ci
[[ $status == 0 && -z $out && -z $(aptLog ci) ]] || fail "ci again: $out $(aptLog ci)"

# web: the browser build compiles Debian's lz4 sources too, so the same
# entries are made for it.
machine web
r=$work/web/root
printf 'deb mirror-c:/debian stable main\n' >"$r/etc/apt/sources.list"
deps web web
[[ $status == 0 ]] || fail "web: status $status: $out"
[[ $(cat "$r/etc/apt/sources.list.d/xdimage-src.list" 2>&1) == "deb-src mirror-c:/debian stable main" ]] ||
  fail "web: one-line entries: $(cat "$r/etc/apt/sources.list.d/xdimage-src.list" 2>&1)"

[[ $failures == 0 ]] && echo "install-deps: all cases pass"
exit $((failures > 0))
