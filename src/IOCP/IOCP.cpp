// The module: its one server, constructed when the module is loaded and destroyed when it is
// unloaded, and the eight exports, each a forwarder to it.
#include "IOCP.h"

#include <new>

#include "IOCPServer.h"

namespace {

// Built when the module is loaded. Destroyed when it is unloaded, except when a Windows
// process ends: then every other thread has been, or is being, ended wherever it was, and the
// system reclaims the memory; a destructor could wait for a server thread that is gone, or
// free what one still running uses.
alignas(iocp::CIOCPServer) unsigned char g_storage[sizeof(iocp::CIOCPServer)];
iocp::CIOCPServer& g_server = *new (g_storage) iocp::CIOCPServer;
bool g_processEnding = false;

struct Unload {
    ~Unload() {
        if (!g_processEnding) g_server.~CIOCPServer();
    }
} g_unload;

}  // namespace

iocp::CIOCPServer& iocp::moduleServer() {
    return g_server;
}

extern "C" {

HX_IOCP_API int HX_IOCP_CALL HX_IOCP_SETCAllBACK(LogCallback log, ConnectCallback onConnect,
                                                 RecvCallback onRecv, SendCallback onSend,
                                                 DisconnectCallback onDisconnect) {
    g_server.setCallbacks(log, onConnect, onRecv, onSend, onDisconnect);
    return 0;
}

HX_IOCP_API int HX_IOCP_CALL HX_IOCP_STARTUP(int iPort, int nWorkers, unsigned int dwSurvivalTime) {
    return g_server.startup(iPort, nWorkers, dwSurvivalTime);
}

HX_IOCP_API int HX_IOCP_CALL HX_IOCP_SHUTDOWN(void) {
    g_server.shutdown();
    return 0;
}

HX_IOCP_API int HX_IOCP_CALL HX_IOCP_SEND(SOCKET s, const char* data, int len) {
    g_server.queueSend(s, data, len);
    return 0;
}

HX_IOCP_API int HX_IOCP_CALL HX_IOCP_SEND2ALL(const char* data, int len) {
    g_server.queueSend2All(data, len);
    return 0;
}

HX_IOCP_API int HX_IOCP_CALL HX_IOCP_DISCONNECT(SOCKET s, int bAll) {
    g_server.queueDisconnect(s, bAll);
    return 0;
}

HX_IOCP_API int HX_IOCP_CALL HX_IOCP_GETCLIENTCOUNT(int* pCount) {
    if (pCount != nullptr) *pCount = g_server.getClientCount();
    return 0;
}

HX_IOCP_API int HX_IOCP_CALL HX_IOCP_GETLAST(SOCKET* pSocket) {
    if (pSocket != nullptr) *pSocket = g_server.getLastSocket();
    return 0;
}

#if defined(_WIN32)
// Called by the C run-time's entry before it runs the static destructors. A non-null `reserved`
// on detach means the process is ending rather than the module being freed.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) g_processEnding = true;
    return TRUE;
}
#endif

}  // extern "C"
