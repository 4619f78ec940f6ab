// A fake device whose answers go through its ingress queue and the real
// frame-processing task, as a serial device's do.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "api_test_support.hpp"

namespace api_test {

struct AnsweringDevice {
    Loop loop;
    FakeDevice dev;
    std::shared_ptr<corvane::api::DeviceApi> shared = std::make_shared<corvane::api::DeviceApi>(dev.api);
    corvane::api::IngressSender tx;
    rt::TaskHandle<void> task;

    AnsweringDevice() {
        corvane::api::IngressReceiver rx;
        std::tie(tx, rx) = rt::bounded_queue<corvane::protocol::Frame>(corvane::api::kIngressCapacity);
        task = loop.spawn(corvane::api::frame_processing_task(std::move(rx), shared, corvane::api::TransportKind::Serial));
    }
    ~AnsweringDevice() {
        task.abort();
        loop.join(task);
    }
    // `answer` gets each written command's code and payload and returns the
    // frames the device sends back.
    void answer(std::function<std::vector<corvane::protocol::Frame>(std::uint8_t code, const Bytes& payload)> answer) {
        dev.transport->on_written = [this, answer = std::move(answer)](const Bytes& command) {
            // Commands are V2 with one TLV: AA 56 len(2) tag len(2) value CRC.
            if (command.size() < 8) return;
            const Bytes payload(command.begin() + 7, command.end() - 1);
            for (auto& f : answer(command[4], payload)) tx.try_send(std::move(f));
        };
    }
    template <typename T>
    T run(asio::awaitable<T> aw) {
        auto h = loop.spawn(std::move(aw));
        return loop.join(h).get();
    }
};

// A TLV area with two-byte lengths.
inline Bytes tlvs(std::initializer_list<std::pair<std::uint8_t, Bytes>> items) {
    Bytes out;
    for (const auto& [tag, value] : items) {
        out.push_back(tag);
        out.push_back(static_cast<std::uint8_t>(value.size()));
        out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

using DeviceOp = std::function<asio::awaitable<corvane::Status>(const corvane::api::DeviceApi&)>;

// One operation and the whole frame it must write.
struct WireCase {
    const char* name;
    DeviceOp op;
    Bytes frame;
};

inline Bytes command_bytes(std::uint8_t code, Bytes payload) {
    return encoded(corvane::api::command_frame(code, std::move(payload)));
}

// Each case on a fresh device: succeeds, writes exactly its frame, waits for no reply.
inline void expect_wire(std::span<const WireCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice dev;
        ASSERT_TRUE(rt::runtime_block_on(c.op(dev.api)).ok());
        EXPECT_EQ(dev.transport->wire(), c.frame);
        EXPECT_EQ(dev.api.pending_requests->waiting(c.frame.at(4) + 1), 0u);
    }
}

}  // namespace api_test
