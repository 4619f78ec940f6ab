"""USB serial discovery and the port choice of open_corvane_serial, run
against ports of the simulator's rig (fake /sys and /dev)."""

import logging

import pytest

import corvane_sdk as cs

# The logging bridge learns each target's levels at its first record, so
# the level has to be in place before any serial record is written.
logging.getLogger("corvane_sdk").setLevel(logging.DEBUG)

SERIAL_LOGGER = "corvane_sdk.serial"

CURRENT = (0x5243, 0x0008)
LEGACY = (0xCAFE, 0x4012)


def add_port(rig, name, ident, **kw):
    vid, pid = ident
    kw.setdefault("device", False)
    return rig.add_usb_serial(name, vid=vid, pid=pid, **kw)


@pytest.fixture
def mixed_rig(sim_rig):
    """Family ports of both identities, mixed pairs, foreign USB ports and
    non-USB ttys of every kind."""
    add_port(sim_rig, "ttyACM0", CURRENT)
    add_port(sim_rig, "ttyACM1", LEGACY)
    add_port(sim_rig, "ttyACM2", (0x5243, 0x4012))
    add_port(sim_rig, "ttyACM3", (0xCAFE, 0x0008))
    add_port(sim_rig, "ttyUSB0", (0x1234, 0x5678), layout="usb-serial")
    add_port(sim_rig, "ttyUSB1", (0x2345, 0x0002), layout="usb-serial", serial=None,
             manufacturer=None, product=None)
    sim_rig.add_tty("ttyS4", kind="pnp")
    sim_rig.add_tty("ttyS5", kind="pci")
    sim_rig.add_tty("rfcomm0", kind="virtual")
    return sim_rig


FAMILY = {"/dev/ttyACM0", "/dev/ttyACM1"}
NON_USB = {"/dev/ttyS4", "/dev/ttyS5", "/dev/rfcomm0"}


@pytest.mark.timeout(20)
def test_family_listing(mixed_rig):
    listed = cs.list_corvane_ports()
    assert set(listed) == FAMILY
    assert len(listed) == 2
    assert cs.list_serial_ports() == listed
    assert cs.list_serial_ports(None, None) == listed
    assert cs.find_corvane_serial_port() == listed[0]


# (vid, pid) -> the ports listed
ARGUMENT_FORMS = [
    (CURRENT[0], CURRENT[1], FAMILY),
    (LEGACY[0], LEGACY[1], FAMILY),
    (0x1234, 0x5678, {"/dev/ttyUSB0"}),
    (0x5243, 0x4012, {"/dev/ttyACM2"}),      # a mixed pair is not the family
    (0x1234, 0x9999, set()),
    (0, 0, set()),                            # non-USB ttys have no identity
    (0x1234, None, FAMILY),                   # one side missing: the family
    (None, 0x5678, FAMILY),
    ([0x1234, 0x2345], [0x0002, 0x5678], {"/dev/ttyUSB0", "/dev/ttyUSB1"}),  # any combination
    ((0x2345,), (0x5678,), set()),
    ([0x5243], [8], FAMILY),                  # a family pair in lists: both identities
    ((0x5243,), (0x4012,), {"/dev/ttyACM2"}),
    ([0x5243, 0xCAFE], [0x4012], FAMILY | {"/dev/ttyACM2"}),
    (0x1234, [0x5678], {"/dev/ttyUSB0"}),
    ([0x1234], 0x5678, {"/dev/ttyUSB0"}),
    (70000, 8, FAMILY),                       # bad values: the family, no exception
    ("abc", 8, FAMILY),
    (0x1234, -1, FAMILY),
    (1.5, 8, FAMILY),
    ([0x1234, "x"], [0x5678], FAMILY),        # one bad item empties the list
    ([0x1234, 70000], [0x5678], FAMILY),
    ([], [8], FAMILY),
    ({0x1234}, [0x5678], FAMILY),             # not a sequence
]


@pytest.mark.timeout(20)
@pytest.mark.parametrize("vid,pid,expected", ARGUMENT_FORMS)
def test_list_serial_ports_argument_forms(mixed_rig, vid, pid, expected):
    got = cs.list_serial_ports(vid, pid)
    assert set(got) == expected
    assert len(got) == len(expected)
    assert cs.list_serial_ports(pid=pid, vid=vid) == got


@pytest.mark.timeout(20)
def test_listing_follows_plug_and_unplug(sim_rig):
    assert cs.list_corvane_ports() == []
    port = add_port(sim_rig, "ttyACM7", LEGACY)
    assert cs.list_corvane_ports() == ["/dev/ttyACM7"]
    port.unplug()
    assert cs.list_corvane_ports() == []


