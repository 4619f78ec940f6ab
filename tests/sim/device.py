"""Protocol model of the EEG device over a byte transport.

`SimDevice` reads command frames from its transport, records them, answers
them from a reply table, streams data frames from background threads and
injects faults on request. All its threads stop by themselves on `close()`
(or when the transport goes away) within a fraction of a second.
"""

from __future__ import annotations

import dataclasses
import heapq
import itertools
import random
import threading
import time
from dataclasses import dataclass
from typing import Callable, Iterable, Iterator, Sequence, Union

from . import protocol as P
from .ota import OtaModel
from .settings import DeviceSettings
from .transport import Transport, TransportClosed

Clock = Callable[[], float]


@dataclass(frozen=True)
class Command:
    """One frame received from the host."""

    time: float  # time.monotonic() when its last byte was read
    frame: P.Frame

    @property
    def msg_type(self) -> int:
        return self.frame.msg_type

    @property
    def payload(self) -> bytes:
        return self.frame.payload


PayloadSpec = Union[bytes, Callable[[P.Frame], bytes]]


@dataclass(frozen=True)
class Reply:
    """What the device writes back for one request.

    By default one well-formed version 2 frame of type `msg_type` carrying
    `payload` (bytes, or a function of the request frame). The other fields
    shape it:

    - `delay`: seconds after the request arrived (answer late);
    - `truncate`: write only the first n bytes of the encoded frame;
    - `bad_crc`: wrong CRC byte;
    - `swapped` / `v2`: header variant;
    - `split` / `pause`: write in pieces (int = number of about equal pieces,
      or a list of piece sizes), sleeping `pause` seconds between them;
    - `raw`: write these bytes instead of a frame;
    - `in_order`: never before an earlier in-order reply (a device that
      answers its requests in turn: a late reply holds back the later ones).
    """

    msg_type: int | None = None
    payload: PayloadSpec = b""
    delay: float = 0.0
    v2: bool = True
    swapped: bool = False
    bad_crc: bool = False
    truncate: int | None = None
    split: int | Sequence[int] | None = None
    pause: float = 0.0
    raw: bytes | None = None
    in_order: bool = False

    def render(self, request: P.Frame) -> bytes:
        if self.raw is not None:
            data = bytes(self.raw)
        else:
            if self.msg_type is None:
                raise ValueError("a Reply needs msg_type or raw")
            payload = self.payload(request) if callable(self.payload) else bytes(self.payload)
            data = P.encode_frame(self.msg_type, payload, v2=self.v2, swapped=self.swapped)
            if self.bad_crc:
                data = P.with_bad_crc(data)
        if self.truncate is not None:
            data = data[:self.truncate]
        return data


def answer(msg_type: int, payload: PayloadSpec = b"", **kw) -> Reply:
    return Reply(msg_type, payload, **kw)


def answer_late(msg_type: int, payload: PayloadSpec = b"", delay: float = 2.5, **kw) -> Reply:
    return Reply(msg_type, payload, delay=delay, **kw)


def answer_short(msg_type: int, payload: bytes, length: int, **kw) -> Reply:
    """A well-formed frame whose payload is cut to `length` bytes."""
    return Reply(msg_type, bytes(payload)[:length], **kw)


def answer_cut(msg_type: int, payload: bytes, nbytes: int, **kw) -> Reply:
    """Only the first `nbytes` bytes of the frame reach the wire."""
    return Reply(msg_type, payload, truncate=nbytes, **kw)


NEVER: tuple[Reply, ...] = ()  # table entry for "answer never"


class Numbered:
    """A handler that tells the requests of one command apart.

    The n-th request (from 1) is answered by `reply(n)` (a Reply), in order,
    `delay` seconds after it came: a number, or {n: seconds} for chosen
    requests (the others at once); the requests numbered in `lost` are never
    answered. `came[n]` is when request n was read (the device's clock), so a
    test can tell which call a reply belongs to.
    """

    def __init__(self, reply: Callable[[int], Reply], *, delay: float | dict[int, float] = 0.0,
                 lost: Iterable[int] = ()) -> None:
        self.reply = reply
        self.delay = delay
        self.lost = set(lost)
        self.came: dict[int, float] = {}
        self._lock = threading.Lock()

    @property
    def count(self) -> int:
        with self._lock:
            return len(self.came)

    def __call__(self, frame: P.Frame, device: "SimDevice") -> Reply | None:
        with self._lock:
            n = len(self.came) + 1
            self.came[n] = device.last_read
        if n in self.lost:
            return None
        delay = self.delay.get(n, 0.0) if isinstance(self.delay, dict) else self.delay
        return dataclasses.replace(self.reply(n), delay=delay, in_order=True)

