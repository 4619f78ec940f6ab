#include "python/log_bridge.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "utils/logging.hpp"

namespace corvane::python {

namespace {

constexpr int kPythonLevel[] = {40, 30, 20, 10, 5};  // Error, Warn, Info, Debug, Trace

struct TargetState {
    PyObject* logger;       // strong reference, kept for the process's life
    std::uint8_t enabled;   // bit per log::Level code, as the logger had it first
};

class PythonLogBridge final : public log::Sink {
public:
    bool enabled(std::string_view target, log::Level level) override {
        std::uint8_t mask = 0;
        if (!cached_mask(target, mask)) {
            std::lock_guard lock(mutex_);
            auto it = targets_.find(target);
            if (it == targets_.end()) return true;  // learnt at the first record
            mask = it->second.enabled;
            remember_mask(target, it->first, mask);
        }
        return (mask >> static_cast<int>(level)) & 1;
    }

    void write(const log::Record& r) override {
        if (!enabled(r.target, r.level)) return;
        with_gil(GilUse::LogRecord, [&] {
            FetchedError pending;  // a caller's pending error survives logging
            const TargetState* state = lookup_or_learn(r.target);
            if (state && ((state->enabled >> static_cast<int>(r.level)) & 1)) pass_on(*state, r);
            if (PyErr_Occurred()) PyErr_Clear();  // a failing handler loses the record, nothing more
            pending.restore();
        });
    }

    // In a forked child: the parent's lock may have been held by a thread
    // that does not exist here.
    void reset_lock_after_fork() { new (&mutex_) std::mutex(); }

private:
    // The masks never change once learnt, and targets are string constants:
    // a lock-free table keyed by the text's address answers the hot paths'
    // checks without the lock or a hash of the text. Slots are written once.
    static constexpr std::size_t kCacheSlots = 64;
    struct CacheSlot {
        std::atomic<const char*> text{nullptr};
        const std::string* key = nullptr;  // the map's own copy: checked, as an address may be reused
        std::uint8_t mask = 0;
    };

    static std::size_t slot_of(const char* text) {
        return (reinterpret_cast<std::uintptr_t>(text) >> 3) % kCacheSlots;
    }

    bool cached_mask(std::string_view target, std::uint8_t& mask) const {
        for (std::size_t i = slot_of(target.data()), probes = 0; probes < 4; ++probes, i = (i + 1) % kCacheSlots) {
            const CacheSlot& slot = cache_[i];
            const char* text = slot.text.load(std::memory_order_acquire);
            if (text == nullptr) return false;
            if (text == target.data() && *slot.key == target) {
                mask = slot.mask;
                return true;
            }
        }
        return false;
    }

    // Caller holds mutex_ (one writer at a time); `key` is the map's entry.
    void remember_mask(std::string_view target, const std::string& key, std::uint8_t mask) {
        for (std::size_t i = slot_of(target.data()), probes = 0; probes < 4; ++probes, i = (i + 1) % kCacheSlots) {
            CacheSlot& slot = cache_[i];
            const char* text = slot.text.load(std::memory_order_relaxed);
            if (text != nullptr) continue;
            slot.key = &key;
            slot.mask = mask;
            slot.text.store(target.data(), std::memory_order_release);
            return;
        }
    }

    const TargetState* lookup_or_learn(std::string_view target) {
        {
            std::lock_guard lock(mutex_);
            auto it = targets_.find(target);
            if (it != targets_.end()) return &it->second;
        }
        std::string name(target);
        for (std::size_t pos = 0; (pos = name.find("::", pos)) != std::string::npos;) name.replace(pos, 2, ".");
        PyObject* logging = PyImport_ImportModule("logging");
        if (!logging) return nullptr;
        PyObject* logger = PyObject_CallMethod(logging, "getLogger", "s", name.c_str());
        Py_DECREF(logging);
        if (!logger) return nullptr;
        std::uint8_t mask = 0;
        for (int code = 0; code < 5; ++code) {
            PyObject* r = PyObject_CallMethod(logger, "isEnabledFor", "i", kPythonLevel[code]);
            if (!r) {
                Py_DECREF(logger);
                return nullptr;
            }
            if (PyObject_IsTrue(r) == 1) mask |= static_cast<std::uint8_t>(1u << code);
            Py_DECREF(r);
        }
        std::lock_guard lock(mutex_);
        auto [it, inserted] = targets_.try_emplace(std::string(target), TargetState{logger, mask});
        if (!inserted) Py_DECREF(logger);  // another thread learnt it first
        return &it->second;
    }

    static void pass_on(const TargetState& state, const log::Record& r) {
        PyObject* name = PyObject_GetAttrString(state.logger, "name");
        if (!name) return;
        PyObject* file = r.file ? PyUnicode_DecodeFSDefault(r.file) : (Py_INCREF(Py_None), Py_None);
        PyObject* msg = PyUnicode_DecodeUTF8(r.message.data(), static_cast<Py_ssize_t>(r.message.size()), "replace");
        PyObject* args = PyTuple_New(0);
        if (file && msg && args) {
            PyObject* record = PyObject_CallMethod(state.logger, "makeRecord", "OiOIOOO", name,
                                                   kPythonLevel[static_cast<int>(r.level)], file, r.line, msg, args,
                                                   Py_None);
            if (record) {
                PyObject* done = PyObject_CallMethod(state.logger, "handle", "O", record);
                Py_XDECREF(done);
                Py_DECREF(record);
            }
        }
        Py_XDECREF(args);
        Py_XDECREF(msg);
        Py_XDECREF(file);
        Py_DECREF(name);
    }

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::mutex mutex_;
    CacheSlot cache_[kCacheSlots];
    // Node-based map: references to entries stay valid as it grows.
    std::unordered_map<std::string, TargetState, Hash, std::equal_to<>> targets_;
};

PythonLogBridge* g_bridge = nullptr;  // never destroyed: records may come until the very end

void reset_bridge_in_child() {
    if (g_bridge) g_bridge->reset_lock_after_fork();
}

}  // namespace

bool install_log_bridge() {
    PyObject* logging = PyImport_ImportModule("logging");
    if (!logging) {
        const std::string why = fetch_error_text();
        PyErr_SetString(PyExc_ImportError, fmt::format("Failed to initialize python logging: {}", why).c_str());
        return false;
    }
    Py_DECREF(logging);
    if (!g_bridge) {
        g_bridge = new PythonLogBridge();
        ::pthread_atfork(nullptr, nullptr, reset_bridge_in_child);
        log::install_sink(g_bridge);
        log::set_max_level(log::Level::Debug);
    }
    return true;
}

}  // namespace corvane::python
