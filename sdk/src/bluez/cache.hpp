// BlueZ's object tree, cached, and what its signals tell.
//
// A cache of BlueZ's object tree, fed by GetManagedObjects,
// InterfacesAdded, InterfacesRemoved and PropertiesChanged, answers every
// query; its changes become central events and notifications. One
// process-wide cache (instance()) owns the process's bus connection.
//
// Every signal is accepted only from the current unique owner of org.bluez
// (tracked through NameOwnerChanged sent by the bus itself): a unicast
// signal reaches us without any match rule, and sd-bus matches a
// well-known sender name against any unique name.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "ble/client.hpp"
#include "bluez/bus.hpp"
#include "bluez/feeds.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/oneshot.hpp"

namespace corvane::bluez {

using ble::BleAdapterState;
using ble::Characteristic;
using ble::kBatteryLevelUuid;
using ble::NotificationStream;
using ble::Uuid;

struct PropertyWatch {
    std::string path;
    std::function<bool(const Interfaces*)> done;  // nullptr: the object is gone
    rt::OneshotSender<bool> tx;
};

class ObjectCache : public std::enable_shared_from_this<ObjectCache> {
public:
    static std::shared_ptr<ObjectCache> instance() {
        static auto* cache = new std::shared_ptr<ObjectCache>(std::make_shared<ObjectCache>());
        return *cache;
    }

    ObjectCache() : bus_(std::make_shared<Bus>()) {}

    Bus& bus() { return *bus_; }

    asio::awaitable<Status> init();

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
    std::optional<Props> props(const std::string& path, const char* iface) {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(path);
        if (it == objects_.end()) return std::nullopt;
        auto jt = it->second.find(iface);
        if (jt == it->second.end()) return std::nullopt;
        return jt->second;
    }
    std::vector<Characteristic> characteristics(const std::string& device_path);

    EventStream subscribe_events(const std::string& adapter_path) {
        auto [feed, rx] = EventFeed::open(adapter_path);
        std::lock_guard lock(mutex_);
        event_sinks_.push_back(std::move(feed));
        return std::move(rx);
    }
    std::optional<NotificationStream> subscribe_notifications(const std::string& device_path) {
        std::lock_guard lock(mutex_);
        auto dev = find_locked(device_path, kDeviceIface);
        if (!dev || !get_bool(*dev, "Connected")) return std::nullopt;
        auto [tx, rx] = rt::bounded_queue<Notification>(kNotificationItems);
        const auto* name = get<std::string>(*dev, "Name");
        notification_sinks_[device_path].emplace_back(std::move(tx), name ? *name : "N/A");
        return std::move(rx);
    }
    void mark_notifying(const std::string& char_path) {
        std::lock_guard lock(mutex_);
        notifying_.insert(char_path);
    }
    void set_scan_filter(const std::string& adapter_path, std::vector<Uuid> filter) {
        std::lock_guard lock(mutex_);
        scan_filters_[adapter_path] = std::move(filter);
    }
    // Waits until `done` holds for the object (false: gone or timed out).
    asio::awaitable<bool> wait_for(std::string path, std::function<bool(const Interfaces*)> done,
                                   std::chrono::milliseconds timeout);

private:
    const Props* find_locked(const std::string& path, const char* iface) const {
        auto it = objects_.find(path);
        if (it == objects_.end()) return nullptr;
        auto jt = it->second.find(iface);
        return jt == it->second.end() ? nullptr : &jt->second;
    }

    // strand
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
    static std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

    std::shared_ptr<Bus> bus_;

    rt::AsyncMutex init_lock_;
    bool initialised_ = false;  // init_lock_ held
    bool opened_ = false;       // init_lock_ held
    Status init_status_ = ok_status();

    mutable std::mutex mutex_;
    std::string owner_;  // unique name of org.bluez, empty when none
    bool loaded_ = false;  // the owner's tree is in the cache
    Objects objects_;
    std::vector<std::shared_ptr<EventFeed>> event_sinks_;
    std::map<std::string, std::vector<NotificationSink>> notification_sinks_;
    std::set<std::string> notifying_;
    std::map<std::string, std::vector<Uuid>> scan_filters_;
    std::vector<PropertyWatch> watches_;
};

}  // namespace corvane::bluez
