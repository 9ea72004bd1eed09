"""The Text calls with which a screen reader reads a text by character, word,
sentence and line (GetTextAtOffset, GetTextBeforeOffset, GetTextAfterOffset,
GetStringAtOffset), over the desktop's accessibility bus: answered at once,
at any offset (-1, 0, the text's end, past it) and for every boundary kind,
on every element that shows a text, the program's own and Qt's, with the
range the AT-SPI text interface defines. Qt's own answer never came back at
the text's end. A private D-Bus session with its own accessibility bus, on
the test's own display."""
from accessibility_bus import hold_settings_window, session_bus, settings_on_the_bus  # noqa: F401 (a fixture)
from settings_window import choose, focus, xdotool

TEXT = "org.a11y.atspi.Text"
PROPERTIES = "org.freedesktop.DBus.Properties"
CHAR, WORD_START, WORD_END, SENTENCE_START, SENTENCE_END, LINE_START, LINE_END = range(7)
KINDS = range(7)
NAME = "Das Wohnzimmer"
FIELD = ("field", "Gerätename")


def piece(reader, kind, name, member, offset, boundary, timeout):
    """The call's answer as (text, start, end), or the error it got."""
    answer = reader.raw(kind, name, TEXT, member, "iu", [offset, boundary], timeout=timeout)
    return tuple(answer["answer"]) if "answer" in answer else answer


# The name field's text, "Das Wohnzimmer" (14 characters): the pieces at,
# before and after the start and the end (-1 and past the end stand for it).
ALL = (NAME, 0, 14)
NONE_AT_START, NONE_AT_END = ("", 0, 0), ("", 14, 14)
AT_START = {CHAR: ("D", 0, 1), WORD_START: ("Das ", 0, 4), WORD_END: ("Das", 0, 3), SENTENCE_START: ALL,
            SENTENCE_END: ALL, LINE_START: ALL, LINE_END: ALL}
AT_END = {CHAR: NONE_AT_END, WORD_START: ("Wohnzimmer", 4, 14), WORD_END: NONE_AT_END, SENTENCE_START: ALL,
          SENTENCE_END: NONE_AT_END, LINE_START: ALL, LINE_END: ALL}
BEFORE_END = {CHAR: ("r", 13, 14), WORD_START: ("Das ", 0, 4), WORD_END: (" Wohnzimmer", 3, 14),
              SENTENCE_START: NONE_AT_START, SENTENCE_END: ALL, LINE_START: NONE_AT_START, LINE_END: NONE_AT_START}
AFTER_START = {CHAR: ("a", 1, 2), WORD_START: ("Wohnzimmer", 4, 14), WORD_END: (" Wohnzimmer", 3, 14),
               SENTENCE_START: NONE_AT_END, SENTENCE_END: NONE_AT_END, LINE_START: NONE_AT_END,
               LINE_END: NONE_AT_END}
END_OFFSETS = (-1, 14, 15, 2**31 - 1)
FIELD_PIECES = (
    [("GetTextAtOffset", 0, kind, AT_START[kind]) for kind in KINDS]
    + [("GetTextAtOffset", offset, kind, AT_END[kind]) for offset in END_OFFSETS for kind in KINDS]
    + [("GetTextBeforeOffset", 0, kind, NONE_AT_START) for kind in KINDS]
    + [("GetTextBeforeOffset", offset, kind, BEFORE_END[kind]) for offset in END_OFFSETS for kind in KINDS]
    + [("GetTextAfterOffset", 0, kind, AFTER_START[kind]) for kind in KINDS]
    + [("GetTextAfterOffset", offset, kind, NONE_AT_END) for offset in END_OFFSETS for kind in KINDS]
    # Granularities: CHAR, WORD, SENTENCE, LINE, PARAGRAPH.
    + [("GetStringAtOffset", offset, granularity, at[kind])
       for offset, at in ((0, AT_START), (-1, AT_END), (14, AT_END))
       for granularity, kind in enumerate((CHAR, WORD_START, SENTENCE_START, LINE_START, LINE_START))])


def test_the_name_field_answers_every_boundary_query_with_its_range(center, session_bus):
    process, _, reader = settings_on_the_bus(center, session_bus, NAME)
    try:
        answers = [piece(reader, *FIELD, member, offset, kind, 1000) for member, offset, kind, _ in FIELD_PIECES]
        unknown = piece(reader, *FIELD, "GetTextAtOffset", 0, 7, 1000)
    finally:
        reader.close()
    assert [(member, offset, kind, answer) for (member, offset, kind, _), answer in zip(FIELD_PIECES, answers)] \
        == FIELD_PIECES
    assert unknown == {"refused": "org.freedesktop.DBus.Error.InvalidArgs"}
    assert process.poll() is None


