'''python-dbusmock template: a fake BlueZ for the BLE tests

Adapters and LE devices as BlueZ presents them (org.bluez.Adapter1,
org.bluez.Device1, org.bluez.GattService1, org.bluez.GattCharacteristic1,
org.bluez.Battery1 under the object manager at /), with the behaviour of
current BlueZ where the stock bluez5 template differs from it:

- Connect and Disconnect store Connected (and ServicesResolved) as well as
  signalling them; a second Connect succeeds; powered off gives NotReady.
- A second StartDiscovery answers InProgress; powered off gives NotReady.
- ManufacturerData, ServiceData and AdvertisingData are typed a{qv}, a{sv},
  a{yv}.
- ReadValue signals the new Value, as BlueZ does.

Control methods (interface org.bluez.Mock on /) add adapters, devices and
their GATT database, push notifications and advertisement updates (one at
a time or in bursts), script connect failures and failing
GetManagedObjects replies, drop links and switch the power; every write to a characteristic is also
signalled as Written(o char, ay value) on org.bluez.Mock. Every method call is in dbusmock's call log
(org.freedesktop.DBus.Mock.GetMethodCalls on the object's path).

Run with the system's python3:  python3 -m dbusmock --template bluez_template.py
'''

import dbus

from dbusmock import OBJECT_MANAGER_IFACE, mockobject

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

MOCK_IFACE = 'org.bluez.Mock'
ADAPTER_IFACE = 'org.bluez.Adapter1'
DEVICE_IFACE = 'org.bluez.Device1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'
BATTERY_IFACE = 'org.bluez.Battery1'

VENDOR_SERVICE = '4de5a20c-0001-ae14-bf63-0242ac130002'
VENDOR_TX = '4de5a20c-0002-ae14-bf63-0242ac130002'
VENDOR_RX = '4de5a20c-0003-ae14-bf63-0242ac130002'


def sig16(v):
    return f'0000{v:04x}-0000-1000-8000-00805f9b34fb'


def load(mock, _parameters):
    mock.gatt_counter = 0x10
    # Bursts stay out of the call log: logging thousands of values there
    # costs about a millisecond each.
    for fn in (NotifyMany, UpdateRssiMany):
        mock.methods[MOCK_IFACE][fn.__name__] = (fn._dbus_in_signature, fn._dbus_out_signature, '', fn)


def _error(name, text):
    return dbus.exceptions.DBusException(text, name='org.bluez.Error.' + name)


def _bytes(data):
    return dbus.Array([dbus.Byte(b) for b in bytes(data)], signature='y')


def _change(obj, iface, **props):
    '''Stores the properties and signals them, as BlueZ does.'''
    for k, v in props.items():
        obj.props[iface][k] = v
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [
        iface, {k: v for k, v in props.items()}, []])


def _change_quick(obj, iface, **props):
    '''As _change, for bursts: the signal is built and sent directly (no
    conversion of the arguments, no line in the mock's log).'''
    for k, v in props.items():
        obj.props[iface][k] = v
    sig = dbus.lowlevel.SignalMessage(obj.path, dbus.PROPERTIES_IFACE, 'PropertiesChanged')
    sig.append(iface, dbus.Dictionary(props, signature='sv'), dbus.Array([], signature='s'), signature='sa{sv}as')
    for location in obj.locations:
        location[0].send_message(sig)


def _added(path, interfaces):
    mockobject.objects['/'].EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}', [
        dbus.ObjectPath(path), interfaces])


def _removed(path, names):
    mockobject.objects['/'].EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas', [
        dbus.ObjectPath(path), dbus.Array(names, signature='s')])


def _adapter_of(device):
    return mockobject.objects[str(device.props[DEVICE_IFACE]['Adapter'])]


def _children(path):
    prefix = path + '/'
    return [p for p in list(mockobject.objects) if p.startswith(prefix)]


def _drop(device):
    if not device.props[DEVICE_IFACE]['Connected']:
        return
    for p in _children(device.path):
        obj = mockobject.objects[p]
        if CHAR_IFACE in obj.props and obj.props[CHAR_IFACE]['Notifying']:
            obj.props[CHAR_IFACE]['Notifying'] = False
    _change(device, DEVICE_IFACE, Connected=dbus.Boolean(False), ServicesResolved=dbus.Boolean(False))


