import QtQuick

// A part of a window that exists only while `condition` holds: created when
// it turns true, destroyed (never merely hidden) when it turns false, so it
// keeps no state across that. Invisible while absent, it takes no room in a
// layout either.
Loader {
    property bool condition: false

    active: condition
    visible: active
}
