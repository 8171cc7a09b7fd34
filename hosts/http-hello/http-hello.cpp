// http-hello: a host that answers every HTTP/1.x request with a small fixed response, so that
// HTTP tools (curl, wrk) can drive the library.
//
//   http-hello [--port N] [--workers N] [--survival-ms N] [--quiet] [--module PATH]
//
// Connections stay open (HTTP/1.1 keep-alive) unless the request asks to close or is HTTP/1.0
// without keep-alive. A request may arrive split over several received blocks, and one block may
// hold several requests (pipelining); the answers go out in request order.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <unordered_map>

#include "HostApp.h"

namespace {

constexpr std::string_view kBody = "Hello, world\n";
constexpr std::size_t kMaxHead = 8192;  // a request head longer than this is refused

// One client. Touched only by the receive, send and disconnect callbacks, which the server runs
// one at a time under its client lock, so the table needs no lock of its own.
struct Connection {
    std::string in;        // received bytes not yet answered
    std::string out;       // answers not yet handed to the library
    bool sending = false;  // one send in flight at a time keeps the answers in order
    bool closing = false;  // close once everything in `out` has been sent
};
std::unordered_map<SOCKET, Connection> g_connections;

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string response(int status, bool withBody, bool close) {
    std::string_view reason = status == 200 ? "OK" : "Bad Request";
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    r += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n";
    if (close) r += "Connection: close\r\n";
    r += "\r\n";
    if (withBody) r += kBody;
    return r;
}

// What one request head asks for.
struct Request {
    bool valid = false;
    bool head = false;  // HEAD: the answer carries no body
    bool keepAlive = false;
    std::size_t bodyLength = 0;
};

// `head` runs from the request line to the last header line, without the empty line.
Request parseHead(std::string_view head) {
    Request req;
    std::size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return req;
    std::string_view method = line.substr(0, sp1), version = line.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return req;
    req.head = method == "HEAD";
    bool http11 = version == "HTTP/1.1";
    std::string connection;
    bool chunked = false;
    while (eol != std::string_view::npos) {
        std::size_t start = eol + 2;
        eol = head.find("\r\n", start);
        std::string_view field =
            head.substr(start, eol == std::string_view::npos ? eol : eol - start);
        std::size_t colon = field.find(':');
        if (colon == std::string_view::npos) return req;
        std::string name = lower(trim(field.substr(0, colon)));
        std::string_view value = trim(field.substr(colon + 1));
        if (name == "connection") connection = lower(value);
        if (name == "transfer-encoding") chunked = true;
        if (name == "content-length") {
            if (value.empty() || value.size() > 9 ||
                !std::all_of(value.begin(), value.end(),
                             [](char c) { return c >= '0' && c <= '9'; }))
                return req;
            req.bodyLength = std::stoul(std::string(value));
        }
    }
    if (chunked) return req;  // request bodies in chunks are not supported
    req.keepAlive = http11 ? connection.find("close") == std::string::npos
                           : connection.find("keep-alive") != std::string::npos;
    req.valid = true;
    return req;
}

// Answers every complete request at the front of `c.in`; stops at a request that asks to close.
void answerRequests(Connection& c) {
    while (!c.closing) {
        std::size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (c.in.size() > kMaxHead) {
                c.out += response(400, true, true);
                c.closing = true;
            }
            return;
        }
        Request req = parseHead(std::string_view(c.in).substr(0, end));
        if (!req.valid) {
            c.out += response(400, true, true);
            c.closing = true;
            return;
        }
        std::size_t total = end + 4 + req.bodyLength;
        if (c.in.size() < total) return;  // the body is still coming
        c.in.erase(0, total);
        c.out += response(200, !req.head, !req.keepAlive);
        c.closing = !req.keepAlive;
    }
}

// Hands the next piece of `c.out` to the library unless a send is in flight; once all is sent
// on a closing connection, asks for the disconnect.
void pump(SOCKET s, Connection& c) {
    if (c.sending) return;
    if (c.out.empty()) {
        if (c.closing) hostapp::api.disconnect(s, 0);
        return;
    }
    std::size_t n = std::min<std::size_t>(c.out.size(), HX_IOCP_MAX_BUFFER_SIZE);
    hostapp::api.send(s, c.out.data(), static_cast<int>(n));
    c.out.erase(0, n);
    c.sending = true;
}

void HX_IOCP_CALL onConnect(SOCKET s, const char* addr, unsigned int port) {
    g_connections[s] = Connection{};
    hostapp::printPeer("connect", s, addr, port);
}

void HX_IOCP_CALL onDisconnect(SOCKET s, const char* addr, unsigned int port) {
    g_connections.erase(s);
    hostapp::printPeer("disconnect", s, addr, port);
}

// Worker thread, the server's client lock held.
void HX_IOCP_CALL onRecv(SOCKET s, const char* data, unsigned int len) {
    Connection& c = g_connections[s];
    if (c.closing) return;  // everything after a closing request is ignored
    c.in.append(data, len);
    answerRequests(c);
    pump(s, c);
}

// Worker thread, the server's client lock held.
void HX_IOCP_CALL onSend(SOCKET s, unsigned int) {
    auto it = g_connections.find(s);
    if (it == g_connections.end()) return;
    it->second.sending = false;
    pump(s, it->second);
}

}  // namespace

int main(int argc, char** argv) {
    hostapp::Options options;
    int status = hostapp::parseOptions(
        argc, argv, "http-hello", "Answers every HTTP request with \"Hello, world\".", options);
    if (status >= 0) return status;
    return hostapp::serve("http-hello", options, {onConnect, onRecv, onSend, onDisconnect});
}
