/*
 * Bluetooth central access on Linux through BlueZ on the system D-Bus. One shared Bus owns the
 * sd-bus connection and works it on a strand. Signals keep a cache of BlueZ's objects and
 * properties up to date under mutex_, and the changes are turned into events for adapter feeds and
 * notifications for device sinks. The manager, adapter and peripheral classes hold little more
 * than a path and the Bus: they answer queries from the cache and send method calls through
 * Bus::call. BluezManager::adapters must come first, since its Bus::init opens the connection and
 * fills the cache.
 */
#include "ble/bluez.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <variant>
#include <vector>

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include "ble/feeds.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "runtime/waiter.hpp"
#include "utils/logging.hpp"

namespace corvane::ble::bluez {

namespace rt = qx_ble_core::runtime;
namespace lt = log::target;

namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapterIface = "org.bluez.Adapter1";
constexpr const char* kDeviceIface = "org.bluez.Device1";
constexpr const char* kServiceIface = "org.bluez.GattService1";
constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";
constexpr const char* kBatteryIface = "org.bluez.Battery1";
constexpr const char* kBusDriver = "org.freedesktop.DBus";
// How long discover_services waits for BlueZ to report ServicesResolved.
constexpr auto kServicesResolvedTimeout = std::chrono::seconds(10);
// The standard Battery Level characteristic. Percentages from Battery1 are passed on under this
// UUID as well.
const Uuid kBatteryLevelUuid = Uuid::from_u16(0x2A19);

// ---- property values ---------------------------------------------------------

using Value = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
                           std::vector<std::string>, Bytes>;
using Props = std::map<std::string, Value>;
using Interfaces = std::map<std::string, Props>;
using Objects = std::map<std::string, Interfaces>;

// Null both when the key is absent and when the value holds another type, so one check covers
// both. The pointer refers into p and is good as long as that entry is.
template <typename T>
const T* get(const Props& p, const std::string& key) {
    auto it = p.find(key);
    return it == p.end() ? nullptr : std::get_if<T>(&it->second);
}

// An absent or non-boolean property counts as false.
bool get_bool(const Props& p, const std::string& key) {
    const bool* b = get<bool>(p, key);
    return b && *b;
}

// read_variant widens signed integers to int64 and unsigned ones to uint64, so both are tried: a
// byte property of 80 is stored as uint64 80 and comes back as int64 80.
std::optional<std::int64_t> get_int(const Props& p, const std::string& key) {
    if (auto* i = get<std::int64_t>(p, key)) return *i;
    if (auto* u = get<std::uint64_t>(p, key)) return static_cast<std::int64_t>(*u);
    return std::nullopt;
}

// T must have the width sd-bus writes for the type code, since the call sees just a void pointer.
// For 'b' that is int, not bool.
template <typename T>
int read_basic(sd_bus_message* m, char type, T& out) {
    return sd_bus_message_read_basic(m, type, &out);
}

// Reads one variant at the message's cursor: peeks at the type inside, enters, stores the value in
// the matching Value alternative and leaves. After an error the cursor may be inside the
// container, so callers give up on the whole message.
int read_variant(sd_bus_message* m, Value& out) {
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, nullptr, &contents);
    if (r < 0) return r;
    r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents);
    if (r < 0) return r;
    const std::string sig = contents ? contents : "";
    // Strings, object paths and signatures all arrive as a char pointer owned by the message,
    // hence the copy.
    if (sig == "s" || sig == "o" || sig == "g") {
        const char* s = nullptr;
        r = sd_bus_message_read_basic(m, sig[0], &s);
        if (r >= 0) out = std::string(s ? s : "");
    } else if (sig == "b") {
        int b = 0;
        r = read_basic(m, 'b', b);
        out = b != 0;
    } else if (sig == "y") {
        std::uint8_t v = 0;
        r = read_basic(m, 'y', v);
        out = std::uint64_t{v};
    } else if (sig == "q") {
        std::uint16_t v = 0;
        r = read_basic(m, 'q', v);
        out = std::uint64_t{v};
    } else if (sig == "u") {
        std::uint32_t v = 0;
        r = read_basic(m, 'u', v);
        out = std::uint64_t{v};
    } else if (sig == "t") {
        std::uint64_t v = 0;
        r = read_basic(m, 't', v);
        out = v;
    } else if (sig == "n") {
        std::int16_t v = 0;
        r = read_basic(m, 'n', v);
        out = std::int64_t{v};
    } else if (sig == "i") {
        std::int32_t v = 0;
        r = read_basic(m, 'i', v);
        out = std::int64_t{v};
    } else if (sig == "x") {
        std::int64_t v = 0;
        r = read_basic(m, 'x', v);
        out = v;
    } else if (sig == "d") {
        double v = 0;
        r = read_basic(m, 'd', v);
        out = v;
    } else if (sig == "as" || sig == "ao") {
        // read_strv allocates the array and its strings, and both are freed here after copying.
        // strv may still be null, which the loop and free accept.
        char** strv = nullptr;
        r = sd_bus_message_read_strv(m, &strv);
        std::vector<std::string> v;
        for (char** p = strv; p && *p; ++p) {
            v.emplace_back(*p);
            free(*p);
        }
        free(strv);
        out = std::move(v);
    } else if (sig == "ay") {
        // The bytes lie in the message's own buffer and are copied out; a null pointer gives an
        // empty Bytes.
        const void* p = nullptr;
        std::size_t n = 0;
        r = sd_bus_message_read_array(m, 'y', &p, &n);
        const auto* b = static_cast<const std::uint8_t*>(p);
        out = Bytes(b, b + (p ? n : 0));
    } else {
        // Dictionaries (ManufacturerData, ServiceData, ...): only their
        // presence matters here.
        r = sd_bus_message_skip(m, contents);
        out = std::monostate{};
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// a{sv}
int read_props(sd_bus_message* m, Props& out) {
    // enter_container returns a positive value for an entry, 0 at the end of the array and a
    // negative errno on failure, so the last r tells the end from an error. A repeated key keeps
    // its last value.
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read_basic(m, 's', &key)) < 0) return r;
        Value v;
        if ((r = read_variant(m, v)) < 0) return r;
        out[key] = std::move(v);
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// a{sa{sv}}
int read_interfaces(sd_bus_message* m, Interfaces& out) {
    // The same walk one level up, with an interface name as the key. InterfacesAdded uses it
    // directly, read_objects once per object.
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sa{sv}}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sa{sv}")) > 0) {
        const char* name = nullptr;
        if ((r = sd_bus_message_read_basic(m, 's', &name)) < 0) return r;
        Props p;
        if ((r = read_props(m, p)) < 0) return r;
        out[name] = std::move(p);
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// a{oa{sa{sv}}}
int read_objects(sd_bus_message* m, Objects& out) {
    // Example: a powered adapter ends up as
    // out["/org/bluez/hci0"]["org.bluez.Adapter1"]["Powered"] = true.
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{oa{sa{sv}}}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "oa{sa{sv}}")) > 0) {
        const char* path = nullptr;
        if ((r = sd_bus_message_read_basic(m, 'o', &path)) < 0) return r;
        Interfaces ifs;
        if ((r = read_interfaces(m, ifs)) < 0) return r;
        out[path] = std::move(ifs);
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// sd-bus reports failures as a negative errno, so -2 and 2 give the same text.
std::string errno_text(int r) { return std::strerror(r < 0 ? -r : r); }

// ---- calls -----------------------------------------------------------------------

// A D-Bus error keeps its name beside the text.
struct CallError {
    // Empty for failures raised on this side; otherwise the D-Bus error name, which connect,
    // subscribe and start_scan compare with BlueZ's names.
    std::string name;
    std::string message;
    Error to_error() const {
        // Text alone without a name, name alone without a text, else both, as in "Operation failed
        // (org.bluez.Error.Failed)".
        if (name.empty()) return Error(message);
        return Error(message.empty() ? name : fmt::format("{} ({})", message, name));
    }
};

// Test with get_if or holds_alternative before std::get, which throws on the other alternative.
template <typename T>
using CallResult = std::variant<T, CallError>;

using Append = std::function<int(sd_bus_message*)>;

// Stands in as the value of calls whose reply says nothing beyond success.
struct Done {};

class Bus;

// One call in flight. The reply and a cancellation race under the lock;
// whichever takes the waiter completes it.
template <typename T>
struct PendingCall final : rt::detail::WaitHost, std::enable_shared_from_this<PendingCall<T>> {
    // Guards waiter, which is set by the awaiting side and taken by the strand or by a
    // cancellation.
    std::mutex mutex;
    rt::detail::WaiterPtr<CallResult<T>> waiter;
    // Runs in the reply callback while the message is valid, so its result must own its data.
    std::function<CallResult<T>(sd_bus_message*)> parse;
    // Our reference to the pending sd-bus call. Releasing it cancels a call still open and frees
    // the holder that keeps this object alive.
    sd_bus_slot* slot = nullptr;  // strand only
    std::weak_ptr<Bus> bus;

    bool withdraw(const void* w) override;
    void complete(CallResult<T> r) {
        // The waiter is taken under the lock but completed after it, so whatever the completion
        // runs does not meet a held mutex. A second completion finds null and does nothing.
        rt::detail::WaiterPtr<CallResult<T>> w;
        {
            std::lock_guard lock(mutex);
            w = std::move(waiter);
        }
        if (w) w->complete(std::move(r));
    }
};

struct EventSink {
    rt::QueueSender<CentralEvent> tx;
};

// One waiter of wait_for. done is tried against the cached object when a signal for its path has
// been handled, and tx carries the single answer.
struct PropertyWatch {
    std::string path;
    std::function<bool(const Interfaces*)> done;  // nullptr: the object is gone
    rt::OneshotSender<bool> tx;
};

// sd-bus work on bus_ and the members marked strand belong to strand_; the cache, sinks and
// watches are behind mutex_, so queries may come from any thread. Methods ending in _locked expect
// mutex_ to be held and must not lock it again, as it is not recursive. A Bus has to live in a
// shared_ptr, because call, arm and init use shared_from_this.
class Bus : public std::enable_shared_from_this<Bus> {
public:
    static std::shared_ptr<Bus> instance() {
        // The pointer is not deleted at exit, so no static destructor tears the Bus down while
        // runtime handlers may still use it. Concurrent first calls still create one Bus.
        static auto* bus = new std::shared_ptr<Bus>(std::make_shared<Bus>());
        return *bus;
    }

    Bus()
        : strand_(asio::make_strand(rt::GLOBAL_RUNTIME.get().get_executor())),
          fd_(strand_),
          timer_(strand_) {}

    asio::awaitable<Status> init();

    template <typename T>
    asio::awaitable<CallResult<T>> call(std::string dest, std::string path, std::string iface, std::string member,
                                        Append append, std::function<CallResult<T>(sd_bus_message*)> parse);
    asio::awaitable<CallResult<Done>> call_void(std::string path, std::string iface, std::string member,
                                                Append append = {}) {
        // Goes to BlueZ. The reply's body is ignored; success or error is what counts.
        return call<Done>(kBluez, std::move(path), std::move(iface), std::move(member), std::move(append),
                          [](sd_bus_message*) -> CallResult<Done> { return Done{}; });
    }

    // ---- cache queries (any thread) ----
    std::vector<std::string> adapter_paths() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (auto& [path, ifs] : objects_)
            if (ifs.count(kAdapterIface)) out.push_back(path);
        return out;
    }
    std::optional<Interfaces> object(const std::string& path) {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(path);
        if (it == objects_.end()) return std::nullopt;
        return it->second;
    }
    // Returns a copy, so a caller can keep using it, even across a co_await, while signals change
    // the cache.
    std::optional<Props> props(const std::string& path, const char* iface) {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(path);
        if (it == objects_.end()) return std::nullopt;
        auto jt = it->second.find(iface);
        if (jt == it->second.end()) return std::nullopt;
        return jt->second;
    }
    std::vector<Characteristic> characteristics(const std::string& device_path);

    // The feed stays registered until emit_locked finds it closed.
    EventStream subscribe_events(const std::string& adapter_path) {
        auto [feed, rx] = EventFeed::open(adapter_path);
        std::lock_guard lock(mutex_);
        event_sinks_.push_back(std::move(feed));
        return std::move(rx);
    }
    // Empty unless the cache shows the device as connected. The check and the adding of the sink
    // share one lock: otherwise a disconnect in between would run close_notifications_locked
    // before the sink exists, and the stream would stay open on a dead link.
    std::optional<NotificationStream> subscribe_notifications(const std::string& device_path) {
        std::lock_guard lock(mutex_);
        auto dev = find_locked(device_path, kDeviceIface);
        if (!dev || !get_bool(*dev, "Connected")) return std::nullopt;
        auto [tx, rx] = rt::bounded_queue<Notification>(kNotificationItems);
        const auto* name = get<std::string>(*dev, "Name");
        notification_sinks_[device_path].emplace_back(std::move(tx), name ? *name : "N/A");
        return std::move(rx);
    }
    // on_properties_changed passes on Value changes just for paths in this set.
    // close_notifications_locked takes them out again when the link ends.
    void mark_notifying(const std::string& char_path) {
        std::lock_guard lock(mutex_);
        notifying_.insert(char_path);
    }
    // An empty filter lets all devices through, see passes_filter_locked.
    void set_scan_filter(const std::string& adapter_path, std::vector<Uuid> filter) {
        std::lock_guard lock(mutex_);
        scan_filters_[adapter_path] = std::move(filter);
    }
    // Waits until `done` holds for the object (false: gone or timed out).
    asio::awaitable<bool> wait_for(std::string path, std::function<bool(const Interfaces*)> done,
                                   std::chrono::milliseconds timeout);

    asio::strand<asio::io_context::executor_type>& strand() { return strand_; }
    sd_bus* raw() { return bus_; }  // strand only
    void pump();

private:
    // The pointer goes into objects_: use it while mutex_ is held and the entry exists.
    const Props* find_locked(const std::string& path, const char* iface) const {
        auto it = objects_.find(path);
        if (it == objects_.end()) return nullptr;
        auto jt = it->second.find(iface);
        return jt == it->second.end() ? nullptr : &jt->second;
    }

    // strand
    bool open();
    void arm();
    // C callbacks with the raw Bus as userdata. They run inside sd_bus_process, so on the strand,
    // and mutex_ is free when they start.
    static int on_name_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int on_interfaces_added(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int on_interfaces_removed(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int on_properties_changed(sd_bus_message* m, void* userdata, sd_bus_error*);
    bool from_owner(sd_bus_message* m) const;
    void load_objects();
    asio::awaitable<CallResult<Objects>> get_managed_objects();

    // mutex_ held
    void emit_locked(const std::string& adapter_path, CentralEvent e);
    void emit_all_locked(CentralEvent e);
    void drop_owner_locked();
    void device_added_locked(const std::string& path, const Props& dev, bool known_before);
    void device_changed_locked(const std::string& path, const Props& dev, const Props& changed);
    void device_gone_locked(const std::string& path, const Props& dev);
    void close_notifications_locked(const std::string& device_path);
    bool passes_filter_locked(const std::string& adapter_path, const Props& dev) const;
    void check_watches_locked(const std::string& path);
    std::optional<Uuid> id_of_locked(const std::string& path, const Props& dev) const;
    // One step up the path: two steps lead from a characteristic to its device, one from a device
    // to its adapter.
    static std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

    // Must be declared ahead of fd_ and timer_: members are built in this order, and both take the
    // strand as executor so that their handlers run on it.
    asio::strand<asio::io_context::executor_type> strand_;
    // A duplicate of sd-bus's descriptor that is just waited on; reading and writing stay with
    // sd-bus.
    asio::posix::stream_descriptor fd_;
    asio::steady_timer timer_;
    sd_bus* bus_ = nullptr;
    // These two tell whether a wait on fd_ is outstanding, so repeated arm calls do not stack up
    // waits.
    bool reading_ = false;
    bool writing_ = false;
    // Set by pump when sd_bus_process fails; from then on call answers with an error without
    // sending.
    bool broken_ = false;

    rt::AsyncMutex init_lock_;
    bool initialised_ = false;  // init_lock_ held
    bool opened_ = false;       // init_lock_ held
    // Written by open on the strand; init reads it after the oneshot answer, so the write is
    // complete by then.
    Status init_status_ = ok_status();

    mutable std::mutex mutex_;
    // Signals carry the sender's unique name, not org.bluez, so from_owner needs this one to
    // compare with.
    std::string owner_;  // unique name of org.bluez, empty when none
    bool loaded_ = false;  // the owner's tree is in the cache
    Objects objects_;
    std::vector<std::shared_ptr<EventFeed>> event_sinks_;
    // Keyed by device path. The sinks of a device are closed and erased together when it
    // disconnects or goes away.
    std::map<std::string, std::vector<NotificationSink>> notification_sinks_;
    // Object paths of the characteristics that subscribe has started.
    std::set<std::string> notifying_;
    std::map<std::string, std::vector<Uuid>> scan_filters_;
    std::vector<PropertyWatch> watches_;
};

// Gives up the wait identified by w. False means the waiter was already taken, so the result is on
// its way and the slot is left to the reply callback.
template <typename T>
bool PendingCall<T>::withdraw(const void* w) {
    {
        std::lock_guard lock(mutex);
        if (!waiter || waiter.get() != w) return false;
        waiter.reset();
    }
    if (auto b = bus.lock()) {
        // The slot belongs to the strand, so its release is posted there, and the lambda keeps the
        // call alive until then. unref returns null; storing that turns a second release into a
        // no-op.
        asio::post(b->strand(), [self = this->shared_from_this()] {
            if (self->slot) self->slot = sd_bus_slot_unref(self->slot);
        });
    }
    return true;
}

// ---- the pump ---------------------------------------------------------------------

bool Bus::open() {
    // Honours DBUS_SYSTEM_BUS_ADDRESS.
    int r = sd_bus_open_system(&bus_);
    if (r < 0) {
        bus_ = nullptr;
        init_status_ = Error(fmt::format("Failed to connect to the system bus: {}", errno_text(r)));
        return false;
    }
    // asio closes the descriptor it is given, so it gets a duplicate and sd-bus keeps its own. A
    // negative fd from sd-bus takes the same error path as a failed dup.
    const int fd = sd_bus_get_fd(bus_);
    const int mine = fd < 0 ? -1 : ::dup(fd);
    if (mine < 0) {
        init_status_ = Error("Failed to watch the system bus connection");
        // Returns null, so bus_ again shows that there is no connection.
        bus_ = sd_bus_flush_close_unref(bus_);
        return false;
    }
    fd_.assign(mine);
    return true;
}

// Lets sd-bus do the work that is ready, which runs the signal handlers and reply callbacks. It
// has to loop until 0 before arming: messages already read into sd-bus's buffer would not make the
// descriptor readable again.
void Bus::pump() {
    if (!bus_ || broken_) return;
    for (;;) {
        const int r = sd_bus_process(bus_, nullptr);
        if (r < 0) {
            log::warn(lt::ble_lib, "D-Bus connection lost: {}", errno_text(r));
            // Without the bus nothing is known about BlueZ any more: drop_owner_locked reports
            // links as down, ends streams and answers waiting wait_for calls. The return skips
            // arm, so pumping stops here.
            broken_ = true;
            std::lock_guard lock(mutex_);
            drop_owner_locked();
            return;
        }
        if (r == 0) break;
    }
    arm();
}

// Asks sd-bus what it is waiting for and sets the matching waits. It must follow a pump and a send
// alike, since a new call can leave unsent output or bring an earlier timeout.
void Bus::arm() {
    const int ev = sd_bus_get_events(bus_);
    if (ev < 0) return;
    auto self = shared_from_this();
    if (!reading_) {
        reading_ = true;
        fd_.async_wait(asio::posix::descriptor_base::wait_read, [self](std::error_code ec) {
            self->reading_ = false;
            if (!ec) self->pump();
        });
    }
    // Awaited just while output is pending: a socket is writable most of the time, so an
    // unconditional wait would spin.
    if ((ev & POLLOUT) && !writing_) {
        writing_ = true;
        fd_.async_wait(asio::posix::descriptor_base::wait_write, [self](std::error_code ec) {
            self->writing_ = false;
            if (!ec) self->pump();
        });
    }
    // sd-bus gives an absolute CLOCK_MONOTONIC time in microseconds, the clock behind steady_clock
    // on Linux, so it converts directly: 5,000,000 is the point 5 s on that clock. UINT64_MAX
    // means no timeout. A new expiry cancels the previous wait, whose handler then sees an error
    // and does nothing.
    std::uint64_t usec = 0;
    if (sd_bus_get_timeout(bus_, &usec) >= 0 && usec != UINT64_MAX) {
        timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::microseconds(usec)));
        timer_.async_wait([self](std::error_code ec) {
            if (!ec) self->pump();
        });
    } else {
        timer_.cancel();
    }
}

