#!/usr/bin/env bash
# The parts of a table, concatenated in order into the table, once every
# task of the array has ended well:
#
#   sbatch --dependency=afterok:<array job> join.sbatch <table> <N>
#
# The table is made whole before it takes the name: <table> does not exist
# until every part is in it. The parts are removed afterwards.
#SBATCH --job-name=fairpack-join
#SBATCH --nodes=1
#SBATCH --ntasks=1
#SBATCH --output=fairpack-join-%j.out
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: sbatch --dependency=afterok:<array job> join.sbatch <table> <N>" >&2
  exit 2
fi
table=$1
parts=$2
if [ -e "$table" ]; then
  echo "join.sbatch: $table exists; the parts are left as they are" >&2
  exit 1
fi
files=()
for ((k = 1; k <= parts; ++k)); do files+=("$table.part${k}of${parts}"); done
cat -- "${files[@]}" > "$table.joining"
mv -- "$table.joining" "$table"
rm -f -- "${files[@]}"
echo "join.sbatch: $table from $parts parts"
