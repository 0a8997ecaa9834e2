// waybillgen-cli as a user runs it: the built program started with a command
// line, a locale and a standard output, its bytes, messages and exit status
// compared with what they must be.

#include "codepage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of this variable to the program; Child copies the environment from
// it.
extern char **environ;

namespace {

namespace fs = std::filesystem;

// These two lines follow the message of each usage error; usage() puts them together.
const std::string kUsageTail =
    "Usage: waybillgen-cli [OPTION]... sf|other START QUANTITY\n"
    "Try 'waybillgen-cli --help' for more information.\n";

// The tests close pipes on the program; they must not die of it themselves.
const bool kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Names the locales that the test fixture builds in WAYBILL_CLI_LOCALES. missingLocale() checks
// that they are there, and Child points LOCPATH at them; other locales come from the system.
bool isGenerated(const std::string &locale)
{
    return locale == "zh_CN.GBK" || locale == "en_US.ISO-8859-1";
}

// Skips the test when the fixture could not build the locales.
std::optional<std::string> missingLocale(const std::string &locale)
{
    // An empty result means there is no reason to skip.
    if (!isGenerated(locale))
        return std::nullopt;
    const fs::path dir(WAYBILL_CLI_LOCALES);
    // This marker in the folder stands for a missing localedef, a different reason from a locale
    // that simply has not been built yet, which is checked next.
    if (fs::exists(dir / "SKIPPED"))
        return "localedef is missing (Debian package locales), so " + locale + " cannot be built";
    if (!fs::exists(dir / locale / "LC_CTYPE"))
        return locale + " was not built in " + dir.string() + " (run the whole cli test set: the fixture builds it)";
    return std::nullopt;
}

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in
// the test body. The do-while makes it one statement that takes a semicolon.
#define SKIP_WITHOUT_LOCALE(locale)                  \
    do {                                             \
        if (const auto why = missingLocale(locale))  \
            GTEST_SKIP() << *why;                    \
    } while (0)

// Tests fill this by position, as in run({args, locale}), so the order of the fields matters.
// Fields left out keep the defaults below.
struct Launch {
    std::vector<std::string> args;
    std::string locale = "C.UTF-8";
    bool outputToDevFull = false;
    bool sigpipeIgnored = false; // started with SIGPIPE ignored, as some shells and services do
};

struct Result {
    std::string out;
    std::string err;
    int status = 0; // as waitpid gives it
};

// The program, running, with its standard output and error on pipes.
class Child {
public:
    // Builds the pipes, the signal state, the arguments and the environment, then spawns the
    // program. On return the program may not have run a single instruction yet, so tests that send
    // a signal first wait for a sign of life.
    explicit Child(const Launch &launch)
    {
        int out[2], err[2];
        // Close-on-exec keeps these ends out of the program, apart from the copies that dup2 puts
        // on 1 and 2. If the program inherited the read end of its own output, closing ours would
        // never leave the pipe without a reader, and no SIGPIPE would come.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Each write to /dev/full fails with "No space left on device". The output pipe then has
        // no writer once our end is closed, so finish() sees its end at once.
        if (launch.outputToDevFull)
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
        else
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);

        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults, none;
        sigemptyset(&defaults);
        // A signal ignored by the parent stays ignored across exec. These are put back to their
        // default action so that the interrupt tests work even when the test run itself was
        // started with them ignored.
        for (const int signal : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&defaults, signal);
        if (!launch.sigpipeIgnored)
            sigaddset(&defaults, SIGPIPE); // otherwise it stays ignored, as it is here
        // An empty mask keeps a signal that is blocked here from staying blocked in the program.
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        // Without these flags posix_spawn disregards both the default set and the mask given
        // above.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

        std::vector<std::string> args{WAYBILL_CLI};
        args.insert(args.end(), launch.args.begin(), launch.args.end());
        // The pointers lead into the strings of args, which must therefore not change or go away
        // before posix_spawn has returned. The same holds for env and envp.
        std::vector<char *> argv;
        for (std::string &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        // The caller's environment without anything that chooses a locale.
        std::vector<std::string> env;
        // An inherited LC_ALL would stand beside the one added below, and an inherited LOCPATH
        // would send the program to other locale files, so the results would depend on the user's
        // settings.
        for (char **e = environ; *e; ++e) {
            const std::string_view var(*e);
            if (!var.starts_with("LC_") && !var.starts_with("LANG=") && !var.starts_with("LANGUAGE=")
                && !var.starts_with("LOCPATH="))
                env.emplace_back(var);
        }
        // LC_ALL overrides the other locale variables, so this one entry fixes both the character
        // set and the language.
        env.push_back("LC_ALL=" + launch.locale);
        if (isGenerated(launch.locale))
            env.push_back(std::string("LOCPATH=") + WAYBILL_CLI_LOCALES);
        std::vector<char *> envp;
        for (std::string &var : env)
            envp.push_back(var.data());
        envp.push_back(nullptr);

        // posix_spawn returns the error number instead of setting errno, which is why the result
        // itself goes to strerror below.
        const int spawned = posix_spawn(&pid_, WAYBILL_CLI, &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        // The write ends must be closed here. While this process held one, reading the pipe would
        // never reach its end and finish() would wait for ever.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (spawned != 0)
            throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(spawned));
    }