@pytest.mark.timeout(20)
def test_utilities_without_device(sim_rig):
    sim_rig.add_tty("ttyS4", kind="pnp")
    add_port(sim_rig, "ttyUSB0", (0x1234, 0x5678), layout="usb-serial")
    assert cs.list_corvane_ports() == []
    assert cs.list_serial_ports() == []
    assert cs.list_serial_ports(0x5243, 8) == []
    assert cs.find_corvane_serial_port() is None


def test_constants():
    assert cs.get_corvane_usb_vid() == 21059
    assert cs.get_corvane_usb_pid() == 8
    assert cs.get_default_baudrate() == 921600


# ---- the port choice of open_corvane_serial ------------------------------------

CHOICE_CASES = [
    pytest.param(
        [("cu.usbmodem2", CURRENT, ["tty.usbmodem2"]), ("cu.usbmodem10", LEGACY, ["tty.usbmodem10"])],
        "cu.usbmodem10", "Selected device: /dev/cu.usbmodem10 (from 2 available cu.* devices)", False,
        id="callout-byte-order"),
    pytest.param(
        [("tty.usbmodem3", CURRENT, []), ("tty.usbmodem12", CURRENT, [])],
        "tty.usbmodem12", "Selected device: /dev/tty.usbmodem12 (from 2 available tty.* devices)", True,
        id="dial-in-only"),
    pytest.param(
        [("ttyACM1", CURRENT, []), ("ttyUSB0", LEGACY, []), ("ttyACM0", CURRENT, [])],
        "ttyACM0", "Selected device: /dev/ttyACM0 (from 3 available devices)", False,
        id="linux-names"),
    pytest.param(
        [("ttyACM0", CURRENT, []), ("tty.usbmodem5", LEGACY, [])],
        "tty.usbmodem5", "Selected device: /dev/tty.usbmodem5 (from 1 available tty.* devices)", True,
        id="dial-in-before-linux"),
    pytest.param(
        [("ttyACM0", CURRENT, []), ("cu.usbmodem9", CURRENT, [])],
        "cu.usbmodem9", "Selected device: /dev/cu.usbmodem9 (from 1 available cu.* devices)", False,
        id="callout-before-linux"),
    pytest.param(
        [("cu.aaa", (0x1234, 0x5678), []), ("tty.aaa", (0x5243, 0x4012), []), ("ttyACM3", CURRENT, [])],
        "ttyACM3", "Selected device: /dev/ttyACM3 (from 1 available devices)", False,
        id="foreign-ports-ignored"),
]

CHOICE_MESSAGES = ("Selected device:", "No cu.* devices found")


@pytest.mark.timeout(20)
@pytest.mark.parametrize("ports,chosen,selected,warned", CHOICE_CASES)
async def test_port_choice(sim_rig, caplog, ports, chosen, selected, warned):
    devices = {}
    for name, ident, aliases in ports:
        p = add_port(sim_rig, name, ident, aliases=aliases, device=True)
        for n in [name, *aliases]:
            devices[n] = p.device
    caplog.clear()
    h = await cs.open_corvane_serial()
    try:
        records = [(r.levelno, r.getMessage()) for r in caplog.records
                   if r.name == SERIAL_LOGGER and r.getMessage().startswith(CHOICE_MESSAGES)]
        expected = [(logging.DEBUG, selected)]
        if warned:
            expected.insert(0, (logging.WARNING, "No cu.* devices found, using tty.* device"))
        assert records == expected
        connected = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Connected to serial port")]
        assert connected == [f"Connected to serial port: /dev/{chosen} @ 921600 baud"]
        # The chosen device is the one that answers.
        info = await cs.get_firmware_version(h)
        assert info["sw_version"] == "v1.2.1.0"
        assert devices[chosen].commands_of(0xA6)
        for name, dev in devices.items():
            if dev is not devices[chosen]:
                assert not dev.commands, name
    finally:
        await cs.close_device(h)


@pytest.mark.timeout(20)
async def test_no_candidate_fails(sim_rig, caplog):
    add_port(sim_rig, "cu.other", (0x1234, 0x5678))
    sim_rig.add_tty("ttyS4", kind="pnp")
    caplog.clear()
    with pytest.raises(OSError) as err:
        await cs.open_corvane_serial()
    assert type(err.value) is OSError
    assert str(err.value) == ("Failed to open Corvane device: No Corvane device found "
                              "(checked VID/PID: 5243/0008 and CAFE/4012)")
    assert not [r for r in caplog.records if r.getMessage().startswith(CHOICE_MESSAGES)]
