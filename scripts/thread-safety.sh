#!/usr/bin/env bash
# Clang's thread-safety analysis over the sources whose locks carry annotations (the gate control,
# the gate flags and the records), as errors. Uses the compile commands of the default build
# (build/, made by scripts/test.sh) with clang++ in place of the compiler; checks syntax only.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
if [ ! -f "$build/compile_commands.json" ]; then
  cmake --preset default >/dev/null
fi
list=$(mktemp)
trap 'rm -f "$list"' EXIT
python3 - "$build/compile_commands.json" >"$list" <<'PY'
import json, shlex, sys
# GCC-only warning switches that clang does not know.
gcc_only = ("-Wno-stringop", "-Wno-restrict", "-Wno-array-bounds")
for e in json.load(open(sys.argv[1])):
    f = e["file"]
    if "/src/control/" not in f and "/src/config/" not in f:
        continue
    args = shlex.split(e["command"])
    if args[0] == "ccache":
        args = args[1:]
    out, skip = ["clang++"], False
    for a in args[1:]:
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT"):
            skip = True
        elif a in ("-MD", "-c") or a.startswith(gcc_only):
            continue
        else:
            out.append(a)
    out += ["-fsyntax-only", "-Wthread-safety", "-Werror"]
    # One NUL-separated command per line for xargs, quoted for bash.
    print(" ".join(shlex.quote(a) for a in out))
PY
n=$(wc -l <"$list")
# Each line is one shell command; run two at a time, stop on the first failure's status.
tr '\n' '\0' <"$list" | xargs -0 -P2 -n1 bash -c
echo "thread-safety: $n sources checked"
