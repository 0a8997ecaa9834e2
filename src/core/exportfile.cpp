/*
 * Turns lines or whole texts into bytes of a code page and hands them in blocks to a file that is
 * completed by a commit. ExportSink gathers UTF-16 in pending_, encodes it into bytes_ and passes
 * that to ExportFile, which forwards to its Impl. finish() has to come last, because it adds the
 * bytes the encoder still owes and then commits. The remaining functions word the failure and
 * recovery messages.
 */
#include "exportfile.h"

#include "exception.h"
#include "exportfile_impl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>

namespace core {

FileCallHook fileCallHook = nullptr;

const char *fileCallName(FileCall call) noexcept
{
    switch (call) {
    case FileCall::Open: return "open";
    case FileCall::Read: return "read";
    case FileCall::Write: return "write";
    case FileCall::Sync: return "sync";
    case FileCall::Truncate: return "truncate";
    case FileCall::Owner: return "owner";
    case FileCall::Mode: return "mode";
    case FileCall::Attributes: return "attributes";
    case FileCall::Rename: return "rename";
    case FileCall::Unlink: return "unlink";
    case FileCall::Close: return "close";
    case FileCall::Times: return "times";
    case FileCall::Status: return "status";
    case FileCall::Lock: return "lock";
    case FileCall::Folder: return "folder";
    case FileCall::Note: return "note";
    }
    return "?";
}

std::string temporaryName(std::string_view prefix)
{
    // Unpredictable enough that two exports, or two programs, never pick the
    // same name twice in a row; the open with O_EXCL/CREATE_NEW settles the rest.
    static std::atomic<std::uint64_t> counter{std::random_device{}()};
    // The atomic add gives concurrent callers different counter values, and the odd step keeps the
    // counter from repeating before 2^64 calls.
    std::uint64_t bits = counter.fetch_add(0x9E3779B97F4A7C15ull)
        ^ std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    bits *= 0xBF58476D1CE4E5B9ull;
    bits ^= bits >> 31;
    std::string name(prefix);
    // Six base-36 digits, lowest first, allow about 2.2 billion suffixes; bits equal to 37 would
    // give "bbaaaa".
    for (int i = 0; i < 6; ++i, bits /= 36)
        name += "abcdefghijklmnopqrstuvwxyz0123456789"[bits % 36];
    return name;
}

namespace {

// Bytes go to the file in blocks of about this size.
constexpr std::size_t kBlock = 1 << 20;

} // namespace

ExportFile::ExportFile(const std::filesystem::path &path, std::u16string displayPath)
    : impl_(std::make_unique<Impl>(path, std::move(displayPath)))
{
}

ExportFile::~ExportFile() = default;

void ExportFile::write(const char *data, std::size_t size)
{
    if (size > 0)
        impl_->write(data, size);
}

void ExportFile::commit()
{
    impl_->commit();
}

void ExportFile::abandon()
{
    impl_->abandon();
}

void ExportFile::interrupt() noexcept
{
    impl_->interrupt();
}

const std::u16string &ExportFile::recoveryNote() const noexcept
{
    return impl_->note;
}

bool ExportFile::inPlace() const noexcept
{
    return impl_->inPlace;
}

// True only while the export is neither committed nor abandoned and there is a temporary name or
// saved state to deal with.
bool ExportFile::needsCleanUp() const noexcept
{
    return !impl_->committed && !impl_->abandoned
        && (!impl_->temp.empty() || impl_->saved != nullptr);
}

void throwCannotCreate(std::u16string_view displayPath, std::u16string reason)
{
    // The system's wording, without the trailing period the error box adds.
    while (!reason.empty() && std::u16string_view(u" \t\r\n.").find(reason.back()) != std::u16string_view::npos)
        reason.pop_back();
    std::u16string message = u"Cannot create file \"";
    message += displayPath;
    message += u"\". ";
    message += reason;
    throw Exception(std::move(message));
}

// The message stays the same for every cause; the system's reason travels beside it in reason_.
StreamWriteError::StreamWriteError(std::u16string reason)
    : Exception(u"Stream write error"), reason_(std::move(reason))
{
}

std::u16string keptAtText(std::u16string_view where)
{
    return u"原文件的内容未能放回，保存在“" + std::u16string(where) + u"”";
}

// Nothing and Busy give an empty string, meaning there is nothing to report. The backup's place
// appears only for Kept and Failed, the system error only for Failed.
std::u16string recoveryText(const Recovered &r, std::u16string_view display, std::u16string_view backup)
{
    const std::u16string name = u"“" + std::u16string(display) + u"”";
    switch (r.what) {
    case Recovered::PutBack:
        return u"上次导出到" + name + u"时中断，原内容已放回";
    case Recovered::Kept:
        return u"上次导出到" + name + u"时中断，此后该文件又被改动，未放回原内容；原内容保存在“" + std::u16string(backup) + u"”";
    case Recovered::Failed:
        return u"上次导出到" + name + u"时中断，" + keptAtText(backup) + u"（" + systemErrorText(r.error) + u"）";
    case Recovered::Nothing:
    case Recovered::Busy:
        break;
    }
    return {};
}

// A code of 0 means no system error is known and leaves the reason empty.
void throwStreamWriteError(int code)
{
    std::u16string reason = code != 0 ? systemErrorText(code) : std::u16string();
    while (!reason.empty() && std::u16string_view(u" \t\r\n.").find(reason.back()) != std::u16string_view::npos)
        reason.pop_back();
    throw StreamWriteError(std::move(reason));
}

ExportSink::ExportSink(const std::filesystem::path &path, std::u16string displayPath, const CodePage &codePage)
    : encoder_(codePage), file_(path, std::move(displayPath))
{
    pending_.reserve(kBlock / 2);
    // A UTF-16 unit takes at most three bytes in UTF-8, so a block of 524,288 units needs up to
    // 1,572,864 bytes, the size reserved here.
    bytes_.reserve(kBlock + kBlock / 2);
    // The mark waits in bytes_ and leaves with the first write, so even an export without text
    // contains it.
    if (codePage.isUtf8())
        bytes_ = "\xEF\xBB\xBF";
}

void ExportSink::line(std::u16string_view text)
{
    pending_ += text;
    pending_ += u"\r\n";
    if (pending_.size() >= kBlock / 2)
        flush();
}

void ExportSink::put(std::u16string_view text)
{
    // Taken a block at a time, however long the text (line() leaves less
    // than a block pending).
    while (!text.empty()) {
        // Never zero, since pending_ is below the limit here; a full pending_ would make this loop
        // endless. With 500,000 units pending and 30,000 given, 24,288 are taken and flushed, then
        // 5,712 stay pending.
        const std::size_t room = std::min(text.size(), kBlock / 2 - pending_.size());
        pending_ += text.substr(0, room);
        text.remove_prefix(room);
        if (pending_.size() == kBlock / 2)
            flush();
    }
}

void ExportSink::flush()
{
    // A surrogate pair cut at the block's edge is not lost: the encoder keeps the high half until
    // the next call.
    encoder_.encode(pending_, bytes_);
    pending_.clear();
    file_.write(bytes_);
    bytes_.clear();
}

void ExportSink::finish()
{
    encoder_.encode(pending_, bytes_);
    pending_.clear();
    // Must follow the last encode: it writes out an unpaired high surrogate and returns a stateful
    // encoding to its initial state, and those bytes have to reach the file before the commit.
    encoder_.finish(bytes_);
    file_.write(bytes_);
    bytes_.clear();
    file_.commit();
}

std::u16string saveExportFile(const std::filesystem::path &path, std::u16string_view displayPath,
                              std::u16string_view text, const CodePage &codePage)
{
    ExportSink sink(path, std::u16string(displayPath), codePage);
    // Unlike line(), this adds no line ends, so the text must bring its own.
    sink.put(text);
    sink.finish();
    return sink.file().recoveryNote();
}

} // namespace core
