"""Settings that the receiver runs with, edited in the running program's
settings window and saved: settings.ini holds them, the receiver is
stopped and started again with them, and the program's next start keeps
them. The receiver is the fake receiver, which records its command line,
environment and commands."""
import base64

import pytest

from settings_window import (choose, open_settings, pin_protection, restart_center, save, start_center, switch,
                             type_into, value)


def sealed_pin(cc):
    """The stored PIN is sealed: decodable, yet not the PIN in clear."""
    stored = value(cc, "receiver", "pinProtected")
    assert stored and "0042" not in stored
    assert b"0042" not in base64.b64decode(stored)
    assert value(cc, "receiver", "pin") is None
    return True


def fixed_pin_run(start):
    # "-pin" alone: the PIN goes only through the environment.
    return start["argv"][-1] == "-pin" and start["env"].get("VANTOREL_PIN") == "0042"


def random_pin_run(start):
    return start["argv"][-1] == "-pin" and "VANTOREL_PIN" not in start["env"]


def arguments(*expected):
    return lambda start: all(a in start["argv"] for a in expected)


# id -> (edit, settings.ini check, check of the receiver run that the save starts)
RESTARTING = {
    "name": (type_into("name", "Büro-PC"), lambda cc: value(cc, "receiver", "name") == "Büro-PC",
             lambda start: start["argv"][start["argv"].index("-n") + 1] == "Büro-PC"),
    "quality": (choose("quality", "Up"), lambda cc: value(cc, "receiver", "quality") == "0",
                arguments("1280x720@30", "30")),
    "software-decoding": (switch("software_decoder"), lambda cc: value(cc, "receiver", "softwareDecoder") == "true",
                          arguments("-avdec")),
    "classic": (switch("classic"), lambda cc: value(cc, "receiver", "classic") == "true",
                lambda start: start["name"] == "taviro-classic"),
    "fixed-pin": (pin_protection("0042"), lambda cc: value(cc, "receiver", "pinEnabled") == "true" and sealed_pin(cc),
                  fixed_pin_run),
    "random-pin": (pin_protection(""),
                   lambda cc: value(cc, "receiver", "pinEnabled") == "true"
                   and value(cc, "receiver", "pinProtected") is None,
                   random_pin_run),
}


@pytest.mark.parametrize("case", RESTARTING)
def test_a_saved_receiver_setting_starts_a_new_run_with_it(center, case):
    edit, stored, run = RESTARTING[case]
    center.install_receiver("taviro-classic")
    process = start_center(center)
    first = center.starts()[0]
    window = open_settings(center, process)
    edit(center)
    save(center, process, window)

    assert stored(center), open(center.settings_path, encoding="utf-8").read()
    second = center.wait_for_start(2)
    assert center.commands(first["pid"])[-1] == "STOP"
    assert run(second), second
    assert not run(first)
    # The PIN stays out of every command line and the log.
    assert not any("0042" in " ".join(start["argv"]) for start in center.starts())
    assert "0042" not in center.log()

    process, third = restart_center(center, process)
    assert third["name"] == second["name"] and third["argv"] == second["argv"]
    assert third["env"].get("VANTOREL_PIN") == second["env"].get("VANTOREL_PIN")
    assert center.close(process) == 0