// Sends one method call and resumes the caller with the parsed reply or a CallError. The waiter is
// stored first; then the strand builds and sends the message and later handles the reply. Failures
// to build or send complete the waiter too, so the caller is not left hanging.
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
                std::lock_guard lock(pc->mutex);
                pc->waiter = std::move(w);
            }
            asio::post(self->strand_, [self, pc, dest, path, iface, member, append] {
                // Checked here on the strand, as the connection can break between the caller's
                // co_await and this point.
                if (!self->bus_ || self->broken_) {
                    pc->complete(CallError{"", "D-Bus connection unavailable"});
                    return;
                }
                sd_bus_message* m = nullptr;
                int r = sd_bus_message_new_method_call(self->bus_, &m, dest.c_str(), path.c_str(), iface.c_str(),
                                                       member.c_str());
                if (r >= 0 && append) r = append(m);
                if (r < 0) {
                    // m may still be null, which unref accepts.
                    sd_bus_message_unref(m);
                    pc->complete(CallError{"", fmt::format("Failed to build {} call: {}", member, errno_text(r))});
                    return;
                }
                // The C callback takes a raw pointer, so a heap shared_ptr carries a strong
                // reference. The slot's destroy callback deletes it, or the error path below if
                // the send fails.
                auto* holder = new std::shared_ptr<PendingCall<T>>(pc);
                // The final 0 asks for sd-bus's default timeout; a call that times out comes back
                // through the same callback as an error reply.
                r = sd_bus_call_async(
                    self->bus_, &pc->slot, m,
                    [](sd_bus_message* reply, void* ud, sd_bus_error*) -> int {
                        // A copy, so the call outlives the holder during this callback and the
                        // posted release.
                        std::shared_ptr<PendingCall<T>> call = *static_cast<std::shared_ptr<PendingCall<T>>*>(ud);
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
                // sd-bus holds its own reference to a message it has accepted, so ours is dropped
                // in both outcomes.
                sd_bus_message_unref(m);
                if (r < 0) {
                    delete holder;
                    pc->complete(CallError{"", fmt::format("Failed to send {} call: {}", member, errno_text(r))});
                    return;
                }
                // From here the holder's life is tied to the slot, so a reply and a withdrawal
                // free it the same way. Set after the error path, which deletes the holder itself.
                sd_bus_slot_set_destroy_callback(
                    pc->slot, [](void* ud) { delete static_cast<std::shared_ptr<PendingCall<T>>*>(ud); });
                self->arm();
            });
        });
    co_return co_await std::move(wait);
}

