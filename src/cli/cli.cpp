#include "cli.h"

#include "codepage.h"
#include "exception.h"
#include "exportfile.h"
#include "integer.h"
#include "options.h"
#include "platform.h"
#include "rules.h"
#include "sink.h"
#include "stream.h"
#include "text.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

namespace {

constexpr std::string_view kProgram = "waybillgen-cli";
// Large enough that writes are few, small enough to stay in the cache.
constexpr std::size_t kBlockSize = 256 * 1024;
// Numbers handed to the export file between looks at Ctrl+C.
constexpr std::uint64_t kExportSlice = 1 << 16;

constexpr std::u16string_view kEmptyInput = u"单号，数量不能为空";

constexpr std::string_view kUsage = "Usage: waybillgen-cli [OPTION]... sf|other START QUANTITY\n";

constexpr std::string_view kHelp =
    "Usage: waybillgen-cli [OPTION]... sf|other START QUANTITY\n"
    "Print the waybill numbers that follow START, one per line.\n"
    "\n"
    "  sf     SF Express rule: QUANTITY numbers of 12 characters, an empty line\n"
    "         after each number whose eleventh character is 9\n"
    "  other  other couriers: QUANTITY + 1 numbers, check digit counting 0 to 6\n"
    "\n"
    "QUANTITY is a 32-bit integer, decimal or hexadecimal ($FF, 0xFF).\n"
    "\n"
    "  -o, --output=FILE     write FILE as the window's export does: the locale's\n"
    "                        character set, CR LF line ends, a byte-order mark\n"
    "                        in UTF-8; an existing FILE is replaced only once\n"
    "                        the new one is complete (see the manual page)\n"
    "      --crlf            end lines on standard output with CR LF\n"
    "      --no-blank-lines  leave out the empty lines of the sf rule\n"
    "  -h, --help            show this help and exit\n"
    "  -V, --version         show the version and exit\n"
    "\n"
    "A QUANTITY that starts with - and a digit, $ or x (-1, -$10) is an operand;\n"
    "-- ends the options.\n"
    "\n"
    "Exit status: 0 done, 1 bad START or QUANTITY or a failed write, 2 usage error.\n"
    "Example: waybillgen-cli sf 107346300968 3\n";

bool isAscii(std::u16string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; });
}

// Text in the locale's character set, made on first need.
class LocalEncoder {
public:
    void encode(std::u16string_view text, std::string &out)
    {
        if (!encoder_)
            encoder_ = std::make_unique<core::Encoder>(core::CodePage::active());
        encoder_->encode(text, out);
    }
    void finish(std::string &out)
    {
        if (encoder_)
            encoder_->finish(out);
    }

private:
    std::unique_ptr<core::Encoder> encoder_;
};

void writeError(std::string_view bytes)
{
    try {
        platform::writeAll(platform::Stream::Error, bytes);
    } catch (const platform::WriteError &) {
        // Nowhere left to say it; the exit status still tells.
    }
}

// "waybillgen-cli: <message>" on standard error, in the locale's character set.
void reportBytes(std::string_view message)
{
    std::string line(kProgram);
    line += ": ";
    line += message;
    line += '\n';
    writeError(line);
}

void report(std::u16string_view message)
{
    std::string bytes;
    if (isAscii(message)) {
        bytes.assign(message.begin(), message.end());
    } else {
        try {
            LocalEncoder encoder;
            encoder.encode(message, bytes);
            encoder.finish(bytes);
        } catch (const core::Exception &) {
            bytes = core::toUtf8(message); // no converter for the locale at all
        }
    }
    reportBytes(bytes);
}

int usageError(const std::string &message)
{
    reportBytes(message);
    writeError(std::string(kUsage) + "Try '" + std::string(kProgram) + " --help' for more information.\n");
    return 2;
}

// The text of an argument, or a message on what is wrong with it.
std::optional<std::u16string> argumentText(const std::string &bytes, std::string_view what)
{
    auto text = core::decode(bytes, core::CodePage::active());
    if (!text)
        reportBytes(std::string(what) + " is not valid text in the character set of the locale ("
                    + core::CodePage::active().name() + ")");
    return text;
}

// For messages only: undecodable bytes become U+FFFD.
std::u16string displayText(const std::string &bytes)
{
    if (auto text = core::decode(bytes, core::CodePage::active()))
        return *text;
    std::u16string text;
    for (const char c : bytes)
        text.push_back(static_cast<unsigned char>(c) < 0x80 ? static_cast<char16_t>(c) : u'\uFFFD');
    return text;
}

