/*
 * Builds and parses the OTA messages and carries them to and from a device. Both commands build
 * their payload first and then go through one helper, which writes ticketed when a status waiter
 * is given and plainly otherwise. Replies come back through the waiter overload of
 * ota_wait_response, which hands the frame's payload to the parser. A waiter passed by pointer or
 * reference must outlive the coroutine using it.
 */
#include "dfu/ota.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "model/wire_bytes.hpp"

namespace corvane::dfu {

namespace {

asio::awaitable<Status> send(const api::DeviceApi& device, std::uint8_t code, std::vector<std::uint8_t> payload,
                             api::ReplyWaiter* status) {
    // A local of the coroutine, so the frame outlives the awaited write that refers to it.
    const protocol::Frame frame = api::command_frame(code, std::move(payload));
    // A start begins a new update: status waiters an earlier one gave up go.
    if (status) co_return co_await api::send_ticketed(device, frame, *status, code == kCmdStartOta);
    co_return co_await api::send_command(device, frame);
}

}  // namespace

Result<std::vector<std::uint8_t>> start_ota_payload(std::uint32_t size, std::string_view md5) {
    if (md5.size() > kMaxMd5Text) return Error(fmt::format("MD5 string too long: {} (max 32)", md5.size()));
    std::vector<std::uint8_t> out;
    out.reserve(4 + kMd5FieldSize);
    model::wire::append_u32_le(out, size);
    out.insert(out.end(), md5.begin(), md5.end());
    // Zero fill keeps the field at 33 bytes whatever the text: 32 digits leave one zero, an empty
    // text leaves 33.
    out.resize(4 + kMd5FieldSize, 0);
    return out;
}

std::vector<std::uint8_t> ota_segment_payload(std::uint32_t offset, std::uint32_t length, std::uint8_t seq,
                                              std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out;
    out.reserve(kSegmentHeaderSize + data.size());
    model::wire::append_u32_le(out, offset);
    // Written as the caller gave it, not taken from data.size().
    model::wire::append_u32_le(out, length);
    out.push_back(seq);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Result<OtaResponse> parse_ota_response(std::span<const std::uint8_t> payload) {
    if (payload.size() < kOtaResponseSize)
        return Error(fmt::format("OTA response data too short: {} bytes (expected 5)", payload.size()));
    OtaResponse r;
    const std::uint8_t code = payload[0];
    // The range check comes before the cast, so an unknown code never reaches the enum. The offset
    // is still read: 06 00 10 00 00 gives Idle at 4096.
    r.status = code <= static_cast<std::uint8_t>(protocol::OtaStatus::DfuRebooting) ? static_cast<protocol::OtaStatus>(code)
                                                                                     : protocol::OtaStatus::Idle;
    r.offset = model::wire::u32_le(payload.data() + 1);
    return r;
}

asio::awaitable<Status> ota_start(const api::DeviceApi& device, std::uint32_t size, std::string_view md5,
                                  api::ReplyWaiter* status) {
    auto payload = start_ota_payload(size, md5);
    // A refused MD5 text ends here, before anything is sent.
    if (!payload) co_return payload.take_error();
    co_return co_await send(device, kCmdStartOta, std::move(payload).value(), status);
}

asio::awaitable<Status> ota_send_segment(const api::DeviceApi& device, std::uint32_t offset, std::uint32_t length,
                                         std::uint8_t seq, std::span<const std::uint8_t> data,
                                         api::ReplyWaiter* status) {
    // Copies the data, but only once the coroutine is awaited; the span must stay valid until
    // then.
    std::vector<std::uint8_t> payload = ota_segment_payload(offset, length, seq, data);
    co_return co_await send(device, kCmdOtaSegment, std::move(payload), status);
}

asio::awaitable<Result<OtaResponse>> ota_wait_response(api::ReplyWaiter& waiter, DfuClock& clock,
                                                       DfuClock::time_point deadline) {
    DfuClock::Received r = co_await clock.receive_until(waiter.receiver(), deadline);
    if (r.timed_out) co_return Error("OTA response timeout");
    if (!r.frame) co_return Error("OTA response cancelled");
    // Marked before parsing, so a reply too short to parse still counts as answered.
    waiter.mark_answered();
    co_return parse_ota_response(r.frame->payload);
}

asio::awaitable<Result<OtaResponse>> ota_wait_response(const api::DeviceApi& device,
                                                       std::chrono::milliseconds timeout) {
    api::ReplyWaiter waiter(device, kReplyOtaStatus, api::ReplyWaiter::Mode::Listening);
    DfuClock& clock = steady_dfu_clock();
    // The timeout runs from here, after the waiter is made, not from when the awaitable was
    // created.
    co_return co_await ota_wait_response(waiter, clock, clock.now() + timeout);
}

}  // namespace corvane::dfu
