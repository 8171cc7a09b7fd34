// Receives and sends made after the job thread's hold of m_csClients, so that no worker waits
// for the lock while the system takes the calls (Windows; on POSIX, whose calls start no I/O,
// they are made at the end of the hold, where no release can come between).
//
// During the hold a post is prepared: its record's operation set and marked in flight, the bytes
// taken over, the context's `posts` raised. A release that finds posts under way does all of
// the release but the closesocket, which it leaves to the last of them (POST_CLOSE_LEFT): the
// socket value cannot name a new client before the call has been made on it, and the context,
// whose `posts` is not 0, goes to no new client either. After the hold the job thread makes the
// calls in the order they were prepared and lowers `posts` once per call; it takes the lock
// again only for a close left to it, a call that failed at once, or a post that it drops
// because its client was released meanwhile.
#include "IOCPServer.h"

namespace iocp {

namespace {

constexpr unsigned POST_COUNT = ~POST_CLOSE_LEFT;

// The call's error code; 0 when it was made (done, or under way).
int makeCall(PendingPost& post) {
    DWORD bytes = 0;
    DWORD flags = 0;
    OVERLAPPED* ov = &post.io->overlapped;
    int result = post.send ? os::WSASend(post.socket, post.buffers(), post.count, &bytes, ov)
                           : os::WSARecv(post.socket, post.buffers(), &bytes, &flags, ov);
    if (result == 0) return 0;
    int code = os::WSAGetLastError();
    return code == WSA_IO_PENDING ? 0 : code;
}

}  // namespace

// Job thread, m_csClients held, the record idle. The post is made after the hold.
void CIOCPServer::preparePost(ClientContext* ctx, PerIO* io, WSABUF* bufs, DWORD count) {
    m_csClients.assertLocked();
    io->inFlight = 1;
    ctx->posts.fetch_add(1);
    m_posts.append(PendingPost{ctx, io, ctx->socket, *bufs, bufs, count, io->op == OP_SEND});
}

// Job thread, m_csClients held, at the end of the hold that prepared the posts. Where the calls
// start no I/O (POSIX), they are made here: beside the workers they would cost more than they
// hold the lock.
void CIOCPServer::makePostsInHold() {
    m_csClients.assertLocked();
    if constexpr (!os::POST_CALLS_DO_IO) makePosts();
}

// Job thread, inside the wake-up batch of the hold that prepared the posts: after the hold, no
// lock held (Windows), or at its end (makePostsInHold). Once a call has been made, a worker may
// have handled its completion already and changed the record: only the context's `posts` is
// touched after it.
void CIOCPServer::makePosts() {
    for (PendingPost& post : m_posts) {
        // A client released since the hold needs the call no more; one released from here on
        // leaves the socket's close to this post.
        bool wanted = (post.ctx->posts.load() & POST_CLOSE_LEFT) == 0;
        int code = 0;
        if (wanted) {
            // A test may stop the job thread here, where it holds no lock.
            if constexpr (os::POST_CALLS_DO_IO) os::holdPoint(seam::Hold::Posts);
            code = makeCall(post);
        }
        if (wanted && code == 0) {
            if (post.ctx->posts.fetch_sub(1) != (POST_CLOSE_LEFT | 1)) continue;
            os::Lock lock(m_csClients);
            closeLeftSocket(post.ctx);
            continue;
        }
        os::Lock lock(m_csClients);
        if (code != 0) report(post.send ? Msg::SendFailed : Msg::RecvFailed, code);
        undoPost(post);
    }
    m_posts.clear();
}

// Job thread, m_csClients held. A post whose call failed or was not made: its record's
// operation ends, and the client is released unless a release came first; the last post of a
// released client closes its socket.
void CIOCPServer::undoPost(const PendingPost& post) {
    m_csClients.assertLocked();
    unsigned before = post.ctx->posts.fetch_sub(1);
    if ((before & POST_CLOSE_LEFT) == 0)
        disconnect(post.ctx->socket);  // with the record's write, whose requests it refuses
    else if (before == (POST_CLOSE_LEFT | 1))
        closeLeftSocket(post.ctx);
    endOperation(post.io);
}

// m_csClients held. The close that a release left to the context's posts, the last of them made.
void CIOCPServer::closeLeftSocket(ClientContext* ctx) {
    m_csClients.assertLocked();
    ctx->posts.store(0);
    os::closesocket(ctx->socket);
}

// Release, m_csClients held. True when posts of the context are under way: the last of them
// closes the socket.
bool CIOCPServer::closeLeftToPost(ClientContext* ctx) {
    m_csClients.assertLocked();
    unsigned before = ctx->posts.fetch_or(POST_CLOSE_LEFT);
    if ((before & POST_COUNT) != 0) return true;
    // None was under way, and none starts without the lock.
    ctx->posts.store(0);
    return false;
}

}  // namespace iocp
