# The native build and its test suite.
source "$(dirname "$0")/../lib.sh"
need_native
build_and_test native
