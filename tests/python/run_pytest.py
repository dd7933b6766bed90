"""Runs the module's tests with pytest, or says why they are skipped (exit
77): the module was not built, or pytest is missing.

usage: run_pytest.py <module folder> <why it was not built, or ''> <README.md>
                     <program>=<path> ... [-- pytest's options]"""
import os
import sys

folder, missing, readme = sys.argv[1:4]
rest = sys.argv[4:]
programs = rest[:rest.index("--")] if "--" in rest else rest
options = rest[len(programs) + 1:]
# Continuous integration installs every prerequisite: there a skip fails.
SKIP = 1 if os.environ.get("FAIRPACK_NO_SKIPS") else 77
if missing:
    print(f"the Python module was not built: {missing} missing")
    sys.exit(SKIP)
try:
    import pytest
except ImportError:
    print("pytest is not installed (python3-pytest)")
    sys.exit(SKIP)
sys.path.insert(0, folder)
# The programs of the build, each by its name: the tests take them from here.
os.environ["FAIRPACK_PROGRAMS"] = os.pathsep.join(programs)
os.environ["FAIRPACK_README"] = readme
here = os.path.dirname(os.path.abspath(__file__))
# No cache: the checkout may be another user's, or read-only.
sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", here] + options))
