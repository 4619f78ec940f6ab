/*
 * Decodes D-Bus property dictionaries into C++ maps and drives the sd-bus connection from Asio.
 * The readers nest: objects hold interfaces, interfaces hold properties, and a property is a
 * variant; each returns a negative errno on failure and may leave its output partly filled. The
 * pump handles messages until none is left, then arms waits on the descriptor and timer that bring
 * control back to it. All of this state belongs to the strand, and open must succeed before the
 * pump has anything to do.
 */
#include "bluez/bus.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include "runtime/runtime.hpp"
#include "utils/logging.hpp"

namespace corvane::bluez {

namespace lt = log::target;

namespace {

// sd-bus writes through an untyped pointer with the size the type code dictates, so T must match
// the code, such as uint16_t for 'q'.
template <typename T>
int read_basic(sd_bus_message* m, char type, T& out) {
    return sd_bus_message_read_basic(m, type, &out);
}

// Integers are widened to two alternatives, unsigned to uint64_t and signed to int64_t, so a 'y'
// of 7 is stored as uint64_t 7. get_int relies on this by trying just those two.
int read_variant(sd_bus_message* m, Value& out) {
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, nullptr, &contents);
    if (r < 0) return r;
    r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents);
    if (r < 0) return r;
    const std::string sig = contents ? contents : "";
    if (sig == "s" || sig == "o" || sig == "g") {
        const char* s = nullptr;
        r = sd_bus_message_read_basic(m, sig[0], &s);
        if (r >= 0) out = std::string(s ? s : "");
    } else if (sig == "b") {
        // sd-bus stores a boolean as an int; reading straight into a bool would write past it.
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
        // read_strv allocates the array and each string for the caller, so both are freed once
        // copied.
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
        const void* p = nullptr;
        std::size_t n = 0;
        r = sd_bus_message_read_array(m, 'y', &p, &n);
        const auto* b = static_cast<const std::uint8_t*>(p);
        // An empty array may come with a null pointer; the length is then taken as 0.
        out = Bytes(b, b + (p ? n : 0));
    } else {
        // Dictionaries (ManufacturerData, ServiceData, ...): only their
        // presence matters here.
        r = sd_bus_message_skip(m, contents);
        // The key still lands in the map, so count() finds it while get<T>() gives null for a real
        // value type.
        out = std::monostate{};
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

}  // namespace

// a{sv}
int read_props(sd_bus_message* m, Props& out) {
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r < 0) return r;
    // Positive means an entry was entered, 0 the end of the array, negative an error, which the
    // check after the loop returns.
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read_basic(m, 's', &key)) < 0) return r;
        Value v;
        if ((r = read_variant(m, v)) < 0) return r;
        // The output isn't cleared first; a repeated key keeps its last value.
        out[key] = std::move(v);
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// a{sa{sv}}
int read_interfaces(sd_bus_message* m, Interfaces& out) {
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

// ---- the pump ---------------------------------------------------------------------

Bus::Bus()
    : strand_(asio::make_strand(rt::GLOBAL_RUNTIME.get().get_executor())), fd_(strand_), timer_(strand_) {}

Status Bus::open() {
    // Honours DBUS_SYSTEM_BUS_ADDRESS.
    int r = sd_bus_open_system(&bus_);
    if (r < 0) {
        bus_ = nullptr;
        return Error(fmt::format("Failed to connect to the system bus: {}", os_error_description(-r)));
    }
    const int fd = sd_bus_get_fd(bus_);
    // The stream descriptor closes what it is given and sd-bus closes its own, so each side needs
    // a descriptor of its own.
    const int mine = fd < 0 ? -1 : ::dup(fd);
    if (mine < 0) {
        bus_ = sd_bus_flush_close_unref(bus_);
        return Error("Failed to watch the system bus connection");
    }
    fd_.assign(mine);
    return ok_status();
}

// Reply handlers and signal callbacks run inside sd_bus_process, hence on the strand. After a
// failure broken_ stops later pumps, so lost_ runs at most once and no new wait is armed.
void Bus::pump() {
    if (!bus_ || broken_) return;
    for (;;) {
        const int r = sd_bus_process(bus_, nullptr);
        if (r < 0) {
            log::warn(lt::ble_lib, "D-Bus connection lost: {}", os_error_description(-r));
            broken_ = true;
            if (lost_) lost_();
            return;
        }
        if (r == 0) break;
    }
    arm();
}

// Must follow anything that queues output or changes the timeout, since sd-bus doesn't wake Asio
// itself. The flags keep at most one read and one write wait pending, and each handler's self
// keeps the Bus alive meanwhile.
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
    // Writability is awaited just while sd-bus has output pending; a socket is nearly always
    // writable, so waiting regardless would spin.
    if ((ev & POLLOUT) && !writing_) {
        writing_ = true;
        fd_.async_wait(asio::posix::descriptor_base::wait_write, [self](std::error_code ec) {
            self->writing_ = false;
            if (!ec) self->pump();
        });
    }
    std::uint64_t usec = 0;
    if (sd_bus_get_timeout(bus_, &usec) >= 0 && usec != UINT64_MAX) {
        // The timeout is an absolute monotonic time in microseconds, the clock steady_clock uses
        // on Linux. Setting it cancels the earlier wait, whose handler then gets an error and
        // doesn't pump.
        timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::microseconds(usec)));
        timer_.async_wait([self](std::error_code ec) {
            if (!ec) self->pump();
        });
    } else {
        timer_.cancel();
    }
}

}  // namespace corvane::bluez
