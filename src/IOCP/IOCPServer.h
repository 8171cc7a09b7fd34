// CIOCPServer: all state of the one server of a loaded module, its records and its threads.
//
// Threads: host threads call the public operations; the listener admits clients; 1 to 16
// workers take completions off the port; the job thread carries out every piece of socket work
// that somebody requested, and at the end of a run the drain.
//
// Locks (all re-entrant) and their one order:
//   m_csClients  the socket map, the pool, the client count, every context and its records.
//   the job queue's lock (m_jobs, JobQueue.h): the job list only; may be taken while m_csClients
//                is held, never the reverse.
//   m_csState    the run's state and what its moves change (m_bRunning, m_sockListen); the
//                innermost server lock: held for a test or a move of the state only, never
//                across a callback or a wait for a thread, and no other server lock is taken
//                under it. It may therefore be taken under any other lock.
//   m_csWorkers  the worker index counter; held with no other server lock.
// The connect, receive, send and disconnect callbacks run with m_csClients held; the request
// operations take only the job queue's lock, startup and shutdown only m_csState, so callbacks may
// call them. A start waits only on a host thread that is not the one of a start under way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Collections.h"
#include "IOCP.h"
#include "JobQueue.h"
#include "Messages.h"
#include "SweepSchedule.h"
#include "platform.h"

namespace iocp {

constexpr int MAX_WORKER_THREADS = HX_IOCP_MAX_WORKER_THREADS;
constexpr int MAX_BUFFER_SIZE = HX_IOCP_MAX_BUFFER_SIZE;
constexpr DWORD DEFAULT_SURVIVAL_TIME = HX_IOCP_MIN_SURVIVAL_TIME;
constexpr std::size_t MAX_WAITING_SEND_BYTES = HX_IOCP_MAX_WAITING_SEND_BYTES;
constexpr int LISTEN_BACKLOG = 20;
constexpr DWORD STOP_PACKET_BYTES = 0xFFFFFFFFu;  // with key 0 and no OVERLAPPED
constexpr UINT THREAD_EXIT_CODE = 0xDEAD;
// The job thread's wait while busy; the listener's pause after a failed accept.
constexpr DWORD IDLE_WAIT_MS = 10;
constexpr DWORD IDLE_WAIT_LONG_MS = 1000;  // the job thread's wait after a second of idleness
// Jobs that the job thread carries out under one hold of m_csClients, so that a long batch does
// not hold up the workers' completions for long.
constexpr int JOBS_PER_HOLD = 32;
constexpr std::size_t LOG_BUFFER_SIZE = 260;
// Sends that one write of a send record carries at most (a gather write of the sends that
// waited for the record), so 16 KiB at most: that fits a socket's send buffer at once, so the
// first request's callback is not held back long by the ones behind it, and a client that
// streams with 16 messages in flight has its waiting sends carried out in one write.
constexpr DWORD MAX_SENDS_PER_WRITE = 16;

static_assert(MAX_WORKER_THREADS == 16 && MAX_BUFFER_SIZE == 1024);
static_assert(MAX_WAITING_SEND_BYTES == std::size_t{64} << 20);
static_assert(sizeof(SOCKET) == sizeof(void*), "SOCKET is pointer-sized on every build");
static_assert(INVALID_SOCKET == static_cast<SOCKET>(~static_cast<SOCKET>(0)));
static_assert(sizeof(DWORD) == 4 && sizeof(unsigned int) == 4);

// The operation of a PerIO record: none, or the one posted from it.
enum IoOp : int {
    OP_IDLE = 0,
    OP_RECV = 1,
    OP_SEND = 2,
};

// The kinds of job (Job::type); their numbers follow the record states', as in the design notes.
enum JobType : int {
    JOB_SEND = 3,
    JOB_SEND2ALL = 4,
    JOB_DISCONNECT = 5,
    JOB_DISCONNECTALL = 6,
    JOB_RECV = 7,
    JOB_TIMEOUT = 8,
};

// A client's socket and peer address. Its address is the completion key of the socket.
struct ClientKey {
    SOCKET socket;
    sockaddr_in peer;  // as accept returned it: port and address in network byte order
};

// The bytes of a gather write's requests, in the order requested; allocated for that write only,
// so that an idle send record holds no array of buffers.
struct SendBatch {
    WSABUF bufs[MAX_SENDS_PER_WRITE];
};

// One outstanding operation: the OVERLAPPED first, so a completion's OVERLAPPED* is the record.
struct PerIO {
    OVERLAPPED overlapped;
    IoOp op;
    // Set from a successful post until a worker has handled the completion: a context whose
    // records have a completion to come is not handed to a new client.
    BYTE inFlight;
    // The requests of the send record's write under way: 0 when none, 1 with its bytes in
    // sendData, more with theirs in sendBatch. The bytes are taken over from the jobs, so that
    // they are not copied again, and freed when the completion has been handled.
    BYTE sendCount;
    // Of those, the first ones that have had their send callback, or been refused since their
    // client left: every other request of the write is accounted for once, but its first one
    // when the write fails or is under way at the release (reportSent, refuseUnsent).
    BYTE sendReported;
    union {
        char* sendData;
        SendBatch* sendBatch;
    };
};

// The receive record: the buffer that a receive fills and the receive callback reads.
struct RecvIO : PerIO {
    char buf[MAX_BUFFER_SIZE];
};

// One client's record; four blocks (this, the key, two PerIO) allocated together, recycled
// through the pool, freed only by the drain. Zero-filled memory is an empty record.
struct ClientContext {
    SOCKET socket;  // kept after release, with the value of the closed socket
    ClientKey* key;
    PerIO* sendIo;
    RecvIO* recvIo;
    DWORD lastActive;  // tick of admission or of the last receive that brought data
    DWORD serial;      // a new number at every admission
    // The idle sweep has queued a disconnect job for this admission, which has not run yet: the
    // sweep's schedule leaves the client out, so a block it sends meanwhile notes its moment.
    BYTE sweepPending;
    // Sends that found the send record busy, in the order they were requested; the job thread
    // posts the first ones as one write when the record comes free. Moved back to the job list
    // at release.
    JobChain parked;
    BYTE sendReady;  // in m_listReadySends
    // The memory that `parked` holds, each send counted by heldBytes (Engine.cpp).
    std::size_t parkedBytes;
    // The receives and sends of this context that the job thread prepared under m_csClients
    // and has not made yet (at most one of each), and POST_CLOSE_LEFT, set by a release that
    // found some: the last of them closes the socket (Posts.cpp). Raised and the flag set with
    // m_csClients held; lowered by the job thread without it, in one step per call.
    std::atomic<unsigned> posts;
};

constexpr unsigned POST_CLOSE_LEFT = 0x80000000u;

// A receive or send prepared during a hold of m_csClients, made by the job thread after it:
// the record's operation is set and marked in flight, so the context goes to no new client,
// and the context's `posts` keeps its socket open until the call has been made.
struct PendingPost {
    ClientContext* ctx;
    PerIO* io;
    SOCKET socket;
    WSABUF one;    // the call's buffer when it has one (a receive, a send of one request)
    WSABUF* bufs;  // a gather write's buffers, kept by its record until the completion
    DWORD count;   // the call's buffers
    bool send;

