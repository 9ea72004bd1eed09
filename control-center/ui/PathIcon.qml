import QtQuick
import Vantorel.Ui
import QtQuick.Shapes

// One line icon from SVG path commands in a 24 x 24 view box, scaled to the
// size the parent gives; the stroke keeps its width in logical pixels.
Item {
    id: root

    required property UiGlobals ui
    property string path
    property color color: root.ui.theme.foreground
    property real stroke_width: 1.5

    Shape {
        anchors.fill: parent
        antialiasing: true

        ShapePath {
            fillColor: "transparent"
            strokeColor: root.color
            strokeWidth: root.stroke_width
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            scale: Qt.size(root.width / 24, root.height / 24)

            PathSvg { path: root.path }
        }
    }
}
