#include "Listener.h"

#include <utility>

namespace iocp {

void Listener::close() {
    SOCKET s = m_socket.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) os::closesocket(s);
}

bool Listener::start() {
    m_thread = os::startThread(threadProc, this, "iocp-listener");
    return m_thread != nullptr;
}

void Listener::join() {
    if (m_thread != nullptr) os::joinThread(std::exchange(m_thread, nullptr));
}

UINT Listener::threadProc(void* param) {
    auto* self = static_cast<Listener*>(param);
    InRole inRole(self->role);
    self->run();
    return THREAD_EXIT_CODE;
}

void Listener::run() {
    for (;;) {
        sockaddr_in peer{};
        int len = sizeof peer;
        // Whoever ends the run clears the run's flag and closes the socket together.
        if (!m_running.load() || m_socket.load() == INVALID_SOCKET) break;
        SOCKET s = os::accept(m_socket.load(), &peer, &len);
        if (s == INVALID_SOCKET) {
            m_log.report(Msg::AcceptFailed, os::WSAGetLastError());
            // A failure of a run that goes on waits a little before the next try; the close of
            // the listening socket at a stop ends the thread at once.
            if (m_running.load()) os::Sleep(IDLE_WAIT_MS);
            continue;
        }
        os::Lock lock(m_clients.lock);
        m_clients.admit(s, peer, m_port.load());
    }
    m_log.report(Msg::ListenerExit);
    m_log.report(Msg::ListenerDie);
}

}  // namespace iocp
