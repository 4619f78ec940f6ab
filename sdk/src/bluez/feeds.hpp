// What the BlueZ layer hands to the BLE logic, bounded, with every loss
// reported. The bus strand never waits for a consumer (it serves every
// peripheral), so what a lagging consumer cannot take is dropped and
// counted; one warning per burst of drops, once the consumer has caught up
// (its backlog at half the bound or less).
//
//   NotificationSink sink(tx, "Corvane-01");          // per notification stream
//   sink.offer(Notification{uuid, value});            // strand; never waits
//
//   auto [feed, rx] = EventFeed::open("/org/bluez/hci0");   // per listener
//   feed->push(event);                                // strand; never waits
//   while (auto e = co_await rx.recv()) ...           // the listener
//
// Notifications: at most kNotificationItems waiting and kNotificationBytes
// of values held (waiting or in the handler's hands); a notification is
// accounted until the handler releases it. Order is kept.
//
// Central events: link and adapter state (Connected, Disconnected,
// StateUpdate) is never dropped and passes the backlog of the other
// peripherals' events, which is kept to kEventBacklog. A peripheral's state
// event waits behind that peripheral's earlier events, so its events keep
// their order; only once it has waited kStateEventWait, or the backlog is at
// its bound, are the peripheral's earlier events still waiting dropped (and
// counted), and it goes next. A state event with nothing of its peripheral
// ahead waits for the event in the listener's hands and two handed on at
// most. Adapter state waits behind nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ble/client.hpp"
#include "runtime/bounded_queue.hpp"

namespace corvane::bluez {

using ble::CentralEvent;
using ble::EventStream;
using ble::Notification;

inline constexpr std::size_t kNotificationItems = 4096;
// 4096 values of the largest ATT value (512 bytes): only oversized values
// meet it first.
inline constexpr std::size_t kNotificationBytes = kNotificationItems * 512;
inline constexpr std::size_t kEventBacklog = 256;
inline constexpr std::chrono::milliseconds kStateEventWait{1000};

class NotificationSink {
public:
    NotificationSink(qx_ble_core::runtime::QueueSender<Notification> tx, std::string device);
    // Queues the notification, or drops and counts it.
    void offer(Notification n);
    void close() { tx_.close(); }
    bool is_closed() const { return tx_.is_closed(); }

    struct Budget;

private:
    qx_ble_core::runtime::QueueSender<Notification> tx_;
    std::shared_ptr<Budget> budget_;
};

class EventFeed {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The feed and the listener's end; a task of the global runtime moves
    // events from one to the other until either side goes. `clock` (empty:
    // the steady clock) times the waits of state events.
    static std::pair<std::shared_ptr<EventFeed>, EventStream> open(std::string adapter_path, Clock clock = {});

    const std::string& adapter_path() const { return adapter_path_; }
    void push(CentralEvent e);
    bool is_closed() const;
    // Events not yet handed on to the listener's queue.
    std::size_t waiting() const;

    EventFeed(std::string adapter_path, Clock clock);

private:
    struct Other {
        CentralEvent event;
        std::uint64_t seq;
    };
    struct State {
        CentralEvent event;
        std::uint64_t before;  // the others pushed before it have a lower seq
        std::chrono::steady_clock::time_point since;
        bool released = false;  // its peripheral's earlier events are gone
    };

    static bool is_state(const CentralEvent& e);
    // The next event to hand on: the first state event with nothing of its
    // peripheral ahead, else the oldest other event.
    std::optional<CentralEvent> take();
    bool ready_locked(std::size_t i) const;
    // Drops what is still waiting of the state event's peripheral before it.
    void release_locked(State& s);
    void finish();
    friend struct EventFeedTask;

    const std::string adapter_path_;
    const Clock clock_;
    mutable std::mutex mutex_;
    std::deque<State> state_;
    std::deque<Other> others_;
    std::uint64_t next_seq_ = 0;
    std::uint64_t dropped_ = 0;
    bool closed_ = false;
    qx_ble_core::runtime::QueueSender<char> bell_;
};

}  // namespace corvane::bluez
