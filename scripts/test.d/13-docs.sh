# The code blocks of the docs that show files of the tree (between include markers) are those
# files as they are now; the bindings' tables of codes in words are IOCPErrors.h's.
source "$(dirname "$0")/../lib.sh"
need python3
/usr/bin/python3 "$ROOT/scripts/docs-include" --check
echo "13-docs: every included block matches its file"
/usr/bin/python3 "$ROOT/tests/scripts/error_tables.py"
