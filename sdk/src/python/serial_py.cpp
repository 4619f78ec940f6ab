/*
 * Lets Python ask which serial ports are present and which USB ids, baud rate and port Corvane
 * devices use by default. A call is parsed into a Bound, the serial:: discovery functions supply
 * PortEntry values, and path_list turns them into a Python list of port names. The filtering call
 * narrows a port scan by vid and pid, and falls back to plain Corvane discovery when the ids are
 * missing or unusable. Nothing is kept between calls.
 */
#include "python/serial_py.hpp"

#include <algorithm>
#include <bitset>
#include <optional>
#include <vector>

#include "python/args.hpp"
#include "python/types.hpp"
#include "serial/discovery.hpp"
#include "utils/logging.hpp"

namespace corvane::python {

namespace lt = log::target;
using serial::PortEntry;

namespace {

// Returns a new list the caller owns, or nullptr with the Python error left set. No entries gives
// an empty list, not None.
PyObject* path_list(const std::vector<PortEntry>& entries) {
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    for (const auto& e : entries) {
        PyObject* s = new_str(e.port_name);
        if (!s || PyList_Append(list, s) < 0) {
            // s is null here when new_str failed, hence the X form. Dropping the list also
            // releases the names already appended.
            Py_XDECREF(s);
            Py_DECREF(list);
            return nullptr;
        }
        // PyList_Append takes its own reference, so ours must go or the string would leak.
        Py_DECREF(s);
    }
    return list;
}

// An int 0..65535, or nothing (errors cleared).
std::optional<std::uint16_t> single_u16(PyObject* o) {
    // PyLong_Check also accepts subclasses of int, so True passes as 1.
    if (!o || o == Py_None || !PyLong_Check(o)) return std::nullopt;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    // A value too big for long long sets overflow without raising, so it is refused here and not
    // above. 65535 passes; 65536 and -1 do not.
    if (overflow != 0 || v < 0 || v > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// None: empty; one value; a sequence (not str) of values; anything else: empty.
std::vector<std::uint16_t> parse_u16_list(PyObject* o) {
    std::vector<std::uint16_t> out;
    if (!o || o == Py_None) return out;
    if (PyLong_Check(o)) {
        if (auto v = single_u16(o)) out.push_back(*v);
        return out;
    }
    // str and the byte types are sequences too: without this test b"ab" would be read as the ids
    // 97 and 98. A set is no sequence and gives empty.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o)) return out;
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) {
        PyErr_Clear();
        return out;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_GetItem(o, i);
        if (!item) {
            PyErr_Clear();
            // One bad item discards the ids read before it: [1, 70000] gives empty, not [1], so
            // the caller falls back instead of filtering by half a list.
            return {};
        }
        auto v = single_u16(item);
        Py_DECREF(item);
        if (!v) return {};
        out.push_back(*v);
    }
    return out;
}

// Membership of 16-bit ids in constant time, so long lists stay linear.
class IdSet {
public:
    explicit IdSet(const std::vector<std::uint16_t>& ids) {
        for (auto id : ids) bits_.set(id);
    }
    bool contains(std::uint16_t id) const { return bits_.test(id); }

private:
    // One bit per possible id, so a 16-bit index cannot be out of range. A set takes 8 KiB, on the
    // stack when it is a local variable.
    std::bitset<0x10000> bits_;
};

}  // namespace

PyObject* py_list_serial_ports(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"list_serial_ports", {"vid", "pid"}, 0}, args, kwargs);
    if (!b) return nullptr;
    PyObject* vid_obj = b.has(0) ? b[0] : Py_None;
    PyObject* pid_obj = b.has(1) ? b[1] : Py_None;

    if (vid_obj == Py_None && pid_obj == Py_None) return path_list(serial::find_corvane_ports());

    // single_u16 yields nothing for a list or None, so the block below runs just when both
    // arguments are single ids in range.
    auto vid = single_u16(vid_obj);
    auto pid = single_u16(pid_obj);
    if (vid && pid) {
        log::debug(lt::serial, "Listing available serial ports (VID={:04X}, PID={:04X})", *vid, *pid);
        // When the requested pair is itself a Corvane identity, the filter widens to whatever
        // is_corvane_identity accepts; otherwise both ids must match exactly.
        const bool family = serial::is_corvane_identity(*vid, *pid);
        std::vector<PortEntry> kept;
        for (auto& e : serial::list_ports()) {
            log::debug(lt::serial, "name:{}, {}", e.port_name, serial::describe_usb(e));
            if (family ? serial::is_corvane_identity(e.vid, e.pid) : (e.vid == *vid && e.pid == *pid))
                kept.push_back(std::move(e));
        }
        return path_list(kept);
    }

