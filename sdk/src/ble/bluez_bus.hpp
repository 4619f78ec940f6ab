// The system bus connection of the BlueZ client and its method calls.
//
// A connection to the system bus (its address from
// DBUS_SYSTEM_BUS_ADDRESS when set), owned by one strand: sd-bus is not
// thread-safe, so every sd_bus call runs there, with the connection's fd
// watched by Asio. Each method call is one awaitable; cancelling it drops
// the call's slot, so a reply that comes later finds no one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include "ble/client.hpp"
#include "runtime/waiter.hpp"
#include "utils/result.hpp"

namespace corvane::ble::bluez {

namespace rt = qx_ble_core::runtime;

inline constexpr const char* kBluez = "org.bluez";
inline constexpr const char* kAdapterIface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceIface = "org.bluez.Device1";
inline constexpr const char* kServiceIface = "org.bluez.GattService1";
inline constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";
inline constexpr const char* kBatteryIface = "org.bluez.Battery1";
inline constexpr const char* kBusDriver = "org.freedesktop.DBus";

// ---- property values ---------------------------------------------------------

using Value = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
                           std::vector<std::string>, Bytes>;
using Props = std::map<std::string, Value>;
using Interfaces = std::map<std::string, Props>;
using Objects = std::map<std::string, Interfaces>;

// Gives null both for a missing key and for a value held as another type, so a property of
// unexpected type reads as absent. The pointer leads into the map and is good only while that
// entry stays unchanged.
template <typename T>
const T* get(const Props& p, const std::string& key) {
    auto it = p.find(key);
    return it == p.end() ? nullptr : std::get_if<T>(&it->second);
}

// A missing or non-boolean property counts as false, so callers can't tell "absent" from "false"
// here; use get<bool> where that matters.
inline bool get_bool(const Props& p, const std::string& key) {
    const bool* b = get<bool>(p, key);
    return b && *b;
}

// D-Bus integers sit in the variant as either signed or unsigned 64-bit, so both alternatives are
// tried: an unsigned 5 and a signed 5 both give 5. A bool, double or string gives nullopt.
inline std::optional<std::int64_t> get_int(const Props& p, const std::string& key) {
    if (auto* i = get<std::int64_t>(p, key)) return *i;
    if (auto* u = get<std::uint64_t>(p, key)) return static_cast<std::int64_t>(*u);
    return std::nullopt;
}

// a{sv}
int read_props(sd_bus_message* m, Props& out);
// a{sa{sv}}
int read_interfaces(sd_bus_message* m, Interfaces& out);
// a{oa{sa{sv}}}
int read_objects(sd_bus_message* m, Objects& out);

// Takes the negative return code of an sd-bus function, as the callers below pass it.
std::string errno_text(int r);

// ---- calls -----------------------------------------------------------------------

// A D-Bus error keeps its name beside the text.
struct CallError {
    // Empty when the failure arose on our side, such as a call that couldn't be built or sent, and
    // no D-Bus error came back.
    std::string name;
    std::string message;
    // For example, the name "org.bluez.Error.Failed" with the message "busy" gives "busy
    // (org.bluez.Error.Failed)". With no message the name stands alone, and with no name only the
    // message is used.
    Error to_error() const {
        if (name.empty()) return Error(message);
        return Error(message.empty() ? name : fmt::format("{} ({})", message, name));
    }
};

template <typename T>
using CallResult = std::variant<T, CallError>;

using Append = std::function<int(sd_bus_message*)>;

// Stands in for a result when a call returns nothing of use, since CallResult needs a type for its
// success side.
struct Done {};

// Declared ahead because PendingCall holds a weak_ptr to it. The body of withdraw uses its
// members, so it is defined after the class.
class Bus;

// One call in flight. The reply and a cancellation race under the lock;
// whichever takes the waiter completes it.
template <typename T>
struct PendingCall final : rt::detail::WaitHost, std::enable_shared_from_this<PendingCall<T>> {
    // Guards only the waiter, which a cancellation may take away while the strand is completing
    // the call.
    std::mutex mutex;
    rt::detail::WaiterPtr<CallResult<T>> waiter;
    // Runs on the strand, and only for a reply that isn't an error. The result must not point into
    // the message, which isn't kept after the callback.
    std::function<CallResult<T>(sd_bus_message*)> parse;
    sd_bus_slot* slot = nullptr;  // strand only
    std::weak_ptr<Bus> bus;

    bool withdraw(const void* w) override;
    // The waiter is moved out under the lock but resumed outside it, so resumed code never runs
    // with the mutex held. A second completion, or one after a withdrawal, finds no waiter and
    // does nothing.
    void complete(CallResult<T> r) {
        rt::detail::WaiterPtr<CallResult<T>> w;
        {
            std::lock_guard lock(mutex);
            w = std::move(waiter);
        }
        if (w) w->complete(std::move(r));
    }
};

// Must be owned by a shared_ptr, because call() uses shared_from_this to keep the connection
// object alive while a call is under way.
class Bus : public std::enable_shared_from_this<Bus> {
public:
    Bus();

    // strand: connects and watches the connection (nothing is armed yet).
    Status open();
    // strand: runs once the connection fails.
    void on_lost(std::function<void()> f) { lost_ = std::move(f); }

    template <typename T>
    asio::awaitable<CallResult<T>> call(std::string dest, std::string path, std::string iface, std::string member,
                                        Append append, std::function<CallResult<T>(sd_bus_message*)> parse);
    asio::awaitable<CallResult<Done>> call_void(std::string path, std::string iface, std::string member,
                                                Append append = {}) {
        // Goes to org.bluez and ignores the body of the reply: only success or a CallError is
        // reported.
        return call<Done>(kBluez, std::move(path), std::move(iface), std::move(member), std::move(append),
                          [](sd_bus_message*) -> CallResult<Done> { return Done{}; });
    }

