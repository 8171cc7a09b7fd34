/*
 * Records what the server's callbacks report and checks it against what a host may expect. Five
 * free functions forward each library callback to the one tracker, whose on... methods update the
 * counters and per-client records under m_mutex, count violations and then, with the lock
 * released, wake waiting tests and run the host action. Tests read copies of that state through
 * the queries or block in waitUntil. install comes first, then beginRun before each start, since a
 * callback that arrives while m_ended is set counts as a violation.
 */
#include "Tracker.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace rel {

namespace {

constexpr std::size_t kViolationsKept = 20;
constexpr std::size_t kRunLinesKept = 40;  // a start logs fewer

void HX_IOCP_CALL logCb(const char* text, int len) {
    tracker().onLog(text, len);
}
void HX_IOCP_CALL connectCb(SOCKET s, const char*, unsigned int port) {
    tracker().onConnect(s, port);
}
void HX_IOCP_CALL recvCb(SOCKET s, const char* data, unsigned int len) {
    tracker().onRecv(s, data, len);
}
void HX_IOCP_CALL sendCb(SOCKET s, unsigned int len) {
    tracker().onSend(s, len);
}
void HX_IOCP_CALL disconnectCb(SOCKET s, const char*, unsigned int) {
    tracker().onDisconnect(s);
}

}  // namespace

Tracker& tracker() {
    static Tracker* instance = new Tracker;
    return *instance;
}

// The number of digits survives: "MAX CLIENT: 5." and "MAX CLIENT: 12." give "MAX CLIENT: #." and
// "MAX CLIENT: ##.", which are counted apart.
std::string shapeOf(const std::string& line) {
    std::string shape = line;
    // isdigit is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char& c : shape)
        if (std::isdigit(static_cast<unsigned char>(c))) c = '#';
    return shape;
}

long residentKiB() {
#if defined(_WIN32)
    return 0;
#else
    // The first two fields of statm are the total and the resident size in pages. With 4096-byte
    // pages, 500 resident pages give 500 * 4 = 2000 KiB; an unreadable file gives 0.
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
#endif
}

void printFigure(const char* scenario, const std::string& text) {
    std::printf("FIGURES %s: %s\n", scenario, text.c_str());
    std::fflush(stdout);
}

void Tracker::install(const host::Exports& lib) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_fig = Figures{};
        // No run is going on until beginRun, so a callback before it is a violation.
        m_ended = true;
        m_clients.clear();
        m_byPeerPort.clear();
        m_logShapes.clear();
        m_violations.clear();
        m_action = nullptr;
    }
    lib.setCallbacks(logCb, connectCb, recvCb, sendCb, disconnectCb);
}

void Tracker::beginRun() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_ended = false;
    m_runLog.clear();
}

bool Tracker::waitEndOfLog(std::chrono::milliseconds deadline) {
    return waitUntil([](const Tracker& t) { return t.m_ended; }, deadline);
}

// The predicate is tested before the first wait, so an event that has already happened is not
// missed. It runs with m_mutex held and must not block. The wait releases one level of the
// recursive lock, so a caller that already holds the mutex would keep the callbacks out.
bool Tracker::waitUntil(const std::function<bool(const Tracker&)>& pred,
                        std::chrono::milliseconds deadline) {
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    return m_changed.wait_for(lock, deadline, [&] { return pred(*this); });
}

Figures Tracker::figures() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_fig;
}

Client Tracker::client(SOCKET s) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_clients.find(s);
    return it == m_clients.end() ? Client{} : it->second;
}

SOCKET Tracker::admittedFrom(unsigned peerPort, std::uint64_t after) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_byPeerPort.find(peerPort);
    // With `after` = 3, a port last admitted by connect number 2 is an old client and yields
    // INVALID_SOCKET; once number 4 arrives from that port, its socket is returned.
    return it == m_byPeerPort.end() || it->second.connect <= after ? INVALID_SOCKET
                                                                   : it->second.socket;
}

std::vector<SOCKET> Tracker::openClients() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::vector<SOCKET> open;
    for (const auto& [s, c] : m_clients)
        if (c.open) open.push_back(s);
    return open;
}

std::size_t Tracker::logCount(const std::string& shape) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_logShapes.find(shape);
    return it == m_logShapes.end() ? 0 : it->second;
}

std::vector<std::string> Tracker::runLog() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_runLog;
}

std::vector<std::string> Tracker::violations() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_violations;
}

std::string Tracker::summary() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::ostringstream out;
    for (const auto& [shape, n] : m_logShapes) out << "  " << n << " x " << shape << "\n";
    for (const std::string& v : m_violations) out << "  violation: " << v << "\n";
    return out.str();
}

// Counting goes on after the list is full: 25 violations give a figure of 25 and 20 kept texts.
void Tracker::violation(const std::string& what) {
    ++m_fig.violations;
    if (m_violations.size() < kViolationsKept) m_violations.push_back(what);
}

