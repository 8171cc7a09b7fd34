// echo_uv: a single-threaded echo server on libuv.
//
//   echo_uv --port N
//
// Reads up to 1024 bytes at a time and writes them back; while an echo waits for room in the
// socket the connection reads nothing more.
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Echoes on libuv's default loop: onConnection starts reading, onRead tries to write straight
// back, and what the socket does not take goes through uv_write, with reading stopped until
// onWritten resumes it. The tcp handle must stay the first member, because the callbacks cast its
// pointer to Conn*.
struct Conn {
    uv_tcp_t tcp;
    uv_write_t write;
    char buf[1024];
};

void onClosed(uv_handle_t* handle) {
    // The memory is freed here and not at uv_close, since libuv uses the handle until this
    // callback.
    delete reinterpret_cast<Conn*>(handle);
}

void onAlloc(uv_handle_t* handle, size_t, uv_buf_t* out) {
    Conn* c = reinterpret_cast<Conn*>(handle);
    *out = uv_buf_init(c->buf, sizeof c->buf);
}

void onRead(uv_stream_t* stream, ssize_t n, const uv_buf_t*);

void onWritten(uv_write_t* req, int status) {
    Conn* c = static_cast<Conn*>(req->data);
    if (status < 0) {
        uv_close(reinterpret_cast<uv_handle_t*>(&c->tcp), onClosed);
        return;
    }
    uv_read_start(reinterpret_cast<uv_stream_t*>(&c->tcp), onAlloc, onRead);
}

void onRead(uv_stream_t* stream, ssize_t n, const uv_buf_t*) {
    Conn* c = reinterpret_cast<Conn*>(stream);
    // Zero means nothing to read for now; end of stream arrives as a negative n.
    if (n == 0) return;
    if (n < 0) {
        uv_close(reinterpret_cast<uv_handle_t*>(stream), onClosed);
        return;
    }
    uv_buf_t out = uv_buf_init(c->buf, static_cast<unsigned>(n));
    int done = uv_try_write(stream, &out, 1);
    if (done == n) return;
    if (done < 0 && done != UV_EAGAIN) {
        uv_close(reinterpret_cast<uv_handle_t*>(stream), onClosed);
        return;
    }
    // After a partial write only the tail is queued: n = 1000 and done = 600 leave 400 bytes from
    // buf + 600. On UV_EAGAIN, out still covers all n bytes.
    if (done > 0) out = uv_buf_init(c->buf + done, static_cast<unsigned>(n - done));
    // Without this, onAlloc would hand out buf again and a new read would overwrite bytes not yet
    // sent.
    uv_read_stop(stream);
    c->write.data = c;
    uv_write(&c->write, stream, &out, 1, onWritten);
}

void onConnection(uv_stream_t* server, int status) {
    if (status < 0) return;
    Conn* c = new Conn;
    uv_tcp_init(server->loop, &c->tcp);
    if (uv_accept(server, reinterpret_cast<uv_stream_t*>(&c->tcp)) != 0) {
        // uv_tcp_init has already tied the handle to the loop, so it needs uv_close, not a plain
        // delete.
        uv_close(reinterpret_cast<uv_handle_t*>(&c->tcp), onClosed);
        return;
    }
    uv_tcp_nodelay(&c->tcp, 1);
    uv_read_start(reinterpret_cast<uv_stream_t*>(&c->tcp), onAlloc, onRead);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--port") != 0) {
        std::fprintf(stderr, "usage: echo_uv --port N\n");
        return 2;
    }
    uv_loop_t* loop = uv_default_loop();
    uv_tcp_t server;
    uv_tcp_init(loop, &server);
    sockaddr_in addr;
    uv_ip4_addr("0.0.0.0", std::atoi(argv[2]), &addr);
    int err = uv_tcp_bind(&server, reinterpret_cast<const sockaddr*>(&addr), 0);
    if (err == 0) err = uv_listen(reinterpret_cast<uv_stream_t*>(&server), 1024, onConnection);
    if (err != 0) {
        std::fprintf(stderr, "echo_uv: listen: %s\n", uv_strerror(err));
        return 1;
    }
    return uv_run(loop, UV_RUN_DEFAULT);
}
