# The native build and its test suite.
source "$(dirname "$0")/../lib.sh"
build_native
ctest --preset native -j"$JOBS"