    const auto vids = parse_u16_list(vid_obj);
    const auto pids = parse_u16_list(pid_obj);
    // An id given alone lands here too: vid=0x1234 with pid None leaves pids empty, so the vid is
    // ignored and the Corvane ports are returned.
    if (vids.empty() || pids.empty()) return path_list(serial::find_corvane_ports());
    const IdSet vid_set(vids), pid_set(pids);
    // Some pair of the two lists names a Corvane identity.
    const bool family = (vid_set.contains(serial::kCorvaneVid) && pid_set.contains(serial::kCorvanePid)) ||
                        (vid_set.contains(serial::kLegacyVid) && pid_set.contains(serial::kLegacyPid));
    std::vector<PortEntry> kept;
    for (auto& e : serial::list_ports()) {
        // The lists are crossed, not paired by position: vids [1, 2] with pids [3, 4] also keep a
        // port with vid 1 and pid 4.
        if ((family && serial::is_corvane_identity(e.vid, e.pid)) || (vid_set.contains(e.vid) && pid_set.contains(e.pid)))
            kept.push_back(std::move(e));
    }
    return path_list(kept);
}

PyObject* py_list_corvane_ports(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"list_corvane_ports", {}, 0}, args, kwargs);
    if (!b) return nullptr;
    return path_list(serial::find_corvane_ports());
}

PyObject* py_find_corvane_serial_port(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"find_corvane_serial_port", {}, 0}, args, kwargs);
    if (!b) return nullptr;
    auto ports = serial::find_corvane_ports();
    // Finding no device is reported as None, not as an exception; otherwise the first port in
    // discovery order wins.
    if (ports.empty()) Py_RETURN_NONE;
    return new_str(ports.front().port_name);
}

PyObject* py_get_corvane_usb_vid(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"get_corvane_usb_vid", {}, 0}, args, kwargs);
    if (!b) return nullptr;
    return PyLong_FromLong(serial::kCorvaneVid);
}

PyObject* py_get_corvane_usb_pid(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"get_corvane_usb_pid", {}, 0}, args, kwargs);
    if (!b) return nullptr;
    return PyLong_FromLong(serial::kCorvanePid);
}

PyObject* py_get_default_baudrate(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"get_default_baudrate", {}, 0}, args, kwargs);
    if (!b) return nullptr;
    return PyLong_FromUnsignedLong(serial::kDefaultBaudrate);
}

const char* const kListSerialPortsDoc = CORVANE_DOC(
    "list_serial_ports(vid=None, pid=None)",
    "List available serial ports.\n"
    "\n"
    "Args:\n"
    "  vid: Optional single USB Vendor ID, a list/tuple of VIDs, or None for default Corvane devices.\n"
    "  pid: Optional single USB Product ID, a list/tuple of PIDs, or None for default Corvane devices.");

const char* const kListCorvanePortsDoc = CORVANE_DOC(
    "list_corvane_ports()",
    "List all available Corvane device serial ports (supporting multiple VID/PID combinations)");

const char* const kFindCorvaneSerialPortDoc = CORVANE_DOC(
    "find_corvane_serial_port()",
    "Find Corvane device serial port\n"
    "\n"
    "**Level: Utility** - Auto-discover the first available Corvane serial port.\n"
    "Supports both new (VID=0x5243, PID=0x0008) and legacy (VID=0xCAFE, PID=0x4012) devices.");

const char* const kGetCorvaneUsbVidDoc = CORVANE_DOC(
    "get_corvane_usb_vid()",
    "Get Corvane USB VID\n"
    "\n"
    "**Level: Utility** - Returns the USB Vendor ID for Corvane devices.");

const char* const kGetCorvaneUsbPidDoc = CORVANE_DOC(
    "get_corvane_usb_pid()",
    "Get Corvane USB PID\n"
    "\n"
    "**Level: Utility** - Returns the USB Product ID for Corvane devices.");

const char* const kGetDefaultBaudrateDoc = CORVANE_DOC(
    "get_default_baudrate()",
    "Get default baudrate\n"
    "\n"
    "**Level: Utility** - Returns the default serial baudrate for Corvane devices.");

}  // namespace corvane::python
