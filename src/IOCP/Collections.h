// The server's two collections: a socket map with a fixed bucket rule and walk order, and a
// first-in-first-out list. Both take their nodes from a pool that grows in blocks of 10 and keeps
// every node until the collection is destroyed (or a list is reset), so a server with a steady
// number of clients and jobs allocates no nodes. Neither is thread-safe: the server guards each
// with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace iocp {

// Nodes of type N, handed out from blocks of kBlockSize and recycled through a free list.
template <class N>
class NodePool {
public:
    static constexpr std::size_t kBlockSize = 10;

    NodePool() = default;
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;
    ~NodePool() { freeAll(); }

    // Frees every block; no node of the pool may be in use.
    void freeAll() {
        while (m_blocks != nullptr) {
            Block* next = m_blocks->next;
            ::operator delete(m_blocks);
            m_blocks = next;
        }
        m_free = nullptr;
    }

    // An uninitialised node, or null when memory ran out.
    N* take() {
        if (m_free == nullptr && !grow()) return nullptr;
        N* node = m_free;
        m_free = node->next;
        return node;
    }
    void give(N* node) {
        node->next = m_free;
        m_free = node;
    }
    // Returns a chain of nodes from `first` to `last`, linked through `next`.
    void giveChain(N* first, N* last) {
        last->next = m_free;
        m_free = first;
    }

private:
    struct Block {
        Block* next;
        N nodes[kBlockSize];
    };
    bool grow() {
        void* raw = ::operator new(sizeof(Block), std::nothrow);
        if (raw == nullptr) return false;
        Block* block = static_cast<Block*>(raw);
        block->next = m_blocks;
        m_blocks = block;
        for (std::size_t i = 0; i < kBlockSize; ++i) give(&block->nodes[i]);
        return true;
    }
    Block* m_blocks = nullptr;
    N* m_free = nullptr;
};

// Gives back what a list element owns, when the list is done with it; a record type that owns
// memory overloads this.
template <class T>
inline void releaseElement(T&) {}

// A first-in-first-out list of T held by value. An element's copy moves what it owns into the
// list (pushBack) and out of it (popFront, removeFirstIf); recycle() and clear() release it.
template <class T>
class FifoList {
public:
    struct Node {
        Node* next;
        T value;
    };

    // A run of nodes off the list: taken all at once, or parked elsewhere one by one. Its nodes
    // belong to the list's pool: they go back with appendChain(), append() or recycle().
    struct Chain {
        Node* head = nullptr;
        Node* tail = nullptr;
        std::size_t count = 0;

        bool empty() const { return head == nullptr; }
        Node* takeHead() {
            Node* node = head;
            if (node == nullptr) return nullptr;
            head = node->next;
            if (head == nullptr) tail = nullptr;
            --count;
            return node;
        }
        void append(Node* node) {
            node->next = nullptr;
            if (tail != nullptr)
                tail->next = node;
            else
                head = node;
            tail = node;
            ++count;
        }
        void appendChain(Chain& other) {
            if (other.head == nullptr) return;
            if (tail != nullptr)
                tail->next = other.head;
            else
                head = other.head;
            tail = other.tail;
            count += other.count;
            other = {};
        }
    };

    FifoList() = default;
    FifoList(const FifoList&) = delete;
    FifoList& operator=(const FifoList&) = delete;
    ~FifoList() { clear(); }

    std::size_t size() const { return m_chain.count; }
    bool empty() const { return m_chain.count == 0; }

    // Appends a copy at the tail; false when no memory is left (nothing is appended).
    bool pushBack(const T& value) {
        Node* node = m_pool.take();
        if (node == nullptr) return false;
        node->value = value;
        m_chain.append(node);
        return true;
    }

    // Appends nodes that were taken off this list, as they are.
    void append(Node* node) { m_chain.append(node); }
    void appendChain(Chain& chain) { m_chain.appendChain(chain); }

