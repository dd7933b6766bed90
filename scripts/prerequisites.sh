# The Debian packages a step needs, installed when missing. Sourced by the
# scripts beside it: install_missing <package>... installs the missing ones
# with apt-get when run as root; for an ordinary user it names them and the
# one command that installs them, to be run as root (a minimal root has no
# sudo), and ends the script with status 1.

missing_packages() {
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      printf '%s\n' "$package"
  done
}

install_missing() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  [ "${#missing[@]}" -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "$(basename "$0"): these Debian packages are missing: ${missing[*]}" >&2
    echo "$(basename "$0"): install them as root with: apt-get update && apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "$(basename "$0"): installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# What the programs' build needs: the tools and libzstd, for compressed
# tables.
build_packages=(cmake g++ ninja-build libzstd-dev)
# What the Python module needs: pybind11, the interpreter's headers and
# numpy.
module_packages=(pybind11-dev python3-dev python3-numpy)
# What the test suite needs besides: GoogleTest; Debian's pandas and its
# zstd reader for the test of README's recipe; zstd's own reader; GNU
# parallel for the recipe of a table's parts; the module's and pytest for
# the Python module and its tests; matplotlib for the module's maps
# (fairpack.plot, which the module does without); R and its data.table for
# README's R recipe.
test_packages=(libgtest-dev libgmock-dev python3-pandas python3-zstandard zstd parallel
  "${module_packages[@]}" python3-pytest python3-matplotlib r-base-core r-cran-data.table)
