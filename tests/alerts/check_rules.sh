#!/usr/bin/env bash
# The example alert rules are well formed and fire as their unit tests say.
# Usage: check_rules.sh RULES TESTS
set -euo pipefail
if ! command -v promtool >/dev/null; then
  echo "promtool is missing: install Debian's prometheus package (scripts/test.sh does)" >&2
  exit 1
fi
promtool check rules "$1"
promtool test rules "$2"
