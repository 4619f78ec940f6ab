/*
 * Matches reply frames to open go commands by their two bytes, channels and action, since a reply
 * carries no command id. A command is added, marked written, and then leaves by a delivered reply,
 * end, drop or cancel. One that was written and ends without its reply leaves a debt, so that a
 * late reply is charged to it and not to a newer command. Sequence numbers give the write order
 * that these decisions rest on. No method here takes a lock, so calls that change the object must
 * not overlap others.
 */
#include "api/go_replies.hpp"

#include <algorithm>

#include "api/stim_go.hpp"

namespace corvane::api {

namespace {

// A go of another action on one of the channels.
bool crosses(const GoReplies::Bytes& a, const GoReplies::Bytes& b) {
    // Two commands with the same action never cross, whatever their channels.
    return a[1] != b[1] && (a[0] & b[0] & kStimChannelBits) != 0;
}

}  // namespace

std::vector<GoReplies::Go>::iterator GoReplies::find(std::uint64_t id) {
    return std::find_if(gos_.begin(), gos_.end(), [&](const Go& g) { return g.id == id; });
}

void GoReplies::add(std::uint64_t id, Bytes bytes, Sender sender) {
    housekeep();
    gos_.push_back(Go{id, bytes, std::move(sender)});
}

bool GoReplies::has(std::uint64_t id) const {
    return std::any_of(gos_.begin(), gos_.end(), [&](const Go& g) { return g.id == id; });
}

// An unknown id or a second call is ignored, so the stamp and sequence number of the first write
// stand. Older written commands and debts that this one crosses remember it, unless an earlier one
// crossed them already.
void GoReplies::written(std::uint64_t id, Clock::time_point now) {
    auto go = find(id);
    if (go == gos_.end() || go->written) return;
    go->written = true;
    go->stamp = now;
    go->seq = next_seq_++;
    for (auto& g : gos_)
        if (g.written && !g.crossed && crosses(g.bytes, go->bytes)) g.crossed = go->seq;
    for (auto& [bytes, d] : debts_) {
        if (!crosses(bytes, go->bytes)) continue;
        for (auto& debt : d.list)
            if (!debt.crossed) debt.crossed = go->seq;
        if (d.evicted > 0 && !d.evicted_crossed) d.evicted_crossed = go->seq;
    }
}

void GoReplies::drop(std::uint64_t id) {
    auto go = find(id);
    if (go != gos_.end()) gos_.erase(go);
}

void GoReplies::end(std::uint64_t id, bool timed_out) {
    auto go = find(id);
    if (go == gos_.end()) return;
    if (go->written) {
        // Timed out while debts kept their place ahead: one of their replies,
        // or its own, was lost, and nothing tells which; the next one of its
        // bytes starts clean.
        if (timed_out && places_ahead(*go) > 0) {
            auto& d = debts_[go->bytes];
            // Say a debt with number 1 was ahead of this command, number 3: the barrier becomes 3,
            // and neither counts in places_ahead any more. Both can still be paid off by pay.
            d.clean_through = std::max(d.clean_through, go->seq);
        }
        owe(*go);
    }
    // owe leaves gos_ alone, so the iterator is still valid here.
    gos_.erase(go);
}

void GoReplies::owe(const Go& go) {
    Debts& d = debts_[go.bytes];
    // Commands may end in another order than they were written. Ending as 1, 3, 2 still gives the
    // list 1, 2, 3, which keeps the oldest debt at the front for eviction.
    auto at = std::find_if(d.list.begin(), d.list.end(), [&](const Debt& x) { return x.seq > go.seq; });
    d.list.insert(at, Debt{go.stamp, go.seq, go.crossed});
    // At the cap the oldest debts stay counted.
    while (d.list.size() > kMaxDebtsPerPair) {
        const Debt& front = d.list.front();
        // The evicted debts share one stamp, the latest among them, so the whole count expires
        // together. The front is read in full before pop_front destroys it.
        d.evicted_stamp = std::max(d.evicted_stamp, front.stamp);
        d.evicted_seq = std::max(d.evicted_seq, front.seq);
        d.evicted_crossed = front.crossed;
        ++d.evicted;
        d.list.pop_front();
    }
}

void GoReplies::housekeep() {
    // A command whose receiver was discarded without end() ended all the same.
    for (auto it = gos_.begin(); it != gos_.end();) {
        if (!it->sender.is_closed()) {
            ++it;
            continue;
        }
        // A command never written can get no reply, so it leaves no debt.
        if (it->written) owe(*it);
        it = gos_.erase(it);
    }
}

void GoReplies::expire(Clock::time_point arrived) {
    for (auto it = debts_.begin(); it != debts_.end();) {
        Debts& d = it->second;
        std::erase_if(d.list, [&](const Debt& x) { return x.stamp + kLateReplyLimit < arrived; });
        if (d.evicted > 0 && d.evicted_stamp + kLateReplyLimit < arrived) d.evicted = 0;
        // Its barrier stays while a command of its bytes may still end.
        const Bytes bytes = it->first;
        const bool listed = std::any_of(gos_.begin(), gos_.end(), [&](const Go& g) { return g.bytes == bytes; });
        it = d.empty() && !listed ? debts_.erase(it) : std::next(it);
    }
}

// Counts the debts whose replies are expected before the open command's own. Say command 1 ended
// without a reply, command 2 crossed it, and command 3 has the bytes of 1: the count for 3 is 1.
// Without command 2 the debt is uncrossed and the count is 0, so the first reply goes to 3.
std::size_t GoReplies::places_ahead(const Go& open) const {
    auto it = debts_.find(open.bytes);
    if (it == debts_.end()) return 0;
    const Debts& d = it->second;
    auto keeps = [&](std::uint64_t seq, const std::optional<std::uint64_t>& crossed) {
        return seq > d.clean_through && seq < open.seq && crossed && *crossed < open.seq;
    };
    std::size_t n = d.evicted > 0 && keeps(d.evicted_seq, d.evicted_crossed) ? d.evicted : 0;
    for (const auto& x : d.list)
        if (keeps(x.seq, x.crossed)) ++n;
    return n;
}

// Call only after places_ahead gave more than zero: at() throws when the bytes have no entry. The
// test in keeps must stay the same as there, or a reply would be charged to a debt that was not
// counted.
void GoReplies::pay_ahead(const Go& open) {
    Debts& d = debts_.at(open.bytes);
    auto keeps = [&](std::uint64_t seq, const std::optional<std::uint64_t>& crossed) {
        return seq > d.clean_through && seq < open.seq && crossed && *crossed < open.seq;
    };
    if (d.evicted > 0 && keeps(d.evicted_seq, d.evicted_crossed)) {
        --d.evicted;
        return;
    }
    auto x = std::find_if(d.list.begin(), d.list.end(), [&](const Debt& y) { return keeps(y.seq, y.crossed); });
    if (x != d.list.end()) d.list.erase(x);
}

// Used when no open command of these bytes can take the reply. Crossed or not, one debt written by
// the arrival time absorbs it, the evicted ones first as they are the oldest.
bool GoReplies::pay(Bytes bytes, Clock::time_point arrived) {
    auto it = debts_.find(bytes);
    if (it == debts_.end()) return false;
    Debts& d = it->second;
    if (d.evicted > 0) {
        --d.evicted;
        return true;
    }
    auto x = std::find_if(d.list.begin(), d.list.end(), [&](const Debt& y) { return y.stamp <= arrived; });
    if (x == d.list.end()) return false;
    d.list.erase(x);
    return true;
}

bool GoReplies::deliver(std::vector<Go>::iterator go, const protocol::Frame& frame) {
    // Moved out first, because erase destroys the entry that holds it.
    Sender sender = std::move(go->sender);
    gos_.erase(go);
    return sender.send(frame);
}

bool GoReplies::route(const protocol::Frame& frame, Clock::time_point arrived) {
    housekeep();
    expire(arrived);
    // The oldest open command among those `pred` picks, written before the reply arrived.
    auto oldest_open = [&](auto pred) {
        auto best = gos_.end();
        for (auto it = gos_.begin(); it != gos_.end(); ++it)
            if (it->written && it->stamp <= arrived && pred(*it) && (best == gos_.end() || it->seq < best->seq))
                best = it;
        return best;
    };
    const auto& p = frame.payload;
    if (p.size() >= 2) {
        // The channel byte is masked, so other bits the device sets in it do not spoil the match.
        const Bytes bytes{static_cast<std::uint8_t>(p[0] & kStimChannelBits), p[1]};
        auto same = oldest_open([&](const Go& g) { return g.bytes == bytes; });
        if (same != gos_.end()) {
            // With one place ahead, the first matching reply pays that debt and returns false; the
            // second finds none ahead and is delivered.
            if (places_ahead(*same) == 0) return deliver(same, frame);
            pay_ahead(*same);
            return false;
        }
        if (pay(bytes, arrived)) return false;
    }
    // Reached by a reply shorter than two bytes, or one whose bytes fit neither a written open
    // command nor a debt: the oldest written command gets it, whatever its bytes.
    auto any = oldest_open([](const Go&) { return true; });
    return any != gos_.end() && deliver(any, frame);
}

// Takes out the commands of these bytes, written or not, and leaves no debt for them; older debts
// and their barrier go too. The senders pass to the caller, who decides when they are destroyed.
std::vector<GoReplies::Sender> GoReplies::cancel(Bytes bytes) {
    std::vector<Sender> dropped;
    for (auto it = gos_.begin(); it != gos_.end();) {
        if (it->bytes != bytes) {
            ++it;
            continue;
        }
        dropped.push_back(std::move(it->sender));
        it = gos_.erase(it);
    }
    debts_.erase(bytes);
    return dropped;
}

// Counts open commands, written or not, and the listed debts. The evicted count is left out, so
// debts add at most kMaxDebtsPerPair.
std::size_t GoReplies::waiting(Bytes bytes) const {
    const auto n = static_cast<std::size_t>(
        std::count_if(gos_.begin(), gos_.end(), [&](const Go& g) { return g.bytes == bytes; }));
    auto it = debts_.find(bytes);
    return n + (it == debts_.end() ? 0 : it->second.list.size());
}

}  // namespace corvane::api
