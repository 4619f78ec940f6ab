/*
 * Builds a command frame from a code and a payload and passes it to send_command, or to
 * send_request when a reply is wanted. The one-byte form wraps its value in a vector and goes
 * through the general one.
 */
#include "api/commands.hpp"

namespace corvane::api {

asio::awaitable<Status> send_plain(const DeviceApi& device, std::uint8_t code, std::vector<std::uint8_t> payload,
                                   OnWritten on_written) {
    // A local of the coroutine, so the frame stays alive for the whole send it is passed to.
    const protocol::Frame frame = command_frame(code, std::move(payload));  // g++ 12: see suspend()
    auto sending = send_command(device, frame, std::move(on_written));  // g++ 12: see suspend()
    co_return co_await std::move(sending);
}

asio::awaitable<Status> send_plain(const DeviceApi& device, std::uint8_t code, std::uint8_t value,
                                   OnWritten on_written) {
    // Named: g++ 12 rejects a braced list in a co_await expression.
    std::vector<std::uint8_t> payload{value};
    // The vector argument selects the overload above, so this does not call itself.
    auto sending = send_plain(device, code, std::move(payload), std::move(on_written));  // g++ 12: see suspend()
    co_return co_await std::move(sending);
}

asio::awaitable<Result<protocol::Frame>> send_plain_request(const DeviceApi& device, std::uint8_t code,
                                                            std::vector<std::uint8_t> payload,
                                                            ReplyKey key, RequestTurn turn) {
    const protocol::Frame frame = command_frame(code, std::move(payload));  // g++ 12: see suspend()
    co_return co_await send_request(std::nullopt, device, frame, key, turn);
}

}  // namespace corvane::api
