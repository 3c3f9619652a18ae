#!/usr/bin/env bash
# Set-up, build and test driver. Everything lands in .venv/ and build/ at the repository root.
#   ./dev.sh run    build and install the package, then run the main job
#   ./dev.sh test   build everything and run every test (C++, ASan/UBSan, TSan on the thread tests,
#                   Python in parallel with pytest-xdist)
#   ./dev.sh build  (re)build and install the package into .venv only
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
VENV=$ROOT/.venv
PY=$VENV/bin/python
JOBS=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=$JOBS

APT_PACKAGES=(g++ cmake ninja-build ccache pkg-config libgtest-dev libgmock-dev libeigen3-dev
              nlohmann-json3-dev libkissfft-dev libnlopt-cxx-dev graphviz libre2-dev libboost-math-dev
              libspectra-dev)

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
        echo "$want" > "$stamp"
    fi
}

install_package() {
    "$PY" -m pip install -q --no-deps --no-build-isolation -Cbuild-dir=build/wheel --force-reinstall .
}

# cpp_tests DIR REGEX CMAKE-ARGS...: build the C++ tests in build/DIR and run those whose names
# match REGEX (all of them for an empty REGEX).
cpp_tests() {
    local dir=$1 only=$2; shift 2
    cmake -S . -B "build/$dir" -G Ninja -DVARNEX_WERROR=ON "$@" >/dev/null
    cmake --build "build/$dir"
    ctest --test-dir "build/$dir" --output-on-failure ${only:+-R "$only"}
}

# The C++ tests that start threads, run again under ThreadSanitizer.
THREAD_TESTS='Thread|FirstErrorOfAWorker'

# pytest-xdist workers: one per CPU of the affinity mask, at most 8 (VARNEX_TEST_WORKERS overrides).
test_workers() {
    local n
    n=$(nproc)
    ((n > 8)) && n=8
    echo "${VARNEX_TEST_WORKERS:-$n}"
}

python_tests() {
    # Run from the tests folder so the source tree never shadows the installed package.
    local rc=0
    (cd tests && "$PY" -m pytest -q -n "$(test_workers)" "$@") || rc=$?
    # pytest's "no tests collected" is not a failure
    [ "$rc" = 5 ] && rc=0
    return "$rc"
}

setup() { system_packages; python_env; }

# phase NAME COMMAND...: run COMMAND and print how long it took.
phase() {
    local name=$1 t0=$SECONDS
    shift
    "$@"
    echo "== $name: $((SECONDS - t0)) s"
}

case "${1:-}" in
    build) setup; install_package ;;
    run)   setup; install_package; (cd /tmp && "$PY" "$ROOT/examples/main_job.py") ;;
    test)
        phase "set-up" setup
        phase "C++ tests" cpp_tests cpp "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
        phase "C++ tests, ASan/UBSan" cpp_tests cpp-sanitize "" -DCMAKE_BUILD_TYPE=Debug -DVARNEX_SANITIZE=ON
        phase "C++ thread tests, TSan" cpp_tests cpp-tsan "$THREAD_TESTS" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DVARNEX_SANITIZE_THREAD=ON
        phase "package build" install_package
        shift; phase "Python tests" python_tests "$@" ;;
    *) echo "usage: $0 {run|test|build} [pytest args]" >&2; exit 2 ;;
esac
