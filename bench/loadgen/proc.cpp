// /proc and the perf tracepoint counter.
#include "proc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace loadgen {
namespace {

// --count-syscalls: a counter of one tracepoint on every thread that the first server process
// has when the counting starts. For profiling only: a counted system call costs a little more.
class TracepointCounter {
public:
    // `event` is the tracepoint as perf names it ("raw_syscalls:sys_enter"), `what` what it
    // counts, for the messages.
    TracepointCounter(const char* event, const char* what) : event_(event), what_(what) {}

    // Opens the counters; false, after a message, when the kernel does not allow it.
    bool open(int pid) {
        long id = tracepointId();
        if (id < 0) {
            fail("no %s tracepoint under /sys/kernel/tracing", event_);
            return false;
        }
        std::string base = "/proc/" + std::to_string(pid) + "/task";
        DIR* d = ::opendir(base.c_str());
        if (d == nullptr) {
            fail("no process %d", pid);
            return false;
        }
        bool opened = true;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            int fd = openCounter(id, std::atoi(e->d_name));
            if (fd < 0) {
                fail("cannot count the %s of thread %s (%s)", what_, e->d_name,
                     std::strerror(errno));
                opened = false;
                break;
            }
            fds_.push_back(fd);
        }
        ::closedir(d);
        return opened && !fds_.empty();
    }

    bool counting() const { return !fds_.empty(); }

    std::uint64_t read() const {
        std::uint64_t total = 0;
        for (int fd : fds_) {
            std::uint64_t n = 0;
            if (::read(fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) total += n;
        }
        return total;
    }

private:
    static int openCounter(long id, int tid) {
        perf_event_attr attr{};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof attr;
        attr.config = static_cast<std::uint64_t>(id);
        return static_cast<int>(
            ::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
    }

    long tracepointId() const {
        std::string event = event_;
        event[event.find(':')] = '/';
        for (const char* dir : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
            std::ifstream in(std::string(dir) + "/events/" + event + "/id");
            long id = -1;
            if (in >> id) return id;
        }
        return -1;
    }

    const char* event_;
    const char* what_;
    std::vector<int> fds_;
};

// Every system call, and the futex calls among them (the server's sleeps and wake-ups on its
// locks and queues).
TracepointCounter g_syscalls("raw_syscalls:sys_enter", "system calls");
TracepointCounter g_futex("syscalls:sys_enter_futex", "futex calls");

}  // namespace

bool openSyscallCounter(int pid) {
    return g_syscalls.open(pid) && g_futex.open(pid);
}

bool countingSyscalls() {
    return g_syscalls.counting();
}

namespace {

std::uint64_t taskCpuNs(const std::string& dir) {
    std::ifstream in(dir + "/schedstat");
    std::uint64_t ns = 0;
    if (in >> ns) return ns;
    return 0;
}

// The fields of a stat file after the command name, which may hold spaces; fields[0] is the
// third field of the file (the state).
std::vector<std::string> statFields(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) return fields;
    std::istringstream rest(text.substr(close + 1));
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

std::uint64_t statField(const std::vector<std::string>& fields, int number) {
    std::size_t i = static_cast<std::size_t>(number - 3);
    return i < fields.size() ? std::strtoull(fields[i].c_str(), nullptr, 10) : 0;
}

long pidMax() {
    std::ifstream in("/proc/sys/kernel/pid_max");
    long n = 32768;
    in >> n;
    return n;
}

// Thread ids are handed out upwards from the pid and wrap at pid_max; threads started in the
// same clock tick are told apart by how far past the pid their id lies.
std::uint64_t creationOrder(int pid, long tid, std::uint64_t startTicks) {
    static const long kPidMax = pidMax();
    long past = ((tid - pid) % kPidMax + kPidMax) % kPidMax;
    return startTicks * static_cast<std::uint64_t>(kPidMax) + static_cast<std::uint64_t>(past);
}

void addStatus(const std::string& path, ProcessSample& s, bool switches) {
    std::ifstream in(path);
    std::string line;
    auto value = [&line] { return std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10); };
    while (std::getline(in, line)) {
        if (switches && line.rfind("voluntary_ctxt_switches:", 0) == 0)
            s.voluntarySwitches += value();
        else if (switches && line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            s.involuntarySwitches += value();
        else if (!switches && line.rfind("VmRSS:", 0) == 0)
            s.rssKiB = static_cast<long>(value());
    }
}

ProcessSample sampleProcess(int pid) {
    ProcessSample s;
    std::string base = "/proc/" + std::to_string(pid);
    if (DIR* d = ::opendir((base + "/task").c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string dir = base + "/task/" + e->d_name;
            long tid = std::strtol(e->d_name, nullptr, 10);
            std::vector<std::string> stat = statFields(dir + "/stat");
            ThreadSample t{tid, creationOrder(pid, tid, statField(stat, 22)), taskCpuNs(dir),
                           statField(stat, 15)};
            s.cpuNs += t.cpuNs;
            addStatus(dir + "/status", s, true);
            s.threads.push_back(t);
        }
        ::closedir(d);
    }
    std::sort(s.threads.begin(), s.threads.end(),
              [](const ThreadSample& a, const ThreadSample& b) { return a.order < b.order; });
    std::vector<std::string> fields = statFields(base + "/stat");
    s.userTicks = statField(fields, 14);
    s.systemTicks = statField(fields, 15);
    addStatus(base + "/status", s, false);
    return s;
}

std::vector<CpuTicks> sampleCpus() {
    std::vector<CpuTicks> cpus;
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("cpu", 0) != 0 || !std::isdigit(static_cast<unsigned char>(line[3])))
            continue;
        std::istringstream fields(line.substr(3));
        std::size_t cpu = 0;
        std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                      steal = 0;
        fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
        if (cpus.size() <= cpu) cpus.resize(cpu + 1);
        cpus[cpu].busy = user + nice + system + irq + softirq;
        cpus[cpu].steal = steal;
        cpus[cpu].total = cpus[cpu].busy + idle + iowait + steal;
    }
    return cpus;
}

}  // namespace

