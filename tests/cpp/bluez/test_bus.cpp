// The BlueZ client's bus calls and object cache against a dbus-daemon of
// the test's own, with a stand-in for org.bluez served from a thread of the
// test. Every test runs in a process of its own (ctest): the bus address is
// set before anything opens the bus.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <systemd/sd-bus.h>

#include "bluez/bus.hpp"
#include "bluez/cache.hpp"
#include "eventually.hpp"
#include "runtime/spawn.hpp"
#include "runtime/task.hpp"

namespace {

namespace bz = corvane::bluez;
namespace rt = qx_ble_core::runtime;
using corvane::Status;
using corvane::testing::eventually;

constexpr const char* kTestIface = "org.corvane.Test";
constexpr const char* kAdapter = "/org/bluez/hci0";
constexpr const char* kDevice = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";

// A dbus-daemon on a socket of its own, stopped with the test.
class PrivateDaemon {
public:
    // Starts the daemon with its standard output on a pipe and reads one line, the address. If the
    // pipe, the fork or the exec fails, the address stays empty, which SetUp turns into a failure.
    PrivateDaemon() {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--print-address", "--nofork", "--nopidfile",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent's copy of the write end is closed first: with it open, a child that exits
        // without printing would never give end of file and this read would block.
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
        ::close(out[0]);
    }
    ~PrivateDaemon() {
        // The guard matters: kill with -1 would signal every process this user may signal. Waiting
        // afterwards reaps the child.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// A daemon installed elsewhere on PATH counts as absent, and the tests are skipped.
bool have_daemon() {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
        if (::access((std::string(dir) + "dbus-daemon").c_str(), X_OK) == 0) return true;
    return false;
}

// org.bluez as far as these tests need it: Echo, Fail and Hold (replied to
// on release) on any path, and the object tree. Its bus is used only on its
// own thread; work from the test is queued to it.
class StandIn {
public:
    // Sets the bus up on the caller's thread and starts the worker last, so the two never use the
    // connection at once. The name request waits for its answer, so when ok() is true the client
    // can already address org.bluez.
    explicit StandIn(const std::string& address) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        // Marks the peer as a message bus, so that starting the connection also sends the Hello a
        // daemon expects before anything else.
        sd_bus_set_bus_client(bus_, 1);
        ok_ = sd_bus_start(bus_) >= 0 && sd_bus_request_name(bus_, "org.bluez", 0) >= 0 &&
              sd_bus_add_fallback(bus_, nullptr, "/", on_call, this) >= 0;
        thread_ = std::thread([this] { loop(); });
    }
    ~StandIn() {
        // Joining comes before the clean-up because held_ and bus_ belong to the worker until it
        // ends. Functions still queued when the loop sees the flag are not run.
        stop_ = true;
        thread_.join();
        for (auto* m : held_) sd_bus_message_unref(m);
        sd_bus_flush_close_unref(bus_);
    }
    bool ok() const { return ok_; }

    // Returns before f has run, so whatever f captures must live until the worker gets to it.
    void run(std::function<void(sd_bus*)> f) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(f));
    }
    // Counts the Hold calls ever received; releasing them does not lower it.
    int held() const { return held_count_.load(); }
    void release_held() {
        run([this](sd_bus*) {
            // Answers in order of arrival, and each unref gives back the reference on_call took.
            for (auto* m : held_) {
                sd_bus_reply_method_return(m, "s", "late");
                sd_bus_message_unref(m);
            }
            held_.clear();
        });
    }
    void emit_device_added() {
        run([](sd_bus* b) {
            sd_bus_message* m = nullptr;
            sd_bus_message_new_signal(b, &m, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded");
            sd_bus_message_append(m, "o", kDevice);
            // The numbers are element counts: one interface, then three properties. sd-bus takes a
            // boolean as an int.
            sd_bus_message_append(m, "a{sa{sv}}", 1, bz::kDeviceIface, 3, "Address", "s", "AA:BB:CC:DD:EE:01",
                                  "Name", "s", "first", "Connected", "b", 0);
            sd_bus_send(b, m, nullptr);
            sd_bus_message_unref(m);
        });
    }
    void emit_name(const char* name) {
        // Captures the pointer, not the text, so the name must outlive the queued function; string
        // literals do.
        run([name](sd_bus* b) {
            sd_bus_message* m = nullptr;
            sd_bus_message_new_signal(b, &m, kDevice, "org.freedesktop.DBus.Properties", "PropertiesChanged");
            // The last 0 is the length of the list of invalidated properties, left empty. Just
            // Name is sent, so a receiver has to keep its other properties.
            sd_bus_message_append(m, "sa{sv}as", bz::kDeviceIface, 1, "Name", "s", name, 0);
            sd_bus_send(b, m, nullptr);
            sd_bus_message_unref(m);
        });
    }

private:
    // Returning 1 marks the message as handled. Returning 0 leaves it to sd-bus, which answers an
    // unknown method with the UnknownMethod error that the first test expects.
    static int on_call(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<StandIn*>(userdata);
        if (sd_bus_message_is_method_call(m, kTestIface, "Echo")) {
            const char* s = nullptr;
            sd_bus_message_read(m, "s", &s);
            sd_bus_reply_method_return(m, "s", s);
            return 1;
        }
        if (sd_bus_message_is_method_call(m, kTestIface, "Fail")) {
            sd_bus_reply_method_errorf(m, "org.bluez.Error.Failed", "It went wrong");
            return 1;
        }
        if (sd_bus_message_is_method_call(m, kTestIface, "Hold")) {
            // The extra reference keeps the call alive after this handler returns, so it can be
            // answered later.
            self->held_.push_back(sd_bus_message_ref(m));
            ++self->held_count_;
            return 1;
        }
        if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.ObjectManager", "GetManagedObjects")) {
            sd_bus_message* r = nullptr;
            sd_bus_message_new_method_return(m, &r);
            // The tree holds the adapter alone; the device comes into being through
            // emit_device_added.
            sd_bus_message_append(r, "a{oa{sa{sv}}}", 1, kAdapter, 1, bz::kAdapterIface, 2, "Address", "s",
                                  "00:11:22:33:44:55", "Powered", "b", 1);
            // With a null bus, sd-bus sends on the connection the message belongs to.
            sd_bus_send(nullptr, r, nullptr);
            sd_bus_message_unref(r);
            return 1;
        }
        return 0;
    }

