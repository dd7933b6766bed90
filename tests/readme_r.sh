#!/usr/bin/env bash
# Runs README's R recipe, as README gives it, on the tables it names,
# written by the build's fairpack4, and checks what it read against the
# files: every line a row (a partial last line left out), the columns
# named and typed, -nan and an empty field NA, the compressed table read
# whole. Prints how long each read took. Exits 77 (skipped) without R and
# data.table.
set -euo pipefail
readme=$1
fairpack4=$2
if ! command -v Rscript > /dev/null || ! Rscript -e 'library(data.table)' > /dev/null 2>&1; then
  echo "R or its data.table is not installed (Debian's r-base-core r-cran-data.table)"
  # Continuous integration installs them: there a skip fails.
  [ -n "${FAIRPACK_NO_SKIPS:-}" ] && exit 1
  exit 77
fi
recipe=$(awk '/^```r$/ {on = 1; next} on && /^```$/ {exit} on {print}' "$readme")
case $recipe in
  *'library(data.table)'*'read.csv('*) ;;
  *) echo "README's R recipe was not found as expected:"; echo "$recipe"; exit 1 ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$fairpack4" -m 4 -r 2 > /dev/null
"$fairpack4" -m 4 -r 2 -z > /dev/null
"$fairpack4" -m 4 -r 2 --scores --tradeoff > /dev/null
name=dump_k4_m4_r2_omega0.500000_epsilon10000.000000
cp "$name" whole
# What a run killed in the middle of a line leaves.
printf '0,0,0,0,1,0,2,' >> "$name"
{
  echo "$recipe"
  echo 'cat(sprintf("README R recipe: its reads took %.2f s\n", proc.time()[["elapsed"]]))'
  cat <<'CHECK'
stopifnot(nrow(table) == 105125, ncol(table) == 22, identical(names(table), four_bin))
whole <- read.csv("whole", header = FALSE, col.names = four_bin, na.strings = "-nan",
                  colClasses = "character")
for (name in four_bin) {
  text <- whole[[name]]
  got <- table[[name]]
  if (name %in% c("pos1", "pos2", "postotal")) {
    stopifnot(is.double(got), all(abs(got - as.double(text)) == 0))
  } else {
    stopifnot(is.integer(got), identical(got, as.integer(text)))
  }
}
stopifnot(isTRUE(all.equal(as.data.frame(compressed), as.data.frame(table))))
stopifnot(nrow(base) == 105125, isTRUE(all.equal(base$d2, table$d2)))
stopifnot(isTRUE(all.equal(base$pos2, table$pos2)))
stopifnot(ncol(tradeoff) == 33, nrow(tradeoff) == 105125)
stopifnot(anyNA(tradeoff$epsilon_min), !all(is.na(tradeoff$epsilon_min)))
stopifnot(identical(tradeoff$alternative, as.integer(!is.na(tradeoff$epsilon_min))))
cat("R recipe: 105125 rows each; fread, read.csv and the compressed table agree with the text\n")
CHECK
} > recipe.R
Rscript recipe.R 2>&1 | sed 's/^/  /'