def _device_of_char(char):
    service = mockobject.objects[str(char.props[CHAR_IFACE]['Service'])]
    return mockobject.objects[str(service.props[SERVICE_IFACE]['Device'])]


# ---- Adapter1 ---------------------------------------------------------------------

def StartDiscovery(adapter):
    if not adapter.props[ADAPTER_IFACE]['Powered']:
        raise _error('NotReady', 'Resource Not Ready')
    if adapter.props[ADAPTER_IFACE]['Discovering']:
        raise _error('InProgress', 'Operation already in progress')
    _change(adapter, ADAPTER_IFACE, Discovering=dbus.Boolean(True))
    # Devices in range advertise again: BlueZ reports their RSSI.
    for p in _children(adapter.path):
        dev = mockobject.objects[p]
        if DEVICE_IFACE in dev.props and dev.advertising:
            _change(dev, DEVICE_IFACE, RSSI=dbus.Int16(dev.props[DEVICE_IFACE].get('RSSI', -60)))


def StopDiscovery(adapter):
    if not adapter.props[ADAPTER_IFACE]['Discovering']:
        raise _error('Failed', 'No discovery started')
    _change(adapter, ADAPTER_IFACE, Discovering=dbus.Boolean(False))


def SetDiscoveryFilter(adapter, discovery_filter):
    adapter.discovery_filter = discovery_filter


def RemoveDevice(adapter, path):
    device = mockobject.objects[str(path)]
    _drop(device)
    for p in sorted(_children(str(path)), reverse=True):
        names = list(mockobject.objects[p].props)
        adapter.RemoveObject(p)
        _removed(p, names)
    adapter.RemoveObject(str(path))
    _removed(str(path), [DEVICE_IFACE] + ([BATTERY_IFACE] if device.has_battery1 else []))


# ---- Device1 ----------------------------------------------------------------------

def Connect(device):
    if not _adapter_of(device).props[ADAPTER_IFACE]['Powered']:
        raise _error('NotReady', 'Resource Not Ready')
    if device.connect_failures > 0:
        device.connect_failures -= 1
        raise _error('Failed', 'le-connection-abort-by-local')
    if device.props[DEVICE_IFACE]['Connected']:
        return
    _change(device, DEVICE_IFACE, Connected=dbus.Boolean(True))
    _change(device, DEVICE_IFACE, ServicesResolved=dbus.Boolean(True))


def Disconnect(device):
    if not device.props[DEVICE_IFACE]['Connected']:
        raise _error('NotConnected', 'Not Connected')
    _drop(device)


# ---- GattCharacteristic1 -----------------------------------------------------------

def _need_link(char):
    device = _device_of_char(char)
    if not device.props[DEVICE_IFACE]['Connected']:
        raise _error('Failed', 'Not connected')
    return device


def ReadValue(char, _options):
    device = _need_link(char)
    if char.drop_on_read:
        char.drop_on_read = False
        _drop(device)
        raise _error('Failed', 'Operation failed with ATT error: 0x0e')
    value = char.props[CHAR_IFACE]['Value']
    _change(char, CHAR_IFACE, Value=value)
    return value


def WriteValue(char, value, options):
    device = _need_link(char)
    if device.writes_before_drop == 0:
        device.writes_before_drop = -1
        _drop(device)
        raise _error('Failed', 'Not connected')
    if device.writes_before_drop > 0:
        device.writes_before_drop -= 1
    char.written.append((str(options.get('type', 'request')), bytes(value)))
    # For a device model outside this process (sim.ble_link).
    mockobject.objects['/'].EmitSignal(MOCK_IFACE, 'Written', 'oay', [dbus.ObjectPath(char.path), _bytes(value)])


def StartNotify(char):
    _need_link(char)
    if char.props[CHAR_IFACE]['Notifying']:
        raise _error('InProgress', 'Operation already in progress')
    _change(char, CHAR_IFACE, Notifying=dbus.Boolean(True))


