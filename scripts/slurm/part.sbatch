#!/usr/bin/env bash
# One part of a table per task of a Slurm job array:
#
#   sbatch --array=1-<N> part.sbatch <table> <program> <options...>
#
# Task K of N writes <table>.part<K>of<N> with `<program> <options...>
# --part K/N --output <table>.part<K>of<N>`, on the CPUs the task was
# given (the program's workers follow them). A part's file is removed
# before its run, so a task that failed, was stopped or requeued runs its
# part again from its first line. join.sbatch concatenates the parts.
#SBATCH --job-name=fairpack-part
#SBATCH --nodes=1
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=16
#SBATCH --output=fairpack-part-%A_%a.out
set -euo pipefail
if [ $# -lt 2 ] || [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
  echo "usage: sbatch --array=1-<N> part.sbatch <table> <program> <options...>" >&2
  exit 2
fi
table=$1
shift
# The array's last index is the number of parts: the array runs from 1.
parts=${SLURM_ARRAY_TASK_MAX:?}
part=${SLURM_ARRAY_TASK_ID}
file="$table.part${part}of${parts}"
rm -f -- "$file"
workers=${SLURM_CPUS_PER_TASK:-1}
[ "$workers" -le 16 ] || workers=16
exec "$@" --part "$part/$parts" --output "$file" --workers "$workers"
