"""Finding receivers by mDNS, as a sender's device list does: browsing a
service type, and resolving a receiver's name to its address and port."""

import ipaddress
import time

AIRPLAY = "_airplay._tcp.local."


def _zeroconf(interfaces):
    from zeroconf import InterfaceChoice, Zeroconf
    return Zeroconf(interfaces=interfaces or InterfaceChoice.All)


def browse(service, timeout=6, interfaces=None):
    """Every instance of the service found within the time-out (returns as
    soon as one is found): {instance name: ServiceInfo}."""
    from zeroconf import ServiceBrowser
    found = {}
    zc = _zeroconf(interfaces)

    class Listener:
        def add_service(self, zc, type_, name):
            info = zc.get_service_info(type_, name, timeout=3000)
            if info:
                found[name] = info

        def update_service(self, *a):
            pass

        def remove_service(self, *a):
            pass

    try:
        ServiceBrowser(zc, service, Listener())
        deadline = time.monotonic() + timeout
        while not found and time.monotonic() < deadline:
            time.sleep(0.1)
    finally:
        zc.close()
    return found


class NotFound(LookupError):
    """No receiver of that name answered."""


def resolve(name, timeout=6, interfaces=None):
    """(address, port) of the receiver that advertises itself under `name`
    (its AirPlay service instance); an IPv4 address where it has one."""
    zc = _zeroconf(interfaces)
    try:
        info = zc.get_service_info(AIRPLAY, f"{name}.{AIRPLAY}", timeout=int(timeout * 1000))
    finally:
        zc.close()
    if info is None or not info.addresses:
        raise NotFound(f'no receiver named "{name}" answered by mDNS')
    addresses = sorted((ipaddress.ip_address(a) for a in info.addresses), key=lambda a: a.version)
    return str(addresses[0]), info.port