def StopNotify(char):
    _change(char, CHAR_IFACE, Notifying=dbus.Boolean(False))


# ---- control ------------------------------------------------------------------------

@dbus.service.method(MOCK_IFACE, in_signature='sb', out_signature='o')
def AddAdapter(self, name, powered):
    path = '/org/bluez/' + name
    n = int(name[-1]) if name[-1].isdigit() else 0
    props = {
        'Address': dbus.String(f'00:1A:7D:DA:71:{n:02X}'),
        'AddressType': dbus.String('public'),
        'Name': dbus.String('corvane-ci'),
        'Alias': dbus.String('corvane-ci'),
        'Powered': dbus.Boolean(powered),
        'Discoverable': dbus.Boolean(False),
        'Discovering': dbus.Boolean(False),
        'Pairable': dbus.Boolean(True),
        'UUIDs': dbus.Array([], signature='s'),
    }
    self.AddObject(path, ADAPTER_IFACE, props, [
        ('StartDiscovery', '', '', StartDiscovery),
        ('StopDiscovery', '', '', StopDiscovery),
        ('SetDiscoveryFilter', 'a{sv}', '', SetDiscoveryFilter),
        ('RemoveDevice', 'o', '', RemoveDevice),
    ])
    adapter = mockobject.objects[path]
    adapter.discovery_filter = {}
    _added(path, {ADAPTER_IFACE: props})
    return path


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def RemoveAdapter(self, name):
    path = '/org/bluez/' + name
    for p in sorted(_children(path), reverse=True):
        names = list(mockobject.objects[p].props)
        self.RemoveObject(p)
        _removed(p, names)
    self.RemoveObject(path)
    _removed(path, [ADAPTER_IFACE])


@dbus.service.method(MOCK_IFACE, in_signature='sb', out_signature='')
def SetPowered(self, name, powered):
    adapter = mockobject.objects['/org/bluez/' + name]
    if not powered:
        for p in _children(adapter.path):
            dev = mockobject.objects[p]
            if DEVICE_IFACE in dev.props:
                _drop(dev)
        if adapter.props[ADAPTER_IFACE]['Discovering']:
            _change(adapter, ADAPTER_IFACE, Discovering=dbus.Boolean(False))
    _change(adapter, ADAPTER_IFACE, Powered=dbus.Boolean(powered))


@dbus.service.method(MOCK_IFACE, in_signature='sssasn', out_signature='o')
def AddDevice(self, adapter_name, address, name, uuids, rssi):
    '''A device in range; an empty name advertises none.'''
    adapter_path = '/org/bluez/' + adapter_name
    path = adapter_path + '/dev_' + address.replace(':', '_').upper()
    props = {
        'Address': dbus.String(address.upper()),
        'AddressType': dbus.String('random'),
        'Alias': dbus.String(name or address.upper().replace(':', '-')),
        'Adapter': dbus.ObjectPath(adapter_path),
        'Paired': dbus.Boolean(False),
        'Trusted': dbus.Boolean(False),
        'Blocked': dbus.Boolean(False),
        'Connected': dbus.Boolean(False),
        'ServicesResolved': dbus.Boolean(False),
        'LegacyPairing': dbus.Boolean(False),
        'UUIDs': dbus.Array(uuids, signature='s'),
        'ManufacturerData': dbus.Dictionary({}, signature='qv'),
        'ServiceData': dbus.Dictionary({}, signature='sv'),
        'AdvertisingData': dbus.Dictionary({}, signature='yv'),
    }
    if name:
        props['Name'] = dbus.String(name)
    if rssi != 0:
        props['RSSI'] = dbus.Int16(rssi)
    self.AddObject(path, DEVICE_IFACE, props, [
        ('Connect', '', '', Connect),
        ('Disconnect', '', '', Disconnect),
        ('Pair', '', '', ''),
        ('CancelPairing', '', '', ''),
    ])
    device = mockobject.objects[path]
    device.connect_failures = 0
    device.writes_before_drop = -1
    device.advertising = True
    device.has_battery1 = False
    _added(path, {DEVICE_IFACE: props})
    return path


