#!/usr/bin/env bash
# Installs everything the tests need on a fresh machine, then runs the C++
# suite (GoogleTest through CTest) and the Python suite (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f /usr/include/gtest/gtest.h ]; then
    sudo_cmd=""
    if [ "$(id -u)" -ne 0 ]; then sudo_cmd="sudo"; fi
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq libgtest-dev
fi

python3 -m pip install --quiet --disable-pip-version-check ".[test]"

cmake -S . -B build/tests -DOSTREL_BUILD_TESTS=ON -DOSTREL_WERROR=ON > /dev/null
cmake --build build/tests --parallel 2
ctest --test-dir build/tests --output-on-failure

# The same C++ suite under AddressSanitizer and UndefinedBehaviorSanitizer, in
# its own build directory; any finding fails its test. -O1 keeps the build
# and the run short while the reports still name every function.
echo "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer:"
cmake -S . -B build/sanitize -DOSTREL_BUILD_TESTS=ON -DOSTREL_WERROR=ON -DOSTREL_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O1 > /dev/null
cmake --build build/sanitize --parallel 2
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/sanitize --output-on-failure

python3 -m pytest
