#include "IOCPServer.h"

namespace iocp {

CIOCPServer::CIOCPServer()
    : m_jobs(m_roles.jobThread, m_log),
      m_run(RunParts{m_roles, m_log, m_jobs, m_clients, m_jobThread, m_workers, m_listener}),
      m_clients(m_roles, m_log, m_callbacks, m_jobs),
      m_jobThread(m_roles.jobThread, m_clients, m_jobs, m_log, m_run.running),
      m_workers(m_roles.worker, m_clients, m_jobs, m_log, m_callbacks, m_run.port),
      m_listener(m_roles.listener, m_clients, m_log, m_run.running, m_run.port) {}

void CIOCPServer::setCallbacks(LogCallback log, ConnectCallback onConnect, RecvCallback onRecv,
                               SendCallback onSend, DisconnectCallback onDisconnect) {
    m_log.install(log);
    m_callbacks.onConnect.store(onConnect);
    m_callbacks.onRecv.store(onRecv);
    m_callbacks.onSend.store(onSend);
    m_callbacks.onDisconnect.store(onDisconnect);
}

}  // namespace iocp