// Both checks run, so one late callback for a released socket counts as two violations.
bool Tracker::liveClient(const char* cb, SOCKET s) {
    if (m_ended) violation(std::string(cb) + " callback after the end-of-log call");
    auto it = m_clients.find(s);
    if (it != m_clients.end() && it->second.open) return true;
    violation(std::string(cb) + " callback for a socket with no client: " + std::to_string(s));
    return false;
}

void Tracker::setAction(Action action) {
    // An empty function becomes a null pointer, which the callbacks test before calling.
    auto next = action ? std::make_shared<const Action>(std::move(action)) : nullptr;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_action = std::move(next);
}

void Tracker::changed(std::unique_lock<std::recursive_mutex>& lock, Cb cb, SOCKET s,
                      const char* data, unsigned len) {
    // The copy keeps the action alive while it runs unlocked, even if setAction replaces it
    // meanwhile. The caller's lock must be the only level held, or the mutex would stay locked
    // during the action.
    std::shared_ptr<const Action> action = m_action;
    lock.unlock();
    m_changed.notify_all();
    if (action) (*action)(cb, s, data, len);
}

void Tracker::onConnect(SOCKET s, unsigned peerPort) {
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    if (m_ended) violation("connect callback after the end-of-log call");
    Client& c = m_clients[s];
    if (c.open) violation("second connect callback for open socket " + std::to_string(s));
    // A reused socket value starts with fresh byte counts; only the number of admissions carries
    // over.
    unsigned admissions = c.admissions + 1;
    c = Client{};
    c.open = true;
    c.admissions = admissions;
    ++m_fig.connects;
    m_fig.lastConnected = s;
    // The number is taken after the increment, so a figure of connects read before a client
    // connects is below that client's number.
    m_byPeerPort[peerPort] = Admission{s, m_fig.connects};
    ++m_fig.open;
    if (m_fig.open > m_fig.maxOpen) m_fig.maxOpen = m_fig.open;
    changed(lock, Cb::Connect, s, nullptr, 0);
}

void Tracker::onRecv(SOCKET s, const char* data, unsigned len) {
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    if (len == 0 || len > HX_IOCP_MAX_BUFFER_SIZE) violation("receive of " + std::to_string(len));
    if (liveClient("receive", s)) {
        Client& c = m_clients[s];
        c.recvBytes += len;
        if (keepBytes) c.received.append(data, len);
    }
    // The totals include callbacks for unknown sockets, while the per-client counts do not.
    ++m_fig.recvs;
    m_fig.recvBytes += len;
    changed(lock, Cb::Recv, s, data, len);
}

void Tracker::onSend(SOCKET s, unsigned len) {
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    if (liveClient("send", s)) m_clients[s].sentBytes += len;
    ++m_fig.sends;
    m_fig.sendBytes += len;
    changed(lock, Cb::Send, s, nullptr, len);
}

void Tracker::onDisconnect(SOCKET s) {
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    if (liveClient("disconnect", s)) {
        // The record stays in the map: its bytes can still be queried, and a later callback for
        // the socket is reported until it is admitted again.
        m_clients[s].open = false;
        --m_fig.open;
    }
    ++m_fig.disconnects;
    changed(lock, Cb::Disconnect, s, nullptr, 0);
}

void Tracker::onLog(const char* text, int len) {
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    // A null text marks the end of the run's log. This path does not use changed(), which would
    // wake the waiters before the action runs.
    if (text == nullptr) {
        if (len != 0) violation("end-of-log call with length " + std::to_string(len));
        if (m_ended) violation("second end-of-log call");
        ++m_fig.endOfLogs;
        // The run counts as ended only once the action has returned: a test that waited for
        // the end may then let go of whatever its action uses.
        std::shared_ptr<const Action> action = m_action;
        lock.unlock();
        if (action) (*action)(Cb::Log, INVALID_SOCKET, nullptr, 0);
        // Waiters test m_ended under the mutex; setting it without the lock could let a wake-up
        // slip between their test and their wait.
        lock.lock();
        m_ended = true;
        lock.unlock();
        m_changed.notify_all();
        return;
    }
    std::string line(text);
    if (static_cast<int>(line.size()) != len) violation("log length differs: " + line);
    if (m_ended) violation("log line after the end-of-log call: " + line);
    ++m_fig.logLines;
    ++m_logShapes[shapeOf(line)];
    if (m_runLog.size() < kRunLinesKept) m_runLog.push_back(line);
    int max = 0;
    // sscanf returns 1 only if the line starts with this text and a number follows; other lines
    // leave the last figure as it was.
    if (std::sscanf(text, "MAX CLIENT: %d.", &max) == 1) m_fig.maxClientLine = max;
    changed(lock, Cb::Log, INVALID_SOCKET, text, static_cast<unsigned>(len));
}

}  // namespace rel
