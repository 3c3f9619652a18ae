#!/usr/bin/env bash
# Set-up, build, lint and test driver. Everything lands in .venv/ and build/ at the repository root.
#   ./dev.sh run             build and install the package, then run the main job
#   ./dev.sh test            build everything and run every test (C++, ASan/UBSan, TSan on the thread
#                            tests, Python in parallel with pytest-xdist); other arguments go to pytest
#   ./dev.sh test --quick    the same without the sanitizer builds
#   ./dev.sh lint            ruff on the Python code, clang-format check of the C++ sources
#   ./dev.sh build           (re)build and install the package into .venv only
# One test:
#   ./dev.sh pytest tests/utils/test_score.py::test_feature_columns_lists
#                            install the package, then run pytest with these arguments
#   ./dev.sh ctest Mmd.RefusesEmptyAndNonFiniteInput
#                            build the C++ tests, run those whose names match the regex
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
VENV=$ROOT/.venv
PY=$VENV/bin/python
JOBS=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=$JOBS

APT_PACKAGES=(g++ cmake ninja-build ccache pkg-config clang-format libgtest-dev libgmock-dev libeigen3-dev
              nlohmann-json3-dev libkissfft-dev libnlopt-cxx-dev graphviz libre2-dev libboost-math-dev
              libspectra-dev locales)

# Locales of the tests of the caller's locale: a comma and a two-byte decimal point. Generated
# where they are missing and this shell may (root); the tests skip a locale that is not there.
TEST_LOCALES=(de_DE ps_AF)

test_locales() {
    [ "$(id -u)" = 0 ] && command -v localedef >/dev/null || return 0
    local have l
    have=$(locale -a 2>/dev/null || true)
    for l in "${TEST_LOCALES[@]}"; do
        grep -qix "$l.utf8" <<<"$have" || localedef -i "$l" -f UTF-8 "$l.UTF-8" >/dev/null 2>&1 || true
    done
}

system_packages() {
    local missing=()
    for p in "${APT_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if ((${#missing[@]})); then
        echo "installing system packages: ${missing[*]}"
        local sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

python_env() {
    [ -x "$PY" ] || python3 -m venv "$VENV"
    local stamp=$VENV/.requirements.sha
    local want
    want=$(cat requirements/*.txt | sha256sum | cut -d' ' -f1)
    if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
        "$PY" -m pip install -q --upgrade pip
        "$PY" -m pip install -q -c requirements/constraints.txt -r requirements/dev.txt -r requirements/runtime.txt
        # A new file, not a rewrite: a .venv made with `cp -al` shares the old one's inode.
        echo "$want" > "$stamp.new" && mv "$stamp.new" "$stamp"
    fi
}

install_package() {
    "$PY" -m pip install -q --no-deps --no-build-isolation -Cbuild-dir=build/wheel --force-reinstall .
}

# cpp_tests DIR REGEX CMAKE-ARGS...: build the C++ tests in build/DIR and run those whose names
# match REGEX (all of them for an empty REGEX), several at a time. The ThreadSanitizer build
# (-DVARNEX_SANITIZE_THREAD=ON) holds only the tests that start threads: cpp/tests/CMakeLists.txt.
# A test still running after 15 minutes fails: a hang guard, not a time budget.
cpp_tests() {
    local dir=$1 only=$2; shift 2
    cmake -S . -B "build/$dir" -G Ninja -DVARNEX_WERROR=ON "$@" >/dev/null
    cmake --build "build/$dir"
    ctest --test-dir "build/$dir" --output-on-failure --timeout 900 -j "$JOBS" ${only:+-R "$only"}
}

# Build types of the C++ tests. Debug information is line tables only (-g1): full debug information
# takes a third of the compile time, and failures and sanitizer reports still name the lines.
# The plain build is optimised as a release; the sanitizer builds keep assertions on and are
# optimised lightly (their flags come from VARNEX_SANITIZE and VARNEX_SANITIZE_THREAD).
PLAIN_BUILD=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
SANITIZER_BUILD=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1")

# pytest-xdist workers: one per CPU of the affinity mask, at most 8 (VARNEX_TEST_WORKERS overrides).
test_workers() {
    local n
    n=$(nproc)
    ((n > 8)) && n=8
    echo "${VARNEX_TEST_WORKERS:-$n}"
}

# pytest ARGS...: run from the tests folder so the source tree never shadows the installed
# package; paths may be given from the repository root (tests/...) or from tests/.
pytest() {
    local args=()
    for a in "$@"; do args+=("${a#tests/}"); done
    (cd tests && "$PY" -m pytest -q "${args[@]}")
}

python_tests() {
    local rc=0
    pytest -n "$(test_workers)" "$@" || rc=$?
    # pytest's "no tests collected" is not a failure
    [ "$rc" = 5 ] && rc=0
    return "$rc"
}

# Python: ruff (rules in pyproject.toml); C++: clang-format (.clang-format) on every source under cpp/.
lint() {
    local rc=0
    "$PY" -m ruff check . || rc=1
    find cpp \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 | sort -z |
        xargs -0 clang-format --dry-run --Werror || rc=1
    return "$rc"
}

setup() { system_packages; test_locales; python_env; }

# phase NAME COMMAND...: run COMMAND and print how long it took.
phase() {
    local name=$1 t0=$SECONDS
    shift
    "$@"
    echo "== $name: $((SECONDS - t0)) s"
}

case "${1:-}" in
    build)  setup; install_package ;;
    run)    setup; install_package; (cd /tmp && "$PY" "$ROOT/examples/main_job.py") ;;
    lint)   setup; lint ;;
    pytest) shift; setup; install_package; pytest "$@" ;;
    ctest)  setup; cpp_tests cpp "${2:-}" "${PLAIN_BUILD[@]}" ;;
    test)
        shift
        quick=0
        [ "${1:-}" = --quick ] && { quick=1; shift; }
        phase "set-up" setup
        phase "C++ tests" cpp_tests cpp "" "${PLAIN_BUILD[@]}"
        if ((!quick)); then
            phase "C++ tests, ASan/UBSan" cpp_tests cpp-sanitize "" "${SANITIZER_BUILD[@]}" -DVARNEX_SANITIZE=ON
            phase "C++ thread tests, TSan" cpp_tests cpp-tsan "" "${SANITIZER_BUILD[@]}" -DVARNEX_SANITIZE_THREAD=ON
        fi
        phase "package build" install_package
        phase "Python tests" python_tests "$@" ;;
    *) echo "usage: $0 {run|test [--quick]|lint|build|pytest ARGS|ctest [REGEX]} [pytest args]" >&2; exit 2 ;;
esac
