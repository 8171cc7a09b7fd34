# Several echo hosts behind a TCP load balancer, as docs/scale-out.md sets them up: HAProxy with
# the config of tests/scale-out/haproxy.cfg on free loopback ports, two echo hosts of the native
# build, and one host drained, stopped and started again while the other keeps its clients.
source "$(dirname "$0")/../lib.sh"
need haproxy python3
build_native >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$ROOT/tests/scale-out/drain_test.py" --echo "$ROOT/build/native/bin/echo" \
    --haproxy /usr/sbin/haproxy --config "$ROOT/tests/scale-out/haproxy.cfg" --workdir "$work"
