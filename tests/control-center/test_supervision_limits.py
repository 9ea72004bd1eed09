"""The time limits of the receiver supervision: READY within 25 s, 3 s of
grace after STOP, and a picture within 20 s after a mirroring request of the
default receiver. Each test runs its control centers side by side, so that
the waits overlap. A limit runs from an instant taken just before the log
entry it is compared with, hence the 0.1 s of slack."""
import time

START_LINE = "AirPlay-Empfänger startet: "
LATE = "FEHLER: Der Empfänger startet nicht rechtzeitig. Bitte Diagnose öffnen und erneut starten."
KILLED = "Empfänger reagierte nicht auf STOP und wurde beendet."
UNEXPECTED = "FEHLER: Der Empfänger wurde unerwartet beendet."
SWITCH = ": Kein Bild nach der Spiegelungsanfrage. Wechsel auf den klassischen Empfänger (in den Einstellungen abschaltbar)."


def start(center, *scenarios):
    center.write_settings("")
    center.scenario(*scenarios)
    return center.start()


def test_receiver_without_ready_is_stopped_and_killed_when_deaf(centers):
    # "stubborn" never reports READY, ignores STOP and has a child; "silent"
    # never reports READY either but obeys STOP.
    deaf, obedient = centers("deaf"), centers("obedient")
    processes = [start(deaf, "stubborn"), start(obedient, "silent")]
    receivers = [cc.wait_for_start()["pid"] for cc in (deaf, obedient)]
    child = deaf.wait_for(lambda: deaf.records("child"), "the receiver's child")[0]["pid"]

    deaf.wait_for_log(KILLED, timeout=45)
    obedient.wait_for_log(LATE, timeout=10)
    for cc, receiver in zip((deaf, obedient), receivers):
        assert len(cc.wait_for_log(LATE)) == 1
        assert cc.log_time(LATE) - cc.log_time(START_LINE) >= 24.9
        assert cc.commands(receiver) == ["STOP"]
        cc.wait_for(lambda: cc.gone(receiver), "the receiver's end")
    assert deaf.log_time(KILLED) - deaf.log_time(LATE) >= 2.9
    # The kill reaches the whole group at once; the kernel may end the child
    # a moment after the receiver.
    deaf.wait_for(lambda: deaf.gone(child), "the receiver's child's end", 5)
    time.sleep(0.5)
    for cc in (deaf, obedient):
        # The exit was asked for: no second error and no restart.
        assert not any(e.startswith(UNEXPECTED) for e in cc.log_entries())
        assert len(cc.starts()) == 1
    assert not any(e.startswith(KILLED) for e in obedient.log_entries())
    for cc, process in zip((deaf, obedient), processes):
        assert cc.close(process) == 0


def test_no_picture_after_a_mirroring_request_switches_to_the_classic_receiver(centers):
    pictured, blank = centers("pictured"), centers("blank")
    for cc in (pictured, blank):
        cc.install_receiver("taviro-classic")
    # The one whose picture comes starts first, so its limit would pass first.
    processes = [start(pictured, "request-frame"), start(blank, "request", "ready")]
    first = blank.wait_for_start()

    switch = blank.wait_for(lambda: [e for e in blank.log_entries() if e.endswith(SWITCH)], "the fallback",
                            timeout=40)
    assert len(switch) == 1
    assert blank.log_time(switch[0]) - blank.log_time("Bildschirmsynchronisierung angefordert") >= 19.9
    second = blank.wait_for_start(2)
    assert second["name"] == "taviro-classic"
    assert blank.commands(first["pid"])[-1] == "STOP"
    assert blank.settings()["receiver"]["classic"] == "true"

    time.sleep(1)
    assert pictured.wait_for_log("Verbindung hergestellt: Bild 640 × 480")
    assert not any(e.endswith(SWITCH) for e in pictured.log_entries())
    assert [s["name"] for s in pictured.starts()] == ["taviro"]
    for cc, process in zip((pictured, blank), processes):
        assert cc.close(process) == 0