    void loop() {
        while (!stop_) {
            std::deque<std::function<void(sd_bus*)>> work;
            {
                std::lock_guard lock(mutex_);
                // Swapping under the lock lets the functions run without it, so run() is not
                // blocked while they work.
                work.swap(queue_);
            }
            for (auto& f : work) f(bus_);
            // Each call handles at most one step, so it repeats until nothing is pending or an
            // error comes back.
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            // run() does not wake this wait, so its 5 ms limit bounds how long queued work or a
            // stop request goes unnoticed.
            sd_bus_wait(bus_, 5000);  // microseconds: the queue is looked at again soon
        }
    }

    sd_bus* bus_ = nullptr;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::deque<std::function<void(sd_bus*)>> queue_;
    std::vector<sd_bus_message*> held_;  // its thread
    std::atomic<int> held_count_{0};
    std::thread thread_;
};

class BluezBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_daemon()) GTEST_SKIP() << "dbus-daemon is not installed";
        daemon_ = std::make_unique<PrivateDaemon>();
        ASSERT_FALSE(daemon_->address().empty()) << "dbus-daemon gave no address";
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", daemon_->address().c_str(), 1);
        bluez_ = std::make_unique<StandIn>(daemon_->address());
        ASSERT_TRUE(bluez_->ok());
    }
    void TearDown() override {
        bluez_.reset();
        daemon_.reset();
    }

    // A bus of the test's own, opened and watched on its strand.
    std::shared_ptr<bz::Bus> open_bus() {
        auto bus = std::make_shared<bz::Bus>();
        // The posted lambda refers to this local, which is sound because get() below blocks until
        // the value is set.
        std::promise<Status> opened;
        asio::post(bus->strand(), [&] {
            Status st = bus->open();
            if (st) bus->arm();
            opened.set_value(std::move(st));
        });
        Status st = opened.get_future().get();
        EXPECT_TRUE(st) << st.error().message;
        return bus;
    }

    // Takes its arguments by value: a spawned coroutine outlives the expression that created it,
    // and references to temporaries would dangle.
    static asio::awaitable<bz::CallResult<std::string>> call(std::shared_ptr<bz::Bus> bus, std::string member,
                                                             std::string arg) {
        bz::Append append = [arg](sd_bus_message* m) { return sd_bus_message_append(m, "s", arg.c_str()); };
        std::function<bz::CallResult<std::string>(sd_bus_message*)> parse =
            [](sd_bus_message* m) -> bz::CallResult<std::string> {
            // The text read belongs to the message, hence the copy into a string on return.
            const char* s = nullptr;
            if (sd_bus_message_read(m, "s", &s) < 0) return bz::CallError{"", "bad reply"};
            return std::string(s);
        };
        // g++ 12: see suspend().
        auto op = bus->call<std::string>("org.bluez", "/t", kTestIface, std::move(member), std::move(append),
                                         std::move(parse));
        co_return co_await std::move(op);
    }

    std::unique_ptr<PrivateDaemon> daemon_;
    std::unique_ptr<StandIn> bluez_;
};