    ~Child()
    {
        // A test that stops early leaves the program running, perhaps on a run of two thousand
        // million numbers, so it is killed and reaped here. finish() sets pid_ to -1, so a process
        // already waited for is not signalled again.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        closeOutput();
        if (err_ >= 0)
            close(err_);
    }

    pid_t pid() const { return pid_; }

    // Reads standard output until `count` bytes have come or it ends.
    std::string read(std::size_t count)
    {
        std::string bytes;
        while (bytes.size() < count) {
            char buffer[4096];
            // Asks for no more than is still missing, so later bytes stay in the pipe for
            // finish(). An end or an error gives back fewer bytes than asked for.
            const ssize_t n = ::read(out_, buffer, std::min(sizeof buffer, count - bytes.size()));
            if (n <= 0)
                break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return bytes;
    }

    void closeOutput()
    {
        if (out_ >= 0)
            close(out_);
        // Marks the pipe as closed, so a second call does nothing and finish() reads standard
        // error alone.
        out_ = -1;
    }

    // Everything still to come on both pipes, then the exit status.
    Result finish()
    {
        Result result;
        for (;;) {
            // Both pipes are watched together: reading one to its end first could block for ever
            // while the program waits on the other, full one. The array is rebuilt each round, and
            // poll skips an entry whose descriptor is -1.
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (out_ < 0 && err_ < 0)
                break;
            // An interrupted poll leaves revents at 0, so the loop below does nothing and the
            // round starts again.
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                break;
            for (int i = 0; i < 2; ++i) {
                // Any event counts, not just POLLIN: a closed writer may be reported as a hang-up
                // alone, and the read then returns 0 and closes our end.
                if (fds[i].fd < 0 || fds[i].revents == 0)
                    continue;
                char buffer[65536];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
                } else {
                    close(fds[i].fd);
                    (i == 0 ? out_ : err_) = -1;
                }
            }
        }
        // Waits after both pipes have ended, so the program cannot be stuck on output that nobody
        // reads. If the process was already reaped elsewhere, this call fails and status stays 0.
        waitpid(pid_, &result.status, 0);
        pid_ = -1;
        return result;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

Result run(const Launch &launch)
{
    // The temporary Child lives until the end of this statement, so its destructor runs after the
    // result has been taken.
    return Child(launch).finish();
}

int exitCode(int status)
{
    // Death by a signal gives -1, which no exit status equals, so a crash cannot pass for an
    // expected code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int killedBy(int status)
{
    // No signal has the number 0, so 0 stands for a normal exit.
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Expects text with bare LF ends and puts a CR before each one: "a\n\n" becomes "a\r\n\r\n", blank
// lines included.
std::string crlf(const std::string &lf)
{
    std::string out;
    for (const char c : lf) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::string withoutBlankLines(const std::string &lines)
{
    std::string out = lines;
    // Removes one LF of the first pair and searches again until no pair is left, so "995\n\n" ends
    // as "995\n".
    for (std::size_t at; (at = out.find("\n\n")) != std::string::npos;)
        out.erase(at, 1);
    return out;
}

// The worked run of fifteen from the start number 107346300968.
const std::string kFifteen =
    "107346300977\n107346300986\n107346300995\n\n"
    "107346301008\n107346301017\n107346301026\n107346301035\n107346301044\n"
    "107346301053\n107346301062\n107346301071\n107346301080\n107346301099\n\n"
    "107346301105\n107346301114\n";
// The blank line comes after a number whose first eleven digits end in 9, as 10734630099 does
// here. With bare LF this is 3 x 13 + 1 = 40 bytes.
const std::string kOverview = "107346300977\n107346300986\n107346300995\n\n";

// Nine characters, which is why the ISO-8859-1 row, whose character set has none of them, expects
// nine question marks.
const std::string kEmptyUtf8 = "单号，数量不能为空";
const std::string kEmptyGbk = "\xB5\xA5\xBA\xC5\xA3\xAC\xCA\xFD\xC1\xBF\xB2\xBB\xC4\xDC\xCE\xAA\xBF\xD5";
// Written as bytes because this source is UTF-8. The same bytes go in as an argument and are
// expected back in the output.
const std::string kShunFengGbk = "\xCB\xB3\xB7\xE1";
const std::string kShunGbk = "\xCB\xB3";

// One command line and what it must give. The locale comes last so that rows for the default one
// can leave it out; out holds LF or CR LF exactly as the program prints it.
struct Row {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int exit;
    std::string locale = "C.UTF-8";
};

// GoogleTest finds this overload by the argument's type and prints the row's name in place of a
// dump of its bytes.
void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

std::string message(const std::string &text)
{
    return "waybillgen-cli: " + text + "\n";
}

// For a command line that cannot be understood, with status 2. Failures in the values themselves
// print message() alone, with status 1.
std::string usage(const std::string &text)
{
    return message(text) + kUsageTail;
}

// With sf, the first eleven characters count up and the twelfth is a check digit: 10734630096|8
// gives 10734630097|7. With other, the last character is the check and quantity + 1 numbers come
// out, each made from the one before. There a check of 6 is followed by 0, so 9996 gives 1000|0,
// but 9 is followed by 10: 1234|9 gives 123510, which is then read as 12351|0 and gives 123521.
const Row kRows[] = {
    // Numbers
    {"overview_example", {"sf", "107346300968", "3"}, kOverview, "", 0},
    {"sf_worked_run", {"sf", "107346300968", "15"}, kFifteen, "", 0},
    {"sf_quantity_zero", {"sf", "107346300968", "0"}, "", "", 0},
    {"sf_negative_quantity", {"sf", "107346300968", "-1"}, "", "", 0},
    {"sf_thirteen_characters", {"sf", "1073463009681", "2"}, "107346300977\n107346300986\n", "", 0},
    {"sf_twelve_nines", {"sf", "999999999999", "1"}, "000000000001\n", "", 0},
    {"sf_carry_into_letters", {"sf", "ABCDEFG99995", "1"}, "ABCDEFH00007\n", "", 0},
    {"other_seven", {"other", "717008790390", "7"},
     "717008790401\n717008790412\n717008790423\n717008790434\n717008790445\n717008790456\n"
     "717008790460\n717008790471\n", "", 0},
    {"other_quantity_zero", {"other", "717008790390", "0"}, "717008790401\n", "", 0},
    {"other_negative_quantity", {"other", "717008790390", "-1"}, "", "", 0},
    {"other_check_ten", {"other", "12349", "2"}, "123510\n123521\n123532\n", "", 0},
    {"other_body_grows", {"other", "9996", "0"}, "10000\n", "", 0},
    {"other_one_character", {"other", "5", "2"}, "16\n20\n31\n", "", 0},
    // Quantity forms of the window's conversion
    {"quantity_leading_blank", {"sf", "107346300968", " 3"}, kOverview, "", 0},
    {"quantity_plus", {"sf", "107346300968", "+3"}, kOverview, "", 0},
    {"quantity_dollar_hex", {"sf", "107346300968", "$3"}, kOverview, "", 0},
    {"quantity_0x_hex", {"sf", "107346300968", "0x3"}, kOverview, "", 0},
    {"quantity_negative_hex", {"other", "717008790390", "-$10"}, "", "", 0},
    // Options
    {"crlf", {"sf", "107346300968", "15", "--crlf"}, crlf(kFifteen), "", 0},
    {"no_blank_lines", {"sf", "107346300968", "15", "--no-blank-lines"}, withoutBlankLines(kFifteen), "", 0},
    {"options_first", {"--no-blank-lines", "--crlf", "sf", "107346300968", "3"},
     "107346300977\r\n107346300986\r\n107346300995\r\n", "", 0},
    {"long_option_prefix", {"--no-b", "sf", "107346300968", "3"}, withoutBlankLines(kOverview), "", 0},
    {"double_dash", {"--", "other", "717008790390", "0"}, "717008790401\n", "", 0},
    {"version", {"--version"}, "waybillgen-cli " WAYBILL_VERSION "\n", "", 0},
    // The window's failures
    {"empty_start", {"sf", "", "3"}, "", message(kEmptyUtf8), 1},
    {"empty_quantity", {"other", "717008790390", ""}, "", message(kEmptyUtf8), 1},
    {"both_empty_one_message", {"sf", "", ""}, "", message(kEmptyUtf8), 1},
    {"quantity_letters", {"sf", "107346300968", "abc"}, "", message("''abc'' is not a valid integer value"), 1},
    {"quantity_trailing_blank", {"sf", "107346300968", "3 "}, "", message("''3 '' is not a valid integer value"), 1},
    {"quantity_blanks_only", {"sf", "107346300968", "  "}, "", message("''  '' is not a valid integer value"), 1},
    {"quantity_out_of_range", {"sf", "107346300968", "2147483648"}, "",
     message("''2147483648'' is not a valid integer value"), 1},
    {"sf_letter_check_digit", {"sf", "10734630096A", "3"}, "", message("''A'' is not a valid integer value"), 1},
    {"sf_eleven_characters", {"sf", "10734630096", "3"}, "", message("'''' is not a valid integer value"), 1},
    {"sf_rightmost_bad_named", {"sf", "1073463X0968", "1"}, "", message("''X'' is not a valid integer value"), 1},
    {"other_letter_check", {"other", "71700879039X", "1"}, "", message("''X'' is not a valid integer value"), 1},
    {"other_negative_quantity_still_reads", {"other", "12X", "-1"}, "", message("''X'' is not a valid integer value"), 1},
    // Usage errors
    {"no_arguments", {}, "", usage("missing RULE"), 2},
    {"missing_quantity", {"sf", "107346300968"}, "", usage("missing QUANTITY"), 2},
    {"extra_operand", {"sf", "1", "2", "3"}, "", usage("extra operand '3'"), 2},
    {"unknown_rule", {"dhl", "107346300968", "3"}, "", usage("unknown rule 'dhl' (sf or other)"), 2},
    {"unknown_long_option", {"--bogus", "sf", "107346300968", "3"}, "", usage("unrecognized option '--bogus'"), 2},
    {"unknown_short_option", {"-q", "sf", "107346300968", "3"}, "", usage("invalid option -- 'q'"), 2},
    {"output_without_file", {"sf", "107346300968", "3", "-o"}, "", usage("option requires an argument -- 'o'"), 2},
    {"flag_with_value", {"--crlf=yes", "sf", "107346300968", "3"}, "",
     usage("option '--crlf' doesn't allow an argument"), 2},
    // Text in the locale's character set
    {"chinese_start_utf8", {"sf", "顺丰7346300968", "3"}, "顺丰7346300977\n顺丰7346300986\n顺丰7346300995\n\n", "", 0},
    {"chinese_body_utf8", {"other", "单号5", "1"}, "016\n020\n", "", 0},
    {"chinese_check_digit_utf8", {"sf", "10734630096顺", "3"}, "", message("''顺'' is not a valid integer value"), 1},
    {"invalid_bytes_utf8", {"sf", "\xFF" "07346300968", "3"}, "",
     message("START is not valid text in the character set of the locale (UTF-8)"), 1},
    {"invalid_quantity_bytes_utf8", {"sf", "107346300968", "3\xC3"}, "",
     message("QUANTITY is not valid text in the character set of the locale (UTF-8)"), 1},
    {"chinese_start_gbk", {"sf", kShunFengGbk + "7346300968", "3"},
     kShunFengGbk + "7346300977\n" + kShunFengGbk + "7346300986\n" + kShunFengGbk + "7346300995\n\n", "", 0,
     "zh_CN.GBK"},
    {"chinese_check_digit_gbk", {"sf", "10734630096" + kShunGbk, "3"}, "",
     message("''" + kShunGbk + "'' is not a valid integer value"), 1, "zh_CN.GBK"},
    {"empty_message_gbk", {"sf", "", "3"}, "", message(kEmptyGbk), 1, "zh_CN.GBK"},
    {"invalid_bytes_gbk", {"sf", "\xFF" "07346300968", "3"}, "",
     message("START is not valid text in the character set of the locale (GBK)"), 1, "zh_CN.GBK"},
    {"latin1_start", {"sf", "\xDC" "07346300968", "2"}, "\xDC" "07346300977\n\xDC" "07346300986\n", "", 0,
     "en_US.ISO-8859-1"},
    {"chinese_message_in_latin1", {"sf", "", "3"}, "", message("?????????"), 1, "en_US.ISO-8859-1"},
    {"non_ascii_in_ascii_locale", {"sf", "顺丰7346300968", "3"}, "",
     message("START is not valid text in the character set of the locale (ANSI_X3.4-1968)"), 1, "C"},
};

class CommandLine : public testing::TestWithParam<Row> {};

TEST_P(CommandLine, GivesItsBytesMessageAndStatus)
{
    const Row &row = GetParam();
    // Has to come before the run: without the built locale the program would start in another
    // character set and fail for the wrong reason.
    SKIP_WITHOUT_LOCALE(row.locale);
    const Result result = run({row.args, row.locale});
    // EXPECT and not ASSERT, so a failing row shows its output, message and status together.
    EXPECT_EQ(result.out, row.out);
    EXPECT_EQ(result.err, row.err);
    EXPECT_EQ(exitCode(result.status), row.exit);
}

// GoogleTest allows letters, digits and underscores in these names and requires them to differ, so
// the row names must keep to that.
INSTANTIATE_TEST_SUITE_P(Table, CommandLine, testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Help, ShowsTheUsageAndEveryOption)
{
    // Help that was asked for is a success: status 0, with the text on standard output and not on
    // standard error.
    const Result result = run({{"--help"}});
    EXPECT_EQ(exitCode(result.status), 0);
    EXPECT_TRUE(result.out.starts_with("Usage: waybillgen-cli [OPTION]... sf|other START QUANTITY\n"));
    for (const char *option : {"--output", "--crlf", "--no-blank-lines", "--help", "--version"})
        EXPECT_NE(result.out.find(option), std::string::npos) << option;
    EXPECT_EQ(result.err, "");
}

// --- Standard output that goes away or fills up ---

class ClosedPipe : public testing::TestWithParam<bool> {};

TEST_P(ClosedPipe, EndsTheProgramQuietlyAtOnce)
{
    // The largest quantity a signed 32-bit number holds. The run is far too long to finish by
    // itself, so the program ends here because of the closed pipe.
    Launch launch{{"sf", "107346300968", "2147483647"}};
    // In the second case the program starts with SIGPIPE ignored and must still die of it.
    launch.sigpipeIgnored = GetParam();
    Child child(launch);
    // Twelve digits and a line feed make 13 bytes. Waiting for them shows that output has begun
    // before the pipe is closed.
    EXPECT_EQ(child.read(13), "107346300977\n");
    child.closeOutput(); // like head(1) after its lines
    const Result result = child.finish();
    EXPECT_EQ(killedBy(result.status), SIGPIPE);
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Sigpipe, ClosedPipe, testing::Values(false, true),
                         [](const auto &info) { return info.param ? "ignored" : "default"; });

TEST(FullDevice, GivesAMessageAndStatusOne)
{
    // Covers a short output of 40 bytes, a run too long to finish, and the help text. The first
    // element spells out its type so that the type of the whole list can be deduced.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"sf", "107346300968", "3"}, {"other", "717008790390", "2147483647"}, {"--help"}}) {
        Launch launch{args};
        launch.outputToDevFull = true;
        const Result result = run(launch);
        EXPECT_EQ(exitCode(result.status), 1) << args[0];
        EXPECT_EQ(result.err, message("write error: No space left on device")) << args[0];
    }
}

TEST(Interrupt, StopsALongRun)
{
    Child child({{"other", "717008790390", "2147483647"}});
    // The first line proves that the program is running and generating, so the signal hits the run
    // and not its start.
    EXPECT_EQ(child.read(13), "717008790401\n");
    kill(child.pid(), SIGINT);
    const Result result = child.finish();
    // The program must die of the signal itself, not exit with a status of its own, so that a
    // calling shell can tell it was interrupted.
    EXPECT_EQ(killedBy(result.status), SIGINT);
}

// --- -o FILE: the window's export file ---

// Whether the process has a file in `dir` open (named or not).
bool writesIn(pid_t pid, const fs::path &dir)
{
    // The process may end, or close a descriptor, while the list is being read. The error code
    // turns that into "not found" where an exception would end the test.
    std::error_code ec;
    for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string file = fs::read_symlink(fd.path(), ec).string();
        // The entry links to the open file, and on Linux a file without a name still shows a path
        // under its folder. The added slash keeps a folder whose name merely begins the same from
        // matching.
        if (!ec && file.starts_with(dir.string() + "/"))
            return true;
    }
    return false;
}

// Gives each test an empty folder of its own and removes it afterwards, so entries() can show
// whether an export left anything beside its target.
class ExportTo : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so the string must be writable and
        // holds the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "waybillgen-cli-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string file(const char *name) const { return (dir / name).string(); }

    // Read in binary to compare exact bytes. A file that cannot be opened gives an empty string
    // too, so tests that expect an empty file also check entries().
    static std::string contents(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void write(const std::string &path, const std::string &bytes)
    {
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before the program starts.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        // A directory is listed in no fixed order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;
};

// The expected file is given as text plus a character set, and the test turns the two into bytes
// with core::exportBytes().
struct ExportRow {
    const char *name;
    std::string locale;
    std::vector<std::string> args; // before -o FILE
    std::u16string list;           // the window's list after the same run, lines ended by CR LF
    std::string charset;           // the locale's character set
};

void PrintTo(const ExportRow &row, std::ostream *os)
{
    *os << row.name;
}

const std::u16string kOverviewList = u"107346300977\r\n107346300986\r\n107346300995\r\n\r\n";

// The export uses CR LF in these rows whether or not --crlf is given, while --no-blank-lines does
// change the list. The empty lists check that a run of zero numbers still makes a file.
const ExportRow kExportRows[] = {
    {"overview_ascii_locale", "C", {"sf", "107346300968", "3"}, kOverviewList, "ANSI_X3.4-1968"},
    {"overview_utf8", "C.UTF-8", {"sf", "107346300968", "3"}, kOverviewList, "UTF-8"},
    {"crlf_changes_nothing", "C", {"--crlf", "sf", "107346300968", "3"}, kOverviewList, "ANSI_X3.4-1968"},
    {"no_blank_lines", "C", {"--no-blank-lines", "sf", "107346300968", "3"},
     u"107346300977\r\n107346300986\r\n107346300995\r\n", "ANSI_X3.4-1968"},
    {"other_rule", "C.UTF-8", {"other", "12349", "2"}, u"123510\r\n123521\r\n123532\r\n", "UTF-8"},
    {"empty_list_ascii", "C", {"sf", "107346300968", "0"}, u"", "ANSI_X3.4-1968"},
    {"empty_list_utf8", "C.UTF-8", {"sf", "107346300968", "0"}, u"", "UTF-8"},
    {"chinese_utf8", "C.UTF-8", {"sf", "顺丰7346300968", "1"}, u"顺丰7346300977\r\n", "UTF-8"},
    {"chinese_gbk", "zh_CN.GBK", {"sf", kShunFengGbk + "7346300968", "3"},
     u"顺丰7346300977\r\n顺丰7346300986\r\n顺丰7346300995\r\n\r\n", "GBK"},
};

// Joins the folder of ExportTo with a row parameter, which the plain fixture does not have.
class ExportFile : public ExportTo, public testing::WithParamInterface<ExportRow> {};

TEST_P(ExportFile, HoldsTheBytesOfTheWindowsExport)
{
    const ExportRow &row = GetParam();
    SKIP_WITHOUT_LOCALE(row.locale);
    const std::string target = file("list.txt");
    Launch launch{row.args, row.locale};
    launch.args.insert(launch.args.end(), {"-o", target});
    const Result result = run(launch);
    EXPECT_EQ(exitCode(result.status), 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    // The expected bytes come from the program's own core code, so this compares the command line
    // with that code. OverviewFileIsFortyFourBytes compares with literal bytes instead.
    EXPECT_EQ(contents(target), core::exportBytes(row.list, core::CodePage(row.charset)));
    // Nothing but the target may remain, so a temporary file left behind fails here.
    EXPECT_EQ(entries(), std::vector<std::string>{"list.txt"});
}

INSTANTIATE_TEST_SUITE_P(Table, ExportFile, testing::ValuesIn(kExportRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ExportTo, OverviewFileIsFortyFourBytes)
{
    const std::string target = file("list.txt");
    const Result result = run({{"sf", "107346300968", "3", "--output=" + target}, "C"});
    EXPECT_EQ(exitCode(result.status), 0) << result.err;
    EXPECT_EQ(contents(target), "107346300977\r\n107346300986\r\n107346300995\r\n\r\n");
    // Three lines of 12 digits with CR LF make 3 x 14 = 42 bytes, and the blank line adds 2.
    EXPECT_EQ(contents(target).size(), 44u);
}

TEST_F(ExportTo, ReplacesAnExistingFile)
{
    const std::string target = file("list.txt");
    // Far longer than the 14 bytes that replace it, so any remainder of the old content would
    // show.
    write(target, std::string(100000, 'x'));
    const Result result = run({{"other", "717008790390", "0", "-o", target}, "C"});
    EXPECT_EQ(exitCode(result.status), 0) << result.err;
    EXPECT_EQ(contents(target), "717008790401\r\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"list.txt"});
}

TEST_F(ExportTo, FolderThatDoesNotExist)
{
    const std::string target = file("missing/list.txt");
    const Result result = run({{"sf", "107346300968", "3", "-o", target}, "C.UTF-8"});
    EXPECT_EQ(exitCode(result.status), 1);
    EXPECT_EQ(result.err, message("Cannot create file \"" + target + "\". No such file or directory"));
    // The missing folder must not be created on the way to the failure.
    EXPECT_TRUE(entries().empty());
}

TEST_F(ExportTo, BadStartNumberLeavesTheOldFile)
{
    // A second link makes the export write the file in place, so the start
    // number must fail before the file is touched.
    const std::string target = file("list.txt");
    write(target, "old\r\n");
    fs::create_hard_link(target, file("link.txt"));
    // Both rules read the last character as a number, so the final A fails under either one.
    for (const char *rule : {"sf", "other"}) {
        const Result result = run({{rule, "10734630096A", "3", "-o", target}, "C"});
        EXPECT_EQ(exitCode(result.status), 1);
        EXPECT_EQ(result.err, message("''A'' is not a valid integer value"));
    }
    EXPECT_EQ(contents(target), "old\r\n");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((entries()), (std::vector<std::string>{"link.txt", "list.txt"}));
}

TEST_F(ExportTo, InterruptLeavesTheOldFileWhole)
{
    const std::string target = file("list.txt");
    write(target, "old\r\n");
    Child child({{"sf", "107346300968", "2147483647", "-o", target}, "C"});
    // The new file is written in the folder, without a name until it is
    // complete; interrupt once the program has it open.
    while (!writesIn(child.pid(), dir)) {
        int status;
        // waitpid gives 0 while the program still runs. If it ended early, the test stops here and
        // does not wait for ever for a file that will not appear.
        ASSERT_EQ(waitpid(child.pid(), &status, WNOHANG), 0) << "the program ended before it was interrupted";
        usleep(1000);
    }
    kill(child.pid(), SIGINT);
    const Result result = child.finish();
    EXPECT_EQ(killedBy(result.status), SIGINT) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(contents(target), "old\r\n");
    // The unfinished file had no name, so it vanishes with the process and the old file stands
    // alone.
    EXPECT_EQ(entries(), std::vector<std::string>{"list.txt"});
}

// /dev/stdout is a link to a pipe here, not to a path: written as it is.
TEST(ExportToStandardOutput, GoesDownThePipe)
{
    const Result result = run({{"sf", "107346300968", "3", "-o", "/dev/stdout"}, "C"});
    EXPECT_EQ(exitCode(result.status), 0) << result.err;
    // Even on standard output, -o gives the export form with CR LF, where the plain listing has
    // bare line feeds.
    EXPECT_EQ(result.out, crlf(kOverview));
    EXPECT_EQ(result.err, "");
}

// -o naming a descriptor the shell opened writes through it at its position:
// an append keeps what the file held, and the lines around the program stay.
struct ShellRow {
    // Becomes part of the test's name, so it is limited to letters, digits and underscores.
    const char *name;
    const char *script; // run by sh in the test's folder; $CLI is the program
    const char *before; // the file out.txt before, or nullptr for none
    std::string after;
};

void PrintTo(const ShellRow &row, std::ostream *os) { *os << row.name; }

class ExportToDescriptor : public testing::WithParamInterface<ShellRow>, public ExportTo {};

TEST_P(ExportToDescriptor, WritesAtTheDescriptorsPosition)
{
    const ShellRow &row = GetParam();
    if (row.before)
        write(file("out.txt"), row.before);
    // Stays zeroed when there was no file before. The word struct is needed because a function of
    // the same name exists.
    struct stat before {};
    ::stat(file("out.txt").c_str(), &before);
    // The script is wrapped in single quotes and so must contain none. The outer shell sets CLI
    // for the inner one, which expands $CLI and makes the redirections.
    const std::string command = "cd '" + dir.string() + "' && CLI='" WAYBILL_CLI "' LC_ALL=C sh -c '" + row.script + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << row.script;
    EXPECT_EQ(contents(file("out.txt")), row.after);
    struct stat after {};
    ASSERT_EQ(::stat(file("out.txt").c_str(), &after), 0);
    // The same inode shows that the program wrote through the open descriptor. Putting a new file
    // in its place could give the right text but would cut off others who hold the old one open.
    if (row.before)
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    EXPECT_EQ(entries(), std::vector<std::string>{"out.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExportToDescriptor,
    testing::Values(
        ShellRow{"dev_stdout_appended", "$CLI sf 107346300968 3 -o /dev/stdout >> out.txt", "keep\n",
                 "keep\n" + crlf(kOverview)},
        ShellRow{"between_header_and_footer",
                 "{ echo header; $CLI sf 107346300968 3 -o /dev/stdout; echo footer; } > out.txt", nullptr,
                 "header\n" + crlf(kOverview) + "footer\n"},
        ShellRow{"dev_stderr", "$CLI sf 107346300968 3 -o /dev/stderr 2>> out.txt", "keep\n",
                 "keep\n" + crlf(kOverview)},
        ShellRow{"dev_fd_3", "$CLI sf 107346300968 3 -o /dev/fd/3 3>> out.txt", "keep\n", "keep\n" + crlf(kOverview)},
        ShellRow{"proc_self_fd_4", "$CLI sf 107346300968 3 -o /proc/self/fd/4 4>> out.txt", "keep\n",
                 "keep\n" + crlf(kOverview)}),
    [](const testing::TestParamInfo<ShellRow> &info) { return std::string(info.param.name); });

// A descriptor that is not open is refused with the system's reason.
TEST(ExportToDescriptorNotOpen, IsRefused)
{
    // The program has no descriptor with this number: the pipe ends made here close on exec, and
    // it is started with just 0, 1 and 2 set up.
    const Result result = run({{"sf", "107346300968", "3", "-o", "/dev/fd/512"}, "C"});
    EXPECT_EQ(exitCode(result.status), 1);
    EXPECT_EQ(result.err, message("Cannot create file \"/dev/fd/512\". Bad file descriptor"));
}

// A failed write names the system's reason (the window keeps its own text).
TEST(ExportToFullDevice, NamesTheReason)
{
    const Result result = run({{"sf", "107346300968", "3", "-o", "/dev/full"}, "C"});
    EXPECT_EQ(exitCode(result.status), 1);
    // The wording differs from the "write error" of plain standard output in FullDevice, since
    // this failure comes from the export path.
    EXPECT_EQ(result.err, message("Stream write error: No space left on device"));
}

// A FIFO whose reader has stopped reading: the write waits, and Ctrl+C must
// still end the program (there is nothing to undo in a FIFO).
TEST_F(ExportTo, InterruptEndsAWriteIntoAStalledFifo)
{
    const std::string fifo = file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Opening without blocking returns at once although there is no writer yet. The reader has to
    // exist first, or the program would wait in its own open and never reach a write.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Child child({{"other", "717008790390", "2147483647", "-o", fifo}, "C"});
    // The first bytes show the program is writing; then nobody reads.
    std::string first;
    while (first.size() < 14) {
        // The wait is limited to a second, so the check below, that the program is still alive,
        // keeps being made.
        pollfd p{reader, POLLIN, 0};
        poll(&p, 1, 1000);
        char buffer[14];
        // Before the program opens the FIFO this returns 0, and with no data ready it returns -1.
        // Neither is taken as the end; the loop just tries again.
        const ssize_t n = ::read(reader, buffer, 14 - first.size());
        if (n > 0)
            first.append(buffer, std::size_t(n));
        int status;
        ASSERT_EQ(waitpid(child.pid(), &status, WNOHANG), 0) << "the program ended before it was interrupted";
    }
    // Twelve digits and CR LF make the 14 bytes awaited above.
    EXPECT_EQ(first, "717008790401\r\n");
    kill(child.pid(), SIGINT);
    // Bounded: a program that ignores the interrupt is ended after a minute.
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 60000 && !ended; ++i) {
        // The call that returns the pid also reaps the process, so its exit status is now in this
        // variable and cannot be fetched again.
        ended = waitpid(child.pid(), &status, WNOHANG) == child.pid();
        if (!ended)
            usleep(1000);
    }
    // Without this, finish() would wait for ever on a program that does not react to the
    // interrupt.
    if (!ended)
        kill(child.pid(), SIGKILL);
    close(reader);
    const Result result = child.finish();
    ASSERT_TRUE(ended) << "Ctrl+C did not end a write into a stalled FIFO";
    // Uses the status from the loop above: after that wait, the one inside finish() finds no
    // process and leaves its own status at 0.
    EXPECT_EQ(killedBy(status), SIGINT);
    // The FIFO must still be one, neither removed nor replaced by a regular file.
    EXPECT_TRUE(fs::is_fifo(fifo));
}

} // namespace
