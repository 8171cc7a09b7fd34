// echo_asio: a single-threaded echo server on standalone asio.
//
//   echo_asio --port N
//
// Each connection reads up to 1024 bytes, writes them back whole, then reads again.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <asio.hpp>

namespace {

using asio::ip::tcp;

// One io_context, run by main, drives everything: acceptNext gives each accepted socket to a new
// Session, whose read and write then start each other from their completion handlers. No list of
// sessions is kept; the shared_ptr captured by the pending handler is what keeps one alive. The
// single buffer serves both directions because a read and a write are never outstanding together.
class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket socket) : socket_(std::move(socket)) {}
    void start() {
        socket_.set_option(tcp::no_delay(true));
        read();
    }

private:
    void read() {
        auto self = shared_from_this();
        // On an error, end of stream included, nothing new is started, so the last reference goes
        // with this handler and the socket closes.
        socket_.async_read_some(asio::buffer(buf_), [this, self](asio::error_code ec, size_t n) {
            if (!ec) write(n);
        });
    }
    void write(size_t n) {
        auto self = shared_from_this();
        asio::async_write(socket_, asio::buffer(buf_, n),
                          [this, self](asio::error_code ec, size_t) {
                              if (!ec) read();
                          });
    }

    tcp::socket socket_;
    char buf_[1024];
};

void acceptNext(tcp::acceptor& acceptor) {
    acceptor.async_accept([&acceptor](asio::error_code ec, tcp::socket socket) {
        if (!ec) std::make_shared<Session>(std::move(socket))->start();
        // Only starts the next accept and returns, so the stack does not grow.
        acceptNext(acceptor);
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--port") != 0) {
        std::fprintf(stderr, "usage: echo_asio --port N\n");
        return 2;
    }
    asio::io_context io(1);
    tcp::acceptor acceptor(
        io, tcp::endpoint(tcp::v4(), static_cast<unsigned short>(std::atoi(argv[2]))));
    acceptNext(acceptor);
    io.run();
}
