#pragma once

class QAccessibleInterface;
class QObject;
class QString;

// What an accessibility client (AT-SPI, UI Automation) sees of the list box:
// its text, caret and selection, and edits that go through the box's one way
// in, so that a client changes the list as a key or a paste would and never
// while a run fills it.
QAccessibleInterface *listBoxAccessible(const QString &className, QObject *object);
