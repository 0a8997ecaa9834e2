#pragma once

#include <QRect>

class QWidget;

// Where a framed control (edit box, button, list) of `parent` goes when
// designed at `designed`, in `parent`'s coordinates: each edge moved out to
// the next whole pixel of the screen at `ratio`, counted from the window's
// corner. The Windows style draws a control's border on the pixels its
// rectangle covers, and one that starts or ends inside a pixel loses the
// outer line of a side (the right of a 75x25 button at 125 %, the right and
// bottom of a 121x21 edit box at 150 %). At 125 %, 150 % and 175 % the left
// and top edges move by at most 3 pixels and the right and bottom ones by at
// most 6, never past the top of a control placed (and fitted) at least 3
// pixels below or beside.
QRect wholePixelGeometry(const QWidget &parent, const QRect &designed, qreal ratio);
