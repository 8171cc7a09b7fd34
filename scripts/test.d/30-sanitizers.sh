# The whole native test suite under AddressSanitizer with UndefinedBehaviorSanitizer (leaks
# included, through LeakSanitizer), then under ThreadSanitizer with its lock-order checking.
# The modules are loaded with dlopen: every test program links the sanitizer runtime too.
# Each preset is built and tested whatever the other did; the part fails if either does.
source "$(dirname "$0")/../lib.sh"
need_native
for preset in asan tsan; do
    build_and_test "$preset" || PART_STATUS=1
done
end_part