    WSABUF* buffers() { return count == 1 ? &one : bufs; }
};

// The posts of one hold. Every job prepares at most one, so a hold of JOBS_PER_HOLD jobs fits;
// the hold that posts parked sends ends when the list is full.
class PendingPosts {
public:
    bool empty() const { return m_count == 0; }
    bool full() const { return m_count == JOBS_PER_HOLD; }
    void append(const PendingPost& post) { m_posts[m_count++] = post; }
    PendingPost* begin() { return m_posts; }
    PendingPost* end() { return m_posts + m_count; }
    void clear() { m_count = 0; }

private:
    PendingPost m_posts[JOBS_PER_HOLD];
    int m_count = 0;
};

static_assert(offsetof(PerIO, overlapped) == 0);
static_assert(sizeof(sockaddr_in) == 16);

// The run, as the exports see it. Moves, each with m_csState held, only through moveTo:
//   Stopped  -> Starting  a start claims the server (the one start under way)
//   Starting -> Running   the start succeeded and no stop was asked for meanwhile
//   Starting -> Stopping  the start succeeded with a stop asked for, or failed once its job
//                         thread ran: the drain ends the run
//   Starting -> Stopped   the start failed before its job thread ran, and has undone itself
//   Running  -> Stopping  a stop request
//   Stopping -> Stopped   the drain is done, right before its end-of-log call
enum class RunState : BYTE { Stopped, Starting, Running, Stopping };

class CIOCPServer;
// The module's one server.
CIOCPServer& moduleServer();

class CIOCPServer {
public:
    CIOCPServer();
    ~CIOCPServer();
    CIOCPServer(const CIOCPServer&) = delete;
    CIOCPServer& operator=(const CIOCPServer&) = delete;