std::string text_of(const bz::CallResult<std::string>& r) {
    if (auto* s = std::get_if<std::string>(&r)) return "reply " + *s;
    const auto& e = std::get<bz::CallError>(r);
    return "error " + e.name + ": " + e.message;
}

TEST_F(BluezBus, ACallGetsItsReplyOrItsErrorWithTheErrorName) {
    auto bus = open_bus();
    struct Row {
        const char* member;
        const char* arg;
        std::string want;
    };
    const Row rows[] = {
        {"Echo", "hello", "reply hello"},
        {"Fail", "x", "error org.bluez.Error.Failed: It went wrong"},
        {"NoSuchMethod", "x", "error org.freedesktop.DBus.Error.UnknownMethod: "},
    };
    for (const auto& row : rows) {
        auto r = rt::runtime_block_on(call(bus, row.member, row.arg));
        const std::string got = text_of(r);
        // Compares just the leading part, since the wording after UnknownMethod comes from sd-bus.
        EXPECT_EQ(got.substr(0, row.want.size()), row.want) << row.member;
    }
    auto failed = rt::runtime_block_on(call(bus, "Fail", "x"));
    EXPECT_EQ(std::get<bz::CallError>(failed).to_error().message, "It went wrong (org.bluez.Error.Failed)");
}

TEST_F(BluezBus, ACancelledCallEndsAtOnceAndItsLateReplyHarmsNothing) {
    auto bus = open_bus();
    for (int round = 0; round < 3; ++round) {
        auto task = rt::runtime_spawn(call(bus, "Hold", "x"));
        // The counter is cumulative, so the rounds wait for 1, 2 and 3. Aborting before the call
        // arrived would leave no late reply to test.
        ASSERT_TRUE(eventually([&] { return bluez_->held() == round + 1; }));
        task.abort();
        ASSERT_TRUE(eventually([&] { return task.is_finished(); })) << "the cancel did not end the call";
        auto joined = rt::runtime_block_on(task.join());
        EXPECT_TRUE(joined.is_aborted());
        // The late reply comes before this call's own on the same connection.
        bluez_->release_held();
        // Getting "after" and not "late" shows that the old reply was not handed to the next call
        // and that the connection still works.
        EXPECT_EQ(text_of(rt::runtime_block_on(call(bus, "Echo", "after"))), "reply after");
    }
}

TEST_F(BluezBus, TheCacheLoadsTheTreeAndFollowsAddedObjectsAndTheirChanges) {
    // The process's own cache: its signal matches point at it for good.
    auto cache = bz::ObjectCache::instance();
    Status st = rt::runtime_block_on(cache->init());
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(cache->adapter_paths(), std::vector<std::string>{kAdapter});
    // Absent at first, so the name seen later must have come from the signal and not from the
    // initial load.
    EXPECT_FALSE(cache->props(kDevice, bz::kDeviceIface));

    bluez_->emit_device_added();
    auto name = [&]() -> std::string {
        auto p = cache->props(kDevice, bz::kDeviceIface);
        // The pointer refers into p, so the text is copied out while p is still held. A missing
        // device or name reads as empty.
        const std::string* n = p ? bz::get<std::string>(*p, "Name") : nullptr;
        return n ? *n : "";
    };
    ASSERT_TRUE(eventually([&] { return name() == "first"; })) << name();
    bluez_->emit_name("second");
    ASSERT_TRUE(eventually([&] { return name() == "second"; })) << name();
    // The second signal carried the name alone, so an address still present shows that changes are
    // merged into the cached properties.
    auto dev = cache->props(kDevice, bz::kDeviceIface);
    ASSERT_TRUE(dev);
    EXPECT_EQ(*bz::get<std::string>(*dev, "Address"), "AA:BB:CC:DD:EE:01");
    EXPECT_FALSE(bz::get_bool(*dev, "Connected"));
}

}  // namespace