    asio::strand<asio::io_context::executor_type>& strand() { return strand_; }
    sd_bus* raw() { return bus_; }  // strand only
    void pump();
    void arm();  // strand

private:
    asio::strand<asio::io_context::executor_type> strand_;
    asio::posix::stream_descriptor fd_;
    asio::steady_timer timer_;
    // Null until a connection exists; a call made in that state completes with "D-Bus connection
    // unavailable" rather than touching sd-bus.
    sd_bus* bus_ = nullptr;
    bool reading_ = false;
    bool writing_ = false;
    bool broken_ = false;
    std::function<void()> lost_;
};

template <typename T>
bool PendingCall<T>::withdraw(const void* w) {
    {
        std::lock_guard lock(mutex);
        // The pointer comparison makes sure that only the given wait is withdrawn. False means the
        // waiter was already taken, so its result is on the way.
        if (!waiter || waiter.get() != w) return false;
        waiter.reset();
    }
    if (auto b = bus.lock()) {
        // Slots belong to the strand, so the release is posted there. Dropping the slot stops the
        // reply callback and frees the holder, and with it the slot's reference to this object.
        // sd_bus_slot_unref returns null, so a later release finds nothing to do.
        asio::post(b->strand(), [self = this->shared_from_this()] {
            if (self->slot) self->slot = sd_bus_slot_unref(self->slot);
        });
    }
    return true;
}

template <typename T>
asio::awaitable<CallResult<T>> Bus::call(std::string dest, std::string path, std::string iface, std::string member,
                                         Append append, std::function<CallResult<T>(sd_bus_message*)> parse) {
    auto pc = std::make_shared<PendingCall<T>>();
    pc->parse = std::move(parse);
    pc->bus = weak_from_this();
    auto self = shared_from_this();
    // Made apart from the co_await (see suspend).
    auto wait = rt::detail::suspend<CallResult<T>>(
        pc, [self, pc, dest = std::move(dest), path = std::move(path), iface = std::move(iface),
             member = std::move(member), append = std::move(append)](rt::detail::WaiterPtr<CallResult<T>> w) {
            {
                // The waiter is stored before the post, so that every path on the strand, early
                // failures included, has something to complete.
                std::lock_guard lock(pc->mutex);
                pc->waiter = std::move(w);
            }
            asio::post(self->strand_, [self, pc, dest, path, iface, member, append] {
                // Checked on the strand when the call is about to be sent, since the connection
                // can fail between the post and this point.
                if (!self->bus_ || self->broken_) {
                    pc->complete(CallError{"", "D-Bus connection unavailable"});
                    return;
                }
                sd_bus_message* m = nullptr;
                int r = sd_bus_message_new_method_call(self->bus_, &m, dest.c_str(), path.c_str(), iface.c_str(),
                                                       member.c_str());
                // An empty append means a call without arguments. A negative return from it
                // abandons the call before anything is sent.
                if (r >= 0 && append) r = append(m);
                if (r < 0) {
                    sd_bus_message_unref(m);
                    pc->complete(CallError{"", fmt::format("Failed to build {} call: {}", member, errno_text(r))});
                    return;
                }
                // The C callback gets only a void pointer, so a heap-allocated shared_ptr carries
                // the reference that keeps the call alive until the slot is destroyed.
                auto* holder = new std::shared_ptr<PendingCall<T>>(pc);
                r = sd_bus_call_async(
                    self->bus_, &pc->slot, m,
                    [](sd_bus_message* reply, void* ud, sd_bus_error*) -> int {
                        // A copy of its own, so the call outlives the holder and can be handed to
                        // the posted release below.
                        std::shared_ptr<PendingCall<T>> call = *static_cast<std::shared_ptr<PendingCall<T>>*>(ud);
                        // Remote errors arrive as a reply message, not through the return value of
                        // sd_bus_call_async; sd-bus reports a timeout the same way.
                        if (const sd_bus_error* e = sd_bus_message_get_error(reply)) {
                            call->complete(CallError{e->name ? e->name : "", e->message ? e->message : ""});
                        } else {
                            call->complete(call->parse(reply));
                        }
                        // The slot (and with it the holder) goes once this callback has returned.
                        if (auto b = call->bus.lock()) {
                            asio::post(b->strand(), [call] {
                                if (call->slot) call->slot = sd_bus_slot_unref(call->slot);
                            });
                        }
                        return 1;
                    },
                    holder, 0);
                // Drops only our reference; sd-bus holds its own for a message it has queued.
                sd_bus_message_unref(m);
                if (r < 0) {
                    // No destroy callback is set yet on this path, so the holder has to be deleted
                    // by hand.
                    delete holder;
                    pc->complete(CallError{"", fmt::format("Failed to send {} call: {}", member, errno_text(r))});
                    return;
                }
                // From here the slot owns the holder, and releasing the slot, after a reply or a
                // withdrawal, deletes it exactly once.
                sd_bus_slot_set_destroy_callback(
                    pc->slot, [](void* ud) { delete static_cast<std::shared_ptr<PendingCall<T>>*>(ud); });
                // Comes after the send, because a newly queued message can change the events and
                // the timeout the connection waits for.
                self->arm();
            });
        });
    co_return co_await std::move(wait);
}

}  // namespace corvane::ble::bluez
