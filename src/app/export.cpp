#include "export.h"

#include "boxes.h"
#include "exception.h"
#include "qtext.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextDocument>

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <iconv.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#endif

// ---------------------------------------------------------------------------
// The save dialog

SaveDialog::SaveDialog(QObject *parent)
    : QObject(parent)
{
}

QStringList qtNameFilters(const QString &filter)
{
    QStringList filters;
    const QStringList parts = filter.split(u'|');
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString masks = parts[i + 1].split(u';', Qt::SkipEmptyParts).join(u' ');
        filters << parts[i] + QStringLiteral(" (") + masks + u')';
    }
    return filters;
}

bool SaveDialog::Execute()
{
    QFileDialog dialog(qobject_cast<QWidget *>(parent()));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // Choosing an existing file replaces it without a question.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    dialog.setNameFilters(qtNameFilters(Filter));
    dialog.setDefaultSuffix(DefaultExt);
    if (!FileName.isEmpty())
        dialog.selectFile(FileName);

    if (modal::exec(dialog) != QDialog::Accepted)
        return false;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty())
        return false;
    FileName = QDir::toNativeSeparators(QFileInfo(chosen.first()).absoluteFilePath());
    return true;
}

// ---------------------------------------------------------------------------
// The file

namespace exporting {
namespace {

// The save gives up with one of these two messages.
[[noreturn]] void raise(const QString &message)
{
    const std::u16string_view text = toU16(message);
    throw core::Exception(std::u16string(text));
}

[[noreturn]] void cannotCreate(const QString &path, QString reason)
{
    // The system's wording, without the trailing period the message adds itself.
    while (!reason.isEmpty() && QStringView(u" \t\r\n.").contains(reason.back()))
        reason.chop(1);
    raise(QStringLiteral("Cannot create file \"%1\". %2").arg(QDir::toNativeSeparators(path), reason));
}

[[noreturn]] void streamWriteError()
{
    raise(QStringLiteral("Stream write error"));
}

QString systemErrorText(int code)
{
#ifdef _WIN32
    return qt_error_string(code);
#else
    return QString::fromLocal8Bit(std::strerror(code));
#endif
}

// The error to report for a target that exists but must not be replaced:
// a folder, or a file marked read-only. Its permission bits are checked as
// well as access, since a privileged user may write any file.
int refusalOf(const QString &path)
{
#ifdef _WIN32
    const QFileInfo info(path);
    if (info.exists() && (info.isDir() || !info.isWritable()))
        return ERROR_ACCESS_DENIED;
    return 0;
#else
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::stat(name.constData(), &st) != 0)
        return 0;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return EACCES;
    if (::access(name.constData(), W_OK) != 0)
        return errno;
    return 0;
#endif
}

bool syncToDisk(QSaveFile &file)
{
    const int fd = file.handle();
    if (fd < 0)
        return true;
#ifdef _WIN32
    return ::_commit(fd) == 0;
#else
    // Some file systems refuse fsync; only a real I/O failure counts.
    return ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
#endif
}

#ifndef _WIN32

// Converts UTF-16 to `codePage` with iconv, character by character past
// anything the code page cannot hold.
class Converter {
public:
    explicit Converter(const QByteArray &codePage)
        : cd_(iconv_open(codePage.constData(), QSysInfo::ByteOrder == QSysInfo::LittleEndian ? "UTF-16LE" : "UTF-16BE"))
    {
    }
    ~Converter()
    {
        if (ok())
            iconv_close(cd_);
    }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    QByteArray convert(QStringView text, char16_t replacement)
    {
        out_ = QByteArray(std::max<qsizetype>(64, text.size() + text.size() / 2), Qt::Uninitialized);
        used_ = 0;
        const char16_t *units = reinterpret_cast<const char16_t *>(text.utf16());
        std::size_t pos = 0;
        const std::size_t count = static_cast<std::size_t>(text.size());
        // iconv pays for a stop in proportion to the input it was given, so
        // after a stop the input goes in small pieces that grow again while
        // they convert cleanly.
        constexpr std::size_t kSmallest = 16;
        constexpr std::size_t kLargest = 1 << 16;
        std::size_t window = kLargest;
        while (pos < count) {
            std::size_t n = std::min(window, count - pos);
            if (pos + n < count && QChar::isHighSurrogate(units[pos + n - 1]))
                n = n > 1 ? n - 1 : 2; // never split a surrogate pair
            const int err = step(units + pos, n, pos);
            if (err == 0) {
                window = std::min(window * 2, kLargest);
                continue;
            }
            if (err != EILSEQ && err != EINVAL)
                streamWriteError();
            // Skip the character (a surrogate pair counts as one) and write
            // the replacement in its place.
            const bool pair = QChar::isHighSurrogate(units[pos]) && pos + 1 < count
                && QChar::isLowSurrogate(units[pos + 1]);
            pos += pair ? 2 : 1;
            std::size_t dummy = 0;
            if (step(&replacement, 1, dummy) != 0)
                streamWriteError();
            window = kSmallest;
        }
        // Return a stateful encoding to its initial state.
        for (;;) {
            char *o = out_.data() + used_;
            std::size_t left = static_cast<std::size_t>(out_.size() - used_);
            const std::size_t r = iconv(cd_, nullptr, nullptr, &o, &left);
            const int err = r == static_cast<std::size_t>(-1) ? errno : 0;
            used_ = o - out_.data();
            if (err == E2BIG) {
                out_.resize(out_.size() * 2);
                continue;
            }
            break;
        }
        out_.resize(used_);
        return out_;
    }

private:
    // Converts as much of units[0, n) as it can; advances `pos` by what was
    // consumed and returns 0 or the errno that stopped it (never E2BIG).
    int step(const char16_t *units, std::size_t n, std::size_t &pos)
    {
        char *in = reinterpret_cast<char *>(const_cast<char16_t *>(units));
        std::size_t inLeft = n * 2;
        for (;;) {
            char *o = out_.data() + used_;
            std::size_t left = static_cast<std::size_t>(out_.size() - used_);
            const std::size_t r = iconv(cd_, &in, &inLeft, &o, &left);
            const int err = r == static_cast<std::size_t>(-1) ? errno : 0;
            used_ = o - out_.data();
            if (err == E2BIG) {
                out_.resize(out_.size() * 2);
                continue;
            }
            pos += n - inLeft / 2;
            return err;
        }
    }

