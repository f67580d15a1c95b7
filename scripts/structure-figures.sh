#!/bin/sh
# Figures of the code's shape that the move to one gate loop is to bring down, counted from the
# sources as they stand: std::function in headers, cycle checks at gate-control call sites,
# "cycle has ended" branches, mutexes of each kind and annotated fields, thread spawns in gate
# control, and the headers control.h pulls in. Counts, not judgements: compare two trees.
set -eu
cd "$(dirname "$0")/.."
count() { grep -rhoE "$1" $2 2>/dev/null | wc -l; }
printf '%-58s %s\n' "std::function in headers (src)" "$(count 'std::function<' 'src --include=*.h')"
printf '%-58s %s\n' "cycle checks at call sites (src/control)" \
  "$(count 'record\.(same|updateIf|flagsIf|claim[A-Za-z]+|finishGateIn|setStay|waitEnd)\(' 'src/control --include=*.cpp')"
printf '%-58s %s\n' "\"cycle has ended\" / \"cycle ended\" branches (src/control)" \
  "$(count 'cycle (has )?ended' 'src/control --include=*.cpp')"
printf '%-58s %s\n' "std mutex declaration lines (src)" \
  "$(grep -rhE '^\s*(mutable\s+)?std::(mutex|shared_mutex|recursive_mutex)\s+[a-zA-Z_]+' src --include=*.h --include=*.cpp | wc -l)"
printf '%-58s %s\n' "base::Mutex declaration lines (src)" \
  "$(grep -rhE '^\s*(mutable\s+)?base::Mutex\s+[a-zA-Z_]+' src --include=*.h --include=*.cpp | wc -l)"
printf '%-58s %s\n' "GUARDED_BY fields (src)" "$(count 'GUARDED_BY\(' 'src')"
printf '%-58s %s\n' "task spawns in gate control (Spawn calls, src/control)" "$(count '\.Spawn\(' 'src/control --include=*.cpp')"
if command -v g++ >/dev/null; then
  n=$(g++ -std=c++20 -Isrc -I. -M src/control/control.h 2>/dev/null | tr ' \\' '\n\n' | grep -c '^src/' || true)
  printf '%-58s %s\n' "project headers control.h pulls in" "$n"
fi
