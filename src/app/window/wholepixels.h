#pragma once

#include <QRect>

class QWidget;

// Where a framed control (edit box, button, list) of `parent` goes when
// designed at `designed`, in `parent`'s coordinates: each edge moved right or
// down to the next whole pixel of the screen at `ratio`, counted from the
// window's corner. The Windows style draws a control's border on the pixels its
// rectangle covers, and one that starts or ends inside a pixel loses the
// outer line of a side (the right of a 75x25 button at 125 %, the right and
// bottom of a 121x21 edit box at 150 %). At 125 %, 150 % and 175 % every
// edge moves right or down by at most 3 pixels, so a control grows or
// shrinks by at most 3 and keeps a gap of at least 3 pixels from a control
// placed (and fitted) 6 pixels below or beside it.
QRect wholePixelGeometry(const QWidget &parent, const QRect &designed, qreal ratio);
