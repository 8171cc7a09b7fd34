// http-hello: a host that answers every HTTP/1.x request with a small fixed response, so that
// HTTP tools (curl, wrk) can drive the library.
//
//   http-hello [--port N] [--workers N] [--survival-ms N] [--quiet] [--module PATH]
//
// Connections stay open (HTTP/1.1 keep-alive) unless the request asks to close or is HTTP/1.0
// without keep-alive. A request may arrive split over several received blocks, and one block may
// hold several requests (pipelining); the answers go out in request order.
//
// What one client can make the host keep is bounded: a request head longer than kMaxHead is
// answered 431 and a declared body longer than kMaxBody 413, each closing the connection; a body
// is dropped as it arrives. The library cannot be told to stop receiving from a client, so one
// that sends requests without reading their answers is closed once more than kMaxWaiting bytes
// of answers wait for it.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "HostApp.h"

namespace {

constexpr std::string_view kBody = "Hello, world\n";
constexpr std::size_t kMaxHead = 8192;        // bytes of a request head, its empty line included
constexpr std::size_t kMaxBody = 1 << 20;     // bytes of a request body
constexpr std::size_t kMaxWaiting = 1 << 16;  // bytes of answers waiting for one client

// What one request head asks for.
struct Request {
    bool valid = false;
    bool head = false;  // HEAD: the answer carries no body
    bool keepAlive = false;
    std::size_t bodyLength = 0;
};

// One client. Touched only by the receive, send and disconnect callbacks, which the server runs
// one at a time under its client lock, so the table needs no lock of its own.
struct Connection {
    std::string in;                  // received bytes not yet taken
    std::optional<Request> current;  // the request whose body is still coming
    std::size_t bodyLeft = 0;        // bytes of that body still to come
    std::string out;                 // answers not yet handed to the library
    bool sending = false;            // one send in flight at a time keeps the answers in order
    bool closing = false;            // close once everything in `out` has been sent
    bool closed = false;             // the disconnect has been asked for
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

std::string_view reasonOf(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 413:
            return "Content Too Large";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Bad Request";
    }
}

std::string response(int status, bool withBody, bool close) {
    std::string r =
        "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonOf(status)) + "\r\n";
    r += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n";
    if (close) r += "Connection: close\r\n";
    r += "\r\n";
    if (withBody) r += kBody;
    return r;
}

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

void refuse(Connection& c, int status) {
    c.out += response(status, true, true);
    c.closing = true;
}

// Takes the head at the front of `c.in` as the current request, or refuses it; does nothing
// while the head is still coming.
void takeHead(Connection& c) {
    std::size_t end = c.in.find("\r\n\r\n");
    std::size_t size = end == std::string::npos ? c.in.size() : end + 4;
    if (size > kMaxHead) return refuse(c, 431);
    if (end == std::string::npos) return;
    Request req = parseHead(std::string_view(c.in).substr(0, end));
    if (!req.valid) return refuse(c, 400);
    if (req.bodyLength > kMaxBody) return refuse(c, 413);
    c.in.erase(0, size);
    c.current = req;
    c.bodyLeft = req.bodyLength;
}

// Answers every complete request at the front of `c.in`, dropping their bodies; stops at a
// request that asks to close or is refused.
void answerRequests(Connection& c) {
    while (!c.closing) {
        if (!c.current) takeHead(c);
        if (!c.current) return;
        std::size_t body = std::min(c.bodyLeft, c.in.size());
        c.in.erase(0, body);
        c.bodyLeft -= body;
        if (c.bodyLeft > 0) return;
        c.out += response(200, !c.current->head, !c.current->keepAlive);
        c.closing = !c.current->keepAlive;
        c.current.reset();
    }
}

void disconnect(SOCKET s, Connection& c) {
    hostapp::api.disconnect(s, 0);
    c.closed = true;
}

// Hands the next piece of `c.out` to the library unless a send is in flight; once all is sent
// on a closing connection, asks for the disconnect.
void pump(SOCKET s, Connection& c) {
    if (c.sending || c.closed) return;
    if (c.out.empty()) {
        if (c.closing) disconnect(s, c);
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
    if (c.out.size() > kMaxWaiting) {  // the client does not read its answers
        c = Connection{};
        c.closing = true;
        disconnect(s, c);
        return;
    }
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
