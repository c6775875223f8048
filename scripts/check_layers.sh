#!/usr/bin/env bash
# Checks that the includes between the project's folders point down, against
# the floors of layers.txt, with the shared checker that lies beside the
# repository (../shared/tools/layers.py). Without it the check is skipped
# (exit 77), except under CI (CI=true), where the checker must be there.
# Argument: the repository's root (default: this script's repository).
set -uo pipefail
repo="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
checker="$repo/../shared/tools/layers.py"
if [ ! -f "$checker" ]; then
  echo "layers: no checker at $checker, the include floors are not checked"
  if [ "${CI:-}" = "true" ]; then
    echo "layers: under CI the checker must be there"
    exit 1
  fi
  exit 77
fi
python3 "$checker" "$repo"
