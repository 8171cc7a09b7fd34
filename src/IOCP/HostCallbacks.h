// The host's client callbacks (the log callback is the log's). Installed by a host thread at any
// time; each is read once where it is made, so a call sees one installation whole.
#pragma once

#include <atomic>

#include "IOCP.h"

namespace iocp {

struct HostCallbacks {
    std::atomic<ConnectCallback> onConnect{nullptr};
    std::atomic<RecvCallback> onRecv{nullptr};
    std::atomic<SendCallback> onSend{nullptr};
    std::atomic<DisconnectCallback> onDisconnect{nullptr};
};

}  // namespace iocp
