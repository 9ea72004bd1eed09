"""Runs Orca, the screen reader, at its default settings on the display and
session bus in its environment, with a speech server of its own in place of
the synthesizer: each thing Orca says goes as one JSON line into the file
named by the first argument, ["say", TEXT], ["character", TEXT] or, for a
key it echoes, ["key", NAME]. Orca keeps its preferences in the folder named
by the second argument. Runs as its own process, not named "orca", so that
neither it nor another Orca of the user takes the other for a second one:
/usr/bin/python3 orca_speech.py SPOKEN PREFERENCES"""
import json
import sys

from orca import orca, speechserver

SPOKEN = open(sys.argv[1], "a", encoding="utf-8", buffering=1)


def said(kind, text):
    SPOKEN.write(json.dumps([kind, text]) + "\n")


class SpeechServer(speechserver.SpeechServer):
    """Orca's speech server interface; what it is not told to say, it ignores."""
    only = None

    @staticmethod
    def getFactoryName():
        return "recorded"

    @staticmethod
    def getSpeechServers():
        return [SpeechServer.getSpeechServer()]

    @staticmethod
    def getSpeechServer(info=None):
        SpeechServer.only = SpeechServer.only or SpeechServer()
        return SpeechServer.only

    def getInfo(self):
        return ["recorded", "recorded"]

    def getVoiceFamilies(self):
        return []

    def speak(self, text=None, acss=None, interrupt=True):
        if text:
            said("say", text)

    def speakCharacter(self, character, acss=None):
        said("character", character)

    def speakKeyEvent(self, event, acss=None):
        said("key", event.getKeyName())


# Orca loads its speech server factory by module name.
sys.modules["recorded_speech"] = sys.modules[__name__]
orca.getSettingsManager().activate(sys.argv[2], {"speechServerFactory": "recorded_speech",
                                                 "speechFactoryModules": ["recorded_speech"],
                                                 "speechServerInfo": None})
sys.exit(orca.main())
