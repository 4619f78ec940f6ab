// Background reconnection after a failed connection: at most one task per
// peripheral, keyed by the parsed identifier (the text itself when it does
// not parse), so every spelling of one id names the same task.
#pragma once

#include <string>

namespace corvane::ble {

void start_auto_reconnect(const std::string& device_id);
void stop_auto_reconnect(const std::string& device_id);
// Whether a task runs for the identifier (any spelling).
bool auto_reconnect_running(const std::string& device_id);

}  // namespace corvane::ble