Sample sample(const std::vector<int>& pids) {
    Sample s;
    for (int pid : pids) s.processes.push_back(sampleProcess(pid));
    s.cpus = sampleCpus();
    s.syscalls = g_syscalls.read();
    s.futex = g_futex.read();
    return s;
}

// The CPUs that a process (0: this one) may run on.
std::vector<std::size_t> cpusOf(int pid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<std::size_t> cpus;
    if (::sched_getaffinity(pid, sizeof set, &set) != 0) return cpus;
    for (std::size_t i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) cpus.push_back(i);
    return cpus;
}

// Bytes that the server has not read yet from the connection whose client end is `fd`: what
// is still in that socket's send queue plus what waits in the server end's receive queue
// (/proc/net/tcp, found by the pair of ports). -1 when the server end is not found.
namespace {

long unreadByServer(int fd, int serverPort) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    int queued = 0;
    ::ioctl(fd, TIOCOUTQ, &queued);
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        unsigned lip, lport, rip, rport, state;
        unsigned long tx, rx;
        if (std::sscanf(line.c_str(), " %*d: %x:%x %x:%x %x %lx:%lx", &lip, &lport, &rip, &rport,
                        &state, &tx, &rx) == 7 &&
            static_cast<int>(lport) == serverPort && rport == ntohs(local.sin_port))
            return queued + static_cast<long>(rx);
    }
    return -1;
}

// Waits until the server has read every byte of the never-reading connection, or has stopped
// reading it (a server that stops reading a client whose echo does not drain): the run then
// measures the backed-up state, not the server taking the bytes in. Returns how long that took
// in milliseconds; `unread` gets what the server left unread.
}  // namespace

double waitUntilServerSettled(int fd, int serverPort, Clock::time_point deadline, long* unread) {
    constexpr auto kSettled = std::chrono::milliseconds(300);
    Clock::time_point start = Clock::now();
    Clock::time_point changed = start;
    long last = unreadByServer(fd, serverPort);
    while (last != 0 && Clock::now() - changed < kSettled) {
        if (Clock::now() >= deadline) {
            fail("the server went on reading the never-reading client's bytes for too long");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        long now = unreadByServer(fd, serverPort);
        if (now != last) changed = Clock::now();
        last = now;
    }
    *unread = last;
    return std::chrono::duration<double, std::milli>((last == 0 ? Clock::now() : changed) - start)
        .count();
}

}  // namespace loadgen