Handler = Callable[[P.Frame, "SimDevice"], Union[Reply, Sequence[Reply], None]]
Entry = Union[Sequence[Reply], Handler]


def _split_sizes(total: int, split: int | Sequence[int] | None) -> list[int]:
    if split is None:
        return [total]
    if isinstance(split, int):
        n = max(1, min(split, total))
        base, extra = divmod(total, n)
        sizes = [base + (1 if i < extra else 0) for i in range(n)]
    else:
        sizes = [int(s) for s in split]
        if any(s <= 0 for s in sizes):
            raise ValueError(f"piece sizes must be positive: {split!r}")
        used = sum(sizes)
        if used < total:
            sizes.append(total - used)
    out, left = [], total
    for s in sizes:
        if left <= 0:
            break
        out.append(min(s, left))
        left -= out[-1]
    return out


class Stream:
    """A background thread writing data frames at a steady rate."""

    def __init__(self, device: "SimDevice", msg_type: int, records: Iterator[bytes],
                 rate: float | None, records_per_frame: int, frames: int | None,
                 duration: float | None, v2: bool, swapped: bool,
                 mutate: Callable[[int, bytes], bytes] | None):
        self.device = device
        self.msg_type = msg_type
        self.frames_sent = 0
        self.records_sent = 0
        self.bytes_sent = 0
        self.frames_dropped = 0  # while the device was silent
        self.error: BaseException | None = None
        self.started_at: float | None = None
        self.ended_at: float | None = None
        self._records = records
        self._rate = rate
        self._rpf = records_per_frame
        self._frames = frames
        self._duration = duration
        self._v2 = v2
        self._swapped = swapped
        self._mutate = mutate
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name=f"sim-stream-{msg_type:02X}",
                                        daemon=True)

    def start(self) -> "Stream":
        self._thread.start()
        return self

    def stop(self, timeout: float = 2.0) -> None:
        self._stop.set()
        if self._thread is not threading.current_thread():
            self.join(timeout)

    def join(self, timeout: float | None = None) -> bool:
        """Waits for the stream to end; True when it has."""
        if self._thread.ident is not None:
            self._thread.join(timeout)
        return not self._thread.is_alive()

    @property
    def running(self) -> bool:
        return self._thread.is_alive()

    def _payload(self) -> tuple[bytes, int] | None:
        parts = list(itertools.islice(self._records, self._rpf))
        return (b"".join(parts), len(parts)) if parts else None

    def _run(self) -> None:
        dev = self.device
        start = self.started_at = dev.clock()
        period = 1.0 / self._rate if self._rate else 0.0
        idx = 0
        try:
            while not self._stop.is_set() and not dev._stop.is_set():
                if self._frames is not None and idx >= self._frames:
                    break
                if self._duration is not None and dev.clock() - start >= self._duration:
                    break
                if period:
                    wait = start + idx * period - dev.clock()
                    if wait > 0 and self._stop.wait(wait):
                        break
                got = self._payload()
                if got is None:
                    break
                payload, nrec = got
                data = P.encode_frame(self.msg_type, payload, v2=self._v2, swapped=self._swapped)
                if self._mutate is not None:
                    data = self._mutate(idx, data)
                idx += 1
                if dev.silent:
                    self.frames_dropped += 1
                    continue
                if dev._write(data, stop=self._stop):
                    self.frames_sent += 1
                    self.records_sent += nrec
                    self.bytes_sent += len(data)
        except TransportClosed:
            pass
        except BaseException as e:  # surfaced through .error for the test
            self.error = e
        finally:
            self.ended_at = dev.clock()


