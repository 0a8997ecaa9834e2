#pragma once

// Reads the resources of a Windows program file (PE, 32 or 64 bits): the
// resource section's three-level directory of type, name and language, and
// the data each leaf points to.

#include "resfile.h"

#include <functional>

namespace res {

inline QList<Resource> readPeResources(const QByteArray &d)
{
    QList<Resource> out;
    if (d.size() < 64 || d[0] != 'M' || d[1] != 'Z')
        return out;
    const qsizetype pe = u32(d, 0x3C);
    if (u32(d, pe) != 0x4550) // "PE\0\0"
        return out;
    const quint32 sections = u16(d, pe + 6);
    const quint32 optionalSize = u16(d, pe + 20);
    qsizetype rsrcFile = -1;
    quint32 rsrcRva = 0, rsrcSize = 0;
    for (quint32 i = 0; i < sections; ++i) {
        const qsizetype s = pe + 24 + optionalSize + 40 * i;
        if (d.mid(s, 8) == QByteArray(".rsrc\0\0\0", 8)) {
            rsrcSize = u32(d, s + 16);
            rsrcRva = u32(d, s + 12);
            rsrcFile = u32(d, s + 20);
        }
    }
    if (rsrcFile < 0 || rsrcFile + rsrcSize > quint32(d.size()))
        return out;
    const QByteArray r = d.mid(rsrcFile, rsrcSize);

    auto key = [&](quint32 name) -> QVariant {
        if (!(name & 0x80000000u))
            return int(name);
        qsizetype at = name & 0x7FFFFFFFu;
        const qsizetype length = u16(r, at);
        QString s;
        for (qsizetype i = 0; i < length; ++i)
            s += QChar(char16_t(u16(r, at + 2 + 2 * i)));
        return s;
    };
    // Calls `leaf` with the keys on the way and the offset of each data entry.
    std::function<void(qsizetype, QList<QVariant>)> walk = [&](qsizetype dir, QList<QVariant> path) {
        const quint32 entries = u16(r, dir + 12) + u16(r, dir + 14);
        for (quint32 i = 0; i < entries && path.size() < 3; ++i) {
            const quint32 name = u32(r, dir + 16 + 8 * i);
            const quint32 target = u32(r, dir + 16 + 8 * i + 4);
            QList<QVariant> here = path;
            here << key(name);
            if (target & 0x80000000u) {
                walk(target & 0x7FFFFFFFu, here);
            } else if (here.size() == 3) {
                const quint32 dataRva = u32(r, target), size = u32(r, target + 4);
                Resource res;
                res.type = here[0];
                res.name = here[1];
                res.language = quint32(here[2].toInt());
                res.data = r.mid(dataRva - rsrcRva, size);
                out.append(res);
            }
        }
    };
    walk(0, {});
    return out;
}

} // namespace res
