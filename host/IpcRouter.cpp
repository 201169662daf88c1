#include "IpcRouter.h"

#include <algorithm>

#include "olm/LogMessage.h"

// Null and an already registered client are refused. A new entry is unsubscribed, so it receives
// nothing until Subscribe is called.
bool CIpcRouter::Register(CIpcClientPriIntf* client) {
    if (client == nullptr) {
        return false;
    }
    olm::CPlainMutexLockUtil lock(&m_mutex);
    for (const EntryPtr& e : m_entries) {
        if (e->client == client) {
            return false;
        }
    }
    auto entry = std::make_shared<Entry>();
    entry->client = client;
    m_entries.push_back(std::move(entry));
    return true;
}

bool CIpcRouter::Unregister(CIpcClientPriIntf* client) {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    auto it = std::find_if(m_entries.begin(), m_entries.end(),
                           [client](const EntryPtr& e) { return e->client == client; });
    if (it == m_entries.end()) {
        return false;
    }
    EntryPtr entry = *it;
    // Erasing the entry does not reach the snapshots other threads hold; this flag makes them skip
    // it.
    entry->removed = true;
    m_entries.erase(it);
    // A client may unregister from inside its own delivery: wait only for the
    // deliveries that run on other threads.
    const std::thread::id self = std::this_thread::get_id();
    // The wait releases and retakes the mutex itself; the guard holds it around.
    m_done.wait(m_mutex, [&] {
        // With active holding this thread and one other, the wait goes on until the other is gone.
        // An empty list passes at once.
        return std::all_of(entry->active.begin(), entry->active.end(),
                           [self](std::thread::id id) { return id == self; });
    });
    return true;
}

// Replaces the client's whole filter instead of adding to it. Returns false for a client that is
// not registered.
bool CIpcRouter::Subscribe(CIpcClientPriIntf* client, const std::set<std::string>& types,
                           const std::set<std::string>& names, bool excludeMode, bool wantEvents) {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    for (const EntryPtr& e : m_entries) {
        if (e->client == client) {
            e->subscribed = true;
            e->types = types;
            e->names = names;
            e->excludeMode = excludeMode;
            e->wantEvents = wantEvents;
            return true;
        }
    }
    return false;
}

// A hit in either list counts. With types {"a"} and no names, include mode takes only type "a" and
// exclude mode takes all but "a". With both lists empty, exclude mode takes everything and include
// mode nothing.
bool CIpcRouter::Wants(const Entry& entry, const IpcMsgInfo& msg) {
    if (!entry.subscribed) {
        return false;
    }
    const bool listed = entry.types.count(msg.strType) > 0 || entry.names.count(msg.strSender) > 0;
    return entry.excludeMode ? !listed : listed;
}

// Looping over a copy lets a client register or unregister during its delivery without upsetting
// the loop.
std::vector<CIpcRouter::EntryPtr> CIpcRouter::Snapshot() {
    olm::CPlainMutexLockUtil lock(&m_mutex);
    return m_entries;
}

void CIpcRouter::EndDelivery(const EntryPtr& entry) {
    {
        olm::CPlainMutexLockUtil lock(&m_mutex);
        // Removes one note only: a thread is listed twice when a client sets off another delivery
        // to itself.
        auto it = std::find(entry->active.begin(), entry->active.end(), std::this_thread::get_id());
        if (it != entry->active.end()) {
            entry->active.erase(it);
        }
    }
    m_done.notify_all();
}

template <class Select, class Call> void CIpcRouter::Deliver(Select select, Call call) {
    for (const EntryPtr& entry : Snapshot()) {
        {
            // The client may have been unregistered since the snapshot.
            olm::CPlainMutexLockUtil lock(&m_mutex);
            // The check and the note below must share one lock. Otherwise Unregister could find
            // active empty and return just before the call starts.
            if (entry->removed || !select(*entry)) {
                continue;
            }
            entry->active.push_back(std::this_thread::get_id());
        }
        // An exception that got out would skip EndDelivery, leaving Unregister waiting forever,
        // and the remaining clients would get nothing.
        try {
            call(*entry->client);
        } catch (...) {
            OLM_LOG(2, "Ipc", "ipc client threw during a delivery");
        }
        EndDelivery(entry);
    }
}

IpcMsgResult CIpcRouter::DeliverMessage(const IpcMsgInfo& msg) {
    return DeliverMessages({&msg}).front();
}

std::vector<IpcMsgResult> CIpcRouter::DeliverMessages(const std::vector<const IpcMsgInfo*>& msgs) {
    std::vector<IpcMsgResult> results(msgs.size(), IpcMsgResult::kQueued);
    std::vector<bool> taken(msgs.size(), false);
    std::vector<const IpcMsgInfo*> wanted;
    std::vector<size_t> positions;
    std::vector<IpcMsgResult> own;
    Deliver(
        [&](const Entry& e) {
            wanted.clear();
            positions.clear();
            for (size_t i = 0; i < msgs.size(); ++i) {
                if (Wants(e, *msgs[i])) {
                    wanted.push_back(msgs[i]);
                    positions.push_back(i);
                }
            }
            return !wanted.empty();
        },
        [&](CIpcClientPriIntf& client) {
            client.IpcRecvMsgs(wanted, own);
            for (size_t k = 0; k < positions.size() && k < own.size(); ++k) {
                const size_t i = positions[k];
                taken[i] = true;
                if (results[i] == IpcMsgResult::kQueued) {
                    results[i] = own[k];
                }
            }
        });
    // One no module took (none loaded yet, or every one threw): the sender must
    // not hear that it was queued.
    for (size_t i = 0; i < msgs.size(); ++i) {
        if (!taken[i]) {
            results[i] = IpcMsgResult::kRefused;
        }
    }
    return results;
}

void CIpcRouter::DeliverEvent(unsigned int kind, const std::string& data) {
    // Events pass by wantEvents alone; the type and name lists do not apply.
    Deliver([](const Entry& e) { return e.subscribed && e.wantEvents; },
            [&](CIpcClientPriIntf& client) {
                client.IpcRecvData(kind, data.c_str(), static_cast<int>(data.size()));
            });
}
