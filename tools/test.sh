#!/usr/bin/env bash
# Builds and runs every test, one stage after another:
#   format      clang-format's check of every C and C++ file;
#   "shellcheck"  every shell script in the tree, clean;
#   tidy        clang-tidy on the product code and the tests with the checks
#               of .clang-tidy and tests/.clang-tidy (tools/tidy.sh), clean;
#   release     a warnings-as-errors build (-Wall -Wextra -Wshadow, and
#               -Wconversion -Wsign-conversion for the product code) with the
#               whole CTest suite;
#   asan        the suite under AddressSanitizer and UndefinedBehaviorSanitizer;
#   tsan        the threaded tests under ThreadSanitizer;
#   fuzz        the fuzzers for a bounded time (tools/fuzz.sh);
#   coverage    the suite in a coverage build, the processes it starts
#               included, and a report of the lines and branches never run,
#               with no threshold (tools/coverage.sh);
#   windows     the Windows build under Wine (tools/windows-test.sh);
#   package     the packages, the .deb and the Windows .zip, each unpacked and
#               run (tools/package-test.sh).
#
#   tools/test.sh                 every stage
#   Q4_STAGES="release asan" tools/test.sh   chosen stages only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${Q4_JOBS:-$(nproc)}
stages=${Q4_STAGES:-"format shellcheck tidy release asan tsan fuzz coverage windows package"}
fails=0

# Each stage's title, and the time the one before took.
stage_name='' stage_start=''
stage() {
  stage_took
  stage_name=$1 stage_start=$(date +%s)
  printf '\n==== %s ====\n' "$1"
}
stage_took() {
  if [ -n "$stage_start" ]; then
    printf -- '---- %s: %d s\n' "$stage_name" $(($(date +%s) - stage_start))
  fi
}

# Every shell script the tree holds: *.sh, and files whose first line runs a
# shell (.ci/run, the package's maintainer scripts).
shell_scripts() {
  local f
  git ls-files | while IFS= read -r f; do
    case $f in
      *.sh) echo "$f" ;;
      *) if head -n 1 "$f" 2>/dev/null | grep -qE '^#!(/usr/bin/env )?/?(usr/)?(bin/)?(ba|da)?sh\b'; then
        echo "$f"
      fi ;;
    esac
  done
}

configure_build() { # dir, cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DQ4_WERROR=ON "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1 \
    || { grep -E -A5 'error|Error' "$dir.build.log" | head -n 200; return 1; }
}

run_ctest() { # dir, ctest args...
  local dir=$1; shift
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 "$@"
}

mkdir -p build
for s in $stages; do
  case $s in
    format)
      stage "format (clang-format)"
      mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c')
      if [ "${#files[@]}" -gt 0 ]; then
        clang-format --dry-run -Werror "${files[@]}" || fails=$((fails + 1))
      fi
      ;;
    shellcheck)
      stage "shellcheck (every shell script)"
      shell_scripts >build/shell-scripts.list
      xargs -d '\n' shellcheck -x <build/shell-scripts.list && echo "shellcheck: $(wc -l <build/shell-scripts.list) scripts, clean" ||
        fails=$((fails + 1))
      ;;
    tidy)
      stage "clang-tidy (product code and tests)"
      tools/tidy.sh || fails=$((fails + 1))
      ;;
    release)
      stage "release build, warnings as errors, all tests"
      configure_build build/release -DQ4_BENCH=ON && run_ctest build/release || fails=$((fails + 1))
      ;;
    asan)
      stage "AddressSanitizer + UndefinedBehaviorSanitizer"
      export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
      configure_build build/asan -DQ4_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug \
        && run_ctest build/asan -LE nosan || fails=$((fails + 1))
      ;;
    tsan)
      stage "ThreadSanitizer (threaded tests)"
      export TSAN_OPTIONS=halt_on_error=1
      configure_build build/tsan -DQ4_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug \
        && run_ctest build/tsan -L threads --no-tests=ignore || fails=$((fails + 1))
      ;;
    fuzz)
      if [ -x tools/fuzz.sh ]; then
        stage "fuzzing"
        tools/fuzz.sh || fails=$((fails + 1))
      fi
      ;;
    coverage)
      stage "coverage (product code, child processes included)"
      tools/coverage.sh || fails=$((fails + 1))
      ;;
    windows)
      if [ -x tools/windows-test.sh ]; then
        stage "Windows build under Wine"
        tools/windows-test.sh || fails=$((fails + 1))
      fi
      ;;
    package)
      stage "packages: .deb and Windows .zip, unpacked and run"
      tools/package-test.sh || fails=$((fails + 1))
      ;;
    *) echo "unknown stage $s"; exit 2 ;;
  esac
done
stage_took

echo
if [ "$fails" -ne 0 ]; then
  echo "FAILED: $fails stage(s) failed"
  exit 1
fi
echo "all stages passed"