    // Host threads. No lock.
    void setCallbacks(LogCallback log, ConnectCallback onConnect, RecvCallback onRecv,
                      SendCallback onSend, DisconnectCallback onDisconnect);
    int getClientCount() const;
    SOCKET getLastSocket() const;

    // Host threads; take m_csState.
    int startup(int iPort, int nWorkers, DWORD dwSurvivalTime);
    void shutdown();
    // Once stopped, waits for the end of the last run's job thread (as the unload does on Linux).
    void awaitStoppedRun() { joinStoppedRun(); }

    // Any thread; take the job queue's lock only.
    void queueSend(SOCKET s, const char* data, int len);
    void queueSend2All(const char* data, int len);
    void queueDisconnect(SOCKET s, int bAll);

private:
    // ---- Log (any thread, any locks) ----
    void writeLog(std::string_view text);
    template <class... Args>
    void report(Msg msg, Args... args);
    void deliver(unsigned sinks, const char* text);

    // ---- Start and stop (lifecycle) ----
    enum class StartClaim { Claimed, Running, Starting, Stopping };
    StartClaim claimStart();     // takes m_csState; may wait on a host thread
    void moveTo(RunState next);  // m_csState held
    void stopListening();        // m_csState held
    // The thread of a start under way: m_csState not held; the state is Starting.
    int startRun(int iPort, int nWorkers);
    int undoStart(int code, bool listenerRan);
    void finishStart(int result);  // takes m_csState
    bool startThread(os::Thread** slot, os::ThreadProc proc, const char* name);
    // Waits for the end of the last run's job thread once that run has stopped; takes m_csState.
    void joinStoppedRun();
    // Takes m_csState. The last run's job thread, taken from the server, once that run has
    // stopped; null while a run is under way or when there is none.
    os::Thread* takeStoppedJobThread();
    // Server threads mark themselves, and so does the thread of a start under way, so that a
    // start or stop made from one of their callbacks never waits for what that thread does.
    static void markServerThread(const CIOCPServer* server);
    bool onServerThread() const;
    bool insideRun() const;  // a server thread, or the thread of the start under way
    void closeRun(bool releaseClients);
    void endOfLog();

    // ---- Listener thread ----
    static UINT listenerThreadProc(void* pParam);
    int addClientContext(sockaddr_in peer, SOCKET s);  // m_csClients held
    int allocClientContext(ClientContext** out);       // m_csClients held
    bool registerClient(ClientContext* ctx);           // m_csClients held

    // ---- Release (m_csClients held) ----
    int disconnect(SOCKET s);
    void refuseUnsent(ClientContext* ctx);
    void disconnectAll();
    void releaseContextPool();  // job thread, at the end of a run

    // ---- Idle sweep (m_csClients held) ----
    void checkTimeouts();                   // job thread
    void disconnectIfIdle(const Job& job);  // job thread: a disconnect job of the sweep
    bool isIdle(const ClientContext* ctx) const;
    void noteIdleDue(DWORD now);  // a client was active at `now`
    DWORD sweepIfDue();           // workers: returns the time-out of the next wait

    // ---- Workers ----
    static UINT workerThreadProc(void* pParam);
    int takeWorkerIndex();
    // The context whose operation `io` is, if it still belongs to the client it was posted
    // for; null for a completion of a released client. m_csClients held.
    ClientContext* currentContext(ULONG_PTR key, PerIO* io) const;
    // The context of the admission that `job` was made for, if that client is still registered.
    ClientContext* admissionOf(const Job& job) const;
    void handleWakeup(BOOL ok, DWORD code, DWORD dwTrans, ULONG_PTR key, PerIO* io);
    void actOnWakeup(BOOL ok, DWORD code, DWORD dwTrans, ULONG_PTR key, PerIO* io);
    void dispatchData(ULONG_PTR key, PerIO* io, DWORD dwTrans);
    void reportSent(ClientContext* ctx, PerIO& io, DWORD dwTrans);

