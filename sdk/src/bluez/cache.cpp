/*
 * Keeps a local copy of the BlueZ object tree and turns its changes into adapter events,
 * notifications and answers for waiters. init opens the bus, subscribes to signals and loads the
 * tree; after that the signal callbacks, run on the bus strand, update objects_ and pass the
 * change on to feeds, sinks and watches. Coroutines read the same maps from other threads, so
 * mutex_ guards them, and methods ending in _locked expect the caller to hold it. When the BlueZ
 * owner changes, the cache is emptied and loaded anew.
 */
#include "bluez/cache.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <variant>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "bluez/manager.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"

namespace corvane::bluez {

// ---- start-up -----------------------------------------------------------------------

asio::awaitable<Status> ObjectCache::init() {
    // Concurrent callers queue here, so a second one finds the connection made and the first load
    // already attempted.
    auto guard = co_await init_lock_.lock();
    if (!initialised_) {
        // Set before the attempt, so the connection is opened once; if that fails, later calls
        // return the stored status.
        initialised_ = true;
        auto self = shared_from_this();
        // Matches first, then the owner, then the objects: nothing is missed
        // in between, and changes of paths not loaded yet are dropped.
        auto [tx, rx] = rt::oneshot<bool>();
        asio::post(self->bus_->strand(), [self, tx = std::move(tx)]() mutable {
            // The bus keeps this callback and the cache keeps the bus; a strong pointer here would
            // make a cycle that frees neither.
            std::weak_ptr<ObjectCache> weak = self;
            self->bus_->on_lost([weak] {
                if (auto c = weak.lock()) {
                    std::lock_guard lock(c->mutex_);
                    c->drop_owner_locked();
                }
            });
            Status st = self->bus_->open();
            if (!st) {
                // Written on the strand but read by the coroutine after recv, so it has to be
                // stored before the send.
                self->init_status_ = std::move(st);
                tx.send(false);
                return;
            }
            // With no slot requested, a match lives as long as the connection. A null path matches
            // signals from every object.
            sd_bus* b = self->bus_->raw();
            sd_bus_match_signal_async(b, nullptr, kBusDriver, "/org/freedesktop/DBus", kBusDriver,
                                      "NameOwnerChanged", on_name_owner_changed, nullptr, self.get());
            sd_bus_match_signal_async(b, nullptr, kBluez, nullptr, "org.freedesktop.DBus.ObjectManager",
                                      "InterfacesAdded", on_interfaces_added, nullptr, self.get());
            sd_bus_match_signal_async(b, nullptr, kBluez, nullptr, "org.freedesktop.DBus.ObjectManager",
                                      "InterfacesRemoved", on_interfaces_removed, nullptr, self.get());
            sd_bus_match_signal_async(b, nullptr, kBluez, nullptr, "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged", on_properties_changed, nullptr, self.get());
            // Sends the queued match requests and starts the first read wait; without it no signal
            // or reply would be noticed.
            self->bus_->arm();
            tx.send(true);
        });
        auto got = co_await rx.recv();
        // An empty result, where no value was delivered, counts as not opened.
        opened_ = got && *got;
    }
    if (!opened_) co_return init_status_;
    bool loaded = false;
    {
        std::lock_guard lock(mutex_);
        loaded = loaded_;
    }
    if (loaded) co_return init_status_;
    // First call, or the tree could not be had before: ask again (the
    // matches stay).
    auto owner = co_await bus_->call<std::string>(
        kBusDriver, "/org/freedesktop/DBus", kBusDriver, "GetNameOwner",
        [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kBluez); },
        [](sd_bus_message* m) -> CallResult<std::string> {
            const char* s = nullptr;
            if (sd_bus_message_read(m, "s", &s) < 0) return CallError{"", "bad GetNameOwner reply"};
            return std::string(s);
        });
    // BlueZ not running isn't an error of init: loaded_ stays false, the status returned is that
    // of the connection, and the next call asks again.
    if (auto* name = std::get_if<std::string>(&owner)) {
        {
            std::lock_guard lock(mutex_);
            // Recorded before the tree is requested, because from_owner rejects signals until the
            // owner is known and changes during the request would be lost.
            owner_ = *name;
        }
        auto objs = co_await get_managed_objects();
        if (auto* o = std::get_if<Objects>(&objs)) {
            std::lock_guard lock(mutex_);
            for (auto& [path, ifs] : *o) objects_[path] = std::move(ifs);
            loaded_ = true;
        }
    }
    co_return init_status_;
}