def test_word_navigation_at_the_end_of_the_name_field_is_answered(center, session_bus):
    """A screen reader's calls on End, then Ctrl+Left in the name field."""
    process, _, reader = settings_on_the_bus(center, session_bus)

    def caret():
        return reader.raw(*FIELD, PROPERTIES, "Get", "ss", [TEXT, "CaretOffset"], timeout=2000)["answer"][0]

    try:
        focus(center, "name")
        xdotool(center, "key", "End")
        center.wait_for(lambda: caret() == 8, "the cursor at the end")
        at_end = [piece(reader, *FIELD, member, 8, kind, 2000)
                  for member in ("GetTextAtOffset", "GetTextBeforeOffset") for kind in (CHAR, WORD_START, LINE_START)]
        xdotool(center, "key", "ctrl+Left")
        center.wait_for(lambda: caret() == 0, "the cursor at the word's start")
        at_start = piece(reader, *FIELD, "GetTextAtOffset", 0, WORD_START, 2000)
    finally:
        reader.close()
    assert at_end == [("", 8, 8), ("Vantorel", 0, 8), ("Vantorel", 0, 8),
                      ("l", 7, 8), ("", 0, 0), ("", 0, 0)]
    assert at_start == ("Vantorel", 0, 8)
    assert process.poll() is None


def defined(text, member, offset, kind, answer):
    """Whether the answer is a piece of the text as the interface defines it,
    where the test does not spell each piece out: the text between its ends;
    at the text's end (-1, the length, past it) the last word, sentence or
    line for the START kinds and for characters nothing, and nothing after it;
    at the start nothing before it, and the piece at it begins there. Qt's
    labels show their text as their name: their Text is empty."""
    if not isinstance(answer, tuple):
        return False
    size = len(text)
    if size == 0:
        return answer == ("", 0, 0)
    piece_text, start, end = answer
    if not (0 <= start <= end <= size and text[start:end] == piece_text):
        return False
    at_end = offset == -1 or offset >= size
    if member == "GetTextAtOffset" and at_end:
        if kind == CHAR:
            return start == end == size
        if kind in (WORD_START, SENTENCE_START, LINE_START):
            return end == size and start < size and text[start:].strip() != ""
        return end == size
    if member == "GetTextAfterOffset" and at_end:
        return start == end == size
    if member == "GetTextBeforeOffset" and offset == 0:
        return start == end == 0
    if member == "GetTextAtOffset" and offset == 0:
        return start == 0 and end > 0
    return True


MEMBERS = ("GetTextAtOffset", "GetTextBeforeOffset", "GetTextAfterOffset")


def test_every_text_answers_boundary_queries_at_its_ends(center, session_bus):
    """A label, a combo box's shown choice and the diagnostics window's log
    (its entries are lines): every kind at -1, 0, the length and past it."""
    process, _, reader = settings_on_the_bus(center, session_bus)
    try:
        choose("quality", "Down")(center)
        center.wait_for(lambda: "error" not in reader.ask("text Qualität"), "the quality's text to be announced")
        hold_settings_window(center, process, reader)
        texts = [("label", "Gerätename"), ("choice", "Qualität"), ("field", "")]
        wrong = []
        for kind, name in texts:
            count = reader.raw(kind, name, PROPERTIES, "Get", "ss", [TEXT, "CharacterCount"])["answer"][0]
            text = reader.raw(kind, name, TEXT, "GetText", "ii", [0, -1])["answer"][0]
            assert len(text) == count, (kind, name, text)
            for member in MEMBERS:
                for offset in (-1, 0, count, count + 5):
                    for boundary in KINDS:
                        answer = piece(reader, kind, name, member, offset, boundary, 1000)
                        if not defined(text, member, offset, boundary, answer):
                            wrong.append((kind, name, member, offset, boundary, answer))
        # The log's entries, newest first, are its lines.
        log = reader.raw("field", "", TEXT, "GetText", "ii", [0, -1])["answer"][0]
        first_line = piece(reader, "field", "", "GetTextAtOffset", 0, LINE_END, 1000)
    finally:
        reader.close()
    assert "\u2029" in log and first_line == (log.split("\u2029")[0], 0, log.index("\u2029"))
    assert wrong == []
    assert process.poll() is None
