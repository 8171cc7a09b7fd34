// What the example hosts share: loading the library at run time, the common command line, the
// console output and the run until a stop signal and the end of the server's log.
#pragma once

#include <string>

#include "IOCP.h"
#include "Loader.h"

namespace hostapp {

// The library's exports, resolved by name from the module loaded at run time.
using Api = loader::Api;

// Filled by main before the server starts; read by the callbacks afterwards.
extern Api api;

struct Options {
    int port = 5000;
    int workers = 2;
    unsigned int survivalMs = 60000;
    bool quiet = false;  // no connect and disconnect lines
    std::string module;  // empty: the library next to the program
};

// The five callbacks a host hands to the library; the log callback is always the console one.
struct Callbacks {
    ConnectCallback onConnect = nullptr;
    RecvCallback onRecv = nullptr;
    SendCallback onSend = nullptr;
    DisconnectCallback onDisconnect = nullptr;
};

// Parses --port, --workers, --survival-ms, --quiet, --module and --help; an option's value
// follows it as the next argument or after '=' (--port=5001). Returns -1 to go on,
// otherwise the exit status: 0 after --help (the usage on standard output), 2 after a bad
// argument (the reason and the usage on standard error).
int parseOptions(int argc, char** argv, const char* program, const char* summary, Options& out);

// Prints "<what> <socket> <address>:<port>" with the port in host order, unless quiet.
// Thread: any (the connect and disconnect callbacks).
void printPeer(const char* what, SOCKET s, const char* addr, unsigned int networkPort);

// A code that the library returned or logged, in words: "address already in use (WSAEADDRINUSE,
// 10048)"; one that it does not name, "error N".
std::string describeCode(int code);

// Loads the library, installs the callbacks, starts the server and serves until SIGINT or
// SIGTERM (Ctrl-C or Ctrl-Break on Windows); then asks for the stop and waits for the end-of-log
// call. Returns the exit status: 0 after a clean stop, 1 when loading or the start failed.
int serve(const char* program, const Options& options, const Callbacks& callbacks);

}  // namespace hostapp
