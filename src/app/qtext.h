#pragma once

#include <QString>
#include <QStringView>

#include <string>
#include <string_view>

// QString and the core's UTF-16 text share their code units. Copied as they
// are: no byte-order mark is read or dropped.
inline QString toQString(std::u16string_view text)
{
    return QStringView(text.data(), static_cast<qsizetype>(text.size())).toString();
}

inline std::u16string_view toU16(const QString &text)
{
    const QStringView view(text);
    return {view.utf16(), static_cast<std::size_t>(view.size())};
}
