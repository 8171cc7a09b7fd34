// echo: a host that loads the IOCP library at run time and sends every received block back.
//
//   echo [--port N] [--workers N] [--survival-ms N] [--quiet] [--module PATH]
//
// Prints the server's log lines and one line per connect and disconnect; Ctrl-C or SIGTERM
// (Ctrl-Break on Windows) stops the server and waits for the end of its log.
#include "HostApp.h"

namespace {

void HX_IOCP_CALL onConnect(SOCKET s, const char* addr, unsigned int port) {
    hostapp::printPeer("connect", s, addr, port);
}

void HX_IOCP_CALL onDisconnect(SOCKET s, const char* addr, unsigned int port) {
    hostapp::printPeer("disconnect", s, addr, port);
}

// Worker thread, the server's client lock held. The send copies the block before it returns.
void HX_IOCP_CALL onRecv(SOCKET s, const char* data, unsigned int len) {
    hostapp::api.send(s, data, static_cast<int>(len));
}

}  // namespace

int main(int argc, char** argv) {
    hostapp::Options options;
    int status =
        hostapp::parseOptions(argc, argv, "echo", "Sends every received block back.", options);
    if (status >= 0) return status;
    return hostapp::serve("echo", options, {onConnect, onRecv, nullptr, onDisconnect});
}
