#include "python/log_bridge.hpp"

#include <pthread.h>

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
        std::lock_guard lock(mutex_);
        auto it = targets_.find(target);
        if (it == targets_.end()) return true;  // learnt at the first record
        return (it->second.enabled >> static_cast<int>(level)) & 1;
    }

    void write(const log::Record& r) override {
        if (!enabled(r.target, r.level)) return;
        with_gil(GilUse::LogRecord, [&] {
            PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
            PyErr_Fetch(&type, &value, &tb);  // a caller's pending error survives logging
            const TargetState* state = lookup_or_learn(r.target);
            if (state && ((state->enabled >> static_cast<int>(r.level)) & 1)) pass_on(*state, r);
            if (PyErr_Occurred()) PyErr_Clear();  // a failing handler loses the record, nothing more
            PyErr_Restore(type, value, tb);
        });
    }

    // In a forked child: the parent's lock may have been held by a thread
    // that does not exist here.
    void reset_lock_after_fork() { new (&mutex_) std::mutex(); }

private:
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
