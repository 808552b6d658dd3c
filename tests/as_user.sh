#!/bin/sh
# Runs tests that skip when run as root once more as the unprivileged user
# nobody, so that a root-run CI executes them too. Each argument is
# PROGRAM::TEST (a full Google Test name). Every named test must run and
# pass; none may skip. Exits 77 (skipped) when not root, or when the system
# cannot switch users (no setpriv, no nobody).
set -eu

if [ "$(id -u)" != 0 ]; then
  echo "as_user: not root, so these tests already ran as they are"
  exit 77
fi
if ! command -v setpriv >/dev/null || ! id nobody >/dev/null 2>&1; then
  echo "as_user: setpriv or the user nobody is missing"
  exit 77
fi
group=$(id -g nobody)
as_nobody() { setpriv --reuid=nobody --regid="$group" --clear-groups "$@"; }
if ! as_nobody true; then
  echo "as_user: cannot switch to the user nobody here"
  exit 77
fi

# The build folder may lie where nobody cannot reach (root's home): the
# programs run from a copy.
dir=$(mktemp -d "${TMPDIR:-/tmp}/tovira-as-user.XXXXXX")
trap 'rm -rf "$dir"' EXIT
chmod 755 "$dir"

failed=0
for arg in "$@"; do
  prog=${arg%%::*}
  name=${arg#*::}
  copy=$dir/$(basename "$prog")
  [ -f "$copy" ] || cp "$prog" "$copy"
  chmod 755 "$copy"
  if out=$(cd / && as_nobody env HOME=/ TMPDIR=/tmp "$copy" --gtest_filter="$name" 2>&1) &&
     printf '%s\n' "$out" | grep -q '^\[  PASSED  \] 1 test' &&
     ! printf '%s\n' "$out" | grep -q '^\[  SKIPPED \]'; then
    echo "as_user: ok: $name"
  else
    echo "as_user: FAILED: $name"
    printf '%s\n' "$out"
    failed=1
  fi
done
exit $failed
