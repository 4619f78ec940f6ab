#include "api/pending_requests.hpp"

#include <algorithm>

namespace corvane::api {

std::pair<qx_ble_core::runtime::OneshotReceiver<protocol::Frame>, PendingRequests::Ticket>
PendingRequests::register_waiter(std::uint8_t reply_type) {
    auto [tx, rx] = qx_ble_core::runtime::oneshot<protocol::Frame>();
    std::lock_guard lock(mutex_);
    auto& list = lists_[reply_type];
    purge_locked(list, Clock::now());
    // At the cap, the oldest given-up waiters make room; live ones are
    // bounded by the callers that wait on them.
    while (list.size() >= kMaxWaitersPerType) {
        auto it = list.begin();
        while (it != list.end() && !it->given_up) ++it;
        if (it == list.end()) break;
        list.erase(it);
    }
    const std::uint64_t id = next_id_++;
    list.push_back(Entry{id, std::move(tx)});
    return {std::move(rx), Ticket{reply_type, id}};
}

void PendingRequests::written(const Ticket& t) {
    std::lock_guard lock(mutex_);
    auto it = lists_.find(t.reply_type);
    if (it == lists_.end()) return;
    auto& list = it->second;
    purge_locked(list, Clock::now());
    for (auto& e : list)
        if (e.id == t.id) e.written = true;
    std::erase_if(list, [&](const Entry& e) { return e.given_up && e.id < t.id; });
    if (list.empty()) lists_.erase(it);
}

void PendingRequests::give_up(const Ticket& t, bool command_sent, Clock::duration absorb_for) {
    std::lock_guard lock(mutex_);
    auto it = lists_.find(t.reply_type);
    if (it == lists_.end()) return;
    auto& list = it->second;
    // Giving up after a newer request was written: as if that write came
    // second (see written), its reply must not be swallowed.
    const bool newer_written =
        std::any_of(list.begin(), list.end(), [&](const Entry& e) { return e.id > t.id && e.written; });
    for (auto e = list.begin(); e != list.end(); ++e) {
        if (e->id != t.id) continue;
        if (!command_sent || newer_written) {
            list.erase(e);
        } else {
            e->given_up = true;
            e->expires = Clock::now() + absorb_for;
        }
        break;
    }
    if (list.empty()) lists_.erase(it);
}

void PendingRequests::purge_locked(std::deque<Entry>& list, Clock::time_point now) {
    // A waiter whose receiver was discarded without give_up is given up all
    // the same: from now on it absorbs, expires and makes room like one.
    for (auto& e : list) {
        if (!e.given_up && e.sender.is_closed()) {
            e.given_up = true;
            e.expires = now + kAbandonedAbsorb;
        }
    }
    std::erase_if(list, [&](const Entry& e) { return e.given_up && e.expires <= now; });
}

bool PendingRequests::route(const protocol::Frame& frame) {
    std::lock_guard lock(mutex_);
    auto it = lists_.find(frame.msg_type);
    if (it == lists_.end()) return false;
    auto& list = it->second;
    purge_locked(list, Clock::now());
    bool taken = false;
    if (!list.empty()) {
        Entry e = std::move(list.front());
        list.pop_front();
        // A given-up waiter, or one whose caller vanished, absorbs the frame.
        taken = !e.given_up && e.sender.send(frame);
    }
    if (list.empty()) lists_.erase(it);
    return taken;
}

void PendingRequests::cancel_waiters(std::uint8_t reply_type) {
    std::deque<Entry> dropped;
    {
        std::lock_guard lock(mutex_);
        auto it = lists_.find(reply_type);
        if (it == lists_.end()) return;
        dropped.swap(it->second);
        lists_.erase(it);
    }
}

std::size_t PendingRequests::waiting(std::uint8_t reply_type) const {
    std::lock_guard lock(mutex_);
    auto it = lists_.find(reply_type);
    return it == lists_.end() ? 0 : it->second.size();
}

}  // namespace corvane::api
