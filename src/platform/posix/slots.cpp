// The slot table: one record per descriptor, made a chunk at a time on first use, so that a
// descriptor's slot is found without a lock and outlives the sockets that use it.
#include <atomic>

#include "internal.h"

namespace native {

namespace detail {
namespace {

constexpr int kChunkBits = 10;
constexpr int kChunkSize = 1 << kChunkBits;
constexpr int kChunkCount = 1 << 12;  // descriptors below 4M

// Chunks are made on first use and freed only when the socket library's last user leaves with
// no socket open (releaseSlots): a process that exits with a server running keeps them, since
// its threads may still touch their slots. The mutex serialises their making and freeing.
std::atomic<Slot*> g_chunks[kChunkCount];
Mutex g_chunkMutex ACQUIRED_BEFORE(Slot::mutex);

bool anyOpen(Slot* chunk) REQUIRES(g_chunkMutex) {
    for (int i = 0; i < kChunkSize; ++i) {
        MutexLock lock(chunk[i].mutex);
        if (chunk[i].open) return true;
    }
    return false;
}

}  // namespace

void releaseSlots() {
    MutexLock lock(g_chunkMutex);
    for (auto& cell : g_chunks) {
        Slot* chunk = cell.load(std::memory_order_relaxed);
        if (chunk != nullptr && anyOpen(chunk)) return;
    }
    for (auto& cell : g_chunks) delete[] cell.exchange(nullptr, std::memory_order_acq_rel);
}

Slot* slotAt(int fd) {
    if (fd < 0 || fd >= kChunkSize * kChunkCount) return nullptr;
    std::atomic<Slot*>& cell = g_chunks[fd >> kChunkBits];
    Slot* chunk = cell.load(std::memory_order_acquire);
    if (chunk == nullptr) {
        MutexLock lock(g_chunkMutex);
        chunk = cell.load(std::memory_order_relaxed);
        if (chunk == nullptr) {
            chunk = new Slot[kChunkSize];
            cell.store(chunk, std::memory_order_release);
        }
    }
    return &chunk[fd & (kChunkSize - 1)];
}

void openSlot(int fd) {
    Slot* slot = slotAt(fd);
    MutexLock lock(slot->mutex);
    slot->open = true;
    slot->closeDeferred = false;
    slot->blockedCallers = 0;
    slot->port = nullptr;
    slot->key = 0;
    slot->recv = {};
    slot->send = {};
    slot->readable = true;
    slot->writable = true;
    slot->peerShutdown = false;
    slot->startQueued = false;
    slot->failure = 0;
}

}  // namespace detail
}  // namespace native
