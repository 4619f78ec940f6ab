"""Lead-off-flagged EEG of a sine per channel: what the device streams while
it drives its lead-off current through the electrodes, for impedance
measurements.

    dev.stream_sine_eeg([impedance_amplitude_uv(8.0)] * 8)   # 8 kOhm everywhere
"""

from __future__ import annotations

import math
import struct
from typing import Iterator, Sequence

from . import protocol as P

SAMPLE_RATE = 250
EXCITATION_HZ = 31.0
EXCITATION_UA = 0.024   # 24 nA
INPUT_KOHM = 12.0       # the detector subtracts this


def _f32(x: float) -> float:
    return struct.unpack("<f", struct.pack("<f", x))[0]


def microvolts_per_count(gain: int = 24) -> float:
    """The host's float32 scale: ((9 / gain) * 2^-24) * 1e6."""
    return _f32(_f32(_f32(9.0 / gain) * 2.0 ** -24) * 1e6)


def impedance_amplitude_uv(kohm: float) -> float:
    """Peak of the sine that reads as `kohm` (480 uV for 8 kOhm)."""
    return (kohm + INPUT_KOHM) * 1000.0 * EXCITATION_UA


def sine_eeg_records(amplitudes_uv: Sequence[float], *, freq_hz: float = EXCITATION_HZ,
                     sample_rate: int = SAMPLE_RATE, gain: int = 24,
                     leadoff: int = P.LEADOFF_AC_31P2HZ, start_seq: int = 0) -> Iterator[bytes]:
    """Endless EEG records: channel c holds amplitudes_uv[c] * sin(2 pi f n / rate)
    in counts of `gain`, every record flagged with `leadoff`."""
    if len(amplitudes_uv) != 8:
        raise ValueError(f"need 8 amplitudes, got {len(amplitudes_uv)}")
    k = microvolts_per_count(gain)
    limit = 0x7FFFFF

    def adc(i: int) -> list[int]:
        s = math.sin(2 * math.pi * freq_hz * i / sample_rate)
        return [max(-limit - 1, min(limit, round(a * s / k))) for a in amplitudes_uv]

    delta = round(100000 / sample_rate)  # units of 10 us
    from .device import eeg_records
    return eeg_records(start_seq=start_seq, delta_time=delta, leadoff=leadoff, adc=adc)