// ---- start-up -----------------------------------------------------------------------

asio::awaitable<Status> Bus::init() {
    // Opens the connection once, then loads BlueZ's tree if the cache does not have it. A failed
    // open is remembered and returned to later callers. A missing BlueZ is no error: the status is
    // ok, the cache stays empty and the next call asks again.
    auto guard = co_await init_lock_.lock();
    if (!initialised_) {
        initialised_ = true;
        auto self = shared_from_this();
        // Matches first, then the owner, then the objects: nothing is missed
        // in between, and changes of paths not loaded yet are dropped.
        auto [tx, rx] = rt::oneshot<bool>();
        asio::post(strand_, [self, tx = std::move(tx)]() mutable {
            if (!self->open()) {
                tx.send(false);
                return;
            }
            // With a null slot pointer a match belongs to the bus and lasts as long as it does.
            sd_bus_match_signal_async(self->bus_, nullptr, kBusDriver, "/org/freedesktop/DBus", kBusDriver,
                                      "NameOwnerChanged", on_name_owner_changed, nullptr, self.get());
            sd_bus_match_signal_async(self->bus_, nullptr, kBluez, nullptr, "org.freedesktop.DBus.ObjectManager",
                                      "InterfacesAdded", on_interfaces_added, nullptr, self.get());
            sd_bus_match_signal_async(self->bus_, nullptr, kBluez, nullptr, "org.freedesktop.DBus.ObjectManager",
                                      "InterfacesRemoved", on_interfaces_removed, nullptr, self.get());
            sd_bus_match_signal_async(self->bus_, nullptr, kBluez, nullptr, "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged", on_properties_changed, nullptr, self.get());
            self->arm();
            tx.send(true);
        });
        auto got = co_await rx.recv();
        opened_ = got && *got;
    }
    if (!opened_) co_return init_status_;
    bool loaded = false;
    {
        std::lock_guard lock(mutex_);
        loaded = loaded_;
    }
    // load_objects sets loaded_ too, so a BlueZ that started later may need no request here.
    if (loaded) co_return init_status_;
    // First call, or the tree could not be had before: ask again (the
    // matches stay).
    auto owner = co_await call<std::string>(
        kBusDriver, "/org/freedesktop/DBus", kBusDriver, "GetNameOwner",
        [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kBluez); },
        [](sd_bus_message* m) -> CallResult<std::string> {
            const char* s = nullptr;
            if (sd_bus_message_read(m, "s", &s) < 0) return CallError{"", "bad GetNameOwner reply"};
            return std::string(s);
        });
    if (auto* name = std::get_if<std::string>(&owner)) {
        {
            std::lock_guard lock(mutex_);
            // Stored before the tree is requested: from_owner rejects signals while owner_ is
            // empty, so objects added while the reply is on its way would be missed.
            owner_ = *name;
        }
        auto objs = co_await get_managed_objects();
        if (auto* o = std::get_if<Objects>(&objs)) {
            std::lock_guard lock(mutex_);
            // This load raises no events, unlike load_objects after an owner change.
            for (auto& [path, ifs] : *o) objects_[path] = std::move(ifs);
            loaded_ = true;
        }
    }
    co_return init_status_;
}