    // Copies the head out and removes it; false when the list is empty.
    bool popFront(T& out) {
        Node* node = m_chain.head;
        if (node == nullptr) return false;
        out = node->value;
        unlink(nullptr, node);
        m_pool.give(node);
        return true;
    }

    // Removes the first element for which pred holds, copying it out.
    template <class Pred>
    bool removeFirstIf(Pred pred, T& out) {
        Node* prev = nullptr;
        for (Node* node = m_chain.head; node != nullptr; prev = node, node = node->next) {
            if (!pred(node->value)) continue;
            out = node->value;
            unlink(prev, node);
            m_pool.give(node);
            return true;
        }
        return false;
    }

    // Takes every element off the list in one step.
    Chain takeAll() {
        Chain taken = m_chain;
        m_chain = {};
        return taken;
    }

    // Releases the elements of a taken chain and returns its nodes to this list's pool.
    void recycle(Chain& chain) {
        for (Node* node = chain.head; node != nullptr; node = node->next)
            releaseElement(node->value);
        if (chain.head != nullptr) m_pool.giveChain(chain.head, chain.tail);
        chain = {};
    }

    void clear() {
        Chain all = takeAll();
        recycle(all);
    }

    // Drops every element and frees the pool; no node taken off the list may be outstanding.
    void reset() {
        clear();
        m_pool.freeAll();
    }

private:
    void unlink(Node* prev, Node* node) {
        if (prev != nullptr)
            prev->next = node->next;
        else
            m_chain.head = node->next;
        if (m_chain.tail == node) m_chain.tail = prev;
        --m_chain.count;
    }

    Chain m_chain;
    NodePool<Node> m_pool;
};

// A hash map from socket values to V*, with the bucket rule, insertion and walk order that the
// server's clients depend on:
// - the bucket of socket s is (s >> 4) mod kBuckets, s taken as an unsigned 32-bit number;
// - a new entry goes to the front of its bucket's chain;
// - a walk visits buckets 0 to kBuckets - 1, each chain front to back, and the entry just handed
//   to the visitor may be removed during the walk;
// - a look-up never inserts.
template <class Key, class V>
class SocketMap {
public:
    static constexpr std::uint32_t kBuckets = 2048;

    static std::uint32_t bucketOf(Key s) { return (static_cast<std::uint32_t>(s) >> 4) % kBuckets; }

    SocketMap() = default;
    SocketMap(const SocketMap&) = delete;
    SocketMap& operator=(const SocketMap&) = delete;

    std::size_t size() const { return m_count; }

    V* lookup(Key s) const {
        for (Node* node = m_buckets[bucketOf(s)]; node != nullptr; node = node->next)
            if (node->key == s) return node->value;
        return nullptr;
    }

    // Enters s (not yet in the map) at the front of its chain; false when memory ran out.
    bool insert(Key s, V* value) {
        Node* node = m_pool.take();
        if (node == nullptr) return false;
        Node*& head = m_buckets[bucketOf(s)];
        *node = Node{head, s, value};
        head = node;
        ++m_count;
        return true;
    }

    bool remove(Key s) {
        for (Node** link = &m_buckets[bucketOf(s)]; *link != nullptr; link = &(*link)->next) {
            Node* node = *link;
            if (node->key != s) continue;
            *link = node->next;
            m_pool.give(node);
            --m_count;
            return true;
        }
        return false;
    }

    // Calls visit(key, value) for every entry in walk order. visit may remove the entry it was
    // given, and nothing else: the walk has already moved past it.
    template <class Visit>
    void forEach(Visit visit) {
        for (std::uint32_t b = 0; b < kBuckets; ++b) {
            for (Node* node = m_buckets[b]; node != nullptr;) {
                Node* next = node->next;
                visit(node->key, node->value);
                node = next;
            }
        }
    }

private:
    struct Node {
        Node* next;
        Key key;
        V* value;
    };
    Node* m_buckets[kBuckets] = {};  // allocated with the map, never rehashed
    std::size_t m_count = 0;
    NodePool<Node> m_pool;
};

}  // namespace iocp
