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
#include "runtime/completion.hpp"
#include "utils/os_error.hpp"
#include "utils/result.hpp"

namespace corvane::bluez {

namespace rt = qx_ble_core::runtime;
using ble::Bytes;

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

template <typename T>
const T* get(const Props& p, const std::string& key) {
    auto it = p.find(key);
    return it == p.end() ? nullptr : std::get_if<T>(&it->second);
}

inline bool get_bool(const Props& p, const std::string& key) {
    const bool* b = get<bool>(p, key);
    return b && *b;
}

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

// ---- calls -----------------------------------------------------------------------

// A D-Bus error keeps its name beside the text.
struct CallError {
    std::string name;
    std::string message;
    Error to_error() const {
        if (name.empty()) return Error(message);
        return Error(message.empty() ? name : fmt::format("{} ({})", message, name));
    }
};

template <typename T>
using CallResult = std::variant<T, CallError>;

using Append = std::function<int(sd_bus_message*)>;

struct Done {};

class Bus;

// What a method call sends.
struct MethodCall {
    std::string dest;
    std::string path;
    std::string iface;
    std::string member;
    Append append;  // the arguments; may be empty
};

// One method call in flight, in the shape of a C-callback operation: made on
// the caller's thread, started on the strand, completed by the static reply
// handler that sd-bus calls with the call as its userdata. The slot holds the
// call until the slot is freed (its destroy callback lets go), so the reply
// handler never meets a freed call; a cancel unrefs the slot on the strand,
// after which no reply handler runs. The reply and a cancel race for the
// caller's wait in its completion; whichever comes first ends it.
template <typename T>
class PendingCall final : public std::enable_shared_from_this<PendingCall<T>> {
public:
    using Parse = std::function<CallResult<T>(sd_bus_message*)>;

    PendingCall(std::weak_ptr<Bus> bus, MethodCall what, Parse parse)
        : bus_(std::move(bus)), what_(std::move(what)), parse_(std::move(parse)) {}

    // Starts the call once the caller has suspended.
    asio::awaitable<CallResult<T>> wait(std::shared_ptr<Bus> bus);

private:
    void start(Bus& bus);  // strand
    static int on_reply(sd_bus_message* reply, void* userdata, sd_bus_error*);
    static void on_slot_freed(void* userdata);
    void drop_slot();

    const std::weak_ptr<Bus> bus_;
    const MethodCall what_;
    const Parse parse_;
    const std::shared_ptr<rt::Completion<CallResult<T>>> done_ = rt::Completion<CallResult<T>>::make();
    sd_bus_slot* slot_ = nullptr;        // strand
    std::shared_ptr<PendingCall> held_;  // strand; the slot's hold
};

class Bus : public std::enable_shared_from_this<Bus> {
public:
    Bus();
    ~Bus() {
        if (bus_) sd_bus_flush_close_unref(bus_);
    }

    // strand: connects and watches the connection (nothing is armed yet).
    Status open();
    // strand: runs once the connection fails.
    void on_lost(std::function<void()> f) { lost_ = std::move(f); }

    template <typename T>
    asio::awaitable<CallResult<T>> call(std::string dest, std::string path, std::string iface, std::string member,
                                        Append append, std::function<CallResult<T>(sd_bus_message*)> parse);
    asio::awaitable<CallResult<Done>> call_void(std::string path, std::string iface, std::string member,
                                                Append append = {}) {
        return call<Done>(kBluez, std::move(path), std::move(iface), std::move(member), std::move(append),
                          [](sd_bus_message*) -> CallResult<Done> { return Done{}; });
    }

    asio::strand<asio::io_context::executor_type>& strand() { return strand_; }
    sd_bus* raw() { return bus_; }  // strand only
    bool usable() const { return bus_ && !broken_; }  // strand only
    void pump();
    void arm();  // strand

private:
    asio::strand<asio::io_context::executor_type> strand_;
    asio::posix::stream_descriptor fd_;
    asio::steady_timer timer_;
    sd_bus* bus_ = nullptr;
    bool reading_ = false;
    bool writing_ = false;
    bool broken_ = false;
    std::function<void()> lost_;
};

template <typename T>
asio::awaitable<CallResult<T>> PendingCall<T>::wait(std::shared_ptr<Bus> bus) {
    auto self = this->shared_from_this();
    return done_->wait([self, bus] { asio::post(bus->strand(), [self, bus] { self->start(*bus); }); },
                       [self] { self->drop_slot(); });
}

template <typename T>
void PendingCall<T>::start(Bus& bus) {
    if (!bus.usable()) {
        done_->complete(CallError{"", "D-Bus connection unavailable"});
        return;
    }
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus.raw(), &m, what_.dest.c_str(), what_.path.c_str(),
                                           what_.iface.c_str(), what_.member.c_str());
    if (r >= 0 && what_.append) r = what_.append(m);
    if (r < 0) {
        sd_bus_message_unref(m);
        done_->complete(
            CallError{"", fmt::format("Failed to build {} call: {}", what_.member, os_error_description(-r))});
        return;
    }
    held_ = this->shared_from_this();
    r = sd_bus_call_async(bus.raw(), &slot_, m, on_reply, this, 0);
    sd_bus_message_unref(m);
    if (r < 0) {
        held_.reset();
        done_->complete(
            CallError{"", fmt::format("Failed to send {} call: {}", what_.member, os_error_description(-r))});
        return;
    }
    sd_bus_slot_set_destroy_callback(slot_, on_slot_freed);
    bus.arm();
}

template <typename T>
int PendingCall<T>::on_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    // The slot still holds the call.
    auto* call = static_cast<PendingCall*>(userdata);
    if (const sd_bus_error* e = sd_bus_message_get_error(reply)) {
        call->done_->complete(CallError{e->name ? e->name : "", e->message ? e->message : ""});
    } else {
        call->done_->complete(call->parse_(reply));
    }
    // The slot (and with it its hold on the call) goes once this handler has returned.
    call->drop_slot();
    return 1;
}

template <typename T>
void PendingCall<T>::on_slot_freed(void* userdata) {
    // Runs inside sd_bus_slot_unref, on the strand, while drop_slot's task still holds the call.
    auto held = std::move(static_cast<PendingCall*>(userdata)->held_);
}

template <typename T>
void PendingCall<T>::drop_slot() {
    if (auto b = bus_.lock()) {
        asio::post(b->strand(), [self = this->shared_from_this()] {
            if (self->slot_) self->slot_ = sd_bus_slot_unref(self->slot_);
        });
    }
}

template <typename T>
asio::awaitable<CallResult<T>> Bus::call(std::string dest, std::string path, std::string iface, std::string member,
                                         Append append, std::function<CallResult<T>(sd_bus_message*)> parse) {
    auto self = shared_from_this();
    auto pc = std::make_shared<PendingCall<T>>(
        self, MethodCall{std::move(dest), std::move(path), std::move(iface), std::move(member), std::move(append)},
        std::move(parse));
    auto wait = pc->wait(self);  // g++ 12: see suspend()
    co_return co_await std::move(wait);
}

}  // namespace corvane::bluez