asio::awaitable<CallResult<Objects>> Bus::get_managed_objects() {
    return call<Objects>(kBluez, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", {},
                         [](sd_bus_message* m) -> CallResult<Objects> {
                             Objects o;
                             if (read_objects(m, o) < 0) return CallError{"", "bad GetManagedObjects reply"};
                             return o;
                         });
}

// After an owner change: the new owner's tree replaces the cache.
void Bus::load_objects() {
    // Spawned rather than awaited: the caller is a signal handler on the strand, which has to
    // return before the reply can be processed.
    auto self = shared_from_this();
    rt::runtime_spawn([self]() -> asio::awaitable<void> {
        auto objs = co_await self->get_managed_objects();
        auto* o = std::get_if<Objects>(&objs);
        if (!o) co_return;
        std::lock_guard lock(self->mutex_);
        self->loaded_ = true;
        for (auto& [path, ifs] : *o) {
            // Read before the overwrite. InterfacesAdded may have brought the device in while the
            // reply was on its way; its event is then Updated instead of Discovered.
            const bool known = self->objects_.count(path) && self->objects_[path].count(kDeviceIface);
            self->objects_[path] = std::move(ifs);
            if (auto* a = self->find_locked(path, kAdapterIface)) {
                CentralEvent e;
                e.kind = CentralEvent::Kind::StateUpdate;
                e.state = get_bool(*a, "Powered") ? BleAdapterState::PoweredOn : BleAdapterState::PoweredOff;
                self->emit_locked(path, e);
            }
            if (auto* d = self->find_locked(path, kDeviceIface)) self->device_added_locked(path, *d, known);
        }
    });
}

// ---- signals ------------------------------------------------------------------------

bool Bus::from_owner(sd_bus_message* m) const {
    // Takes mutex_ itself, so handlers must call it before they lock. An empty owner_ matches
    // nobody, which drops signals until a name has been stored.
    const char* sender = sd_bus_message_get_sender(m);
    std::lock_guard lock(mutex_);
    return sender && !owner_.empty() && owner_ == sender;
}

int Bus::on_name_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Bus*>(userdata);
    const char* sender = sd_bus_message_get_sender(m);
    if (!sender || std::strcmp(sender, kBusDriver) != 0) return 0;
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (std::strcmp(name, kBluez) != 0) return 0;
    {
        std::lock_guard lock(self->mutex_);
        // init may have stored the same name already; what it has loaded must then stay.
        if (self->owner_ == new_owner) return 0;
        // The order matters: drop_owner_locked clears owner_, so the new name is stored after it.
        if (!self->owner_.empty()) self->drop_owner_locked();
        self->owner_ = new_owner;
    }
    // An empty new owner means BlueZ has left the bus and there is nothing to load. load_objects
    // is called with mutex_ released.
    if (*new_owner) self->load_objects();
    return 0;
}

// Merges the new interfaces into the cached object, creating it if needed, and then reports an
// adapter's power state or a device. Cached interfaces that the signal does not name stay as they
// are.
int Bus::on_interfaces_added(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Bus*>(userdata);
    if (!self->from_owner(m)) return 0;
    const char* path = nullptr;
    if (sd_bus_message_read_basic(m, 'o', &path) < 0) return 0;
    Interfaces added;
    if (read_interfaces(m, added) < 0) return 0;
    std::lock_guard lock(self->mutex_);
    Interfaces& ifs = self->objects_[path];
    // Taken before the merge, which would make the device look known in each case.
    const bool device_known = ifs.count(kDeviceIface) > 0;
    for (auto& [name, props] : added) ifs[name] = std::move(props);
    // The loop moved the property maps out of added, but the keys are still there and tell what
    // the signal brought.
    if (added.count(kAdapterIface)) {
        CentralEvent e;
        e.kind = CentralEvent::Kind::StateUpdate;
        e.state = get_bool(ifs[kAdapterIface], "Powered") ? BleAdapterState::PoweredOn : BleAdapterState::PoweredOff;
        self->emit_locked(path, e);
    }
    if (added.count(kDeviceIface)) self->device_added_locked(path, ifs[kDeviceIface], device_known);
    self->check_watches_locked(path);
    return 0;
}

