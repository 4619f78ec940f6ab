#include "devices/life_cycle.hpp"

#include <exception>
#include <string>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "api/device_map.hpp"
#include "ble/connection.hpp"
#include "edf/recording.hpp"
#include "runtime/spawn.hpp"
#include "utils/logging.hpp"

namespace corvane::devices {

namespace lt = log::target;

namespace {

api::DeviceMap& map_of(TransportKind kind) {
    return kind == TransportKind::Serial ? api::serial_devices() : api::ble_devices();
}

// Out of its registry: nothing more of it is written, and a write under way
// ends within its bound, before the close waits for the transport lock.
void refuse_writes(api::DeviceApi& device) {
    device.transport->closing.store(true);
    device.transport->transport->refuse_writes();
}

// Under the transport lock: the feed of a recording another call may still
// hold stops with the transport.
asio::awaitable<void> shut_down_serial(std::shared_ptr<api::DeviceApi> device) {
    refuse_writes(*device);
    auto guard = co_await device->transport->lock.lock();
    co_await device->transport->transport->shutdown();
    edf::close_edf_feed(device->stream_context);
}

// The peripheral is disconnected after the lock is released (also when the
// transport was shut down before), unless another device took it over;
// never fails.
asio::awaitable<void> shut_down_ble(api::DeviceApi& device) {
    refuse_writes(device);
    std::string id;
    {
        auto guard = co_await device.transport->lock.lock();
        co_await device.transport->transport->shutdown();
        id = device.transport->transport->detach_after_shutdown();
    }
    if (!id.empty()) {
        log::info(lt::api, "从 shutdown 主动断开 BLE 设备连接: {}", id);
        co_await ble::disconnect_ble(id);
    }
    edf::close_edf_feed(device.stream_context);
}

asio::awaitable<void> close_abandoned(TransportKind kind, std::uint64_t handle, std::shared_ptr<api::DeviceApi> device) {
    log::debug(lt::device_api_py, "Closing the device of an open nobody received, handle: {}", handle);
    if (kind == TransportKind::Serial) {
        // Shut down first: that frees the port and needs no registry lock.
        co_await shut_down_serial(device);
        device.reset();
        // Whatever is registered under the handle is this device: nobody else had the number.
        (void)api::serial_devices().remove(handle);
        co_return;
    }
    api::ble_devices().remove_if(handle, device);
    co_await shut_down_ble(*device);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<api::DeviceApi>>> open_registered(
    TransportKind kind, std::uint64_t handle, asio::awaitable<Result<std::shared_ptr<api::DeviceApi>>> open) {
    auto opened = co_await std::move(open);
    if (!opened) co_return opened;
    std::shared_ptr<api::DeviceApi> device = std::move(opened).value();
    map_of(kind).insert(handle, device);
    std::exception_ptr interrupted;
    try {
        // A cancellation of the calling task that came during the open shows
        // here: nobody will receive the handle.
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, asio::use_awaitable);
    } catch (...) {
        interrupted = std::current_exception();
    }
    if (interrupted) {
        abandon_open(kind, handle, std::move(device));
        std::rethrow_exception(interrupted);
    }
    co_return device;
}

void abandon_open(TransportKind kind, std::uint64_t handle, std::shared_ptr<api::DeviceApi> device) {
    qx_ble_core::runtime::runtime_spawn(close_abandoned(kind, handle, std::move(device)));
}

asio::awaitable<std::optional<TransportKind>> close_registered(std::uint64_t handle,
                                                               std::shared_ptr<api::CallPlace> place) {
    if (place) {
        // Every call made before the close has been written (or failed); none
        // waits for a turn any more.
        (void)co_await place->reached();
    }
    std::optional<TransportKind> kind;
    std::shared_ptr<api::DeviceApi> device = api::serial_devices().remove(handle);
    if (device) {
        kind = TransportKind::Serial;
    } else if ((device = api::ble_devices().remove(handle))) {
        kind = TransportKind::Ble;
    }
    if (device) refuse_writes(*device);
    // The calls made after the close find it closing.
    if (place) place->release();
    if (kind == TransportKind::Serial) {
        co_await shut_down_serial(device);
        log::info(lt::device_api_py, "Successfully closed and removed serial device for handle: {}", handle);
    } else if (kind == TransportKind::Ble) {
        co_await shut_down_ble(*device);
        log::info(lt::device_api_py, "Successfully closed and removed BLE device for handle: {}", handle);
    }
    device.reset();  // last reference: the transport logs its release
    co_return kind;
}

}  // namespace corvane::devices
