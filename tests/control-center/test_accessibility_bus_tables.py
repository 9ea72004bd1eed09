"""Calls over the desktop's accessibility bus on the screenshot's save
dialog, whose elements are all Qt's own: the Table calls that name a cell
(by row and column, or by index) on its file views, lists and side bar,
with cells out of range and on the empty folder's views, are refused, and
those that the table has answered; those that read a row or column alone
are answered; an inserted text's length, whatever was sent, is taken into
the text sent. The program runs on and saves. A private D-Bus
session with its own accessibility bus, on the test's own display."""
import json

from accessibility_bus import Reader, listen, session_bus  # noqa: F401 (a fixture)
from screenshot_driver import WIDTH, HEIGHT, ScreenshotSession, picture_ppm, png_pixels

TABLE = "org.a11y.atspi.Table"
PROPERTIES = "org.freedesktop.DBus.Properties"
ERROR = "org.freedesktop.DBus.Error."
INVALID = {"refused": ERROR + "InvalidArgs"}
HIGHEST = 2**31 - 1
CELLS = [(0, 0), (HIGHEST, 0), (0, HIGHEST), (-1, 0), (0, -1)]
BY_CELL = ["GetRowExtentAt", "GetColumnExtentAt", "IsSelected", "GetAccessibleAt", "GetIndexAt"]
INDICES = [0, -1, HIGHEST]
# Calls that read a row, a column or an index alone: each gets its reply
# (Qt's refuses an index that is no child of the table), whatever it names.
BY_LINE = ["GetRowHeader", "GetColumnHeader", "GetRowDescription", "GetColumnDescription", "IsRowSelected",
           "IsColumnSelected", "GetRowAtIndex", "GetColumnAtIndex"]


def each_table(reader, interface, member, signature, args):
    """The call's answer from every table of the program's windows, in the tree's order."""
    return reader.ask("each " + json.dumps(["table", "*", [interface, member, signature, args, 2000]]))["answers"]


def counts(reader, name):
    return [answer.get("answer", [None])[0] for answer in each_table(reader, PROPERTIES, "Get", "ss", [TABLE, name])]


def test_table_calls_out_of_range_are_refused_on_the_save_dialog(center, tmp_path, session_bus, window_states):
    listen(center, session_bus)
    session = ScreenshotSession(center, tmp_path)
    reader = Reader(center.env)
    try:
        session.press_button()
        session.wait_for_dialogs(1)
        # The file views come with the dialog's folder, the empty Pictures.
        rows = center.wait_for(lambda: (found := counts(reader, "NRows")) and 0 in found and found,
                               "the empty folder's file view")
        columns = counts(reader, "NColumns")
        by_cell = {(member, cell): each_table(reader, TABLE, member, "ii", list(cell))
                   for member in BY_CELL for cell in CELLS}
        by_index = {index: each_table(reader, TABLE, "GetRowColumnExtentsAtIndex", "i", [index])
                    for index in INDICES}
        by_line = [(member, line, table, answer) for member in BY_LINE for line in INDICES
                   for table, answer in enumerate(each_table(reader, TABLE, member, "i", [line]))]
        assert reader.raw("field", "Dateiname:", "org.a11y.atspi.EditableText", "InsertText", "isi",
                          [0, "foto", HIGHEST - 1]) == {"answer": [True]}
        name = reader.raw("field", "Dateiname:", "org.a11y.atspi.Text", "GetText", "ii", [0, -1])["answer"][0]
    finally:
        reader.close()
    assert session.process.poll() is None
    assert len(by_line) == len(BY_LINE) * len(INDICES) * len(rows)
    assert [call for call in by_line if not call[-1].get("refused", ERROR).startswith(ERROR)] == []
    # Out of range: refused. In range: answered, by every call alike (the
    # empty folder's list counts a row of which it has no cell: refused).
    answered = {}
    for (member, (row, column)), answers in by_cell.items():
        for table, answer in enumerate(answers):
            if 0 <= row < rows[table] and 0 <= column < columns[table]:
                answered.setdefault((table, row, column), set()).add(answer != INVALID)
            else:
                assert answer == INVALID, (member, row, column, rows[table], columns[table], answer)
    for index, answers in by_index.items():
        for table, answer in enumerate(answers):
            if 0 <= index < rows[table] * columns[table]:
                answered[(table, index // columns[table], index % columns[table])].add(answer != INVALID)
            else:
                assert answer == INVALID, (index, rows[table], columns[table], answer)
    assert all(len(kinds) == 1 for kinds in answered.values()), answered
    assert {True} in answered.values(), answered
    assert name.startswith("fotoVantorel-") and name.endswith(".png")

    session.save_as("foto")
    target = session.pictures / "foto.png"
    center.wait_for_log(f"Screenshot gespeichert: {target}")
    assert png_pixels(target) == (WIDTH, HEIGHT, picture_ppm()[1])
    assert center.close(session.process) == 0