// A removed interface is reported while its properties are still cached, then erased:
// device_gone_locked needs them for the id and the last Connected value. An object with no
// interfaces left disappears, and its watches are answered with false.
int Bus::on_interfaces_removed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Bus*>(userdata);
    if (!self->from_owner(m)) return 0;
    const char* path = nullptr;
    if (sd_bus_message_read_basic(m, 'o', &path) < 0) return 0;
    char** names = nullptr;
    if (sd_bus_message_read_strv(m, &names) < 0) return 0;
    std::vector<std::string> removed;
    for (char** p = names; p && *p; ++p) {
        removed.emplace_back(*p);
        free(*p);
    }
    free(names);
    std::lock_guard lock(self->mutex_);
    auto it = self->objects_.find(path);
    if (it == self->objects_.end()) return 0;
    for (const auto& name : removed) {
        auto jt = it->second.find(name);
        if (jt == it->second.end()) continue;
        if (name == kAdapterIface) {
            CentralEvent e;
            e.kind = CentralEvent::Kind::StateUpdate;
            e.state = BleAdapterState::Unknown;
            self->emit_locked(path, e);
        } else if (name == kDeviceIface) {
            self->device_gone_locked(path, jt->second);
        }
        it->second.erase(jt);
    }
    if (it->second.empty()) self->objects_.erase(it);
    // Matters when path is a characteristic: a later object at the same path has to be subscribed
    // anew before its values pass.
    self->notifying_.erase(path);
    self->check_watches_locked(path);
    return 0;
}

// Folds the changed properties into the cache, then reports by interface: adapter power, device
// changes, characteristic values or battery level.
int Bus::on_properties_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // A notification's receive stamp: the message as it comes off the bus.
    const auto received = std::chrono::steady_clock::now();
    auto* self = static_cast<Bus*>(userdata);
    if (!self->from_owner(m)) return 0;
    const char* path = sd_bus_message_get_path(m);
    const char* iface = nullptr;
    if (!path || sd_bus_message_read_basic(m, 's', &iface) < 0) return 0;
    Props changed;
    if (read_props(m, changed) < 0) return 0;
    char** invalidated = nullptr;
    if (sd_bus_message_read_strv(m, &invalidated) >= 0) {
        for (char** p = invalidated; p && *p; ++p) free(*p);
        free(invalidated);
    }
    std::lock_guard lock(self->mutex_);
    auto it = self->objects_.find(path);
    // Changes of objects not known yet are dropped: their full state comes
    // with InterfacesAdded or GetManagedObjects.
    if (it == self->objects_.end()) return 0;
    auto jt = it->second.find(iface);
    if (jt == it->second.end()) return 0;
    Props& props = jt->second;
    // Copied, not moved: changed is needed below to see what this signal carried.
    for (auto& [k, v] : changed) props[k] = v;
    const std::string name = iface;
    if (name == kAdapterIface && changed.count("Powered")) {
        CentralEvent e;
        e.kind = CentralEvent::Kind::StateUpdate;
        e.state = get_bool(props, "Powered") ? BleAdapterState::PoweredOn : BleAdapterState::PoweredOff;
        self->emit_locked(path, e);
    } else if (name == kDeviceIface) {
        self->device_changed_locked(path, props, changed);
    } else if (name == kCharIface && changed.count("Value") && self->notifying_.count(path)) {
        // A characteristic's parent is its service and the service's parent is the device:
        // ".../dev_X/service0010/char0011" gives ".../dev_X".
        const std::string device = parent_of(parent_of(path));
        auto uuid = get<std::string>(props, "UUID");
        auto value = get<Bytes>(changed, "Value");
        auto sinks = self->notification_sinks_.find(device);
        if (uuid && value && sinks != self->notification_sinks_.end()) {
            if (auto u = Uuid::parse(*uuid)) {
                for (auto& sink : sinks->second) sink.offer(Notification{*u, *value, {}, received});
            }
        }
    } else if (name == kBatteryIface && changed.count("Percentage")) {
        // BlueZ can show a device's battery as Battery1 without exporting the Battery Level
        // characteristic. The percentage then goes out as a one-byte notification of that
        // characteristic: 80 becomes 0x50. If the characteristic is exported below the device,
        // nothing is sent here, so listeners do not get the level twice.
        auto sinks = self->notification_sinks_.find(path);
        auto pct = get_int(props, "Percentage");
        bool exported = false;
        for (auto& [p, ifs] : self->objects_) {
            if (p.rfind(std::string(path) + "/", 0) != 0) continue;
            auto c = ifs.find(kCharIface);
            if (c == ifs.end()) continue;
            auto u = get<std::string>(c->second, "UUID");
            if (u && Uuid::parse(*u) == kBatteryLevelUuid) exported = true;
        }
        if (pct && !exported && sinks != self->notification_sinks_.end()) {
            for (auto& sink : sinks->second)
                sink.offer(Notification{kBatteryLevelUuid, Bytes{static_cast<std::uint8_t>(*pct)}, {}});
        }
    }
    self->check_watches_locked(path);
    return 0;
}

// ---- events -------------------------------------------------------------------------

void Bus::emit_locked(const std::string& adapter_path, CentralEvent e) {
    // Closed feeds leave event_sinks_ here. That check comes before the path comparison, so a
    // closed feed goes even if it belongs to another adapter.
    for (auto it = event_sinks_.begin(); it != event_sinks_.end();) {
        if ((*it)->is_closed()) {
            it = event_sinks_.erase(it);
            continue;
        }
        if ((*it)->adapter_path() == adapter_path) (*it)->push(e);
        ++it;
    }
}

void Bus::emit_all_locked(CentralEvent e) {
    // Ignores the adapter path: the state concerns BlueZ as a whole, and the cached adapters are
    // already cleared at this point.
    for (auto& feed : event_sinks_) feed->push(e);
}

// Starts while objects_ is still filled, since the Disconnected events of connected devices are
// made from cached properties. Those go out before the Unknown state.
void Bus::drop_owner_locked() {
    // org.bluez is gone: its objects with it, the links too.
    for (auto& [path, ifs] : objects_) {
        auto d = ifs.find(kDeviceIface);
        if (d != ifs.end()) device_gone_locked(path, d->second);
    }
    objects_.clear();
    notifying_.clear();
    owner_.clear();
    loaded_ = false;
    CentralEvent e;
    e.kind = CentralEvent::Kind::StateUpdate;
    e.state = BleAdapterState::Unknown;
    emit_all_locked(e);
    // The watched objects are gone, so waiters get their answer now instead of running into the
    // timeout.
    for (auto& w : watches_) w.tx.send(false);
    watches_.clear();
}

// The id is the device's Bluetooth address packed into a UUID. The Address property is preferred;
// if it is absent or malformed, the address is taken from the object path, after the 5 characters
// of "/dev_", with underscores turned into colons.
std::optional<Uuid> Bus::id_of_locked(const std::string& path, const Props& dev) const {
    if (auto* a = get<std::string>(dev, "Address"))
        if (auto id = id_of_address(*a)) return id;
    const auto pos = path.rfind("/dev_");
    if (pos == std::string::npos) return std::nullopt;
    std::string addr = path.substr(pos + 5);
    std::replace(addr.begin(), addr.end(), '_', ':');
    return id_of_address(addr);
}

