#!/usr/bin/env bash
# Runs README's GNU parallel recipe for the parts of a table on this
# machine, as README gives it but for a small table (M=4 R=2), with the
# build's fairpack4 first on PATH, and compares the concatenated table with
# one run's. Exits 77 (skipped) without GNU parallel.
set -euo pipefail
readme=$1
bin=$(dirname "$2")
if ! command -v parallel > /dev/null || ! parallel --version 2>/dev/null | grep -q 'GNU parallel'; then
  echo "GNU parallel is not installed (Debian's parallel)"
  # Continuous integration installs it: there a skip fails.
  [ -n "${FAIRPACK_NO_SKIPS:-}" ] && exit 1
  exit 77
fi
recipe=$(awk '/^# Parts on this machine$/ {on = 1} on && /^```$/ {exit} on {print}' "$readme")
case $recipe in
  *$'\nN=4 M=12 R=1\n'*) ;;
  *) echo "README's recipe was not found as expected:"; echo "$recipe"; exit 1 ;;
esac
recipe=${recipe/$'\nN=4 M=12 R=1\n'/$'\nN=4 M=4 R=2\n'}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export PATH="$bin:$PATH"
export HOME="$work"  # parallel keeps its own files there
bash -euo pipefail -c "$recipe"
name=dump_k4_m4_r2_omega0.500000_epsilon10000.000000
fairpack4 -m 4 -r 2 --output whole
cmp "$name" whole
leftover=$(ls | grep -c part || true)
[ "$leftover" -eq 0 ] || { echo "parts left behind"; ls; exit 1; }
echo "the concatenated parts are the whole table: $(wc -l < whole) lines"
