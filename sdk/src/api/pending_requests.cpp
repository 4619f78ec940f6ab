#include "api/pending_requests.hpp"

#include <algorithm>
#include <cassert>

namespace corvane::api {

namespace {

template <typename Entries, typename Pred>
bool any_of(const Entries& e, Pred pred) {
    return std::any_of(e.begin(), e.end(), pred);
}

}  // namespace

PendingRequests::Entry::Entry(std::uint64_t id, Kind kind, Sender sender, Bell bell, Clock::time_point now)
    : id_(id),
      kind_(kind),
      status_(kind == Kind::Listener  ? Status::Live
              : kind == Kind::Request ? Status::Queued
                                      : Status::Cleared),
      sender_(std::move(sender)),
      bell_(std::move(bell)),
      stamp_(kind == Kind::Listener ? now : Clock::time_point{}) {}

// A written request whose caller waits for its reply (or is kept to its
// deadline) holds its type's turn.
bool PendingRequests::Entry::holds_turn() const {
    return (live() && kind_ != Kind::Listener) || status_ == Status::Kept;
}

void PendingRequests::Entry::clear_turn() {
    assert(status_ == Status::Queued);
    status_ = Status::Cleared;
    bell_.send(true);
}

void PendingRequests::Entry::mark_written(Clock::time_point now) {
    assert(unwritten());
    status_ = Status::Live;
    stamp_ = now;
}

void PendingRequests::Entry::blind() {
    if (status_ == Status::Live) status_ = Status::Blind;
}

void PendingRequests::Entry::keep(Clock::time_point deadline) {
    assert(live());
    status_ = Status::Kept;
    deadline_ = deadline;
    sender_ = {};
}

void PendingRequests::Entry::give_up() {
    assert(!unwritten());
    status_ = Status::GivenUp;
}

bool PendingRequests::Entry::take(const protocol::Frame& frame, std::map<std::uint64_t, Sender>& spent) {
    if (status_ == Status::Live) return sender_.send(frame);
    if (status_ == Status::Blind) spent.emplace(id_, std::move(sender_));
    return false;
}

std::size_t PendingRequests::given_up_run(const List& list) {
    const auto& e = list.entries;
    return static_cast<std::size_t>(
        std::find_if(e.begin(), e.end(), [](const Entry& x) { return !x.given_up(); }) - e.begin());
}

PendingRequests::Entries::iterator PendingRequests::first_unwritten(List& list) {
    return std::find_if(list.entries.begin(), list.entries.end(), [](const Entry& x) { return x.unwritten(); });
}

PendingRequests::Entries::iterator PendingRequests::find(List& list, std::uint64_t id) {
    return std::find_if(list.entries.begin(), list.entries.end(), [&](const Entry& x) { return x.id() == id; });
}

PendingRequests::Entries::iterator PendingRequests::place_by_stamp(Entries& entries, Entries::iterator e) {
    while (e != entries.begin() && (std::prev(e)->unwritten() || std::prev(e)->stamp() > e->stamp())) {
        std::iter_swap(e, std::prev(e));
        --e;
    }
    return e;
}

void PendingRequests::settle_locked(List& list) {
    const std::size_t run = given_up_run(list);
    if (!any_of(list.entries, [](const Entry& x) { return x.waiting(); })) {
        // Nobody waits behind them: the held replies were the late replies
        // of the first given-up waiters, the evicted ones first.
        const std::size_t answered = std::min(list.held, list.evicted + run);
        const std::size_t of_evicted = std::min(answered, list.evicted);
        list.evicted -= of_evicted;
        list.entries.erase(list.entries.begin(),
                           list.entries.begin() + static_cast<std::ptrdiff_t>(answered - of_evicted));
        list.held = 0;
    } else {
        list.held = std::min(list.held, list.evicted + run);
    }
}

// The first unwritten request may go once no request of its type holds the
// turn. Later ones wait for it to be written, and then for its reply, so that
// they go out one at a time in registration order.
void PendingRequests::grant_locked(List& list) {
    auto u = first_unwritten(list);
    if (u == list.entries.end() || !u->waits_for_turn()) return;
    if (any_of(list.entries, [](const Entry& x) { return x.holds_turn(); })) return;
    u->clear_turn();
}

// Its deadline came: with given-up waiters directly ahead (or evicted ones,
// when it is the first), fewer replies than it waited for came, so it leaves
// with them; alone, it stays given up.
void PendingRequests::time_out_locked(List& list, Entries::iterator e) {
    auto first = e;
    while (first != list.entries.begin() && std::prev(first)->given_up()) --first;
    const bool at_front = first == list.entries.begin();
    if (first == e && !(at_front && list.evicted > 0)) {
        e->give_up();
        return;
    }
    if (at_front) {
        list.held = 0;
        list.evicted = 0;
    }
    list.entries.erase(first, std::next(e));
}

void PendingRequests::housekeep_locked(List& list, Clock::time_point now) {
    auto& entries = list.entries;
    // A waiter whose receiver was discarded without give_up is given up all
    // the same; one still unwritten leaves.
    std::erase_if(entries, [](const Entry& x) { return x.unwritten() && x.receiver_gone(); });
    for (auto& e : entries)
        if (e.live() && e.receiver_gone()) e.give_up();
    // Kept waiters whose deadline came leave as if timed out.
    for (;;) {
        auto kept = std::find_if(entries.begin(), entries.end(),
                                 [&](const Entry& x) { return x.kept() && x.deadline() <= now; });
        if (kept == entries.end()) break;
        time_out_locked(list, kept);
    }
    std::erase_if(spent_, [](const auto& s) { return s.second.is_closed(); });
    settle_locked(list);
}

PendingRequests::Entry& PendingRequests::append_locked(List& list, Entry entry, Clock::time_point now) {
    housekeep_locked(list, now);
    // At the cap, the oldest given-up waiters make room and stay counted
    // (their replies are still to come). The others are bounded by the
    // callers that wait on them, and a given-up waiter behind one of those
    // moves to the front once that one ends.
    auto& entries = list.entries;
    while (entries.size() >= kMaxWaitersPerType && entries.front().given_up()) {
        list.evicted_stamp = std::max(list.evicted_stamp, entries.front().stamp());
        ++list.evicted;
        entries.pop_front();
    }
    return entries.emplace_back(std::move(entry));
}

std::pair<qx_ble_core::runtime::OneshotReceiver<protocol::Frame>, PendingRequests::Ticket>
PendingRequests::register_waiter(const ReplyKey& key, Clock::time_point now) {
    auto [tx, rx] = qx_ble_core::runtime::oneshot<protocol::Frame>();
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    if (key.bytes) {
        GoReplies& go = go_[key.type];
        go.add(id, *key.bytes, std::move(tx));
        go.written(id, now);
        return {std::move(rx), Ticket{key, id}};
    }
    List& list = lists_[key];
    append_locked(list, Entry(id, Entry::Kind::Listener, std::move(tx), {}, now), now);
    place_by_stamp(list.entries, list.entries.end() - 1);
    grant_locked(list);
    return {std::move(rx), Ticket{key, id}};
}

PendingRequests::Registration PendingRequests::register_request(const ReplyKey& key, Turn turn,
                                                                Clock::time_point now) {
    auto [tx, rx] = qx_ble_core::runtime::oneshot<protocol::Frame>();
    auto [bell_tx, bell_rx] = qx_ble_core::runtime::oneshot<bool>();
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    if (key.bytes) {
        // A go command never waits for a turn.
        go_[key.type].add(id, *key.bytes, std::move(tx));
        return Registration{std::move(rx), Ticket{key, id}, std::move(bell_rx)};
    }
    List& list = lists_[key];
    if (turn == Turn::Wait) {
        append_locked(list, Entry(id, Entry::Kind::Request, std::move(tx), std::move(bell_tx), now), now);
    } else {
        append_locked(list, Entry(id, Entry::Kind::Urgent, std::move(tx), {}, now), now);
    }
    grant_locked(list);
    return Registration{std::move(rx), Ticket{key, id}, std::move(bell_rx)};
}

PendingRequests::TurnState PendingRequests::turn(const Ticket& t, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (t.key.bytes) {
        auto go = go_.find(t.key.type);
        const bool listed = go != go_.end() && go->second.has(t.id);
        return TurnState{listed, !listed, {}};
    }
    auto it = lists_.find(t.key);
    if (it == lists_.end()) return TurnState{false, true, {}};
    List& list = it->second;
    housekeep_locked(list, now);
    grant_locked(list);
    auto e = find(list, t.id);
    TurnState st;
    if (e == list.entries.end()) {
        st.gone = true;
    } else if (!e->waits_for_turn()) {
        st.granted = true;
    } else {
        for (const auto& x : list.entries)
            if (x.kept() && (!st.recheck_at || x.deadline() < *st.recheck_at)) st.recheck_at = x.deadline();
    }
    erase_if_empty_locked(it);
    return st;
}

void PendingRequests::written(const Ticket& t, Clock::time_point now, bool fresh) {
    std::lock_guard lock(mutex_);
    if (t.key.bytes) {
        if (auto go = go_.find(t.key.type); go != go_.end()) go->second.written(t.id, now);
        return;
    }
    auto it = lists_.find(t.key);
    if (it == lists_.end()) return;
    List& list = it->second;
    auto& entries = list.entries;
    if (fresh) {
        std::erase_if(entries, [&](const Entry& e) { return e.given_up() && e.id() < t.id; });
        list.held = 0;
        list.evicted = 0;
    }
    auto e = find(list, t.id);
    if (e != entries.end() && e->unwritten()) {
        e->mark_written(now);
        e = place_by_stamp(entries, e);
        if (e->urgent()) {
            // Written while another one waits for its reply: the replies of
            // the two could be told apart only if none were lost.
            bool others = false;
            for (auto& x : entries) {
                if (&x == &*e || !x.waiting()) continue;
                x.blind();
                others = true;
            }
            if (others) e->blind();
        }
    }
    settle_locked(list);
    grant_locked(list);
    erase_if_empty_locked(it);
}

void PendingRequests::give_up(const Ticket& t, Ending how, Clock::time_point now,
                              std::optional<Clock::time_point> deadline) {
    std::lock_guard lock(mutex_);
    if (spent_.erase(t.id) > 0) return;
    if (t.key.bytes) {
        auto go = go_.find(t.key.type);
        if (go == go_.end()) return;
        if (how == Ending::Unsent) {
            go->second.drop(t.id);
        } else {
            go->second.end(t.id, how == Ending::TimedOut);
        }
        if (go->second.empty()) go_.erase(go);
        return;
    }
    auto it = lists_.find(t.key);
    if (it == lists_.end()) return;
    List& list = it->second;
    auto& entries = list.entries;
    auto e = find(list, t.id);
    if (e != entries.end()) {
        if (e->unwritten() || (e->live() && how == Ending::Unsent)) {
            entries.erase(e);
        } else if (e->live() && how == Ending::TimedOut) {
            time_out_locked(list, e);
        } else if (e->live()) {
            // Cancelled. Replies held back from it may have held its own:
            // it waits on to its deadline, as its caller would have.
            const bool first_waiting = static_cast<std::size_t>(e - entries.begin()) == given_up_run(list);
            if (first_waiting && list.held > 0 && deadline && *deadline > now) {
                e->keep(*deadline);
            } else {
                e->give_up();
            }
        }
        housekeep_locked(list, now);
    }
    grant_locked(list);
    erase_if_empty_locked(it);
}

bool PendingRequests::route(const protocol::Frame& frame, std::optional<Clock::time_point> at) {
    std::lock_guard lock(mutex_);
    if (auto go = go_.find(frame.msg_type); go != go_.end()) {
        const Clock::time_point now = at ? *at : Clock::now();
        const Clock::time_point arrived = frame.received == Clock::time_point{} ? now : frame.received;
        const bool taken = go->second.route(frame, arrived);
        if (go->second.empty()) go_.erase(go);
        return taken;
    }
    auto it = lists_.find(ReplyKey(frame.msg_type));
    if (it == lists_.end()) return false;
    const Clock::time_point now = at ? *at : Clock::now();
    const Clock::time_point arrived = frame.received == Clock::time_point{} ? now : frame.received;
    List& list = it->second;
    housekeep_locked(list, now);
    // Its command is too old for this to be its late reply.
    std::erase_if(list.entries, [&](const Entry& e) { return e.given_up() && e.stamp() + kLateReplyLimit < arrived; });
    if (list.evicted > 0 && list.evicted_stamp + kLateReplyLimit < arrived) list.evicted = 0;
    settle_locked(list);
    const bool taken = deliver_locked(list, frame, arrived);
    settle_locked(list);
    grant_locked(list);
    erase_if_empty_locked(it);
    return taken;
}

bool PendingRequests::deliver_locked(List& list, const protocol::Frame& frame, Clock::time_point arrived) {
    auto& entries = list.entries;
    // Only waiters stamped before the reply arrived can be its own.
    const std::size_t eligible = static_cast<std::size_t>(
        std::find_if(entries.begin(), entries.end(),
                     [&](const Entry& e) { return e.unwritten() || e.stamp() > arrived; }) -
        entries.begin());
    const std::size_t run = std::min(given_up_run(list), eligible);
    if (run == eligible) {
        // None of those waits: the late reply of the oldest one owed.
        if (list.evicted > 0) {
            --list.evicted;
        } else if (eligible > 0) {
            entries.pop_front();
        }
        return false;
    }
    if (list.held < list.evicted + run) {
        ++list.held;  // may be a late reply of one ahead: held back
        return false;
    }
    Entry taker = std::move(entries[run]);
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(run + 1));
    list.held = 0;
    list.evicted = 0;
    return taker.take(frame, spent_);
}

void PendingRequests::erase_if_empty_locked(Lists::iterator it) {
    if (it->second.entries.empty() && it->second.evicted == 0) lists_.erase(it);
}

void PendingRequests::cancel_waiters(const ReplyKey& key) {
    List dropped;
    std::vector<GoReplies::Sender> dropped_gos;
    {
        std::lock_guard lock(mutex_);
        if (key.bytes) {
            auto go = go_.find(key.type);
            if (go == go_.end()) return;
            dropped_gos = go->second.cancel(*key.bytes);
            if (go->second.empty()) go_.erase(go);
            return;
        }
        auto it = lists_.find(key);
        if (it == lists_.end()) return;
        dropped = std::move(it->second);
        lists_.erase(it);
    }
}

std::size_t PendingRequests::waiting(const ReplyKey& key) const {
    std::lock_guard lock(mutex_);
    if (key.bytes) {
        auto go = go_.find(key.type);
        return go == go_.end() ? 0 : go->second.waiting(*key.bytes);
    }
    auto it = lists_.find(key);
    return it == lists_.end() ? 0 : it->second.entries.size();
}

}  // namespace corvane::api