bool Bus::passes_filter_locked(const std::string& adapter_path, const Props& dev) const {
    // BlueZ merges the filters of all its clients: drop what ours excludes.
    auto f = scan_filters_.find(adapter_path);
    if (f == scan_filters_.end() || f->second.empty()) return true;
    const auto* uuids = get<std::vector<std::string>>(dev, "UUIDs");
    // A device that has reported no service UUIDs cannot match a set filter yet. When its
    // properties change later, device_changed_locked tests it again. One matching UUID is enough.
    if (!uuids) return false;
    for (const auto& s : *uuids) {
        auto u = Uuid::parse(s);
        if (u && std::find(f->second.begin(), f->second.end(), *u) != f->second.end()) return true;
    }
    return false;
}

// known_before just selects the kind of event. A device without a usable id or outside the scan
// filter raises none, though it stays in the cache.
void Bus::device_added_locked(const std::string& path, const Props& dev, bool known_before) {
    auto id = id_of_locked(path, dev);
    if (!id) return;
    const std::string adapter = parent_of(path);
    if (!passes_filter_locked(adapter, dev)) return;
    CentralEvent e;
    e.kind = known_before ? CentralEvent::Kind::Updated : CentralEvent::Kind::Discovered;
    e.id = *id;
    emit_locked(adapter, e);
}

// dev is the merged state, changed what this signal brought; one signal can raise several events.
// For a device that passes the filter, RSSI gives Updated and then Rssi, ManufacturerData alone
// gives ManufacturerData, and Paired alone gives none.
void Bus::device_changed_locked(const std::string& path, const Props& dev, const Props& changed) {
    auto id = id_of_locked(path, dev);
    if (!id) return;
    const std::string adapter = parent_of(path);
    auto event = [&](CentralEvent::Kind k) {
        CentralEvent e;
        e.kind = k;
        e.id = *id;
        return e;
    };
    if (auto it = changed.find("Connected"); it != changed.end()) {
        const bool up = std::holds_alternative<bool>(it->second) && std::get<bool>(it->second);
        // Closed before the event goes out, so whoever handles Disconnected finds the old streams
        // ended.
        if (!up) close_notifications_locked(path);
        emit_locked(adapter, event(up ? CentralEvent::Kind::Connected : CentralEvent::Kind::Disconnected));
    }
    // The change to true counts; falling back to false raises nothing.
    if (auto it = changed.find("ServicesResolved"); it != changed.end() && get_bool(changed, "ServicesResolved"))
        emit_locked(adapter, event(CentralEvent::Kind::ServicesChanged));
    // Link state and advertised data have events of their own; anything
    // else the device reports (RSSI, name, services, ...) is an update.
    static const std::set<std::string> kNotUpdates = {"Connected", "ServicesResolved", "Paired", "Trusted",
                                                      "Bonded", "Blocked", "ManufacturerData", "ServiceData"};
    bool updated = false;
    for (auto& [k, v] : changed)
        if (!kNotUpdates.count(k)) updated = true;
    // The link events above also go out for devices outside the scan filter, since a connected
    // device need not match it. The events below do not.
    if (!passes_filter_locked(adapter, dev)) return;
    if (updated) emit_locked(adapter, event(CentralEvent::Kind::Updated));
    if (changed.count("ManufacturerData")) emit_locked(adapter, event(CentralEvent::Kind::ManufacturerData));
    if (changed.count("ServiceData")) emit_locked(adapter, event(CentralEvent::Kind::ServiceData));
    // Carries the list from the signal, without entries that do not parse.
    if (auto* u = get<std::vector<std::string>>(changed, "UUIDs")) {
        auto e = event(CentralEvent::Kind::Services);
        for (auto& s : *u)
            if (auto p = Uuid::parse(s)) e.services.push_back(*p);
        emit_locked(adapter, e);
    }
    if (changed.count("RSSI")) emit_locked(adapter, event(CentralEvent::Kind::Rssi));
}

// If Connected = false came in earlier, the cache already says so and no second Disconnected is
// sent.
void Bus::device_gone_locked(const std::string& path, const Props& dev) {
    close_notifications_locked(path);
    if (!get_bool(dev, "Connected")) return;
    if (auto id = id_of_locked(path, dev)) {
        CentralEvent e;
        e.kind = CentralEvent::Kind::Disconnected;
        e.id = *id;
        emit_locked(parent_of(path), e);
    }
}

// Ends the device's open streams and forgets them. The characteristics below it lose their
// notifying mark, so after a reconnect subscribe has to be called again before values flow.
void Bus::close_notifications_locked(const std::string& device_path) {
    auto it = notification_sinks_.find(device_path);
    if (it != notification_sinks_.end()) {
        for (auto& sink : it->second) sink.close();
        notification_sinks_.erase(it);
    }
    // rfind from position 0 is a starts-with test, and the slash keeps longer names out: "/a/b/"
    // matches "/a/b/c" but not "/a/bc".
    const std::string prefix = device_path + "/";
    for (auto n = notifying_.begin(); n != notifying_.end();) {
        if (n->rfind(prefix, 0) == 0)
            n = notifying_.erase(n);
        else
            ++n;
    }
}

// Answers the watches on path. A closed tx means its wait_for has stopped waiting; such entries
// are removed here whatever their path.
void Bus::check_watches_locked(const std::string& path) {
    for (auto it = watches_.begin(); it != watches_.end();) {
        if (it->tx.is_closed()) {
            it = watches_.erase(it);
            continue;
        }
        if (it->path != path) {
            ++it;
            continue;
        }
        auto obj = objects_.find(path);
        const Interfaces* ifs = obj == objects_.end() ? nullptr : &obj->second;
        // The null test comes first, so done gets an existing object. The answer is true when the
        // condition holds and false when the object is gone.
        if (!ifs || it->done(ifs)) {
            it->tx.send(ifs != nullptr);
            it = watches_.erase(it);
        } else {
            ++it;
        }
    }
}

asio::awaitable<bool> Bus::wait_for(std::string path, std::function<bool(const Interfaces*)> done,
                                    std::chrono::milliseconds timeout) {
    // Test and registration share one lock, so no signal can change the object in between and go
    // unnoticed. done runs under mutex_, here and in check_watches_locked: it must not call back
    // into the Bus.
    auto [tx, rx] = rt::oneshot<bool>();
    {
        std::lock_guard lock(mutex_);
        auto obj = objects_.find(path);
        if (obj == objects_.end()) co_return false;
        if (done(&obj->second)) co_return true;
        watches_.push_back({path, std::move(done), std::move(tx)});
    }
    auto got = co_await rt::with_timeout(rx.recv(), timeout);
    // True needs three things: an answer before the timeout, a value actually sent, and that value
    // being true.
    co_return got && *got && **got;
}

std::vector<Characteristic> Bus::characteristics(const std::string& device_path) {
    std::lock_guard lock(mutex_);
    std::vector<Characteristic> out;
    const std::string prefix = device_path + "/";
    // In the sorted map the paths with this prefix lie side by side, so the walk begins at the
    // first and stops at the first that differs.
    for (auto it = objects_.lower_bound(prefix); it != objects_.end() && it->first.rfind(prefix, 0) == 0; ++it) {
        auto c = it->second.find(kCharIface);
        if (c == it->second.end()) continue;
        const auto* uuid = get<std::string>(c->second, "UUID");
        const auto* service = get<std::string>(c->second, "Service");
        if (!uuid || !service) continue;
        // Service holds the path of the parent service, whose UUID is looked up in the cache.
        // Without it, or with a UUID that does not parse, the characteristic is left out.
        const Props* s = find_locked(*service, kServiceIface);
        const auto* suuid = s ? get<std::string>(*s, "UUID") : nullptr;
        if (!suuid) continue;
        auto u = Uuid::parse(*uuid);
        auto su = Uuid::parse(*suuid);
        if (!u || !su) continue;
        const auto* flags = get<std::vector<std::string>>(c->second, "Flags");
        // The object path becomes the handle by which subscribe, read, write and mtu address the
        // characteristic. Missing Flags give no property bits.
        out.push_back(Characteristic{*u, *su, flags ? property_bits(*flags) : std::uint8_t{0}, it->first});
    }
    std::sort(out.begin(), out.end());
    return out;
}

