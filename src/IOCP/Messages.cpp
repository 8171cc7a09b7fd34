/*
 * Keeps the server's report lines in one constant table, indexed by the value of `Msg`.
 * `Log::report` fetches an entry here, fills in its format when the call has arguments, and
 * delivers the result to the sinks named beside the text; without arguments the text goes out as
 * it stands. Entries must follow the order of the enumerators: the assertion compares only the
 * counts, so two swapped lines would still compile and be reported for each other. A format's
 * conversions must also agree in number and type with the arguments of its `report` calls, which
 * reach it as int or unsigned.
 */
#include "Messages.h"

namespace iocp {

namespace {

// clang-format off
constexpr MessageDef kMessages[] = {
    {"IOCP Server is running.", kLog},
    {"CIOCPServer::startup iPort must belong to (1024, 65535).", kLog},
    {"IOCP.dll (Debug) Version 0.3.3 Rebulid 091019", kLog},
    {"-------------------------------------------------------", kLog},
    {"Error at WSAStartup, Winsock 2.0 is not supported. \t\t\tSupported only in WinXP, Win2k and WinNT. ErrorCode = %d", kLog},
    {"Winsock 2.0 successfully loaded.", kLog},
    {"Error at CreateIoCompletionPort. ErrorCode = %d", kLog},
    {"Completionport successfully created.", kLog},
    {"Error at WSASocket, Could not create listen socket. ErrorCode = %d", kLog},
    {"Error at bind. ErrorCode = %d", kLog},
    {"Error at listen. ErrorCode = %d", kLog},
    {"Error at AfxBeginThread, Could not start the listnerThreadProc. ErrorCode = %d", kBoth},
    {"Connection listner thread successfully started.", kBoth},
    {"Error at AfxBeginThread, Could not start the jobThreadProc. ErrorCode = %d", kBoth},
    {"Job thread successfully started.", kBoth},
    {"%d worker thread(s) (MAX %d) will be started.", kLog},
    {"Error at AfxBeginThread, Could not start the workerThreadProc. ErrorCode = %d", kBoth},
    {"Worker thread successfully started, the thread code is %d.", kBoth},
    {"MAX SOCKET BUFFER: %d byte(s).", kLog},
    {"SOCKET SURVIVAL TIME: %u ms.", kLog},
    {"Waiting for clients (MAX %d) on adress: -> any, port: %i.", kLog},
    {"Fully launched.", kLog},
    {"Error at accept. ErrorCode = %d", kBoth},
    {"Exit Connection listner thread normally.", kLog},
    {"listenerThreadProc Die.", kTrace},
    {"Error at addClientContext, GlobalAlloc fault. ErrorCode = %d", kBoth},
    {"Error at addClientContext, CreateIoCompletionPort fault. ErrorCode = %d", kBoth},
    {"Error at disconnect, the socket is an INVALID_SOCKET.", kBoth},
    {"Error at disconnect, HashTable has a NULL item.", kBoth},
    {"MAX CLIENT: %d.", kBoth},
    {"IOCP DO NOT COMPLETE! ErrorCode = %d", kBoth},
    {"Unknown error at GetQueuedCompletionStatus dwTrans = 0, pPerIO = NULL.", kBoth},
    {"Unknown error at GetQueuedCompletionStatus.", kBoth},
    {"Exit Worker thread normally, the thread code is %d.", kBoth},
    {"Error at WSARecv, disconnect the client. ErrorCode = %d", kBoth},
    {"Exit Job thread normally.", kLog},
    {"jobThreadProc Die.", kTrace},
    {"Gracefully shutdown.", kBoth},  // the drain writes " " between its log and trace lines
    {" ", kLog},
    {"Error at send, buffer overflow, max %d byte(s).", kBoth},
    {"Error at send, the socket is an INVALID_SOCKET.", kBoth},
    {"Error at send, the socket is not an INVALID_SOCKET, but does not belong to the map.", kBoth},
    {"Error at WSASend. ErrorCode = %d", kBoth},
    {"Error at startup, the server is still shutting down.", kBoth},
    {"Error at send, the data is empty.", kBoth},
    {"Error at startup, the server is still starting.", kBoth},
    {"Error at send, slow reader, socket %u has %u byte(s) waiting, disconnect the client.", kBoth},
    {"Error at queueJob, the queued requests hold %u byte(s) (MAX %u), refuse new requests.", kBoth},
};
// clang-format on

static_assert(sizeof kMessages / sizeof kMessages[0] == static_cast<unsigned>(Msg::Count),
              "one catalogue entry per message");

}  // namespace

// The enumerator's value is the index: `Msg::Banner` is 2 and gets the third entry. No range is
// checked, so `msg` must be a real line; `Msg::Count` is one past the last. The entry lives as
// long as the module, so callers may keep the reference or its text pointer, as `Run::drain` does
// when it writes the graceful line to the log and the trace separately.
const MessageDef& message(Msg msg) {
    return kMessages[static_cast<unsigned>(msg)];
}

}  // namespace iocp
