"""The asyncio bridge of the device functions: futures, bodies that run
unawaited, cancellation, closed and missing loops, argument errors and
interpreter exit with work in flight."""

import asyncio
import logging
import operator
import re
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import corvane_sdk as cs
from sim import protocol as P
from sim.device import Reply

logging.getLogger("corvane_sdk").setLevel(logging.DEBUG)

TESTS_DIR = Path(__file__).resolve().parents[1]
OTHER = P.firmware_version_payload(sw_version=(4, 3, 2, 1), device_type="OWN")
OTHER_DICT = {"device_type": "OWN", "sw_version": "v4.3.2.1", "hw_version": "v1.0.0.0"}
HANDLE_FUNCTIONS = ["close_device", "get_firmware_version", "reboot_device", "get_eeg_loss_stats",
                    "reset_eeg_loss_stats"]


def raises_exact(exc_type, text):
    return pytest.raises(exc_type, match="^" + re.escape(text) + "$")


def error_text(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except Exception as e:  # noqa: BLE001
        return type(e), str(e)
    return None


async def wait_commands(dev, code, count=1, timeout=2.0):
    return await asyncio.to_thread(dev.wait_for_commands, code, count, timeout)


# ---- the future and its body ------------------------------------------------------------

@pytest.mark.timeout(20)
async def test_future_at_once_and_body_runs_unawaited(sim_device):
    h = await cs.open_corvane_serial()
    try:
        loop = asyncio.get_running_loop()
        sim_device.on(0xA6, Reply(0xA7, sim_device.firmware, delay=0.2))
        fut = cs.get_firmware_version(h)
        assert isinstance(fut, asyncio.Future) and fut.get_loop() is loop
        assert not fut.done()
        cs.reboot_device(h)                  # never awaited, not even kept
        assert len(await wait_commands(sim_device, 0xA1)) == 1
        assert (await fut)["sw_version"] == "v1.2.1.0"
    finally:
        await cs.close_device(h)


async def _cancel_future(fut):
    await asyncio.sleep(0.1)
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut


async def _cancel_awaiting_task(fut):
    async def waiter():
        return await fut
    task = asyncio.ensure_future(waiter())
    await asyncio.sleep(0.1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def _time_out(fut):
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(fut, 0.15)


@pytest.mark.timeout(20)
@pytest.mark.parametrize("cancel", [_cancel_future, _cancel_awaiting_task, _time_out],
                         ids=["future", "awaiting-task", "wait_for"])
async def test_cancel_waiting_request(sim_device, capfd, cancel):
    sim_device.on(0xA6)                      # the device stays silent
    h = await cs.open_corvane_serial()
    try:
        fut = cs.get_firmware_version(h)
        assert len(await wait_commands(sim_device, 0xA6)) == 1
        t0 = time.monotonic()
        await cancel(fut)
        assert time.monotonic() - t0 < 1.0
        assert fut.cancelled()
        # The task sees the cancellation when it is next woken, on a worker
        # thread: give it that moment.
        await asyncio.sleep(0.05)
        # The cancelled request's reply may still come: the retry cannot tell
        # its own reply from that one, so it times out; the time-out leaves
        # nothing owed, and the request after it is answered at once.
        sim_device.on(0xA6, Reply(0xA7, OTHER))
        t0 = time.monotonic()
        with pytest.raises(RuntimeError, match="^Failed to get firmware version$"):
            await cs.get_firmware_version(h)
        assert 1.9 <= time.monotonic() - t0 < 2.5
        t0 = time.monotonic()
        assert await cs.get_firmware_version(h) == OTHER_DICT
        assert time.monotonic() - t0 < 1.0
        await asyncio.sleep(0.1)
        assert fut.cancelled()
    finally:
        await cs.close_device(h)
    err = capfd.readouterr().err
    assert "Traceback" not in err and "Error" not in err, err


@pytest.mark.timeout(20)
def test_closed_loop_does_not_crash_the_worker(sim_device, capfd):
    h = asyncio.run(_open())
    sim_device.on(0xA6, Reply(0xA7, sim_device.firmware, delay=0.3))
    box = []

    def caller():
        loop = asyncio.new_event_loop()

        async def start():
            return cs.get_firmware_version(h)
        box.append(loop.run_until_complete(start()))
        loop.close()                          # before the outcome arrives

    t = threading.Thread(target=caller)
    t.start()
    t.join(5)
    assert box and not box[0].done()
    err = ""
    deadline = time.monotonic() + 10
    while "RuntimeError: Event loop is closed" not in err and time.monotonic() < deadline:
        time.sleep(0.02)
        sys.stderr.flush()  # what the worker wrote may still sit in the stream's buffer
        err += capfd.readouterr().err
    assert "RuntimeError: Event loop is closed" in err
    assert not box[0].done()                  # undelivered: stays pending
    # The worker lives on.
    sim_device.on(0xA6, Reply(0xA7, OTHER))
    assert asyncio.run(_fw_and_close(h)) == OTHER_DICT


async def _open():
    return await cs.open_corvane_serial()


async def _fw_and_close(h):
    try:
        return await cs.get_firmware_version(h)
    finally:
        await cs.close_device(h)


def no_loop_text():
    try:
        asyncio.get_running_loop()
    except RuntimeError as e:
        return str(e)
    raise AssertionError("a loop is running")


@pytest.mark.timeout(20)
def test_no_running_loop_starts_nothing(sim_device):
    h = asyncio.run(_open())
    text = no_loop_text()
    for name in HANDLE_FUNCTIONS:
        with raises_exact(RuntimeError, text):
            getattr(cs, name)(h)
    with raises_exact(RuntimeError, text):
        cs.open_corvane_serial()
    time.sleep(0.3)
    assert not sim_device.commands and not sim_device.received
    # The close without a loop did nothing: the device is still open, and the
    # open without a loop still spent its number.
    assert asyncio.run(_fw_and_close(h))["sw_version"] == "v1.2.1.0"
    h2 = asyncio.run(_open())
    asyncio.run(cs_close(h2))
    assert h2 == h + 2


async def cs_close(h):
    await cs.close_device(h)


# ---- argument errors -------------------------------------------------------------------------

def reference(name, params):
    ns = {}
    exec(f"def {name}({params}): pass", ns)
    return ns[name]


ARG_SHAPES = [
    ((), {}),
    ((1, 2), {}),
    ((1, 2, 3), {}),
    ((), {"bogus": 1}),
    ((1,), {"bogus": 1}),
    ((1,), {"handle": 1}),
    ((), {"handle": 1, "bogus": 2}),
    ((1, 2), {"handle": 1}),
]

SIGNATURES = [(name, "handle") for name in HANDLE_FUNCTIONS] + [
    ("open_corvane_serial", ""),
    ("list_serial_ports", "vid=None, pid=None"),
    ("list_corvane_ports", ""),
    ("find_corvane_serial_port", ""),
    ("get_corvane_usb_vid", ""),
    ("get_corvane_usb_pid", ""),
    ("get_default_baudrate", ""),
]


@pytest.mark.parametrize("name,params", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_argument_list_wording(name, params):
    ref = reference(name, params)
    native = getattr(cs, name)
    compared = 0
    for args, kwargs in ARG_SHAPES + [((), {"vid": 1, "pid": 2, "bogus": 3}), ((1,), {"vid": 1})]:
        expected = error_text(ref, *args, **kwargs)
        if expected is None:
            continue
        assert error_text(native, *args, **kwargs) == expected, (args, kwargs)
        compared += 1
    assert compared >= 4


def test_missing_handle_text():
    with raises_exact(TypeError, "close_device() missing 1 required positional argument: 'handle'"):
        cs.close_device()


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


def interpreter_text(fn, *args):
    try:
        fn(*args)
    except (TypeError, OverflowError) as e:
        return str(e)
    raise AssertionError("no error")


HANDLE_ERRORS = [
    (-1, OverflowError, interpreter_text(lambda: (-1).to_bytes(8, "little"))),
    (2 ** 64, OverflowError, interpreter_text(lambda: (2 ** 64).to_bytes(8, "little"))),
    (Index(-5), OverflowError, interpreter_text(lambda: (-5).to_bytes(8, "little"))),
    ("1", TypeError, "argument 'handle': " + interpreter_text(operator.index, "1")),
    (1.0, TypeError, "argument 'handle': " + interpreter_text(operator.index, 1.0)),
    (None, TypeError, "argument 'handle': " + interpreter_text(operator.index, None)),
    (Index(TypeError("nope")), TypeError, "argument 'handle': nope"),
    (Index(ValueError("kept")), ValueError, "kept"),
]


@pytest.mark.parametrize("name", HANDLE_FUNCTIONS)
@pytest.mark.parametrize("value,exc,text", HANDLE_ERRORS)
def test_handle_conversion_errors(name, value, exc, text):
    # Raised at the call, before the loop is even looked for.
    with raises_exact(exc, text) as err:
        getattr(cs, name)(value)
    assert type(err.value) is exc
    with raises_exact(exc, text):
        getattr(cs, name)(handle=value)


@pytest.mark.timeout(20)
@pytest.mark.parametrize("value", [2 ** 64 - 1, Index(2 ** 63), True])
async def test_handle_accepted_forms(value):
    fut = cs.get_firmware_version(value)
    assert isinstance(fut, asyncio.Future)
    with raises_exact(ValueError, "Invalid device handle"):
        await fut


# ---- interpreter exit with work in flight ---------------------------------------------------------

EXIT_CHILD = textwrap.dedent("""
    import asyncio, sys, time
    sys.path.insert(0, {tests!r})
    import corvane_sdk as cs
    VARIANT = {variant!r}

    def slow(_fut):
        time.sleep(0.3)

    async def start():
        h = await cs.open_corvane_serial()
        futs = [cs.get_firmware_version(h) for _ in range(6)]
        futs.append(cs.reboot_device(h))
        for f in futs:
            f.add_done_callback(slow)
        asyncio.get_running_loop().call_soon(time.sleep, 0.2)
        return h, futs

    async def main():
        h, futs = await start()
        if VARIANT == "cancelled":
            for f in futs[:3]:
                f.cancel()
        elif VARIANT == "closing":
            cs.close_device(h)
        elif VARIANT == "sys-exit":
            await asyncio.sleep(0.05)
            sys.exit(0)
        await asyncio.sleep(0.1)

    if VARIANT == "loop-left-open":
        loop = asyncio.new_event_loop()
        loop.run_until_complete(main())
    elif VARIANT == "thread":
        import threading
        threading.Thread(target=lambda: asyncio.run(main()), daemon=True).start()
        time.sleep(0.3)
    else:
        asyncio.run(main())
    print("exiting", flush=True)
""")

EXIT_VARIANTS = ["pending", "cancelled", "closing", "sys-exit", "loop-left-open", "thread"]


@pytest.mark.timeout(60)
def test_interpreter_exit_with_work_in_flight(sim_device):
    # Some requests are answered around the moment the child exits, the rest never.
    answered = []

    def handler(frame, dev):
        answered.append(frame)
        return Reply(0xA7, dev.firmware, delay=0.05 * (len(answered) % 12)) if len(answered) % 3 else None
    sim_device.on(0xA6, handler)
    procs = []
    for rnd in range(2):
        for variant in EXIT_VARIANTS:
            code = EXIT_CHILD.format(tests=str(TESTS_DIR), variant=variant)
            procs.append((variant, time.monotonic(),
                          subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True)))
        for variant, t0, p in procs[-len(EXIT_VARIANTS):]:
            try:
                out, err = p.communicate(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
                out, err = p.communicate()
                pytest.fail(f"{variant}: hung at exit\n{err}")
            took = time.monotonic() - t0
            assert p.returncode == 0, f"{variant}: exit code {p.returncode}\n{err}"
            assert "Fatal Python error" not in err and "terminate called" not in err, f"{variant}\n{err}"
            assert took < 8, f"{variant}: took {took:.1f} s"
            if variant != "sys-exit":
                assert "exiting" in out, f"{variant}\n{err}"
    assert answered