// ---- the client objects -------------------------------------------------------------------

Error call_error(const CallResult<Done>& r) { return std::get<CallError>(r).to_error(); }

// A device known by its path. Queries read the cache and are as fresh as the last signal; actions
// are D-Bus calls awaited to their reply. It keeps no link state, so two objects for one device
// behave alike.
class BluezPeripheral final : public Peripheral {
public:
    BluezPeripheral(std::shared_ptr<Bus> bus, std::string path, Uuid id)
        : bus_(std::move(bus)), path_(std::move(path)), id_(id) {}

    Uuid id() const override { return id_; }

    asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() override {
        auto dev = bus_->props(path_, kDeviceIface);
        if (!dev) co_return Error(not_found());
        PeripheralProperties p;
        if (auto* n = get<std::string>(*dev, "Name")) p.local_name = *n;
        if (auto r = get_int(*dev, "RSSI")) p.rssi = static_cast<std::int16_t>(*r);
        if (auto* u = get<std::vector<std::string>>(*dev, "UUIDs"))
            for (auto& s : *u)
                if (auto x = Uuid::parse(s)) p.services.push_back(*x);
        co_return std::optional<PeripheralProperties>(std::move(p));
    }

    asio::awaitable<Status> connect() override {
        auto r = co_await bus_->call_void(path_, kDeviceIface, "Connect");
        // A device that is already connected counts as success.
        if (auto* e = std::get_if<CallError>(&r); e && e->name != "org.bluez.Error.AlreadyConnected")
            co_return e->to_error();
        co_return ok_status();
    }

    asio::awaitable<Status> disconnect() override {
        auto r = co_await bus_->call_void(path_, kDeviceIface, "Disconnect");
        if (std::holds_alternative<CallError>(r)) co_return call_error(r);
        co_return ok_status();
    }

    asio::awaitable<Result<bool>> is_connected() override {
        auto dev = bus_->props(path_, kDeviceIface);
        if (!dev) co_return Error(not_found());
        co_return get_bool(*dev, "Connected");
    }

    asio::awaitable<Status> discover_services() override {
        auto dev = bus_->props(path_, kDeviceIface);
        if (!dev) co_return Error(not_found());
        if (!get_bool(*dev, "Connected")) co_return Error("Not connected");
        // BlueZ discovers services by itself after connecting, so this just waits for the result.
        // The condition also ends the wait when the link or the Device1 interface is lost, instead
        // of sitting out the 10 s.
        const bool resolved = co_await bus_->wait_for(
            path_,
            [](const Interfaces* ifs) {
                auto d = ifs->find(kDeviceIface);
                return d == ifs->end() || !get_bool(d->second, "Connected") ||
                       get_bool(d->second, "ServicesResolved");
            },
            kServicesResolvedTimeout);
        // The condition is met by a lost link too, so resolved alone proves nothing and the state
        // is read afresh.
        auto now = bus_->props(path_, kDeviceIface);
        if (!resolved || !now || !get_bool(*now, "Connected") || !get_bool(*now, "ServicesResolved"))
            co_return Error(resolved ? "Not connected" : "Timed out waiting for services to be resolved");
        co_return ok_status();
    }

    std::vector<Characteristic> characteristics() override { return bus_->characteristics(path_); }

    asio::awaitable<Status> subscribe(const Characteristic& c) override {
        auto r = co_await bus_->call_void(c.handle, kCharIface, "StartNotify");
        if (auto* e = std::get_if<CallError>(&r)) {
            // Already notifying (for this client or another) is what we want.
            const bool already = e->name == "org.bluez.Error.InProgress" ||
                                 e->message.find("lready notifying") != std::string::npos;
            // The text is matched without its first letter, so "Already" and "already" both count.
            if (!already) co_return e->to_error();
        }
        // Also reached when notifying was already on; without the mark on_properties_changed would
        // drop the values.
        bus_->mark_notifying(c.handle);
        co_return ok_status();
    }

    asio::awaitable<Result<Bytes>> read(const Characteristic& c) override {
        // ReadValue takes an options dictionary, sent here with 0 entries. The bytes are copied
        // while the reply is valid, and an empty value gives an empty Bytes.
        auto r = co_await bus_->call<Bytes>(
            kBluez, c.handle, kCharIface, "ReadValue",
            [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 0); },
            [](sd_bus_message* m) -> CallResult<Bytes> {
                const void* p = nullptr;
                std::size_t n = 0;
                if (sd_bus_message_read_array(m, 'y', &p, &n) < 0) return CallError{"", "bad ReadValue reply"};
                const auto* b = static_cast<const std::uint8_t*>(p);
                return Bytes(b, b + (p ? n : 0));
            });
        if (auto* e = std::get_if<CallError>(&r)) co_return e->to_error();
        co_return std::get<Bytes>(std::move(r));
    }

    asio::awaitable<Status> write(const Characteristic& c, Bytes data, WriteType type) override {
        // BlueZ's names for the two kinds of write: the device acknowledges a request but not a
        // command. The D-Bus reply is awaited in both cases.
        const char* kind = type == WriteType::WithoutResponse ? "command" : "request";
        // g++ 12: see suspend().
        Append append = [data = std::move(data), kind](sd_bus_message* m) {
            int r = sd_bus_message_append_array(m, 'y', data.data(), data.size());
            if (r < 0) return r;
            return sd_bus_message_append(m, "a{sv}", 1, "type", "s", kind);
        };
        auto r = co_await bus_->call_void(c.handle, kCharIface, "WriteValue", std::move(append));
        if (std::holds_alternative<CallError>(r)) co_return call_error(r);
        co_return ok_status();
    }

    asio::awaitable<Result<NotificationStream>> notifications() override {
        // The stream ends with the current connection, so a reconnect needs a new one.
        auto rx = bus_->subscribe_notifications(path_);
        if (!rx) co_return Error("Not connected");
        co_return std::move(*rx);
    }

    std::optional<std::uint16_t> mtu(const Characteristic& c) override {
        auto dev = bus_->props(path_, kDeviceIface);
        if (!dev || !get_bool(*dev, "Connected")) return std::nullopt;
        auto ch = bus_->props(c.handle, kCharIface);
        if (!ch) return std::nullopt;
        // A missing property and a value of 0 or less both count as unknown.
        auto m = get_int(*ch, "MTU");
        if (!m || *m <= 0) return std::nullopt;
        return static_cast<std::uint16_t>(*m);
    }

    std::optional<std::uint8_t> platform_battery_level() override {
        // The same rule as in on_properties_changed: Battery1 steps in when the device does not
        // export Battery Level as a characteristic.
        for (auto& c : characteristics())
            if (c.uuid == kBatteryLevelUuid) return std::nullopt;
        auto b = bus_->props(path_, kBatteryIface);
        if (!b) return std::nullopt;
        auto pct = get_int(*b, "Percentage");
        if (!pct) return std::nullopt;
        return static_cast<std::uint8_t>(*pct);
    }

private:
    std::string not_found() const { return fmt::format("Device not found: {}", id_.to_string()); }

    std::shared_ptr<Bus> bus_;
    std::string path_;
    Uuid id_;
};