@dbus.service.method(MOCK_IFACE, in_signature='os', out_signature='o')
def AddGattService(self, device_path, uuid):
    self.gatt_counter += 1
    path = f'{device_path}/service{self.gatt_counter:04x}'
    props = {
        'UUID': dbus.String(uuid),
        'Device': dbus.ObjectPath(device_path),
        'Primary': dbus.Boolean(True),
    }
    self.AddObject(path, SERVICE_IFACE, props, [])
    _added(path, {SERVICE_IFACE: props})
    return path


@dbus.service.method(MOCK_IFACE, in_signature='osasayq', out_signature='o')
def AddGattCharacteristic(self, service_path, uuid, flags, value, mtu):
    self.gatt_counter += 1
    path = f'{service_path}/char{self.gatt_counter:04x}'
    props = {
        'UUID': dbus.String(uuid),
        'Service': dbus.ObjectPath(service_path),
        'Value': _bytes(value),
        'Notifying': dbus.Boolean(False),
        'Flags': dbus.Array(flags, signature='s'),
        'MTU': dbus.UInt16(mtu),
    }
    self.AddObject(path, CHAR_IFACE, props, [
        ('ReadValue', 'a{sv}', 'ay', ReadValue),
        ('WriteValue', 'aya{sv}', '', WriteValue),
        ('StartNotify', '', '', StartNotify),
        ('StopNotify', '', '', StopNotify),
    ])
    char = mockobject.objects[path]
    char.drop_on_read = False
    char.written = []
    _added(path, {CHAR_IFACE: props})
    return path


@dbus.service.method(MOCK_IFACE, in_signature='oyb', out_signature='')
def AddBattery1(self, device_path, percentage, hide_characteristic):
    '''Battery1 as BlueZ exports it; hide_characteristic leaves out 0x2A19
    (older BlueZ, or one set not to export claimed services).'''
    device = mockobject.objects[device_path]
    device.AddProperties(BATTERY_IFACE, {'Percentage': dbus.Byte(percentage), 'Source': dbus.String('GATT')})
    device.has_battery1 = True
    _added(device_path, {BATTERY_IFACE: device.props[BATTERY_IFACE]})
    if hide_characteristic:
        for p in sorted(_children(device_path), reverse=True):
            obj = mockobject.objects[p]
            if CHAR_IFACE in obj.props and obj.props[CHAR_IFACE]['UUID'] == sig16(0x2A19):
                self.RemoveObject(p)
                _removed(p, [CHAR_IFACE])


@dbus.service.method(MOCK_IFACE, in_signature='oq', out_signature='a{sv}')
def AddDeviceProfile(self, device_path, mtu):
    '''The device's GATT database: vendor service (TX, RX), battery 0x2A19
    at 87 %, Device Information. Answers the characteristic paths by role.'''
    svc = AddGattService(self, device_path, VENDOR_SERVICE)
    tx = AddGattCharacteristic(self, svc, VENDOR_TX, ['write', 'write-without-response'], b'', mtu)
    rx = AddGattCharacteristic(self, svc, VENDOR_RX, ['notify'], b'', mtu)
    bsvc = AddGattService(self, device_path, sig16(0x180F))
    bat = AddGattCharacteristic(self, bsvc, sig16(0x2A19), ['read', 'notify'], bytes([87]), mtu)
    dis = AddGattService(self, device_path, sig16(0x180A))
    info = {}
    for uuid, text in ((0x2A29, b'Corvane'), (0x2A24, b'CV-8'), (0x2A25, b'SN0001'),
                       (0x2A27, b'hw1.2'), (0x2A26, b'fw3.4.5')):
        info[f'{uuid:04x}'] = AddGattCharacteristic(self, dis, sig16(uuid), ['read'], text, mtu)
    return dbus.Dictionary({'tx': tx, 'rx': rx, 'battery': bat, **info}, signature='sv')


@dbus.service.method(MOCK_IFACE, in_signature='oay', out_signature='')
def Notify(self, char_path, value):
    char = mockobject.objects[char_path]
    _change(char, CHAR_IFACE, Value=_bytes(value))