    // ---- Job thread ----
    static UINT jobThreadProc(void* pParam);
    void runJobs();
    void runHeld(JobChain& batch, JobChain& done);
    int runJob(Job& job);           // the job's result; HX_IOCP_E_BUSY for a send parked for later
    void postRecv(const Job& job);  // m_csClients held
    int send(Job& job);
    // m_csClients held; take the jobs' bytes over.
    void postSend(ClientContext* ctx, Job& job);
    void postParked(ClientContext* ctx, JobChain& done);
    FifoList<Job>::Node& takeParked(ClientContext* ctx, JobChain& done);
    static void endOperation(PerIO* io);
    // ---- Posts made after the hold (Posts.cpp) ----
    // m_csClients held. One buffer is copied; several stay with the record (a gather write).
    void preparePost(ClientContext* ctx, PerIO* io, WSABUF* bufs, DWORD count);
    void makePostsInHold();                    // m_csClients held
    void makePosts();                          // no lock held, or in the hold (makePostsInHold)
    void undoPost(const PendingPost& post);    // m_csClients held
    void closeLeftSocket(ClientContext* ctx);  // m_csClients held
    bool closeLeftToPost(ClientContext* ctx);  // m_csClients held
    void parkSend(FifoList<Job>::Node* node);
    bool markSendReady(ClientContext* ctx);  // m_csClients held
    void sendParked();
    bool postReadySends(JobChain& done);  // m_csClients held
    void drain();
    void stopWorkers();
    static void retireThread(os::Thread* thread);

    // ---- Jobs (any thread) ----
    static Job makeJob(int type, SOCKET s, ClientContext* ctx = nullptr);
    void queueSendJob(int type, SOCKET s, const char* data, int len);

    // Members, in the order of the server's record. The threads' alive flags of that record are
    // not kept: whoever ends a thread waits for it by joining it.
    BYTE m_bWinsockReady;
    std::atomic<BYTE> m_bRunning;  // the run's threads go on while set; written with m_csState
    std::atomic<HANDLE> m_hCompletionPort;
    std::atomic<SOCKET> m_sockListen;
    std::atomic<SOCKET> m_sockLast;
    SocketMap<SOCKET, ClientContext> m_mapClients;
    std::atomic<int> m_nClientCount;
    std::atomic<int> m_nWorkerCount;
    std::atomic<DWORD> m_dwSurvivalTime;
    FifoList<ClientContext*> m_listFreeContexts;
    os::CriticalSection m_csClients;
    os::CriticalSection m_csState;
    os::CriticalSection m_csWorkers;
    std::atomic<LogCallback> m_pfnLog;
    std::atomic<ConnectCallback> m_pfnConnect;
    std::atomic<RecvCallback> m_pfnRecv;
    std::atomic<SendCallback> m_pfnSend;
    std::atomic<DisconnectCallback> m_pfnDisconnect;
    // The run's threads, each joined once: the listener by the run's close, the workers by the
    // drain, the job thread by the next start or the module's unload (m_csState).
    os::Thread* m_pListenerThread;
    os::Thread* m_pWorkerThreads[MAX_WORKER_THREADS];
    os::Thread* m_pJobThread;

    // Beyond the original record.
    int m_nWinsockError;                 // what WSAStartup returned at construction
    std::atomic<int> m_nWorkersStarted;  // worker threads this run started; the drain joins all

    // The run's control, all of it under m_csState and changed only through moveTo, except the
    // stop request that a stop made while Starting leaves for finishStart.
    std::atomic<RunState> m_state;  // read without the lock by the exports' quick refusals
    BYTE m_bStopRequested;          // a stop asked for while Starting
    int m_nEndOfLogPending;         // drains whose end-of-log call is to return
    // Notified at every move of m_state and when an end-of-log call has returned; waited on
    // by starts on host threads.
    std::condition_variable_any m_cvState;

    // The job list (m_listJobs of the record), its lock (m_csJobs) and the job thread's wake-ups.
    JobQueue m_jobs;
    SweepSchedule m_sweep;                      // m_csClients
    DWORD m_dwNextSerial;                       // m_csClients
    FifoList<ClientContext*> m_listReadySends;  // m_csClients: contexts whose parked send may go
    PendingPosts m_posts;                       // job thread only: the posts of its hold
    std::atomic<BYTE> m_bSendsReady{0};         // written with m_csClients: the list has some
};

}  // namespace iocp

// ---- Template definitions ----------------------------------------------------------------------

#include <cstdio>
#include <type_traits>

namespace iocp {

// A value for the catalogue's formats: signed ones as int (%d), unsigned ones as unsigned, so
// that a survival time above 2^31 ms prints as the value in use (%u).
template <class T>
auto formatArg(T value) {
    if constexpr (std::is_signed_v<T>)
        return static_cast<int>(value);
    else
        return static_cast<unsigned>(value);
}

template <class... Args>
void CIOCPServer::report(Msg msg, Args... args) {
    const MessageDef& def = message(msg);
    if constexpr (sizeof...(Args) == 0) {
        deliver(def.sinks, def.text);
    } else {
        char text[LOG_BUFFER_SIZE];
        std::snprintf(text, sizeof text, def.text, formatArg(args)...);
        deliver(def.sinks, text);
    }
}

}  // namespace iocp
