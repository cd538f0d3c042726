#!/usr/bin/env bash
# Coverage of the product code by the whole CTest suite: a clang build with
# source-based coverage (-fprofile-instr-generate -fcoverage-mapping), every
# test run, the profiles of every process merged (the tests' own and the
# programs they start: each process writes its own file, named by its
# process id), and a report over the product's sources (not tests/ or
# bench/). No threshold: the report says what the tests never run.
#
#   tools/coverage.sh     (Q4_JOBS build and test jobs, default nproc)
#
# Writes, in build/coverage/report/:
#   summary.txt     llvm-cov's table: regions, functions, lines, branches per file
#   uncovered.txt   per file, the lines never run and the branches never taken
#   html/           the annotated sources
# and prints the lines and branches covered, and the ten least covered files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${Q4_JOBS:-$(nproc)}
build=build/coverage
out=$build/report
profdata=$(command -v llvm-profdata || command -v llvm-profdata-14 || true)
llvmcov=$(command -v llvm-cov || command -v llvm-cov-14 || true)
if [ -z "$profdata" ] || [ -z "$llvmcov" ]; then
  echo "llvm-profdata and llvm-cov are not installed (Debian package llvm)"
  exit 1
fi

# The default profile name is built in, so that a program a test starts with
# an empty environment still writes its own file; %p is the process id. The
# folder is outside the tree, under /tmp (named for this tree), because some
# tests run a program as another user, who must reach it: the tree may sit
# in a folder only its owner can enter (a mktemp -d clone, say).
profiles=/tmp/q4-coverage-$(id -u)-$(printf '%s' "$root" | md5sum | cut -c1-12)
flags="-fprofile-instr-generate=$profiles/%p.profraw -fcoverage-mapping"
mkdir -p build
cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQ4_UNITY=OFF -DQ4_WERROR=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" -DCMAKE_SHARED_LINKER_FLAGS="-fprofile-instr-generate" \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" >"$build.build.log" 2>&1 ||
  { grep -E -A5 'error|Error' "$build.build.log" | head -n 200; exit 1; }

rm -rf "$profiles" "$out"
mkdir -p "$profiles" "$out"
# Any user may write there: some tests run a program as another user.
chmod 1777 "$profiles"
# Left out: the export checks (the instrumented libraries export the
# profiler's symbols too), and the one case whose program runs under a file
# size limit that leaves no room for its profile (the profiler's complaint
# shows on the standard error the case checks).
skip='_exports$|/WriteFailsAtShutdown( |$)'
status=0
LLVM_PROFILE_FILE="$profiles/%p.profraw" \
  ctest --test-dir "$build" -j "$jobs" --timeout 300 --output-on-failure -E "$skip" \
  >"$out/ctest.log" 2>&1 || status=$?
tail -n 3 "$out/ctest.log"
if [ "$status" -ne 0 ]; then
  grep -E '^\s*[0-9]+ - |tests failed' "$out/ctest.log" | head -n 40
  echo "coverage: tests failed (log: $out/ctest.log)"
  exit 1
fi
count=$(find "$profiles" -name '*.profraw' | wc -l)
find "$profiles" -name '*.profraw' >"$out/profiles.list"
# A process killed while it wrote its profile (the tests kill servers and
# editors at chosen instants) leaves a cut file: counted and left out.
"$profdata" merge -sparse --failure-mode=all -f "$out/profiles.list" -o "$out/merged.profdata" \
  2>"$out/merge.log"
cut=$(grep -c 'invalid instrumentation profile' "$out/merge.log" || true)
rm -rf "$profiles"
count="$count ($cut of them cut short and left out)"

# Every instrumented program and library the build made.
objects=()
while IFS= read -r f; do
  objects+=(-object "$f")
done < <(find "$build/bin" "$build/lib" -type f \( -perm -u+x -o -name '*.so' \) -exec sh -c \
  'head -c 4 "$1" | grep -q "ELF" && echo "$1"' sh {} \;)
