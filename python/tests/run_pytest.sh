#!/bin/sh
# Runs the Python module's pytest suite: run_pytest.sh PYTHON TESTS_DIR. Exits 77 (skipped)
# where the interpreter has no pytest.
python=$1
tests=$2
if ! "$python" -c 'import pytest' 2>/dev/null; then
  echo "pytest is not installed for $python: the Python module's tests are skipped"
  exit 77
fi
# Nothing is written into the source tree: no bytecode, no pytest cache.
export PYTHONDONTWRITEBYTECODE=1
exec "$python" -m pytest -q -p no:cacheprovider "$tests"
