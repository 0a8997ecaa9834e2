#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QStringView>

class QTextDocument;
class QWidget;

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

// Filter in the toolkit's form: "name (mask mask)" per entry.
QStringList qtNameFilters(const QString &filter);

namespace exporting {

// The system's active ANSI code page: the character set of the user's
// locale on Linux, the number of the ANSI code page on Windows.
QByteArray activeCodePage();

bool isUtf8CodePage(const QByteArray &codePage);

// The text in the code page; a character the code page cannot hold becomes
// its replacement character ('?', U+FFFD for UTF-8), never an error.
QByteArray toCodePage(QStringView text, const QByteArray &codePage);

// What the export file holds: EF BB BF for a UTF-8 code page, then the text.
QByteArray fileBytes(QStringView text, const QByteArray &codePage);

// The list's text with every line end written as CR LF.
QString textWithCrLf(const QTextDocument &document);

// Replaces the file at `path` with `bytes`, or raises core::Exception and
// leaves any existing file exactly as it was.
void writeFile(const QString &path, const QByteArray &bytes);

// The list's whole text, saved in the active ANSI code page.
void saveToFile(const QTextDocument &document, const QString &path);

} // namespace exporting
