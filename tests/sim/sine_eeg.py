"""Lead-off-flagged EEG of a sine per channel: what the device streams while
it drives its lead-off current through the electrodes, for impedance
measurements.

    dev.stream_sine_eeg([impedance_amplitude_uv(8.0)] * 8)   # 8 kOhm everywhere, now

or, through the settings model, only while transfer is on and lead-off
detection is enabled (on the channels of the lead-off mask):

    dev.settings.stream_eeg(rate=25, records_per_frame=10)
    dev.settings.electrodes_uv = [impedance_amplitude_uv(k) for k in kohms]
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
GAINS = (1, 2, 4, 6, 8, 12, 24)   # by EegGain code
LEADOFF_STATUS = {0: P.LEADOFF_DC, 1: P.LEADOFF_AC_7P8HZ, 2: P.LEADOFF_AC_31P2HZ}   # by LeadoffType code


def _f32(x: float) -> float:
    return struct.unpack("<f", struct.pack("<f", x))[0]


def microvolts_per_count(gain: int = 24) -> float:
    """The host's float32 scale: ((9 / gain) * 2^-24) * 1e6."""
    return _f32(_f32(_f32(9.0 / gain) * 2.0 ** -24) * 1e6)


def impedance_amplitude_uv(kohm: float) -> float:
    """Peak of the sine that reads as `kohm` (480 uV for 8 kOhm)."""
    return (kohm + INPUT_KOHM) * 1000.0 * EXCITATION_UA


def sine_counts(n: int, amplitudes_uv: Sequence[float], gains: Sequence[int] = (24,) * 8, *,
                freq_hz: float = EXCITATION_HZ, sample_rate: int = SAMPLE_RATE) -> list[int]:
    """Channel c of sample n: amplitudes_uv[c] * sin(2 pi f n / rate) in counts of gains[c]."""
    if len(amplitudes_uv) != 8:
        raise ValueError(f"need 8 amplitudes, got {len(amplitudes_uv)}")
    s = math.sin(2 * math.pi * freq_hz * n / sample_rate)
    limit = 0x7FFFFF
    return [max(-limit - 1, min(limit, round(a * s / microvolts_per_count(g))))
            for a, g in zip(amplitudes_uv, gains)]


def sine_eeg_records(amplitudes_uv: Sequence[float], *, freq_hz: float = EXCITATION_HZ,
                     sample_rate: int = SAMPLE_RATE, gain: int = 24,
                     leadoff: int = P.LEADOFF_AC_31P2HZ, start_seq: int = 0) -> Iterator[bytes]:
    """Endless EEG records of the sine, every record flagged with `leadoff`."""
    from .device import eeg_records
    return eeg_records(start_seq=start_seq, delta_time=round(100000 / sample_rate), leadoff=leadoff,
                       adc=lambda i: sine_counts(i, amplitudes_uv, (gain,) * 8, freq_hz=freq_hz,
                                                 sample_rate=sample_rate))


def lead_off_record(settings, seq: int, n: int) -> bytes | None:
    """Sample n of a transfer-on stream of the settings model: the sine of
    `settings.electrodes_uv` on the channels of the lead-off mask, in each
    channel's gain; None while lead-off detection is off or no electrodes
    were given."""
    amplitudes = getattr(settings, "electrodes_uv", None)
    mask = settings.eeg_leadoff_mask
    if amplitudes is None or not mask:
        return None
    on = [a if mask & (1 << c) else 0.0 for c, a in enumerate(amplitudes)]
    gains = [GAINS[g] if g < len(GAINS) else 24 for g in settings.eeg_gains]
    status = LEADOFF_STATUS.get(settings.eeg_leadoff_type, P.LEADOFF_DC)
    return P.eeg_record(seq, round(100000 / SAMPLE_RATE), 0, status, P.STIM_LABEL_NONE, sine_counts(n, on, gains))
