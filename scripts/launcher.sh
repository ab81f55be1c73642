# Sourced by the scripts that configure a build. LAUNCHER is the CMake argument naming the compiler
# launcher: $CMAKE_CXX_COMPILER_LAUNCHER when set (empty for none), else ccache when installed.
# CMakeLists.txt never looks for one itself.
# shellcheck shell=bash disable=SC2034
LAUNCHER="-DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER-$(command -v ccache || true)}"
