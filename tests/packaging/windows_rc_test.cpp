// What the Windows build carries in its program file: exactly the icon group
// MAINICON (three 16 x 16 images at 4, 8 and 32 bits per pixel, all showing
// the program's picture), the manifest, and the version record. The Linux
// build checks the resource script compiled by the MinGW resource compiler;
// the Windows build checks the resources read back from waybillgen.exe.

#include "resfile.h"
#include "windows_pefile.h"

#include <QFile>
#include <QTest>
#include <QVersionNumber>
#include <QXmlStreamReader>

using namespace res;

namespace {

// Windows' standard numbers for resource types. They are plain ints because find() compares them
// with keys that readPeResources stores as int when the directory holds an id rather than a
// string.
constexpr int RT_ICON = 3;
constexpr int RT_GROUP_ICON = 14;
constexpr int RT_VERSION = 16;
constexpr int RT_MANIFEST = 24;

// Strings are quoted so that a numeric id and a string of the same digits stay apart: id 1 gives
// 1, the string gives "1" with its quotes.
QString describe(const QVariant &v)
{
    return v.typeId() == QMetaType::Int ? QString::number(v.toInt()) : QLatin1Char('"') + v.toString() + QLatin1Char('"');
}

} // namespace

// initTestCase fills the resource list once and the tests only read it. That keeps the pointers
// find() returns valid, since they point into the list itself.
class WindowsRcTest : public QObject {
    Q_OBJECT

    QList<Resource> resources;

    // Returns the first match, whatever its language, or null when there is none, so callers check
    // the pointer before they read through it.
    const Resource *find(int type, const QVariant &name) const
    {
        for (const Resource &r : resources)
            if (r.type == QVariant(type) && r.name == name)
                return &r;
        return nullptr;
    }