// An adapter known by its path. The object can outlast the adapter itself, so description and
// start_scan look the path up again and fail if it is gone.
class BluezAdapter final : public Adapter {
public:
    BluezAdapter(std::shared_ptr<Bus> bus, std::string path) : bus_(std::move(bus)), path_(std::move(path)) {}

    std::string debug_name() const override { return fmt::format("Adapter {{ object_path: {} }}", path_); }

    asio::awaitable<Result<std::string>> description() override {
        auto a = bus_->props(path_, kAdapterIface);
        if (!a) co_return Error(fmt::format("Adapter not found: {}", path_));
        const auto* addr = get<std::string>(*a, "Address");
        const auto* name = get<std::string>(*a, "Name");
        // The last path element comes first: "/org/bluez/hci0" with the name "lab" gives "hci0
        // (address, lab)". Without a name the comma goes too.
        co_return fmt::format("{} ({}{}{})", path_.substr(path_.rfind('/') + 1), addr ? *addr : "", name ? ", " : "",
                              name ? *name : "");
    }

    asio::awaitable<Result<EventStream>> events() override { co_return bus_->subscribe_events(path_); }

    asio::awaitable<Status> start_scan(std::vector<Uuid> services) override {
        if (!bus_->props(path_, kAdapterIface)) co_return Error(fmt::format("Adapter not found: {}", path_));
        // BlueZ keeps a client's last filter: set it every time, empty for
        // an unfiltered scan.
        std::vector<std::string> texts;
        for (auto& u : services) texts.push_back(u.to_string());
        // g++ 12: see suspend() (no capturing lambda inside the co_await).
        Append filter = [texts](sd_bus_message* m) {
            // Builds the a{sv} argument step by step because the UUID list has a variable length.
            // Transport "le" limits discovery to Low Energy.
            int r = sd_bus_message_open_container(m, 'a', "{sv}");
            if (r < 0) return r;
            if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0) return r;
            if ((r = sd_bus_message_append(m, "s", "UUIDs")) < 0) return r;
            if ((r = sd_bus_message_open_container(m, 'v', "as")) < 0) return r;
            if ((r = sd_bus_message_open_container(m, 'a', "s")) < 0) return r;
            for (auto& t : texts)
                if ((r = sd_bus_message_append(m, "s", t.c_str())) < 0) return r;
            // Closes the string array, the variant and the dict entry in that order; the outer
            // array stays open for Transport.
            if ((r = sd_bus_message_close_container(m)) < 0) return r;
            if ((r = sd_bus_message_close_container(m)) < 0) return r;
            if ((r = sd_bus_message_close_container(m)) < 0) return r;
            if ((r = sd_bus_message_append(m, "{sv}", "Transport", "s", "le")) < 0) return r;
            return sd_bus_message_close_container(m);
        };
        auto f = co_await bus_->call_void(path_, kAdapterIface, "SetDiscoveryFilter", std::move(filter));
        if (std::holds_alternative<CallError>(f)) co_return call_error(f);
        // Stored before StartDiscovery, because devices can be reported before its reply arrives
        // and passes_filter_locked must know the list by then.
        bus_->set_scan_filter(path_, services);
        auto r = co_await bus_->call_void(path_, kAdapterIface, "StartDiscovery");
        // InProgress means discovery is already running and counts as started. After another error
        // the filter is taken back, so it does not go on hiding devices.
        if (auto* e = std::get_if<CallError>(&r); e && e->name != "org.bluez.Error.InProgress") {
            bus_->set_scan_filter(path_, {});
            co_return e->to_error();
        }
        co_return ok_status();
    }

    asio::awaitable<Status> stop_scan() override {
        // Cleared first and whatever the call's outcome, so later device changes are no longer
        // filtered.
        bus_->set_scan_filter(path_, {});
        auto r = co_await bus_->call_void(path_, kAdapterIface, "StopDiscovery");
        if (std::holds_alternative<CallError>(r)) co_return call_error(r);
        co_return ok_status();
    }

    asio::awaitable<Result<std::shared_ptr<Peripheral>>> peripheral(const Uuid& id) override {
        // The path follows from the id, but the device must be in the cache as well: BlueZ has no
        // object to call for one it does not know.
        auto path = device_path(path_, id);
        if (!path || !bus_->props(*path, kDeviceIface))
            co_return Error(fmt::format("Device not found: {}", id.to_string()));
        co_return std::shared_ptr<Peripheral>(std::make_shared<BluezPeripheral>(bus_, *path, id));
    }

private:
    std::shared_ptr<Bus> bus_;
    std::string path_;
};

class BluezManager final : public Manager {
public:
    std::string debug_name() const override { return "Manager { bus: system (BlueZ) }"; }

    asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
        auto bus = Bus::instance();
        // Awaited on each call: the first opens the bus, later ones load the tree if it is still
        // missing. Without BlueZ the result is an empty list, not an error.
        Status st = co_await bus->init();
        if (!st) co_return st.error();
        std::vector<std::shared_ptr<Adapter>> out;
        for (auto& p : bus->adapter_paths()) out.push_back(std::make_shared<BluezAdapter>(bus, p));
        co_return out;
    }
};

}  // namespace

// Does not touch the bus yet; the first adapters call opens it.
std::shared_ptr<Manager> create_manager() { return std::make_shared<BluezManager>(); }

// The inverse of id_of_address: bytes 10 to 15 hold the address in printed order. A nonzero byte
// among the first ten means the UUID is not such an id and has no path. The digits are upper case,
// as in BlueZ's own paths.
std::optional<std::string> device_path(const std::string& adapter_path, const Uuid& id) {
    const auto& b = id.bytes();
    for (std::size_t i = 0; i < 10; ++i)
        if (b[i] != 0) return std::nullopt;
    return fmt::format("{}/dev_{:02X}_{:02X}_{:02X}_{:02X}_{:02X}_{:02X}", adapter_path, b[10], b[11], b[12], b[13],
                       b[14], b[15]);
}

// Accepts six hex pairs joined by colons, 6 * 2 + 5 = 17 characters, in upper or lower case. Bytes
// 0 to 9 of the id stay zero, which device_path checks.
std::optional<Uuid> id_of_address(const std::string& address) {
    if (address.size() != 17) return std::nullopt;
    std::array<std::uint8_t, 16> b{};
    for (std::size_t i = 0; i < 6; ++i) {
        // Pair i starts at i * 3 with its colon just before: for i = 2 the digits are at 6 and 7
        // and the colon at 5.
        if (i > 0 && address[i * 3 - 1] != ':') return std::nullopt;
        unsigned v = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            const char c = address[i * 3 + k];
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) return std::nullopt;
            // "4F" gives 4, then 4 * 16 + 15 = 79, which is 0x4F.
            v = v * 16 + static_cast<unsigned>(d);
        }
        b[10 + i] = static_cast<std::uint8_t>(v);
    }
    return Uuid(b);
}

// The values are the bits of the GATT characteristic properties octet. Flags not in the table are
// ignored; "read" and "notify" give 0x02 | 0x10 = 0x12.
std::uint8_t property_bits(const std::vector<std::string>& flags) {
    static const std::map<std::string, std::uint8_t> kBits = {
        {"broadcast", 0x01}, {"read", 0x02}, {"write-without-response", 0x04}, {"write", 0x08},
        {"notify", 0x10}, {"indicate", 0x20}, {"authenticated-signed-writes", 0x40}, {"extended-properties", 0x80},
    };
    std::uint8_t bits = 0;
    for (auto& f : flags)
        if (auto it = kBits.find(f); it != kBits.end()) bits |= it->second;
    return bits;
}

}  // namespace corvane::ble::bluez