class SimDevice:
    """Model of one device on one byte transport.

    Parameters:
      transport: where the host is; may be attached later with `attach`.
      firmware: the 0xA7 reply payload (default `protocol.firmware_version_payload()`).
      line_rate: pace output like a serial line of this many baud (10 bits a
        byte); None writes as fast as the transport takes it.
    """

    def __init__(self, transport: Transport | None = None, *, firmware: bytes | None = None,
                 line_rate: int | None = None, clock: Clock = time.monotonic,
                 name: str = "sim"):
        self.name = name
        self.clock = clock
        self.line_rate = line_rate
        self.firmware = (P.firmware_version_payload() if firmware is None else bytes(firmware))
        self.commands: list[Command] = []
        self.received = bytearray()       # every byte from the host
        self.sent_bytes = 0
        self.dropped_replies = 0          # not sent because silent
        self.silent = False
        self.unplugged = False
        self.errors: list[BaseException] = []
        self.decoder = P.FrameDecoder()
        self.streams: list[Stream] = []
        self._table: dict[int, Entry] = {
            P.CMD_FIRMWARE_VERSION: lambda f, d: Reply(P.REPLY_FIRMWARE_VERSION, d.firmware),
        }
        self._once: dict[int, list[Entry]] = {}
        # configuration and stimulation commands, answered from a settings model
        self.settings = DeviceSettings(self)
        self._transport: Transport | None = None
        self._cond = threading.Condition()
        self._wlock = threading.Lock()
        self._line_next = 0.0
        self._in_order_due = 0.0   # when the last in-order reply is due
        self.last_read = 0.0       # when the reader last read (handlers see it)
        self._stop = threading.Event()
        self._reading = threading.Event()
        self._reading.set()
        self._sched: list[tuple[float, int, bytes, list[int], float]] = []
        self._sched_seq = itertools.count()
        self._sched_cond = threading.Condition()
        self._threads: list[threading.Thread] = []
        self._on_unplug: list[Callable[[], None]] = []
        self.ota = OtaModel(self)  # answers 0xA3 and 0xA5
        if transport is not None:
            self.attach(transport)

    # --- lifecycle -------------------------------------------------------

    def attach(self, transport: Transport) -> "SimDevice":
        if self._transport is not None:
            raise RuntimeError("device already attached")
        self._transport = transport
        for target, nm in ((self._read_loop, "reader"), (self._sched_loop, "replies")):
            t = threading.Thread(target=target, name=f"sim-{self.name}-{nm}", daemon=True)
            self._threads.append(t)
            t.start()
        return self

    @property
    def transport(self) -> Transport | None:
        return self._transport

    def close(self, timeout: float = 2.0) -> None:
        """Stops every thread of the device (streams included)."""
        self._stop.set()
        with self._sched_cond:
            self._sched_cond.notify_all()
        me = threading.current_thread()
        for s in self.streams:
            s._stop.set()
        for s in self.streams:
            if s._thread is not me:
                s.join(timeout)
        for t in self._threads:
            if t is not me:
                t.join(timeout)
        with self._cond:
            self._cond.notify_all()

    def __enter__(self) -> "SimDevice":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def on_unplug(self, fn: Callable[[], None]) -> None:
        self._on_unplug.append(fn)

    def unplug(self) -> None:
        """Pulls the cable: streams stop, the transport hangs up, the front
        end (if any) removes the port's nodes."""
        if self.unplugged:
            return
        self.unplugged = True
        for s in self.streams:
            s._stop.set()
        if self._transport is not None:
            self._transport.hangup()
        for fn in self._on_unplug:
            fn()
        self.close()

    # --- reply table -----------------------------------------------------

    def on(self, code: int, *replies: Reply | Handler) -> None:
        """Sets the standing answer to command `code`.

        `on(code)` with nothing: never answer. `on(code, Reply, ...)`: write
        these replies, in order, for every request. `on(code, handler)`: call
        handler(frame, device) per request; it returns a Reply, a list of
        them or None.
        """
        self._table[code] = self._entry(replies)

    def once(self, code: int, *replies: Reply | Handler) -> None:
        """Queues an answer used for the next request of `code` only; several
        `once` calls are used up in order before the standing answer."""
        self._once.setdefault(code, []).append(self._entry(replies))

    def off(self, code: int) -> None:
        """No entry: the command is recorded and ignored."""
        self._table.pop(code, None)
        self._once.pop(code, None)

    @staticmethod
    def _entry(replies: tuple) -> Entry:
        if len(replies) == 1 and callable(replies[0]) and not isinstance(replies[0], Reply):
            return replies[0]
        for r in replies:
            if not isinstance(r, Reply):
                raise TypeError(f"expected Reply objects or one handler, got {r!r}")
        return tuple(replies)

    def _replies_for(self, frame: P.Frame) -> list[Reply]:
        with self._cond:
            queued = self._once.get(frame.msg_type)
            entry = queued.pop(0) if queued else self._table.get(frame.msg_type)
        if entry is None:
            return []
        if callable(entry):
            out = entry(frame, self)
            if out is None:
                return []
            return [out] if isinstance(out, Reply) else list(out)
        return list(entry)

    # --- host commands ---------------------------------------------------

    def wait_for_commands(self, msg_type: int | None = None, count: int = 1,
                          timeout: float = 2.0) -> list[Command]:
        """Waits until `count` commands (of `msg_type`, or any) were received;
        returns them (possibly fewer after the time-out)."""
        deadline = self.clock() + timeout
        with self._cond:
            while True:
                got = self.commands_of(msg_type)
                left = deadline - self.clock()
                if len(got) >= count or left <= 0:
                    return got
                self._cond.wait(left)

    def commands_of(self, msg_type: int | None = None) -> list[Command]:
        with self._cond:
            return [c for c in self.commands if msg_type is None or c.msg_type == msg_type]

    def clear_commands(self) -> None:
        with self._cond:
            self.commands.clear()
            self.received.clear()

    def _read_loop(self) -> None:
        tr = self._transport
        try:
            while not self._stop.is_set():
                if not self._reading.wait(0.05):
                    continue
                data = tr.read(65536, 0.05)
                if data is None:
                    continue
                now = self.clock()
                self.last_read = now
                frames = self.decoder.decode(data)
                with self._cond:
                    self.received += data
                    for f in frames:
                        self.commands.append(Command(now, f))
                    self._cond.notify_all()
                for f in frames:
                    try:
                        replies = self._replies_for(f)
                    except Exception as e:  # a faulty handler of a test
                        self.errors.append(e)
                        continue
                    for r in replies:
                        due = now + r.delay
                        if r.in_order:
                            due = self._in_order_due = max(due, self._in_order_due)
                        self._schedule(due, r.render(f), r.split, r.pause)
        except TransportClosed:
            pass
        except BaseException as e:
            self.errors.append(e)

    # --- writing ---------------------------------------------------------

    def _schedule(self, due: float, data: bytes, split, pause: float) -> None:
        sizes = _split_sizes(len(data), split)
        with self._sched_cond:
            heapq.heappush(self._sched, (due, next(self._sched_seq), data, sizes, pause))
            self._sched_cond.notify_all()

    def _sched_loop(self) -> None:
        try:
            while not self._stop.is_set():
                with self._sched_cond:
                    if not self._sched:
                        self._sched_cond.wait(0.1)
                        continue
                    due = self._sched[0][0]
                    wait = due - self.clock()
                    if wait > 0:
                        self._sched_cond.wait(min(wait, 0.1))
                        continue
                    _, _, data, sizes, pause = heapq.heappop(self._sched)
                if self.silent:
                    self.dropped_replies += 1
                    continue
                self._write_pieces(data, sizes, pause)
        except TransportClosed:
            pass
        except BaseException as e:
            self.errors.append(e)

    def _write(self, data: bytes, stop: threading.Event | None = None) -> bool:
        """One atomic write (no other output interleaves). False if the
        device is unplugged or stopping."""
        return self._write_pieces(data, [len(data)], 0.0, stop)

    def _write_pieces(self, data: bytes, sizes: list[int], pause: float,
                      stop: threading.Event | None = None) -> bool:
        tr = self._transport
        if tr is None:
            raise RuntimeError("device has no transport")
        if self.unplugged:
            return False
        with self._wlock:
            pos = 0
            for i, n in enumerate(sizes):
                if i and pause > 0 and self._stop.wait(pause):
                    return False
                piece = data[pos:pos + n]
                step = 64 if self.line_rate else len(piece)   # USB full-speed packets
                for off in range(0, len(piece), max(step, 1)):
                    part = piece[off:off + step]
                    self._pace(len(part))
                    written = tr.write(part, stop or self._stop)
                    self.sent_bytes += written
                    if written < len(part):
                        return False
                pos += n
        return True

    def _pace(self, n: int) -> None:
        """With a line rate, n bytes may start only once the previous ones
        would have left the line (10 bits a byte)."""
        if not self.line_rate:
            return
        now = self.clock()
        start = max(now, self._line_next)
        self._line_next = start + n * 10.0 / self.line_rate
        if start > now:
            self._stop.wait(start - now)

    # --- output on request -----------------------------------------------

    def send_raw(self, data: bytes, *, split: int | Sequence[int] | None = None,
                 pause: float = 0.0) -> bool:
        """Writes bytes now (in pieces with pauses when `split` is given);
        ignores `silent`, which only mutes replies and streams."""
        return self._write_pieces(bytes(data), _split_sizes(len(data), split), pause)

    def send_frame(self, msg_type: int, payload: bytes = b"", *, v2: bool = True,
                   swapped: bool = False, bad_crc: bool = False,
                   split: int | Sequence[int] | None = None, pause: float = 0.0) -> bytes:
        """Writes one frame now; returns the bytes written."""
        data = P.encode_frame(msg_type, payload, v2=v2, swapped=swapped)
        if bad_crc:
            data = P.with_bad_crc(data)
        self.send_raw(data, split=split, pause=pause)
        return data

    def send_split(self, data: bytes, pieces: int | Sequence[int], pause: float = 0.02) -> bool:
        return self.send_raw(data, split=pieces, pause=pause)

    def inject_noise(self, noise: int | bytes = 16, *, seed: int | None = None,
                     allow_headers: bool = False) -> bytes:
        """Writes junk. An int gives that many random bytes; unless
        `allow_headers`, 0xAA is left out so no frame header can appear (a
        false header holds the host's decoder until its deadline)."""
        if isinstance(noise, int):
            rng = random.Random(seed)
            choices = [b for b in range(256) if allow_headers or b != 0xAA]
            noise = bytes(rng.choice(choices) for _ in range(noise))
        self.send_raw(noise)
        return bytes(noise)

    def silence(self, on: bool = True) -> None:
        """While silent the device records commands but sends no replies and
        drops its stream frames (a hung firmware)."""
        self.silent = on

    def resume(self) -> None:
        self.silent = False

    def stop_reading(self, on: bool = True) -> None:
        """While stopped the device reads nothing from its port (a firmware
        that stopped draining it): the host's bytes fill the line's buffers,
        then its writes wait for room."""
        if on:
            self._reading.clear()
        else:
            self._reading.set()

    # --- streaming -------------------------------------------------------

    def stream(self, msg_type: int, records: Iterable[bytes] | Callable[[int], bytes], *,
               rate: float | None = 100.0, records_per_frame: int = 1,
               frames: int | None = None, duration: float | None = None,
               v2: bool = True, swapped: bool = False,
               mutate: Callable[[int, bytes], bytes] | None = None) -> Stream:
        """Starts a thread that writes frames of `msg_type`.

        records: an iterable of record bytes, or f(i) -> bytes for record i;
          each frame's payload is the next `records_per_frame` records. The
          stream ends when the records run out, after `frames` frames, after
          `duration` seconds, on `Stream.stop()` or on `close()`.
        rate: frames per second (None: as fast as the host reads).
        mutate: f(frame_index, frame_bytes) -> bytes, to corrupt chosen frames.
        """
        if self._transport is None:
            raise RuntimeError("device has no transport")
        if records_per_frame < 1:
            raise ValueError("records_per_frame must be at least 1")
        it = (records(i) for i in itertools.count()) if callable(records) else iter(records)
        s = Stream(self, msg_type, it, rate, records_per_frame, frames, duration, v2,
                   swapped, mutate)
        self.streams.append(s)
        return s.start()

    def stream_sine_eeg(self, amplitudes_uv: Sequence[float], *, rate: float | None = 25.0,
                        records_per_frame: int = 10, **kw) -> Stream:
        """EEG frames of a lead-off-flagged 31 Hz sine per channel
        (`sine_eeg.py`); by default 250 samples a second."""
        from .sine_eeg import sine_eeg_records
        keys = ("freq_hz", "sample_rate", "gain", "leadoff", "start_seq")
        records = sine_eeg_records(amplitudes_uv, **{k: kw.pop(k) for k in keys if k in kw})
        return self.stream(P.EEG, records, rate=rate, records_per_frame=records_per_frame, **kw)


# --- record generators for streams ---------------------------------------


def eeg_records(start_seq: int = 0, delta_time: int = 25, leadoff: int = P.LEADOFF_OFF,
                stim_label: int = P.STIM_LABEL_NONE, trig: int = 0,
                adc: Callable[[int], Sequence[int]] | None = None) -> Iterator[bytes]:
    """Endless EEG records with sequence numbers counting up (mod 2^24) and,
    by default, channel c of record i holding (i * 8 + c) mod 2^23."""
    for i in itertools.count():
        values = adc(i) if adc else [((i * 8 + c) % 0x800000) for c in range(8)]
        yield P.eeg_record((start_seq + i) & 0xFFFFFF, delta_time, trig, leadoff, stim_label,
                           values)


def imu_records() -> Iterator[bytes]:
    for i in itertools.count():
        v = (i % 65536) - 32768
        yield P.imu_record(v, -v - 1 if v else 0, i % 1000, 1, -1, 0)


def counter_records(size: int) -> Iterator[bytes]:
    """Records of `size` bytes whose first 4 bytes count up (LE)."""
    for i in itertools.count():
        yield (i & 0xFFFFFFFF).to_bytes(4, "little").ljust(size, b"\0")[:size]