    // Pulls the MAINICON group apart: {width, height, colours, planes, bits, bytes, icon id} per image.
    QList<QList<quint32>> groupEntries() const
    {
        // Without a MAINICON group the list stays empty, which the callers' checks on the number
        // of images or on their depths turn into a failure.
        QList<QList<quint32>> entries;
        const Resource *group = find(RT_GROUP_ICON, QStringLiteral("MAINICON"));
        if (!group)
            return entries;
        const QByteArray &d = group->data;
        const quint32 count = u16(d, 4);
        for (quint32 i = 0; i < count; ++i) {
            // A 6-byte header comes first, then 14 bytes per image, so the third entry starts at 6
            // + 14 * 2 = 34.
            const qsizetype at = 6 + 14 * i;
            // The casts through quint8 keep bytes of 128 and more from turning negative where char
            // is signed. The byte at offset 3 is reserved and left out, so the depth is e[4], the
            // data size e[5] and the icon id e[6].
            entries.append({quint32(quint8(d[at])), quint32(quint8(d[at + 1])), quint32(quint8(d[at + 2])),
                            u16(d, at + 4), u16(d, at + 6), u32(d, at + 8), u16(d, at + 12)});
        }
        return entries;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A compiled resource file (.res), or the program file itself (.exe).
        QFile file(QStringLiteral(WAYBILL_RES_FILE));
        // A failure in initTestCase makes Qt Test skip the test functions, so none of them runs on
        // an empty list.
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName() + QStringLiteral(": ") + file.errorString()));
        const QByteArray bytes = file.readAll();
        // A program file starts with the letters MZ. readPeResources answers a malformed file with
        // an empty list, which the next check reports.
        resources = bytes.startsWith("MZ") ? readPeResources(bytes) : readResFile(bytes);
        QVERIFY(!resources.isEmpty());
    }

    void holdsExactlyIconManifestAndVersion()
    {
        QStringList seen;
        for (const Resource &r : resources) {
            seen << describe(r.type) + QLatin1Char('/') + describe(r.name);
            QCOMPARE(r.language, 0x0409u); // US English
        }
        // The order in the file does not matter, but duplicates do, as they stay in the list.
        // Sorting goes by text, not by number, hence 3/1 comes after 24/1 in the expected list.
        seen.sort();
        const QStringList expected{QStringLiteral("14/\"MAINICON\""), QStringLiteral("16/1"), QStringLiteral("24/1"),
                                   QStringLiteral("3/1"), QStringLiteral("3/2"), QStringLiteral("3/3")};
        QCOMPARE(seen, expected);
    }

    void iconGroupHasThreeSmallImages()
    {
        const Resource *group = find(RT_GROUP_ICON, QStringLiteral("MAINICON"));
        QVERIFY(group);
        QCOMPARE(u16(group->data, 0), 0u); // reserved
        QCOMPARE(u16(group->data, 2), 1u); // icon, not cursor
        // The exact size, 48 bytes, leaves no room for a fourth entry or trailing data.
        QCOMPARE(group->data.size(), 6 + 3 * 14);
        QList<quint32> bits;
        for (const QList<quint32> &e : groupEntries()) {
            QCOMPARE(e[0], 16u);
            QCOMPARE(e[1], 16u);
            // The colour count is a single byte: 16 colours fit, while 256 at 8 bits do not and
            // are written as 0, as is the count at 32 bits.
            QCOMPARE(e[2], e[4] == 4 ? 16u : 0u);
            QCOMPARE(e[3], 1u);
            bits << e[4];
        }
        QCOMPARE(bits, (QList<quint32>{4, 8, 32}));
    }

    void iconImages_data()
    {
        // Each row holds an index into groupEntries(), so the row names rely on the order 4, 8, 32
        // that iconGroupHasThreeSmallImages checks.
        QTest::addColumn<int>("entry");
        QTest::newRow("4 bits per pixel") << 0;
        QTest::newRow("8 bits per pixel") << 1;
        QTest::newRow("32 bits per pixel") << 2;
    }

    // Each image is a 16 x 16 DIB of the depth its group entry names and
    // shows the same picture as the 16-pixel PNG of the program's icon.
    void iconImages()
    {
        QFETCH(int, entry);
        const QList<QList<quint32>> entries = groupEntries();
        // Must come before the indexing below, which would run past the end of a shorter list.
        QCOMPARE(entries.size(), 3);
        const QList<quint32> &e = entries[entry];
        // The group entry refers to its image by id, and that id is the name of the matching
        // RT_ICON resource.
        const Resource *icon = find(RT_ICON, int(e[6]));
        QVERIFY(icon);
        QCOMPARE(quint32(icon->data.size()), e[5]);
        // Offsets 4, 8 and 14 of the bitmap header hold width, height and bits per pixel. The
        // height counts the 16 rows of the picture and the 16 of the mask.
        QCOMPARE(u32(icon->data, 4), 16u);
        QCOMPARE(u32(icon->data, 8), 32u); // colour bitmap and mask
        QCOMPARE(u16(icon->data, 14), e[4]);
        const QImage image = decodeIconDib(icon->data);
        QVERIFY(!image.isNull());
        const QImage png(QStringLiteral(WAYBILL_ICON_DIR "/waybillgen-16.png"));
        QVERIFY(!png.isNull());
        QCOMPARE(differingPixels(image, png), 0);
    }

    void manifestAsRequired()
    {
        const Resource *manifest = find(RT_MANIFEST, 1);
        QVERIFY(manifest);
        QXmlStreamReader xml(manifest->data);
        QStringList path, elements;
        QMap<QString, QXmlStreamAttributes> attributes;
        while (!xml.atEnd()) {
            xml.readNext();
            if (xml.isStartElement()) {
                // The path works as a stack of open elements, so each element is recorded with all
                // its ancestors, in document order. Names come without their namespace prefix.
                path << xml.name().toString();
                elements << path.join(QLatin1Char('/'));
                attributes[path.join(QLatin1Char('/'))] = xml.attributes();
            } else if (xml.isEndElement()) {
                path.removeLast();
            }
        }
        // atEnd() also turns true on a parse error, so only this check tells a complete manifest
        // from a broken one.
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));

        const QString identity = QStringLiteral("assembly/dependency/dependentAssembly/assemblyIdentity");
        const QString level = QStringLiteral("assembly/trustInfo/security/requestedPrivileges/requestedExecutionLevel");
        const QStringList expected{QStringLiteral("assembly"),
                                   QStringLiteral("assembly/dependency"),
                                   QStringLiteral("assembly/dependency/dependentAssembly"),
                                   identity,
                                   QStringLiteral("assembly/trustInfo"),
                                   QStringLiteral("assembly/trustInfo/security"),
                                   QStringLiteral("assembly/trustInfo/security/requestedPrivileges"),
                                   level};
        // Any extra, missing or repeated element fails here. The attribute map keeps one entry per
        // path, so the lookups below are unambiguous only once this has passed.
        QCOMPARE(elements, expected);

        // Comparing maps ignores the order of attributes but still rejects an additional one.
        auto asMap = [](const QXmlStreamAttributes &list) {
            QMap<QString, QString> map;
            for (const QXmlStreamAttribute &a : list)
                map[a.qualifiedName().toString()] = a.value().toString();
            return map;
        };
        const QMap<QString, QString> wantIdentity{{QStringLiteral("type"), QStringLiteral("win32")},
                                                  {QStringLiteral("name"), QStringLiteral("Microsoft.Windows.Common-Controls")},
                                                  {QStringLiteral("version"), QStringLiteral("6.0.0.0")},
                                                  {QStringLiteral("processorArchitecture"), QStringLiteral("*")},
                                                  {QStringLiteral("publicKeyToken"), QStringLiteral("6595b64144ccf1df")},
                                                  {QStringLiteral("language"), QStringLiteral("*")}};
        QCOMPARE(asMap(attributes[identity]), wantIdentity);
        const QMap<QString, QString> wantLevel{{QStringLiteral("level"), QStringLiteral("asInvoker")},
                                               {QStringLiteral("uiAccess"), QStringLiteral("false")}};
        QCOMPARE(asMap(attributes[level]), wantLevel);
        QCOMPARE(attributes[QStringLiteral("assembly")].value(QStringLiteral("manifestVersion")), QStringLiteral("1.0"));
    }

    // File and product version from project(VERSION), US English with code
    // page 1252, and no other entry.
    void versionRecord()
    {
        const Resource *version = find(RT_VERSION, 1);
        QVERIFY(version);
        const VersionNode root = readVersionNode(version->data);
        QCOMPARE(root.key, QStringLiteral("VS_VERSION_INFO"));
        QCOMPARE(root.childKeys(), (QStringList{QStringLiteral("StringFileInfo"), QStringLiteral("VarFileInfo")}));

        const QVersionNumber project = QVersionNumber::fromString(QStringLiteral(WAYBILL_VERSION));
        // Exactly three parts are needed, because the fourth is always appended as 0 below.
        QCOMPARE(project.segmentCount(), 3);
        // Each 32-bit word packs two parts, the first in the high half: 2.5.7 gives ms 0x00020005,
        // ls 0x00070000 and the text 2.5.7.0.
        const quint32 ms = quint32(project.majorVersion()) << 16 | quint32(project.minorVersion());
        const quint32 ls = quint32(project.microVersion()) << 16;
        const QString dotted = project.toString() + QStringLiteral(".0");

        const QByteArray &fixed = root.value;
        // The fixed part is thirteen 32-bit fields; checking its size first keeps the reads below
        // within the data.
        QCOMPARE(fixed.size(), 52);
        QCOMPARE(u32(fixed, 0), 0xFEEF04BDu);
        QCOMPARE(u32(fixed, 8), ms);       // file version
        QCOMPARE(u32(fixed, 12), ls);
        QCOMPARE(u32(fixed, 16), ms);      // product version
        QCOMPARE(u32(fixed, 20), ls);
        QCOMPARE(u32(fixed, 28), 0u);      // no debug, pre-release or private build flags
        QCOMPARE(u32(fixed, 32), 0x40004u); // Windows NT, 32-bit
        QCOMPARE(u32(fixed, 36), 1u);      // an application

        const VersionNode *strings = root.child(QStringLiteral("StringFileInfo"));
        // The key is language and code page in hexadecimal: 0409 and 04E4, which is 1252. Having
        // exactly one key also makes children.first() below the right table.
        QCOMPARE(strings->childKeys(), QStringList{QStringLiteral("040904E4")});
        QStringList entries;
        for (const VersionNode &s : strings->children.first().children)
            entries << s.key + QLatin1Char('=') + s.text();
        QCOMPARE(entries, (QStringList{QStringLiteral("FileVersion=") + dotted, QStringLiteral("ProductVersion=") + dotted}));

        const VersionNode *vars = root.child(QStringLiteral("VarFileInfo"));
        QCOMPARE(vars->childKeys(), QStringList{QStringLiteral("Translation")});
        // Two little-endian 16-bit values: bytes 09 04 read as 0x0409, e4 04 as 0x04E4. They must
        // name the same pair as the string table's key.
        QCOMPARE(vars->children.first().value, QByteArray::fromHex("0904e404")); // 0x0409, 1252
    }
};

// QImage needs no GUI application, so the test runs without a display.
QTEST_GUILESS_MAIN(WindowsRcTest)
#include "windows_rc_test.moc"
