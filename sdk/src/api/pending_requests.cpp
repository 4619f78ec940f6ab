#include "api/pending_requests.hpp"

#include <algorithm>

namespace corvane::api {

std::pair<qx_ble_core::runtime::OneshotReceiver<protocol::Frame>, PendingRequests::Ticket>
PendingRequests::register_waiter(std::uint8_t reply_type) {
    auto [tx, rx] = qx_ble_core::runtime::oneshot<protocol::Frame>();
    std::lock_guard lock(mutex_);
    List& list = lists_[reply_type];
    purge_locked(list, Clock::now());
    // At the cap, the oldest given-up waiters make room; live ones are
    // bounded by the callers that wait on them.
    auto& entries = list.entries;
    while (entries.size() >= kMaxWaitersPerType) {
        auto it = std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.given_up; });
        if (it == entries.end()) break;
        entries.erase(it);
        settle_locked(list);
    }
    const std::uint64_t id = next_id_++;
    entries.push_back(Entry{id, std::move(tx)});
    return {std::move(rx), Ticket{reply_type, id}};
}

std::size_t PendingRequests::given_up_run(const List& list) {
    const auto& e = list.entries;
    return static_cast<std::size_t>(
        std::find_if(e.begin(), e.end(), [](const Entry& x) { return !x.given_up; }) - e.begin());
}

void PendingRequests::settle_locked(List& list) {
    const std::size_t run = given_up_run(list);
    if (run == list.entries.size()) {
        // No live waiter left behind them: the held replies were the late
        // replies of the first given-up waiters.
        const std::size_t answered = std::min(list.held, run);
        list.entries.erase(list.entries.begin(), list.entries.begin() + static_cast<std::ptrdiff_t>(answered));
        list.held = 0;
    } else {
        list.held = std::min(list.held, run);
    }
}

void PendingRequests::purge_locked(List& list, Clock::time_point now) {
    auto& entries = list.entries;
    // A waiter whose receiver was discarded without give_up is given up all
    // the same: from now on it absorbs, expires and makes room like one.
    for (auto& e : entries) {
        if (!e.given_up && e.sender.is_closed()) {
            e.given_up = true;
            e.expires = now + kAbandonedAbsorb;
        }
    }
    settle_locked(list);
    // Only given-up waiters behind the last live one expire: those ahead of
    // a live waiter count in what it takes.
    auto last_live = std::find_if(entries.rbegin(), entries.rend(), [](const Entry& e) { return !e.given_up; });
    auto tail = last_live.base();
    entries.erase(std::remove_if(tail, entries.end(), [&](const Entry& e) { return e.expires <= now; }),
                  entries.end());
    if (given_up_run(list) == 0) list.held = 0;
}

void PendingRequests::erase_if_empty_locked(std::map<std::uint8_t, List>::iterator it) {
    if (it->second.entries.empty()) lists_.erase(it);
}

void PendingRequests::restart(const Ticket& t) {
    std::lock_guard lock(mutex_);
    auto it = lists_.find(t.reply_type);
    if (it == lists_.end()) return;
    List& list = it->second;
    std::erase_if(list.entries, [&](const Entry& e) { return e.given_up && e.id < t.id; });
    list.held = 0;
    settle_locked(list);
    erase_if_empty_locked(it);
}

void PendingRequests::give_up(const Ticket& t, Ending how, Clock::duration absorb_for) {
    std::lock_guard lock(mutex_);
    auto it = lists_.find(t.reply_type);
    if (it == lists_.end()) return;
    List& list = it->second;
    auto& entries = list.entries;
    auto e = std::find_if(entries.begin(), entries.end(), [&](const Entry& x) { return x.id == t.id; });
    if (e != entries.end() && !e->given_up) {
        if (how == Ending::Unsent) {
            entries.erase(e);
        } else {
            auto first = e;
            while (first != entries.begin() && std::prev(first)->given_up) --first;
            if (how == Ending::TimedOut && first != e) {
                // Fewer replies than it waited for came by its deadline: one
                // of them, or a late one, was lost, and nothing tells which.
                // It leaves with the given-up waiters ahead of it (their
                // held replies went on unclaimed): the next request starts clean.
                if (first == entries.begin()) list.held = 0;
                entries.erase(first, std::next(e));
            } else {
                e->given_up = true;
                e->expires = Clock::now() + absorb_for;
            }
        }
        settle_locked(list);
    }
    erase_if_empty_locked(it);
}

bool PendingRequests::route(const protocol::Frame& frame) {
    std::lock_guard lock(mutex_);
    auto it = lists_.find(frame.msg_type);
    if (it == lists_.end()) return false;
    List& list = it->second;
    purge_locked(list, Clock::now());
    auto& entries = list.entries;
    bool taken = false;
    const std::size_t run = given_up_run(list);
    if (entries.empty()) {
    } else if (run == 0) {
        Entry e = std::move(entries.front());
        entries.pop_front();
        taken = e.sender.send(frame);
    } else if (run == entries.size()) {
        // No live waiter behind: the front one's late reply.
        entries.pop_front();
    } else if (list.held < run) {
        ++list.held;  // may be a late reply of one ahead: held back
    } else {
        taken = entries[run].sender.send(frame);
        entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(run + 1));
        list.held = 0;
    }
    erase_if_empty_locked(it);
    return taken;
}

void PendingRequests::cancel_waiters(std::uint8_t reply_type) {
    List dropped;
    {
        std::lock_guard lock(mutex_);
        auto it = lists_.find(reply_type);
        if (it == lists_.end()) return;
        dropped = std::move(it->second);
        lists_.erase(it);
    }
}

std::size_t PendingRequests::waiting(std::uint8_t reply_type) const {
    std::lock_guard lock(mutex_);
    auto it = lists_.find(reply_type);
    return it == lists_.end() ? 0 : it->second.entries.size();
}

}  // namespace corvane::api
