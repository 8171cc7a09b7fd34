// A checking host for the reliability tests: it installs callbacks that keep the observable
// state of the server (registered clients, their bytes, the pairing of connect and disconnect
// callbacks, the end of each run's log) and count every violation of what a host may rely on,
// at a cost small enough for tens of thousands of clients and hundreds of thousands of cycles.
//
// Thread: the callbacks run on the server's threads; the queries on any thread. The tracker's
// own lock is never held while a host action runs, so an action may call any export.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Host.h"

namespace rel {

enum class Cb { Connect, Recv, Send, Disconnect, Log };

// One client as the host has seen it. A socket value may name several clients in turn.
struct Client {
    bool open = false;
    unsigned admissions = 0;
    std::uint64_t recvBytes = 0;
    std::uint64_t sentBytes = 0;  // as the send callbacks reported them
    std::string received;         // only while keepBytes is set
};

struct Figures {
    std::uint64_t connects = 0, disconnects = 0, recvs = 0, recvBytes = 0, sends = 0, sendBytes = 0,
                  logLines = 0, endOfLogs = 0, violations = 0;
    int open = 0;            // clients registered now, as the callbacks tell
    int maxOpen = 0;         // most clients registered at once
    int maxClientLine = -1;  // the figure of the last "MAX CLIENT: %d." line
    SOCKET lastConnected = INVALID_SOCKET;
};

class Tracker {
public:
    // Installs the tracker's callbacks in `lib` and forgets everything seen before.
    void install(const host::Exports& lib);
    // What the host does after the tracker has recorded a callback, on the callback's thread.
    // `data`/`len` are the received bytes for Cb::Recv, the count for Cb::Send. It may be
    // replaced at any time; a callback already running finishes with the one it took.
    using Action = std::function<void(Cb, SOCKET, const char* data, unsigned len)>;
    void setAction(Action action);
    // Keeps every received byte per client (for byte-exact checks of small runs).
    bool keepBytes = false;

    // Call right before each start: callbacks are expected again until its end-of-log call.
    void beginRun();
    bool waitEndOfLog(std::chrono::milliseconds deadline = std::chrono::seconds(30));
    // Waits until pred holds; false when the deadline passes first.
    bool waitUntil(const std::function<bool(const Tracker&)>& pred,
                   std::chrono::milliseconds deadline = std::chrono::seconds(30));

    // Queries, each under the tracker's lock (re-entrant, so predicates of waitUntil use them).
    Figures figures() const;
    Client client(SOCKET s) const;
    // The socket of the client admitted from `peerPort` (network order, as the connect callback
    // reports it) as the connect callback numbered above `after`; INVALID_SOCKET before then.
    SOCKET admittedFrom(unsigned peerPort, std::uint64_t after) const;
    std::vector<SOCKET> openClients() const;
    std::size_t logCount(const std::string& shape) const;  // lines with digits as '#'
    std::vector<std::string> violations() const;           // the first few, for messages
    std::string summary() const;                           // every log shape with its count
    std::vector<std::string> runLog() const;               // the first lines of the run, as logged

    // The callbacks' entry points.
    void onConnect(SOCKET s, unsigned peerPort);
    void onRecv(SOCKET s, const char* data, unsigned len);
    void onSend(SOCKET s, unsigned len);
    void onDisconnect(SOCKET s);
    void onLog(const char* text, int len);

private:
    void violation(const std::string& what);    // m_mutex held
    bool liveClient(const char* cb, SOCKET s);  // m_mutex held
    // Unlocks, wakes the waiters and runs the action taken under the lock.
    void changed(std::unique_lock<std::recursive_mutex>& lock, Cb cb, SOCKET s, const char* data,
                 unsigned len);

    mutable std::recursive_mutex m_mutex;
    std::condition_variable_any m_changed;
    Figures m_fig;
    bool m_ended = true;  // no run is going on
    std::unordered_map<SOCKET, Client> m_clients;
    struct Admission {
        SOCKET socket;
        std::uint64_t connect;  // the connect callback's number in the run, from 1
    };
    std::unordered_map<unsigned, Admission> m_byPeerPort;  // the last admission from each port
    std::map<std::string, std::size_t> m_logShapes;
    std::vector<std::string> m_runLog;
    std::vector<std::string> m_violations;
    std::shared_ptr<const Action> m_action;
};

// The one tracker of the process; never destroyed, since the server's threads may still be
// returning from a callback when the process exits.
Tracker& tracker();

// A line with every digit replaced by '#', the key of logCount.
std::string shapeOf(const std::string& line);

// Resident memory of this process in KiB.
long residentKiB();

// Prints one line of figures, in the form that docs/reliability.md quotes.
void printFigure(const char* scenario, const std::string& text);

}  // namespace rel
