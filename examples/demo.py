"""Opens the first Corvane device, reads its firmware version, streams EEG
for a few seconds and prints what arrived.

Run it against real hardware, or against the simulated device:
    bash scripts/demo.sh
"""

import asyncio
import logging
import sys
import time

import corvane_sdk as sdk

STREAM_SECONDS = 3.0


async def main() -> int:
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    print(f"corvane_sdk {sdk.__version__}")
    print("Corvane ports:", sdk.list_corvane_ports())

    handle = await sdk.open_corvane_serial()
    print(f"opened device, handle {handle}")
    try:
        info = await sdk.get_firmware_version(handle)
        print(f"device type {info['device_type']!r}, firmware {info['sw_version']}, hardware {info['hw_version']}")

        batches = []

        def on_eeg(packets):
            batches.append(packets)

        await sdk.reset_eeg_loss_stats(handle)
        await sdk.subscribe_eeg_data(handle, 250, on_eeg)
        started = time.monotonic()
        await asyncio.sleep(STREAM_SECONDS)
        await sdk.unsubscribe_eeg_data(handle)
        elapsed = time.monotonic() - started

        packets = [p for batch in batches for p in batch]
        stats = await sdk.get_eeg_loss_stats(handle)
        print(f"EEG: {len(batches)} batches, {len(packets)} packets in {elapsed:.1f} s")
        print(f"loss statistics: received {stats['total_received']}, lost {stats['total_lost']}, "
              f"rate {stats['loss_rate']:.2f} %")
        if packets:
            first = packets[0]
            uv = ", ".join(f"{v:.3f}" for v in first.to_microvolts(sdk.EegGain.Gain24))
            print(f"first packet: seq {first.seq_num}, {first.delta_time_us()} us, channels (uV): {uv}")
    finally:
        await sdk.close_device(handle)
        print("closed")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