void writeOut(std::string_view bytes)
{
    platform::writeAll(platform::Stream::Output, bytes);
}

void toStandardOutput(core::NumberRun &run, const Options &options)
{
    LocalEncoder encoder;
    BlockBuffer out(kBlockSize, writeOut);
    const LineFormat format{options.crlf ? "\r\n" : "\n", options.blankLines};
    streamRun(run, format, out,
              [&encoder](std::u16string_view line, std::string &bytes) { encoder.encode(line, bytes); });
    std::string rest;
    encoder.finish(rest);
    out.append(rest);
    out.flush();
}

// Keeps the lines of the first step, made before the file is touched.
class HeldLines final : public core::LineSink {
public:
    void line(std::u16string_view text) override { lines.emplace_back(text); }
    std::vector<std::u16string> lines;
};

class DropBlankLines final : public core::LineSink {
public:
    explicit DropBlankLines(core::LineSink &next) : next_(next) {}
    void line(std::u16string_view text) override
    {
        if (!text.empty())
            next_.line(text);
    }

private:
    core::LineSink &next_;
};

// The export file; returns the signal that interrupted it, 0 when it is whole.
int toExportFile(core::NumberRun &run, const Options &options)
{
    // Caught from before the file is touched, so that a temporary or the copy
    // of the old contents is never left behind by Ctrl+C.
    platform::catchInterrupts();
    // Only the first step can fail: take it before the file is created, so a
    // bad start number leaves an existing file alone.
    HeldLines first;
    run.produce(first, 1);

    core::ExportSink exportSink(*options.output, displayText(*options.output), core::CodePage::active());
    if (!exportSink.file().recoveryNote().empty())
        report(exportSink.file().recoveryNote());
    // A FIFO or a device has nothing to undo: Ctrl+C ends the program at once,
    // even in a write that waits for a reader.
    if (!exportSink.file().needsCleanUp()) {
        platform::releaseInterrupts();
        if (const int signal = platform::interrupted())
            return signal;
    }
    DropBlankLines withoutBlanks(exportSink);
    core::LineSink &sink = options.blankLines ? static_cast<core::LineSink &>(exportSink) : withoutBlanks;
    for (const std::u16string &line : first.lines)
        sink.line(line);
    while (!run.finished()) {
        if (const int signal = platform::interrupted())
            return signal; // ExportFile without commit() leaves the old file
        run.produce(sink, kExportSlice);
    }
    if (const int signal = platform::interrupted())
        return signal;
    exportSink.finish();
    return 0;
}

} // namespace

int run(int argc, const char *const *argv)
{
    Options options;
    try {
        options = parseArguments(argc, argv);
    } catch (const UsageError &e) {
        return usageError(e.what());
    }

    try {
        if (options.action == Options::Action::Help) {
            writeOut(kHelp);
            return 0;
        }
        if (options.action == Options::Action::Version) {
            writeOut(std::string(kProgram) + " " WAYBILL_VERSION "\n");
            return 0;
        }

        const auto quantityText = argumentText(options.quantity, "QUANTITY");
        const auto start = argumentText(options.start, "START");
        if (!quantityText || !start)
            return 1;
        // The same order of checks as the window's generate command.
        if (quantityText->empty() || start->empty()) {
            report(kEmptyInput);
            return 1;
        }
        core::NumberRun numbers(options.rule, *start, core::StrToInt(*quantityText));
        if (!options.output) {
            toStandardOutput(numbers, options);
            return 0;
        }
        // What an export cut short by a crash left behind is put back first, and said.
        for (const std::u16string &note : core::recoverInterruptedExports())
            report(note);
        if (const int signal = toExportFile(numbers, options))
            platform::endBy(signal);
        return 0;
    } catch (const core::StreamWriteError &e) {
        // The window keeps the message its users know; here the system's reason follows.
        report(e.reason().empty() ? e.message() : e.message() + u": " + e.reason());
    } catch (const core::Exception &e) {
        report(e.message());
    } catch (const platform::WriteError &e) {
        reportBytes(std::string("write error: ") + e.what());
    } catch (const std::bad_alloc &) {
        reportBytes("out of memory");
    }
    return 1;
}

} // namespace cli
