# The code blocks of the docs that show files of the tree (between include markers) are those
# files as they are now; the bindings' tables of codes in words are IOCPErrors.h's; every
# script reads its command line (--help, an unknown argument) before it does anything.
source "$(dirname "$0")/../lib.sh"
need python3
/usr/bin/python3 "$ROOT/scripts/docs-include" --check
echo "13-docs: every included block matches its file"
tally 1 0
check "the bindings' tables of codes" /usr/bin/python3 "$ROOT/tests/scripts/error_tables.py"
check "the scripts' command lines" bash "$ROOT/tests/scripts/script_args_test.sh"
end_part
