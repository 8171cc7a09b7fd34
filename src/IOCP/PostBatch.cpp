#include "PostBatch.h"

namespace iocp {

void PostBatch::prepare(ClientTable&, ClientContext* ctx, PerIO* io, WSABUF* bufs, DWORD count) {
    io->inFlight = 1;
    ctx->posts.fetch_add(1);
    m_posts[m_count++] = PendingPost{ctx, io, ctx->socket, *bufs, bufs, count, io->op == OP_SEND};
}

// The call's error code; 0 when it was made (done, or under way).
int PostBatch::makeCall(PendingPost& post) {
    DWORD bytes = 0;
    DWORD flags = 0;
    OVERLAPPED* ov = &post.io->overlapped;
    int result = post.send ? os::WSASend(post.socket, post.buffers(), post.count, &bytes, ov)
                           : os::WSARecv(post.socket, post.buffers(), &bytes, &flags, ov);
    if (result == 0) return 0;
    int code = os::WSAGetLastError();
    return code == WSA_IO_PENDING ? 0 : code;
}

void PostBatch::settle(ClientTable& clients) {
    PendingPost& post = m_posts[m_next++];
    if (m_stopClose) {
        post.ctx->closeLeftSocket();
        return;
    }
    if (m_stopCode != 0) m_log.report(post.send ? Msg::SendFailed : Msg::RecvFailed, m_stopCode);
    undo(clients, post);
}

// A post whose call failed or was not made: its record's operation ends, and the client is
// released unless a release came first; the last post of a released client closes its socket.
void PostBatch::undo(ClientTable& clients, const PendingPost& post) {
    unsigned before = post.ctx->posts.fetch_sub(1);
    if ((before & POST_CLOSE_LEFT) == 0)
        clients.release(post.ctx->socket);  // with the record's write, whose requests it refuses
    else if (before == (POST_CLOSE_LEFT | 1))
        post.ctx->closeLeftSocket();
    post.io->end();
}

}  // namespace iocp
