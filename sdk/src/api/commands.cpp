#include "api/commands.hpp"

namespace corvane::api {

asio::awaitable<Status> send_plain(const DeviceApi& device, std::uint8_t code, std::vector<std::uint8_t> payload) {
    const protocol::Frame frame = command_frame(code, std::move(payload));  // g++ 12: see suspend()
    co_return co_await send_command(device, frame);
}

asio::awaitable<Status> send_plain(const DeviceApi& device, std::uint8_t code, std::uint8_t value) {
    // Named: g++ 12 rejects a braced list in a co_await expression.
    std::vector<std::uint8_t> payload{value};
    co_return co_await send_plain(device, code, std::move(payload));
}

asio::awaitable<Result<protocol::Frame>> send_plain_request(const DeviceApi& device, std::uint8_t code,
                                                            std::vector<std::uint8_t> payload,
                                                            ReplyKey key, RequestTurn turn) {
    const protocol::Frame frame = command_frame(code, std::move(payload));  // g++ 12: see suspend()
    co_return co_await send_request(std::nullopt, device, frame, key, turn);
}

}  // namespace corvane::api
