#pragma once

// Readers for the little-endian Windows formats the packaging tests look into:
// compiled resource files (.res), version records and icon images (DIB).

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>
#include <QVariant>

namespace res {

inline quint32 u16(const QByteArray &d, qsizetype at)
{
    if (at < 0 || at + 2 > d.size())
        return 0;
    return quint8(d[at]) | quint8(d[at + 1]) << 8;
}

inline quint32 u32(const QByteArray &d, qsizetype at)
{
    return u16(d, at) | u16(d, at + 2) << 16;
}

inline qsizetype align4(qsizetype at) { return (at + 3) & ~qsizetype(3); }

// A NUL-terminated UTF-16 string at `at`; `at` moves past the terminator.
inline QString utf16z(const QByteArray &d, qsizetype &at)
{
    QString s;
    while (at + 2 <= d.size()) {
        const quint32 c = u16(d, at);
        at += 2;
        if (c == 0)
            break;
        s += QChar(char16_t(c));
    }
    return s;
}

// One resource of a .res file; type and name are an int id or a QString.
struct Resource {
    QVariant type;
    QVariant name;
    quint32 language = 0;
    QByteArray data;
};

// All resources of a .res file, in file order, without the empty header
// that starts every such file. Stops at the first malformed header.
inline QList<Resource> readResFile(const QByteArray &d)
{
    QList<Resource> out;
    qsizetype pos = 0;
    while (pos + 32 <= d.size()) {
        const quint32 dataSize = u32(d, pos);
        const quint32 headerSize = u32(d, pos + 4);
        if (headerSize < 32 || pos + qsizetype(headerSize) + qsizetype(dataSize) > d.size())
            break;
        qsizetype at = pos + 8;
        auto id = [&]() -> QVariant {
            if (u16(d, at) == 0xFFFF) {
                const int value = int(u16(d, at + 2));
                at += 4;
                return value;
            }
            return utf16z(d, at);
        };
        Resource r;
        r.type = id();
        r.name = id();
        at = align4(at);
        r.language = u16(d, at + 6); // after DataVersion (4) and MemoryFlags (2)
        r.data = d.mid(pos + headerSize, dataSize);
        if (!(dataSize == 0 && r.type == QVariant(0)))
            out.append(r);
        pos = align4(pos + headerSize + dataSize);
    }
    return out;
}

// A node of a version record (VS_VERSIONINFO, StringFileInfo, String, Var...).
struct VersionNode {
    QString key;
    quint32 type = 0; // 1: the value is text, 0: binary
    QByteArray value;
    QList<VersionNode> children;

    QString text() const
    {
        QString s = QString::fromUtf16(reinterpret_cast<const char16_t *>(value.constData()), value.size() / 2);
        while (s.endsWith(QChar(0)))
            s.chop(1);
        return s;
    }
    QStringList childKeys() const
    {
        QStringList keys;
        for (const VersionNode &c : children)
            keys << c.key;
        return keys;
    }
    const VersionNode *child(const QString &k) const
    {
        for (const VersionNode &c : children)
            if (c.key == k)
                return &c;
        return nullptr;
    }
};

inline VersionNode readVersionNode(const QByteArray &d, qsizetype pos = 0)
{
    VersionNode n;
    const qsizetype end = qMin<qsizetype>(pos + u16(d, pos), d.size());
    const quint32 valueLength = u16(d, pos + 2);
    n.type = u16(d, pos + 4);
    qsizetype at = pos + 6;
    n.key = utf16z(d, at);
    at = align4(at);
    const qsizetype valueBytes = n.type == 1 ? 2 * valueLength : valueLength; // text counts characters
    n.value = d.mid(at, qMin(valueBytes, end - at));
    at = align4(at + valueBytes);
    while (at + 6 <= end) {
        const qsizetype length = u16(d, at);
        if (length < 6)
            break;
        n.children.append(readVersionNode(d, at));
        at = align4(at + length);
    }
    return n;
}

// An icon image as stored in an .ico file or an RT_ICON resource: a
// BITMAPINFOHEADER whose height counts the colour and the mask bitmaps, the
// palette, the bottom-up colour bitmap, then the 1-bit AND mask (set where
// transparent). Returns a null image for anything else.
inline QImage decodeIconDib(const QByteArray &d)
{
    const int width = int(u32(d, 4));
    const int height = int(u32(d, 8)) / 2;
    const int bpp = int(u16(d, 14));
    if (u32(d, 0) != 40 || width <= 0 || height <= 0 || u32(d, 16) != 0 || !(bpp == 4 || bpp == 8 || bpp == 32))
        return {};
    const int colours = bpp == 32 ? 0 : (u32(d, 32) ? int(u32(d, 32)) : 1 << bpp);
    const qsizetype xorAt = 40 + 4 * colours;
    const qsizetype xorStride = (width * bpp + 31) / 32 * 4;
    const qsizetype andAt = xorAt + xorStride * height;
    const qsizetype andStride = (width + 31) / 32 * 4;
    if (andAt + andStride * height != d.size())
        return {};
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        const qsizetype row = xorAt + xorStride * (height - 1 - y);
        const qsizetype mask = andAt + andStride * (height - 1 - y);
        for (int x = 0; x < width; ++x) {
            const bool transparent = quint8(d[mask + x / 8]) & (0x80 >> (x % 8));
            QRgb pixel;
            if (bpp == 32) {
                pixel = qRgba(quint8(d[row + 4 * x + 2]), quint8(d[row + 4 * x + 1]), quint8(d[row + 4 * x]),
                              quint8(d[row + 4 * x + 3]));
                if (transparent != (qAlpha(pixel) == 0))
                    return {}; // mask and alpha disagree
            } else {
                const int index = bpp == 8 ? quint8(d[row + x]) : (quint8(d[row + x / 2]) >> (x % 2 ? 0 : 4)) & 0xF;
                if (index >= colours)
                    return {};
                const qsizetype entry = 40 + 4 * index;
                pixel = qRgba(quint8(d[entry + 2]), quint8(d[entry + 1]), quint8(d[entry]), transparent ? 0 : 255);
            }
            image.setPixel(x, y, pixel);
        }
    }
    return image;
}

// Number of pixels that differ between two images by more than `tolerance`
// in some channel; fully transparent pixels compare by alpha alone. -1 when
// the sizes differ.
inline int differingPixels(const QImage &a0, const QImage &b0, int tolerance = 0)
{
    if (a0.size() != b0.size())
        return -1;
    const QImage a = a0.convertToFormat(QImage::Format_ARGB32);
    const QImage b = b0.convertToFormat(QImage::Format_ARGB32);
    int count = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            if (qAlpha(p) == 0 && qAlpha(q) == 0)
                continue;
            if (qAbs(qRed(p) - qRed(q)) > tolerance || qAbs(qGreen(p) - qGreen(q)) > tolerance
                || qAbs(qBlue(p) - qBlue(q)) > tolerance || qAbs(qAlpha(p) - qAlpha(q)) > tolerance)
                ++count;
        }
    return count;
}

} // namespace res