// Caches nothing itself; init and load_objects store the result, each under the lock.
asio::awaitable<CallResult<Objects>> ObjectCache::get_managed_objects() {
    return bus_->call<Objects>(kBluez, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", {},
                               [](sd_bus_message* m) -> CallResult<Objects> {
                                   Objects o;
                                   if (read_objects(m, o) < 0) return CallError{"", "bad GetManagedObjects reply"};
                                   return o;
                               });
}

// After an owner change: the new owner's tree replaces the cache.
void ObjectCache::load_objects() {
    auto self = shared_from_this();
    rt::runtime_spawn([self]() -> asio::awaitable<void> {
        auto objs = co_await self->get_managed_objects();
        auto* o = std::get_if<Objects>(&objs);
        if (!o) co_return;
        std::lock_guard lock(self->mutex_);
        self->loaded_ = true;
        for (auto& [path, ifs] : *o) {
            // Taken before the entry is overwritten. A device that InterfacesAdded already
            // announced while the reply was on its way is reported as Updated, not Discovered a
            // second time.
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

bool ObjectCache::from_owner(sd_bus_message* m) const {
    const char* sender = sd_bus_message_get_sender(m);
    std::lock_guard lock(mutex_);
    return sender && !owner_.empty() && owner_ == sender;
}

// An owner going from ":1.5" to "" drops the cache and loads nothing; from "" to ":1.9" it drops
// nothing and loads the new tree. Returning 0 lets other handlers see the message too.
int ObjectCache::on_name_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<ObjectCache*>(userdata);
    const char* sender = sd_bus_message_get_sender(m);
    if (!sender || std::strcmp(sender, kBusDriver) != 0) return 0;
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (std::strcmp(name, kBluez) != 0) return 0;
    {
        std::lock_guard lock(self->mutex_);
        // init may have recorded this owner already; going on would throw away a tree that is
        // still valid.
        if (self->owner_ == new_owner) return 0;
        // Has to come before the assignment, as dropping clears owner_.
        if (!self->owner_.empty()) self->drop_owner_locked();
        self->owner_ = new_owner;
    }
    if (*new_owner) self->load_objects();
    return 0;
}

int ObjectCache::on_interfaces_added(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<ObjectCache*>(userdata);
    if (!self->from_owner(m)) return 0;
    const char* path = nullptr;
    if (sd_bus_message_read_basic(m, 'o', &path) < 0) return 0;
    Interfaces added;
    if (read_interfaces(m, added) < 0) return 0;
    std::lock_guard lock(self->mutex_);
    Interfaces& ifs = self->objects_[path];
    // Must be read before the merge below, which would make every added device look known.
    const bool device_known = ifs.count(kDeviceIface) > 0;
    // Each named interface is replaced whole and the object's others stay. Only the values are
    // moved out, so the key lookups in added below still work.
    for (auto& [name, props] : added) ifs[name] = std::move(props);
    if (added.count(kAdapterIface)) {
        CentralEvent e;
        e.kind = CentralEvent::Kind::StateUpdate;
        e.state = get_bool(ifs[kAdapterIface], "Powered") ? BleAdapterState::PoweredOn : BleAdapterState::PoweredOff;
        self->emit_locked(path, e);
    }
    if (added.count(kDeviceIface)) self->device_added_locked(path, ifs[kDeviceIface], device_known);
    // Last, so that a waiter's condition sees the merged interfaces.
    self->check_watches_locked(path);
    return 0;
}

int ObjectCache::on_interfaces_removed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<ObjectCache*>(userdata);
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
            // Runs before the erase because it reads the address and link state from these
            // properties.
            self->device_gone_locked(path, jt->second);
        }
        it->second.erase(jt);
    }
    // An object without interfaces no longer exists; removing it makes check_watches_locked answer
    // its waiters with false. The iterator is invalid from here on, so the rest goes by path.
    if (it->second.empty()) self->objects_.erase(it);
    self->notifying_.erase(path);
    self->check_watches_locked(path);
    return 0;
}

int ObjectCache::on_properties_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // A notification's receive stamp: the message as it comes off the bus.
    const auto received = std::chrono::steady_clock::now();
    auto* self = static_cast<ObjectCache*>(userdata);
    if (!self->from_owner(m)) return 0;
    const char* path = sd_bus_message_get_path(m);
    const char* iface = nullptr;
    if (!path || sd_bus_message_read_basic(m, 's', &iface) < 0) return 0;
    Props changed;
    if (read_props(m, changed) < 0) return 0;
    char** invalidated = nullptr;
    // The names are read just to release them, as sd-bus allocates the array for the caller.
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
    // Copied rather than moved, since the branches below still read the values in changed.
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
        auto sinks = self->notification_sinks_.find(path);
        auto pct = get_int(props, "Percentage");
        bool exported = false;
        // If the device's own Battery Level characteristic is in the tree, its notifications take
        // the branch above, and sending here as well would give the value twice. The added slash
        // keeps dev_1 from matching dev_10.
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

