// chat: a host that sends every line a client writes to every connected client, the writer
// included, with HX_IOCP_SEND2ALL called from inside the receive callback.
//
//   chat [--port N] [--workers N] [--survival-ms N] [--quiet] [--module PATH]
//
// A line is the bytes up to and including "\n". A line longer than one send (1024 bytes) goes
// out in pieces of 1024 bytes; a partial line is kept until its end arrives.
#include <string>
#include <unordered_map>

#include "HostApp.h"

namespace {

// The unfinished line of each client. Touched only by the receive and disconnect callbacks,
// which the server runs one at a time under its client lock, so it needs no lock of its own.
std::unordered_map<SOCKET, std::string> g_partial;

void sendToAll(const char* data, std::size_t len) {
    hostapp::api.send2all(data, static_cast<int>(len));
}

void HX_IOCP_CALL onConnect(SOCKET s, const char* addr, unsigned int port) {
    hostapp::printPeer("connect", s, addr, port);
}

void HX_IOCP_CALL onDisconnect(SOCKET s, const char* addr, unsigned int port) {
    g_partial.erase(s);
    hostapp::printPeer("disconnect", s, addr, port);
}

// Worker thread, the server's client lock held.
void HX_IOCP_CALL onRecv(SOCKET s, const char* data, unsigned int len) {
    std::string& line = g_partial[s];
    for (unsigned int i = 0; i < len; ++i) {
        line.push_back(data[i]);
        if (data[i] == '\n' || line.size() == HX_IOCP_MAX_BUFFER_SIZE) {
            sendToAll(line.data(), line.size());
            line.clear();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    hostapp::Options options;
    int status = hostapp::parseOptions(
        argc, argv, "chat", "Sends every line a client writes to every client.", options);
    if (status >= 0) return status;
    return hostapp::serve("chat", options, {onConnect, onRecv, nullptr, onDisconnect});
}
