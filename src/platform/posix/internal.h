// Shared by the POSIX socket and completion-port code: the per-descriptor socket record and the
// port object.
//
// Lock order (ACQUIRED_BEFORE/AFTER on the mutexes; clang checks it under
// -Wthread-safety-beta): the slot table's chunk mutex, then Slot::mutex, then Port::mutex or the
// retired-descriptor ring's mutex. Neither a slot's nor a port's mutex is held while a packet is
// handed out of GetQueuedCompletionStatus.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "annotations.h"
#include "mutex.h"
#include "posix.h"

namespace native::detail {

struct Port;

// One entry of a port's queue: a completion, which GetQueuedCompletionStatus hands out, a posted
// packet (PostQueuedCompletionStatus), or the request to perform the pending operations of a
// socket, which the thread that takes it carries out before it waits on. Trivially
// constructible, so that the arrays a take fills cost nothing before they are written: made by
// the three functions below, which set every field.
enum class PacketKind : std::uint8_t { Completion, Posted, Request };

struct Packet {
    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED* ov;
    DWORD error;                    // 0, or the Win32 code that GetLastError reads after the wait
    int cause;                      // the errno behind `error`
    int startFd;                    // a request: the descriptor whose operations to perform
    std::uint32_t startGeneration;  // and the generation of its slot when it was queued
    PacketKind kind;

    static Packet completion(DWORD bytes, ULONG_PTR key, OVERLAPPED* ov, DWORD error, int cause) {
        return Packet{bytes, key, ov, error, cause, -1, 0, PacketKind::Completion};
    }
    static Packet posted(DWORD bytes, ULONG_PTR key, OVERLAPPED* ov) {
        return Packet{bytes, key, ov, 0, 0, -1, 0, PacketKind::Posted};
    }
    static Packet request(int fd, std::uint32_t generation) {
        return Packet{0, 0, nullptr, 0, 0, fd, generation, PacketKind::Request};
    }
};
static_assert(std::is_trivially_default_constructible_v<Packet>);

// An overlapped receive or send under way on a socket. Its buffers are captured at the call, as
// Winsock does, so that the caller's WSABUF array may be gone by then: one buffer in `buf`,
// several (a gather send) in `gather`, a copy allocated for that send only, so that a socket's
// record is no larger than with one buffer.
struct PendingOp {
    OVERLAPPED* ov = nullptr;  // null: none under way
    union {
        char* buf = nullptr;  // count 1
        WSABUF* gather;       // count above 1; freed by completeOp
    };
    DWORD count = 0;
    DWORD len = 0;             // bytes of all buffers
    DWORD done = 0;            // bytes already sent (sends are completed whole)
    std::uint32_t issuer = 0;  // the starting thread's number (socket.cpp)
};

// The record of one descriptor. Slots live as long as the module and are reused by every
// socket that is given the same descriptor; `generation` tells the sockets apart, so that a
// readiness event of a closed socket is never applied to its successor.
struct Slot {
    Mutex mutex;
    std::uint32_t generation GUARDED_BY(mutex) = 0;
    bool open GUARDED_BY(mutex) = false;
    // closesocket ran while a thread blocked in accept: the last such thread closes the descriptor.
    bool closeDeferred GUARDED_BY(mutex) = false;
    int blockedCallers GUARDED_BY(mutex) = 0;  // threads inside accept on this socket
    Port* port GUARDED_BY(mutex) = nullptr;    // associated port, holding a reference to it
    ULONG_PTR key GUARDED_BY(mutex) = 0;
    PendingOp recv GUARDED_BY(mutex);
    PendingOp send GUARDED_BY(mutex);
    // Edge-triggered readiness not yet used up: false only after the kernel said "would block"
    // (or a receive drained the buffer) and before the next readiness event.
    bool readable GUARDED_BY(mutex) = true;
    bool writable GUARDED_BY(mutex) = true;
    // The peer has shut down its side. Its end of stream raises no further edge, so from now
    // on a short read no longer means that the next receive would block.
    bool peerShutdown GUARDED_BY(mutex) = false;
    // A request to perform this socket's operations is in its port's queue and not yet taken.
    bool startQueued GUARDED_BY(mutex) = false;
    // The errno of a failure of the connection already seen (a reset): a later WSARecv or
    // WSASend fails with it at once.
    int failure GUARDED_BY(mutex) = 0;
};

// ---- The slot table (slots.cpp) ----
// The slot of descriptor fd, or null when fd is out of range. Thread: any.
Slot* slotAt(int fd);
// Marks the slot of a new descriptor open.
void openSlot(int fd);
// Frees every slot when no socket is open; WSACleanup of the socket library's last user.
void releaseSlots();

// ---- Progress (progress.cpp) ----
// Completes `op`, one of `slot`'s operations: fills the OVERLAPPED and returns the packet that
// goes to the slot's port.
Packet completeOp(Slot& slot, PendingOp& op, DWORD bytes, DWORD error, int cause)
    REQUIRES(slot.mutex);

// Performs what the readiness of `slot` allows for its pending operations and stores their
// completions in `out`, at most kMaxProgress of them; returns how many.
constexpr std::size_t kMaxProgress = 2;
std::size_t progress(Slot& slot, int fd, Packet* out) REQUIRES(slot.mutex);

// Queues packets on a port and wakes one waiting thread, or owes that wake-up to the end of the
// calling thread's wake-up batch. Thread: any; no slot mutex held (the port's mutex is excluded
// in port.cpp, where Port is complete).
void postPackets(Port* port, const Packet* packets, std::size_t count);

// Queues the request to perform a socket's pending operations, or keeps it for the end of the
// calling thread's wake-up batch, which performs it. Thread: any; no slot mutex held.
void postRequest(Port* port, const Packet& request);

// Registers fd, the descriptor of `slot`, with the port's readiness set under the slot's
// current generation.
bool watch(Port* port, Slot& slot, int fd) REQUIRES(slot.mutex);

void retainPort(Port* port);
void releasePort(Port* port);

// The Win32 code that a failed receive or send reports through the completion port.
DWORD completionErrorFromErrno(int err);

// One row of the errno translation (errors.cpp): the Winsock code of a socket call, the Win32
// code of a kernel call (0: ERROR_INVALID_PARAMETER) and the code of a failed operation's
// completion (0: the Winsock code).
struct ErrnoCodes {
    int err;
    int wsa;
    DWORD win32 = 0;
    DWORD completion = 0;
};
std::span<const ErrnoCodes> errnoCodes();

}  // namespace native::detail
