"""Command line for trying the receiver by hand, e.g.
    /usr/bin/python3 -m sender 127.0.0.1 7000 info
    /usr/bin/python3 -m sender 127.0.0.1 7000 raw OPTIONS '*'
"""

import argparse
import pprint
import sys

from .client import RtspConnection


def main(argv=None):
    parser = argparse.ArgumentParser(prog="sender", description="Test sender for the receiver's control protocol")
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("command", choices=["info", "options", "feedback", "record", "teardown", "volume", "raw"])
    parser.add_argument("args", nargs="*", help="raw: METHOD URL [PROTOCOL]; volume: dB")
    options = parser.parse_args(argv)

    with RtspConnection(options.host, options.port) as conn:
        if options.command == "raw":
            if len(options.args) < 2:
                parser.error("raw needs METHOD and URL")
            protocol = options.args[2] if len(options.args) > 2 else "RTSP/1.0"
            response = conn.request(options.args[0], options.args[1], protocol=protocol)
        elif options.command == "volume":
            response = conn.set_parameter(f"volume: {float(options.args[0]):f}\r\n")
        else:
            response = getattr(conn, options.command)()
    print(f"{response.protocol} {response.status} {response.reason}")
    for name, value in response.headers:
        print(f"{name}: {value}")
    if response.body:
        print()
        if response.header("Content-Type") == "application/x-apple-binary-plist":
            pprint.pprint(response.plist(), sort_dicts=False)
        else:
            print(response.body.decode("latin-1"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
