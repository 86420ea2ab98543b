#!/usr/bin/env bash
# Format check and static analysis of the project's own code. Needs a configured ./build
# (for compile_commands.json).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
sources=$(git ls-files 'common/*.cpp' 'common/*.hpp' 'src/*.cpp' 'src/*.hpp' 'sim/*.cpp' 'sim/*.hpp' 'writer/*.cpp' 'writer/*.hpp' 'logfolder/*.cpp' 'logfolder/*.hpp' 'log/*.cpp' 'log/*.hpp' 'fleet/*.cpp' 'fleet/*.hpp' \
  'ship/*.cpp' 'ship/*.hpp' 'collect/*.cpp' 'collect/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'fuzz/*.cpp' 'fuzz/*.hpp')
# shellcheck disable=SC2086
clang-format --dry-run -Werror $sources
cppcheck --enable=warning,style,performance,portability --std=c++20 --quiet --error-exitcode=1 \
  --inline-suppr --library=googletest --suppressions-list=.cppcheck-suppressions \
  -I common -I src -I sim -I writer -I logfolder -I log -I fleet -I ship -I collect -I tests/support \
  common src sim writer logfolder log fleet ship collect tests bench
# shellcheck disable=SC2086
clang-tidy -p build --quiet $(git ls-files 'common/*.cpp' 'src/*.cpp' 'sim/*.cpp' 'writer/*.cpp' 'logfolder/*.cpp' 'log/*.cpp' 'fleet/*.cpp' 'ship/*.cpp' 'collect/*.cpp' \
  'tests/*.cpp' 'tests/**/*.cpp')
