# The C# host of hosts/csharp, compiled with Mono's C# compiler at the language level it takes
# (7.2) and run under Mono against the native build, driven by loopback clients: once as it is,
# and once with a thread that collects garbage without pause while four clients keep traffic
# flowing, so that a callback delegate the runtime may collect fails the run. Then a host's tests
# of docs/testing-hosts.md, built with the binding bound to the test kit and run on it.
source "$(dirname "$0")/../lib.sh"
need mono-mcs mono-runtime python3
build_native >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
hosts="$ROOT/hosts/csharp"
mcs -langversion:7.2 -warnaserror -out:"$work/EchoHost.exe" "$hosts/Iocp.cs" "$hosts/EchoHost.cs"
mcs -langversion:7.2 -warnaserror -main:GcPressure -out:"$work/GcPressure.exe" \
    "$hosts/Iocp.cs" "$hosts/EchoHost.cs" "$ROOT/tests/hosts/GcPressure.cs"
# Mono finds libIOCP.so beside the assembly.
cp -a "$ROOT"/build/native/bin/libIOCP.so* "$work/"

drive() { /usr/bin/python3 "$ROOT/tests/hosts/drive_echo.py" "$@"; }
echo "-- EchoHost.exe"
check EchoHost.exe drive --seconds 2 --bare-port --expect 'echoed [1-9][0-9]* blocks' -- \
    mono "$work/EchoHost.exe"
echo "-- EchoHost.exe, collecting garbage all the while"
check "EchoHost.exe, collecting garbage" \
    drive --seconds 10 --expect 'garbage collections: [1-9][0-9]*' -- mono "$work/GcPressure.exe"
echo "-- HostTests.exe: a host's tests on the test kit"
kit="$ROOT/hosts/testing/csharp"
mkdir "$work/kit"
mcs -langversion:7.2 -warnaserror -define:IOCP_TESTKIT -out:"$work/kit/HostTests.exe" \
    "$hosts/Iocp.cs" "$kit/IocpTest.cs" "$kit/HostTests.cs"
cp "$ROOT/build/native/bin/libIOCPtest.so" "$work/kit/"
check HostTests.exe timeout 60 mono "$work/kit/HostTests.exe"
end_part