# The product: every source outside the tests, the benchmarks and the build.
ignore="^(/usr/|$root/(tests|bench|build)/)"
cov() { # subcommand, options...
  "$llvmcov" "$1" "${objects[@]:1}" -instr-profile "$out/merged.profdata" \
    -ignore-filename-regex "$ignore" "${@:2}"
}
cov report >"$out/summary.txt" 2>"$out/report.log"
cov show -format=html -output-dir "$out/html" -show-branches=count -show-line-counts-or-regions \
  2>>"$out/report.log"
cov export -format=lcov >"$out/coverage.lcov" 2>>"$out/report.log"

python3 - "$out/coverage.lcov" "$root" "$out/uncovered.txt" "$count" "$out/summary.txt" <<'PY'
import sys
lcov, root, dest, count, summary = sys.argv[1], sys.argv[2] + "/", sys.argv[3], sys.argv[4], sys.argv[5]
files = {}
cur = None
for line in open(lcov):
    line = line.rstrip("\n")
    if line.startswith("SF:"):
        name = line[3:]
        cur = files.setdefault(name[len(root):] if name.startswith(root) else name,
                               {"lines": {}, "branches": {}})
    elif line.startswith("DA:") and cur is not None:
        n, hits = line[3:].split(",")[:2]
        cur["lines"][int(n)] = cur["lines"].get(int(n), 0) + int(hits)
    elif line.startswith("BRDA:") and cur is not None:
        n, block, arm, taken = line[5:].split(",")
        key = (int(n), block, arm)
        cur["branches"][key] = cur["branches"].get(key, 0) + (0 if taken == "-" else int(taken))

def ranges(numbers):
    out, start, prev = [], None, None
    for n in sorted(numbers):
        if start is None:
            start = prev = n
        elif n == prev + 1:
            prev = n
        else:
            out.append((start, prev)); start = prev = n
    if start is not None:
        out.append((start, prev))
    return ", ".join(str(a) if a == b else f"{a}-{b}" for a, b in out)

with open(dest, "w") as f:
    f.write("Lines never run and branches never taken, per product file.\n")
    for name in sorted(files):
        d = files[name]
        missed = [n for n, h in d["lines"].items() if h == 0]
        untaken = sorted({n for (n, _, _), taken in d["branches"].items() if taken == 0})
        if missed or untaken:
            f.write(f"\n{name}\n")
            if missed:
                f.write(f"  lines never run: {ranges(missed)}\n")
            if untaken:
                f.write(f"  lines with a branch never taken: {ranges(untaken)}\n")

# The figures as llvm-cov's table gives them: per file and the total.
rows = []
for line in open(summary):
    cols = line.split()
    if len(cols) != 13 or not cols[1].isdigit():
        continue
    lines, lmiss, branches, bmiss = int(cols[7]), int(cols[8]), int(cols[10]), int(cols[11])
    share = lambda a, m: 100.0 * (a - m) / a if a else 100.0
    row = (share(lines, lmiss), cols[0], lines, lmiss, share(branches, bmiss), branches, bmiss)
    if cols[0] == "TOTAL":
        total = row
    elif lines:
        rows.append(row)
print(f"coverage of the product code: {len(rows)} files, the profiles of {count} processes")
print(f"  lines     {total[0]:5.1f}%  ({total[2] - total[3]} of {total[2]})")
print(f"  branches  {total[4]:5.1f}%  ({total[5] - total[6]} of {total[5]})")
print("the ten least covered files (by lines):")
for lp, name, lines, lmiss, bp, branches, bmiss in sorted(rows)[:10]:
    print(f"  {lp:5.1f}% of {lines:4} lines, {bp:5.1f}% of {branches:4} branches  {name}")
PY
if mismatched=$(grep -m1 -o "[0-9]* functions have mismatched data" "$out/report.log"); then
  echo "llvm-cov: $mismatched (built differently in two binaries: counted from one)"
fi
echo "report: $out/summary.txt, $out/uncovered.txt, $out/html/index.html"