void ObjectCache::emit_locked(const std::string& adapter_path, CentralEvent e) {
    for (auto it = event_sinks_.begin(); it != event_sinks_.end();) {
        if ((*it)->is_closed()) {
            it = event_sinks_.erase(it);
            continue;
        }
        if ((*it)->adapter_path() == adapter_path) (*it)->push(e);
        ++it;
    }
}

// Used when the whole service goes away, which concerns the feeds of every adapter.
void ObjectCache::emit_all_locked(CentralEvent e) {
    for (auto& feed : event_sinks_) feed->push(e);
}

// The order matters: device_gone_locked needs the cached properties, so it runs before the maps
// are cleared. It changes the sinks and notifying_ but not objects_, which keeps this loop valid.
void ObjectCache::drop_owner_locked() {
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
    // Waiters get false at once instead of running into their timeout.
    for (auto& w : watches_) w.tx.send(false);
    watches_.clear();
}

// Prefers the Address property and falls back to the path, where the last part
// "dev_AA_BB_CC_DD_EE_FF" becomes "AA:BB:CC:DD:EE:FF". Without either there is no id, and callers
// then emit no event.
std::optional<Uuid> ObjectCache::id_of_locked(const std::string& path, const Props& dev) const {
    if (auto* a = get<std::string>(dev, "Address"))
        if (auto id = id_of_address(*a)) return id;
    const auto pos = path.rfind("/dev_");
    if (pos == std::string::npos) return std::nullopt;
    std::string addr = path.substr(pos + 5);
    std::replace(addr.begin(), addr.end(), '_', ':');
    return id_of_address(addr);
}

bool ObjectCache::passes_filter_locked(const std::string& adapter_path, const Props& dev) const {
    // BlueZ merges the filters of all its clients: drop what ours excludes.
    auto f = scan_filters_.find(adapter_path);
    // No filter or an empty one lets everything through. With a filter, one shared UUID is enough,
    // and a device that lists none is dropped.
    if (f == scan_filters_.end() || f->second.empty()) return true;
    const auto* uuids = get<std::vector<std::string>>(dev, "UUIDs");
    if (!uuids) return false;
    for (const auto& s : *uuids) {
        auto u = Uuid::parse(s);
        if (u && std::find(f->second.begin(), f->second.end(), *u) != f->second.end()) return true;
    }
    return false;
}

// known_before must describe the cache before the device was stored, since by now the entry exists
// either way.
void ObjectCache::device_added_locked(const std::string& path, const Props& dev, bool known_before) {
    auto id = id_of_locked(path, dev);
    if (!id) return;
    const std::string adapter = parent_of(path);
    if (!passes_filter_locked(adapter, dev)) return;
    CentralEvent e;
    e.kind = known_before ? CentralEvent::Kind::Updated : CentralEvent::Kind::Discovered;
    e.id = *id;
    emit_locked(adapter, e);
}

// dev holds the merged properties and changed only those of this signal. The id and the filter
// need the full set, because a signal often carries little more than an RSSI.
void ObjectCache::device_changed_locked(const std::string& path, const Props& dev, const Props& changed) {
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
        // Sinks close before the event goes out, so whoever reacts to Disconnected finds the
        // notification streams already ended.
        if (!up) close_notifications_locked(path);
        emit_locked(adapter, event(up ? CentralEvent::Kind::Connected : CentralEvent::Kind::Disconnected));
    }
    // Only a change to true is reported; the false that comes with a lost link gives no event
    // here.
    if (auto it = changed.find("ServicesResolved"); it != changed.end() && get_bool(changed, "ServicesResolved"))
        emit_locked(adapter, event(CentralEvent::Kind::ServicesChanged));
    // Link state and advertised data have events of their own; anything
    // else the device reports (RSSI, name, services, ...) is an update.
    static const std::set<std::string> kNotUpdates = {"Connected", "ServicesResolved", "Paired", "Trusted",
                                                      "Bonded", "Blocked", "ManufacturerData", "ServiceData"};
    // One signal can give several events: RSSI with ManufacturerData emits Updated,
    // ManufacturerData and Rssi, in that order, while Paired alone emits none.
    bool updated = false;
    for (auto& [k, v] : changed)
        if (!kNotUpdates.count(k)) updated = true;
    // The link events above are sent before this check, so a connected device that the scan filter
    // excludes still reports its connection state.
    if (!passes_filter_locked(adapter, dev)) return;
    if (updated) emit_locked(adapter, event(CentralEvent::Kind::Updated));
    if (changed.count("ManufacturerData")) emit_locked(adapter, event(CentralEvent::Kind::ManufacturerData));
    if (changed.count("ServiceData")) emit_locked(adapter, event(CentralEvent::Kind::ServiceData));
    if (auto* u = get<std::vector<std::string>>(changed, "UUIDs")) {
        auto e = event(CentralEvent::Kind::Services);
        for (auto& s : *u)
            if (auto p = Uuid::parse(s)) e.services.push_back(*p);
        emit_locked(adapter, e);
    }
    if (changed.count("RSSI")) emit_locked(adapter, event(CentralEvent::Kind::Rssi));
}

