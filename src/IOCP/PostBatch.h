// The receives and sends that the job thread prepares during a hold of the client lock, and the
// calls that start them, made once the hold's work is done: at its end where the calls only
// record the operation (POSIX), after it where they start the I/O (Windows), so that no worker
// waits for the lock while the system takes them (os::makePostsInHold, os::makePostsAfterHold).
//
// During the hold a post is prepared: its record's operation set and marked in flight, the bytes
// taken over, the context's `posts` raised. A release that finds posts under way does all of
// the release but the closesocket, which it leaves to the last of them (POST_CLOSE_LEFT): the
// socket value cannot name a new client before the call has been made on it, and the context,
// whose `posts` is not 0, goes to no new client either. The calls are made in the order they were
// prepared, each lowering `posts` once; the making stops at a post whose outcome needs the lock
// (a close left to it, a call that failed at once, or a post dropped because its client was
// released meanwhile), which `settle` handles with the lock held before the making goes on.
// Once a call has been made, a worker may have handled its completion already and changed the
// record: only the context's `posts` is touched after it.
#pragma once

#include "ClientContext.h"
#include "ClientTable.h"
#include "Limits.h"
#include "Log.h"

namespace iocp {

// A receive or send prepared during a hold of the client lock, made by the job thread after it.
struct PendingPost {
    ClientContext* ctx;
    PerIO* io;
    SOCKET socket;
    WSABUF one;    // the call's buffer when it has one (a receive, a send of one request)
    WSABUF* bufs;  // a gather write's buffers, kept by its record until the completion
    DWORD count;   // the call's buffers
    bool send;

    WSABUF* buffers() { return count == 1 ? &one : bufs; }
};

// Job thread only (its role guards the one batch it has). Every job prepares at most one post,
// so a hold of JOBS_PER_HOLD jobs fits; the hold that posts waiting sends ends when it is full.
// The functions that need the client lock name the table whose lock it is.
class PostBatch {
public:
    explicit PostBatch(Log& log) : m_log(log) {}
    PostBatch(const PostBatch&) = delete;
    PostBatch& operator=(const PostBatch&) = delete;

    bool full() const { return m_count == JOBS_PER_HOLD; }

    // The record is idle. Its call is made when the hold's work is done.
    void prepare(ClientTable& clients, ClientContext* ctx, PerIO* io, WSABUF* bufs, DWORD count)
        REQUIRES(clients.lock);

    // Makes the prepared calls in order, from the first not made yet, calling `beforeCall()`
    // before each; true when it stopped at a post that `settle` must handle, false when all were
    // made. Any lock or none: it touches the posts and the contexts' `posts` only.
    template <class BeforeCall>
    bool makeUntilSettle(BeforeCall beforeCall);
    // The post at which the making stopped.
    void settle(ClientTable& clients) REQUIRES(clients.lock);
    // Every call made and settled: the batch is empty again.
    void clear() { m_count = m_next = 0; }

private:
    static int makeCall(PendingPost& post);
    static void undo(ClientTable& clients, const PendingPost& post) REQUIRES(clients.lock);

    Log& m_log;
    PendingPost m_posts[JOBS_PER_HOLD];
    int m_count = 0;
    int m_next = 0;  // the first post not made, or the one at which the making stopped
    // Why it stopped there: the call failed with m_stopCode, or has the socket to close
    // (m_stopClose), or neither: the post was dropped.
    int m_stopCode = 0;
    bool m_stopClose = false;
};

template <class BeforeCall>
bool PostBatch::makeUntilSettle(BeforeCall beforeCall) {
    for (; m_next < m_count; ++m_next) {
        PendingPost& post = m_posts[m_next];
        // A client released since the hold needs the call no more; one released from here on
        // leaves the socket's close to this post.
        m_stopClose = false;
        m_stopCode = 0;
        if ((post.ctx->posts.load() & POST_CLOSE_LEFT) != 0) return true;
        beforeCall();
        m_stopCode = makeCall(post);
        if (m_stopCode != 0) return true;
        if (post.ctx->posts.fetch_sub(1) == (POST_CLOSE_LEFT | 1)) {
            m_stopClose = true;
            return true;
        }
    }
    return false;
}

}  // namespace iocp
