// The server's limits and fixed values, and the ABI facts the code relies on.
#pragma once

#include <cstddef>

#include "IOCP.h"
#include "platform.h"

namespace iocp {

constexpr int MAX_WORKER_THREADS = HX_IOCP_MAX_WORKER_THREADS;
constexpr int MAX_BUFFER_SIZE = HX_IOCP_MAX_BUFFER_SIZE;
constexpr DWORD DEFAULT_SURVIVAL_TIME = HX_IOCP_MIN_SURVIVAL_TIME;
// Tick differences are taken modulo 2^32, so a client silent for 2^32 ms would look as fresh as
// one that just spoke: a survival time of at most half that range leaves the sweep the other
// half to see a client idle, however late it comes. Larger ones keep silent clients.
constexpr DWORD MAX_SURVIVAL_TIME = HX_IOCP_MAX_SURVIVAL_TIME;
constexpr std::size_t MAX_WAITING_SEND_BYTES = HX_IOCP_MAX_WAITING_SEND_BYTES;
constexpr std::size_t MAX_QUEUED_BYTES = HX_IOCP_MAX_QUEUED_BYTES;
constexpr int LISTEN_BACKLOG = 20;
constexpr DWORD STOP_PACKET_BYTES = 0xFFFFFFFFu;  // with key 0 and no OVERLAPPED
constexpr UINT THREAD_EXIT_CODE = 0xDEAD;
// The job thread's wait while busy; the listener's pause after a failed accept.
constexpr DWORD IDLE_WAIT_MS = 10;
constexpr DWORD IDLE_WAIT_LONG_MS = 1000;  // the job thread's wait after a second of idleness
// Jobs that the job thread carries out under one hold of the client lock, so that a long batch
// does not hold up the workers' completions for long.
constexpr int JOBS_PER_HOLD = 32;
// Completions that a worker takes off the port at once and handles under one hold of the client
// lock, for the same reason no more than that.
constexpr ULONG COMPLETIONS_PER_HOLD = 16;
constexpr std::size_t LOG_BUFFER_SIZE = 260;
// Sends that one write of a send record carries at most (a gather write of the sends that
// waited for the record), so 16 KiB at most: that fits a socket's send buffer at once, so the
// first request's callback is not held back long by the ones behind it, and a client that
// streams with 16 messages in flight has its waiting sends carried out in one write.
constexpr DWORD MAX_SENDS_PER_WRITE = 16;

static_assert(MAX_WORKER_THREADS == 16 && MAX_BUFFER_SIZE == 1024);
static_assert(MAX_WAITING_SEND_BYTES == std::size_t{64} << 20);
static_assert(MAX_SURVIVAL_TIME == 0x7FFFFFFFu);
static_assert(MAX_QUEUED_BYTES == std::size_t{256} << 20);
static_assert(sizeof(SOCKET) == sizeof(void*), "SOCKET is pointer-sized on every build");
static_assert(INVALID_SOCKET == static_cast<SOCKET>(~static_cast<SOCKET>(0)));
static_assert(sizeof(DWORD) == 4 && sizeof(unsigned int) == 4);
static_assert(sizeof(sockaddr_in) == 16);

}  // namespace iocp
