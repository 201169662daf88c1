#pragma once

#include <condition_variable>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/IpcClientPriIntf.h"
#include "olm/PlainMutexUtil.h"

// The virtual clients of the IPC service and the rule that picks who gets a
// message. Deliveries call the clients with no lock held; Unregister waits for
// the deliveries to that client that run on other threads.
class CIpcRouter {
  public:
    bool Register(CIpcClientPriIntf* client);
    bool Unregister(CIpcClientPriIntf* client);
    bool Subscribe(CIpcClientPriIntf* client, const std::set<std::string>& types,
                   const std::set<std::string>& names, bool excludeMode, bool wantEvents);

    // Every client that wants the message gets it; the result is queued unless
    // one of them refused it (then the first refusal).
    IpcMsgResult DeliverMessage(const IpcMsgInfo& msg);
    // Messages that arrived together, handed to each client in one call; the
    // results in their order.
    std::vector<IpcMsgResult> DeliverMessages(const std::vector<const IpcMsgInfo*>& msgs);
    void DeliverEvent(unsigned int kind, const std::string& data);

  private:
    struct Entry {
        CIpcClientPriIntf* client = nullptr;
        bool subscribed = false;
        std::set<std::string> types, names;
        bool excludeMode = true;
        bool wantEvents = false;
        bool removed = false;
        std::vector<std::thread::id> active; // threads delivering to it now
    };
    // shared_ptr: a running delivery keeps the entry alive after Unregister dropped it.
    using EntryPtr = std::shared_ptr<Entry>;

    static bool Wants(const Entry& entry, const IpcMsgInfo& msg);
    template <class Select, class Call> void Deliver(Select select, Call call);
    std::vector<EntryPtr> Snapshot();
    void EndDelivery(const EntryPtr& entry);

    // Also guards the fields of every entry, which the analysis cannot name.
    olm::CPlainMutexUtil m_mutex;
    std::condition_variable_any m_done; // a delivery ended
    std::vector<EntryPtr> m_entries GUARDED_BY(m_mutex);
};
