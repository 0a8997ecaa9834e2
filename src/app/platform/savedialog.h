#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

// The save-file dialog of the window: a non-visual member holding its
// settings between showings. Execute() shows the toolkit's save dialog
// modally and, when the user confirms a name, keeps its full path in FileName.
class SaveDialog : public QObject {
    Q_OBJECT
public:
    explicit SaveDialog(QObject *parent = nullptr);

    // "name|mask|name|mask...", masks within an entry separated by ';'.
    QString Filter;
    // Added, without its dot, to a name typed without a suffix.
    QString DefaultExt;
    // Empty at first; the full path of the last confirmed name.
    QString FileName;

    // True when a name was confirmed; false when the dialog was cancelled,
    // which leaves FileName as it was.
    bool Execute();
};

// Filter in the toolkit's form, one entry per type. A name that already
// ends in its masks in parentheses ("文本文件(*.txt)") is taken as it is,
// since the toolkit reads the masks from the parentheses.
QStringList qtNameFilters(const QString &filter);
