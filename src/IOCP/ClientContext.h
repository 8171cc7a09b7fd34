// A client connection: the context of one admitted client, its two records, its waiting sends and
// the calls prepared for it. What one client's I/O does to its own state is here: a receive or a
// send started, a send parked, a write's callbacks, the release's leftovers.
//
// Every field is read and written with the client table's lock held (ClientTable::lock): only
// the parts that hold it reach a context. The one exception is `posts`, an atomic that the job
// thread lowers after the hold (PostBatch.h).
//
// A context is allocated as four zero-filled blocks (the context, its key, two records) and
// recycled through the table's pool; zero-filled memory is an empty context.
#pragma once

#include <atomic>
#include <cstddef>

#include "JobQueue.h"
#include "Limits.h"
#include "platform.h"

namespace iocp {

// The operation of a PerIO record: none, or the one posted from it.
enum IoOp : int {
    OP_IDLE = 0,
    OP_RECV = 1,
    OP_SEND = 2,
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
    // they are not copied again, and freed when the operation ends.
    BYTE sendCount;
    // Of those, the first ones that have had their send callback, or been refused since their
    // client left: every other request of the write is accounted for once, but its first one
    // when the write fails or is under way at the release (reportSent, returnUnsent).
    BYTE sendReported;
    union {
        char* sendData;
        SendBatch* sendBatch;
    };

    // The operation is over: nothing of it is under way any more, and its write's bytes are freed.
    void end();
};

static_assert(offsetof(PerIO, overlapped) == 0);

// The receive record: the buffer that a receive fills and the receive callback reads.
struct RecvIO : PerIO {
    char buf[MAX_BUFFER_SIZE];
};

// Set in ClientContext::posts by a release that found calls still to be made: the last of them
// closes the socket (PostBatch.h).
constexpr unsigned POST_CLOSE_LEFT = 0x80000000u;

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
    BYTE sendReady;  // in the job thread's list of contexts whose waiting sends may go
    // The memory that `parked` holds, each send counted by heldBytes (JobQueue.h).
    std::size_t parkedBytes;
    // The calls prepared for this context and not made yet (at most one of each record), and
    // POST_CLOSE_LEFT. Raised and the flag set with the client lock held; lowered by the job
    // thread without it, in one step per call.
    std::atomic<unsigned> posts;

    // The four blocks, zero-filled; null with the system's code in *code.
    static ClientContext* allocate(DWORD* code);
    // Frees the four blocks and what the send record still holds.
    void free();

    // The context goes to a new client.
    void admit(SOCKET s, const sockaddr_in& peer, DWORD now, DWORD newSerial);
    // No completion of the old client is to come and no call prepared for it is still to be made,
    // so a late completion can never be taken for a new client's.
    bool reusable() const;
    // A job bound to this admission.
    Job job(int type);

    // The receive record's buffer, cleared, for the next receive.
    WSABUF startReceive();
    // The receive callback has read the block: the buffer is cleared for the next one.
    void endReceive();

    // A new send waits behind a write under way or behind waiting sends, so one client's sends
    // keep their order.
    bool sendBusy() const { return sendIo->op != OP_IDLE || !parked.empty(); }
    // The send record takes the job's bytes over for a write of that one request.
    WSABUF startSend(Job& job);
    // The first waiting sends, up to MAX_SENDS_PER_WRITE, go in one write; their jobs to `done`.
    // Returns the write's buffers (count in *count): `one` for a single request, the record's
    // batch for several. Out of memory for a batch, the first goes alone.
    WSABUF* startParked(JobChain& done, WSABUF& one, DWORD* count);
    // A send that found the record busy waits with the client, bound to this admission. Returns
    // the memory that the waiting sends hold now.
    std::size_t park(FifoList<Job>::Node* node);

    // The release: true when calls prepared for this context are still to be made, the last of
    // which closes the socket (PostBatch.h); false when none is, and none starts without the lock.
    bool leaveCloseToPosts();
    // The close that a release left to the context's calls, the last of them made.
    void closeLeftSocket();

    // One send callback per request of the completed write, in the order requested: a write of
    // one request reports the count of the completion, a gather write each request's length.
    // False when a gather write took fewer bytes than it carried: the requests it sent have had
    // their callbacks (the one it stopped in, with the bytes of it that went), and the stream has
    // a gap, so the client must be released.
    bool reportSent(SendCallback onSend, DWORD bytes);
    // At the release: the requests that the write under way carries behind its first, and the
    // waiting sends, go back to the job list in the order requested, bound to this admission, so
    // each is refused in turn. The first request of the write is the one that may end in neither
    // a callback nor a refusal.
    void returnUnsent(JobQueue& jobs);
};

}  // namespace iocp
