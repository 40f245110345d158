#!/usr/bin/env bash
# scripts/install-deps on a machine whose last package run was cut short: apt-get refuses to install
# until `dpkg --configure -a` has run. Stand-in apt-get, dpkg, dpkg-query and sudo on PATH play that
# machine; nothing is installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
fake=$(mktemp -d /tmp/velgrove-deps-test.XXXXXX)
trap 'rm -rf "$fake"' EXIT
mkdir "$fake/bin"
touch "$fake/interrupted"
# Every package is there but xdotool.
cat >"$fake/bin/dpkg-query" <<'SH'
#!/bin/sh
for last; do :; done
[ "$last" = xdotool ] && exit 1
printf 'install ok installed'
SH
cat >"$fake/bin/apt-get" <<SH
#!/bin/sh
echo "apt-get \$*" >>"$fake/calls"
case " \$* " in *" install "*)
  if [ -e "$fake/interrupted" ]; then
    echo "E: dpkg was interrupted, you must manually run 'dpkg --configure -a' to correct the problem." >&2
    exit 100
  fi;;
esac
exit 0
SH
cat >"$fake/bin/dpkg" <<SH
#!/bin/sh
echo "dpkg \$*" >>"$fake/calls"
[ "\$*" = "--configure -a" ] && rm -f "$fake/interrupted"
exit 0
SH
printf '#!/bin/sh\nexec "$@"\n' >"$fake/bin/sudo"
chmod +x "$fake/bin/"*

status=0
PATH="$fake/bin:$PATH" "$root/scripts/install-deps" 2>"$fake/stderr" || status=$?
fail() { echo "FAIL: $*"; echo "--- calls"; cat "$fake/calls" 2>/dev/null; echo "--- stderr"; cat "$fake/stderr"; exit 1; }
((status == 0)) || fail "install-deps ended with $status"
grep -q "finishing an interrupted package run" "$fake/stderr" || fail "no word of the repair"
# The repair comes before the install that succeeds, which installs what was missing.
mapfile -t calls <"$fake/calls"
[[ "${calls[-2]}" == "dpkg --configure -a" ]] || fail "dpkg --configure -a did not run before the last install"
[[ "${calls[-1]}" == *" install "*xdotool* ]] || fail "the last call is not the install of xdotool"
echo "PASS"
