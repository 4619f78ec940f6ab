"""Device simulator for the test suite: protocol model and serial rigs."""

from . import protocol
from .device import (NEVER, Command, Reply, SimDevice, Stream, answer, answer_cut, answer_late,
                     answer_short, counter_records, eeg_records, imu_records)
from .protocol import Frame, FrameDecoder, crc8, encode_frame
from .rig import (CURRENT_PID, CURRENT_VID, LEGACY_PID, LEGACY_VID, NamespaceRig, SimPort)
from .transport import PtyTransport, Transport, TransportClosed

__all__ = [
    "protocol", "NEVER", "Command", "Reply", "SimDevice", "Stream", "answer", "answer_cut",
    "answer_late", "answer_short", "counter_records", "eeg_records", "imu_records", "Frame",
    "FrameDecoder", "crc8", "encode_frame", "CURRENT_PID", "CURRENT_VID", "LEGACY_PID",
    "LEGACY_VID", "NamespaceRig", "SimPort", "PtyTransport", "Transport", "TransportClosed",
]
