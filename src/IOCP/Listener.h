// The listener: the run's listening socket and the thread that accepts on it and admits each
// client into the table. A stop closes the socket, which wakes the thread in accept and ends it.
#pragma once

#include <atomic>

#include "ClientTable.h"
#include "Limits.h"
#include "Log.h"
#include "ThreadRole.h"

namespace iocp {

class Listener {
public:
    Listener(ThreadRole& role, ClientTable& clients, Log& log, const std::atomic<BYTE>& running,
             const std::atomic<HANDLE>& port)
        : role(role), m_clients(clients), m_log(log), m_running(running), m_port(port) {}
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    ThreadRole& role;

    // The thread of the start, under the run's state lock: the run's listening socket.
    void adopt(SOCKET s) { m_socket.store(s); }
    // Under the run's state lock, with the run's flag cleared: closes the listening socket, which
    // ends the thread in accept.
    void close();
    // The thread of the start; false with the last error set.
    bool start();
    // The run's close: waits for the thread's end, if it ran.
    void join();

private:
    static UINT threadProc(void* param);
    void run() REQUIRES(role) EXCLUDES(m_clients.lock);

    ClientTable& m_clients;
    Log& m_log;
    const std::atomic<BYTE>& m_running;
    const std::atomic<HANDLE>& m_port;
    std::atomic<SOCKET> m_socket{INVALID_SOCKET};
    os::Thread* m_thread = nullptr;  // the thread of the start sets it, the run's close joins it
};

}  // namespace iocp
