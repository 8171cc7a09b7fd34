// Every line that the server reports, with the sinks it goes to. The texts are the system's
// own, misspellings included; hosts and their scripts match on them.
#pragma once

namespace iocp {

enum Sink : unsigned {
    kLog = 1,    // the host's log callback, through writeLog
    kTrace = 2,  // the platform's debug trace
    kBoth = kLog | kTrace,
};

// One entry per line of the catalogue, in its order.
enum class Msg : unsigned {
    Running,
    PortRange,
    Banner,
    Hyphens,
    WinsockFailed,
    WinsockLoaded,
    PortFailed,
    PortCreated,
    SocketFailed,
    BindFailed,
    ListenFailed,
    ListenerStartFailed,
    ListenerStarted,
    JobThreadStartFailed,
    JobThreadStarted,
    WorkerCount,
    WorkerStartFailed,
    WorkerStarted,
    MaxBuffer,
    SurvivalTime,
    Waiting,
    Launched,
    AcceptFailed,
    ListenerExit,
    ListenerDie,
    AllocFailed,
    AssociateFailed,
    DisconnectInvalid,
    DisconnectUnknown,
    MaxClient,
    IoFailed,
    UnknownNullIo,
    Unknown,
    WorkerExit,
    RecvFailed,
    JobThreadExit,
    JobThreadDie,
    Graceful,
    Blank,
    SendOverflow,
    SendInvalid,
    SendUnknown,
    SendFailed,
    // Lines of this library beyond the original catalogue.
    StartWhileStopping,
    SendEmpty,
    StartWhileStarting,
    SlowReader,
    QueueFull,
    Count,
};

struct MessageDef {
    const char* text;  // a printf format of int (%d, %i) and unsigned (%u) arguments
    unsigned sinks;
};

const MessageDef& message(Msg msg);

}  // namespace iocp