// Sinks are closed in any case, but Disconnected is emitted only if the cache last had the device
// connected, so a device merely seen in a scan vanishes silently.
void ObjectCache::device_gone_locked(const std::string& path, const Props& dev) {
    close_notifications_locked(path);
    if (!get_bool(dev, "Connected")) return;
    if (auto id = id_of_locked(path, dev)) {
        CentralEvent e;
        e.kind = CentralEvent::Kind::Disconnected;
        e.id = *id;
        emit_locked(parent_of(path), e);
    }
}

void ObjectCache::close_notifications_locked(const std::string& device_path) {
    auto it = notification_sinks_.find(device_path);
    if (it != notification_sinks_.end()) {
        for (auto& sink : it->second) sink.close();
        notification_sinks_.erase(it);
    }
    // Forgets the device's subscribed characteristics too, so a later Value change isn't taken for
    // a notification until it is subscribed again. The trailing slash limits the match to this
    // device's children.
    const std::string prefix = device_path + "/";
    for (auto n = notifying_.begin(); n != notifying_.end();) {
        if (n->rfind(prefix, 0) == 0)
            n = notifying_.erase(n);
        else
            ++n;
    }
}

void ObjectCache::check_watches_locked(const std::string& path) {
    for (auto it = watches_.begin(); it != watches_.end();) {
        // Tested before the path, so abandoned waits, such as those that timed out, are cleared
        // whichever object changed.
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
        // A missing object ends the wait with false and a met condition with true; otherwise the
        // watch stays for the next change. The condition runs with mutex_ held.
        if (!ifs || it->done(ifs)) {
            it->tx.send(ifs != nullptr);
            it = watches_.erase(it);
        } else {
            ++it;
        }
    }
}

asio::awaitable<bool> ObjectCache::wait_for(std::string path, std::function<bool(const Interfaces*)> done,
                                    std::chrono::milliseconds timeout) {
    auto [tx, rx] = rt::oneshot<bool>();
    {
        // Checking and registering under one lock leaves no gap in which the awaited change could
        // pass unseen. The block ends before the co_await, so the mutex isn't held while
        // suspended.
        std::lock_guard lock(mutex_);
        auto obj = objects_.find(path);
        if (obj == objects_.end()) co_return false;
        if (done(&obj->second)) co_return true;
        watches_.push_back({path, std::move(done), std::move(tx)});
    }
    auto got = co_await rt::with_timeout(rx.recv(), timeout);
    // The three tests stand for no timeout, a value delivered, and that value being true.
    co_return got && *got && **got;
}

std::vector<Characteristic> ObjectCache::characteristics(const std::string& device_path) {
    std::lock_guard lock(mutex_);
    std::vector<Characteristic> out;
    const std::string prefix = device_path + "/";
    // The map is ordered by path, so everything below the device forms one run that starts at
    // lower_bound and ends at the first key without the prefix.
    for (auto it = objects_.lower_bound(prefix); it != objects_.end() && it->first.rfind(prefix, 0) == 0; ++it) {
        auto c = it->second.find(kCharIface);
        if (c == it->second.end()) continue;
        const auto* uuid = get<std::string>(c->second, "UUID");
        const auto* service = get<std::string>(c->second, "Service");
        if (!uuid || !service) continue;
        // The Service property is the path of the service object, whose own UUID is looked up
        // there. A characteristic whose service isn't cached, or whose UUID doesn't parse, is left
        // out.
        const Props* s = find_locked(*service, kServiceIface);
        const auto* suuid = s ? get<std::string>(*s, "UUID") : nullptr;
        if (!suuid) continue;
        auto u = Uuid::parse(*uuid);
        auto su = Uuid::parse(*suuid);
        if (!u || !su) continue;
        const auto* flags = get<std::vector<std::string>>(c->second, "Flags");
        // Without Flags the characteristic is still listed, with no property bits set. The object
        // path goes along as its last field.
        out.push_back(Characteristic{*u, *su, flags ? property_bits(*flags) : std::uint8_t{0}, it->first});
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace corvane::bluez