@dbus.service.method(MOCK_IFACE, in_signature='oaay', out_signature='', byte_arrays=True)
def NotifyMany(self, char_path, values):
    '''One Value change per item, back to back (a burst).'''
    char = mockobject.objects[char_path]
    for v in values:
        _change_quick(char, CHAR_IFACE, Value=dbus.ByteArray(bytes(v)))


@dbus.service.method(MOCK_IFACE, in_signature='oay', out_signature='')
def SetValue(self, char_path, value):
    '''The value the next ReadValue gives, without a signal.'''
    mockobject.objects[char_path].props[CHAR_IFACE]['Value'] = _bytes(value)


@dbus.service.method(MOCK_IFACE, in_signature='oy', out_signature='')
def SetBatteryPercentage(self, device_path, percentage):
    _change(mockobject.objects[device_path], BATTERY_IFACE, Percentage=dbus.Byte(percentage))


@dbus.service.method(MOCK_IFACE, in_signature='oqay', out_signature='')
def AdvertiseManufacturerData(self, device_path, company, data):
    device = mockobject.objects[device_path]
    _change(device, DEVICE_IFACE,
            ManufacturerData=dbus.Dictionary({dbus.UInt16(company): _bytes(data)}, signature='qv'))


@dbus.service.method(MOCK_IFACE, in_signature='on', out_signature='')
def UpdateRssi(self, device_path, rssi):
    _change(mockobject.objects[device_path], DEVICE_IFACE, RSSI=dbus.Int16(rssi))


@dbus.service.method(MOCK_IFACE, in_signature='onu', out_signature='')
def UpdateRssiMany(self, device_path, first, count):
    '''RSSI first, first + 1, ... (count updates), back to back.'''
    device = mockobject.objects[device_path]
    for i in range(int(count)):
        _change_quick(device, DEVICE_IFACE, RSSI=dbus.Int16(int(first) + i))


@dbus.service.method(MOCK_IFACE, in_signature='su', out_signature='')
def FailGetManagedObjects(self, kind, count):
    '''The next `count` GetManagedObjects fail: kind "error" answers
    org.freedesktop.DBus.Error.NoReply, "wrong-type" a string array.'''
    self.gmo_failures = int(count)

    def failing(obj):
        obj.gmo_failures -= 1
        if obj.gmo_failures <= 0:
            obj._set_up_object_manager()  # the real one again
        if kind == 'error':
            raise dbus.exceptions.DBusException('Did not receive a reply',
                                                name='org.freedesktop.DBus.Error.NoReply')
        return dbus.Array(['not', 'a', 'tree'], signature='s')

    self.AddMethod(OBJECT_MANAGER_IFACE, 'GetManagedObjects', '', 'a{oa{sa{sv}}}' if kind == 'error' else 'as',
                   failing)


@dbus.service.method(MOCK_IFACE, in_signature='ou', out_signature='')
def ScriptConnectFailures(self, device_path, count):
    mockobject.objects[device_path].connect_failures = int(count)


@dbus.service.method(MOCK_IFACE, in_signature='oi', out_signature='')
def DropLinkAfterWrites(self, device_path, count):
    '''The link drops at the write after `count` more successful ones.'''
    mockobject.objects[device_path].writes_before_drop = int(count)


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='')
def DropLinkOnNextRead(self, char_path):
    mockobject.objects[char_path].drop_on_read = True


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='')
def DropLink(self, device_path):
    _drop(mockobject.objects[device_path])


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='a(say)')
def GetWrites(self, char_path):
    '''The writes a characteristic received: (type, bytes), in order.'''
    return dbus.Array([dbus.Struct((t, _bytes(b)), signature='say')
                       for t, b in mockobject.objects[char_path].written], signature='(say)')


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='aa{sv}')
def GetDiscoveryFilters(self, adapter_path):
    '''Each SetDiscoveryFilter argument the adapter received, in order.'''
    calls = mockobject.objects[adapter_path].GetMethodCalls('SetDiscoveryFilter')
    return dbus.Array([c[1][0] for c in calls], signature='a{sv}')