    iconv_t cd_;
    QByteArray out_;
    qsizetype used_ = 0;
};

#endif

} // namespace

QByteArray activeCodePage()
{
#ifdef _WIN32
    return QByteArray::number(static_cast<unsigned>(::GetACP()));
#else
    std::setlocale(LC_CTYPE, "");
    return QByteArray(nl_langinfo(CODESET));
#endif
}

bool isUtf8CodePage(const QByteArray &codePage)
{
#ifdef _WIN32
    return codePage == "65001";
#else
    const QByteArray name = codePage.toUpper();
    return name == "UTF-8" || name == "UTF8";
#endif
}

QByteArray toCodePage(QStringView text, const QByteArray &codePage)
{
    if (text.isEmpty())
        return {};
#ifdef _WIN32
    const UINT cp = codePage.toUInt();
    const wchar_t *wide = reinterpret_cast<const wchar_t *>(text.utf16());
    const int n = static_cast<int>(text.size());
    // UTF-8 takes no default character; the others put theirs in place of
    // what they cannot hold.
    const int size = ::WideCharToMultiByte(cp, 0, wide, n, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        raise(qt_error_string(static_cast<int>(::GetLastError())));
    QByteArray bytes(size, Qt::Uninitialized);
    ::WideCharToMultiByte(cp, 0, wide, n, bytes.data(), size, nullptr, nullptr);
    return bytes;
#else
    Converter converter(codePage);
    if (!converter.ok())
        raise(QStringLiteral("The character set \"%1\" is not supported").arg(QString::fromLatin1(codePage)));
    return converter.convert(text, isUtf8CodePage(codePage) ? u'\uFFFD' : u'?');
#endif
}

QByteArray fileBytes(QStringView text, const QByteArray &codePage)
{
    QByteArray bytes;
    if (isUtf8CodePage(codePage))
        bytes = QByteArray("\xEF\xBB\xBF");
    bytes += toCodePage(text, codePage);
    return bytes;
}

QString textWithCrLf(const QTextDocument &document)
{
    // Each paragraph is a line; a line break typed inside one (Shift+Enter)
    // is a line end too.
    QString text = document.toRawText();
    text.replace(QChar::ParagraphSeparator, QStringLiteral("\r\n"));
    text.replace(QChar::LineSeparator, QStringLiteral("\r\n"));
    return text;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    if (const int refusal = refusalOf(path))
        cannotCreate(path, systemErrorText(refusal));

    // The new contents go to a temporary file beside the target, which
    // replaces the target only once every byte is on disk; a failure
    // removes the temporary and leaves the old file untouched.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        cannotCreate(path, file.errorString());
    if (file.write(bytes) != bytes.size() || !file.flush() || !syncToDisk(file)) {
        file.cancelWriting();
        streamWriteError();
    }
    if (!file.commit()) {
        if (file.error() == QFileDevice::RenameError)
            cannotCreate(path, file.errorString());
        streamWriteError();
    }
}

void saveToFile(const QTextDocument &document, const QString &path)
{
    writeFile(path, fileBytes(textWithCrLf(document), activeCodePage()));
}

} // namespace exporting
